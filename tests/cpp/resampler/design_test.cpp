// Construction: variant choice, design figures, refusals, the sine, the I0
// series and bit-exact tables against the plain reference.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "resampler/kernel.hpp"
#include "resampler/polyphase.hpp"
#include "resampler_reference.hpp"

using vorlume::Resampler;
using vorlume::ResamplerError;
using vorlume::ResamplerVariant;

namespace {

// Compares doubles by their bit pattern, so 0.0 and -0.0 differ and a result must match to the
// last bit.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

struct DesignRow {
    std::uint32_t in, out;
    ResamplerVariant variant;
    // Expected plan figures: L and M go to up_factor and down_factor, B to estimate, N to
    // prototype_taps and T to taps_per_phase; interpolated rows carry L = M = 0.
    std::uint64_t L, M, B, N, T;
};

// The design table, the boundary cases and figures measured in the issue.
const DesignRow kRows[] = {
    {48000, 16000, ResamplerVariant::RationalPolyphase, 1, 3, 637, 637, 637},
    {16000, 48000, ResamplerVariant::RationalPolyphase, 3, 1, 637, 637, 213},
    {16000, 8000, ResamplerVariant::RationalPolyphase, 1, 2, 425, 425, 425},
    {8000, 16000, ResamplerVariant::RationalPolyphase, 2, 1, 425, 425, 213},
    {44100, 16000, ResamplerVariant::RationalPolyphase, 160, 441, 93441, 93493, 585},
    {48000, 44100, ResamplerVariant::RationalPolyphase, 147, 160, 33903, 33921, 231},
    {44100, 48000, ResamplerVariant::RationalPolyphase, 160, 147, 33903, 34105, 214},
    {1, 1024, ResamplerVariant::RationalPolyphase, 1024, 1, 216968, 216969, 212},   // L = 1024: rational
    {1, 1025, ResamplerVariant::InterpolatedPolyphase, 0, 0, 108485, 108485, 212},  // L = 1025: interpolated
    {48000, 16001, ResamplerVariant::InterpolatedPolyphase, 0, 0, 325431, 325431, 636},
    {43264, 1119, ResamplerVariant::InterpolatedPolyphase, 0, 0, 4194303, 4194303, 8192},  // largest N accepted
};

}  // namespace

// In every row T is N divided by the phase count and rounded up, the phase count being L for
// rational rows and 512 for interpolated ones: 637 / 3 gives 213, and 325,431 / 512 gives 636. N
// equals B or lies a little above it, and is odd.
TEST(ResamplerDesign, FiguresForThePartsRowsAndBoundaries) {
    for (const DesignRow& row : kRows) {
        SCOPED_TRACE(testing::Message() << row.in << " -> " << row.out);
        auto p = Resampler::plan(row.in, row.out);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->variant, row.variant);
        EXPECT_EQ(p->up_factor, row.L);
        EXPECT_EQ(p->down_factor, row.M);
        EXPECT_EQ(p->estimate, row.B);
        EXPECT_EQ(p->prototype_taps, row.N);
        EXPECT_EQ(p->taps_per_phase, row.T);
        EXPECT_EQ(p->prototype_taps % 2, 1u);
        bool unsupported = true;
        // With tables=false only the reference's figures are compared; the unsupported flag it
        // reports is not checked here.
        auto r = ref::make(row.in, row.out, &unsupported, /*tables=*/false);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->B, row.B);
        EXPECT_EQ(r->N, row.N);
        EXPECT_EQ(r->T, row.T);
    }
}

TEST(ResamplerDesign, Refusals) {
    const ResamplerError zero{ResamplerError::Kind::ZeroRate, 0, 0};
    EXPECT_EQ(Resampler::create(0, 16000).error(), zero);
    EXPECT_EQ(Resampler::create(16000, 0).error(), zero);
    EXPECT_EQ(Resampler::create(0, 0).error(), zero);  // ZeroRate is tested before Passthrough
    EXPECT_EQ(Resampler::plan(0, 0).error(), zero);

    // L = 1001 <= 1024, but the prototype would need 81,408,001 taps.
    auto big = Resampler::create(384000, 1001);
    ASSERT_FALSE(big.has_value());
    // The error carries both rates as given.
    EXPECT_EQ(big.error(), (ResamplerError{ResamplerError::Kind::Unsupported, 384000, 1001}));
    // The tap limit: B = 4,194,304 gives N = 4,194,305 > MAX_FILTER_TAPS.
    auto over = Resampler::plan(39707, 1027);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), (ResamplerError{ResamplerError::Kind::Unsupported, 39707, 1027}));
    // Extremes of the u32 range are refused, not overflowed.
    EXPECT_EQ(Resampler::plan(4294967295u, 1).error().kind, ResamplerError::Kind::Unsupported);
    // The two directions of the u32 extreme differ: a huge input rate down to 1 is refused, while
    // 1 up to 4,294,967,295 plans.
    EXPECT_TRUE(Resampler::plan(1, 4294967295u).has_value());

    auto same = Resampler::create(16000, 16000);
    ASSERT_TRUE(same.has_value());
    // Equal rates are a passthrough that keeps no coefficient table at all.
    EXPECT_EQ(same->variant(), ResamplerVariant::Passthrough);
    EXPECT_TRUE(same->coefficients().empty());
}

TEST(ResamplerDesign, LargestAcceptedPrototypeBuilds) {
    auto r = Resampler::create(43264, 1119);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->design().prototype_taps, 4194303u);
    // 512 phases of 8,192 taps give 4,194,304 entries, one more than the 4,194,303 prototype taps,
    // because each phase row has the rounded-up length.
    EXPECT_EQ(r->coefficients().size(), 512u * 8192u);
}

TEST(ResamplerDesign, SineAgreesWithTheReferenceAndTheMathematicalSine) {
    // A fixed seed keeps the 200,000 sampled points in [-10, 10) the same on every run, so a
    // failing x can be reproduced.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(-10.0, 10.0);
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i) {
        const double x = d(rng);
        const double s = vorlume::kernel::sine(x);
        ASSERT_EQ(bits(s), bits(ref::sine(x))) << x;
        worst = std::max(worst, std::fabs(s - std::sin(x)));
    }
    EXPECT_LT(worst, 1e-12);
    EXPECT_EQ(bits(vorlume::kernel::sine(0.0)), bits(0.0));
    // Odd: sine(-x) == -sine(x) bit for bit (the prototype relies on it).
    for (double x : {0.1, 1.0, 3.0, 7.5, 100.25}) {
        EXPECT_EQ(bits(vorlume::kernel::sine(-x)), bits(-vorlume::kernel::sine(x)));
    }
}

TEST(ResamplerDesign, SineRoundsHalvesAwayFromZero) {
    // At x = +-pi * (2j + 1), x / 2pi can be exactly j + 1/2. The sine rounds
    // it away from zero (std::round), not to even (rint).
    const double two_pi = vorlume::kernel::kTwoPi;
    // Repeats the sine's range reduction for a chosen k, so the result under round-away and under
    // round-to-even can be compared.
    auto with_k = [&](double x, double k) {  // the documented steps with a given k
        double r = x - (k * two_pi);
        if (r > vorlume::kernel::kHalfPi) r = vorlume::kernel::kPi - r;
        else if (r < -vorlume::kernel::kHalfPi) r = -vorlume::kernel::kPi - r;
        (void)r;
        return r;
    };
    int halves = 0, distinguishing = 0;
    for (int j = 0; j < 64; ++j) {
        for (double sign : {1.0, -1.0}) {
            const double x = sign * (vorlume::kernel::kPi * (2.0 * j + 1.0));
            const double q = x / two_pi;
            // Keeps only x whose quotient is exactly j + 1/2 in double arithmetic; any other
            // quotient gives the same k under either rounding.
            if (q != std::trunc(q) + std::copysign(0.5, q)) continue;
            ++halves;
            const double away = std::round(q), even = std::nearbyint(q);
            // Rounding moves a half away from zero: 2.5 becomes 3, while nearbyint under the
            // default mode gives the even 2.
            EXPECT_EQ(std::fabs(away), std::fabs(std::trunc(q)) + 1.0);
            if (bits(with_k(x, away)) != bits(with_k(x, even))) ++distinguishing;
            EXPECT_EQ(bits(vorlume::kernel::sine(x)), bits(ref::sine(x))) << x;
        }
    }
    EXPECT_GT(halves, 10);
    // At least one half must give a different reduced value, or the bit comparison with the
    // reference could not tell the two roundings apart.
    EXPECT_GT(distinguishing, 0);
}

TEST(ResamplerDesign, BesselSeries) {
    EXPECT_EQ(vorlume::kernel::bessel_i0q(0.0), 1.0);
    // I0(x) with q = (x/2)^2: I0(1) = 1.2660658777520082, I0(beta) ~ 619.8...
    EXPECT_NEAR(vorlume::kernel::bessel_i0q(0.25), 1.2660658777520082, 1e-15);
    // Checked against the standard library's I0 at the Kaiser beta of 8.29806, to within 1e-10.
    EXPECT_NEAR(vorlume::kernel::bessel_i0q(vorlume::kernel::kKaiserQ0), std::cyl_bessel_i(0.0, 8.29806), 1e-10);
    // The decimal q0 of the documented algorithm is (beta / 2)^2 in double.
    const double half = 8.29806 / 2.0;
    EXPECT_EQ(bits(half * half), bits(vorlume::kernel::kKaiserQ0));
    for (double q : {0.0, 0.5, 3.0, 17.2144499409}) {
        // Each q must match the reference series to the last bit, not just within a tolerance.
        EXPECT_EQ(bits(vorlume::kernel::bessel_i0q(q)), bits(ref::i0q(q)));
    }
}

TEST(ResamplerDesign, TablesAreBitIdenticalToTheReference) {
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {48000, 16000}, {16000, 48000}, {8000, 16000},  {16000, 8000}, {44100, 16000}, {44100, 48000},
        {48000, 44100}, {48000, 16001}, {22050, 16000}, {1, 1025},     {16001, 48000},
    };
    for (auto [in, out] : pairs) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        auto r = Resampler::create(in, out);
        ASSERT_TRUE(r.has_value());
        auto ref = ref::make(in, out);
        ASSERT_TRUE(ref.has_value());
        auto c = r->coefficients();
        ASSERT_EQ(c.size(), ref->coefficients.size());
        // memcmp compares the float tables byte for byte, which is stricter than == on each value:
        // -0.0 and 0.0 would count as different.
        ASSERT_EQ(0, std::memcmp(c.data(), ref->coefficients.data(), c.size() * sizeof(float)));
    }
}

// Each phase row holds one output's weights on the input, so a row summing to 1 passes a constant
// signal at unchanged level; the 1e-4 tolerance allows for the small deviation the table has.
TEST(ResamplerDesign, PhaseRowsHaveUnityGain) {
    for (auto [in, out] : {std::pair<std::uint32_t, std::uint32_t>{8000, 16000},
                           {16000, 48000},
                           {44100, 48000},
                           {48000, 16000},
                           {48000, 16001}}) {
        auto r = Resampler::create(in, out);
        ASSERT_TRUE(r.has_value());
        const auto& p = r->design();
        auto c = r->coefficients();
        for (std::uint64_t ph = 0; ph < p.phase_count; ++ph) {
            double s = 0.0;
            // Rows are laid out one after another, taps_per_phase floats each, so row ph starts at
            // ph * taps_per_phase.
            for (std::uint64_t k = 0; k < p.taps_per_phase; ++k) s += c[ph * p.taps_per_phase + k];
            EXPECT_NEAR(s, 1.0, 1e-4) << in << "->" << out << " phase " << ph;
        }
    }
    // The documented figures for 8000 -> 16000: rows sum to about 0.999997 and 1.000003.
    auto r = Resampler::create(8000, 16000);
    auto c = r->coefficients();
    double s0 = 0.0, s1 = 0.0;
    // For 8000 -> 16000, L = 2 and T = 213, so row 0 is c[0..212] and row 1 is c[213..425].
    for (std::size_t k = 0; k < 213; ++k) {
        s0 += c[k];
        s1 += c[213 + k];
    }
    EXPECT_NEAR(s0, 0.99999685, 5e-8);
    EXPECT_NEAR(s1, 1.00000314, 5e-8);
}

TEST(ResamplerDesign, InitialStateAndObservers) {
    auto r = Resampler::create(48000, 16001);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->variant(), ResamplerVariant::InterpolatedPolyphase);
    EXPECT_EQ(r->in_rate(), 48000u);
    EXPECT_EQ(r->out_rate(), 16001u);
    EXPECT_EQ(r->inputs_seen(), 0u);
    EXPECT_EQ(r->design().phase_count, 512u);
    // 48000 and 16001 share no factor, so L = 16,001 is above 1,024 and the interpolated variant
    // is used, with 512 phases of 636 taps as in the design table.
    EXPECT_EQ(r->coefficients().size(), 512u * 636u);
    // The first input already produces the first output.
    EXPECT_EQ(r->outputs_for(1), 1u);
    // A moved-to resampler keeps its design: the first input still yields one output.
    Resampler moved = std::move(*r);
    EXPECT_EQ(moved.outputs_for(1), 1u);
}
