// Every kernel set this CPU runs, forced one at a time, against the references
// on every pair of the reference tables: the Python-float fixture's output
// bits, and the plain C++ reference on order-sensitive input for every pair
// the fixture designs. Also the rounding of sums beyond the float range.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "resampler/polyphase.hpp"
#include "resampler_fixture.hpp"
#include "resampler_reference.hpp"

using vorlume::Resampler;
using vorlume::ResamplerVariant;
using vorlume::detail::ResamplerKernels;

namespace {

const char* kernels_name(ResamplerKernels k) {
    switch (k) {
        case ResamplerKernels::Auto: return "Auto";
        case ResamplerKernels::Baseline: return "Baseline";
        case ResamplerKernels::Avx2: return "Avx2";
        case ResamplerKernels::Avx512: return "Avx512";
    }
    return "?";
}

class ResamplerKernelSet : public testing::TestWithParam<ResamplerKernels> {
protected:
    void SetUp() override {
        if (!vorlume::detail::resampler_force_kernels(GetParam())) {
            GTEST_SKIP() << kernels_name(GetParam()) << " kernels are not available on this machine";
        }
    }
    void TearDown() override { vorlume::detail::resampler_force_kernels(ResamplerKernels::Auto); }
};

std::vector<float> run_blocks(Resampler& r, const std::vector<float>& in, std::size_t block) {
    std::vector<float> out;
    for (std::size_t i = 0; i < in.size(); i += block) {
        r.process(std::span<const float>(in.data() + i, std::min(block, in.size() - i)), out);
    }
    return out;
}

// Block sizes cycled from a fixed pseudo-random sequence, so that calls end
// at every kind of point (whole superblocks, partial ones, single outputs).
std::vector<float> run_ragged(Resampler& r, const std::vector<float>& in, std::size_t max_block) {
    std::vector<float> out;
    std::uint64_t s = max_block;
    for (std::size_t i = 0; i < in.size();) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const std::size_t n = std::min<std::size_t>(1 + (s >> 33) % max_block, in.size() - i);
        r.process(std::span<const float>(in.data() + i, n), out);
        i += n;
    }
    return out;
}

void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
            FAIL() << what << ": first difference at output " << i << ": " << got[i] << " vs " << want[i];
        }
    }
}

}  // namespace

TEST_P(ResamplerKernelSet, PythonReferenceOutputsBitForBit) {
    const pyref::Fixture f = pyref::load();
    ASSERT_EQ(f.cases.size(), 4u);
    for (const pyref::Case& c : f.cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        auto probe = Resampler::create(c.in, c.out);
        ASSERT_TRUE(probe.has_value());
        std::vector<std::uint64_t> targets;
        const auto x = pyref::make_input(*probe, c.count, c.seed, targets);
        const bool with_flush = c.outputs.size() > probe->outputs_for(c.count);
        for (std::size_t block : {c.count, std::size_t{97}, std::size_t{4096}}) {
            auto r = Resampler::create(c.in, c.out);
            auto y = run_blocks(*r, x, block);
            if (with_flush) r->flush(y);
            for (const auto& [j, bits] : c.outputs) {
                ASSERT_LT(j, y.size());
                std::uint32_t got;
                std::memcpy(&got, &y[j], sizeof got);
                ASSERT_EQ(got, bits) << "output " << j << " (block " << block << ")";
            }
        }
    }
}

TEST_P(ResamplerKernelSet, EveryDesignedPairMatchesThePlainReference) {
    const pyref::Fixture f = pyref::load();
    std::size_t pairs = 0;
    for (const std::string& line : f.plans) {
        std::istringstream ss(line);
        std::uint32_t in = 0, out = 0;
        std::string variant;
        ss >> in >> out >> variant;
        if (variant != "RationalPolyphase" && variant != "InterpolatedPolyphase") continue;
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        ++pairs;
        auto ref = ref::make(in, out);
        ASSERT_TRUE(ref.has_value());
        // Enough input for two order-sensitive outputs, and for the bulk paths.
        const std::size_t n = std::max<std::size_t>(3 * ref->T + 2, std::min<std::size_t>(60000, 200000ull * in / out));
        std::size_t targets = 0;
        const auto x = ref::order_sensitive_input(in, out, n, &targets);
        EXPECT_GE(targets, 1u);
        std::vector<float> want;
        ref->process(x, want);
        ref->flush(want);
        for (std::size_t block : {n, std::size_t{0}}) {
            auto r = Resampler::create(in, out);
            auto got = block == 0 ? run_ragged(*r, x, 3000) : run_blocks(*r, x, block);
            r->flush(got);
            expect_same_bits(got, want, block == 0 ? "ragged blocks" : "one block");
        }
    }
    EXPECT_EQ(pairs, 11u);
}

// A sum beyond the float range rounds to ±inf as a defined conversion: the
// plain cast is undefined there (IEEE hardware flags an overflow for it).
TEST_P(ResamplerKernelSet, SumsBeyondTheFloatRangeBecomeInfinity) {
    using Pair = std::pair<std::uint32_t, std::uint32_t>;
    for (auto [in, out] : {Pair{48000, 16000}, Pair{16000, 48000}, Pair{44100, 16000}, Pair{48000, 16001}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        auto ref = ref::make(in, out);
        const std::uint64_t T = ref->T;
        // The target output j is due on input p with coefficient row `row`,
        // interpolated at frac = 0 (its coefficients are the row's floats).
        std::uint64_t j, p, row;
        if (ref->kind == ref::Kind::Rational) {
            j = (2 * T * ref->L + ref->M - 1) / ref->M;  // the first output due on an input >= 2T
            p = j * ref->M / ref->L;
            row = j * ref->M % ref->L;
        } else {
            j = out;  // (j * in) mod out = 0
            p = j * in / out;
            row = 0;
        }
        ASSERT_GE(p, T);
        for (const float sign : {1.0f, -1.0f}) {
            // Every product of output j at +-FLT_MAX with its coefficient's
            // sign: the sum is about FLT_MAX times the row's absolute sum.
            std::vector<float> x = ref::noise(p + 3 * T, 21);
            for (std::uint64_t k = 0; k < T; ++k) {
                const float c = ref->coefficients[row * T + k];
                x[p - k] = std::copysign(std::numeric_limits<float>::max(), c) * sign;
            }
            auto model = ref::make(in, out);
            std::vector<float> want;
            model->process(x, want);
            ASSERT_GT(want.size(), j);
            ASSERT_EQ(want[j], sign * std::numeric_limits<float>::infinity());
            for (std::size_t block : {x.size(), std::size_t{1}}) {
                auto r = Resampler::create(in, out);
                std::feclearexcept(FE_ALL_EXCEPT);
                auto got = run_blocks(*r, x, block);
                const bool overflow = std::fetestexcept(FE_OVERFLOW) != 0;
                EXPECT_FALSE(overflow) << "a sum was narrowed by an out-of-range cast (block " << block << ")";
                expect_same_bits(got, want, "block " + std::to_string(block));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ResamplerKernelSet,
                         testing::Values(ResamplerKernels::Baseline, ResamplerKernels::Avx2, ResamplerKernels::Avx512),
                         [](const testing::TestParamInfo<ResamplerKernels>& i) { return kernels_name(i.param); });
