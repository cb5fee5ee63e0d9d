/*
 * Runs an in-memory multichannel recording through a conditioning pipeline in fixed blocks. When
 * voice activity detection is configured, it also keeps a bounded queue of detector input at an
 * 8000 or 16000 Hz rate. create validates the configuration and chooses the detector rate. fill
 * pulls blocks until enough output is buffered, staging each block's detector feed through
 * stage_vad and push_vad_input. end_of_input flushes the pipeline and the detector resampler once
 * the samples run out. Callers drain both buffers with take_output and take_vad_input.
 */
#include "core/offline/file_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/paths.hpp"
#include "core/samples.hpp"

namespace vorlume {

Result<FileSource> FileSource::create(SampleBuffer samples, std::uint32_t input_rate, std::uint16_t channels,
                                      FileConfig config) {
    const std::uint32_t out_rate = config.sample_rate;
    if (out_rate < 1000 || out_rate > 384000) return fail(EngineError::sample_rate_out_of_range());
    if (config.agc_target_db && (*config.agc_target_db < -40 || *config.agc_target_db > -3)) {
        return fail(EngineError::agc_target_out_of_range());
    }
    // The negated comparisons also refuse a NaN ceiling or threshold, which a plain out-of-range
    // test would let through.
    if (config.limiter_ceiling_db && !(*config.limiter_ceiling_db >= -3.0f && *config.limiter_ceiling_db <= 0.0f)) {
        return fail(EngineError::limiter_ceiling_out_of_range());
    }
    if (config.vad && !(config.vad->threshold >= 0.0f && config.vad->threshold <= 1.0f)) {
        return fail(EngineError::vad_threshold_out_of_range(config.vad->threshold));
    }

    PipelineSettings settings;
    settings.limiter_ceiling_db = config.limiter_ceiling_db;
    // With denoise off, the model and runtime paths are not passed on, even when given.
    if (config.denoise) {
        settings.denoise_model_path = std::move(config.denoise_model_path);
        settings.ort_library_path = std::move(config.ort_library_path);
    }
    settings.agc_target_db = config.agc_target_db;
    settings.dc_removal = config.dc_removal;
    settings.highpass = config.highpass;
    auto pipeline = ConditioningPipeline::build(channels, input_rate, out_rate, settings);
    if (!pipeline) return fail(std::move(pipeline.error()));

    FileSource source;
    // Any output rate other than 8000 or 16000 Hz gets a resampler to VAD_RATE; for example, 48000
    // Hz output is resampled from 48000 to VAD_RATE. Without VAD the rate is still set, so
    // vad_rate_ always has a value.
    if (config.vad && out_rate != 8000 && out_rate != 16000) {
        auto resampler = Resampler::create(out_rate, VAD_RATE);
        if (!resampler) return fail(EngineError::resampler_unsupported(out_rate, VAD_RATE));
        source.vad_resampler_ = std::move(*resampler);
        source.vad_rate_ = VAD_RATE;
    } else if (config.vad) {
        source.vad_rate_ = out_rate;
    } else {
        source.vad_rate_ = VAD_RATE;
    }
    source.samples_ = std::move(samples);
    source.pipeline_ = std::move(*pipeline);
    source.vad_ = std::move(config.vad);
    // The detector queue holds at most two seconds at the faster of the two rates. For example,
    // 48000 Hz output caps it at 96000 samples, whatever the detector rate.
    source.vad_limit_ = 2 * static_cast<std::uint64_t>(std::max(source.vad_rate_, out_rate));
    source.input_rate_ = input_rate;
    source.output_rate_ = out_rate;
    source.vad_holdoff_ms_ = config.vad_holdoff_ms;
    source.channels_ = channels;
    return source;
}

Result<void> FileSource::fill() {
    // One call may process several blocks, or none when enough output is already buffered or the
    // source has ended.
    while (output_.size() < FILE_CHUNK_SAMPLES && !ended_) {
        if (read_pos_ >= samples_.size()) return end_of_input();

        // A block is channels * FILE_BLOCK_FRAMES samples, and is shorter only at the end of the
        // data.
        const std::uint64_t block_len = std::min<std::uint64_t>(static_cast<std::uint64_t>(channels_) *
                                                                    FILE_BLOCK_FRAMES,
                                                                samples_.size() - read_pos_);
        const std::span<const float> block(samples_.data() + read_pos_, static_cast<std::size_t>(block_len));
        read_pos_ += block_len;
        staged_vad_.clear();

        if (!pipeline_) {
            output_.append(block);
            if (vad_) stage_vad(block);
            continue;
        }
        auto processed = pipeline_->process(block);
        if (!processed) return fail(std::move(processed.error()));
        output_.append(*processed);
        // When the pipeline has conditioning stages, the detector is fed from its tap rather than
        // from its final output. The flushed tail in end_of_input follows the same rule.
        if (has_vad_path()) stage_vad(pipeline_->has_conditioning_stages() ? pipeline_->tap() : *processed);
    }
    return {};
}

Result<void> FileSource::end_of_input() {
    staged_vad_.clear();
    if (pipeline_) {
        std::vector<float> flushed;
        if (auto r = pipeline_->flush(flushed); !r) return fail(std::move(r.error()));
        output_.append(flushed);
        if (!has_vad_path()) {
            ended_ = true;
            return {};
        }
        const std::span<const float> released = pipeline_->has_conditioning_stages() ? pipeline_->tap() : flushed;
        staged_vad_.assign(released.begin(), released.end());
    } else if (!vad_) {
        ended_ = true;
        return {};
    }
    // Without a pipeline there is nothing to flush. staged_vad_ was just cleared, so only the
    // resampler's tail can reach the queue.
    push_vad_input();
    // The resampler's held-back tail is released only here, after the last staged input has gone
    // through it.
    if (vad_resampler_) {
        scratch_.clear();
        vad_resampler_->flush(scratch_);
        vad_queue_.insert(vad_queue_.end(), scratch_.begin(), scratch_.end());
        trim_vad_queue();
    }
    ended_ = true;
    return {};
}

void FileSource::stage_vad(std::span<const float> samples) {
    staged_vad_.assign(samples.begin(), samples.end());
    push_vad_input();
}

void FileSource::push_vad_input() {
    if (staged_vad_.empty()) return;
    if (vad_resampler_) {
        scratch_.clear();
        vad_resampler_->process(staged_vad_, scratch_);
        vad_queue_.insert(vad_queue_.end(), scratch_.begin(), scratch_.end());
    } else {
        vad_queue_.insert(vad_queue_.end(), staged_vad_.begin(), staged_vad_.end());
    }
    trim_vad_queue();
}

void FileSource::trim_vad_queue() {
    // Drops the oldest samples and keeps the newest vad_limit_. For example, with a limit of
    // 32000, a queue of 40000 loses its first 8000.
    if (vad_queue_.size() > vad_limit_) {
        vad_queue_.erase(vad_queue_.begin(),
                         vad_queue_.begin() + static_cast<std::ptrdiff_t>(vad_queue_.size() - vad_limit_));
    }
}

std::optional<std::vector<float>> FileSource::take_vad_input() {
    if (!has_vad_path()) return std::nullopt;
    // Hands over everything queued and empties the queue. An empty vector means no new input yet,
    // while nullopt means there is no VAD path.
    std::vector<float> taken(vad_queue_.begin(), vad_queue_.end());
    vad_queue_.clear();
    return taken;
}

std::vector<float> FileSource::take_output(std::size_t max_samples) {
    // A request larger than the buffer returns only what is buffered, and a request of 0 returns
    // an empty vector.
    const std::size_t n = std::min(max_samples, output_.size());
    std::vector<float> taken(output_.begin(), output_.begin() + n);
    output_.drop_front(n);
    return taken;
}

}  // namespace vorlume
