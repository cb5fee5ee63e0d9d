// Conversions between engine samples (32-bit float, nominal -1..1) and the
// little-endian int16 / float32 byte forms that cross the Python boundary and
// appear in WAV files.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorlume {

// Asks for huge pages behind a large buffer: a whole recording otherwise
// costs one page fault per 4 KiB as it is filled.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// Leaves elements default-initialised when a vector grows, so a buffer that
// is about to be filled from a file is not zeroed first.
template <typename T>
struct UninitAllocator : std::allocator<T> {
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <typename U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A whole recording's samples.
using SampleBuffer = std::vector<float, UninitAllocator<float>>;

inline bool operator==(const SampleBuffer& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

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
// `count` little-endian int16 values at `bytes` into `out`.
void pcm16_bytes_to_samples(const std::uint8_t* bytes, std::size_t count, float* out);
void pcm16_values_to_samples(std::span<const std::int16_t> values, std::vector<float>& out);

std::string samples_to_f32_bytes(std::span<const float> samples);
std::string samples_to_pcm16_bytes(std::span<const float> samples);
void samples_to_pcm16(std::span<const float> samples, std::int16_t* out);

}  // namespace vorlume
