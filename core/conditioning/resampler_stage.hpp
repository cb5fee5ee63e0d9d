// Sample-rate conversion as a format stage of the pipeline.
#pragma once

#include "core/conditioning/conditioning_stage.hpp"
#include "resampler/polyphase.hpp"

namespace vorlume {

class ResamplerStage final : public ConditioningStage {
public:
    explicit ResamplerStage(Resampler resampler) : resampler_(std::move(resampler)) {}

    Result<void> process(std::span<const float> input, std::vector<float>& out) override {
        resampler_.process(input, out);
        return {};
    }
    // The filter's tail; the converter keeps streaming afterwards.
    Result<void> flush(std::vector<float>& out) override {
        resampler_.flush(out);
        return {};
    }

    const Resampler& resampler() const { return resampler_; }

private:
    Resampler resampler_;
};

}  // namespace vorlume
