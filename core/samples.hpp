// Conversions between engine samples (32-bit float, nominal -1..1) and the
// little-endian int16 / float32 byte forms that cross the Python boundary and
// appear in WAV files.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorlume {

// value / 32768, exact (a power-of-two scale), unclamped.
inline float pcm16_to_sample(std::int16_t value) { return static_cast<float>(value) * 0x1p-15f; }

// NaN gives 0; otherwise clamp to [-1, 1], scale by 32768, truncate toward
// zero, and keep within int16 (so 1.0 gives 32767).
inline std::int16_t sample_to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    const float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    const auto scaled = static_cast<std::int32_t>(clamped * 32768.0f);
    return static_cast<std::int16_t>(scaled > 32767 ? 32767 : scaled);
}

// One sample per whole 2-byte (int16) or 4-byte (float32) group; a trailing
// partial group is ignored.
std::vector<float> pcm16_bytes_to_samples(std::span<const std::uint8_t> bytes);
std::vector<float> f32_bytes_to_samples(std::span<const std::uint8_t> bytes);
void pcm16_values_to_samples(std::span<const std::int16_t> values, std::vector<float>& out);

std::string samples_to_f32_bytes(std::span<const float> samples);
std::string samples_to_pcm16_bytes(std::span<const float> samples);
void samples_to_pcm16(std::span<const float> samples, std::int16_t* out);

}  // namespace vorlume
