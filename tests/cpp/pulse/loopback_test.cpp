// The monitor comparison lets through what a starved sound server does to a
// recording, and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "loopback.hpp"

namespace vorlume::testing {
namespace {

using Samples = std::vector<float>;

// Uses the same LCG and seed on every call, so `recording` and the test see identical samples, all
// in [-0.5, 0.5).
Samples signal() {
    Samples s(4800);
    std::uint32_t x = 99u;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
        if (std::fabs(v) < 0.001f) v = 0.125f;  // no zero, not even as int16
    }
    return s;
}

// Pieces of the signal [from, to) and runs of `zeros` (from == to) one after the other.
Samples recording(std::initializer_list<std::pair<std::size_t, std::size_t>> parts) {
    const Samples sig = signal();
    Samples out;
    for (auto [from, to] : parts) {
        // A pair with from == to inserts `from` zeros: {480, 480} is one server period of silence.
        if (from == to) out.insert(out.end(), from, 0.0f);
        else out.insert(out.end(), sig.begin() + static_cast<std::ptrdiff_t>(from),
                        sig.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

// Applies `change` to a copy and returns it, leaving the caller's signal as it was.
Samples changed(Samples s, void (*change)(Samples&)) {
    change(s);
    return s;
}

// `end` asks carries to require the last sample too; `passes` is the expected verdict.
struct Case {
    std::string name;
    Samples heard;
    bool end;
    bool passes;
};

TEST(Loopback, OnlyWhatAStarvedServerDoesPasses) {
    const Samples sig = signal();
    // Each failing case breaks one rule. In "two periods lost", 960 zeros stand for the 960
    // skipped samples 1000..1960, which passes. In "more lost than the silence lasts", 480 zeros
    // stand for 1000 skipped samples. In "less than a period lost", 100 zeros fall short of 480.
    // "Most of it lost" keeps 1520 of 4800, under half. "Tail cut" misses the last sample.
    const std::vector<Case> cases = {
        {"whole", recording({{99, 99}, {0, 4800}, {7, 7}}), true, true},
        {"two periods lost", recording({{0, 1000}, {960, 960}, {1960, 4800}}), true, true},
        {"late, nothing lost", recording({{0, 1000}, {37, 37}, {1000, 4800}}), true, true},
        {"one LSB off", changed(sig, [](Samples& s) { s[2000] = std::nextafter(s[2000], 1.0f); }), false, false},
        {"scaled", changed(sig, [](Samples& s) { for (float& v : s) v *= 0.5f; }), false, false},
        {"two samples swapped", changed(sig, [](Samples& s) { std::swap(s[3000], s[3001]); }), false, false},
        {"pieces reordered", recording({{2400, 4800}, {480, 480}, {0, 2400}}), false, false},
        {"one sample zeroed", changed(sig, [](Samples& s) { s[1000] = 0.0f; }), false, false},
        {"more lost than the silence lasts", recording({{0, 1000}, {480, 480}, {2000, 4800}}), false, false},
        {"less than a period lost", recording({{0, 1000}, {100, 100}, {1100, 4800}}), false, false},
        {"tail cut", recording({{0, 4799}, {480, 480}}), true, false},
        {"most of it lost", recording({{0, 1000}, {480, 480}, {1480, 2000}}), false, false},
        {"int16 scaled by 32767", changed(sig, [](Samples& s) {
             // Dividing by 32767 instead of 32768 changes every value slightly, so no piece
             // matches pcm exactly.
             for (float& v : s) v = static_cast<float>(static_cast<std::int16_t>(v * 32768.0f)) / 32767.0f;
         }), false, false},
    };
    Samples pcm = sig;  // what int16 playback of the signal sounds like
    // Every |v| >= 0.001 becomes at least 32 in magnitude as int16, so pcm holds no zero either.
    for (float& v : pcm) v = static_cast<float>(static_cast<std::int16_t>(v * 32768.0f)) / 32768.0f;
    EXPECT_TRUE(carries(pcm, pcm));  // the int16 cases fail for their scale alone
    for (const Case& c : cases) {
        // The int16 cases are judged against pcm, so only their scale can make them fail.
        const Samples& played = c.name.starts_with("int16") ? pcm : sig;
        const ::testing::AssertionResult r = carries(c.heard, played, 0.5, c.end);
        EXPECT_EQ(static_cast<bool>(r), c.passes) << c.name << ": " << r.message();
    }
}

}  // namespace
}  // namespace vorlume::testing
