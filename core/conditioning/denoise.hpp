// Noise suppression with the FastEnhancer streaming model: frames of 512
// samples advanced by 256, three state tensors fed back from run to run.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conditioning/conditioning_stage.hpp"
#include "core/models/inference.hpp"

namespace vorlume {

class NoiseSuppressor final : public ConditioningStage {
public:
    static constexpr std::size_t FRAME_LEN = 512;
    static constexpr std::size_t HOP_LEN = 256;
    static constexpr std::size_t kCache0Len = 256;
    static constexpr std::size_t kCache1Len = 320;
    static constexpr std::size_t kCache2Len = 320;

    explicit NoiseSuppressor(std::unique_ptr<InferenceSession> session);

    // Buffers the input and appends 256 samples per complete frame.
    Result<void> process(std::span<const float> input, std::vector<float>& out) override;
    // Pushes 512 zeros through, then starts over (256 zeros buffered, zero
    // state). A failed flush resets nothing.
    Result<void> flush(std::vector<float>& out) override;

    // Samples waiting to be framed.
    std::size_t buffered() const { return buffer_.size() - read_; }
    std::span<const float> cache_0() const { return cache_0_; }
    std::span<const float> cache_1() const { return cache_1_; }
    std::span<const float> cache_2() const { return cache_2_; }

private:
    Result<void> run_frames(std::vector<float>& out);
    void reset();

    // Pending samples are buffer_[read_ ..]; consumed hops are dropped once
    // per call instead of moving the rest after every frame.
    std::vector<float> buffer_;
    std::size_t read_ = 0;
    std::array<float, kCache0Len> cache_0_{};
    std::array<float, kCache1Len> cache_1_{};
    std::array<float, kCache2Len> cache_2_{};
    std::unique_ptr<InferenceSession> session_;
};

// Loads the runtime and opens the model as a noise-suppression stage. A model
// that cannot be loaded is reported as ModelLoadFailed with its path.
Result<std::unique_ptr<ConditioningStage>> open_noise_suppressor(const std::string& model_path,
                                                                 const std::optional<std::string>& ort_library_path);

}  // namespace vorlume
