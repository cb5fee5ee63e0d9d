/*
 * Converts between float samples and the little-endian int16 and float32 byte forms, using plain
 * byte copies that depend on the host byte order. The int16 paths scale each value through
 * pcm16_to_sample or sample_to_pcm16, while float32 bytes are copied as they stand.
 * advise_huge_pages serves the sample-buffer allocator.
 */
#include "core/samples.hpp"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace vorlume {

// Every memcpy below takes host memory as the little-endian byte form, so the build stops on any
// other host.
static_assert(std::endian::native == std::endian::little, "sample byte forms assume a little-endian host");

void pcm16_bytes_to_samples(const std::uint8_t* bytes, std::size_t count, float* out) {
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t v;
        // The bytes may lie at an odd address, so they are copied rather than read through an
        // int16 pointer.
        std::memcpy(&v, bytes + 2 * i, 2);
        out[i] = pcm16_to_sample(v);
    }
}

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    // Only the whole 2 MiB pages inside the buffer are advised. For example, a buffer from 1 MiB
    // to 5 MiB gives first = 2 MiB and last = 4 MiB, which is one page.
    if (bytes < 2 * kHuge) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    // Only advice: a kernel without huge pages leaves the buffer as it was.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

std::vector<float> pcm16_bytes_to_samples(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size() / 2;
    std::vector<float> out(n);
    pcm16_bytes_to_samples(bytes.data(), n, out.data());
    return out;
}

std::vector<float> f32_bytes_to_samples(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size() / 4;
    std::vector<float> out(n);
    // An empty vector may have a null data pointer, which memcpy must not receive.
    if (n) std::memcpy(out.data(), bytes.data(), n * 4);
    return out;
}

void pcm16_values_to_samples(std::span<const std::int16_t> values, std::vector<float>& out) {
    out.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = pcm16_to_sample(values[i]);
}

std::string samples_to_f32_bytes(std::span<const float> samples) {
    std::string out(samples.size() * 4, '\0');
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

void samples_to_pcm16(std::span<const float> samples, std::int16_t* out) {
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = sample_to_pcm16(samples[i]);
}

std::string samples_to_pcm16_bytes(std::span<const float> samples) {
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::int16_t v = sample_to_pcm16(samples[i]);
        // This writes the host's bytes, which the assert guarantees are little-endian.
        std::memcpy(out.data() + 2 * i, &v, 2);
    }
    return out;
}

}  // namespace vorlume
