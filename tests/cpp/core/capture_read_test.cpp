/*
 * Exercises read_capture_chunk against a fake microphone: device buffers of any size are regrouped
 * into chunks of the configured length, with leftover samples kept for later reads. A zero timeout
 * answers only from what is already there and never reports the end, a missing timeout waits, and
 * a timeout too large for the clock means no limit. After a device error or a stop, reads return
 * the remaining samples, then one short chunk, then the closed error; once stopped, they return
 * the not-running error. Further tests cover two concurrent readers, the blocking-region hand-over
 * around the wait, interruption and RMS energy scoring.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <latch>
#include <map>
#include <thread>

#include "capture_helpers.hpp"
#include "core/vad/energy.hpp"
#include "interrupting_region.hpp"
#include "stderr_capture.hpp"

namespace vorlume {
namespace {

using backend::DeviceError;
using testing::add_mic;
using testing::configure;
using testing::describe;
using testing::FakeAudioHost;
using testing::FakeStream;
using testing::ramp;
using testing::SignallingRegion;

// The first text is for a capture whose stream has ended but is still held; the second is for a
// bridge with no capture at all.
constexpr const char* kEnded = "MicrophoneStreamClosed: Microphone stream is closed";
constexpr const char* kNotRunning = "MicrophoneStreamClosed: capture is not running";

// A started capture on a fake microphone at 16000 Hz, 100-sample chunks.
struct Capture {
    FakeAudioHost host;
    MicrophoneBridgeState state;
    Capture() {
        add_mic(host);
        configure(state);
        auto started = start_capture(state, host);
        EXPECT_TRUE(started.has_value()) << describe(started);
    }
    ~Capture() { stop_capture(state); }
    FakeStream& device() { return *host.last_stream(); }
    // What a read returns, as text: the chunk's length, "none" or the failure.
    std::string read(std::optional<std::uint64_t> timeout_ms, std::vector<float>* samples = nullptr) {
        auto r = read_capture_chunk(state, timeout_ms);
        // An error is described; a successful read with no chunk gives "none"; otherwise the
        // chunk's sample count is returned.
        if (!r) return describe(r.error());
        if (!*r) return "none";
        if (samples) *samples = (*r)->samples;
        return std::to_string((*r)->samples.size());
    }
};

TEST(CaptureRead, ExactChunksAcrossOddDeviceBufferSizes) {
    Capture c;
    std::vector<float> all = ramp(1234);
    std::size_t at = 0;
    // The sizes total 1234 and include a single sample and an empty buffer, so chunks must
    // straddle buffer boundaries.
    for (std::size_t size : {37u, 1u, 0u, 263u, 500u, 99u, 334u}) {
        c.device().deliver(std::span<const float>(all.data() + at, size));
        at += size;
    }
    ASSERT_EQ(at, all.size());
    std::vector<float> got, chunk;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(c.read(0, &chunk), "100") << i;
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(got, ramp(1200));
    // 1234 minus twelve chunks of 100 leaves 34 samples, fewer than a chunk.
    EXPECT_EQ(c.read(0), "none");  // 34 left: not a chunk
}

TEST(CaptureRead, TimeoutZeroNeverWaitsNorReportsTheEnd) {
    Capture c;
    EXPECT_EQ(c.read(0), "none");
    c.device().deliver(ramp(150));
    EXPECT_EQ(c.read(0), "100");
    testing::StderrCapture err;
    c.device().fail(DeviceError::device_gone());
    err.restore();
    // 50 samples are left and the capture has ended: a zero timeout still
    // answers nothing, a read that may wait sees the end.
    EXPECT_EQ(c.read(0), "none");
    EXPECT_EQ(c.read(0), "none");
    // A read without a timeout sees the end and releases the 50 leftover samples as a short chunk.
    EXPECT_EQ(c.read(std::nullopt), "50");
    EXPECT_EQ(c.read(0), "none");
    // A positive timeout, unlike zero, does report the ended stream.
    EXPECT_EQ(c.read(5), kEnded);
}

TEST(CaptureRead, SamplesBeyondAChunkStayForTheNextRead) {
    Capture c;
    c.device().deliver(ramp(250));
    std::vector<float> chunk;
    EXPECT_EQ(c.read(std::nullopt, &chunk), "100");
    EXPECT_EQ(chunk, ramp(100));
    // The queue is empty now; the accumulator alone completes these.
    EXPECT_EQ(c.read(0, &chunk), "100");
    EXPECT_EQ(chunk, ramp(100, 100));
    EXPECT_EQ(c.read(0), "none");
}

TEST(CaptureRead, DeviceErrorThenChunksThenShortThenClosedUntilStop) {
    Capture c;
    c.device().deliver(ramp(130));
    c.device().deliver(ramp(120, 130));
    testing::StderrCapture err;
    c.device().fail(DeviceError::device_gone());
    // Each device error writes its own line to stderr.
    c.device().fail(DeviceError::backend("second"));  // a later error: another line
    EXPECT_EQ(err.take(),
              "vorlume: audio device error: The requested device is no longer available. For example, it has been "
              "unplugged.\n"
              "vorlume: audio device error: A backend-specific error has occurred: second\n");
    err.restore();
    // Samples arriving after the error are not queued, so only the 250 earlier ones come back, as
    // 100, 100 and a short 50.
    c.device().deliver(ramp(1000));  // after the error: not delivered
    std::vector<float> got, chunk;
    for (const char* want : {"100", "100", "50"}) {
        ASSERT_EQ(c.read(std::nullopt, &chunk), want);
        got.insert(got.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(got, ramp(250));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.read(std::nullopt), kEnded);
    // An ended capture still occupies the bridge until stop_capture releases it.
    EXPECT_EQ(describe(start_capture(c.state, c.host)), "AlreadyRunning: capture is already running");
    stop_capture(c.state);
    EXPECT_EQ(c.read(std::nullopt), kNotRunning);
}

TEST(CaptureRead, StopWhileReadsWaitGivesTheRestThenClosed) {
    Capture c;
    c.device().deliver(ramp(250));
    ASSERT_EQ(c.read(0), "100");
    ASSERT_EQ(c.read(0), "100");
    // Two reads that hold the capture when it stops: one gets the last 50
    // samples, the other finds nothing left.
    std::latch holding(2);
    std::vector<std::string> results(2);
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            SignallingRegion region(holding);
            auto r = read_capture_chunk(c.state, std::nullopt, &region);
            results[i] = !r ? describe(r.error()) : *r ? std::to_string((*r)->samples.size()) : "none";
        });
    }
    // Continues only once both readers' regions have counted down the latch, so both reads are
    // under way when the capture stops.
    holding.wait();
    stop_capture(c.state);
    for (auto& t : readers) t.join();
    std::sort(results.begin(), results.end());
    // Sorted because either thread may win the last 50 samples; the other one sees the end.
    EXPECT_EQ(results, (std::vector<std::string>{"50", kEnded}));
    EXPECT_EQ(c.read(std::nullopt), kNotRunning);
    EXPECT_EQ(c.read(0), kNotRunning);
}

TEST(CaptureRead, TwoReadersGetWholeChunksAndTogetherEverything) {
    Capture c;
    constexpr std::size_t kChunks = 30;
    std::latch holding(2);
    std::vector<std::vector<float>> chunks[2];
    std::string ends[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            bool first = true;
            for (;;) {
                SignallingRegion region(holding);
                // Only each reader's first read gets the signalling region, so the two-count latch
                // is counted down once per reader.
                auto r = read_capture_chunk(c.state, std::nullopt, first ? &region : nullptr);
                first = false;
                if (!r) {
                    ends[i] = describe(r.error());
                    return;
                }
                if (*r) chunks[i].push_back((*r)->samples);
            }
        });
    }
    holding.wait();
    // Odd buffer sizes, fewer buffers than the queue holds, so nothing is lost.
    const std::vector<float> all = ramp(kChunks * 100);
    for (std::size_t at = 0; at < all.size();) {
        // Buffers are 77 samples when at is a multiple of 3 and 131 otherwise, with the last one
        // cut to what is left of the 3000.
        const std::size_t n = std::min<std::size_t>(at % 3 == 0 ? 77 : 131, all.size() - at);
        c.device().deliver(std::span<const float>(all.data() + at, n));
        at += n;
    }
    testing::StderrCapture err;
    c.device().fail(DeviceError::device_gone());  // ends both readers once drained
    for (auto& t : readers) t.join();
    err.restore();

    // Ramp values are unique, so keying each chunk by its first sample and walking the map in
    // order rebuilds the stream, whichever reader got which chunk.
    std::map<float, std::vector<float>> by_start;
    for (auto& list : chunks) {
        for (auto& chunk : list) {
            // 3000 samples split evenly into 100-sample chunks, so no short chunk is expected.
            ASSERT_EQ(chunk.size(), 100u);
            by_start[chunk.front()] = chunk;
        }
    }
    std::vector<float> joined;
    for (auto& [start, chunk] : by_start) joined.insert(joined.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(joined, all);
    EXPECT_EQ(ends[0], kEnded);
    EXPECT_EQ(ends[1], kEnded);
}

class UnrepresentableTimeout : public ::testing::TestWithParam<std::uint64_t> {};

// A deadline past what the clock can hold means no limit: with nothing
// delivered the read must wait for the end, not answer "nothing" at once.
TEST_P(UnrepresentableTimeout, WaitsWithoutLimit) {
    Capture c;
    std::latch holding(1);
    std::string result;
    std::thread reader([&] {
        SignallingRegion region(holding);
        auto r = read_capture_chunk(c.state, GetParam(), &region);
        result = !r ? describe(r.error()) : *r ? std::to_string((*r)->samples.size()) : "none";
    });
    holding.wait();
    stop_capture(c.state);
    reader.join();
    EXPECT_EQ(result, kEnded);
}

INSTANTIATE_TEST_SUITE_P(Limits, UnrepresentableTimeout,
                         ::testing::Values(UINT64_MAX, std::uint64_t{1} << 63, std::uint64_t{9'300'000'000'000'000}));

TEST(CaptureRead, IdleBridgeIsNotRunning) {
    FakeAudioHost host;
    MicrophoneBridgeState state;
    configure(state);
    // A bridge that was configured but never started reports not running even with a zero timeout.
    auto r = read_capture_chunk(state, 0);
    EXPECT_EQ(describe(r), kNotRunning);
}

// Counts the interpreter-lock hand-overs of a read.
class CountingRegion final : public BlockingRegion {
public:
    // How many times a read gave up the region and took it back.
    int left = 0, entered = 0;
    void leave() override { ++left; }
    void enter() override { ++entered; }
};

TEST(CaptureRead, InterpreterLockGivenUpOnceAndTakenBack) {
    Capture c;
    CountingRegion region;
    c.device().deliver(ramp(100));
    ASSERT_TRUE(read_capture_chunk(c.state, 0, &region).has_value());
    // One successful read gives up the region once and takes it back once.
    EXPECT_EQ(region.left, 1);
    EXPECT_EQ(region.entered, 1);
    stop_capture(c.state);
    // Not running: refused before the lock is given up.
    EXPECT_FALSE(read_capture_chunk(c.state, 0, &region).has_value());
    EXPECT_EQ(region.left, 1);
}

using testing::InterruptingRegion;

TEST(CaptureRead, InterruptedReadKeepsWhatItReceivedForTheNextRead) {
    Capture c;
    InterruptingRegion region;
    // The region reports an interruption, so a read that would otherwise wait returns with no
    // chunk.
    region.interrupt = true;
    c.device().deliver(ramp(60));
    auto r = read_capture_chunk(c.state, std::nullopt, &region);  // would wait for ever
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    EXPECT_GE(region.asked.load(), 1);
    std::vector<float> more = ramp(100);
    // The remaining 40 samples of a 100-sample ramp complete the chunk only if the 60 seen by the
    // interrupted read were kept.
    c.device().deliver(std::span<const float>(more.data() + 60, 40));
    std::vector<float> chunk;
    EXPECT_EQ(c.read(0, &chunk), "100");
    EXPECT_EQ(chunk, ramp(100));
}

TEST(CaptureRead, UninterruptedReadGoesOnAsking) {
    Capture c;
    InterruptingRegion region;
    std::optional<CaptureOutcome<std::optional<CapturedChunk>>> r;
    std::thread reader([&] { r.emplace(read_capture_chunk(c.state, std::nullopt, &region)); });
    while (region.asked.load() < 2) std::this_thread::yield();
    c.device().deliver(ramp(100));
    reader.join();
    ASSERT_TRUE(r->has_value());
    ASSERT_TRUE((*r)->has_value());
    EXPECT_EQ((**r)->samples, ramp(100));
}

TEST(CaptureScore, RmsLevelInDoublePrecision) {
    EXPECT_EQ(rms_level({}), 0.0f);
    EXPECT_EQ(rms_level(std::vector<float>(480, 0.0f)), 0.0f);
    EXPECT_EQ(rms_level(std::vector<float>(480, 0.5f)), 0.5f);
    // sqrt((9 + 16) / 2) = sqrt(12.5).
    EXPECT_EQ(rms_level(std::vector<float>{3.0f, -4.0f}), static_cast<float>(std::sqrt(12.5)));
    // Squares summed in double: a float sum of 1e20^2 would overflow.
    EXPECT_EQ(rms_level(std::vector<float>{1e20f, 1e20f}), 1e20f);
}

TEST(CaptureScore, EnergyModeScoresEachChunkOtherwiseNothing) {
    Capture c;
    c.state.energy = true;
    std::vector<float> loud(100, 0.5f);
    c.device().deliver(loud);
    ASSERT_EQ(c.read(0), "100");
    // A constant 0.5 chunk has an RMS of 0.5, which is stored as the score.
    EXPECT_EQ(c.state.vad_probability.load(), 0.5f);
    c.device().deliver(std::vector<float>(100, 0.0f));
    ASSERT_EQ(c.read(0), "100");
    EXPECT_EQ(c.state.vad_probability.load(), 0.0f);

    // With energy scoring off, the preset score survives a read unchanged.
    c.state.energy = false;
    c.state.vad_probability.store(0.25f);
    c.device().deliver(loud);
    ASSERT_EQ(c.read(0), "100");
    EXPECT_EQ(c.state.vad_probability.load(), 0.25f);
}

}  // namespace
}  // namespace vorlume
