/*
 * Tests the conditioning pipeline that `ConditioningPipeline::build` assembles from channel count,
 * input and output rates and `PipelineSettings`. Format stages (downmix, resampler) run first,
 * then conditioning stages (dc, highpass, agc, limiter). `process` turns non-finite samples into
 * +0 before any stage and returns a view of the final output. `tap()` shows what the conditioning
 * stages received, or stays empty when there are none. `flush` appends the resampler tail, run
 * through conditioning, without ending the stream. Outputs are checked bit for bit against the
 * per-operation models in stage_reference.hpp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <typeinfo>
#include <vector>

#include "core/conditioning/pipeline.hpp"
#include "core/conditioning/resampler_stage.hpp"
#include "core/conditioning/stages.hpp"
#include "resampler/polyphase.hpp"
#include "stage_reference.hpp"

namespace {

using vorlume::AutomaticGainControl;
using vorlume::ConditioningPipeline;
using vorlume::DcRemoval;
using vorlume::DownmixStage;
using vorlume::EngineError;
using vorlume::HighPassCutoff;
using vorlume::HighPassFilter;
using vorlume::Limiter;
using vorlume::PipelineSettings;
using vorlume::ResamplerStage;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Names each stage by its exact dynamic type, so a subclass of a listed stage would come out as
// "?"; the list order is the order the pipeline stores its stages.
std::vector<std::string> stage_names(const ConditioningPipeline::StageList& stages) {
    std::vector<std::string> names;
    for (const auto& s : stages) {
        // typeid is taken on the referenced object rather than the smart pointer, which is what
        // yields the stage's own type instead of the pointer type.
        const auto& st = *s;
        if (typeid(st) == typeid(DownmixStage)) names.push_back("downmix");
        else if (typeid(st) == typeid(ResamplerStage)) names.push_back("resampler");
        else if (typeid(st) == typeid(DcRemoval)) names.push_back("dc");
        else if (typeid(st) == typeid(HighPassFilter)) names.push_back("highpass");
        else if (typeid(st) == typeid(AutomaticGainControl)) names.push_back("agc");
        else if (typeid(st) == typeid(Limiter)) names.push_back("limiter");
        else names.push_back("?");
    }
    return names;
}

// Turns on every conditioning stage; ChainReference builds its agc and limiter models with the
// same -18 and -1.0 values, so changing one side breaks the bit-exact comparisons.
PipelineSettings full_settings() {
    PipelineSettings s;
    s.dc_removal = true;
    s.highpass = HighPassCutoff::Hz80;
    s.agc_target_db = -18;
    s.limiter_ceiling_db = -1.0f;
    return s;
}

// Interleaved stereo at 48 kHz: DC offsets of +0.1 (left) and -0.05 (right), 440 Hz and 3 kHz
// tones, and Gaussian noise of deviation 0.02 from a seeded generator so runs repeat.
std::vector<float> noisy_stereo(std::size_t frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / 48000.0;
        // Envelope steps across thirds of the signal; for 300 frames, frames 0-99 get 0.05,
        // 100-199 get 0.8 and 200-299 get 0.002, giving the AGC quiet, loud and near-silent
        // stretches.
        const double env = i < frames / 3 ? 0.05 : (i < 2 * frames / 3 ? 0.8 : 0.002);
        v[2 * i] = static_cast<float>(0.1 + env * std::sin(2.0 * M_PI * 440.0 * t)) + noise(rng);
        v[2 * i + 1] = static_cast<float>(-0.05 + env * std::sin(2.0 * M_PI * 3000.0 * t)) + noise(rng);
    }
    return v;
}

struct BuildCase {
    const char* name;
    std::uint16_t channels;
    std::uint32_t in_rate;
    std::uint32_t out_rate;
    PipelineSettings settings;
    // Expected stage names in pipeline order: format stages first, then conditioning.
    std::vector<std::string> format;
    std::vector<std::string> conditioning;
};

TEST(ConditioningPipeline, BuildsStagesInOrderFromSettings) {
    PipelineSettings dc_only;
    dc_only.dc_removal = true;
    PipelineSettings hp100_lim;
    hp100_lim.highpass = HighPassCutoff::Hz100;
    hp100_lim.limiter_ceiling_db = 0.0f;
    PipelineSettings agc_only;
    agc_only.agc_target_db = -40;
    PipelineSettings odd_code;
    // 7 is not a named cutoff; the case below expects it to build no highpass stage at all.
    odd_code.highpass = static_cast<HighPassCutoff>(7);
    const std::vector<BuildCase> cases = {
        {"stereo_same_rate", 2, 16000, 16000, {}, {"downmix"}, {}},
        {"mono_resample", 1, 48000, 16000, {}, {"resampler"}, {}},
        {"six_channels_resample", 6, 44100, 16000, {}, {"downmix", "resampler"}, {}},
        {"mono_dc", 1, 16000, 16000, dc_only, {}, {"dc"}},
        {"full", 2, 48000, 16000, full_settings(), {"downmix", "resampler"}, {"dc", "highpass", "agc", "limiter"}},
        {"hp100_limiter", 1, 8000, 8000, hp100_lim, {}, {"highpass", "limiter"}},
        {"agc", 1, 16000, 8000, agc_only, {"resampler"}, {"agc"}},
        {"unknown_highpass_code_is_off", 2, 16000, 16000, odd_code, {"downmix"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = ConditioningPipeline::build(c.channels, c.in_rate, c.out_rate, c.settings);
        // build returns an expected holding an optional: the outer value means no error, and the
        // inner one means at least one stage was needed.
        ASSERT_TRUE(built.has_value());
        ASSERT_TRUE(built->has_value());
        const auto& p = **built;
        EXPECT_EQ(stage_names(p.format_stages()), c.format);
        EXPECT_EQ(stage_names(p.conditioning_stages()), c.conditioning);
        EXPECT_EQ(p.has_conditioning_stages(), !c.conditioning.empty());
    }
}

TEST(ConditioningPipeline, NothingNeededBuildsNothing) {
    // Mono or zero channels at equal rates with default settings needs no stage, which shows as an
    // empty optional rather than an error.
    for (std::uint16_t ch : {0, 1}) {
        auto built = ConditioningPipeline::build(ch, 16000, 16000, PipelineSettings{});
        ASSERT_TRUE(built.has_value());
        EXPECT_FALSE(built->has_value());
    }
}

TEST(ConditioningPipeline, ResamplerRefusalsBecomeResamplerUnsupported) {
    struct Case {
        std::uint32_t in, out, want_in, want_out;
    };
    // The error echoes the requested rates only when both are nonzero; 0 -> 16000 and 16000 -> 0
    // both report 0 and 0.
    for (Case c : {Case{384000, 1001, 384000, 1001}, Case{0, 16000, 0, 0}, Case{16000, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
        auto built = ConditioningPipeline::build(2, c.in, c.out, full_settings());
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), EngineError::Kind::ResamplerUnsupported);
        EXPECT_EQ(built.error().number1(), c.want_in);
        EXPECT_EQ(built.error().number2(), c.want_out);
        EXPECT_EQ(built.error().message(), "the requested sample rate conversion is not supported by the resampler");
    }
}

TEST(ConditioningPipeline, StereoDownmixOnlyLeavesTapEmpty) {
    auto built = ConditioningPipeline::build(2, 16000, 16000, PipelineSettings{});
    auto& p = **built;
    // Downmix averages each frame: (0.5, 0.25) gives 0.375 and (-1, 1) gives 0; the trailing 3.0
    // is not a whole frame and yields no output.
    auto out = p.process(std::vector<float>{0.5f, 0.25f, -1.0f, 1.0f, 3.0f});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(std::vector<float>(out->begin(), out->end()), (std::vector<float>{0.375f, 0.0f}));
    EXPECT_TRUE(p.tap().empty());
    std::vector<float> tail{9.0f};
    ASSERT_TRUE(p.flush(tail).has_value());
    // Without a resampler, flush appends nothing and leaves the existing content of the vector as
    // it was.
    EXPECT_EQ(tail, std::vector<float>{9.0f});
    EXPECT_TRUE(p.tap().empty());
}

TEST(ConditioningPipeline, NonFiniteSamplesBecomePositiveZeroBeforeFirstStage) {
    PipelineSettings dc_only;
    dc_only.dc_removal = true;
    auto built = ConditioningPipeline::build(1, 16000, 16000, dc_only);
    auto& p = **built;
    const float qnan = std::numeric_limits<float>::quiet_NaN();
    const float nan_payload = std::bit_cast<float>(0xffc01234u);  // negative NaN with a payload
    const float snan = std::numeric_limits<float>::signaling_NaN();
    const std::vector<float> in{0.5f,     qnan,        kInf, -kInf,          -0.0f, FLT_MAX,
                                -FLT_MAX, nan_payload, snan, FLT_MIN / 4.0f, 0.25f};
    // Every NaN and both infinities become +0.0, while -0.0, the float extremes and the subnormal
    // FLT_MIN/4 pass through with their bits unchanged.
    const std::vector<float> clean{0.5f, 0.0f, 0.0f, 0.0f, -0.0f, FLT_MAX, -FLT_MAX, 0.0f, 0.0f, FLT_MIN / 4.0f, 0.25f};
    auto out = p.process(in);
    ASSERT_TRUE(out.has_value());
    // Bitwise comparison, so a -0.0 where +0.0 is expected counts as a difference.
    EXPECT_EQ(ref::first_bit_difference(std::vector<float>(p.tap().begin(), p.tap().end()), clean), "");
    ref::Dc dc;
    EXPECT_EQ(ref::first_bit_difference(std::vector<float>(out->begin(), out->end()), ref::run(dc, clean)), "");
}

TEST(ConditioningPipeline, SanitisesBeforeDownmix) {
    auto built = ConditioningPipeline::build(2, 16000, 16000, PipelineSettings{});
    // The infinity is zeroed before averaging, so the first frame gives (0 + 0.5) / 2 = 0.25;
    // averaging two -0.0 keeps the sign bit.
    auto out = (*built)->process(std::vector<float>{kInf, 0.5f, -0.0f, -0.0f});
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0], 0.25f);
    EXPECT_TRUE(std::signbit((*out)[1]));
}

TEST(ConditioningPipeline, EmptyBlockGivesEmptyViewAndEmptyTap) {
    auto built = ConditioningPipeline::build(2, 48000, 16000, full_settings());
    auto& p = **built;
    ASSERT_TRUE(p.process(noisy_stereo(300, 1)).has_value());
    EXPECT_FALSE(p.tap().empty());
    // An empty block also empties the tap instead of leaving the previous block's samples in it.
    auto out = p.process({});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(p.tap().empty());
}

// Reference for the full chain: the downmix and conditioning stages written
// out per operation; the resampler is its own unit, used as is.
struct ChainReference {
    explicit ChainReference(vorlume::Resampler r) : resampler(std::move(r)) {}
    vorlume::Resampler resampler;
    ref::Dc dc;
    ref::Hpf hpf{0, 16000.0f};
    ref::Agc agc{-18, 16000.0f};
    ref::Lim lim{-1.0f, 16000.0f};

    // 48 kHz to 16 kHz, the same conversion as the pipeline under test.
    static ChainReference make() { return ChainReference(*vorlume::Resampler::create(48000, 16000)); }

    // Runs dc, highpass, agc and limiter per sample. The models keep their state between calls, so
    // consecutive calls continue one stream.
    std::vector<float> condition(const std::vector<float>& mono16k) {
        std::vector<float> out;
        for (float x : mono16k) out.push_back(lim.step(agc.step(hpf.step(dc.step(x)))));
        return out;
    }
};

TEST(ConditioningPipeline, FullChainMatchesReferenceInAnyBlocking) {
    const auto in = noisy_stereo(48000 * 2 + 77, 5);
    auto reference = ChainReference::make();
    std::vector<float> want_tap;
    // The reference takes the whole input in one call, so any difference under random blocking
    // points to state lost at block boundaries.
    reference.resampler.process(ref::downmix(in, 2), want_tap);
    const auto want = reference.condition(want_tap);

    for (unsigned seed : {0u, 1u, 2u}) {
        SCOPED_TRACE(seed);
        auto built = ConditioningPipeline::build(2, 48000, 16000, full_settings());
        auto& p = **built;
        std::vector<float> got, taps;
        std::mt19937 rng(seed);
        // Doubled below, so each block holds whole stereo frames (even sample counts); the final
        // block may be shorter.
        std::uniform_int_distribution<std::size_t> frames(0, 1500);
        std::size_t pos = 0;
        while (pos < in.size()) {
            // seed 0: one block; otherwise random whole frames, empty blocks included.
            std::size_t n = seed == 0 ? in.size() : std::min(2 * frames(rng), in.size() - pos);
            auto out = p.process(std::span<const float>(in).subspan(pos, n));
            ASSERT_TRUE(out.has_value());
            got.insert(got.end(), out->begin(), out->end());
            taps.insert(taps.end(), p.tap().begin(), p.tap().end());
            pos += n;
        }
        EXPECT_EQ(ref::first_bit_difference(got, want), "");
        EXPECT_EQ(ref::first_bit_difference(taps, want_tap), "");
    }
}

TEST(ConditioningPipeline, FlushRunsResamplerTailThroughConditioning) {
    const auto in = noisy_stereo(4800, 9);
    auto reference = ChainReference::make();
    std::vector<float> mono16k;
    reference.resampler.process(ref::downmix(in, 2), mono16k);
    // The main output is conditioned only to advance the reference models' state to where the tail
    // begins; the result is discarded.
    reference.condition(mono16k);
    std::vector<float> tail;
    reference.resampler.flush(tail);
    ASSERT_EQ(tail.size(), 212u);  // 636 zeros at 48 kHz -> 212 outputs
    const auto want = reference.condition(tail);

    auto built = ConditioningPipeline::build(2, 48000, 16000, full_settings());
    auto& p = **built;
    ASSERT_TRUE(p.process(in).has_value());
    // Sentinel proving flush appends to the caller's vector.
    std::vector<float> flushed{42.0f};
    ASSERT_TRUE(p.flush(flushed).has_value());
    ASSERT_EQ(flushed.front(), 42.0f);  // appended, not replaced
    EXPECT_EQ(ref::first_bit_difference(std::vector<float>(flushed.begin() + 1, flushed.end()), want), "");
    // After a flush, the tap holds the resampler tail that entered conditioning.
    EXPECT_EQ(ref::first_bit_difference(std::vector<float>(p.tap().begin(), p.tap().end()), tail), "");

    // The stream goes on after a flush: stage state is kept.
    const auto more = noisy_stereo(480, 10);
    std::vector<float> more16k;
    // The same reference resampler continues after its flush, mirroring the pipeline, which must
    // also keep going.
    reference.resampler.process(ref::downmix(more, 2), more16k);
    auto out = p.process(more);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(ref::first_bit_difference(std::vector<float>(out->begin(), out->end()), reference.condition(more16k)),
              "");
}

// Mono at equal rates gives conditioning stages only: the tap equals the 100 input samples, and
// flush adds nothing and clears the tap.
TEST(ConditioningPipeline, FlushWithoutFormatStagesStartsFromNothing) {
    auto settings = full_settings();
    auto built = ConditioningPipeline::build(1, 16000, 16000, settings);
    auto& p = **built;
    ASSERT_TRUE(p.format_stages().empty());
    ASSERT_TRUE(p.process(std::vector<float>(100, 0.5f)).has_value());
    EXPECT_EQ(p.tap().size(), 100u);
    std::vector<float> out;
    ASSERT_TRUE(p.flush(out).has_value());
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(p.tap().empty());
}

// Once the lists have grown to the block size, blocks reuse the same two
// buffers: the view always points into one of them.
TEST(ConditioningPipeline, SteadyBlocksReuseTheTwoWorkBuffers) {
    auto built = ConditioningPipeline::build(2, 48000, 16000, full_settings());
    auto& p = **built;
    const auto in = noisy_stereo(480 * 40, 4);
    std::vector<const float*> seen;
    for (std::size_t b = 0; b < 40; ++b) {
        // 960 samples are 480 stereo frames at 48 kHz, which the 3:1 conversion turns into 160
        // mono samples.
        auto out = p.process(std::span<const float>(in).subspan(b * 960, 960));
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->size(), 160u);
        if (b < 2) continue;  // growth happens in the first blocks
        if (std::find(seen.begin(), seen.end(), out->data()) == seen.end()) seen.push_back(out->data());
    }
    // At most two distinct data pointers across the steady blocks, meaning the work buffers are
    // not reallocated.
    EXPECT_LE(seen.size(), 2u);
    EXPECT_EQ(p.tap().size(), 160u);
}

TEST(ResamplerStage, FlushAppendsTheFilterTail) {
    // 16 kHz to 48 kHz: 10 input samples yield 30 outputs, appended after the existing 1.0 for a
    // size of 31.
    ResamplerStage stage(*vorlume::Resampler::create(16000, 48000));
    std::vector<float> out{1.0f};
    ASSERT_TRUE(stage.process(std::vector<float>(10, 0.25f), out).has_value());
    EXPECT_EQ(out.size(), 31u);
    out.clear();
    ASSERT_TRUE(stage.flush(out).has_value());
    // 636 matches the tail length the pipeline flush test expects for the opposite conversion
    // before the 3:1 reduction.
    EXPECT_EQ(out.size(), 636u);
    out.clear();
    ASSERT_TRUE(stage.flush(out).has_value());
    EXPECT_EQ(out.size(), 636u);  // not an end state
}

}  // namespace
