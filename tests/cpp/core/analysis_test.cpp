// Whole-recording analysis: frame times and speech flags, segment merging by
// hold-off, the feed it scores (stand-in model that echoes each window's
// last sample), failures, and the real Silero model on a spoken sentence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/offline/analysis.hpp"
#include "core/offline/wav.hpp"
#include "ort_test_support.hpp"
#include "wav_samples.hpp"

namespace vorlume {
namespace {

namespace fs = std::filesystem;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

VadFrame frame(std::size_t j, bool speech, double step = 0.032) {
    return VadFrame{step * static_cast<double>(j), step * static_cast<double>(j + 1), speech ? 1.0f : 0.0f, speech};
}

// Frames of a pattern such as "SS..S": S speech, anything else not.
std::vector<VadFrame> frames_of(const std::string& pattern) {
    std::vector<VadFrame> frames;
    for (std::size_t j = 0; j < pattern.size(); ++j) frames.push_back(frame(j, pattern[j] == 'S'));
    return frames;
}

std::vector<std::pair<double, double>> spans(const std::vector<SpeechSegment>& segments) {
    std::vector<std::pair<double, double>> out;
    for (const auto& s : segments) out.emplace_back(s.start, s.end);
    return out;
}

// analysis_window gives 512 samples at 16000 Hz, 256 at 8000 Hz and 0 for a rate it has no window
// for, such as 48000. Both supported rates give the same step, 512/16000 = 256/8000 = 0.032 s, so
// one loop checks both.
TEST(AnalysisFrames, TimesAndSpeechFlags) {
    EXPECT_EQ(analysis_window(16000), 512u);
    EXPECT_EQ(analysis_window(8000), 256u);
    EXPECT_EQ(analysis_window(48000), 0u);

    // Around a threshold of 0.5: 0.49999997f is the float just below it, and NaN stands for a
    // window the model could not score.
    const std::vector<float> p{0.2f, 0.5f, kNaN, 0.49999997f, 1.0f};
    for (const std::uint32_t rate : {16000u, 8000u}) {
        const auto frames = frames_from_probabilities(p, analysis_window(rate), rate, 0.5f);
        ASSERT_EQ(frames.size(), p.size());
        const double step = static_cast<double>(analysis_window(rate)) / static_cast<double>(rate);
        // Exact equality: the test relies on the division giving the same double as the literal
        // 0.032.
        EXPECT_EQ(step, 0.032);
        for (std::size_t j = 0; j < frames.size(); ++j) {
            // Each frame's times are compared exactly with step * j, so they must come from that
            // product and not from adding step again and again, which would drift by an ulp. Each
            // end must also equal the next start.
            EXPECT_EQ(frames[j].start, step * static_cast<double>(j));
            EXPECT_EQ(frames[j].end, step * static_cast<double>(j + 1));
            if (j + 1 < frames.size()) {
                EXPECT_EQ(frames[j].end, frames[j + 1].start);
            }
        }
        // Only near-equality here, since 0.032 * 2 and 0.032 * 3 need not be the same doubles as
        // the literals 0.064 and 0.096.
        EXPECT_DOUBLE_EQ(frames[2].start, 0.064);
        EXPECT_DOUBLE_EQ(frames[2].end, 0.096);
        EXPECT_EQ(frames[0].probability, 0.2f);
        EXPECT_TRUE(std::isnan(frames[2].probability));
        // The threshold is inclusive: 0.5 and 1.0 are speech, while 0.2, NaN and 0.49999997 are
        // not. NaN keeps its value in the frame and only its flag is false.
        const bool speech[] = {false, true, false, false, true};
        for (std::size_t j = 0; j < frames.size(); ++j) EXPECT_EQ(frames[j].is_speech, speech[j]) << j;
    }
}

// Silent frames between two speech frames form a gap of 0.032 s each. A gap up to the hold-off
// joins the two speech frames into one segment; a longer gap splits them. The table's numbers:
// nine frames give 0.288 s against 300 ms and join, ten give 0.32 s and split. With a hold-off of
// 0, adjacent speech frames ("SS") still join, but one silent frame splits. For 33 ms, one frame
// (0.032 s) still joins.
TEST(AnalysisSegments, HoldoffDecidesWhereSpeechSplits) {
    struct Case {
        const char* pattern;
        std::uint32_t holdoff_ms;
        std::vector<std::pair<std::size_t, std::size_t>> segments;  // first and last speech frame
    };
    const Case cases[] = {
        {"", 300, {}},
        {"....", 300, {}},
        {"..S..", 300, {{2, 2}}},
        {"SS", 0, {{0, 1}}},
        {"S.S", 0, {{0, 0}, {2, 2}}},
        {"S.........S", 300, {{0, 10}}},            // 9 frames (0.288 s) apart: joined
        {"S..........S", 300, {{0, 0}, {11, 11}}},  // 10 frames (0.32 s): split
        {"S.S", 33, {{0, 2}}},
        {"S...S", 100, {{0, 4}}},  // 0.096 s apart
        {"S....S..........SS..", 100, {{0, 0}, {5, 5}, {16, 17}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << '"' << c.pattern << "\" " << c.holdoff_ms);
        const auto frames = frames_of(c.pattern);
        std::vector<std::pair<double, double>> expected;
        // A segment runs from the start of its first speech frame to the end of its last one.
        for (const auto& [first, last] : c.segments) expected.emplace_back(frames[first].start, frames[last].end);
        EXPECT_EQ(spans(merge_speech_segments(frames, c.holdoff_ms)), expected);
    }
}

// ---------------------------------------------------------------------------
// Through a file source, scored by a stand-in model whose probability is the
// last sample of each window.

fs::path echo_model() { return testing::fixture("sil_last.onnx"); }

// The detector settings load the real ONNX Runtime library at 16000 Hz. The real-model test
// overrides the rate for its own detector.
VadConfig vad_config(const fs::path& model, float threshold = 0.5f) {
    VadConfig vad;
    vad.model_path = model;
    vad.ort_library_path = testing::real_ort_library();
    vad.sample_rate = 16000;
    vad.threshold = threshold;
    return vad;
}

// Defaults are a 0.5 threshold and a 300 ms hold-off, which the segment expectations below depend
// on.
FileConfig config_at(std::uint32_t rate, const fs::path& model, float threshold = 0.5f,
                     std::uint32_t holdoff_ms = 300) {
    FileConfig config;
    config.sample_rate = rate;
    config.vad = vad_config(model, threshold);
    config.vad_holdoff_ms = holdoff_ms;
    return config;
}

// A refused source becomes an exception, which fails the test with the engine's message. This lets
// sources be built inline inside analyze calls.
FileSource make(const std::vector<float>& samples, std::uint32_t in_rate, FileConfig config) {
    auto source = FileSource::create(SampleBuffer(samples.begin(), samples.end()), in_rate, 1, std::move(config));
    if (!source) throw std::runtime_error(source.error().message());
    return std::move(*source);
}

// Silence whose windows end in the given values.
std::vector<float> windows_ending_in(const std::vector<float>& last, std::size_t window, std::size_t extra = 0) {
    // Example: last = {0.25, 0.75, 0.5}, window 512, extra 64 gives 1600 zeros, with samples 511,
    // 1023 and 1535 set and 1536..1599 set to 1.0.
    std::vector<float> samples(last.size() * window + extra, 0.0f);
    for (std::size_t k = 0; k < last.size(); ++k) samples[k * window + window - 1] = last[k];
    // The trailing partial window is filled with 1.0, so a frame scored from it would show up as
    // probability 1. With extra 0 the range is empty.
    std::fill(samples.end() - static_cast<std::ptrdiff_t>(extra), samples.end(), 1.0f);
    return samples;
}

std::vector<float> probabilities(const AnalysisReport& report) {
    std::vector<float> p;
    for (const auto& f : report.frames) p.push_back(f.probability);
    return p;
}

// Asking for analysis without detector settings is refused with VadNotConfigured, even when DC
// removal gives the source a feed.
TEST(Analysis, WithoutSileroConfigurationNothingIsLoaded) {
    for (const bool dc : {false, true}) {
        FileConfig config;
        config.dc_removal = dc;  // a feed exists, but no detector settings
        auto source = FileSource::create(SampleBuffer(2000, 0.1f), 16000, 1, std::move(config));
        ASSERT_TRUE(source.has_value());
        auto r = FileSource::analyze(std::move(*source));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::VadNotConfigured);
        EXPECT_EQ(r.error().message(), "analysis requires VAD; construct the File with a vad configuration");
    }
}

TEST(Analysis, OneBlockGivesThreeWindows) {
    VORLUME_REQUIRE_REAL_ORT();
    // 1600 samples: three windows of 512; the last 64 samples (all 1.0) are not scored.
    auto r = FileSource::analyze(
        make(windows_ending_in({0.25f, 0.75f, 0.5f}, 512, 64), 16000, config_at(16000, echo_model())));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->frames.size(), 3u);
    EXPECT_EQ(probabilities(*r), (std::vector<float>{0.25f, 0.75f, 0.5f}));
    EXPECT_EQ(r->frames[0].start, 0.0);
    EXPECT_DOUBLE_EQ(r->frames[0].end, 0.032);
    EXPECT_DOUBLE_EQ(r->frames[1].end, 0.064);
    EXPECT_DOUBLE_EQ(r->frames[2].end, 0.096);
    EXPECT_FALSE(r->frames[0].is_speech);
    EXPECT_TRUE(r->frames[1].is_speech);
    // Frames 1 and 2 are adjacent speech frames, so they form one segment and frame 0 is left out.
    EXPECT_TRUE(r->frames[2].is_speech);  // 0.5 >= 0.5
    ASSERT_EQ(r->segments.size(), 1u);
    EXPECT_EQ(r->segments[0].start, r->frames[1].start);
    EXPECT_EQ(r->segments[0].end, r->frames[2].end);
}

// Says "interrupted" from its `after`-th question on.
class InterruptAfter final : public BlockingRegion {
public:
    // interrupted() counts every question in `asked` and answers true from the `after`-th one on.
    // Example: after = 2 answers false, then true.
    explicit InterruptAfter(int after) : after_(after) {}
    void leave() override {}
    void enter() override {}
    bool interrupted() override { return ++asked >= after_; }
    int asked = 0;

private:
    int after_;
};

TEST(Analysis, AnInterruptedAnalysisEndsBetweenFillSteps) {
    VORLUME_REQUIRE_REAL_ORT();
    // Ten blocks of 1600 samples; each fill step takes one and scores the
    // whole windows it completes (3, 3, 3, 4, 3, ...).
    const std::vector<float> audio(16000, 0.25f);
    for (const int after : {1, 2, 1000}) {
        SCOPED_TRACE(after);
        InterruptAfter region(after);
        auto r = FileSource::analyze(make(audio, 16000, config_at(16000, echo_model())), &region);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        // The interruption is asked for only after a fill step, never before the first one. after
        // = 1 stops after the first block of 1600, which holds three whole windows (1536). after =
        // 2 stops at 3200 samples, which hold six windows (3072). after = 1000 never stops and
        // scores all 31 windows of 16000 samples (15872), asking once per block.
        const std::size_t expected = after == 1 ? 3u : after == 2 ? 6u : 16000u / 512u;
        EXPECT_EQ(r->frames.size(), expected);
        EXPECT_EQ(region.asked, after == 1000 ? 10 : after);
    }
}

TEST(Analysis, EightKilohertzUsesWindowsOf256) {
    VORLUME_REQUIRE_REAL_ORT();
    const std::vector<float> last{0.9f, 0.1f, 0.0f, 0.6f, 0.7f};
    // 5 * 256 + 255 samples at 8000 Hz. The 255 trailing ones never make a window, and five frames
    // end at 5 * 0.032 = 0.16 s.
    auto r = FileSource::analyze(make(windows_ending_in(last, 256, 255), 8000, config_at(8000, echo_model())));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(probabilities(*r), last);
    EXPECT_DOUBLE_EQ(r->frames.back().end, 0.16);
    // 0.064 s of silence between the speech frames is within the 300 ms hold-off.
    ASSERT_EQ(r->segments.size(), 1u);
    // Frame 0 (0.9) starts the segment at 0.0. Frames 3 and 4 (0.6 and 0.7) end it.
    EXPECT_EQ(r->segments[0].start, 0.0);
    EXPECT_EQ(r->segments[0].end, r->frames[4].end);
}

TEST(Analysis, HoldoffOfTheSourceSplitsSegments) {
    VORLUME_REQUIRE_REAL_ORT();
    const std::vector<float> last{0.9f, 0.1f, 0.9f, 0.9f};
    // With a zero hold-off, the single silent frame 1 splits frame 0 from frames 2 and 3, which
    // touch and stay together.
    auto r = FileSource::analyze(make(windows_ending_in(last, 512), 16000, config_at(16000, echo_model(), 0.5f, 0)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->segments.size(), 2u);
    EXPECT_EQ(r->segments[0].end, r->frames[0].end);
    EXPECT_EQ(r->segments[1].start, r->frames[2].start);
    EXPECT_EQ(r->segments[1].end, r->frames[3].end);
}

TEST(Analysis, ThresholdEnds) {
    VORLUME_REQUIRE_REAL_ORT();
    const std::vector<float> last{0.0f, 1.0f, 0.99999994f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    // Threshold 0: every frame is speech, one segment over the whole span.
    auto all = FileSource::analyze(make(windows_ending_in(last, 512), 16000, config_at(16000, echo_model(), 0.0f)));
    ASSERT_TRUE(all.has_value()) << all.error().message();
    ASSERT_EQ(all->frames.size(), last.size());
    for (const auto& f : all->frames) EXPECT_TRUE(f.is_speech);
    ASSERT_EQ(all->segments.size(), 1u);
    EXPECT_EQ(all->segments[0].start, 0.0);
    EXPECT_EQ(all->segments[0].end, all->frames.back().end);

    // Threshold 1: only exact 1.0; frames 1 and 12 have 10 frames (0.32 s) between them.
    auto ones = FileSource::analyze(make(windows_ending_in(last, 512), 16000, config_at(16000, echo_model(), 1.0f)));
    ASSERT_TRUE(ones.has_value()) << ones.error().message();
    // 0.99999994f, the float just below 1, is not speech at threshold 1.
    for (std::size_t j = 0; j < last.size(); ++j) EXPECT_EQ(ones->frames[j].is_speech, last[j] == 1.0f) << j;
    EXPECT_EQ(spans(ones->segments),
              (std::vector<std::pair<double, double>>{{ones->frames[1].start, ones->frames[1].end},
                                                      {ones->frames[12].start, ones->frames[12].end}}));
}

TEST(Analysis, ResampledFeedIncludesTheConverterTail) {
    VORLUME_REQUIRE_REAL_ORT();
    // Just short of 14 windows at 16000 Hz before the tail; the tail completes the 14th.
    std::vector<float> input(3 * 14 * 512 - 30);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f + 0.4f * std::sin(static_cast<float>(i) * 0.003f);
    auto r = FileSource::analyze(make(input, 48000, config_at(48000, echo_model())));
    ASSERT_TRUE(r.has_value()) << r.error().message();

    auto converter = Resampler::create(48000, 16000);
    ASSERT_TRUE(converter.has_value());
    std::vector<float> feed;
    converter->process(input, feed);
    ASSERT_LT(feed.size(), 14u * 512u);
    converter->flush(feed);
    ASSERT_GE(feed.size(), 14u * 512u);
    std::vector<float> expected;
    // The expected scores come from converting the same input with a fresh converter, processing
    // then flushing, and taking the last sample of each whole window, with negative samples scored
    // as 0.
    for (std::size_t at = 0; at + 512 <= feed.size(); at += 512) expected.push_back(std::max(0.0f, feed[at + 511]));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(probabilities(*r), expected);
}

TEST(Analysis, ShorterThanOneWindowGivesNothing) {
    VORLUME_REQUIRE_REAL_ORT();
    // 511 samples are one short of a 512 window, so the analysis succeeds with no frames and no
    // segments.
    auto r = FileSource::analyze(make(std::vector<float>(511, 1.0f), 16000, config_at(16000, echo_model())));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->frames.empty());
    EXPECT_TRUE(r->segments.empty());
}

TEST(Analysis, ContinuesFromWhereReadsLeftOff) {
    VORLUME_REQUIRE_REAL_ORT();
    std::vector<float> samples(5120, 0.0f);
    // A score of 0.9 in the first window would appear only if the analysis rescanned audio a
    // reader had already taken.
    samples[511] = 0.9f;  // in the part a reader took: never scored here
    // Windows counted from sample 3200, where the untaken feed begins.
    const std::vector<float> expected{0.25f, 0.5f, 0.75f};
    for (std::size_t k = 0; k < expected.size(); ++k) samples[3200 + 512 * k + 511] = expected[k];
    FileSource source = make(samples, 16000, config_at(16000, echo_model()));
    ASSERT_TRUE(source.fill().has_value());
    (void)source.take_output(FILE_CHUNK_SAMPLES);
    ASSERT_TRUE(source.fill().has_value());
    (void)source.take_output(FILE_CHUNK_SAMPLES);
    // Two fill and take cycles leave 3200 feed samples, which a reader takes here. The third fill
    // queues 1600 more that no one takes.
    auto feed = source.take_vad_input();  // what a reader scored
    ASSERT_TRUE(feed.has_value());
    EXPECT_EQ(feed->size(), 3200u);
    ASSERT_TRUE(source.fill().has_value());  // 1600 more, queued and not taken
    ASSERT_EQ(source.vad_queued(), 1600u);

    auto r = FileSource::analyze(std::move(source));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // 5120 - 3200 = 1920 samples remain, three windows of 512 with 384 left over. Frame times
    // restart at 0.0 from where the analysis begins.
    EXPECT_EQ(probabilities(*r), expected);  // 1920 samples left: three windows, 384 unscored
    EXPECT_EQ(r->frames[0].start, 0.0);
}

TEST(Analysis, EndedSourceScoresNothing) {
    VORLUME_REQUIRE_REAL_ORT();
    // One fill of 1000 samples ends the source. The 1000 queued samples would hold one window, yet
    // none is scored.
    FileSource source = make(std::vector<float>(1000, 1.0f), 16000, config_at(16000, echo_model()));
    ASSERT_TRUE(source.fill().has_value());
    ASSERT_TRUE(source.ended());
    EXPECT_EQ(source.vad_queued(), 1000u);  // queued, but never scored
    auto r = FileSource::analyze(std::move(source));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->frames.empty());
    EXPECT_TRUE(r->segments.empty());
}

TEST(Analysis, DetectorErrorsPassThrough) {
    VORLUME_REQUIRE_REAL_ORT();
    // A model that cannot be loaded returns its VadModelLoadFailed error unchanged, carrying the
    // requested path.
    auto r = FileSource::analyze(make(std::vector<float>(2000), 16000, config_at(16000, "/nonexistent/silero.onnx")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::VadModelLoadFailed);
    EXPECT_EQ(r.error().path(), "/nonexistent/silero.onnx");
}

TEST(Analysis, FillErrorEndsTheAnalysis) {
    VORLUME_REQUIRE_REAL_ORT();
    FileConfig config = config_at(16000, echo_model());
    // Enabling denoise with this fixture model makes a fill step fail with OnnxBackendFailed. The
    // analysis ends on that error rather than returning a partial report.
    config.denoise = true;
    config.denoise_model_path = (testing::source_dir() / "tests/fixtures/fastenhancer/fe_no_cache2.onnx").string();
    config.ort_library_path = testing::real_ort_library().string();
    auto r = FileSource::analyze(make(std::vector<float>(8000, 0.1f), 16000, std::move(config)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
}

TEST(Analysis, ScoringErrorsPassThrough) {
    VORLUME_REQUIRE_REAL_ORT();
    // This stand-in fails every window whose last sample is 0.
    auto r = FileSource::analyze(
        make(windows_ending_in({3.0f, 0.0f}, 512), 16000, config_at(16000, testing::fixture("sil_gate.onnx"))));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
}

// ---------------------------------------------------------------------------
// The real model

TEST(Analysis, RealModelOnASpokenSentence) {
    VORLUME_REQUIRE_REAL_ORT();
    for (const char* name : {"speech_16000.wav", "speech_8000.wav"}) {
        SCOPED_TRACE(name);
        const fs::path path = testing::fixture(name);
        VORLUME_REQUIRE_FILE(path);
        auto wav = read_wav_file(path.string());
        ASSERT_TRUE(wav.has_value()) << wav.error().message();
        const std::uint32_t rate = wav->sample_rate;
        const std::vector<float> audio(wav->samples.begin(), wav->samples.end());

        // The file's own rate is used, 16000 or 8000, so no converter stands between the audio and
        // the detector.
        auto r = FileSource::analyze(make(audio, rate, config_at(rate, testing::silero_model())));
        ASSERT_TRUE(r.has_value()) << r.error().message();

        // The same windows scored one by one by a detector of our own.
        auto direct = SileroVad::create([&] {
            VadConfig c = vad_config(testing::silero_model());
            c.sample_rate = rate;
            return c;
        }());
        ASSERT_TRUE(direct.has_value()) << direct.error().message();
        const std::size_t w = direct->window();
        std::vector<float> expected;
        // Only whole windows are scored. A trailing partial window gets no frame, matching the
        // analysis.
        for (std::size_t at = 0; at + w <= audio.size(); at += w) {
            auto p = direct->process(std::span<const float>(audio).subspan(at, w));
            ASSERT_TRUE(p.has_value());
            expected.push_back(p->probability);
        }
        EXPECT_EQ(probabilities(*r), expected);

        // A sentence: some speech, some not, and segments inside the recording.
        const auto speech = std::count_if(r->frames.begin(), r->frames.end(),
                                          [](const VadFrame& f) { return f.is_speech; });
        EXPECT_GT(speech, 0);
        EXPECT_LT(static_cast<std::size_t>(speech), r->frames.size());
        ASSERT_FALSE(r->segments.empty());
        for (std::size_t i = 0; i < r->segments.size(); ++i) {
            EXPECT_LT(r->segments[i].start, r->segments[i].end);
            if (i > 0) {
                // Segments closer than the 300 ms hold-off would have been merged, so neighbouring
                // segments are more than 0.3 s apart.
                EXPECT_GT(r->segments[i].start - r->segments[i - 1].end, 0.3);
            }
        }
        // A segment never runs past the end of the last scored frame.
        EXPECT_LE(r->segments.back().end, r->frames.back().end);
    }
}

}  // namespace
}  // namespace vorlume
