/*
 * Scores a whole file source for voice activity and turns the scores into timed frames and merged
 * speech segments. analyze takes ownership of the source. analyze_owned checks the detector
 * settings and builds a detector at the source's feed rate. score_windows drives the source until
 * it ends, and the two pure steps turn the probabilities into frames and then segments. A check of
 * the exit gate comes before each model run, so scoring that starts while the process exits fails
 * without touching the runtime.
 */
#include "core/offline/analysis.hpp"

#include <optional>
#include <utility>

#include "core/models/ort_runtime.hpp"

namespace vorlume {

namespace {

// Fills the source to its end and scores its feed one window per call, so
// the detector never holds samples of its own between calls.
Result<std::vector<float>> score_windows(FileSource& source, SileroVad& detector, std::size_t window,
                                         BlockingRegion* region) {
    std::vector<float> probabilities;
    std::vector<float> pending;
    // A source that has already ended yields no windows, so the report has no frames and no
    // segments.
    if (source.ended()) return probabilities;
    for (;;) {
        if (auto filled = source.fill(); !filled) return fail(std::move(filled.error()));
        // The conditioned output is not used here. It is discarded so that the next fill, which
        // stops once enough output is buffered, keeps reading.
        source.discard_output();
        if (auto feed = source.take_vad_input()) pending.insert(pending.end(), feed->begin(), feed->end());
        std::size_t at = 0;
        // Whole windows are consumed from the front. For example, 1200 pending samples with a 512
        // window score the windows at 0 and 512 and keep 176 for the next round.
        for (; pending.size() - at >= window; at += window) {
            if (!model_runs_open()) return fail(model_runs_closed());
            auto scored = detector.process(std::span<const float>(pending).subspan(at, window));
            if (!scored) return fail(std::move(scored.error()));
            probabilities.push_back(scored->probability);
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        // Ending is checked after scoring, so the feed released by the final fill is still scored.
        // An interrupted region stops with the probabilities gathered so far.
        if (source.ended() || (region && region->interrupted())) break;
    }
    // Less than one window may remain; it is not scored.
    return probabilities;
}

Result<AnalysisReport> analyze_owned(FileSource& source, BlockingRegion* region) {
    if (!source.vad()) return fail(EngineError::vad_not_configured());
    const std::uint32_t rate = source.vad_rate();
    const std::size_t window = analysis_window(rate);
    if (window == 0) return fail(EngineError::vad_sample_rate_unsupported(rate));
    const VadConfig& vad = *source.vad();
    const float threshold = vad.threshold;
    // The negated form refuses a NaN threshold too.
    if (!(threshold >= 0.0f && threshold <= 1.0f)) return fail(EngineError::vad_threshold_out_of_range(threshold));

    // The detector works at the source's feed rate, not the configured one.
    VadConfig config;
    config.model_path = vad.model_path;
    config.ort_library_path = vad.ort_library_path;
    config.sample_rate = rate;
    config.threshold = threshold;
    auto detector = SileroVad::create(std::move(config));
    if (!detector) return fail(std::move(detector.error()));

    auto probabilities = score_windows(source, *detector, window, region);
    if (!probabilities) return fail(std::move(probabilities.error()));

    AnalysisReport report;
    report.frames = frames_from_probabilities(*probabilities, window, rate, threshold);
    report.segments = merge_speech_segments(report.frames, source.vad_holdoff_ms());
    return report;
}

}  // namespace

std::size_t analysis_window(std::uint32_t vad_rate) {
    // Both sizes span 32 ms: 256/8000 = 512/16000 = 0.032 s.
    if (vad_rate == 8000) return 256;
    if (vad_rate == 16000) return 512;
    return 0;
}

std::vector<VadFrame> frames_from_probabilities(std::span<const float> probabilities, std::size_t window,
                                                std::uint32_t vad_rate, float threshold) {
    // Times are computed from the index rather than accumulated. With 512 samples at 16000 Hz the
    // step is 0.032 s, so frame 3 runs from 0.096 to 0.128 s.
    const double step = static_cast<double>(window) / static_cast<double>(vad_rate);
    std::vector<VadFrame> frames;
    frames.reserve(probabilities.size());
    for (std::size_t j = 0; j < probabilities.size(); ++j) {
        const float p = probabilities[j];
        frames.push_back(VadFrame{step * static_cast<double>(j), step * static_cast<double>(j + 1), p, p >= threshold});
    }
    return frames;
}

std::vector<SpeechSegment> merge_speech_segments(std::span<const VadFrame> frames, std::uint32_t holdoff_ms) {
    const double holdoff = static_cast<double>(holdoff_ms) / 1000.0;
    std::vector<SpeechSegment> segments;
    std::optional<SpeechSegment> open;
    for (const VadFrame& frame : frames) {
        if (!frame.is_speech) continue;
        if (!open) {
            open = SpeechSegment{frame.start, frame.end};
        } else if (frame.start - open->end <= holdoff) {
            open->end = frame.end;
        } else {
            segments.push_back(*open);
            open = SpeechSegment{frame.start, frame.end};
        }
    }
    if (open) segments.push_back(*open);
    return segments;
}

Result<AnalysisReport> FileSource::analyze(FileSource source, BlockingRegion* region) {
    Result<AnalysisReport> result = [&] {
        // Owned here so that it is released before the result is handed back.
        FileSource owned(std::move(source));
        return analyze_owned(owned, region);
    }();
    return result;
}

}  // namespace vorlume
