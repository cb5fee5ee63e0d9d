// The file source: option checks, which pipeline and feed it builds, the
// fill loop's block steps, the end of input, and the bounded feed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "core/offline/file_source.hpp"
#include "ort_test_support.hpp"

namespace vorlume {
namespace {

// Used for a ceiling and for thresholds. NaN compares false to everything, so the tests below show
// it is still rejected as out of range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Sample i is (i mod 9973) × scale. With the default scale, values stay under 1.0 and no value
// repeats within 9973 samples. For example, ramp(3) is {0, 1e-4, 2e-4}.
std::vector<float> ramp(std::size_t n, float scale = 1e-4f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 9973) * scale;
    return v;
}

// Silero settings at 16000 Hz with the given threshold; only the threshold varies between tests.
VadConfig silero(float threshold = 0.5f) {
    VadConfig vad;
    vad.model_path = "/nonexistent/silero.onnx";  // the source never loads it
    vad.sample_rate = 16000;
    vad.threshold = threshold;
    return vad;
}

// Sets only the output rate and, if asked, the Silero settings. Every other option keeps its
// default, such as the 300 ms hold-off checked later.
FileConfig config_at(std::uint32_t rate, bool with_vad = false) {
    FileConfig config;
    config.sample_rate = rate;
    if (with_vad) config.vad = silero();
    return config;
}

SampleBuffer buffer(const std::vector<float>& samples) { return SampleBuffer(samples.begin(), samples.end()); }

// Turns a creation error into an exception carrying its message, so a helper failure stops the
// test with the reason.
FileSource make(const std::vector<float>& samples, std::uint32_t in_rate, std::uint16_t channels, FileConfig config) {
    auto source = FileSource::create(buffer(samples), in_rate, channels, std::move(config));
    if (!source) throw std::runtime_error(source.error().message());
    return std::move(*source);
}

template <typename Queue>
std::vector<float> to_vector(const Queue& q) {
    return {q.begin(), q.end()};
}

// Fills to the end, taking everything delivered and every feed sample.
struct Drained {
    // Everything delivered, in order, across all fills.
    std::vector<float> output;
    // Every feed sample taken, concatenated across fills.
    std::vector<float> feed;
    // True if take_vad_input ever returned a value. With no voice-activity path this stays false.
    bool had_feed = false;
};

// Calls fill until the source has ended. After each call it takes at most one chunk of output and
// all queued feed.
Drained drain(FileSource& source) {
    Drained d;
    while (!source.ended()) {
        auto r = source.fill();
        if (!r) throw std::runtime_error(r.error().message());
        const auto chunk = source.take_output(FILE_CHUNK_SAMPLES);
        d.output.insert(d.output.end(), chunk.begin(), chunk.end());
        if (auto feed = source.take_vad_input()) {
            d.had_feed = true;
            d.feed.insert(d.feed.end(), feed->begin(), feed->end());
        }
    }
    // Output left after the last fill can be longer than one chunk, so it is taken with no limit.
    const auto rest = source.take_output(std::numeric_limits<std::size_t>::max());
    d.output.insert(d.output.end(), rest.begin(), rest.end());
    return d;
}

// What the converter gives for the whole input at once, tail included.
std::vector<float> resampled(const std::vector<float>& input, std::uint32_t from, std::uint32_t to) {
    auto r = Resampler::create(from, to);
    if (!r) throw std::runtime_error("resampler refused");
    std::vector<float> out;
    r->process(input, out);
    r->flush(out);
    return out;
}

// Each "X before Y" case breaks two options and expects X's error. This fixes the check order:
// sample rate, AGC target, limiter ceiling, VAD threshold, and only then the pipeline build.
TEST(FileSource, OptionsAreCheckedInOrderBeforeAnythingIsBuilt) {
    struct Case {
        const char* what;
        FileConfig config;
        EngineError::Kind kind;
    };
    auto with = [](auto change) {
        FileConfig c = config_at(16000);
        change(c);
        return c;
    };
    const Case cases[] = {
        {"rate 999", with([](FileConfig& c) { c.sample_rate = 999; }), EngineError::Kind::SampleRateOutOfRange},
        {"rate 384001", with([](FileConfig& c) { c.sample_rate = 384001; }), EngineError::Kind::SampleRateOutOfRange},
        {"rate before agc", with([](FileConfig& c) {
             c.sample_rate = 0;
             c.agc_target_db = -41;
         }),
         EngineError::Kind::SampleRateOutOfRange},
        {"agc -41", with([](FileConfig& c) { c.agc_target_db = -41; }), EngineError::Kind::AgcTargetOutOfRange},
        {"agc -2 before limiter", with([](FileConfig& c) {
             c.agc_target_db = -2;
             c.limiter_ceiling_db = 0.5f;
         }),
         EngineError::Kind::AgcTargetOutOfRange},
        {"limiter 0.5", with([](FileConfig& c) { c.limiter_ceiling_db = 0.5f; }),
         EngineError::Kind::LimiterCeilingOutOfRange},
        {"limiter -3.1", with([](FileConfig& c) { c.limiter_ceiling_db = -3.1f; }),
         EngineError::Kind::LimiterCeilingOutOfRange},
        {"limiter NaN before threshold", with([](FileConfig& c) {
             c.limiter_ceiling_db = kNaN;
             c.vad = silero(1.5f);
         }),
         EngineError::Kind::LimiterCeilingOutOfRange},
        {"threshold 1.5", with([](FileConfig& c) { c.vad = silero(1.5f); }), EngineError::Kind::VadThresholdOutOfRange},
        {"threshold -0.25", with([](FileConfig& c) { c.vad = silero(-0.25f); }),
         EngineError::Kind::VadThresholdOutOfRange},
        // Before the pipeline: an unloadable noise-suppression model is never opened.
        {"threshold NaN before the pipeline", with([](FileConfig& c) {
             c.vad = silero(kNaN);
             c.denoise = true;
             c.denoise_model_path = "/nonexistent/fe.onnx";
         }),
         EngineError::Kind::VadThresholdOutOfRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileConfig config = c.config;
        auto r = FileSource::create(buffer(ramp(10)), 16000, 1, std::move(config));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        // threshold() returns the rejected value. NaN never equals itself, so it is checked with
        // isnan instead.
        if (c.kind == EngineError::Kind::VadThresholdOutOfRange) {
            const float t = c.config.vad->threshold;
            if (std::isnan(t)) {
                EXPECT_TRUE(std::isnan(r.error().threshold()));
            } else {
                EXPECT_EQ(r.error().threshold(), t);
            }
        }
    }
}

// Both ends of every range are inclusive: 1000 and 384000 Hz, -40 and -3 dB AGC, -3.0 and 0.0 dB
// ceiling, and thresholds 0.0 and 1.0.
TEST(FileSource, RangeEndsAreAccepted) {
    FileConfig low = config_at(1000);
    low.agc_target_db = -40;
    low.limiter_ceiling_db = -3.0f;
    low.vad = silero(0.0f);
    EXPECT_TRUE(FileSource::create(buffer(ramp(10)), 1000, 1, std::move(low)).has_value());
    FileConfig high = config_at(384000);
    high.agc_target_db = -3;
    high.limiter_ceiling_db = 0.0f;
    high.vad = silero(1.0f);
    auto r = FileSource::create(buffer(ramp(10)), 384000, 1, std::move(high));
    EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST(FileSource, DenoiseModelIsUsedOnlyWhenDenoiseIsSet) {
    // A model path without the flag builds nothing and loads nothing.
    FileConfig c = config_at(16000);
    c.denoise_model_path = "/nonexistent/fe.onnx";
    c.ort_library_path = "/nonexistent/libonnxruntime.so";
    // Only the unused model and library paths are set. Creation succeeds, which shows neither path
    // is opened.
    auto r = FileSource::create(buffer(ramp(10)), 16000, 1, std::move(c));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->has_pipeline());
}

// Read from the rows: the limit is twice the larger of the output rate and vad_rate. For example,
// 8000 Hz with VAD gives 2 × 8000 = 16000, and 1000 Hz with VAD gives 2 × 16000 = 32000. A
// converter appears only when VAD is on and the output rate is neither 8000 nor 16000. A path
// exists when either VAD or DC removal is set.
TEST(FileSource, VoiceActivityRateAndLimit) {
    struct Case {
        std::uint32_t out_rate;
        bool vad;
        bool dc;
        std::uint32_t vad_rate;
        bool resampler;
        std::uint64_t limit;
        bool path;
    };
    const Case cases[] = {
        {16000, false, false, 16000, false, 32000, false}, {16000, true, false, 16000, false, 32000, true},
        {8000, true, false, 8000, false, 16000, true},     {48000, true, false, 16000, true, 96000, true},
        {48000, false, true, 16000, false, 96000, true},   {8000, false, true, 16000, false, 32000, true},
        {1000, true, false, 16000, true, 32000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.out_rate << " vad " << c.vad << " dc " << c.dc);
        FileConfig config = config_at(c.out_rate, c.vad);
        config.dc_removal = c.dc;
        // The input rate equals the output rate, so no rate conversion is involved.
        FileSource s = make({}, c.out_rate, 1, std::move(config));
        EXPECT_EQ(s.vad_rate(), c.vad_rate);
        EXPECT_EQ(s.has_vad_resampler(), c.resampler);
        EXPECT_EQ(s.vad_limit(), c.limit);
        EXPECT_EQ(s.has_vad_path(), c.path);
        EXPECT_EQ(s.output_rate(), c.out_rate);
    }
}

// The input rate and channel count decide what is delivered: stereo read a
// frame at a time, averaged (exact for equal channels), then converted.
TEST(FileSource, RatesAndChannelsDecideWhatIsDelivered) {
    FileConfig config = config_at(8000, true);
    config.vad_holdoff_ms = 123;
    const std::vector<float> mono = ramp(44100);
    std::vector<float> stereo;
    // Each sample is copied into both channels, so the channel average is exactly the mono ramp.
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    FileSource s = make(stereo, 44100, 2, std::move(config));
    EXPECT_EQ(s.vad_holdoff_ms(), 123u);
    EXPECT_EQ(s.input_rate(), 44100u);
    EXPECT_EQ(s.channels(), 2u);
    ASSERT_TRUE(s.vad().has_value());
    EXPECT_EQ(s.vad()->threshold, 0.5f);
    EXPECT_FALSE(s.ended());
    EXPECT_FALSE(s.finished());
    ASSERT_TRUE(s.fill().has_value());
    EXPECT_EQ(s.read_pos() % 3200, 0u);  // whole blocks of 1600 frames
    const Drained d = drain(s);
    // The delivered audio equals one-shot conversion of the mono ramp from 44100 to 8000 Hz.
    EXPECT_EQ(d.output, resampled(mono, 44100, 8000));
    EXPECT_EQ(d.feed, d.output);  // 8000 Hz is a Silero rate: no conversion of its own
    EXPECT_TRUE(s.ended());
    // ended is set by the source at the end of input. finished changes only when the caller marks
    // it.
    s.mark_finished();
    EXPECT_TRUE(s.finished());
    // Unset, the hold-off is 300 ms.
    EXPECT_EQ(make(ramp(5), 16000, 1, config_at(16000)).vad_holdoff_ms(), 300u);
}

TEST(FileSource, PlainMonoPassesThroughInBlocks) {
    const auto input = ramp(4000);
    FileSource s = make(input, 16000, 1, config_at(16000));
    EXPECT_FALSE(s.has_pipeline());

    ASSERT_TRUE(s.fill().has_value());  // one block reaches the target
    EXPECT_EQ(s.read_pos(), 1600u);
    EXPECT_EQ(to_vector(s.output()), std::vector<float>(input.begin(), input.begin() + 1600));
    // With no voice-activity path there is no feed at all, not even an empty one.
    EXPECT_FALSE(s.take_vad_input().has_value());

    ASSERT_TRUE(s.fill().has_value());  // already enough pending: nothing taken
    EXPECT_EQ(s.read_pos(), 1600u);

    // After 1000 are taken, 600 remain, which is below the target, so the next fill reads another
    // 1600 and 600 + 1600 = 2200.
    EXPECT_EQ(s.take_output(1000).size(), 1000u);
    ASSERT_TRUE(s.fill().has_value());  // 600 pending: one more block
    EXPECT_EQ(s.read_pos(), 3200u);
    EXPECT_EQ(s.output().size(), 2200u);

    s.discard_output();
    ASSERT_TRUE(s.fill().has_value());  // the last, short block, then the end in the same call
    EXPECT_EQ(s.read_pos(), 4000u);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(to_vector(s.output()), std::vector<float>(input.begin() + 3200, input.end()));
    ASSERT_TRUE(s.fill().has_value());  // ended: nothing more happens
    // Output is untouched: the 800 samples of the last block are still pending.
    EXPECT_EQ(s.output().size(), 800u);
}

TEST(FileSource, EmptyInputEndsAtOnce) {
    FileSource plain = make({}, 16000, 1, config_at(16000, true));
    ASSERT_TRUE(plain.fill().has_value());
    EXPECT_TRUE(plain.ended());
    EXPECT_TRUE(plain.output().empty());
    // A voice-activity path exists, so the feed is present but empty.
    auto feed = plain.take_vad_input();
    ASSERT_TRUE(feed.has_value());
    EXPECT_TRUE(feed->empty());

    // With a resampling pipeline the flush still delivers the filter's tail.
    FileSource resampling = make({}, 48000, 1, config_at(16000));
    ASSERT_TRUE(resampling.has_pipeline());
    ASSERT_TRUE(resampling.fill().has_value());
    EXPECT_TRUE(resampling.ended());
    EXPECT_EQ(to_vector(resampling.output()), resampled({}, 48000, 16000));
    // Even with no input, flush emits the converter's tail, so there is output.
    EXPECT_FALSE(resampling.output().empty());
}

// At a Silero rate with mono input, no pipeline is built, and both the output and the feed are the
// input unchanged.
TEST(FileSource, FeedEqualsDeliveredAudioAtASileroRate) {
    for (const std::uint32_t rate : {16000u, 8000u}) {
        SCOPED_TRACE(rate);
        const auto input = ramp(5000);
        FileSource s = make(input, rate, 1, config_at(rate, true));
        EXPECT_FALSE(s.has_pipeline());
        const Drained d = drain(s);
        EXPECT_TRUE(d.had_feed);
        EXPECT_EQ(d.output, input);
        EXPECT_EQ(d.feed, input);
    }
}

TEST(FileSource, FeedIsResampledToSixteenKilohertz) {
    const auto input = ramp(10000);
    FileSource s = make(input, 48000, 1, config_at(48000, true));
    const Drained d = drain(s);
    // The output rate equals the input rate, so the delivered audio is the input unchanged; only
    // the feed is converted.
    EXPECT_EQ(d.output, input);
    // Block by block, then the converter's tail at the end of input.
    EXPECT_EQ(d.feed, resampled(input, 48000, 16000));
}

TEST(FileSource, FeedIsTheTapBeforeConditioning) {
    const auto input = ramp(5000, 1e-3f);
    FileConfig config = config_at(48000);
    config.dc_removal = true;
    FileSource s = make(input, 48000, 1, std::move(config));
    const Drained d = drain(s);
    EXPECT_EQ(d.feed, input);  // at the output rate: no Silero configuration
    EXPECT_EQ(d.output.size(), input.size());
    // DC removal changes the samples but not how many there are.
    EXPECT_NE(d.output, input);

    // Resampled to the output rate, then DC removal: the feed is the resampled signal.
    FileConfig both = config_at(16000);
    both.dc_removal = true;
    FileSource r = make(input, 48000, 1, std::move(both));
    const Drained rd = drain(r);
    EXPECT_EQ(rd.feed, resampled(input, 48000, 16000));
    // DC removal keeps the length of the resampled signal.
    EXPECT_EQ(rd.output.size(), rd.feed.size());
}

TEST(FileSource, StereoIsDownmixed) {
    // 4001 samples: 2000 whole frames plus a lone left sample.
    std::vector<float> stereo(2 * 2000 + 1);  // a trailing partial frame
    // Left channel 0.25 and right channel -0.75, so each averaged frame is exactly (0.25 - 0.75) /
    // 2 = -0.25.
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.25f : -0.75f;
    stereo.back() = 0.9f;

    FileSource plain = make(stereo, 16000, 2, config_at(16000));
    ASSERT_TRUE(plain.has_pipeline());
    EXPECT_FALSE(plain.has_vad_path());
    ASSERT_TRUE(plain.fill().has_value());
    EXPECT_EQ(plain.read_pos(), 3200u);  // channels x 1600 samples per block
    const Drained d = drain(plain);
    EXPECT_FALSE(d.had_feed);
    ASSERT_EQ(d.output.size(), 2000u);  // the partial frame is dropped
    for (float v : d.output) EXPECT_EQ(v, -0.25f);

    FileSource with_vad = make(stereo, 16000, 2, config_at(16000, true));
    const Drained v = drain(with_vad);
    EXPECT_EQ(v.output.size(), 2000u);
    // With VAD at 16000 Hz, the feed is the downmixed audio and equals what is delivered.
    EXPECT_EQ(v.feed, v.output);
}

TEST(FileSource, ResamplingFillStopsWhenEnoughIsPending) {
    // The output rate is a third of the input rate, so each 1600-sample input block yields about
    // 533 output samples.
    FileSource s = make(ramp(48000), 48000, 1, config_at(16000));
    ASSERT_TRUE(s.fill().has_value());
    EXPECT_EQ(s.read_pos(), 4800u);  // three blocks
    EXPECT_GE(s.output().size(), 1600u);
    // Three blocks give at least 1600 output samples. The bound of 1600 + 534 shows no fourth
    // block was read once the target was met.
    EXPECT_LT(s.output().size(), 1600u + 534u);
}

TEST(FileSource, FeedKeepsOnlyTheNewestTwoSeconds) {
    std::vector<float> input(40000);
    // Each sample's value is its index, so the final feed shows which samples survived.
    std::iota(input.begin(), input.end(), 0.0f);
    FileSource s = make(input, 8000, 1, config_at(8000, true));
    ASSERT_EQ(s.vad_limit(), 16000u);
    std::size_t filled_past_limit = 0;
    while (!s.ended()) {
        ASSERT_TRUE(s.fill().has_value());
        s.discard_output();
        EXPECT_LE(s.vad_queued(), 16000u);
        // Mono at 8000 Hz with no conversion: each sample read becomes one feed sample. Once more
        // than 16000 have been read, the queue stays full at the limit.
        if (s.read_pos() > 16000) {
            ++filled_past_limit;
            EXPECT_EQ(s.vad_queued(), 16000u);
        }
    }
    EXPECT_GT(filled_past_limit, 1u);
    auto feed = s.take_vad_input();
    ASSERT_TRUE(feed.has_value());
    // The oldest samples were dropped, and only the newest 16000 remain.
    EXPECT_EQ(*feed, std::vector<float>(input.end() - 16000, input.end()));
    EXPECT_EQ(s.vad_queued(), 0u);
    // After a take, the feed is present but empty, not absent.
    auto again = s.take_vad_input();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
}

TEST(FileSource, ResamplerTailIsBoundedToo) {
    // 48000 Hz output: limit 96000 samples of the 16000 Hz feed; nothing taken
    // for longer than that, so the tail pushes the oldest out.
    std::vector<float> input(3 * 96000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f);
    FileSource s = make(input, 48000, 1, config_at(48000, true));
    while (!s.ended()) {
        ASSERT_TRUE(s.fill().has_value());
        s.discard_output();
    }
    const auto whole = resampled(input, 48000, 16000);
    // The whole converted signal is longer than the limit, so the trimming was exercised.
    ASSERT_GT(whole.size(), 96000u);
    auto feed = s.take_vad_input();
    ASSERT_TRUE(feed.has_value());
    // The kept part is the newest 96000 samples, including the flush tail.
    EXPECT_EQ(*feed, std::vector<float>(whole.end() - 96000, whole.end()));
}

TEST(FileSource, UndesignableVoiceActivityResamplerIsRefused) {
    // 316592 -> 16000 needs a longer filter than the converter builds.
    ASSERT_FALSE(Resampler::plan(316592, 16000).has_value());
    for (const std::uint16_t channels : {1, 2}) {  // without and with a pipeline built first
        auto r = FileSource::create(buffer(ramp(10)), 316592, channels, config_at(316592, true));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::ResamplerUnsupported);
        // number1 and number2 hold the source and target rates of the refused conversion.
        EXPECT_EQ(r.error().number1(), 316592u);
        EXPECT_EQ(r.error().number2(), 16000u);
    }
    // Without a Silero configuration no such converter is needed.
    EXPECT_TRUE(FileSource::create(buffer(ramp(10)), 316592, 1, config_at(316592)).has_value());
}

TEST(FileSource, PipelineBuildErrorsPassThrough) {
    // denoise is set with a missing model while a real ONNX Runtime library is present. The model
    // load error reaches the caller unchanged, with its path.
    FileConfig c = config_at(16000);
    c.denoise = true;
    c.denoise_model_path = "/nonexistent/fe.onnx";
    c.ort_library_path = testing::real_ort_library().string();
    VORLUME_REQUIRE_FILE(testing::real_ort_library());
    auto r = FileSource::create(buffer(ramp(10)), 16000, 1, std::move(c));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::ModelLoadFailed);
    EXPECT_EQ(r.error().path(), "/nonexistent/fe.onnx");
}

// A noise-suppression model whose every run fails.
FileConfig failing_denoise(std::uint32_t rate) {
    // VAD is on as well, so a feed path exists alongside the failing model.
    FileConfig c = config_at(rate, true);
    c.denoise = true;
    c.denoise_model_path = (testing::source_dir() / "tests/fixtures/fastenhancer/fe_no_cache2.onnx").string();
    c.ort_library_path = testing::real_ort_library().string();
    return c;
}

TEST(FileSource, FillErrorLosesTheBlock) {
    VORLUME_REQUIRE_FILE(testing::real_ort_library());
    // 4000 samples is more than one block, so the first fill reads a full 1600-sample block.
    FileSource s = make(ramp(4000), 16000, 1, failing_denoise(16000));
    auto r = s.fill();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
    EXPECT_EQ(s.read_pos(), 1600u);  // consumed, not retried
    EXPECT_TRUE(s.output().empty());
    // The failed block leaves no output and does not end the source.
    EXPECT_FALSE(s.ended());
}

TEST(FileSource, FlushErrorLeavesTheSourceNotEnded) {
    VORLUME_REQUIRE_FILE(testing::real_ort_library());
    // Fewer samples than one noise-suppression frame: only the flush runs the model.
    FileSource s = make(ramp(100), 16000, 1, failing_denoise(16000));
    auto r = s.fill();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
    EXPECT_EQ(s.read_pos(), 100u);
    // The failed flush leaves ended false, even though all the input has been read.
    EXPECT_FALSE(s.ended());
    auto feed = s.take_vad_input();  // the block's tap went to the feed before the flush failed
    ASSERT_TRUE(feed.has_value());
    EXPECT_EQ(*feed, ramp(100));
}

}  // namespace
}  // namespace vorlume
