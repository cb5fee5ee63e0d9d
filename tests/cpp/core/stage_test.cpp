/*
 * Checks the conditioning stages (DC removal, high-pass filter, automatic gain control, limiter
 * and downmix) against the ref versions and against hand-worked values. A shared table of signals
 * goes through each stage twice, once as one block and once in random uneven blocks, and both
 * outputs must match the reference bit for bit, so stage state has to carry across calls exactly.
 * Other tests read the gain, mean-square, warm-up and hold counters the stages expose, and check
 * recovery after overflowing or non-finite samples.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/conditioning/stages.hpp"
#include "stage_reference.hpp"

namespace {

using vorlume::AutomaticGainControl;
using vorlume::ConditioningStage;
using vorlume::DcRemoval;
using vorlume::HighPassCutoff;
using vorlume::HighPassFilter;
using vorlume::Limiter;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Computed in double and rounded to float only at the end; phase is in radians.
std::vector<float> tone(std::size_t n, double freq, double fs, double amp, double phase = 0.0) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq * double(i) / fs + phase));
    }
    return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Signal {
    const char* name;
    std::vector<float> samples;
};

// Inputs that reach every branch of the stages at a 16 kHz rate.
std::vector<Signal> signal_table() {
    std::vector<Signal> t;
    t.push_back({"silence", std::vector<float>(6000, 0.0f)});
    t.push_back({"dc_offset", std::vector<float>(6000, 0.25f)});
    t.push_back({"tone", tone(8000, 440.0, 16000.0, 0.5)});
    {
        // Amplitude 3 drives the signal well past full scale, and the ±1000 and ±FLT_MAX pairs add
        // single-sample spikes; squaring FLT_MAX overflows float.
        auto peaks = tone(6000, 997.0, 16000.0, 3.0);
        peaks[100] = 1000.0f;
        peaks[101] = -1000.0f;
        peaks[2000] = FLT_MAX;
        peaks[2001] = -FLT_MAX;
        t.push_back({"clipping_peaks", peaks});
    }
    {
        // NaN and both infinities, alone and side by side, inside a 0.3-amplitude tone, so each
        // stage's handling of non-finite input is compared with the reference.
        auto v = tone(3000, 300.0, 16000.0, 0.3);
        v[10] = kNaN;
        v[500] = kInf;
        v[501] = -kInf;
        v[1200] = kNaN;
        v[1201] = kInf;
        t.push_back({"non_finite", v});
    }
    {
        std::vector<float> v(400);
        // Every third sample is +0.0 and the rest are -0.0; only a bitwise comparison tells the
        // two apart.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 3 == 0) ? 0.0f : -0.0f;
        t.push_back({"signed_zeros", v});
    }
    // Quiet talk, a loud burst (attack), then silence through hold and gate.
    t.push_back({"agc_attack_release", concat({std::vector<float>(4000, 0.0f), tone(16000, 220.0, 16000.0, 0.01),
                                               tone(8000, 523.0, 16000.0, 0.9), tone(4000, 523.0, 16000.0, 0.002),
                                               std::vector<float>(12000, 0.0f), tone(4000, 180.0, 16000.0, 0.05)})});
    // Rising then falling level: the limiter engages and lets go.
    {
        std::vector<float> v = tone(12000, 150.0, 16000.0, 1.0);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // The envelope rises linearly from 0 to 3 over the first 6000 samples and falls back
            // to 0.0005 at the last one; for example it is 1.5 at i=3000 and again at i=9000.
            double env = i < 6000 ? double(i) / 2000.0 : double(12000 - i) / 2000.0;
            v[i] = static_cast<float>(double(v[i]) * env);
        }
        t.push_back({"limiter_swell", v});
    }
    return t;
}

std::vector<float> run_stage(ConditioningStage& stage, const std::vector<float>& in) {
    std::vector<float> out;
    EXPECT_TRUE(stage.process(in, out).has_value());
    return out;
}

// Feeds the input in uneven blocks (empty blocks included) and checks that
// flush appends nothing.
std::vector<float> run_stage_blocks(ConditioningStage& stage, const std::vector<float>& in, unsigned seed) {
    // The fixed seed makes the split repeatable; lengths from 0 to 700 include zero-length calls,
    // and the last block is cut to what remains.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> len(0, 700);
    std::vector<float> out, part;
    std::size_t pos = 0;
    while (pos < in.size()) {
        std::size_t n = std::min(len(rng), in.size() - pos);
        part.clear();
        EXPECT_TRUE(stage.process(std::span<const float>(in).subspan(pos, n), part).has_value());
        // Each call must return exactly as many samples as it took, so the stages hold nothing
        // back; that is also why flush must return nothing.
        EXPECT_EQ(part.size(), n);
        out.insert(out.end(), part.begin(), part.end());
        pos += n;
    }
    std::vector<float> tail;
    EXPECT_TRUE(stage.flush(tail).has_value());
    EXPECT_TRUE(tail.empty());
    return out;
}

// Fresh stage and reference objects are built for each signal because all of them keep state; the
// one-block and many-block runs use separate stages so neither inherits the other's history. An
// empty string from first_bit_difference counts as a match.
template <typename MakeStage, typename MakeRef>
void expect_matches_reference(MakeStage make_stage, MakeRef make_ref) {
    for (const auto& sig : signal_table()) {
        SCOPED_TRACE(sig.name);
        auto ref_state = make_ref();
        const auto want = ref::run(ref_state, sig.samples);
        auto one = make_stage();
        EXPECT_EQ(ref::first_bit_difference(run_stage(*one, sig.samples), want), "") << "one block";
        auto many = make_stage();
        EXPECT_EQ(ref::first_bit_difference(run_stage_blocks(*many, sig.samples, 7), want), "") << "many blocks";
    }
}

TEST(DcRemoval, MatchesReferenceBitForBit) {
    expect_matches_reference([] { return std::make_unique<DcRemoval>(); }, [] { return ref::Dc{}; });
}

// fs is the sample rate; code is the HighPassCutoff value in the filter test and the target level
// in dBFS in the gain-control test.
struct RateCase {
    float fs;
    int code;
};

TEST(HighPassFilter, MatchesReferenceBitForBit) {
    for (RateCase rc : {RateCase{16000.0f, 0}, RateCase{16000.0f, 1}, RateCase{48000.0f, 0}, RateCase{44100.0f, 1},
                        RateCase{8000.0f, 0}}) {
        SCOPED_TRACE(testing::Message() << "fs " << rc.fs << " code " << rc.code);
        // Code 0 is Hz80 and 1 is Hz100, the same numbering ref::Hpf uses in the coefficient test
        // below.
        expect_matches_reference(
            [&] { return std::make_unique<HighPassFilter>(static_cast<HighPassCutoff>(rc.code), rc.fs); },
            [&] { return ref::Hpf(rc.code, rc.fs); });
    }
}

TEST(HighPassFilter, CoefficientsFromCornerLiteral) {
    // The 80 Hz corner uses the literal 502.65485f, not (float)(2*pi*80).
    const HighPassFilter f(HighPassCutoff::Hz80, 16000.0f);
    const ref::Hpf r(0, 16000.0f);
    // bit_cast compares exact bit patterns, so a last-place rounding difference fails here even
    // where EXPECT_FLOAT_EQ's few-ULP tolerance would pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f.coefficients().b1), std::bit_cast<std::uint32_t>(r.b1));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f.coefficients().a1), std::bit_cast<std::uint32_t>(r.a1));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f.coefficients().a2), std::bit_cast<std::uint32_t>(r.a2));
    const HighPassFilter f100(HighPassCutoff::Hz100, 16000.0f);
    const ref::Hpf r100(1, 16000.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(f100.coefficients().a1), std::bit_cast<std::uint32_t>(r100.a1));
    EXPECT_NE(f.coefficients().a1, f100.coefficients().a1);
}

TEST(HighPassFilter, ConstantInputSettlesToZero) {
    for (auto corner : {HighPassCutoff::Hz80, HighPassCutoff::Hz100}) {
        HighPassFilter f(corner, 16000.0f);
        auto out = run_stage(f, std::vector<float>(16000, 0.5f));
        // The filter starts from rest, so its first output is just b0 times the input.
        EXPECT_FLOAT_EQ(out.front(), 0.5f * f.coefficients().b0);
        EXPECT_LT(std::fabs(out.back()), 5e-5f);  // float rounding leaves a tiny residue
    }
}

TEST(AutomaticGainControl, MatchesReferenceBitForBit) {
    for (RateCase rc : {RateCase{16000.0f, -20}, RateCase{16000.0f, -3}, RateCase{16000.0f, -40},
                        RateCase{48000.0f, -18}, RateCase{44100.0f, -25}}) {
        SCOPED_TRACE(testing::Message() << "fs " << rc.fs << " target " << rc.code);
        expect_matches_reference(
            [&] { return std::make_unique<AutomaticGainControl>(static_cast<std::int8_t>(rc.code), rc.fs); },
            [&] { return ref::Agc(rc.code, rc.fs); });
    }
}

TEST(Limiter, MatchesReferenceBitForBit) {
    for (auto [fs, db] : {std::pair{16000.0f, 0.0f}, std::pair{16000.0f, -3.0f}, std::pair{48000.0f, -1.5f},
                          std::pair{44100.0f, -0.1f}}) {
        SCOPED_TRACE(testing::Message() << "fs " << fs << " ceiling " << db);
        expect_matches_reference([&] { return std::make_unique<Limiter>(db, fs); }, [&] { return ref::Lim(db, fs); });
    }
}

TEST(Downmix, MatchesReferenceBitForBit) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // 5987 samples leave a partial last frame for every channel count tested above one (remainders
    // of 1, 2, 5 and 2 for 2, 3, 6 and 7 channels).
    std::vector<float> in(6 * 997 + 5);
    for (auto& v : in) v = u(rng);
    in[0] = -0.0f;  // first frame of 2: -0.0, -0.0
    in[1] = -0.0f;
    // Sums that overflow, subnormal halves and an infinity, in the
    // vector lanes of a stereo downmix and in its scalar tail.
    const float specials[] = {3e38f, 3e38f, 1e-45f, 1e-45f, INFINITY, 1.0f, -3e38f, -1e-45f, 0.5f, 2.0f};
    // The specials are written forward from index 2 and backward from the last sample, so they are
    // paired differently at the start and at the tail.
    for (std::size_t i = 0; i < std::size(specials); ++i) {
        in[2 + i] = specials[i];
        in[in.size() - 1 - i] = specials[i];
    }
    // With 0 and 1 the samples pass through unchanged, as the next test shows; the other counts
    // average frames of that size.
    for (unsigned ch : {0u, 1u, 2u, 3u, 6u, 7u}) {
        SCOPED_TRACE(ch);
        auto got = vorlume::downmix_to_mono(in, static_cast<std::uint16_t>(ch));
        EXPECT_EQ(ref::first_bit_difference(got, ref::downmix(in, ch)), "");
        vorlume::DownmixStage stage(static_cast<std::uint16_t>(ch));
        std::vector<float> out;
        ASSERT_TRUE(stage.process(in, out).has_value());
        EXPECT_EQ(ref::first_bit_difference(out, got), "");
    }
}

TEST(Downmix, FrameCountsAndNegativeZero) {
    const std::vector<float> five{1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    // {1,2} averages to 1.5 and {3,4} to 3.5, and the lone 5 is dropped; a single sample at two
    // channels yields no frame.
    EXPECT_EQ(vorlume::downmix_to_mono(five, 2), (std::vector<float>{1.5f, 3.5f}));
    EXPECT_TRUE(vorlume::downmix_to_mono(std::vector<float>{1.0f}, 2).empty());
    EXPECT_EQ(vorlume::downmix_to_mono(five, 1), five);
    EXPECT_EQ(vorlume::downmix_to_mono(five, 0), five);
    // Three -0.0 values average to -0.0 and keep the sign, while -0.0 plus +0.0 sums to +0.0 under
    // round-to-nearest.
    auto nz = vorlume::downmix_to_mono(std::vector<float>{-0.0f, -0.0f, -0.0f}, 3);
    ASSERT_EQ(nz.size(), 1u);
    EXPECT_TRUE(std::signbit(nz[0]));
    auto mixed = vorlume::downmix_to_mono(std::vector<float>{-0.0f, 0.0f}, 2);
    EXPECT_FALSE(std::signbit(mixed[0]));
}

TEST(DcRemoval, ConstantFromRestDecays) {
    DcRemoval dc;
    auto out = run_stage(dc, std::vector<float>(2000, 0.5f));
    // From rest, a constant decays by a factor of 0.995 per sample: 0.5, then 0.4975, then
    // 0.4950125, which is 0.990025 × 0.5.
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.5f * 0.995f);
    EXPECT_EQ(out[2], (0.5f * 0.995f) * 0.995f);
    EXPECT_NEAR(out[2], 0.990025f * 0.5f, 1e-6f);
    // After 2000 samples about 0.5 × 0.995^1999 ≈ 2.2e-5 remains, which is under 5e-5 and still
    // positive.
    EXPECT_LT(out.back(), 0.5f * 0.0001f);
    EXPECT_GT(out.back(), 0.0f);
}

TEST(AutomaticGainControl, SilenceKeepsUnityGain) {
    AutomaticGainControl agc(-20, 16000.0f);
    auto out = run_stage(agc, std::vector<float>(32000, 0.0f));
    // Two seconds of silence leave the gain at exactly 1, every output at +0.0 bits, and the
    // 1600-count warm-up untouched, so silence does not count toward warm-up.
    EXPECT_EQ(agc.gain(), 1.0f);
    for (float v : out) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    EXPECT_EQ(agc.warmup_left(), 1600u);
}

TEST(AutomaticGainControl, FirstSampleUnchangedAndMeanSquareIsItsSquare) {
    for (float x : {0.3f, -0.75f, 1e-3f, 5.0f}) {
        AutomaticGainControl agc(-12, 16000.0f);
        std::vector<float> out;
        ASSERT_TRUE(agc.process(std::vector<float>{x}, out).has_value());
        EXPECT_EQ(out[0], x);
        EXPECT_EQ(agc.mean_square(), x * x);
    }
}

TEST(AutomaticGainControl, HoldsThenFreezesBelowGate) {
    AutomaticGainControl agc(-20, 16000.0f);
    run_stage(agc, tone(8000, 300.0, 16000.0, 0.1));
    // After a 0.1-amplitude tone the hold counter is full at 3200, which is 0.2 s at 16 kHz.
    EXPECT_EQ(agc.hold_left(), 3200u);
    // Silence: the mean square decays to the gate, then 3200 more updates happen.
    std::vector<float> out;
    std::size_t samples = 0;
    float last_gain = agc.gain();
    std::size_t updates_after_gate = 0;
    bool gated = false;
    while (samples < 16000 * 10) {
        out.clear();
        ASSERT_TRUE(agc.process(std::vector<float>{0.0f}, out).has_value());
        ++samples;
        // 0.0031622776 is 10^(-50/20), so the gate is an RMS level of -50 dBFS; feeding one sample
        // per call lets each gain change be counted.
        if (!gated && std::sqrt(agc.mean_square()) <= 0.0031622776f) gated = true;
        if (gated && agc.gain() != last_gain) ++updates_after_gate;
        last_gain = agc.gain();
        // The loop stops once the hold has run out after gating; the 10 s cap only bounds the loop
        // if the gate is never reached.
        if (gated && agc.hold_left() == 0) break;
    }
    ASSERT_TRUE(gated);
    EXPECT_EQ(agc.hold_left(), 0u);
    // The sample that reaches the gate and the 3199 after it still update
    // the gain (it keeps rising toward the target, so each update shows).
    EXPECT_EQ(updates_after_gate, 3200u);
    const float frozen = agc.gain();
    run_stage(agc, std::vector<float>(16000, 0.0f));
    EXPECT_EQ(agc.gain(), frozen);
}

TEST(AutomaticGainControl, QuietToneReachesTargetWithinRiseLimit) {
    const float fs = 16000.0f;
    AutomaticGainControl agc(-20, fs);
    // -40 dBFS RMS tone: amplitude 0.01 * sqrt(2).
    const double amp = 0.01 * std::sqrt(2.0);
    std::vector<float> in = tone(16000 * 8, 250.0, fs, amp);
    std::vector<float> out;
    std::vector<float> gains;
    // Each 160-sample block is 10 ms, so 100 entries in gains span one second and 8 s of tone
    // gives 800 entries.
    for (std::size_t i = 0; i < in.size(); i += 160) {
        out.clear();
        ASSERT_TRUE(agc.process(std::span<const float>(in).subspan(i, 160), out).has_value());
        gains.push_back(agc.gain());
    }
    // After warm-up (1600 updates = 10 blocks) the rise is at most 6 dB/s.
    for (std::size_t b = 20; b + 100 < gains.size(); ++b) {
        const double rise_db = 20.0 * std::log10(double(gains[b + 100]) / double(gains[b]));
        ASSERT_LE(rise_db, 6.0 + 1e-3) << "block " << b;
    }
    // Near the -20 dBFS target at the end: 20 dB of gain, give or take 1 dB.
    const double final_db = 20.0 * std::log10(double(gains.back()));
    EXPECT_NEAR(final_db, 20.0, 1.0);
}

TEST(Limiter, RunOfTwoIsHeldAtCeiling) {
    Limiter lim(0.0f, 16000.0f);
    auto out = run_stage(lim, std::vector<float>(400, 2.0f));
    for (float v : out) ASSERT_LE(std::fabs(v), 1.0f);
    // A 0 dB ceiling is 1.0, so with a steady input of 2.0 the gain settles at 0.5.
    EXPECT_EQ(out[0], 1.0f);  // clamped while the gain is still falling
    EXPECT_NEAR(lim.gain(), 0.5f, 1e-6f);
    float prev = 1.0f;
    Limiter lim2(0.0f, 16000.0f);
    for (int i = 0; i < 20; ++i) {
        // With one sample per call, the gain still drops on each of 20 calls, so the attack is
        // spread over samples and its state survives between calls.
        run_stage(lim2, std::vector<float>{2.0f});
        EXPECT_LT(lim2.gain(), prev);
        prev = lim2.gain();
    }
}

TEST(Limiter, NaNGivesPositiveZeroAndPullsGainTowardOne) {
    Limiter lim(-3.0f, 16000.0f);
    // Fifty samples at 2.0 first pull the gain below 1 against the -3 dB ceiling.
    run_stage(lim, std::vector<float>(50, 2.0f));
    const float before = lim.gain();
    auto out = run_stage(lim, std::vector<float>{kNaN, -kNaN});
    // Both NaN signs come out as +0.0 bits, and the gain then moves back up.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), 0u);
    EXPECT_GT(lim.gain(), before);
}

// A single absurd (but finite) sample must not leave a stage producing NaN
// or Inf for the rest of the stream.
TEST(Stages, RecoverFromOverflowingSample) {
    std::vector<float> in = tone(4000, 200.0, 16000.0, 0.2);
    in[100] = FLT_MAX;
    in[101] = -FLT_MAX;
    // 3e19 squared is 9e38, past FLT_MAX (about 3.4e38), so a float mean square overflows on it
    // just as on ±FLT_MAX.
    in[102] = 3e19f;
    std::vector<std::unique_ptr<ConditioningStage>> stages;
    stages.push_back(std::make_unique<DcRemoval>());
    stages.push_back(std::make_unique<HighPassFilter>(HighPassCutoff::Hz80, 16000.0f));
    stages.push_back(std::make_unique<AutomaticGainControl>(-20, 16000.0f));
    for (auto& s : stages) {
        auto out = run_stage(*s, in);
        // Checking starts at index 200, about 100 samples after the spikes, which leaves room for
        // a transient before every value must be finite.
        for (std::size_t i = 200; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << "index " << i;
        }
    }
    // A second gain-control run checks that its internal gain and mean square also end finite, not
    // just its output.
    AutomaticGainControl agc(-20, 16000.0f);
    run_stage(agc, in);
    EXPECT_TRUE(std::isfinite(agc.gain()));
    EXPECT_TRUE(std::isfinite(agc.mean_square()));
}

}  // namespace
