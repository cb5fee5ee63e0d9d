/*
 * Tests how start_capture validates a microphone configuration, opens and starts the device stream
 * on a fake host, and reports failures. It also covers how stop_capture releases everything and
 * allows a fresh start, and how the device callback queues buffers and counts overruns. Range
 * checks run before any device query, so the boundary table runs on a host with no devices, and a
 * value that passes reaches the no-microphone error instead. A capture stays registered after a
 * device error until stop_capture, which also resets the overrun count. A full queue drops each
 * new buffer and counts the drop; after a device error, buffers are neither queued nor counted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "capture_helpers.hpp"
#include "stderr_capture.hpp"

namespace vorlume {
namespace {

using backend::DeviceError;
using backend::Direction;
using testing::add_mic;
using testing::configure;
using testing::describe;
using testing::FakeAudioHost;
using testing::ramp;

// One row of the range table: a name for the test, the change made to the configuration, and the
// expected describe() text.
struct RangeCase {
    const char* label;
    std::function<void(MicrophoneConfig&)> set;
    const char* want;  // describe() of the outcome
};

// Lets GoogleTest print a failing parameter by its label rather than as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.label; }

class CaptureRangeChecks : public ::testing::TestWithParam<RangeCase> {};

// The host has no devices at all: a value that passes every check reaches the
// device query and fails there, one that does not fails before any query.
TEST_P(CaptureRangeChecks, CheckedBeforeAnyDeviceQuery) {
    FakeAudioHost host;
    MicrophoneBridgeState state;
    configure(state);
    GetParam().set(state.config);
    auto outcome = start_capture(state, host);
    EXPECT_EQ(describe(outcome), GetParam().want);
    // A refused or failed start leaves no capture and never opens a stream.
    EXPECT_FALSE(state.capture.has_value());
    EXPECT_TRUE(host.opens.empty());
}

// The expected result when every check passes, because this host has no input devices.
constexpr const char* kNoMic = "NoMicrophoneFound: No microphone found. Check system audio input settings.";
constexpr const char* kRate = "SampleRateOutOfRange: sample rate must be between 1000 and 384000";
constexpr const char* kFpb = "FramesPerBufferOutOfRange: frames per buffer must be between 64 and 65536";
constexpr const char* kAgc = "AgcTargetOutOfRange: agc target level must be between -40 and -3";
constexpr const char* kLim = "LimiterCeilingOutOfRange: limiter ceiling must be between -3.0 and 0.0";

// Each bound is tried at its edge, which must pass because the bounds are inclusive, and just
// outside it, which must fail. A channel count of 2 is in range yet refused as multichannel. A
// disabled AGC or limiter leaves its target or ceiling unchecked, even at 100 or NaN, while an
// enabled limiter rejects NaN. The lambdas use the comma operator to set both fields.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureRangeChecks,
    ::testing::Values(
        RangeCase{"rate_1000", [](MicrophoneConfig& c) { c.sample_rate = 1000; }, kNoMic},
        RangeCase{"rate_384000", [](MicrophoneConfig& c) { c.sample_rate = 384000; }, kNoMic},
        RangeCase{"rate_999", [](MicrophoneConfig& c) { c.sample_rate = 999; }, kRate},
        RangeCase{"rate_384001_and_no_channels",
                  [](MicrophoneConfig& c) {
                      // With two faults at once the rate error is reported, so the rate is checked
                      // before the channel count.
                      c.sample_rate = 384001;
                      c.channels = 0;
                  },
                  kRate},
        RangeCase{"channels_0", [](MicrophoneConfig& c) { c.channels = 0; },
                  "ChannelsOutOfRange: channels must be between 1 and 32"},
        RangeCase{"channels_2", [](MicrophoneConfig& c) { c.channels = 2; },
                  "MultichannelNotSupported: multichannel capture is not supported; channels must be 1 (mono)"},
        RangeCase{"fpb_64", [](MicrophoneConfig& c) { c.frames_per_buffer = 64; }, kNoMic},
        RangeCase{"fpb_65536", [](MicrophoneConfig& c) { c.frames_per_buffer = 65536; }, kNoMic},
        RangeCase{"fpb_63", [](MicrophoneConfig& c) { c.frames_per_buffer = 63; }, kFpb},
        RangeCase{"fpb_65537", [](MicrophoneConfig& c) { c.frames_per_buffer = 65537; }, kFpb},
        RangeCase{"agc_-40", [](MicrophoneConfig& c) { c.agc_on = true, c.agc_target_db = -40; }, kNoMic},
        RangeCase{"agc_-3", [](MicrophoneConfig& c) { c.agc_on = true, c.agc_target_db = -3; }, kNoMic},
        RangeCase{"agc_-41", [](MicrophoneConfig& c) { c.agc_on = true, c.agc_target_db = -41; }, kAgc},
        RangeCase{"agc_-2", [](MicrophoneConfig& c) { c.agc_on = true, c.agc_target_db = -2; }, kAgc},
        RangeCase{"agc_off_any", [](MicrophoneConfig& c) { c.agc_on = false, c.agc_target_db = 100; }, kNoMic},
        RangeCase{"limiter_-3", [](MicrophoneConfig& c) { c.limiter_on = 1, c.limiter_ceiling_db = -3.0f; }, kNoMic},
        RangeCase{"limiter_0", [](MicrophoneConfig& c) { c.limiter_on = 7, c.limiter_ceiling_db = 0.0f; }, kNoMic},
        RangeCase{"limiter_-3.5", [](MicrophoneConfig& c) { c.limiter_on = 1, c.limiter_ceiling_db = -3.5f; }, kLim},
        RangeCase{"limiter_0.5", [](MicrophoneConfig& c) { c.limiter_on = 1, c.limiter_ceiling_db = 0.5f; }, kLim},
        RangeCase{"limiter_nan", [](MicrophoneConfig& c) { c.limiter_on = 1, c.limiter_ceiling_db = NAN; }, kLim},
        RangeCase{"limiter_off_nan", [](MicrophoneConfig& c) { c.limiter_on = 0, c.limiter_ceiling_db = NAN; },
                  kNoMic}),
    [](const ::testing::TestParamInfo<RangeCase>& info) {
        // GoogleTest allows only letters, digits and underscores in test names, so any other
        // character becomes an underscore: "agc_-40" turns into "agc__40" and "limiter_-3.5" into
        // "limiter__3_5".
        std::string name = info.param.label;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(CaptureStart, OpensDeviceAtItsRateMonoWithFixedBuffer) {
    FakeAudioHost host;
    // The fake microphone runs at 44100 Hz; the stream must be opened at that rate, mono, with the
    // configured 256 frames per buffer.
    add_mic(host, 44100);
    MicrophoneBridgeState state;
    configure(state, 44100, 256);
    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    ASSERT_EQ(host.opens.size(), 1u);
    const testing::OpenRecord& open = host.opens[0];
    EXPECT_EQ(open.key, "k-mic");
    EXPECT_EQ(open.direction, Direction::Input);
    EXPECT_EQ(open.channels, 1);  // not the device's 2
    EXPECT_EQ(open.sample_rate, 44100u);
    EXPECT_EQ(open.frames_per_buffer, 256u);
    ASSERT_NE(host.last_stream(), nullptr);
    // start_capture must also start the stream, not only open it.
    EXPECT_TRUE(host.last_stream()->started());
    stop_capture(state);
}

TEST(CaptureStart, SecondStartIsAlreadyRunningAlsoAfterDeviceError) {
    FakeAudioHost host;
    add_mic(host);
    MicrophoneBridgeState state;
    configure(state);
    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    EXPECT_EQ(describe(start_capture(state, host)), "AlreadyRunning: capture is already running");

    testing::StderrCapture err;
    // After a device error the capture is still held, so a second start is refused and no second
    // stream is opened.
    host.last_stream()->fail(DeviceError::device_gone());
    err.restore();
    EXPECT_EQ(describe(start_capture(state, host)), "AlreadyRunning: capture is already running");
    EXPECT_TRUE(capture_is_open(state));
    EXPECT_EQ(host.opens.size(), 1u);
    stop_capture(state);
    EXPECT_FALSE(capture_is_open(state));
    // Only stop_capture frees the bridge for a new start.
    EXPECT_EQ(describe(start_capture(state, host)), "ok");
    stop_capture(state);
}

TEST(CaptureStart, FailedStartLeavesIdleAndLaterStartWorks) {
    FakeAudioHost host;
    add_mic(host);
    MicrophoneBridgeState state;
    configure(state);
    // A selector that matches no device fails with the searched name in the text and leaves
    // nothing behind, so the next start is not taken for a running capture.
    state.config.selector = DeviceSelector::by_name("nothing like it");
    EXPECT_EQ(describe(start_capture(state, host)),
              "MicrophoneNotFound: No microphone found matching \"nothing like it\"");
    EXPECT_FALSE(state.capture.has_value());
    state.config.selector = DeviceSelector::by_name("test");
    EXPECT_EQ(describe(start_capture(state, host)), "ok");
    stop_capture(state);
}

TEST(CaptureStart, DeviceLayerFailuresAndTheirTexts) {
    // Format and open failures happen before any stream exists; start failures happen after one
    // was built, which must then be released.
    struct Case {
        const char* label;
        std::function<void(FakeAudioHost&)> arrange;
        const char* want;
        int streams_built;  // and released again
    };
    const Case cases[] = {
        {"format_gone",
         [](FakeAudioHost& h) {
             h.devices_by_direction[Direction::Input][0].format = std::unexpected(DeviceError::device_gone());
         },
         "DeviceEnumerationFailed: Failed to enumerate devices: The requested device is no longer available. For "
         "example, it has been unplugged.",
         0},
        {"format_type",
         [](FakeAudioHost& h) {
             h.devices_by_direction[Direction::Input][0].format = std::unexpected(
                 DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
         },
         "DeviceEnumerationFailed: Failed to enumerate devices: The requested stream type is not supported by the "
         "device.",
         0},
        {"format_backend",
         [](FakeAudioHost& h) {
             h.devices_by_direction[Direction::Input][0].format = std::unexpected(DeviceError::backend("probe"));
         },
         "DeviceEnumerationFailed: Failed to enumerate devices: A backend-specific error has occurred: probe", 0},
        {"open_config", [](FakeAudioHost& h) { h.open_error = DeviceError::of(DeviceError::Kind::ConfigUnsupported); },
         "StreamOpenFailed: Failed to open audio stream: The requested stream configuration is not supported by the "
         "device.",
         0},
        {"open_invalid", [](FakeAudioHost& h) { h.open_error = DeviceError::of(DeviceError::Kind::InvalidArgument); },
         "StreamOpenFailed: Failed to open audio stream: The requested device does not support this capability "
         "(invalid argument)",
         0},
        {"open_overflow", [](FakeAudioHost& h) { h.open_error = DeviceError::of(DeviceError::Kind::IdOverflow); },
         "StreamOpenFailed: Failed to open audio stream: Adding a new stream ID would cause an overflow", 0},
        {"start_gone", [](FakeAudioHost& h) { h.start_error = DeviceError::of(DeviceError::Kind::StreamDeviceGone); },
         "StreamStartFailed: Failed to start audio stream: the device associated with the stream is no longer "
         "available",
         1},
        {"start_backend", [](FakeAudioHost& h) { h.start_error = DeviceError::backend("busy"); },
         "StreamStartFailed: Failed to start audio stream: A backend-specific error has occurred: busy", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeAudioHost host;
        add_mic(host);
        c.arrange(host);
        MicrophoneBridgeState state;
        configure(state);
        EXPECT_EQ(describe(start_capture(state, host)), c.want);
        EXPECT_FALSE(state.capture.has_value());
        // A stream built before a failed start is released with its callbacks.
        EXPECT_TRUE(host.live.empty());
        // Equal to the number of streams built: one when starting the stream failed, none
        // otherwise.
        EXPECT_EQ(host.callbacks_destroyed, c.streams_built);
    }
}

TEST(CaptureStart, StopIsIdempotentAndRestartIsFresh) {
    FakeAudioHost host;
    add_mic(host);
    MicrophoneBridgeState state;
    configure(state);
    stop_capture(state);  // idle: nothing happens
    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    // 70 buffers against a queue that holds 64 chunks: the last 6 are dropped and counted.
    for (int i = 0; i < 70; ++i) host.last_stream()->deliver(ramp(100));
    EXPECT_EQ(capture_overrun_count(state), 6u);
    // Keeps the old stream alive past the stop so the test can check it can still be drained.
    std::shared_ptr<CaptureStream> old = state.capture->stream;

    stop_capture(state);
    stop_capture(state);
    EXPECT_FALSE(state.capture.has_value());
    // The overrun count belongs to the running capture, so it reads 0 once stopped.
    EXPECT_EQ(capture_overrun_count(state), 0u);
    // The device stream went, and with it the callback state and the sending
    // end of the queue.
    EXPECT_TRUE(host.live.empty());
    EXPECT_EQ(host.callbacks_destroyed, 1);

    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    EXPECT_EQ(host.opens.size(), 2u);
    EXPECT_EQ(capture_overrun_count(state), 0u);
    // The restart built a new stream object rather than reusing the old one.
    EXPECT_NE(state.capture->stream, old);
    // The old capture still drains what it had, then reports its end.
    std::size_t drained = 0;
    for (;;) {
        // Reads straight from the old stream object, which no longer belongs to the bridge.
        auto chunk = old->read(100, std::nullopt);
        if (!chunk) {
            EXPECT_EQ(chunk.error().kind(), EngineError::Kind::MicrophoneStreamClosed);
            break;
        }
        ASSERT_TRUE(chunk->has_value());
        drained += (*chunk)->size();
    }
    // Exactly the 64 queued buffers of 100 samples; the 6 dropped ones are excluded.
    EXPECT_EQ(drained, 64u * 100u);
    stop_capture(state);
}

TEST(CaptureCallback, OverrunsCountedWhenReaderIsSlowAndReadMakesRoom) {
    FakeAudioHost host;
    add_mic(host);
    MicrophoneBridgeState state;
    configure(state);
    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    testing::FakeStream& device = *host.last_stream();
    // Buffer i starts at i*100, so the 64 kept buffers cover 0 to 6399 and the dropped ones start
    // at 6400.
    for (int i = 0; i < 70; ++i) device.deliver(ramp(100, static_cast<float>(i * 100)));
    EXPECT_EQ(capture_overrun_count(state), 6u);

    // A read without a timeout takes one chunk off the queue (a timed-out
    // read would drain the whole queue).
    auto first = read_capture_chunk(state, std::nullopt);
    ASSERT_TRUE(first.has_value() && first->has_value()) << describe(first);
    EXPECT_EQ((*first)->samples, ramp(100, 0));
    // The read freed one slot, so this buffer is accepted and the count stays at 6.
    device.deliver(ramp(100, 7000));  // fits again
    EXPECT_EQ(capture_overrun_count(state), 6u);
    // The queue is full again, so this buffer is dropped and counted.
    device.deliver(ramp(100, 7100));  // full again
    EXPECT_EQ(capture_overrun_count(state), 7u);

    // Chunks 1..63 of the first 64, then the one that found room.
    std::vector<float> rest;
    for (;;) {
        auto chunk = read_capture_chunk(state, 0);
        ASSERT_TRUE(chunk.has_value()) << describe(chunk);
        if (!*chunk) break;
        rest.insert(rest.end(), (*chunk)->samples.begin(), (*chunk)->samples.end());
    }
    // 6300 samples starting at 100 run to 6399, the end of the 64th kept buffer.
    std::vector<float> want = ramp(6300, 100);
    auto tail = ramp(100, 7000);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(rest, want);
    stop_capture(state);
}

TEST(CaptureCallback, StoppedFlagNeitherCopiesNorCounts) {
    FakeAudioHost host;
    add_mic(host);
    MicrophoneBridgeState state;
    configure(state);
    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    testing::StderrCapture err;
    host.last_stream()->fail(DeviceError::device_gone());
    EXPECT_EQ(err.take(),
              "vorlume: audio device error: The requested device is no longer available. For example, it has been "
              "unplugged.\n");
    err.restore();
    // A live queue would overflow after 64 of these 100 buffers, yet the count stays 0, so a
    // stopped callback neither queues nor counts.
    for (int i = 0; i < 100; ++i) host.last_stream()->deliver(ramp(100));
    EXPECT_EQ(capture_overrun_count(state), 0u);
    auto read = read_capture_chunk(state, std::nullopt);
    // Nothing was queued before or after the error, so the read goes straight to the end.
    EXPECT_EQ(describe(read), "MicrophoneStreamClosed: Microphone stream is closed");
    stop_capture(state);
}

TEST(CaptureCallback, EmptyDeviceBufferIsQueuedAsEmptyChunk) {
    FakeAudioHost host;
    add_mic(host);
    MicrophoneBridgeState state;
    configure(state);
    ASSERT_EQ(describe(start_capture(state, host)), "ok");
    // Each empty buffer takes a queue slot, so 64 of them fill the queue and the next buffer is
    // the first overrun.
    for (int i = 0; i < 64; ++i) host.last_stream()->deliver(std::vector<float>{});
    host.last_stream()->deliver(ramp(100));  // the queue is full of empty chunks
    EXPECT_EQ(capture_overrun_count(state), 1u);
    auto read = read_capture_chunk(state, 0);
    ASSERT_TRUE(read.has_value());
    // No chunk can form: the queued chunks carry no samples and the 100-sample buffer was dropped.
    EXPECT_FALSE(read->has_value());
    stop_capture(state);
}

}  // namespace
}  // namespace vorlume
