// Our own declaration of the part of ONNX Runtime's C API that vorlume calls.
//
// The runtime is loaded at run time and reached only through the function
// table that OrtApiBase::GetApi(24) hands out. The table only grows by
// appending, so the slots below hold for every runtime of API version 24 and
// later. Each function is declared at its slot; the gaps are unused slots.
// Every declared slot is pinned by a static_assert on its byte offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlume::ortapi {

inline constexpr std::uint32_t kApiVersion = 24;

// Opaque handles owned by the runtime.
struct OrtEnv;
// Declared but never defined, so only pointers to these handles can be held or passed. By the
// runtime's convention each fallible slot returns an OrtStatus pointer that is null on success,
// and a non-null status carries a message read through GetErrorMessage and must be given back
// through ReleaseStatus.
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
// Obtained from GetTensorTypeAndShape and handed back through ReleaseTensorTypeAndShapeInfo once
// its element type and dimensions have been read.
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
// Strings that SessionGetInputName and SessionGetOutputName return are allocated from an allocator
// like this one, and AllocatorFree releases them through that same allocator.
struct OrtAllocator;

// The numbering must match the runtime's own, because GetTensorElementType writes the raw int
// through this type. The fixed int base keeps it four bytes, as the check below requires.
enum ONNXTensorElementDataType : int {
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN = 17,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ = 18,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2 = 19,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ = 20,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4 = 21,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4 = 22,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1 = 23,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT2 = 24,
    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT2 = 25,
};

// Passed by value to CreateEnv as the minimum severity the environment logs.
enum OrtLoggingLevel : int {
    ORT_LOGGING_LEVEL_VERBOSE = 0,
    ORT_LOGGING_LEVEL_INFO = 1,
    ORT_LOGGING_LEVEL_WARNING = 2,
    ORT_LOGGING_LEVEL_ERROR = 3,
    ORT_LOGGING_LEVEL_FATAL = 4,
};

// Passed to CreateCpuMemoryInfo along with an OrtMemType.
enum OrtAllocatorType : int {
    OrtInvalidAllocator = -1,
    OrtDeviceAllocator = 0,
    OrtArenaAllocator = 1,
};

// OrtMemTypeCPU is an alias that shares the value -1 with OrtMemTypeCPUOutput. The negative values
// are why the base must be a signed int.
enum OrtMemType : int {
    OrtMemTypeCPUInput = -2,
    OrtMemTypeCPUOutput = -1,
    OrtMemTypeCPU = OrtMemTypeCPUOutput,
    OrtMemTypeDefault = 0,
};

enum OrtMemoryInfoDeviceType : int {
    OrtMemoryInfoDeviceType_CPU = 0,
    OrtMemoryInfoDeviceType_GPU = 1,
    OrtMemoryInfoDeviceType_FPGA = 2,
    OrtMemoryInfoDeviceType_NPU = 3,
};

// Only values 0 and 5 are named. Compare against these names rather than treating the type as a
// dense range.
enum OrtDeviceMemoryType : int {
    OrtDeviceMemoryType_DEFAULT = 0,
    OrtDeviceMemoryType_HOST_ACCESSIBLE = 5,
};

// Passed to SessionOptionsSetEpSelectionPolicy so the runtime picks devices for the session by
// policy instead of by explicitly appended providers.
enum OrtExecutionProviderDevicePolicy : int {
    OrtExecutionProviderDevicePolicy_DEFAULT = 0,
    OrtExecutionProviderDevicePolicy_PREFER_CPU = 1,
    OrtExecutionProviderDevicePolicy_PREFER_NPU = 2,
    OrtExecutionProviderDevicePolicy_PREFER_GPU = 3,
    OrtExecutionProviderDevicePolicy_MAX_PERFORMANCE = 4,
    OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY = 5,
    OrtExecutionProviderDevicePolicy_MIN_OVERALL_POWER = 6,
};

// The listed enums cross the C boundary by value as int, so each must be exactly four bytes wide.
// A changed base type would shift the arguments each call passes.
static_assert(sizeof(ONNXTensorElementDataType) == 4 && sizeof(OrtLoggingLevel) == 4 && sizeof(OrtMemType) == 4 &&
              sizeof(OrtExecutionProviderDevicePolicy) == 4);

// Declared ahead so GetApi can return a pointer to the table before its layout is given.
struct OrtApi;

// The two-entry record that the loaded library's OrtGetApiBaseFn export returns. Its layout is
// pinned by the last check in this file.
struct OrtApiBase {
    // By the runtime's convention this returns null when it cannot serve the requested version.
    // Callers must check for null before reading any slot.
    const OrtApi* (*GetApi)(std::uint32_t version) noexcept;
    const char* (*GetVersionString)() noexcept;
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// A slot that vorlume never calls.
using UnusedSlot = void (*)();

// Each member is one pointer-sized slot, in the runtime's order. UnusedSlot entries and arrays
// hold the places of slots never called, so that later members land at their indices. Each array
// is sized end minus start plus one, so unused_38_48 covers 48 - 38 + 1 = 11 slots.
struct OrtApi {
    UnusedSlot CreateStatus;                                                                   // 0
    UnusedSlot GetErrorCode;                                                                   // 1
    // The returned text belongs to the status, so copy it before calling ReleaseStatus.
    const char* (*GetErrorMessage)(const OrtStatus* status) noexcept;                          // 2
    OrtStatus* (*CreateEnv)(OrtLoggingLevel level, const char* logid, OrtEnv** out) noexcept;  // 3
    UnusedSlot CreateEnvWithCustomLogger;                                                      // 4
    OrtStatus* (*EnableTelemetryEvents)(const OrtEnv* env) noexcept;                           // 5
    OrtStatus* (*DisableTelemetryEvents)(const OrtEnv* env) noexcept;                          // 6
    OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options,
                                OrtSession** out) noexcept;  // 7
    UnusedSlot CreateSessionFromArray;                       // 8
    // input_names and inputs are parallel arrays of input_len entries. outputs has
    // output_names_len entries, and any entry left null is filled with a new value that the caller
    // owns and must pass to ReleaseValue.
    OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names,
                      const OrtValue* const* inputs, std::size_t input_len, const char* const* output_names,
                      std::size_t output_names_len, OrtValue** outputs) noexcept;  // 9
    OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options) noexcept;      // 10
    // Slots 11 through 23, which is 23 - 11 + 1 = 13 entries.
    UnusedSlot unused_11_23[13];
    OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads) noexcept;  // 24
    UnusedSlot unused_25_29[5];
    OrtStatus* (*SessionGetInputCount)(const OrtSession* session, std::size_t* out) noexcept;   // 30
    OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, std::size_t* out) noexcept;  // 31
    UnusedSlot SessionGetOverridableInitializerCount;                                           // 32
    OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, std::size_t index,
                                          OrtTypeInfo** type_info) noexcept;  // 33
    OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, std::size_t index,
                                           OrtTypeInfo** type_info) noexcept;  // 34
    UnusedSlot SessionGetOverridableInitializerTypeInfo;                       // 35
    // The name is allocated from the allocator passed in and must be freed with AllocatorFree on
    // that allocator.
    OrtStatus* (*SessionGetInputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                      char** value) noexcept;  // 36
    OrtStatus* (*SessionGetOutputName)(const OrtSession* session, std::size_t index, OrtAllocator* allocator,
                                       char** value) noexcept;  // 37
    UnusedSlot unused_38_48[11];
    // p_data_len counts bytes, not elements: a 2 x 3 float tensor needs 6 * 4 = 24 bytes. The
    // value borrows p_data rather than copying it, so the buffer must outlive the value and stay
    // unmoved.
    OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, std::size_t p_data_len,
                                                 const std::int64_t* shape, std::size_t shape_len,
                                                 ONNXTensorElementDataType type, OrtValue** out) noexcept;  // 49
    OrtStatus* (*IsTensor)(const OrtValue* value, int* out) noexcept;                                       // 50
    // The pointer it yields points into the value's own buffer and stays valid only until the
    // value is released.
    OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out) noexcept;                               // 51
    UnusedSlot unused_52_59[8];
    OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                       ONNXTensorElementDataType* out) noexcept;                         // 60
    // Call this first and size the buffer for GetDimensions from its result. Dimensions left
    // symbolic in the model come back as -1.
    OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, std::size_t* out) noexcept;  // 61
    OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* dim_values,
                                std::size_t dim_values_length) noexcept;  // 62
    UnusedSlot unused_63_64[2];
    OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out) noexcept;  // 65
    UnusedSlot unused_66_68[3];
    // Describes ordinary CPU memory, the kind that tensors built by CreateTensorWithDataAsOrtValue
    // over caller buffers must name.
    OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out) noexcept;  // 69
    UnusedSlot CompareMemoryInfo;                                                                                 // 70
    OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* ptr, const char** out) noexcept;                         // 71
    UnusedSlot unused_72_75[4];
    OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p) noexcept;                             // 76
    OrtStatus* (*AllocatorGetInfo)(const OrtAllocator* allocator, const OrtMemoryInfo** out) noexcept;  // 77
    OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out) noexcept;                          // 78
    UnusedSlot unused_79_91[13];
    // Release functions return nothing and cannot fail. Each handle type has exactly one of them,
    // and passing a handle to the wrong one corrupts the runtime's state.
    void (*ReleaseEnv)(OrtEnv* input) noexcept;                                        // 92
    void (*ReleaseStatus)(OrtStatus* input) noexcept;                                  // 93
    void (*ReleaseMemoryInfo)(OrtMemoryInfo* input) noexcept;                          // 94
    void (*ReleaseSession)(OrtSession* input) noexcept;                                // 95
    void (*ReleaseValue)(OrtValue* input) noexcept;                                    // 96
    void (*ReleaseRunOptions)(OrtRunOptions* input) noexcept;                          // 97
    void (*ReleaseTypeInfo)(OrtTypeInfo* input) noexcept;                              // 98
    void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input) noexcept;  // 99
    void (*ReleaseSessionOptions)(OrtSessionOptions* input) noexcept;                  // 100
    // Slots 101 through 193, which is 193 - 101 + 1 = 93 entries.
    UnusedSlot unused_101_193[93];
    // The memory info it reports belongs to the value and is not released separately.
    OrtStatus* (*GetTensorMemoryInfo)(const OrtValue* value, const OrtMemoryInfo** mem_info) noexcept;  // 194
    UnusedSlot unused_195_224[30];
    // Unlike most slots it returns void and writes its answer through out, so it has no status to
    // check.
    void (*MemoryInfoGetDeviceType)(const OrtMemoryInfo* ptr, OrtMemoryInfoDeviceType* out) noexcept;  // 225
    UnusedSlot unused_226_304[79];
    OrtStatus* (*SessionOptionsSetEpSelectionPolicy)(OrtSessionOptions* session_options,
                                                     OrtExecutionProviderDevicePolicy policy) noexcept;  // 305
    UnusedSlot unused_306_320[15];
    // The last declared slot returns its enum by value. It is why the table below is checked at
    // 322 pointers: the highest index, 321, plus one.
    OrtDeviceMemoryType (*MemoryInfoGetDeviceMemType)(const OrtMemoryInfo* ptr) noexcept;  // 321
    // Slots 322 and later are never read.
};

// Each slot is one function pointer, so its byte offset is the slot index times the pointer size.
// For example, Run at slot 9 sits at 72 bytes on a 64-bit build. The message names both the member
// and the expected slot.
#define VORLUME_ORT_SLOT(member, slot) \
    static_assert(offsetof(OrtApi, member) == (slot) * sizeof(void*), #member " is not at slot " #slot)

VORLUME_ORT_SLOT(GetErrorMessage, 2);
VORLUME_ORT_SLOT(CreateEnv, 3);
VORLUME_ORT_SLOT(EnableTelemetryEvents, 5);
VORLUME_ORT_SLOT(DisableTelemetryEvents, 6);
VORLUME_ORT_SLOT(CreateSession, 7);
VORLUME_ORT_SLOT(Run, 9);
VORLUME_ORT_SLOT(CreateSessionOptions, 10);
VORLUME_ORT_SLOT(SetIntraOpNumThreads, 24);
VORLUME_ORT_SLOT(SessionGetInputCount, 30);
VORLUME_ORT_SLOT(SessionGetOutputCount, 31);
VORLUME_ORT_SLOT(SessionGetInputTypeInfo, 33);
VORLUME_ORT_SLOT(SessionGetOutputTypeInfo, 34);
VORLUME_ORT_SLOT(SessionGetInputName, 36);
VORLUME_ORT_SLOT(SessionGetOutputName, 37);
VORLUME_ORT_SLOT(CreateTensorWithDataAsOrtValue, 49);
VORLUME_ORT_SLOT(IsTensor, 50);
VORLUME_ORT_SLOT(GetTensorMutableData, 51);
VORLUME_ORT_SLOT(GetTensorElementType, 60);
VORLUME_ORT_SLOT(GetDimensionsCount, 61);
VORLUME_ORT_SLOT(GetDimensions, 62);
VORLUME_ORT_SLOT(GetTensorTypeAndShape, 65);
VORLUME_ORT_SLOT(CreateCpuMemoryInfo, 69);
VORLUME_ORT_SLOT(MemoryInfoGetName, 71);
VORLUME_ORT_SLOT(AllocatorFree, 76);
VORLUME_ORT_SLOT(AllocatorGetInfo, 77);
VORLUME_ORT_SLOT(GetAllocatorWithDefaultOptions, 78);
VORLUME_ORT_SLOT(ReleaseEnv, 92);
VORLUME_ORT_SLOT(ReleaseStatus, 93);
VORLUME_ORT_SLOT(ReleaseMemoryInfo, 94);
VORLUME_ORT_SLOT(ReleaseSession, 95);
VORLUME_ORT_SLOT(ReleaseValue, 96);
VORLUME_ORT_SLOT(ReleaseRunOptions, 97);
VORLUME_ORT_SLOT(ReleaseTypeInfo, 98);
VORLUME_ORT_SLOT(ReleaseTensorTypeAndShapeInfo, 99);
VORLUME_ORT_SLOT(ReleaseSessionOptions, 100);
VORLUME_ORT_SLOT(GetTensorMemoryInfo, 194);
VORLUME_ORT_SLOT(MemoryInfoGetDeviceType, 225);
VORLUME_ORT_SLOT(SessionOptionsSetEpSelectionPolicy, 305);
VORLUME_ORT_SLOT(MemoryInfoGetDeviceMemType, 321);
// Catches a miscounted unused array or a member added past slot 321, either of which would pass
// the offset checks for earlier slots while growing the table.
static_assert(sizeof(OrtApi) == 322 * sizeof(void*));
// GetVersionString must be the second pointer and nothing may follow it, matching the two-entry
// record the runtime returns.
static_assert(offsetof(OrtApiBase, GetVersionString) == sizeof(void*) && sizeof(OrtApiBase) == 2 * sizeof(void*));

#undef VORLUME_ORT_SLOT

}  // namespace vorlume::ortapi
