/* A valid shared library that does not export OrtGetApiBase. */
__attribute__((visibility("default"))) int vorlume_fixture_nothing(void) { return 0; }
