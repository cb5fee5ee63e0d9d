// The fixture that the plain Python-float reference
// (tests/python/resampler_reference.py) writes: design figures, table
// checksums and output bits (tests/fixtures/resampler_reference.txt), and the
// input it was made from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "resampler/polyphase.hpp"

namespace pyref {

using vorlume::Resampler;
using vorlume::ResamplerVariant;

// VORLUME_SOURCE_DIR in the environment takes precedence over the macro of the same name fixed at
// build time, so a moved source tree is still found.
inline std::string fixture_path() {
    const char* dir = std::getenv("VORLUME_SOURCE_DIR");
    return std::string(dir ? dir : VORLUME_SOURCE_DIR) + "/tests/fixtures/resampler_reference.txt";
}

// 64-bit FNV-1a with the standard offset basis and prime: each byte is XORed in and then the hash
// is multiplied, so both byte order and byte values matter.
inline std::uint64_t fnv1a64(const void* data, std::size_t n) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// The same input as make_input() in the Python reference.
inline std::vector<float> make_input(const Resampler& r, std::size_t count, std::uint64_t seed,
                                     std::vector<std::uint64_t>& targets) {
    std::vector<float> x(count);
    std::uint64_t s = seed;
    // Each sample takes the top 24 bits of a 64-bit LCG state, shifts them to [-2^23, 2^23) and
    // scales by 2^-23 into [-1, 1): top bits 0 give -1.0, and 16777215 gives 8388607/8388608.
    for (auto& v : x) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<double>(static_cast<std::int64_t>(s >> 40) - 8388608) / 8388608.0);
    }
    const auto& p = r.design();
    const std::uint64_t T = p.taps_per_phase;
    const auto c = r.coefficients();
    const bool interp = p.variant == ResamplerVariant::InterpolatedPolyphase;
    const std::uint64_t step_m = interp ? r.in_rate() : p.down_factor;
    const std::uint64_t step_l = interp ? r.out_rate() : p.up_factor;
    // The walk visits outputs j in order, with n the input at which output j is produced and ph
    // its phase or fraction numerator; e.g. up 3, down 2 from ph 0 puts outputs 0 and 1 at input 0
    // (ph 0, then 2) and output 2 at input 1 (ph 1).
    std::uint64_t n = 0, ph = 0, j = 0;
    bool have_last = false;
    std::uint64_t last = 0;
    while (n < count) {
        bool ok = true;
        std::uint64_t row = ph;
        if (interp) {
            // Only zero-fraction outputs below row 511 qualify, since there the interpolated
            // coefficient is the row's own float.
            ok = (512 * ph) % r.out_rate() == 0 && (512 * ph) / r.out_rate() < 511;
            row = (512 * ph) / r.out_rate();
        }
        // n >= T keeps n - b non-negative, and spacing targets 2T apart keeps each planted pair
        // out of every other target's T-sample window.
        if (ok && n >= T && (!have_last || n - last >= 2 * T)) {
            const float* rr = c.data() + row * T;
            double peak = 0.0;
            for (std::uint64_t k = 0; k < T; ++k) peak = std::max(peak, std::fabs(static_cast<double>(rr[k])));
            std::uint64_t a = 0, b = T - 1;
            while (a < b && std::fabs(static_cast<double>(rr[a])) < peak / 1024.0) ++a;
            while (b > a && std::fabs(static_cast<double>(rr[b])) < peak / 1024.0) --b;
            if (a + 8 < b) {
                // The two planted products are rr[a]*rr[b]*2^56 with opposite signs, so they
                // cancel exactly and only the rounding of the products summed between them shows.
                x[n - a] = static_cast<float>(std::ldexp(static_cast<double>(rr[b]), 56));
                x[n - b] = static_cast<float>(-std::ldexp(static_cast<double>(rr[a]), 56));
                last = n;
                have_last = true;
                targets.push_back(j);
            }
        }
        const std::uint64_t s2 = ph + step_m;
        n += s2 / step_l;
        ph = s2 % step_l;
        ++j;
    }
    return x;
}

struct Case {
    std::uint32_t in = 0, out = 0;
    std::size_t count = 0;
    std::uint64_t seed = 0;
    std::uint64_t table_fnv = 0;
    std::string targets;
    std::map<std::uint64_t, std::uint32_t> outputs;  // index -> float bits
};

struct Fixture {
    std::vector<std::string> plans;
    std::vector<Case> cases;
};

// Blank and '#' lines are skipped, and 'out' lines before any 'case' are dropped; a missing file
// records a failure but still returns an empty fixture.
inline Fixture load() {
    Fixture f;
    std::ifstream in(fixture_path());
    EXPECT_TRUE(in.good()) << fixture_path();
    std::string line;
    Case* cur = nullptr;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ss(line);
        std::string tag;
        ss >> tag;
        if (tag == "plan") {
            f.plans.push_back(line.substr(5));
        } else if (tag == "case") {
            f.cases.emplace_back();
            // cur is re-taken after each emplace_back, so vector growth never leaves it on a moved
            // element.
            cur = &f.cases.back();
            std::string fnv, targets;
            ss >> cur->in >> cur->out >> cur->count >> cur->seed >> fnv >> targets;
            // Fixed-length prefixes (10 and 8 characters) are cut from the checksum and target
            // tokens before use.
            cur->table_fnv = std::stoull(fnv.substr(10), nullptr, 16);
            cur->targets = targets.substr(8);
        } else if (tag == "out" && cur != nullptr) {
            std::uint64_t j;
            std::string hex;
            ss >> j >> hex;
            cur->outputs[j] = static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16));
        }
    }
    return f;
}

}  // namespace pyref
