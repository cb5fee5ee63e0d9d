// Neural-model sessions on named tensors. A model file is opened once; each
// run takes named input tensors and copies every model output out as a plain
// list, so nothing returned refers to runtime memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine_error.hpp"
#include "core/models/ort_api.hpp"

namespace vorlume {

enum class ExecutionProvider : std::uint8_t {
    Cpu = 0,
    CoreMl = 1,
    Cuda = 2,
    DirectMl = 3,
    Rocm = 4,  // and every value above
};

enum class TensorElementKind : std::uint8_t { F32, I64 };

struct SessionConfig {
    std::filesystem::path model_path;
    std::size_t intra_op_threads = 1;
    ExecutionProvider provider = ExecutionProvider::Cpu;
};

// One named input tensor, borrowed for the duration of a run.
struct InferenceInput {
    std::string_view name;
    std::variant<std::span<const float>, std::span<const std::int64_t>> data;
    std::span<const std::int64_t> shape;

    static InferenceInput f32(std::string_view name, std::span<const float> data, std::span<const std::int64_t> shape) {
        return InferenceInput{name, data, shape};
    }
    static InferenceInput i64(std::string_view name, std::span<const std::int64_t> data,
                              std::span<const std::int64_t> shape) {
        return InferenceInput{name, data, shape};
    }
    TensorElementKind kind() const { return data.index() == 0 ? TensorElementKind::F32 : TensorElementKind::I64; }
};

// One named output tensor, owned by the caller.
struct InferenceOutput {
    std::string name;
    std::variant<std::vector<float>, std::vector<std::int64_t>> data;
    std::vector<std::int64_t> shape;

    TensorElementKind kind() const { return data.index() == 0 ? TensorElementKind::F32 : TensorElementKind::I64; }
    const std::vector<float>* f32() const { return std::get_if<0>(&data); }
    const std::vector<std::int64_t>* i64() const { return std::get_if<1>(&data); }
    std::size_t size() const { return f32() ? f32()->size() : i64()->size(); }
};

class InferenceSession {
public:
    virtual ~InferenceSession() = default;
    // One output per model output, in the model's order. A failed run leaves
    // the session as it was.
    virtual Result<std::vector<InferenceOutput>> run(std::span<const InferenceInput> inputs) = 0;
};

// The fixed label used in tensor errors.
const char* tensor_label(std::string_view name);

// The name of an ONNX element type as shown in the unsupported-type message.
const char* element_type_name(int onnx_element_type);

class OrtSession final : public InferenceSession {
public:
    // Needs the runtime loaded (ensure_onnx_runtime).
    static Result<std::unique_ptr<InferenceSession>> open(SessionConfig config);

    ~OrtSession() override;
    OrtSession(const OrtSession&) = delete;
    OrtSession& operator=(const OrtSession&) = delete;

    Result<std::vector<InferenceOutput>> run(std::span<const InferenceInput> inputs) override;

    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }

private:
    struct Options;  // session options shared by reference

    // One input position's tensor, kept between runs while kind and shape stay.
    struct InputSlot {
        std::string name;
        TensorElementKind kind = TensorElementKind::F32;
        std::vector<std::int64_t> shape;
        std::vector<float> f32;
        std::vector<std::int64_t> i64;
        ortapi::OrtValue* value = nullptr;
    };

    OrtSession() = default;

    // The steps of a run.
    Result<void> bind_inputs(std::span<const InferenceInput> inputs);
    Result<void> name_inputs(std::span<const InferenceInput> inputs);
    Result<InferenceOutput> copy_output(std::size_t index, ortapi::OrtValue* value) const;

    const ortapi::OrtApi* api_ = nullptr;
    ortapi::OrtEnv* env_ = nullptr;
    std::shared_ptr<Options> options_;
    ortapi::OrtSession* session_ = nullptr;
    ortapi::OrtAllocator* allocator_ = nullptr;
    ortapi::OrtMemoryInfo* cpu_memory_ = nullptr;
    std::vector<std::string> input_names_;
    std::vector<ortapi::OrtTypeInfo*> input_types_;
    std::vector<std::string> output_names_;
    std::vector<ortapi::OrtTypeInfo*> output_types_;
    std::vector<const char*> output_name_ptrs_;
    // Per-run scratch, kept to avoid allocating on every run.
    std::vector<InputSlot> slots_;
    std::vector<const ortapi::OrtValue*> input_values_;
    std::vector<const char*> input_name_ptrs_;
    std::vector<ortapi::OrtValue*> output_values_;  // null between runs
};

}  // namespace vorlume
