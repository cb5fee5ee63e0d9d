/*
 * Streams float samples through the Silero voice-activity model. create maps 8000 Hz to 256-sample
 * and 16000 Hz to 512-sample windows, checks the threshold, loads ONNX Runtime and opens the model
 * on the CPU provider. process zeroes non-finite samples into pending_ and passes each complete
 * window to run_window, which prefixes the previous window's tail and feeds back the recurrent
 * state. A call reports its highest window probability.
 */
#include "core/vad/vad.hpp"

#include <algorithm>
#include <cmath>

#include "core/models/ort_runtime.hpp"

namespace vorlume {
namespace {

Result<float> backend_failed(std::string text) {
    return fail(EngineError::onnx_backend_failed("ort", EngineError::text_cause(std::move(text))));
}

// Linear search by name; nullptr when absent, which run_window turns into a backend failure.
const InferenceOutput* find_output(const std::vector<InferenceOutput>& outputs, std::string_view name) {
    for (const InferenceOutput& output : outputs) {
        if (output.name == name) return &output;
    }
    return nullptr;
}

}  // namespace

// Context is one eighth of the window, 32 samples at 8 kHz or 64 at 16 kHz; state and context
// start zeroed.
SileroVad::SileroVad(std::unique_ptr<InferenceSession> session, std::size_t window, std::uint32_t sample_rate,
                     float threshold)
    : state_(kStateSize, 0.0f),
      context_(window / 8, 0.0f),
      session_(std::move(session)),
      window_(window),
      context_len_(window / 8),
      sample_rate_(sample_rate),
      threshold_(threshold) {
    pending_.reserve(window);
    // input_ always holds context plus one window, e.g. 64 + 512 = 576 samples at 16 kHz.
    input_.reserve(context_len_ + window_);
}

Result<SileroVad> SileroVad::create(VadConfig config) {
    std::size_t window;
    if (config.sample_rate == 8000) {
        window = 256;
    } else if (config.sample_rate == 16000) {
        window = 512;
    } else {
        return fail(EngineError::vad_sample_rate_unsupported(config.sample_rate));
    }
    // Negated range test so a NaN threshold, which fails both comparisons, is rejected as well.
    if (!(config.threshold >= 0.0f && config.threshold <= 1.0f)) {
        return fail(EngineError::vad_threshold_out_of_range(config.threshold));
    }
    std::optional<std::string_view> library;
    if (config.ort_library_path) library = config.ort_library_path->native();
    if (auto ensured = ensure_onnx_runtime(library); !ensured) return fail(std::move(ensured.error()));

    auto session = OrtSession::open(SessionConfig{std::move(config.model_path), 1, ExecutionProvider::Cpu});
    if (!session) return fail(std::move(session.error()));
    return SileroVad(std::move(*session), window, config.sample_rate, config.threshold);
}

Result<float> SileroVad::run_window(std::span<const float> window) {
    input_.assign(context_.begin(), context_.end());
    input_.insert(input_.end(), window.begin(), window.end());
    const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(input_.size())};
    static constexpr std::int64_t kStateShape[] = {2, 1, 128};
    static constexpr std::int64_t kRateShape[] = {1};
    const std::int64_t rate[] = {static_cast<std::int64_t>(sample_rate_)};
    const InferenceInput inputs[] = {
        InferenceInput::f32("input", input_, input_shape),
        InferenceInput::f32("state", state_, kStateShape),
        InferenceInput::i64("sr", rate, kRateShape),
    };
    auto outputs = session_->run(inputs);
    if (!outputs) return fail(std::move(outputs.error()));

    const InferenceOutput* output = find_output(*outputs, "output");
    if (output == nullptr) return backend_failed("Silero output `output` missing from session run");
    // Rejecting I64 first lets the f32() reads below rely on a float tensor.
    if (output->kind() == TensorElementKind::I64) return backend_failed("Silero output `output` must be f32");
    if (output->f32()->empty()) return backend_failed("Silero output `output` tensor is empty");
    const float p = output->f32()->front();

    const InferenceOutput* next_state = find_output(*outputs, "stateN");
    if (next_state == nullptr) return backend_failed("Silero output `stateN` missing from session run");
    if (next_state->kind() == TensorElementKind::I64) return backend_failed("Silero output `stateN` must be f32");
    if (next_state->f32()->size() != kStateSize) {
        return backend_failed("Silero output `stateN` has " + std::to_string(next_state->f32()->size()) +
                              " elements, expected " + std::to_string(kStateSize));
    }
    // State and context change only after both outputs pass their checks, so a failed run leaves
    // them untouched.
    std::copy(next_state->f32()->begin(), next_state->f32()->end(), state_.begin());
    // The window is always window_ long, so its last context_len_ samples are in range.
    std::copy(window.end() - static_cast<std::ptrdiff_t>(context_len_), window.end(), context_.begin());
    return p;
}

Result<VadResult> SileroVad::process(std::span<const float> samples) {
    if (auto guard = check_ort_fork_guard(); !guard) return fail(std::move(guard.error()));

    // A single NaN or infinity would leave the recurrent state scoring the
    // silence after it as speech; the model only ever sees finite samples.
    const std::size_t before = pending_.size();
    pending_.resize(before + samples.size());
    std::transform(samples.begin(), samples.end(), pending_.begin() + static_cast<std::ptrdiff_t>(before),
                   [](float s) { return s - s == 0.0f ? s : 0.0f; });  // s - s is NaN exactly when s is not finite

    // Less than one window pending: samples stay queued and the model does not run.
    if (pending_.size() < window_) return VadResult{};

    float max = 0.0f;
    std::size_t consumed = 0;
    Result<VadResult> result = VadResult{};
    // At 16 kHz, 100 pending plus 1000 new samples runs two windows and leaves 76 pending.
    while (pending_.size() - consumed >= window_) {
        const std::span<const float> window(pending_.data() + consumed, window_);
        consumed += window_;  // a failing window's samples are dropped too
        auto p = run_window(window);
        if (!p) {
            result = fail(std::move(p.error()));
            break;
        }
        if (*p > max) max = *p;  // a NaN never wins
    }
    // Erased even on error, so the next call starts after the failed window instead of rerunning
    // it.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    if (!result) return result;
    // max starts at 0, so probability is never negative; the comparison is inclusive, so 0.5
    // against a 0.5 threshold counts as speech.
    return VadResult{max, max >= threshold_};
}

}  // namespace vorlume
