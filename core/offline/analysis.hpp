// Whole-recording voice-activity analysis of a file source: per-window
// Silero scores and the speech segments merged from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/engine_error.hpp"
#include "core/offline/file_source.hpp"

namespace vorlume {

struct VadFrame {
    double start = 0.0;  // seconds from the first window of the analysis
    double end = 0.0;    // the next frame's start
    float probability = 0.0f;
    bool is_speech = false;  // probability >= threshold; false for NaN
};

struct SpeechSegment {
    double start = 0.0;  // start of its first speech frame
    double end = 0.0;    // end of its last speech frame
};

struct AnalysisReport {
    std::vector<VadFrame> frames;         // one per scored window, in order
    std::vector<SpeechSegment> segments;  // in time order, not overlapping
};

// Samples per 32 ms window at a Silero rate; 0 for any other rate.
std::size_t analysis_window(std::uint32_t vad_rate);

// The frames of consecutive windows of `window` samples at `vad_rate`.
std::vector<VadFrame> frames_from_probabilities(std::span<const float> probabilities, std::size_t window,
                                                std::uint32_t vad_rate, float threshold);

// Joins speech frames whose gap is at most the hold-off; non-speech frames
// alone never close a segment.
std::vector<SpeechSegment> merge_speech_segments(std::span<const VadFrame> frames, std::uint32_t holdoff_ms);

}  // namespace vorlume
