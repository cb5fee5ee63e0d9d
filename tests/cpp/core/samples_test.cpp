/*
 * Checks the conversions between float samples and 16-bit PCM or float32 byte strings. Each value
 * is checked against a fixed table, each byte form against the value functions, and each decoder
 * against input that ends in an incomplete group.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/samples.hpp"

namespace vorlume {
namespace {

// The table fits scaling by 32768 and truncating toward zero, held to int16 range: 0.3 gives
// 9830.4, kept as 9830; -0.00002 gives about -0.66, which becomes 0; 1.0, 2.0 and +inf land on
// 32767 and NaN on 0.
TEST(Samples, FloatToInt16FollowsClampScaleTruncate) {
    const float inf = std::numeric_limits<float>::infinity();
    struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {1.0f, 32767},  {-1.0f, -32768},    {0.5f, 16384},   {-0.5f, -16384},
        {0.3f, 9830},   {-0.00002f, 0},     {2.0f, 32767},   {inf, 32767},
        {-inf, -32768}, {std::nanf(""), 0}, {-2.0f, -32768}, {32767.0f / 32768.0f, 32767},
        {0.0f, 0},
    };
    std::vector<float> input;
    for (const auto& c : cases) {
        EXPECT_EQ(sample_to_pcm16(c.in), c.out) << c.in;
        input.push_back(c.in);
    }
    // The byte form agrees with the value form on every case.
    const std::string bytes = samples_to_pcm16_bytes(input);
    ASSERT_EQ(bytes.size(), input.size() * 2);
    for (std::size_t i = 0; i < input.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + 2 * i, 2);
        EXPECT_EQ(v, cases[i].out) << i;
    }
}

TEST(Samples, Int16ToFloatIsExactAndUnclamped) {
    EXPECT_EQ(pcm16_to_sample(-32768), -1.0f);
    EXPECT_EQ(pcm16_to_sample(32767), 32767.0f / 32768.0f);
    // The expected values are v / 32768, so 1 maps to 2^-15 and -32768 to exactly -1.0; the loop
    // over all 65536 values shows the float path loses nothing.
    EXPECT_EQ(pcm16_to_sample(1), 0x1p-15f);
    // Every int16 survives the round trip.
    for (int v = -32768; v <= 32767; ++v) {
        ASSERT_EQ(sample_to_pcm16(pcm16_to_sample(static_cast<std::int16_t>(v))), v);
    }
}

TEST(Samples, BytesDecodeWholeGroupsOnly) {
    // Read as little-endian pairs, 00 80 is -32768 and ff 7f is 32767; the fifth byte has no
    // partner and is dropped.
    const std::uint8_t five[] = {0x00, 0x80, 0xff, 0x7f, 0x11};
    EXPECT_EQ(pcm16_bytes_to_samples(five), (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
    EXPECT_TRUE(pcm16_bytes_to_samples(std::span(five, 1)).empty());
    const float values[] = {1.5f, std::numeric_limits<float>::infinity()};
    std::uint8_t seven[7] = {};
    // Only 1.5f is copied in; the three zero bytes after it are too few for a float, so the
    // infinity in values never appears.
    std::memcpy(seven, values, 4);
    const auto decoded = f32_bytes_to_samples(seven);
    EXPECT_EQ(decoded, std::vector<float>{1.5f});
    EXPECT_TRUE(f32_bytes_to_samples(std::span(seven, 3)).empty());
}

TEST(Samples, Float32BytesPassValuesUnchanged) {
    const std::vector<float> in = {1.5f, -3.0f, std::numeric_limits<float>::infinity()};
    const std::string bytes = samples_to_f32_bytes(in);
    const auto back = f32_bytes_to_samples(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(back, in);
    const float nan_in[] = {std::nanf("")};
    const std::string nan_bytes = samples_to_f32_bytes(nan_in);
    // NaN never compares equal to itself, so the bytes are compared instead.
    EXPECT_EQ(std::memcmp(nan_bytes.data(), nan_in, 4), 0);
}

}  // namespace
}  // namespace vorlume
