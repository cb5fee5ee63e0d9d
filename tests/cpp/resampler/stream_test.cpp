// Streaming. Bit-exact against the plain reference on several
// ratios and block splits, chunking invariance, output counts, flush, and the
// filter's behaviour on tones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "resampler/polyphase.hpp"
#include "resampler_reference.hpp"

using vorlume::Resampler;
using vorlume::ResamplerVariant;

namespace {

using ref::noise;

// Each sample's phase is computed in double from its own index and rounded to float once, so no
// rounding error builds up along the tone.
std::vector<float> tone(std::size_t n, double freq, double rate, double amp = 0.5) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
    }
    return v;
}

// Feeds `in` in blocks whose sizes come from `sizes` (cycled); 0 means "the rest".
std::vector<float> run_blocks(Resampler& r, const std::vector<float>& in, const std::vector<std::size_t>& sizes) {
    std::vector<float> out;
    std::size_t i = 0, b = 0;
    while (i < in.size()) {
        std::size_t n = sizes[b++ % sizes.size()];
        // A zero or an oversized entry takes the rest of the input; for example sizes {3, 1, 2} on
        // 10 inputs give calls of 3, 1, 2, 3, 1.
        if (n == 0 || n > in.size() - i) n = in.size() - i;
        r.process(std::span<const float>(in.data() + i, n), out);
        i += n;
    }
    return out;
}

// The 257 block sizes are uniform in [1, max] and come from a seeded mt19937_64, so every run
// splits the input the same way.
std::vector<std::size_t> random_sizes(std::uint64_t seed, std::size_t max) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> d(1, max);
    std::vector<std::size_t> s(257);
    for (auto& x : s) x = d(rng);
    return s;
}

// Sizes must match first; then the floats are compared byte for byte, and FAIL returns at the
// first difference so only that one is reported.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            FAIL() << "first difference at output " << i << ": " << a[i] << " vs " << b[i];
        }
    }
}

using Pair = std::pair<std::uint32_t, std::uint32_t>;

// Ratios that take every path: K1 with M = 1 and with a Y table, K2 for the
// rest of a rational call, and the interpolated variant through m = 511.
const Pair kPairs[] = {
    {48000, 16000}, {16000, 48000}, {8000, 16000},  {44100, 16000}, {44100, 48000},
    {48000, 44100}, {48000, 16001}, {16001, 48000}, {22050, 16000}, {16000, 15999},
};

}  // namespace

// The reference processes the whole input in one call and flushes; every split of the same input
// must reproduce its output bit for bit.
TEST(ResamplerStream, BitExactAgainstTheReferenceOnManySplits) {
    for (auto [in, out] : kPairs) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        const std::size_t n = 30000;
        const auto x = noise(n, in ^ out);
        auto ref = ref::make(in, out);
        ASSERT_TRUE(ref.has_value());
        std::vector<float> want;
        ref->process(x, want);
        ref->flush(want);
        {
            auto r = Resampler::create(in, out);
            // outputs_for(n) is asked before any input, so it predicts the body length; the body
            // plus flush_length must equal the reference's full output.
            const std::uint64_t body = r->outputs_for(n);
            std::vector<float> o;
            r->process(x, o);
            EXPECT_EQ(o.size(), body);
            EXPECT_EQ(body + r->flush_length(), want.size());
        }
        const std::vector<std::vector<std::size_t>> splits = {
            {0}, {1}, {3, 1, 2}, {160}, {441}, {4096}, {20000}, random_sizes(in + out, 700), random_sizes(11, 9000),
        };
        for (const auto& sizes : splits) {
            // The one-sample split is skipped when n times T exceeds 200000000; with n = 30000
            // that means T above 6666.
            if (sizes.size() == 1 && sizes[0] == 1 && n * ref->T > 200000000) continue;
            auto r = Resampler::create(in, out);
            ASSERT_TRUE(r.has_value());
            auto got = run_blocks(*r, x, sizes);
            r->flush(got);
            SCOPED_TRACE(testing::Message() << "first block " << sizes[0]);
            expect_same_bits(got, want);
        }
    }
}

// A flush in the middle must append the tail and let the stream continue rather than restart, so
// feeding single samples with a flush after index 14999 must match two block calls with the same
// flush, and the reference doing the same.
TEST(ResamplerStream, ChunkingInvarianceWithInterleavedFlushes) {
    for (auto [in, out] : {Pair{44100, 16000}, Pair{48000, 16001}, Pair{16000, 48000}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        const auto x = noise(40000, 99);
        auto one = Resampler::create(in, out);
        std::vector<float> a;
        one->process(std::span(x).first(15000), a);
        one->flush(a);
        one->process(std::span(x).subspan(15000), a);
        one->flush(a);

        auto sample = Resampler::create(in, out);
        std::vector<float> b;
        for (std::size_t i = 0; i < x.size(); ++i) {
            sample->process(std::span(x).subspan(i, 1), b);
            if (i == 14999) sample->flush(b);
        }
        sample->flush(b);
        expect_same_bits(a, b);

        auto ref = ref::make(in, out);
        std::vector<float> want;
        ref->process(std::vector<float>(x.begin(), x.begin() + 15000), want);
        ref->flush(want);
        ref->process(std::vector<float>(x.begin() + 15000, x.end()), want);
        ref->flush(want);
        expect_same_bits(a, want);
    }
}

// For example, with up factor 1 and down factor 3, n = 4 inputs give ceil(4 / 3) = 2 outputs,
// those due on inputs 0 and 3.
TEST(ResamplerStream, OutputCounts) {
    for (auto [in, out] : kPairs) {
        auto r = Resampler::create(in, out);
        const auto& p = r->design();
        std::vector<float> o;
        const auto x = noise(5000, 3);
        // After n inputs exactly ceil(n * L / M) (rational) or ceil(n * out / in) outputs.
        const std::uint64_t in_rate = in, out_rate = out;
        auto want = [&](std::uint64_t n) {
            return p.variant == ResamplerVariant::RationalPolyphase
                       ? (n * p.up_factor + p.down_factor - 1) / p.down_factor
                       : (n * out_rate + in_rate - 1) / in_rate;
        };
        for (std::size_t n = 0; n < x.size(); ++n) {
            ASSERT_EQ(o.size(), want(n)) << in << "->" << out << " n=" << n;
            // outputs_for is measured from the current position: it gives the outputs the next k
            // inputs would add, checked here for k = 1 and k = 1000 after every single-sample
            // call.
            ASSERT_EQ(r->outputs_for(1), want(n + 1) - want(n));
            ASSERT_EQ(r->outputs_for(1000), want(n + 1000) - want(n));
            r->process(std::span(x).subspan(n, 1), o);
        }
        EXPECT_EQ(r->inputs_seen(), x.size());
    }
}

TEST(ResamplerStream, UpAndDownByThree) {
    auto up = Resampler::create(16000, 48000);
    std::vector<float> o;
    for (int i = 0; i < 10; ++i) {
        const float s = 0.25f;
        up->process(std::span(&s, 1), o);
        EXPECT_EQ(o.size(), 3u * (i + 1));  // three outputs per input
    }
    auto down = Resampler::create(48000, 16000);
    std::vector<float> d;
    for (int i = 0; i < 30; ++i) {
        const float s = 0.25f;
        const std::size_t before = d.size();
        down->process(std::span(&s, 1), d);
        EXPECT_EQ(d.size() - before, i % 3 == 0 ? 1u : 0u);  // outputs on inputs 0, 3, 6, ...
    }
}

// After one sample the test expects output 0 to be coefficient 0 times the sample, rounded once
// from double, so every other tap must add exactly nothing.
TEST(ResamplerStream, FirstOutputIsTheFirstCoefficientTimesTheSample) {
    for (auto [in, out] : kPairs) {
        auto r = Resampler::create(in, out);
        const float s = 0.7f;
        std::vector<float> o;
        r->process(std::span(&s, 1), o);
        ASSERT_GE(o.size(), 1u);
        EXPECT_EQ(o[0], static_cast<float>(static_cast<double>(r->coefficients()[0]) * static_cast<double>(s)));
    }
}

TEST(ResamplerStream, FlushAppendsTheTailAndDoesNotReset) {
    auto r = Resampler::create(8000, 16000);
    auto ref = ref::make(8000, 16000);
    const auto x = noise(1000, 5);
    std::vector<float> o, want;
    r->process(x, o);
    ref->process(x, want);
    // At 8000 to 16000 the tail is 424 outputs, and a second flush adds another 424, so flushing
    // does not consume or reset the history.
    EXPECT_EQ(r->flush_length(), 424u);
    std::size_t before = o.size();
    r->flush(o);
    EXPECT_EQ(o.size() - before, 424u);  // 212 zero inputs, two outputs each
    before = o.size();
    r->flush(o);
    EXPECT_EQ(o.size() - before, 424u);
    r->process(x, o);  // input after a flush continues from the zeros
    // The reference repeats the same sequence of two flushes and then more input, so the two
    // streams stay aligned.
    ref->flush(want);
    ref->flush(want);
    ref->process(x, want);
    expect_same_bits(o, want);

    // Equal rates give Passthrough: the output is the input's exact bits, and flush adds nothing.
    auto same = Resampler::create(16000, 16000);
    std::vector<float> p;
    same->process(x, p);
    same->flush(p);
    expect_same_bits(p, x);  // Passthrough: input exactly, flush nothing
    EXPECT_EQ(same->flush_length(), 0u);
}

TEST(ResamplerStream, EmptyInputChangesNothing) {
    auto r = Resampler::create(44100, 16000);
    std::vector<float> o;
    // An empty span must add no output and leave inputs_seen at zero.
    r->process({}, o);
    EXPECT_TRUE(o.empty());
    EXPECT_EQ(r->inputs_seen(), 0u);
}

TEST(ResamplerStream, NonFiniteSamplesStayInTheirOwnOutputs) {
    // A NaN sample reaches exactly the outputs whose taps cover it, as in the
    // reference; spare SIMD lanes and padding must not spread it.
    for (auto [in, out] : {Pair{48000, 16000}, Pair{16000, 48000}, Pair{44100, 16000}, Pair{48000, 16001}}) {
        auto x = noise(8000, 8);
        // Adjacent +inf and -inf make covering outputs either NaN or an infinity, depending on the
        // signs of the coefficients that meet them.
        x[3000] = std::numeric_limits<float>::infinity();
        x[3001] = -std::numeric_limits<float>::infinity();
        auto r = Resampler::create(in, out);
        auto got = run_blocks(*r, x, {777, 5, 1});
        auto ref = ref::make(in, out);
        std::vector<float> want;
        ref->process(x, want);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            // NaN never compares equal, so NaN-ness is matched first and only the remaining values
            // are compared with ==.
            ASSERT_EQ(std::isnan(got[i]), std::isnan(want[i])) << i;
            if (!std::isnan(want[i])) {
                ASSERT_EQ(got[i], want[i]) << i;
            }
        }
    }
}

namespace {

// Amplitude of frequency f in v (rate fs), by a windowed single-bin DFT.
double amplitude(const std::vector<float>& v, std::size_t from, std::size_t n, double f, double fs) {
    // A Hann window with a half-sample offset is applied; the phase uses the absolute index from +
    // i, and dividing by the window sum and doubling gives the peak amplitude, so a 0.5 sine
    // exactly at f measures about 0.5.
    double re = 0.0, im = 0.0, wsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                              static_cast<double>(n));
        const double ph = 2.0 * std::numbers::pi * f * static_cast<double>(from + i) / fs;
        re += w * v[from + i] * std::cos(ph);
        im += w * v[from + i] * std::sin(ph);
        wsum += w;
    }
    return 2.0 * std::hypot(re, im) / wsum;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t n) {
    double s = 0.0;
    // The mean square over [from, from + n) is accumulated in double before the square root.
    for (std::size_t i = from; i < from + n; ++i) s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(n));
}

}  // namespace

// A 1000 Hz tone at amplitude 0.5 must keep unity gain within 0.001 dB; the skip and len window
// uses the middle half of the output, away from start-up.
TEST(ResamplerStream, PassBandToneAtUnityGainAndStopBandToneAttenuated) {
    struct Case {
        std::uint32_t in, out;
        double stop_tone;  // above the new Nyquist (down) or the image of the pass tone (up)
    };
    for (Case c : {Case{48000, 16000, 12000.0}, Case{44100, 16000, 9000.0}, Case{48000, 16001, 11000.0},
                   Case{44100, 48000, 0.0}, Case{16000, 48000, 0.0}}) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        const std::size_t n = c.in;  // one second
        auto r = Resampler::create(c.in, c.out);
        std::vector<float> y;
        r->process(tone(n, 1000.0, c.in), y);
        const std::size_t skip = y.size() / 4, len = y.size() / 2;
        const double gain_db = 20.0 * std::log10(amplitude(y, skip, len, 1000.0, c.out) / 0.5);
        EXPECT_NEAR(gain_db, 0.0, 0.001);
        if (c.stop_tone > 0.0) {  // downsampling: the tone must (almost) vanish
            auto r2 = Resampler::create(c.in, c.out);
            std::vector<float> z;
            r2->process(tone(n, c.stop_tone, c.in), z);
            // A full-scale sine of peak 0.5 has RMS 0.5 / sqrt(2); the output's RMS must lie at
            // least 80 dB below that.
            const double att = 20.0 * std::log10((0.5 / std::sqrt(2.0)) / rms(z, skip, len));
            EXPECT_GE(att, 80.0);
        } else {  // upsampling: the image at in - 1000 Hz must be gone
            // For example, at 16000 to 48000 the image lies at 15000 Hz, below the new 24000 Hz
            // Nyquist, so it can be measured in y.
            const double img = static_cast<double>(c.in) - 1000.0;
            const double att = 20.0 * std::log10(0.5 / amplitude(y, skip, len, img, c.out));
            EXPECT_GE(att, 80.0);
        }
    }
}

TEST(ResamplerStream, DcGainIsOne) {
    for (auto [in, out] : kPairs) {
        auto r = Resampler::create(in, out);
        std::vector<float> y;
        r->process(std::vector<float>(20000, 0.5f), y);
        // After 20000 samples of 0.5 the last output must be within a relative 1e-4 of 0.5.
        EXPECT_NEAR(y[y.size() - 1], 0.5f, 0.5f * 1e-4) << in << "->" << out;
    }
}

TEST(ResamplerStream, BitExactOnOrderSensitiveInputBaselineKernels) {
    // Baseline kernels stay forced for the whole test and are released at its end; only the body
    // outputs are compared, with no flush.
    vorlume::detail::resampler_use_baseline_kernels(true);
    for (auto [in, out] : {Pair{48000, 16000}, Pair{16000, 48000}, Pair{44100, 16000}, Pair{48000, 16001}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        std::size_t targets = 0;
        const auto x = ref::order_sensitive_input(in, out, 100000, &targets);
        auto ref = ref::make(in, out);
        std::vector<float> want;
        ref->process(x, want);
        for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{0}, random_sizes(5, 3000)}) {
            auto r = Resampler::create(in, out);
            auto got = run_blocks(*r, x, sizes);
            expect_same_bits(got, want);
        }
    }
    vorlume::detail::resampler_use_baseline_kernels(false);
}

TEST(ResamplerStream, BitExactOnOrderSensitiveInput) {
    for (auto [in, out] : {Pair{48000, 16000}, Pair{16000, 48000}, Pair{44100, 16000}, Pair{44100, 48000},
                           Pair{48000, 16001}, Pair{16001, 48000}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        std::size_t targets = 0;
        // 200000 inputs must contain at least three order-sensitive targets; the splits cover a
        // single call, fixed 100s, cycling 1, 2, 3, and random sizes up to 5000.
        const auto x = ref::order_sensitive_input(in, out, 200000, &targets);
        EXPECT_GE(targets, 3u);
        auto ref = ref::make(in, out);
        std::vector<float> want;
        ref->process(x, want);
        for (const std::vector<std::size_t>& sizes :
             {std::vector<std::size_t>{0}, {100}, {1, 2, 3}, random_sizes(77, 5000)}) {
            auto r = Resampler::create(in, out);
            auto got = run_blocks(*r, x, sizes);
            expect_same_bits(got, want);
        }
    }
}

TEST(ResamplerStream, LongFiltersTakeTheirOwnPaths) {
    // 5000 -> 7: M = 5000 is too wide for K1, so every output goes through K2.
    // 43264 -> 1119: the largest accepted prototype (T = 8192); its
    // interpolated tables are too large for the double copies.
    for (auto [in, out] : {Pair{5000, 7}, Pair{43264, 1119}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        std::size_t targets = 0;
        // 800000 inputs at 5000 to 7 give about 1120 outputs; 240000 inputs at 43264 to 1119 give
        // about 6207.
        const std::size_t n = in == 5000 ? 800000 : 240000;
        const auto x = ref::order_sensitive_input(in, out, n, &targets);
        EXPECT_GE(targets, 2u);
        auto ref = ref::make(in, out);
        std::vector<float> want;
        ref->process(x, want);
        for (const std::vector<std::size_t>& sizes : {std::vector<std::size_t>{0}, random_sizes(3, 20000)}) {
            auto r = Resampler::create(in, out);
            auto got = run_blocks(*r, x, sizes);
            expect_same_bits(got, want);
        }
    }
}
