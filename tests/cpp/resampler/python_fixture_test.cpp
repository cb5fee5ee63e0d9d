// The library against tests/fixtures/resampler_reference.txt, which the plain
// Python-float reference (tests/python/resampler_reference.py) writes: design
// figures, table checksums and output bits, for a rational and an
// interpolated pair among others, on inputs built so that the order of the
// additions shows in the float results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "resampler/polyphase.hpp"

using vorlume::Resampler;
using vorlume::ResamplerError;
using vorlume::ResamplerVariant;

namespace {

std::string fixture_path() {
    const char* dir = std::getenv("VORLUME_SOURCE_DIR");
    return std::string(dir ? dir : VORLUME_SOURCE_DIR) + "/tests/fixtures/resampler_reference.txt";
}

std::uint64_t fnv1a64(const void* data, std::size_t n) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// The same input as make_input() in the Python reference.
std::vector<float> make_input(const Resampler& r, std::size_t count, std::uint64_t seed,
                              std::vector<std::uint64_t>& targets) {
    std::vector<float> x(count);
    std::uint64_t s = seed;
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
    std::uint64_t n = 0, ph = 0, j = 0;
    bool have_last = false;
    std::uint64_t last = 0;
    while (n < count) {
        bool ok = true;
        std::uint64_t row = ph;
        if (interp) {
            ok = (512 * ph) % r.out_rate() == 0 && (512 * ph) / r.out_rate() < 511;
            row = (512 * ph) / r.out_rate();
        }
        if (ok && n >= T && (!have_last || n - last >= 2 * T)) {
            const float* rr = c.data() + row * T;
            double peak = 0.0;
            for (std::uint64_t k = 0; k < T; ++k) peak = std::max(peak, std::fabs(static_cast<double>(rr[k])));
            std::uint64_t a = 0, b = T - 1;
            while (a < b && std::fabs(static_cast<double>(rr[a])) < peak / 1024.0) ++a;
            while (b > a && std::fabs(static_cast<double>(rr[b])) < peak / 1024.0) --b;
            if (a + 8 < b) {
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

Fixture load() {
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
            cur = &f.cases.back();
            std::string fnv, targets;
            ss >> cur->in >> cur->out >> cur->count >> cur->seed >> fnv >> targets;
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

const char* variant_name(ResamplerVariant v) {
    switch (v) {
        case ResamplerVariant::Passthrough: return "Passthrough";
        case ResamplerVariant::RationalPolyphase: return "RationalPolyphase";
        case ResamplerVariant::InterpolatedPolyphase: return "InterpolatedPolyphase";
    }
    return "?";
}

}  // namespace

TEST(ResamplerPythonReference, DesignFigures) {
    const Fixture f = load();
    ASSERT_GE(f.plans.size(), 10u);
    for (const std::string& line : f.plans) {
        std::istringstream ss(line);
        std::uint32_t in, out;
        ss >> in >> out;
        std::string rest;
        std::getline(ss, rest);
        auto p = Resampler::plan(in, out);
        if (rest.rfind(" Unsupported", 0) == 0) {  // "Unsupported N": refused, with the two rates
            ASSERT_FALSE(p.has_value()) << line;
            EXPECT_EQ(p.error(), (ResamplerError{ResamplerError::Kind::Unsupported, in, out})) << line;
            continue;
        }
        std::ostringstream got;
        if (!p) {
            got << (p.error().kind == ResamplerError::Kind::ZeroRate ? " ZeroRate" : " Unsupported");
        } else if (p->variant == ResamplerVariant::Passthrough) {
            got << " Passthrough";
        } else {
            got << " " << variant_name(p->variant) << " " << p->up_factor << " " << p->down_factor << " "
                << p->estimate << " " << p->prototype_taps << " " << p->taps_per_phase;
        }
        EXPECT_EQ(got.str(), rest) << in << " -> " << out;
    }
}

TEST(ResamplerPythonReference, TablesAndOutputsBitForBit) {
    const Fixture f = load();
    ASSERT_EQ(f.cases.size(), 4u);
    for (const Case& c : f.cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        auto r = Resampler::create(c.in, c.out);
        ASSERT_TRUE(r.has_value());
        const auto table = r->coefficients();
        EXPECT_EQ(fnv1a64(table.data(), table.size() * sizeof(float)), c.table_fnv);

        std::vector<std::uint64_t> targets;
        const auto x = make_input(*r, c.count, c.seed, targets);
        std::string t;
        for (auto j : targets) t += (t.empty() ? "" : ",") + std::to_string(j);
        EXPECT_EQ(t.empty() ? "-" : t, c.targets);

        const bool with_flush = c.outputs.size() > r->outputs_for(c.count);
        for (std::size_t block : {c.count, std::size_t{1}, std::size_t{97}, std::size_t{4096}}) {
            if (block == 1 && c.count > 20000) continue;
            auto s = Resampler::create(c.in, c.out);
            std::vector<float> y;
            for (std::size_t i = 0; i < c.count; i += block) {
                s->process(std::span<const float>(x.data() + i, std::min(block, c.count - i)), y);
            }
            if (with_flush) {
                s->flush(y);
                EXPECT_EQ(y.size(), c.outputs.size());
            }
            for (const auto& [j, bits] : c.outputs) {
                ASSERT_LT(j, y.size());
                std::uint32_t got;
                std::memcpy(&got, &y[j], sizeof got);
                ASSERT_EQ(got, bits) << "output " << j << " (block " << block << ")";
            }
        }
    }
}
