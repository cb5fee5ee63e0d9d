// Inference sessions on named tensors, against the real runtime and small
// generated models (tests/fixtures/make_models.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/models/inference.hpp"
#include "ort_test_support.hpp"

namespace vorlume {
namespace {

namespace fs = std::filesystem;

// SessionConfig is built from the model path, 1 and CPU. A failure is recorded with ADD_FAILURE,
// which does not stop the test, and nullptr is returned so the caller's ASSERT_TRUE ends it. On
// success the session is moved out of the result.
std::unique_ptr<InferenceSession> open_model(const fs::path& path) {
    auto opened = OrtSession::open(SessionConfig{path, 1, ExecutionProvider::Cpu});
    if (!opened) ADD_FAILURE() << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
}

// Silero's three inputs over caller-owned data.
struct SileroInputs {
    // The sizes match the shapes below: input is 1×576 = 576 values and state is 2×1×128 = 256
    // values. sr holds one rate value of 16000.
    std::vector<float> input = std::vector<float>(576, 0.0f);
    std::vector<float> state = std::vector<float>(256, 0.0f);
    std::vector<std::int64_t> sr{16000};
    std::vector<std::int64_t> input_shape{1, 576}, state_shape{2, 1, 128}, sr_shape{1};

    // The inputs built here refer to this object's vectors, so the list must not outlive it. A
    // temporary such as SileroInputs{}.list() lasts only until the end of the full expression that
    // uses it.
    std::vector<InferenceInput> list() const {
        return {InferenceInput::f32("input", input, input_shape), InferenceInput::f32("state", state, state_shape),
                InferenceInput::i64("sr", sr, sr_shape)};
    }
};

// Writes the message of the error's cause into a string through a StringSink. An error without a
// cause gives an empty string.
std::string cause_text(const EngineError& e) {
    std::string out;
    StringSink sink(out);
    if (e.cause()) e.cause()->write_message(sink);
    return out;
}

// Only exact names get their own label, and "stateN" maps to "state". A case change, an empty name
// or a trailing space all fall back to "trait_tensor".
TEST(OrtSession, TensorLabels) {
    const std::pair<const char*, const char*> table[] = {
        {"input", "input"},         {"state", "state"},   {"stateN", "state"},
        {"output", "output"},       {"sr", "sr"},         {"Input", "trait_tensor"},
        {"wav_in", "trait_tensor"}, {"", "trait_tensor"}, {"state ", "trait_tensor"},
    };
    for (const auto& [name, label] : table) EXPECT_STREQ(tensor_label(name), label) << name;
}

TEST(OrtSession, RealSileroRunsWithOutputsInModelOrder) {
    VORLUME_ENSURE_REAL_ORT();
    auto session = open_model(testing::silero_model());
    ASSERT_TRUE(session);
    SileroInputs in;
    // A sine of amplitude 0.3 gives the model a non-silent input, so the recurrent state has
    // something to move on.
    for (std::size_t i = 0; i < 576; ++i) in.input[i] = 0.3f * std::sin(static_cast<float>(i) * 0.07f);
    const auto inputs = in.list();
    auto outputs = session->run(inputs);
    ASSERT_TRUE(outputs) << outputs.error().message();
    ASSERT_EQ(outputs->size(), 2u);
    // Outputs come back in the model's order: the probability "output" of shape [1, 1], then the
    // new state "stateN".
    const InferenceOutput& p = (*outputs)[0];
    const InferenceOutput& state = (*outputs)[1];
    EXPECT_EQ(p.name, "output");
    EXPECT_EQ(p.shape, (std::vector<std::int64_t>{1, 1}));
    ASSERT_TRUE(p.f32());
    ASSERT_EQ(p.f32()->size(), 1u);
    EXPECT_GE((*p.f32())[0], 0.0f);
    EXPECT_LE((*p.f32())[0], 1.0f);
    EXPECT_EQ(state.name, "stateN");
    EXPECT_EQ(state.kind(), TensorElementKind::F32);
    EXPECT_EQ(state.shape, (std::vector<std::int64_t>{2, 1, 128}));
    ASSERT_EQ(state.size(), 256u);
    // The recurrent state moved away from zero.
    bool nonzero = false;
    for (float v : *state.f32()) nonzero |= v != 0.0f;
    EXPECT_TRUE(nonzero);

    // Same inputs, same outputs: nothing is kept between runs.
    auto again = session->run(inputs);
    ASSERT_TRUE(again);
    EXPECT_EQ(*(*again)[0].f32(), *p.f32());
    EXPECT_EQ(*(*again)[1].f32(), *state.f32());
}

// A missing model file is refused with VadModelLoadFailed. The message is "Failed to load Silero
// VAD model from <path>: " followed by the cause text.
TEST(OrtSession, OpenFailures) {
    VORLUME_ENSURE_REAL_ORT();
    testing::TempDir tmp;
    const std::string missing = (tmp / "none.onnx").string();
    auto r = OrtSession::open(SessionConfig{missing, 1, ExecutionProvider::Cpu});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::VadModelLoadFailed);
    EXPECT_EQ(r.error().path(), missing);
    EXPECT_EQ(cause_text(r.error()), "File at `" + missing + "` does not exist");
    EXPECT_EQ(r.error().message(),
              "Failed to load Silero VAD model from " + missing + ": File at `" + missing + "` does not exist");

    // A directory passes the existence test; the runtime refuses it.
    r = OrtSession::open(SessionConfig{tmp.path(), 1, ExecutionProvider::Cpu});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::VadModelLoadFailed);
    EXPECT_EQ(r.error().path(), tmp.path().string());
    EXPECT_FALSE(cause_text(r.error()).empty());
    EXPECT_EQ(cause_text(r.error()).find("does not exist"), std::string::npos);

    // A file that is no model.
    const fs::path junk = tmp / "junk.onnx";
    std::ofstream(junk) << "junk";
    r = OrtSession::open(SessionConfig{junk, 1, ExecutionProvider::Cpu});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::VadModelLoadFailed);
    EXPECT_FALSE(cause_text(r.error()).empty());
}

// Each non-CPU provider is refused before the model path is looked at, so no runtime is needed.
// The out-of-range value 9 is expected to report the same name and feature as ROCm.
TEST(OrtSession, NonCpuProvidersAreRefusedBeforeAnythingElse) {
    const std::tuple<ExecutionProvider, const char*, const char*> table[] = {
        {ExecutionProvider::CoreMl, "CoreML", "coreml"},       {ExecutionProvider::Cuda, "CUDA", "cuda"},
        {ExecutionProvider::DirectMl, "DirectML", "directml"}, {ExecutionProvider::Rocm, "ROCm", "rocm"},
        {static_cast<ExecutionProvider>(9), "ROCm", "rocm"},
    };
    for (const auto& [provider, name, feature] : table) {
        // No runtime is needed: the model path is not even looked at.
        auto r = OrtSession::open(SessionConfig{"/nonexistent.onnx", 1, provider});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
        EXPECT_STREQ(r.error().fixed_text(), name);
        EXPECT_EQ(cause_text(r.error()), std::string("execution provider not available in this build; rebuild vorlume "
                                                     "with the `") +
                                             feature + "` feature enabled");
    }
}

// This calls run_program directly, so the steering variables are not cleared. After the refused
// CUDA open the "env?" probe must print env=0, and only the successful CPU open makes it print
// env=1.
TEST(OrtSession, RefusedProviderCreatesNoEnvironment) {
    VORLUME_REQUIRE_REAL_ORT();
    const auto r = testing::run_program(VORLUME_ORT_CHILD, {"ensure=" + testing::real_ort_library().string(),
                                                            "open-cuda=" + testing::silero_model().string(), "env?",
                                                            "open=" + testing::silero_model().string(), "env?"});
    const auto lines = r.lines();
    ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
    EXPECT_TRUE(lines[1].starts_with("err\tOnnxBackendFailed\t")) << lines[1];
    EXPECT_EQ(lines[2], "env=0");
    EXPECT_EQ(lines[3], "ok");
    EXPECT_EQ(lines[4], "env=1");
}

// Dimensions in the messages are counted from 1. In {1, 0} the bad one is #2, and in {2, -1, 128}
// the -1 is also #2. In the overflow case the product 2^64 does not fit in 64 bits, and the
// expected text reports the element count as the largest unsigned 64-bit value.
TEST(OrtSession, InputTensorValidation) {
    VORLUME_ENSURE_REAL_ORT();
    auto silero = open_model(testing::silero_model());
    auto mixed = open_model(testing::fixture("mixed.onnx"));
    ASSERT_TRUE(silero && mixed);

    struct Case {
        const char* what;
        std::vector<std::int64_t> input_shape, state_shape;
        std::size_t input_len;
        const char* label;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"zero dimension in input",
         {1, 0},
         {2, 1, 128},
         576,
         "input",
         "Invalid dimension #2; all dimensions must be >= 1 when creating a tensor from raw data"},
        {"negative dimension in state",
         {1, 576},
         {2, -1, 128},
         576,
         "state",
         "Invalid dimension #2; all dimensions must be >= 1 when creating a tensor from raw data"},
        {"too little data",
         {1, 576},
         {2, 1, 128},
         575,
         "input",
         "Cannot create a tensor from raw data; shape [1, 576] (576 elements) is larger than the length of the data "
         "provided (575 elements)"},
        {"overflowing shape",
         {4294967296, 4294967296},
         {2, 1, 128},
         576,
         "input",
         "Cannot create a tensor from raw data; shape [4294967296, 4294967296] (18446744073709551615 elements) is "
         "larger than the length of the data provided (576 elements)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SileroInputs in;
        // Only the too-little-data case shrinks the buffer, to 575 values against a shape that
        // needs 576.
        in.input.resize(c.input_len);
        in.input_shape = c.input_shape;
        in.state_shape = c.state_shape;
        auto r = silero->run(in.list());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::OrtTensorCreateFailed);
        EXPECT_STREQ(r.error().fixed_text(), c.label);
        EXPECT_EQ(cause_text(r.error()), c.cause);
    }

    // Names outside the table get the generic label.
    const std::vector<float> a{1.0f};
    const std::vector<std::int64_t> b{1}, zero_shape{0}, one_shape{1};
    const InferenceInput bad[] = {InferenceInput::f32("a", a, one_shape), InferenceInput::i64("b", b, zero_shape)};
    auto r = mixed->run(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OrtTensorCreateFailed);
    EXPECT_STREQ(r.error().fixed_text(), "trait_tensor");
    EXPECT_EQ(r.error().message(),
              "Failed to create trait_tensor tensor: Invalid dimension #1; all dimensions must be "
              ">= 1 when creating a tensor from raw data");

    // More data than the shape needs is accepted; the surplus is not used.
    SileroInputs longer;
    // The 64 extra values are 1e6, far from the zeros of the first 576. The probability matches
    // the all-zero reference only if the surplus is never read.
    longer.input.resize(576 + 64, 1e6f);
    auto reference = silero->run(SileroInputs{}.list());
    auto with_surplus = silero->run(longer.list());
    ASSERT_TRUE(reference && with_surplus);
    EXPECT_EQ(*(*with_surplus)[0].f32(), *(*reference)[0].f32());
}

TEST(OrtSession, RunFailuresLeaveTheSessionUsable) {
    VORLUME_ENSURE_REAL_ORT();
    auto session = open_model(testing::silero_model());
    ASSERT_TRUE(session);
    SileroInputs in;

    auto inputs = in.list();
    // A fourth input is added to the three the model declares, and the message gives both counts.
    inputs.push_back(InferenceInput::i64("extra", in.sr, in.sr_shape));
    auto r = session->run(inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OrtInferenceFailed);
    EXPECT_EQ(r.error().message(),
              "Silero VAD inference failed: 4 inputs were provided, but the model only accepts 3.");

    inputs = in.list();
    // The length-taking constructor keeps the embedded NUL at index 2, which the cause text
    // reports as its position.
    const std::string with_nul("st\0te", 5);
    inputs[1].name = with_nul;
    r = session->run(inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OrtInferenceFailed);
    EXPECT_EQ(cause_text(r.error()),
              "Attempted to pass invalid string to C: nul byte found in provided data at position: 2");

    inputs = in.list();
    inputs[2].name = "bogus";
    r = session->run(inputs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OrtInferenceFailed);
    EXPECT_NE(cause_text(r.error()).find("bogus"), std::string::npos) << cause_text(r.error());

    // After three failed runs, a correct run on the same session still returns both outputs.
    auto ok = session->run(in.list());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 2u);
}

TEST(OrtSession, OutputsOfBothKindsInModelOrder) {
    VORLUME_ENSURE_REAL_ORT();
    auto session = open_model(testing::fixture("mixed.onnx"));
    ASSERT_TRUE(session);
    const std::vector<float> a{0.5f, -2.0f, 7.0f};
    const std::vector<std::int64_t> b{3, -4}, a_shape{3}, b_shape{2};
    const InferenceInput inputs[] = {InferenceInput::f32("a", a, a_shape), InferenceInput::i64("b", b, b_shape)};
    auto r = session->run(inputs);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    // Outputs follow the model's order: "b_twice" as int64 first, then "a_plus_one" as float. Here
    // a + 1 gives {1.5, -1, 8} and b × 2 gives {6, -8}.
    EXPECT_EQ((*r)[0].name, "b_twice");
    ASSERT_EQ((*r)[0].kind(), TensorElementKind::I64);
    EXPECT_EQ(*(*r)[0].i64(), (std::vector<std::int64_t>{6, -8}));
    EXPECT_EQ((*r)[0].shape, (std::vector<std::int64_t>{2}));
    EXPECT_EQ((*r)[1].name, "a_plus_one");
    ASSERT_EQ((*r)[1].kind(), TensorElementKind::F32);
    EXPECT_EQ(*(*r)[1].f32(), (std::vector<float>{1.5f, -1.0f, 8.0f}));
}

TEST(OrtSession, InputsMayChangeShapeBetweenRuns) {
    VORLUME_ENSURE_REAL_ORT();
    auto session = open_model(testing::fixture("mixed.onnx"));
    ASSERT_TRUE(session);
    const std::vector<float> a{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    const std::vector<std::int64_t> b{10, 20, 30};
    // Each run may use a different length. "a" takes its first n values and "b" its first n % 3 +
    // 1. For example, n = 5 gives a → {2, 3, 4, 5, 6} and b of length 3 → {20, 40, 60}, while n =
    // 1 gives b of length 2.
    for (const std::size_t n : {3u, 5u, 1u, 3u, 3u}) {
        const std::int64_t a_shape[] = {static_cast<std::int64_t>(n)};
        const std::int64_t b_shape[] = {static_cast<std::int64_t>(n % 3 + 1)};
        const InferenceInput inputs[] = {InferenceInput::f32("a", a, a_shape), InferenceInput::i64("b", b, b_shape)};
        auto r = session->run(inputs);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<float> expected_a(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        for (float& v : expected_a) v += 1.0f;
        std::vector<std::int64_t> expected_b(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n % 3 + 1));
        for (std::int64_t& v : expected_b) v *= 2;
        EXPECT_EQ(*(*r)[1].f32(), expected_a) << n;
        EXPECT_EQ(*(*r)[0].i64(), expected_b) << n;
    }
    // Inputs given in the other order, and a failed run in between.
    const std::int64_t one[] = {1}, zero[] = {0};
    // Inputs are matched by name, so the reversed order works. With shape {1} only the first
    // values are used: b → 10 × 2 = 20 and a → 1 + 1 = 2.
    const InferenceInput swapped[] = {InferenceInput::i64("b", b, one), InferenceInput::f32("a", a, one)};
    auto r = session->run(swapped);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*(*r)[0].i64(), (std::vector<std::int64_t>{20}));
    EXPECT_EQ(*(*r)[1].f32(), (std::vector<float>{2.0f}));
    // The zero-length "a" fails, and the run right after it with a new buffer {7} must still give
    // 8.
    const InferenceInput broken[] = {InferenceInput::i64("b", b, one), InferenceInput::f32("a", a, zero)};
    ASSERT_FALSE(session->run(broken));
    const std::vector<float> a2{7.0f};
    const InferenceInput again[] = {InferenceInput::i64("b", b, one), InferenceInput::f32("a", a2, one)};
    r = session->run(again);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*(*r)[1].f32(), (std::vector<float>{8.0f}));
}

TEST(OrtSession, UnsupportedOutputElementType) {
    VORLUME_ENSURE_REAL_ORT();
    auto session = open_model(testing::fixture("sil_out_i32.onnx"));
    ASSERT_TRUE(session);
    // The int32 output is refused on both attempts with the same text, so a refused output type
    // does not change the session's behaviour.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = session->run(SileroInputs{}.list());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
        EXPECT_STREQ(r.error().fixed_text(), "ort");
        EXPECT_EQ(r.error().message(),
                  "ONNX backend error from ort: unsupported output tensor element type for output: Some(Int32)");
    }
    EXPECT_STREQ(element_type_name(11), "Float64");
    EXPECT_STREQ(element_type_name(16), "Bfloat16");
    EXPECT_STREQ(element_type_name(0), "Undefined");
}

TEST(OrtSession, EnvironmentIsNamedVorlumeWithOneIntraOpThread) {
    VORLUME_REQUIRE_REAL_ORT();
    // ORT_LOG=verbose makes the runtime log to stderr. The log must name the environment "vorlume"
    // and never "default", and must show a thread pool size of 1.
    const auto r = testing::run_program(VORLUME_ORT_CHILD,
                                        {"ensure=" + testing::real_ort_library().string(),
                                         "open=" + testing::silero_model().string(), "run-silero",
                                         "open=" + testing::fixture("mixed.onnx").string()},
                                        {{"ORT_LOG", "verbose"}});
    EXPECT_EQ(r.out, "ok\nok\nok\nok\n") << r.err.substr(0, 2000);
    // The runtime's own log names the environment and shows the session options.
    EXPECT_NE(r.err.find(":onnxruntime:vorlume, "), std::string::npos);
    EXPECT_EQ(r.err.find(":onnxruntime:default, "), std::string::npos);
    EXPECT_NE(r.err.find("intra_op_param:OrtThreadPoolParams { thread_pool_size: 1 "), std::string::npos);
    EXPECT_NE(r.err.find("ep_selection_policy:5"), std::string::npos);

    // Errors only by default.
    const std::vector<std::string> steps = {"ensure=" + testing::real_ort_library().string(),
                                            "open=" + testing::silero_model().string(), "run-silero"};
    // With ORT_LOG removed, nothing from the runtime's logger may appear on stderr for a normal
    // load, open and run.
    const auto quiet = testing::run_program(VORLUME_ORT_CHILD, steps, {{"ORT_LOG", std::nullopt}});
    EXPECT_EQ(quiet.out, "ok\nok\nok\n");
    EXPECT_EQ(quiet.err.find(":onnxruntime:"), std::string::npos) << quiet.err.substr(0, 500);
}

}  // namespace
}  // namespace vorlume
