// Streaming speech detection with the Silero voice-activity model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/engine_error.hpp"
#include "core/models/inference.hpp"

namespace vorlume {

// The detector's settings; the defaults name a model in the working directory.
struct VadConfig {
    std::filesystem::path model_path = "silero_vad.onnx";
    std::optional<std::filesystem::path> ort_library_path;
    std::uint32_t sample_rate = 16000;  // 8000 or 16000
    float threshold = 0.5f;             // 0.0 to 1.0
};

struct VadResult {
    float probability = 0.0f;  // highest model output of the call, never below 0
    bool is_speech = false;
};

// Collects samples, runs the model once per complete 32 ms window and carries
// the model's recurrent state and a short context of past samples from window
// to window and from call to call. Not thread-safe: the owner serialises use.
class SileroVad {
public:
    static constexpr std::size_t kStateSize = 256;

    // Checks the rate and threshold before ONNX Runtime is touched, then
    // loads the runtime and opens the model.
    static Result<SileroVad> create(VadConfig config);

    // Scores the samples appended to what is pending; probability 0.0 and no
    // speech when no window completes.
    Result<VadResult> process(std::span<const float> samples);

    std::uint32_t sample_rate() const { return sample_rate_; }
    std::size_t window() const { return window_; }
    std::size_t context_len() const { return context_len_; }
    std::size_t pending() const { return pending_.size(); }

    SileroVad(SileroVad&&) noexcept = default;
    SileroVad& operator=(SileroVad&&) noexcept = default;

private:
    SileroVad(std::unique_ptr<InferenceSession> session, std::size_t window, std::uint32_t sample_rate,
              float threshold);

    // Runs one window; on success updates state and context and gives p.
    Result<float> run_window(std::span<const float> window);

    std::vector<float> state_;
    std::vector<float> pending_;
    std::vector<float> context_;
    std::unique_ptr<InferenceSession> session_;
    std::size_t window_;
    std::size_t context_len_;
    std::uint32_t sample_rate_;
    float threshold_;
    std::vector<float> input_;  // context followed by the window, reused
};

}  // namespace vorlume
