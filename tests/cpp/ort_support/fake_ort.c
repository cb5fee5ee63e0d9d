/* A stand-in runtime library for the loader tests: it exports OrtGetApiBase
 * with a version text taken from FAKE_ORT_VERSION, and gives a dummy table
 * for API version 24 unless FAKE_ORT_NO_API is set. Nothing calls into the
 * table. */
#include <stdint.h>
#include <stdlib.h>

struct FakeApiBase {
    const void* (*GetApi)(uint32_t version);
    const char* (*GetVersionString)(void);
};

static const void* dummy_table[416];

static const void* get_api(uint32_t version) {
    if (getenv("FAKE_ORT_NO_API") != NULL || version != 24) return NULL;
    return dummy_table;
}

static const char* get_version(void) {
    const char* text = getenv("FAKE_ORT_VERSION");
    return text != NULL ? text : "1.24.0";
}

static const struct FakeApiBase fake_base = {get_api, get_version};

__attribute__((visibility("default"))) const struct FakeApiBase* OrtGetApiBase(void) { return &fake_base; }
