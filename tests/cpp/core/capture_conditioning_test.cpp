// The read path with a real conditioning pipeline and the real Silero model,
// on the scripted host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture_helpers.hpp"
#include "core/vad/energy.hpp"
#include "ort_test_support.hpp"
#include "stderr_capture.hpp"
#include "wav_samples.hpp"

namespace vorlume {
namespace {

using backend::DeviceError;
using backend::DeviceFormat;
using backend::Direction;
using testing::describe;
using testing::FakeAudioHost;
using testing::ramp;

// Deterministic pseudo-random samples from a linear congruential step. The top 24 bits of each
// state, divided by 16777216 (2^24), give a value in [0, 1), so after subtracting 0.5 every sample
// lies in [-0.5, 0.5). The same seed always yields the same vector, which lets a reference
// pipeline be fed identical input.
std::vector<float> noise(std::size_t n, std::uint32_t seed) {
    std::vector<float> v(n);
    for (float& s : v) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// A started capture on a fake host whose only input device is mono at device_rate, while the
// bridge asks for rate; when the two differ, the read path must resample. The destructor stops the
// capture, so the device stream is released at the end of every test.
struct Capture {
    FakeAudioHost host;
    MicrophoneBridgeState state;
    Capture(std::uint32_t device_rate, std::uint32_t rate, std::uint32_t fpb) {
        host.add(Direction::Input, {"k", "Mic", "uid", DeviceFormat{1, device_rate}, 1});
        host.default_key[Direction::Input] = "k";
        testing::configure(state, rate, fpb);
    }
    void start() {
        auto started = start_capture(state, host);
        ASSERT_TRUE(started.has_value()) << describe(started);
    }
    ~Capture() { stop_capture(state); }
    testing::FakeStream& device() { return *host.last_stream(); }
};

TEST(CaptureConditioning, UpsampledSurplusStaysForTheNextRead) {
    Capture c(8000, 16000, 100);
    c.start();
    // Doubling 8000 Hz to 16000 Hz turns one 100-sample buffer into two 100-sample chunks; the
    // first read takes one and must keep the other.
    c.device().deliver(noise(100, 1));  // 200 samples at the requested rate
    auto first = read_capture_chunk(c.state, std::nullopt);
    ASSERT_TRUE(first && *first) << describe(first);
    EXPECT_EQ((*first)->samples.size(), 100u);
    // A zero timeout never waits and the queue has nothing new, so this read can succeed only from
    // the surplus kept by the first one.
    auto second = read_capture_chunk(c.state, 0);
    ASSERT_TRUE(second && *second) << describe(second);
    EXPECT_EQ((*second)->samples.size(), 100u);
}

// After a device error the reads return the whole conditioned stream, the
// pipeline's tail flushed exactly once, in chunks with only the last shorter.
TEST(CaptureConditioning, EndOfCaptureFlushesOnceAndEndsWithAShorterChunk) {
    Capture c(48000, 16000, 160);
    c.state.config.dc_removal = true;
    c.start();
    PipelineSettings settings;
    settings.dc_removal = true;
    // An independent pipeline with the same rates and DC removal computes the expected output from
    // the same blocks in the same order.
    auto reference = ConditioningPipeline::build(1, 48000, 16000, settings);
    ASSERT_TRUE(reference && *reference);
    std::vector<float> want;
    const std::vector<float> input = noise(4801, 7);
    for (std::size_t at = 0; at < input.size();) {
        // The first block is 333 samples, which makes at odd; adding 480 keeps it odd, so nine
        // blocks of 480 follow and the last block is the 148 samples left of 4801.
        const std::size_t n = std::min<std::size_t>(at % 2 ? 480 : 333, input.size() - at);
        const std::span<const float> block(input.data() + at, n);
        c.device().deliver(block);
        auto out = (*reference)->process(block);
        ASSERT_TRUE(out.has_value());
        want.insert(want.end(), out->begin(), out->end());
        at += n;
    }
    ASSERT_TRUE((*reference)->flush(want).has_value());
    // Makes sure the expected stream does not end on a chunk boundary, so a short final chunk
    // really occurs.
    ASSERT_NE(want.size() % 160, 0u);

    // Collects the line the device failure writes to stderr so it stays out of the test output.
    testing::StderrCapture err;
    c.device().fail(DeviceError::device_gone());
    err.restore();
    std::vector<float> got;
    std::vector<std::size_t> sizes;
    // Reads with no timeout until the capture reports its end; every successful read must carry a
    // chunk.
    for (;;) {
        auto r = read_capture_chunk(c.state, std::nullopt);
        if (!r) {
            EXPECT_EQ(describe(r), "MicrophoneStreamClosed: Microphone stream is closed");
            break;
        }
        ASSERT_TRUE(r->has_value());
        sizes.push_back((*r)->samples.size());
        got.insert(got.end(), (*r)->samples.begin(), (*r)->samples.end());
    }
    // Equality with the reference means every conditioned sample arrived once and in order,
    // including the flushed tail.
    EXPECT_EQ(got, want);
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back(), want.size() % 160);
    EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end() - 1, [](std::size_t n) { return n == 160; }));
    // Once ended, further reads keep reporting the closed stream instead of flushing again.
    EXPECT_EQ(describe(read_capture_chunk(c.state, std::nullopt)),
              "MicrophoneStreamClosed: Microphone stream is closed");
}

// With conditioning stages the score is taken on the signal before them,
// consumed in step with the chunks.
TEST(CaptureConditioning, EnergyScoresTheSignalBeforeConditioning) {
    // The rate is the same in and out, so only the DC and AGC stages alter the samples; energy
    // mode scores each chunk.
    Capture c(16000, 16000, 100);
    c.state.config.dc_removal = true;
    c.state.config.agc_on = true;
    c.state.config.agc_target_db = -6;
    c.state.energy = true;
    c.start();
    c.device().deliver(std::vector<float>(100, 0.25f));
    c.device().deliver(std::vector<float>(100, 0.0625f));
    auto first = read_capture_chunk(c.state, std::nullopt);
    ASSERT_TRUE(first && *first) << describe(first);
    // The RMS of a constant 0.25 block is 0.25, so an exact match shows the score came from the
    // raw signal.
    EXPECT_EQ(c.state.vad_probability.load(), 0.25f);
    EXPECT_NE(rms_level((*first)->samples), 0.25f);  // the delivered chunk is conditioned
    auto second = read_capture_chunk(c.state, std::nullopt);
    ASSERT_TRUE(second && *second) << describe(second);
    // The second raw block scores 0.0625, so the unconditioned copy advanced by exactly one chunk
    // per read.
    EXPECT_EQ(c.state.vad_probability.load(), 0.0625f);
}

// Nothing consumes the pre-conditioning copy when nothing scores, so only
// its newest two seconds are kept, however long the capture runs.
TEST(CaptureConditioning, UnscoredTapKeepsOnlyTheNewestTwoSeconds) {
    // At 16000 Hz, two seconds are 32000 samples, which is 32 blocks of 1000.
    Capture c(16000, 16000, 1000);
    c.state.config.dc_removal = true;
    c.start();
    constexpr int kBlocks = 80;  // five seconds, each block a different level
    // Each block holds a distinct multiple of 1/1024, exact in float, so any sample identifies the
    // block it came from.
    auto level = [](int block) { return static_cast<float>(block + 1) / 1024.0f; };
    for (int b = 0; b < kBlocks; ++b) {
        c.device().deliver(std::vector<float>(1000, level(b)));
        auto chunk = read_capture_chunk(c.state, std::nullopt);
        ASSERT_TRUE(chunk && *chunk) << describe(chunk);
    }
    // Takes everything the tap holds; the maximum size puts no cap on the request.
    const auto tap = c.state.capture->stream->take_vad_tap(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(tap.has_value());
    ASSERT_EQ(tap->size(), 32000u);
    for (std::size_t i = 0; i < tap->size(); i += 1000) {
        SCOPED_TRACE(i);
        // Of 80 blocks only the newest 32 remain, so sample i comes from block 48 + i/1000; index
        // 0, for example, holds level(48), that is 49/1024.
        EXPECT_EQ((*tap)[i], level(kBlocks - 32 + static_cast<int>(i / 1000)));
    }
}

TEST(CaptureSilero, SpeechScoresHighAndSilenceLow) {
    VORLUME_REQUIRE_REAL_ORT();
    std::uint32_t rate = 0;
    const std::vector<float> speech = testing::read_mono_wav(testing::fixture("speech_16000.wav"), rate);
    ASSERT_EQ(rate, 16000u);
    // 512-sample chunks at 16000 Hz, so each delivered block is read back as one chunk.
    Capture c(16000, 16000, 512);
    VadConfig config;
    config.model_path = testing::silero_model();
    config.ort_library_path = testing::real_ort_library();
    auto detector = SileroVad::create(config);
    ASSERT_TRUE(detector.has_value()) << detector.error().message();
    c.state.detector.emplace(std::move(*detector));
    c.start();

    // The fixture: 1 s of silence, the sentence, 1 s of silence.
    float silence_max = 0.0f, speech_max = 0.0f;
    // Only whole 512-sample blocks are delivered; any shorter tail of the fixture is skipped.
    for (std::size_t at = 0; at + 512 <= speech.size(); at += 512) {
        c.device().deliver(std::span<const float>(speech.data() + at, 512));
        auto r = read_capture_chunk(c.state, std::nullopt);
        ASSERT_TRUE(r && *r) << describe(r);
        const float p = c.state.vad_probability.load();
        // Blocks lying wholly within the first 16000 samples (the leading second) count as
        // silence. Blocks between sample 20000 and 90000 count as speech, which leaves margins
        // around the sentence's edges.
        if (at + 512 <= 16000) silence_max = std::max(silence_max, p);
        if (at >= 20000 && at + 512 <= 90000) speech_max = std::max(speech_max, p);
    }
    EXPECT_LT(silence_max, 0.1f);
    EXPECT_GT(speech_max, 0.8f);
}

TEST(CaptureSilero, FailureLosesTheChunkAndKeepsTheScore) {
    VORLUME_REQUIRE_REAL_ORT();
    Capture c(16000, 16000, 512);
    VadConfig config;
    config.model_path = testing::fixture("sil_no_output.onnx");
    config.ort_library_path = testing::real_ort_library();
    auto detector = SileroVad::create(config);
    ASSERT_TRUE(detector.has_value()) << detector.error().message();
    c.state.detector.emplace(std::move(*detector));
    // A known score set before starting shows whether the failed run changes it.
    c.state.vad_probability.store(0.125f);
    c.start();
    c.device().deliver(ramp(512));
    c.device().deliver(ramp(512, 512));
    // Two blocks are queued; the first read hands its chunk to the failing model and gets the
    // backend error back.
    auto failed = read_capture_chunk(c.state, std::nullopt);
    EXPECT_EQ(describe(failed),
              "OnnxBackendFailed: ONNX backend error from ort: Silero output `output` missing from session run");
    EXPECT_EQ(c.state.vad_probability.load(), 0.125f);
    // The failed chunk is gone: the next read gets the one after it.
    c.state.detector.reset();
    // A zero timeout is enough because the second block is already queued; getting that block
    // rather than the first shows the failed chunk was dropped.
    auto next = read_capture_chunk(c.state, 0);
    ASSERT_TRUE(next && *next) << describe(next);
    EXPECT_EQ((*next)->samples, ramp(512, 512));
}

}  // namespace
}  // namespace vorlume
