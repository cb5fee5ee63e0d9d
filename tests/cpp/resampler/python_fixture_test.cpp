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
#include "resampler_fixture.hpp"

using vorlume::Resampler;
using vorlume::ResamplerError;
using vorlume::ResamplerVariant;

using namespace pyref;

namespace {

// Returns the variant's spelling as it appears in the fixture's plan lines, so the text rebuilt
// below can be compared whole; "?" is reached only for a value outside the three enumerators.
const char* variant_name(ResamplerVariant v) {
    switch (v) {
        case ResamplerVariant::Passthrough: return "Passthrough";
        case ResamplerVariant::RationalPolyphase: return "RationalPolyphase";
        case ResamplerVariant::InterpolatedPolyphase: return "InterpolatedPolyphase";
    }
    return "?";
}

}  // namespace

// Each plan line holds two rates and then the expected text, which getline keeps with its leading
// space; the test rebuilds that text from Resampler::plan and compares it as one string, with
// figures in the order up factor, down factor, estimate, prototype taps, taps per phase.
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
        // The number after "Unsupported" is not rebuilt; instead the refusal must compare equal to
        // an Unsupported error carrying both rates.
        if (rest.rfind(" Unsupported", 0) == 0) {  // "Unsupported N": refused, with the two rates
            ASSERT_FALSE(p.has_value()) << line;
            EXPECT_EQ(p.error(), (ResamplerError{ResamplerError::Kind::Unsupported, in, out})) << line;
            continue;
        }
        std::ostringstream got;
        if (!p) {
            // A ZeroRate refusal prints " ZeroRate"; every other error kind prints " Unsupported",
            // which then fails against any other expected text.
            got << (p.error().kind == ResamplerError::Kind::ZeroRate ? " ZeroRate" : " Unsupported");
        } else if (p->variant == ResamplerVariant::Passthrough) {
            got << " Passthrough";
        } else {
            got << " " << variant_name(p->variant) << " " << p->up_factor << " " << p->down_factor << " " << p->estimate
                << " " << p->prototype_taps << " " << p->taps_per_phase;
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
        // The FNV-1a 64 hash runs over the raw bytes of the float table, so a single differing bit
        // in any coefficient changes the checksum.
        EXPECT_EQ(fnv1a64(table.data(), table.size() * sizeof(float)), c.table_fnv);

        std::vector<std::uint64_t> targets;
        const auto x = make_input(*r, c.count, c.seed, targets);
        std::string t;
        // Target indices are joined with commas; the fixture writes "-" when there are none.
        for (auto j : targets) t += (t.empty() ? "" : ",") + std::to_string(j);
        EXPECT_EQ(t.empty() ? "-" : t, c.targets);

        // The fixture lists more outputs than the input alone yields only when it includes the
        // flushed tail; only then does the test flush and also require the total count to match.
        const bool with_flush = c.outputs.size() > r->outputs_for(c.count);
        // One call, single samples, and calls of 97 and 4096 samples must give identical bits;
        // single-sample calls run only for cases of at most 20000 inputs.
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
                // The bit pattern is compared, not the float value, so +0 against -0 or differing
                // NaNs count as mismatches.
                std::uint32_t got;
                std::memcpy(&got, &y[j], sizeof got);
                ASSERT_EQ(got, bits) << "output " << j << " (block " << block << ")";
            }
        }
    }
}
