// The WAV reader: a whole RIFF/WAVE file as interleaved samples.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/blocking_region.hpp"
#include "core/engine_error.hpp"
#include "core/samples.hpp"

namespace vorlume {

struct WavAudio {
    SampleBuffer samples;  // every sample of the data chunk, interleaved
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Reads the file (path as raw bytes) with the results parse_wav gives for its
// image, reading nothing after the data chunk and never past the largest size
// a RIFF file can hold (WavInvalid when the file goes on past it). Failures:
// FileReadFailed (ENOMEM when no buffer can be had), then those of parse_wav.
// With a region (the caller has left it), waits and long reads ask it whether
// to stop; an interrupted read is FileReadFailed with EINTR.
Result<WavAudio> read_wav_file(std::string_view path, BlockingRegion* region = nullptr);

// Parses a complete file image. Only 16-bit integer PCM and 32-bit float are
// accepted; everything the decode does not need is ignored.
Result<WavAudio> parse_wav(std::span<const std::uint8_t> bytes);

}  // namespace vorlume
