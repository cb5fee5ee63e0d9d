/*
 * Opens a model with the runtime's C API table, runs it on caller inputs and copies every output
 * back out. `open` rejects any provider other than the CPU, builds session options, checks that
 * the model file exists, creates the session and records each input's and output's name and type
 * info in model order. `run` holds a ModelRunPass for the whole call, then goes through
 * `bind_inputs`, an input-count check, `name_inputs`, the runtime's Run into the reused
 * `output_values_`, and `copy_output` for each output. Input tensors and output values live in
 * session-owned scratch storage that later runs reuse. The destructor hands objects back to the
 * runtime only while a pass can still be taken; during process exit it keeps the options alive
 * instead.
 */
#include "core/models/inference.hpp"

#include <sys/stat.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "core/models/ort_runtime.hpp"
#include "core/paths.hpp"

namespace vorlume {

namespace oa = ortapi;

namespace {

// Ceiling for element counts, so an oversized shape clamps here instead of wrapping around.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Checks for overflow by division before multiplying. For example, 2^32 times 2^32 gives
// kSaturated, because 2^32 is greater than kSaturated / 2^32 = 2^32 - 1. When a is zero the
// division is skipped and the product is 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kSaturated / a) return kSaturated;
    return a * b;
}

// Formats a shape for error text: {1, 64} becomes "[1, 64]", and an empty shape becomes "[]".
std::string shape_text(std::span<const std::int64_t> shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// The display name goes into the error; the feature text goes into its rebuild hint.
struct ExecutionProviderInfo {
    const char* name;
    const char* feature;
};

// Switches on the underlying value. Values 1, 2 and 3 get their own texts, and every other value
// falls to the ROCm texts. `open` calls this only for providers other than Cpu.
ExecutionProviderInfo provider_info(ExecutionProvider provider) {
    switch (static_cast<std::uint8_t>(provider)) {
        case 1: return {"CoreML", "coreml"};
        case 2: return {"CUDA", "cuda"};
        case 3: return {"DirectML", "directml"};
        default: return {"ROCm", "rocm"};
    }
}

// Releases runtime objects of one kind when it goes out of scope.
template <typename T, void (*oa::OrtApi::*Release)(T*) noexcept>
class Owned {
public:
    // Holds at most one runtime object and releases it through the given member of the API table
    // when destroyed, skipping null. `api` must outlive the wrapper.
    explicit Owned(const oa::OrtApi& api, T* p = nullptr) : api_(api), p_(p) {}
    ~Owned() {
        if (p_) (api_.*Release)(p_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p_; }
    // Lets a runtime call write a freshly created object straight into the wrapper.
    T** out() { return &p_; }
    // Gives up ownership, so the destructor does nothing. Call this once the pointer is stored
    // elsewhere.
    T* release() { return std::exchange(p_, nullptr); }

private:
    const oa::OrtApi& api_;
    T* p_;
};

using OwnedTypeInfo = Owned<oa::OrtTypeInfo, &oa::OrtApi::ReleaseTypeInfo>;
using OwnedShapeInfo = Owned<oa::OrtTensorTypeAndShapeInfo, &oa::OrtApi::ReleaseTensorTypeAndShapeInfo>;
using OwnedSession = Owned<oa::OrtSession, &oa::OrtApi::ReleaseSession>;

// The output values of one run in the session's scratch list, released
// whatever way the run ends.
class OutputValues {
public:
    // Borrows the session's own output list rather than copying it, so the runtime writes into
    // storage that persists across runs.
    OutputValues(const oa::OrtApi& api, std::vector<oa::OrtValue*>& values) : api_(api), values_(values) {}
    // Releases each value and resets it to null, so the next run starts with an all-null list.
    // This runs on every return path of `run`, failures included.
    ~OutputValues() {
        for (oa::OrtValue*& v : values_) {
            if (v) api_.ReleaseValue(std::exchange(v, nullptr));
        }
    }
    OutputValues(const OutputValues&) = delete;
    OutputValues& operator=(const OutputValues&) = delete;
    oa::OrtValue*& operator[](std::size_t i) { return values_[i]; }
    oa::OrtValue** data() { return values_.data(); }

private:
    const oa::OrtApi& api_;
    std::vector<oa::OrtValue*>& values_;
};

// Reads a name that the runtime allocated and frees it with the same allocator.
std::expected<std::string, std::string> take_name(const oa::OrtApi& api, oa::OrtAllocator* allocator,
                                                  oa::OrtStatus* status, char* name) {
    // The status is checked before the name, so a failed call never frees a name the runtime did
    // not hand out.
    if (status) return std::unexpected(take_status_message(api, status));
    if (name == nullptr) return std::unexpected(std::string("expected `name_ptr` to not be null"));
    std::string text(name);
    // A failure to free is released and ignored, because the name is already copied.
    if (oa::OrtStatus* freed = api.AllocatorFree(allocator, name)) api.ReleaseStatus(freed);
    return text;
}

// Keeps what must not be handed back to an exiting runtime reachable for the
// rest of the process.
void keep_until_exit(std::shared_ptr<void> object) {
    // The vector is allocated with new and never deleted, so what it holds is never handed back to
    // the runtime during static destruction at exit.
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(object));
}

}  // namespace

// Maps a tensor's model name to the short label used in error texts. "state" and "stateN" share
// one label, and every unlisted name gets "trait_tensor".
const char* tensor_label(std::string_view name) {
    if (name == "input") return "input";
    if (name == "state" || name == "stateN") return "state";
    if (name == "output") return "output";
    if (name == "sr") return "sr";
    return "trait_tensor";
}

// Turns a runtime element-type code into the name shown in the unsupported-output error. Any code
// without a case gives "Unknown".
const char* element_type_name(int type) {
    switch (type) {
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "Undefined";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "Float32";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "Uint8";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "Int8";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "Uint16";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "Int16";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "Int32";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "Int64";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "String";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "Bool";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "Float16";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "Float64";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "Uint32";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "Uint64";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "Complex64";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "Complex128";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "Bfloat16";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FN: return "Float8E4M3FN";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E4M3FNUZ: return "Float8E4M3FNUZ";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2: return "Float8E5M2";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT8E5M2FNUZ: return "Float8E5M2FNUZ";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT4: return "Uint4";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT4: return "Int4";
        // Newer runtimes report these too; named in the same style.
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT4E2M1: return "Float4E2M1";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT2: return "Uint2";
        case oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT2: return "Int2";
        case 26: return "Float8E8M0";
        default: return "Unknown";
    }
}

// Kept in a shared_ptr so that an exiting destructor can park it in keep_until_exit instead of
// releasing it.
struct OrtSession::Options {
    const oa::OrtApi* api;
    oa::OrtSessionOptions* options;
    ~Options() {
        // Left to the operating system once the process is exiting.
        if (ModelRunPass pass; pass) api->ReleaseSessionOptions(options);
    }
};

// A session whose `api_` was never set holds nothing from the runtime.
OrtSession::~OrtSession() {
    if (api_ == nullptr) return;
    const ModelRunPass pass;
    // A pass that cannot be taken means model runs have closed and the process is exiting.
    if (!pass) {
        // The process is exiting: the runtime may already be gone, so
        // nothing is handed back to it.
        keep_until_exit(std::move(options_));
        return;
    }
    // The session goes before the input slot values. The slot values wrap the slot buffers, so
    // they must go before the member vectors are destroyed after this body.
    for (oa::OrtTypeInfo* info : input_types_) api_->ReleaseTypeInfo(info);
    for (oa::OrtTypeInfo* info : output_types_) api_->ReleaseTypeInfo(info);
    if (session_) api_->ReleaseSession(session_);
    for (InputSlot& slot : slots_) {
        if (slot.value) api_->ReleaseValue(slot.value);
    }
    if (cpu_memory_) api_->ReleaseMemoryInfo(cpu_memory_);
    // The environment is process-wide and never released.
}

Result<std::unique_ptr<InferenceSession>> OrtSession::open(SessionConfig config) {
    // Moved out first, so the path stays available for the error texts below.
    const std::filesystem::path model_path = std::move(config.model_path);
    const ModelRunPass pass;
    if (!pass) return fail(model_runs_closed());
    // Checked before the environment is touched, so an unsupported provider fails without loading
    // anything.
    if (config.provider != ExecutionProvider::Cpu) {
        const auto info = provider_info(config.provider);
        return fail(EngineError::onnx_backend_failed(
            info.name, EngineError::text_cause(std::string("execution provider not available in this build; "
                                                           "rebuild vorlume with the `") +
                                               info.feature + "` feature enabled")));
    }

    // The environment is shared by the whole process, and this session only borrows it.
    auto env = ort_environment();
    if (!env) return fail(EngineError::ort_session_build_failed(EngineError::text_cause(std::move(env.error()))));
    const oa::OrtApi& api = *ort_api();

    oa::OrtSessionOptions* raw_options = nullptr;
    if (oa::OrtStatus* status = api.CreateSessionOptions(&raw_options)) {
        return fail(EngineError::ort_session_build_failed(EngineError::text_cause(take_status_message(api, status))));
    }
    if (raw_options == nullptr) {
        return fail(EngineError::ort_session_build_failed(
            EngineError::text_cause("expected `session_options_ptr` to not be null")));
    }
    // From here on, every early return frees the options through Options' destructor.
    auto options = std::shared_ptr<Options>(new Options{&api, raw_options});

    // Whatever the outcome, sessions run on the CPU in this build.
    api.ReleaseStatus(
        api.SessionOptionsSetEpSelectionPolicy(options->options, oa::OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));

    // The runtime takes an int, so a larger count is refused here rather than truncated by the
    // cast.
    if (config.intra_op_threads > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return fail(EngineError::ort_threads_config_failed(EngineError::text_cause(
            "intra-op thread count " + std::to_string(config.intra_op_threads) + " is out of range")));
    }
    if (oa::OrtStatus* status = api.SetIntraOpNumThreads(options->options, static_cast<int>(config.intra_op_threads))) {
        return fail(EngineError::ort_threads_config_failed(EngineError::text_cause(take_status_message(api, status))));
    }

    // An interior NUL would cut the path short at c_str(), so it is treated like a missing file.
    // stat only tests that the path exists.
    const std::string& path = model_path.native();
    const std::string path_text = utf8_lossy(path);
    struct stat st {};
    if (has_interior_nul(path) || ::stat(path.c_str(), &st) != 0) {
        return fail(EngineError::vad_model_load_failed(path, EngineError::text_cause("File at `" + path_text +
                                                                                     "` does not exist")));
    }
    // Every later failure is reported as a model-load failure that carries the path.
    auto load_failed = [&](std::string cause) {
        return fail(EngineError::vad_model_load_failed(path, EngineError::text_cause(std::move(cause))));
    };

    OwnedSession session(api);
    if (oa::OrtStatus* status = api.CreateSession(*env, path.c_str(), options->options, session.out())) {
        return load_failed(take_status_message(api, status));
    }
    if (session.get() == nullptr) return load_failed("expected `session_ptr` to not be null");

    // From this point `self` owns every runtime object, and its destructor releases them if a
    // later step fails. That is why `api_` is set first.
    std::unique_ptr<OrtSession> self(new OrtSession());
    self->api_ = &api;
    self->env_ = *env;
    self->options_ = std::move(options);
    self->session_ = session.release();

    // The default allocator is the one that frees the names `take_name` reads.
    if (oa::OrtStatus* status = api.GetAllocatorWithDefaultOptions(&self->allocator_)) {
        return load_failed(take_status_message(api, status));
    }
    const oa::OrtMemoryInfo* allocator_info = nullptr;
    if (oa::OrtStatus* status = api.AllocatorGetInfo(self->allocator_, &allocator_info)) {
        return load_failed(take_status_message(api, status));
    }
    std::size_t input_count = 0, output_count = 0;
    if (oa::OrtStatus* status = api.SessionGetInputCount(self->session_, &input_count)) {
        return load_failed(take_status_message(api, status));
    }
    if (oa::OrtStatus* status = api.SessionGetOutputCount(self->session_, &output_count)) {
        return load_failed(take_status_message(api, status));
    }
    // Names and type infos are pushed in index order, so entry i describes model input i.
    for (std::size_t i = 0; i < input_count; ++i) {
        char* raw = nullptr;
        oa::OrtStatus* named = api.SessionGetInputName(self->session_, i, self->allocator_, &raw);
        auto name = take_name(api, self->allocator_, named, raw);
        if (!name) return load_failed(std::move(name.error()));
        // Owned until pushed, so a failure between the calls releases the type info.
        OwnedTypeInfo info(api);
        if (oa::OrtStatus* status = api.SessionGetInputTypeInfo(self->session_, i, info.out())) {
            return load_failed(take_status_message(api, status));
        }
        self->input_names_.push_back(std::move(*name));
        self->input_types_.push_back(info.release());
    }
    for (std::size_t i = 0; i < output_count; ++i) {
        char* raw = nullptr;
        oa::OrtStatus* named = api.SessionGetOutputName(self->session_, i, self->allocator_, &raw);
        auto name = take_name(api, self->allocator_, named, raw);
        if (!name) return load_failed(std::move(name.error()));
        OwnedTypeInfo info(api);
        if (oa::OrtStatus* status = api.SessionGetOutputTypeInfo(self->session_, i, info.out())) {
            return load_failed(take_status_message(api, status));
        }
        self->output_names_.push_back(std::move(*name));
        self->output_types_.push_back(info.release());
    }
    // Pointers into the stored strings stay valid because `output_names_` does not change after
    // this loop.
    for (const std::string& name : self->output_names_) self->output_name_ptrs_.push_back(name.c_str());
    // One null slot per output, which the runtime fills on each run and OutputValues empties
    // again.
    self->output_values_.assign(self->output_names_.size(), nullptr);
    return std::unique_ptr<InferenceSession>(std::move(self));
}

// 1. Input tensors over copies owned by the session. A slot whose kind and
// shape match the previous run keeps its tensor and only takes the new data,
// which saves creating and releasing runtime values per run.
Result<void> OrtSession::bind_inputs(std::span<const InferenceInput> inputs) {
    const oa::OrtApi& api = *api_;
    // Slots only grow. A run with fewer inputs leaves the later slots and their tensors as they
    // are.
    if (slots_.size() < inputs.size()) slots_.resize(inputs.size());
    input_values_.clear();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const InferenceInput& input = inputs[i];
        const char* label = tensor_label(input.name);
        auto create_failed = [&](std::string cause) {
            return fail(EngineError::ort_tensor_create_failed(label, EngineError::text_cause(std::move(cause))));
        };
        // The CPU memory description is created on first use and kept. It is set back to null on
        // failure so the next call tries again.
        if (cpu_memory_ == nullptr) {
            if (oa::OrtStatus* status = api.CreateCpuMemoryInfo(oa::OrtArenaAllocator, oa::OrtMemTypeDefault,
                                                                &cpu_memory_)) {
                cpu_memory_ = nullptr;
                return create_failed(take_status_message(api, status));
            }
        }
        // Element count is the product of the dimensions. For example, [1, 512] gives 512, and an
        // empty shape gives 1.
        std::uint64_t elements = 1;
        for (std::size_t d = 0; d < input.shape.size(); ++d) {
            // Zero or negative dimensions are refused before any copy.
            if (input.shape[d] < 1) {
                return create_failed("Invalid dimension #" + std::to_string(d + 1) +
                                     "; all dimensions must be >= 1 when creating a tensor from raw data");
            }
            elements = saturating_mul(elements, static_cast<std::uint64_t>(input.shape[d]));
        }
        const TensorElementKind kind = input.kind();
        const bool is_f32 = kind == TensorElementKind::F32;
        // Variant index 0 holds the float data and index 1 the int64 data.
        const std::size_t available = is_f32 ? std::get<0>(input.data).size() : std::get<1>(input.data).size();
        // Extra data is allowed, and only the first `elements` values are used. For example, shape
        // [2, 3] with 10 floats uses 6.
        if (elements > available) {
            return create_failed("Cannot create a tensor from raw data; shape " + shape_text(input.shape) + " (" +
                                 std::to_string(elements) +
                                 " elements) is larger than the length of the data provided (" +
                                 std::to_string(available) + " elements)");
        }
        InputSlot& slot = slots_[i];
        // Reuse requires an existing tensor, the same element kind and an identical shape. Any
        // difference rebuilds the slot.
        const bool reuse = slot.value != nullptr && slot.kind == kind &&
                           std::equal(slot.shape.begin(), slot.shape.end(), input.shape.begin(), input.shape.end());
        if (reuse) {
            // Same shape, so the same element count: the buffer keeps its address.
            if (is_f32) {
                // The slot buffer already holds exactly `elements` values, because the shape is
                // identical.
                std::memcpy(slot.f32.data(), std::get<0>(input.data).data(), slot.f32.size() * sizeof(float));
            } else {
                std::memcpy(slot.i64.data(), std::get<1>(input.data).data(), slot.i64.size() * sizeof(std::int64_t));
            }
        } else {
            // The old tensor points into the slot buffer, so it is released before the buffer is
            // reassigned.
            if (slot.value) api.ReleaseValue(std::exchange(slot.value, nullptr));
            slot.kind = kind;
            slot.shape.assign(input.shape.begin(), input.shape.end());
            void* data;
            std::size_t bytes;
            oa::ONNXTensorElementDataType type;
            if (is_f32) {
                const auto src = std::get<0>(input.data);
                // Copies only the first `elements` values, so the buffer size matches the shape
                // given to the runtime.
                slot.f32.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(elements));
                data = slot.f32.data();
                bytes = slot.f32.size() * sizeof(float);
                type = oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
            } else {
                const auto src = std::get<1>(input.data);
                slot.i64.assign(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(elements));
                data = slot.i64.data();
                bytes = slot.i64.size() * sizeof(std::int64_t);
                type = oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
            }
            oa::OrtValue* value = nullptr;
            // The tensor refers to the slot buffer in place. The buffer must stay unmoved and
            // alive while `slot.value` exists.
            if (oa::OrtStatus* status = api.CreateTensorWithDataAsOrtValue(cpu_memory_, data, bytes, slot.shape.data(),
                                                                           slot.shape.size(), type, &value)) {
                return create_failed(take_status_message(api, status));
            }
            slot.value = value;
        }
        // Parallel to `inputs`: entry i is the tensor for input i.
        input_values_.push_back(slot.value);
    }
    return {};
}

// 3. The input names the runtime reads as C strings; a NUL inside one never
// reaches it.
Result<void> OrtSession::name_inputs(std::span<const InferenceInput> inputs) {
    auto inference_failed = [](std::string cause) {
        return fail(EngineError::ort_inference_failed(EngineError::text_cause(std::move(cause))));
    };
    // Called after bind_inputs, which has grown `slots_` to at least `inputs.size()`.
    input_name_ptrs_.clear();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string_view name = inputs[i].name;
        // The reported position is zero-based within the name.
        const std::size_t nul = name.find('\0');
        if (nul != std::string_view::npos) {
            return inference_failed(
                "Attempted to pass invalid string to C: nul byte found in provided data at position: " +
                std::to_string(nul));
        }
        // The name is reassigned only when it changed, which keeps the string's buffer across
        // runs. The runtime reads it through the pointer pushed next.
        if (slots_[i].name != name) slots_[i].name.assign(name);
        input_name_ptrs_.push_back(slots_[i].name.c_str());
    }
    return {};
}

// 4. One output copied out of the runtime's value, in the kind it has.
Result<InferenceOutput> OrtSession::copy_output(std::size_t index, oa::OrtValue* value) const {
    const oa::OrtApi& api = *api_;
    const std::string& name = output_names_[index];
    const char* label = tensor_label(name);
    auto extract_failed = [&](std::string cause) {
        return fail(EngineError::ort_tensor_extract_failed(label, EngineError::text_cause(std::move(cause))));
    };
    auto unsupported = [&](std::string type) {
        return fail(EngineError::onnx_backend_failed("ort", EngineError::text_cause(
                                                                "unsupported output tensor element type for " +
                                                                std::string(label) + ": " + type)));
    };
    // A null value leaves `is_tensor` at 0, so a missing output is reported as unsupported "None".
    int is_tensor = 0;
    if (value != nullptr) {
        if (oa::OrtStatus* status = api.IsTensor(value, &is_tensor))
            return extract_failed(take_status_message(api, status));
    }
    if (!is_tensor) return unsupported("None");

    OwnedShapeInfo info(api);
    if (oa::OrtStatus* status = api.GetTensorTypeAndShape(value, info.out())) {
        return extract_failed(take_status_message(api, status));
    }
    oa::ONNXTensorElementDataType type = oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    if (oa::OrtStatus* status = api.GetTensorElementType(info.get(), &type)) {
        return extract_failed(take_status_message(api, status));
    }
    // Only float and int64 outputs are copied. Any other kind is refused with its name.
    if (type != oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && type != oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
        return unsupported(std::string("Some(") + element_type_name(type) + ")");
    }

    const oa::OrtMemoryInfo* memory = nullptr;
    if (oa::OrtStatus* status = api.GetTensorMemoryInfo(value, &memory)) {
        return extract_failed(take_status_message(api, status));
    }
    oa::OrtMemoryInfoDeviceType device = oa::OrtMemoryInfoDeviceType_CPU;
    api.MemoryInfoGetDeviceType(memory, &device);
    // Memory off the CPU is still read when the runtime marks it as host accessible.
    if (device != oa::OrtMemoryInfoDeviceType_CPU &&
        api.MemoryInfoGetDeviceMemType(memory) != oa::OrtDeviceMemoryType_HOST_ACCESSIBLE) {
        const char* device_name = nullptr;
        if (oa::OrtStatus* status = api.MemoryInfoGetName(memory, &device_name)) {
            return extract_failed(take_status_message(api, status));
        }
        return extract_failed("Cannot extract from value on device `" + std::string(device_name ? device_name : "") +
                              "`, which is not CPU accessible");
    }
    void* data = nullptr;
    if (oa::OrtStatus* status = api.GetTensorMutableData(value, &data)) {
        return extract_failed(take_status_message(api, status));
    }
    std::size_t rank = 0;
    if (oa::OrtStatus* status = api.GetDimensionsCount(info.get(), &rank)) {
        return extract_failed(take_status_message(api, status));
    }
    std::vector<std::int64_t> shape(rank);
    if (oa::OrtStatus* status = api.GetDimensions(info.get(), shape.data(), rank)) {
        return extract_failed(take_status_message(api, status));
    }
    // Any negative dimension makes the count 0, so the output is empty. For example, [1, -1] gives
    // 0 values.
    std::uint64_t count = 1;
    for (const std::int64_t d : shape) {
        if (d < 0) {
            count = 0;
            break;
        }
        count = saturating_mul(count, static_cast<std::uint64_t>(d));
    }
    // A null data pointer is accepted only for an empty tensor.
    if (count > 0 && data == nullptr) return extract_failed("tensor data pointer is null");

    InferenceOutput out;
    out.name = name;
    out.shape = std::move(shape);
    if (type == oa::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        std::vector<float> copy(count);
        if (count) std::memcpy(copy.data(), data, count * sizeof(float));
        out.data = std::move(copy);
    } else {
        std::vector<std::int64_t> copy(count);
        if (count) std::memcpy(copy.data(), data, count * sizeof(std::int64_t));
        out.data = std::move(copy);
    }
    return out;
}

Result<std::vector<InferenceOutput>> OrtSession::run(std::span<const InferenceInput> inputs) {
    // The pass stays held through the output copies, and OutputValues is declared after it, so the
    // values are released before the pass ends.
    const ModelRunPass pass;  // held until every runtime object of the run is released
    if (!pass) return fail(model_runs_closed());
    const oa::OrtApi& api = *api_;

    // 1. Input tensors.
    if (auto bound = bind_inputs(inputs); !bound) return fail(std::move(bound.error()));

    // 2. More inputs than the model has never reach the runtime.
    auto inference_failed = [](std::string cause) {
        return fail(EngineError::ort_inference_failed(EngineError::text_cause(std::move(cause))));
    };
    // This check runs after binding, so a rejected call may already have refreshed slots.
    if (inputs.size() > input_names_.size()) {
        return inference_failed(std::to_string(inputs.size()) + " inputs were provided, but the model only accepts " +
                                std::to_string(input_names_.size()) + ".");
    }

    // 3. Run, asking for every output of the model.
    if (auto named = name_inputs(inputs); !named) return fail(std::move(named.error()));
    // Declared before Run, so outputs filled in by a failed run or a failed copy are still
    // released.
    OutputValues outputs(api, output_values_);
    // The input count comes from the caller. The output pointers cover every model output, in
    // model order.
    if (oa::OrtStatus* status = api.Run(session_, nullptr, input_name_ptrs_.data(), input_values_.data(), inputs.size(),
                                        output_name_ptrs_.data(), output_name_ptrs_.size(), outputs.data())) {
        return inference_failed(take_status_message(api, status));
    }

    // 4. Copy every output out, in model order.
    std::vector<InferenceOutput> result;
    result.reserve(output_names_.size());
    for (std::size_t j = 0; j < output_names_.size(); ++j) {
        auto out = copy_output(j, outputs[j]);
        if (!out) return fail(std::move(out.error()));
        result.push_back(std::move(*out));
    }
    // Reached only after a run and all its copies succeeded.
    renew_exit_hook_after_first_run();
    return result;
}

}  // namespace vorlume
