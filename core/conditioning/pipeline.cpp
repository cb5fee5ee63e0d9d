/*
 * Builds and runs the conditioning chain as two stage lists. build chooses stages from the channel
 * count, the two rates and the settings, and returns no pipeline when nothing is needed. process
 * copies the input into work_, zeroes non-finite samples and passes the signal from stage to stage
 * by swapping work_ and spare_. Between the two lists it copies the signal into tap_. flush drives
 * both lists in the same order.
 */
#include "core/conditioning/pipeline.hpp"

#include <bit>
#include <utility>

#include "core/conditioning/denoise.hpp"
#include "core/conditioning/resampler_stage.hpp"
#include "core/conditioning/stages.hpp"

namespace vorlume {

namespace {

// NaN and both infinities: every bit but the sign at or above +Inf's.
void replace_non_finite(std::vector<float>& samples) {
    // Runs on the copied input before any stage, so no stage's recursive state is seeded with a
    // NaN or infinity from the caller.
    for (float& v : samples) {
        if ((std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) >= 0x7f800000u) v = 0.0f;
    }
}

}  // namespace

Result<std::optional<ConditioningPipeline>> ConditioningPipeline::build(std::uint16_t channels, std::uint32_t in_rate,
                                                                        std::uint32_t out_rate,
                                                                        const PipelineSettings& settings) {
    StageList format;
    if (channels >= 2) format.push_back(std::make_unique<DownmixStage>(channels));
    if (in_rate != out_rate) {
        auto resampler = Resampler::create(in_rate, out_rate);
        if (!resampler) {
            // ZeroRate carries (0, 0), Unsupported the requested rates.
            return fail(EngineError::resampler_unsupported(resampler.error().in_rate, resampler.error().out_rate));
        }
        format.push_back(std::make_unique<ResamplerStage>(std::move(*resampler)));
    }

    // Conditioning runs after resampling, so its time constants and corners are computed at the
    // output rate.
    const float fs = static_cast<float>(out_rate);
    StageList conditioning;
    // Push order is processing order: DC removal, noise suppression, high-pass, gain control,
    // limiter.
    if (settings.dc_removal) conditioning.push_back(std::make_unique<DcRemoval>());
    if (settings.denoise_model_path) {
        auto suppressor = open_noise_suppressor(*settings.denoise_model_path, settings.ort_library_path);
        if (!suppressor) return fail(std::move(suppressor.error()));
        conditioning.push_back(std::move(*suppressor));
    }
    // Codes beyond the two corners mean no filter, like "off".
    if (settings.highpass == HighPassCutoff::Hz80 || settings.highpass == HighPassCutoff::Hz100) {
        conditioning.push_back(std::make_unique<HighPassFilter>(settings.highpass, fs));
    }
    if (settings.agc_target_db) {
        conditioning.push_back(std::make_unique<AutomaticGainControl>(*settings.agc_target_db, fs));
    }
    if (settings.limiter_ceiling_db) {
        conditioning.push_back(std::make_unique<Limiter>(*settings.limiter_ceiling_db, fs));
    }

    // With no stage at all the caller gets an empty optional, not a pass-through pipeline.
    if (format.empty() && conditioning.empty()) return std::optional<ConditioningPipeline>{};
    return std::optional<ConditioningPipeline>(ConditioningPipeline(std::move(format), std::move(conditioning)));
}

// Stages append, so spare_ is cleared first; after the swap work_ holds that stage's output for
// the next one. On an error the loop stops before swapping, leaving the last completed output in
// work_.
Result<void> ConditioningPipeline::run_stages(StageList& stages) {
    for (auto& stage : stages) {
        spare_.clear();
        if (auto r = stage->process(work_, spare_); !r) return r;
        std::swap(work_, spare_);
    }
    return {};
}

Result<std::span<const float>> ConditioningPipeline::process(std::span<const float> input) {
    work_.assign(input.begin(), input.end());
    replace_non_finite(work_);
    if (auto r = run_stages(format_stages_); !r) return fail(std::move(r.error()));
    if (!conditioning_stages_.empty()) {
        // Copied only when conditioning stages will overwrite work_; otherwise tap_ keeps its
        // previous contents.
        tap_.assign(work_.begin(), work_.end());
        if (auto r = run_stages(conditioning_stages_); !r) return fail(std::move(r.error()));
    }
    return std::span<const float>(work_);
}

// Each stage first takes what the stage before it flushed, then flushes.
Result<void> ConditioningPipeline::flush_stages(StageList& stages) {
    // A stage whose upstream flushed nothing skips process; the first format stage always starts
    // from the empty work_ set by flush.
    for (auto& stage : stages) {
        spare_.clear();
        if (!work_.empty()) {
            if (auto r = stage->process(work_, spare_); !r) return r;
        }
        if (auto r = stage->flush(spare_); !r) return r;
        std::swap(work_, spare_);
    }
    return {};
}

Result<void> ConditioningPipeline::flush(std::vector<float>& out) {
    work_.clear();
    if (auto r = flush_stages(format_stages_); !r) return r;
    if (!conditioning_stages_.empty()) {
        tap_.assign(work_.begin(), work_.end());
        if (auto r = flush_stages(conditioning_stages_); !r) return r;
    }
    // out is touched only here, after every stage succeeded, so a failure leaves it unchanged.
    out.insert(out.end(), work_.begin(), work_.end());
    return {};
}

}  // namespace vorlume
