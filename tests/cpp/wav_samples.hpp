// Mono 16-bit PCM WAV fixtures as float samples (x / 32768).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorlume::testing {

// Walks the chunks from byte 12, past "RIFF", the size field and "WAVE". The fmt chunk's rate
// field is stored into rate, which is left untouched if there is no fmt chunk. Each data sample is
// divided by 32768, so -32768 maps to -1.0.
inline std::vector<float> read_mono_wav(const std::filesystem::path& path, std::uint32_t& rate) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    std::vector<float> samples;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") rate = u32(at + 12);
        if (id == "data") {
            for (std::size_t i = 0; i + 1 < size && at + 8 + i + 1 < bytes.size(); i += 2) {
                std::int16_t s;
                std::memcpy(&s, bytes.data() + at + 8 + i, 2);
                samples.push_back(static_cast<float>(s) / 32768.0f);
            }
        }
        // Chunks are padded to even length, so a chunk of size 5 advances 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return samples;
}

}  // namespace vorlume::testing
