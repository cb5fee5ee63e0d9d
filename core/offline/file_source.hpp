// The file source: a whole recording delivered as conditioned mono chunks,
// with a voice-activity feed beside it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blocking_region.hpp"
#include "core/conditioning/conditioning_stage.hpp"
#include "core/conditioning/pipeline.hpp"
#include "core/engine_error.hpp"
#include "core/samples.hpp"
#include "core/vad/vad.hpp"
#include "resampler/polyphase.hpp"

namespace vorlume {

inline constexpr std::size_t FILE_BLOCK_FRAMES = 1600;   // frames taken per fill step
inline constexpr std::size_t FILE_CHUNK_SAMPLES = 1600;  // fill target and the reader's chunk size
inline constexpr std::uint32_t VAD_RATE = 16000;         // Silero rate for other output rates

struct FileConfig {
    std::optional<std::string> denoise_model_path;  // present exactly when `denoise`
    std::optional<std::string> ort_library_path;    // runtime for the noise suppressor
    std::optional<VadConfig> vad;                   // Silero voice activity only
    std::optional<float> limiter_ceiling_db;        // absent: no limiter
    std::uint32_t sample_rate = 16000;              // output rate, Hz
    std::uint32_t vad_holdoff_ms = 300;             // segment merging of the analysis
    std::optional<std::int8_t> agc_target_db;       // absent: no gain control
    bool dc_removal = false;
    bool denoise = false;
    HighPassCutoff highpass = HighPassCutoff::Off;
};

struct AnalysisReport;

// A first-in-first-out queue of samples in one contiguous buffer that is
// reused: taking from the front and appending at the back allocate nothing
// once the buffer has grown to a fill's worth.
class SampleQueue {
public:
    std::size_t size() const { return samples_.size() - head_; }
    bool empty() const { return size() == 0; }
    const float* begin() const { return samples_.data() + head_; }
    const float* end() const { return samples_.data() + samples_.size(); }
    float operator[](std::size_t i) const { return samples_[head_ + i]; }

    void append(std::span<const float> more) {
        if (head_ > 0) {
            samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        samples_.insert(samples_.end(), more.begin(), more.end());
    }
    // Removes the first `n` samples (at most all of them).
    void drop_front(std::size_t n) {
        head_ += std::min(n, size());
        if (head_ == samples_.size()) clear();
    }
    void clear() {
        samples_.clear();
        head_ = 0;
    }

private:
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

// A whole recording delivered a little at a time. Not synchronised: the owner
// serialises every call.
class FileSource {
public:
    // `input_rate` (1000..384000) and `channels` (at least 1) are the
    // caller's to guarantee; the configuration is checked here.
    static Result<FileSource> create(SampleBuffer samples, std::uint32_t input_rate, std::uint16_t channels,
                                     FileConfig config);

    // Advances until `output` holds at least FILE_CHUNK_SAMPLES samples or
    // the input has ended. Only the pipeline can fail; its error is returned
    // at once and the failed block is not retried.
    Result<void> fill();

    // Moves the staged voice-activity samples into the bounded feed (through
    // the voice-activity resampler when there is one).
    void push_vad_input();

    // The whole feed, oldest first, leaving it empty; nothing when this
    // source has no voice-activity path.
    std::optional<std::vector<float>> take_vad_input();

    // Scores what is left of the source with a detector of its own, in 32 ms
    // windows, and merges the speech windows into segments. The source is
    // released before this returns, whatever the outcome. With a region (the
    // caller has left it), it is asked between fill steps whether to stop; an
    // interrupted analysis ends with the windows scored so far.
    static Result<AnalysisReport> analyze(FileSource source, BlockingRegion* region = nullptr);

    // Conditioned mono samples at the output rate, not yet delivered.
    const SampleQueue& output() const { return output_; }
    // Removes and returns up to `max_samples` from the front of `output`.
    std::vector<float> take_output(std::size_t max_samples);
    void discard_output() { output_.clear(); }
    // Removes the first `n` samples of `output` (at most its length).
    void drop_output(std::size_t n) { output_.drop_front(n); }

    bool ended() const { return ended_; }
    // Set by the reader once nothing more will be delivered.
    bool finished() const { return finished_; }
    void mark_finished() { finished_ = true; }

    std::uint32_t output_rate() const { return output_rate_; }
    std::uint32_t input_rate() const { return input_rate_; }
    std::uint16_t channels() const { return channels_; }
    const std::optional<VadConfig>& vad() const { return vad_; }
    std::uint32_t vad_rate() const { return vad_rate_; }
    std::uint32_t vad_holdoff_ms() const { return vad_holdoff_ms_; }
    std::uint64_t vad_limit() const { return vad_limit_; }
    std::uint64_t read_pos() const { return read_pos_; }
    bool has_pipeline() const { return pipeline_.has_value(); }
    bool has_vad_resampler() const { return vad_resampler_.has_value(); }
    // Whether a voice-activity feed is kept at all.
    bool has_vad_path() const { return vad_.has_value() || (pipeline_ && pipeline_->has_conditioning_stages()); }
    std::size_t vad_queued() const { return vad_queue_.size(); }

    FileSource(FileSource&&) noexcept = default;
    FileSource& operator=(FileSource&&) noexcept = default;

private:
    FileSource() = default;

    Result<void> end_of_input();
    void stage_vad(std::span<const float> samples);
    void trim_vad_queue();

    SampleBuffer samples_;
    SampleQueue output_;
    std::vector<float> staged_vad_;
    std::deque<float> vad_queue_;
    std::optional<ConditioningPipeline> pipeline_;
    std::optional<VadConfig> vad_;
    std::optional<Resampler> vad_resampler_;
    std::vector<float> scratch_;  // the voice-activity resampler's output, reused
    std::uint64_t read_pos_ = 0;
    std::uint64_t vad_limit_ = 0;
    std::uint32_t input_rate_ = 0;
    std::uint32_t output_rate_ = 0;
    std::uint32_t vad_rate_ = VAD_RATE;
    std::uint32_t vad_holdoff_ms_ = 300;
    std::uint16_t channels_ = 1;
    bool ended_ = false;
    bool finished_ = false;
};

}  // namespace vorlume
