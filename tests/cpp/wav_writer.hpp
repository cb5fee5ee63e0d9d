// Builds WAV file images chunk by chunk, well-formed or deliberately broken.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlume::testing {

// Low byte first, so 0x1234 becomes the bytes 34 12.
inline std::string le16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

inline std::string le32(std::uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// A chunk with its size field taken from the data (or given), and the pad
// byte after odd-sized data unless `pad` is false.
inline std::string wav_chunk(std::string_view id, std::string_view data, bool pad = true) {
    std::string out(id);
    out += le32(static_cast<std::uint32_t>(data.size()));
    out += data;
    if (pad && data.size() % 2 == 1) out.push_back('\0');
    return out;
}

// Writes the given size as it is, with no pad byte, so a test can build a chunk whose size field
// disagrees with its data.
inline std::string wav_chunk_with_size(std::string_view id, std::uint32_t size, std::string_view data) {
    return std::string(id) + le32(size) + std::string(data);
}

// The data of a "fmt " chunk: 16 bytes, then `extension` extra bytes.
inline std::string fmt_data(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                            std::size_t extension = 0) {
    // align is the bytes per frame: 2 channels of 16 bits give 4. The byte-rate field is rate *
    // align, so 44100 Hz gives 176400.
    const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
    std::string out = le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
    // Extension bytes are appended after the 16 fixed bytes with a filler value; no extension size
    // field is written.
    out.append(extension, '\x5a');
    return out;
}

inline std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::size_t extension = 0) {
    return wav_chunk("fmt ", fmt_data(tag, channels, rate, bits, extension));
}

inline std::string pcm16_data(std::span<const std::int16_t> values) {
    std::string out;
    for (std::int16_t v : values) out += le16(static_cast<std::uint16_t>(v));
    return out;
}

// Copies the floats' in-memory bytes, which are little-endian only on a little-endian host.
inline std::string f32_data(std::span<const float> values) {
    std::string out(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// "RIFF", the size field (by default what follows it), "WAVE", then the chunks.
inline std::string riff(const std::string& chunks) {
    // The 4 counts the "WAVE" tag, which the size field covers along with the chunks.
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

inline std::string riff_with_size(std::uint32_t size, const std::string& chunks) {
    return "RIFF" + le32(size) + "WAVE" + chunks;
}

// Tag 1 with 16 bits is integer PCM; f32_wav below uses tag 3 with 32 bits for IEEE float.
inline std::string pcm16_wav(std::uint32_t rate, std::uint16_t channels, std::span<const std::int16_t> values) {
    return riff(fmt_chunk(1, channels, rate, 16) + wav_chunk("data", pcm16_data(values)));
}

inline std::string f32_wav(std::uint32_t rate, std::uint16_t channels, std::span<const float> values) {
    return riff(fmt_chunk(3, channels, rate, 32) + wav_chunk("data", f32_data(values)));
}

// The view points into image, so it is valid only while that string lives unchanged.
inline std::span<const std::uint8_t> as_bytes(const std::string& image) {
    return {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
}

// trunc replaces any earlier file, so a test can rewrite the same path with a new image.
inline void write_bytes(const std::filesystem::path& path, const std::string& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
}

}  // namespace vorlume::testing
