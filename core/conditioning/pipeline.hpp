// The conditioning pipeline: format stages (downmix, resampling) that make
// the signal mono at the output rate, then the conditioning stages that
// change its sound. Voice activity is scored on the tap between the two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/conditioning/conditioning_stage.hpp"
#include "core/engine_error.hpp"

namespace vorlume {

struct PipelineSettings {
    std::optional<float> limiter_ceiling_db;        // absent: no limiter
    std::optional<std::string> denoise_model_path;  // absent: no noise suppression
    std::optional<std::string> ort_library_path;    // absent: default runtime lookup
    std::optional<std::int8_t> agc_target_db;       // absent: no gain control
    bool dc_removal = false;
    HighPassCutoff highpass = HighPassCutoff::Off;
};

class ConditioningPipeline {
public:
    using StageList = std::vector<std::unique_ptr<ConditioningStage>>;

    // Nothing (no pipeline) when no stage is needed. The values are not
    // checked here; the callers validate rates, target and ceiling.
    static Result<std::optional<ConditioningPipeline>> build(std::uint16_t channels, std::uint32_t in_rate,
                                                             std::uint32_t out_rate, const PipelineSettings& settings);

    ConditioningPipeline(ConditioningPipeline&&) noexcept = default;
    ConditioningPipeline& operator=(ConditioningPipeline&&) noexcept = default;

    // Interleaved samples at the input rate in; mono samples at the output
    // rate out. The view is valid until the next call on the pipeline.
    Result<std::span<const float>> process(std::span<const float> input);

    // Appends the end-of-stream output of the whole chain to `out`, or
    // appends nothing and returns the first stage error.
    Result<void> flush(std::vector<float>& out);

    bool has_conditioning_stages() const { return !conditioning_stages_.empty(); }

    // The signal after the format stages for the last process (or what they
    // flushed); written only when conditioning stages exist.
    std::span<const float> tap() const { return tap_; }

    const StageList& format_stages() const { return format_stages_; }
    const StageList& conditioning_stages() const { return conditioning_stages_; }

private:
    ConditioningPipeline(StageList format, StageList conditioning)
        : format_stages_(std::move(format)), conditioning_stages_(std::move(conditioning)) {}

    Result<void> run_stages(StageList& stages);
    Result<void> flush_stages(StageList& stages);

    StageList format_stages_;
    StageList conditioning_stages_;
    std::vector<float> work_;
    std::vector<float> spare_;
    std::vector<float> tap_;
};

}  // namespace vorlume
