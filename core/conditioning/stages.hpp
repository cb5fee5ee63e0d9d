// The simple conditioning stages. All arithmetic is 32-bit float, each
// operation rounded on its own in the order written (the build disables
// contraction); every constant carries the f suffix so nothing is widened.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/conditioning/conditioning_stage.hpp"

namespace vorlume {

// Mono from interleaved frames: each frame summed in channel order from -0.0,
// divided by the channel count. 0 or 1 channels copy; a partial trailing
// frame is dropped.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels);

// Appends the mono frames to `out` without an intermediate list.
void downmix_append(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out);

class DownmixStage final : public ConditioningStage {
public:
    explicit DownmixStage(std::uint16_t channels) : channels_(channels) {}
    Result<void> process(std::span<const float> input, std::vector<float>& out) override;
    Result<void> flush(std::vector<float>&) override { return {}; }
    std::uint16_t channels() const { return channels_; }

private:
    std::uint16_t channels_;
};

class DcRemoval final : public ConditioningStage {
public:
    DcRemoval() = default;
    Result<void> process(std::span<const float> input, std::vector<float>& out) override;
    Result<void> flush(std::vector<float>&) override { return {}; }

private:
    float x_prev_ = 0.0f;
    float y_prev_ = 0.0f;
};

// Second-order Butterworth high-pass, transposed direct form II.
class HighPassFilter final : public ConditioningStage {
public:
    HighPassFilter(HighPassCutoff corner, float fs);
    Result<void> process(std::span<const float> input, std::vector<float>& out) override;
    Result<void> flush(std::vector<float>&) override { return {}; }

    struct Coefficients {
        float b0, b1, b2, a1, a2;
    };
    Coefficients coefficients() const { return {b0_, b1_, b2_, a1_, a2_}; }

private:
    float b0_, b1_, b2_, a1_, a2_;
    float z1_ = 0.0f;
    float z2_ = 0.0f;
};

class AutomaticGainControl final : public ConditioningStage {
public:
    AutomaticGainControl(std::int8_t target_db, float fs);
    Result<void> process(std::span<const float> input, std::vector<float>& out) override;
    Result<void> flush(std::vector<float>&) override { return {}; }

    float gain() const { return gain_; }
    float mean_square() const { return ms_; }
    std::uint64_t warmup_left() const { return warmup_left_; }
    std::uint64_t hold_left() const { return hold_left_; }

private:
    std::uint64_t warmup_left_;
    std::uint64_t hold_len_;
    std::uint64_t hold_left_ = 0;
    std::uint64_t count_ = 0;
    float target_;
    float gate_ = 0.0031622776f;
    float max_gain_ = 31.622776f;
    float min_gain_ = 0.031622775f;
    float ms_coef_;
    float rise_step_;
    float attack_coef_;
    float warmup_coef_;
    float ms_ = 0.0f;
    float gain_ = 1.0f;
    bool ms_settled_ = false;  // 1/count no longer above ms_coef
};

class Limiter final : public ConditioningStage {
public:
    Limiter(float ceiling_db, float fs);
    Result<void> process(std::span<const float> input, std::vector<float>& out) override;
    Result<void> flush(std::vector<float>&) override { return {}; }

    float gain() const { return gain_; }
    float ceiling() const { return ceiling_; }

private:
    float ceiling_;
    float gain_ = 1.0f;
    float attack_coef_;
    float release_coef_;
};

// 1 - e^(-1 / (fs * t)), built step by step in 32-bit float.
float one_pole_coefficient(float fs, float seconds);

}  // namespace vorlume
