// The playback stream over the scripted host. The test thread plays the
// device: it calls the render callback by hand, so every wait below ends on
// an event the test causes, never on a clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/live/speaker.hpp"
#include "fake_audio_host.hpp"
#include "interrupting_region.hpp"
#include "stderr_capture.hpp"

namespace vorlume {
namespace {

using backend::DeviceError;
using backend::DeviceFormat;
using backend::Direction;
using testing::FakeAudioHost;
using testing::FakeStream;
using testing::StderrCapture;

constexpr const char* kDeviceGoneLine =
    "vorlume: audio device error: The requested device is no longer available. For example, it has been "
    "unplugged.\n";

FakeAudioHost speaker_host() {
    FakeAudioHost host;
    host.add(Direction::Output, {"k-spk", "Speakers", "uid-spk", DeviceFormat{2, 48000}, 1});
    host.add(Direction::Output, {"k-hdmi", "HDMI Out", "uid-hdmi", DeviceFormat{8, 48000}, 1});
    host.default_key[Direction::Output] = "k-spk";
    return host;
}

SpeakerBridgeState speaker(std::uint32_t rate = 48000, std::uint16_t channels = 1) {
    SpeakerBridgeState s;
    s.sample_rate = rate;
    s.channels = channels;
    s.float32 = true;
    return s;
}

std::vector<float> ramp(std::size_t n, float first) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Yields until the condition holds; the other thread is bound to make it
// true, so this ends without any clock.
template <typename F>
void until(F condition) {
    while (!condition()) std::this_thread::yield();
}

struct Started {
    FakeAudioHost host = speaker_host();
    SpeakerBridgeState state = speaker();

    Started() {
        auto r = start_playback(state, host);
        EXPECT_TRUE(r.has_value());
    }
    PlaybackStream& stream() { return *state.playback; }
    FakeStream& device() { return *host.last_stream(); }
    void fill_queue(std::size_t block_size = 4) {
        for (std::size_t i = 0; i < kPlaybackQueueCapacity; ++i)
            ASSERT_TRUE(stream().write(ramp(block_size, static_cast<float>(i * block_size))).has_value());
        ASSERT_EQ(stream().queued_blocks(), kPlaybackQueueCapacity);
    }
    // A full queue whose first, long block the device has begun and keeps
    // playing: the next write waits for room until the device is done with it.
    void fill_queue_behind_a_long_block() {
        fill_queue(1000);
        EXPECT_EQ(device().render(1), std::vector<float>{0.0f});  // the first block is out and stays out
        ASSERT_TRUE(stream().write(ramp(4, 0.0f)).has_value());   // full again
    }
};

std::string failure_text(const PlaybackFailure& f) {
    if (const auto* e = std::get_if<EngineError>(&f)) return std::string(e->name()) + ": " + e->message();
    return std::string("AlreadyRunning: ") + PlaybackAlreadyRunning::kText;
}

struct RangeCase {
    std::uint32_t rate;
    std::uint16_t channels;
    const char* want;  // nullptr: starts
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " channels"; }

class PlaybackRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(PlaybackRanges, CheckedInOrderBeforeAnyDevice) {
    const RangeCase& c = GetParam();
    FakeAudioHost host = speaker_host();
    SpeakerBridgeState state = speaker(c.rate, c.channels);
    auto r = start_playback(state, host);
    if (!c.want) {
        ASSERT_TRUE(r.has_value()) << failure_text(r.error());
        ASSERT_EQ(host.opens.size(), 1u);
        EXPECT_EQ(host.opens[0].channels, c.channels);
        EXPECT_EQ(host.opens[0].sample_rate, c.rate);
        EXPECT_EQ(host.opens[0].direction, Direction::Output);
        EXPECT_TRUE(host.last_stream()->started());
        EXPECT_TRUE(is_playing(state));
    } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(failure_text(r.error()), c.want);
        EXPECT_TRUE(host.opens.empty());
        EXPECT_FALSE(is_playing(state));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackRanges,
    ::testing::Values(RangeCase{48000, 5, nullptr}, RangeCase{1000, 1, nullptr}, RangeCase{384000, 32, nullptr},
                      RangeCase{384001, 0, "SampleRateOutOfRange: sample rate must be between 1000 and 384000"},
                      RangeCase{999, 1, "SampleRateOutOfRange: sample rate must be between 1000 and 384000"},
                      RangeCase{1000, 33, "ChannelsOutOfRange: channels must be between 1 and 32"},
                      RangeCase{48000, 0, "ChannelsOutOfRange: channels must be between 1 and 32"}));

TEST(PlaybackStart, SecondStartRefusedAndFirstKeepsPlaying) {
    Started s;
    ASSERT_TRUE(s.stream().write({0.25f, 0.5f}).has_value());
    auto again = start_playback(s.state, s.host);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(failure_text(again.error()), "AlreadyRunning: output is already running");
    EXPECT_EQ(s.host.opens.size(), 1u);
    EXPECT_TRUE(s.stream().playing());
    EXPECT_EQ(s.device().render(3), (std::vector<float>{0.25f, 0.5f, 0.0f}));
}

TEST(PlaybackStart, SelectsDeviceByIndexAndName) {
    FakeAudioHost host = speaker_host();
    SpeakerBridgeState by_index = speaker();
    by_index.device = DeviceSelector::by_index(1);
    ASSERT_TRUE(start_playback(by_index, host).has_value());
    SpeakerBridgeState by_name = speaker();
    by_name.device = DeviceSelector::by_name("speak");
    ASSERT_TRUE(start_playback(by_name, host).has_value());
    ASSERT_EQ(host.opens.size(), 2u);
    EXPECT_EQ(host.opens[0].key, "k-hdmi");
    EXPECT_EQ(host.opens[1].key, "k-spk");
}

struct StartFailureCase {
    std::string name;
    std::function<void(FakeAudioHost&)> break_host;
    std::string want;
    std::size_t want_opens;
};

void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

class PlaybackStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(PlaybackStartFailure, LeavesSlotEmptyAndReleasesWhatWasBuilt) {
    const StartFailureCase& c = GetParam();
    FakeAudioHost host = speaker_host();
    c.break_host(host);
    SpeakerBridgeState state = speaker();
    auto r = start_playback(state, host);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(failure_text(r.error()), c.want);
    EXPECT_FALSE(state.playback.has_value());
    EXPECT_EQ(host.opens.size(), c.want_opens);
    EXPECT_TRUE(host.live.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaybackStartFailure,
    ::testing::Values(
        StartFailureCase{"NoDefault", [](FakeAudioHost& h) { h.default_key.clear(); },
                         "NoSpeakerFound: No speaker found. Check system audio settings.", 0},
        StartFailureCase{"OpenRefused",
                         [](FakeAudioHost& h) { h.open_error = DeviceError::of(DeviceError::Kind::ConfigUnsupported); },
                         "StreamOpenFailed: Failed to open audio stream: The requested stream configuration is not "
                         "supported by the device.",
                         1},
        StartFailureCase{"StartRefused",
                         [](FakeAudioHost& h) { h.start_error = DeviceError::of(DeviceError::Kind::StreamDeviceGone); },
                         "StreamStartFailed: Failed to start audio stream: the device associated with the stream is "
                         "no longer available",
                         1}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

TEST(PlaybackStartFailure, FailedStartDestroysTheCallbacks) {
    FakeAudioHost host = speaker_host();
    host.start_error = DeviceError::backend("no route");
    SpeakerBridgeState state = speaker();
    ASSERT_FALSE(start_playback(state, host).has_value());
    EXPECT_EQ(host.callbacks_destroyed, 1);
}

TEST(PlaybackWrite, EmptyWriteSendsNothing) {
    Started s;
    ASSERT_TRUE(s.stream().write({}).has_value());
    EXPECT_EQ(s.stream().queued_blocks(), 0u);
    // Not a drain marker either.
    s.device().render(8);
    EXPECT_EQ(s.stream().drained(), 0u);
}

TEST(PlaybackWrite, WaitsForRoomWhileTheDeviceRuns) {
    Started s;
    s.fill_queue();
    std::optional<Result<void>> result;
    std::thread writer([&] { result.emplace(s.stream().write({99.0f})); });
    until([&] { return s.stream().sender_waiting(); });
    // The writer is still waiting: the device has taken nothing yet.
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
    EXPECT_EQ(s.device().render(4), ramp(4, 0.0f));
    writer.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
    const auto rest = s.device().render(31 * 4 + 2);
    EXPECT_EQ(rest[31 * 4], 99.0f);
    EXPECT_EQ(rest[31 * 4 + 1], 0.0f);
}

TEST(PlaybackDrain, TicketsReturnOnlyAfterTheirOwnMarker) {
    Started s;
    std::atomic<bool> returned{false};

    std::thread first([&] {
        s.stream().drain();
        returned = true;
    });
    until([&] { return s.stream().queued_blocks() == 1; });
    EXPECT_EQ(s.stream().markers_sent(), 1u);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(s.device().render(8), std::vector<float>(8, 0.0f));
    first.join();
    EXPECT_EQ(s.stream().drained(), 1u);

    returned = false;
    ASSERT_TRUE(s.stream().write(ramp(8, 1.0f)).has_value());
    std::thread second([&] {
        s.stream().drain();
        returned = true;
    });
    until([&] { return s.stream().queued_blocks() == 2; });
    EXPECT_EQ(s.stream().markers_sent(), 2u);
    // This buffer takes the audio but not the marker behind it.
    EXPECT_EQ(s.device().render(8), ramp(8, 1.0f));
    EXPECT_EQ(s.stream().drained(), 1u);
    EXPECT_FALSE(returned.load());
    s.device().render(8);
    second.join();
    EXPECT_EQ(s.stream().drained(), 2u);
}

TEST(PlaybackDrain, FullQueueWaitsForRoomThenForItsMarker) {
    Started s;
    s.fill_queue();
    std::atomic<bool> returned{false};
    std::thread drainer([&] {
        s.stream().drain();
        returned = true;
    });
    until([&] { return s.stream().sender_waiting(); });
    EXPECT_EQ(s.stream().markers_sent(), 1u);
    s.device().render(4);  // one block out: room for the marker
    until([&] { return s.stream().queued_blocks() == kPlaybackQueueCapacity; });
    s.device().render(31 * 4);  // every block, the marker not yet
    EXPECT_EQ(s.stream().drained(), 0u);
    EXPECT_FALSE(returned.load());
    s.device().render(1);
    drainer.join();
    EXPECT_EQ(s.stream().drained(), 1u);
}

TEST(PlaybackDeviceError, WritesFailDrainsReturnAndRenderIsSilent) {
    Started s;
    ASSERT_TRUE(s.stream().write(ramp(4, 1.0f)).has_value());
    StderrCapture err;
    s.device().fail(DeviceError::device_gone());
    EXPECT_EQ(err.take(), kDeviceGoneLine);
    EXPECT_FALSE(s.stream().playing());
    EXPECT_TRUE(is_playing(s.state));  // the stream stays until stop

    auto w = s.stream().write({1.0f});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), EngineError::Kind::SpeakerStreamClosed);
    EXPECT_EQ(w.error().message(), "Speaker stream is closed");

    s.stream().drain();  // no render call: it must not wait for its marker
    EXPECT_EQ(s.stream().markers_sent(), 1u);

    // Queued audio is discarded, the marker still acknowledged.
    EXPECT_EQ(s.device().render(6), std::vector<float>(6, 0.0f));
    EXPECT_EQ(s.stream().queued_blocks(), 0u);
    EXPECT_EQ(s.stream().drained(), 1u);

    auto again = start_playback(s.state, s.host);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(failure_text(again.error()), "AlreadyRunning: output is already running");
}

// The device stops calling back (its server died) while a sender waits for
// room in a full queue: the error report must free the sender.
enum class Sender { Write, Drain };
void PrintTo(Sender s, std::ostream* os) { *os << (s == Sender::Write ? "write" : "drain"); }

class PlaybackStalledDevice : public ::testing::TestWithParam<Sender> {};

TEST_P(PlaybackStalledDevice, ErrorReleasesABlockedSender) {
    Started s;
    s.fill_queue();
    std::optional<Result<void>> result;
    std::thread sender([&] {
        if (GetParam() == Sender::Write) {
            result.emplace(s.stream().write({5.0f}));
        } else {
            s.stream().drain();
        }
    });
    until([&] { return s.stream().sender_waiting(); });
    StderrCapture err;
    s.device().fail(DeviceError::device_gone());  // no render call from here on
    sender.join();
    EXPECT_EQ(err.take(), kDeviceGoneLine);
    if (GetParam() == Sender::Write) {
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().kind(), EngineError::Kind::SpeakerStreamClosed);
        EXPECT_EQ(result->error().message(), "Speaker stream is closed");
    }
    // Nothing was added to the full queue.
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
}

INSTANTIATE_TEST_SUITE_P(Senders, PlaybackStalledDevice, ::testing::Values(Sender::Write, Sender::Drain),
                         [](const ::testing::TestParamInfo<Sender>& info) {
                             return info.param == Sender::Write ? std::string("Write") : std::string("Drain");
                         });

TEST(PlaybackStalledDevice, FlagClearedBeforeTheCallWithFullQueue) {
    Started s;
    s.fill_queue();
    StderrCapture err;
    s.device().fail(DeviceError::device_gone());
    s.stream().drain();
    auto w = s.stream().write({1.0f});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), EngineError::Kind::SpeakerStreamClosed);
}

using testing::InterruptingRegion;

TEST(PlaybackInterrupt, WriteWaitingForRoomQueuesNothingAndPlaybackGoesOn) {
    Started s;
    s.fill_queue();
    InterruptingRegion region;
    std::optional<Result<void>> result;
    std::thread writer([&] { result.emplace(s.stream().write({99.0f}, &region)); });
    until([&] { return region.asked.load() >= 2; });  // still waiting after a question
    region.interrupt = true;
    writer.join();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
    EXPECT_TRUE(s.stream().playing());
    EXPECT_EQ(s.device().render(4), ramp(4, 0.0f));  // the queued blocks play on
    ASSERT_TRUE(s.stream().write({99.0f}).has_value());
}

TEST(PlaybackInterrupt, DrainEndsAndTheNextDrainWaitsForItsOwnMarker) {
    Started s;
    s.fill_queue();
    InterruptingRegion region;
    region.interrupt = true;
    s.stream().drain(&region);  // the queue is full: no marker goes out
    EXPECT_EQ(s.stream().markers_sent(), 0u);
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
    s.device().render(4 * 4);
    s.stream().drain(&region);  // the marker goes out; the wait for it ends
    EXPECT_EQ(s.stream().markers_sent(), 1u);
    EXPECT_EQ(s.stream().drained(), 0u);
    ASSERT_TRUE(s.stream().write({7.0f}).has_value());

    std::atomic<bool> returned{false};
    std::thread drainer([&] {
        s.stream().drain();
        returned = true;
    });
    until([&] { return s.stream().queued_blocks() == 28 + 3; });  // blocks, marker, block, marker
    s.device().render(28 * 4);
    EXPECT_EQ(s.stream().drained(), 0u);
    EXPECT_EQ(s.device().render(1), std::vector<float>{7.0f});  // behind the first marker
    EXPECT_EQ(s.stream().drained(), 1u);
    EXPECT_FALSE(returned.load());
    s.device().render(1);
    drainer.join();
    EXPECT_EQ(s.stream().drained(), 2u);
}

// Stands in for a signal handler that a wait runs and that stops the stream
// the wait is using: it halts the stream at the first question.
class HaltingRegion final : public BlockingRegion {
public:
    explicit HaltingRegion(PlaybackStream& stream) : stream_(stream) {}
    int asked = 0;
    void leave() override {}
    void enter() override {}
    bool interrupted() override {
        if (asked++ == 0) stream_.halt();
        return false;
    }

private:
    PlaybackStream& stream_;
};

enum class HaltedWait { WriteForRoom, DrainForRoom, DrainForMarker };
void PrintTo(HaltedWait w, std::ostream* os) { *os << static_cast<int>(w); }

class PlaybackHalt : public ::testing::TestWithParam<HaltedWait> {};

TEST_P(PlaybackHalt, WaitEndsAndTheStreamLastsUntilReleased) {
    Started s;
    if (GetParam() == HaltedWait::DrainForMarker) {
        ASSERT_TRUE(s.stream().write(ramp(4, 1.0f)).has_value());
    } else {
        s.fill_queue();
    }
    std::weak_ptr<const PlaybackQueue> queue = s.stream().observe_queue();
    HaltingRegion region(s.stream());
    if (GetParam() == HaltedWait::WriteForRoom) {
        auto w = s.stream().write({9.0f}, &region);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().kind(), EngineError::Kind::SpeakerStreamClosed);
    } else {
        s.stream().drain(&region);  // no render call: only the halt ends it
    }
    EXPECT_EQ(region.asked, 1);
    EXPECT_FALSE(s.stream().playing());
    // Nothing was freed under the wait: the device stream and the queue remain.
    EXPECT_EQ(s.host.live.size(), 1u);
    EXPECT_EQ(s.host.callbacks_destroyed, 0);
    EXPECT_FALSE(queue.expired());
    EXPECT_EQ(s.device().render(8), std::vector<float>(8, 0.0f));  // queued audio is discarded
    EXPECT_EQ(s.stream().queued_blocks(), 0u);
    // The queue is closed: even with room, a drain's marker is refused.
    s.stream().drain();
    EXPECT_EQ(s.stream().queued_blocks(), 0u);
    stop_playback(s.state);
    EXPECT_TRUE(queue.expired());
    EXPECT_EQ(s.host.callbacks_destroyed, 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, PlaybackHalt,
                         ::testing::Values(HaltedWait::WriteForRoom, HaltedWait::DrainForRoom,
                                           HaltedWait::DrainForMarker),
                         [](const ::testing::TestParamInfo<HaltedWait>& info) {
                             switch (info.param) {
                                 case HaltedWait::WriteForRoom: return std::string("WriteForRoom");
                                 case HaltedWait::DrainForRoom: return std::string("DrainForRoom");
                                 case HaltedWait::DrainForMarker: break;
                             }
                             return std::string("DrainForMarker");
                         });

TEST(PlaybackDrain, WaitsOutTheReportedLatencyAfterItsMarker) {
    using Clock = std::chrono::steady_clock;
    Started s;
    s.device().latency = std::chrono::milliseconds(80);
    ASSERT_TRUE(s.stream().write(ramp(8, 1.0f)).has_value());
    std::optional<Clock::time_point> returned;
    std::thread drainer([&] {
        s.stream().drain();
        returned = Clock::now();
    });
    until([&] { return s.stream().queued_blocks() == 2; });  // the audio and the marker
    const Clock::time_point taken = Clock::now();
    s.device().render(16);  // the audio and the marker
    EXPECT_EQ(s.stream().drained(), 1u);
    drainer.join();
    EXPECT_GE(*returned - taken, std::chrono::milliseconds(80));
}

// A latency that would outlast the test: only the end of playback or an
// interruption ends the drain.
enum class LatencyEnd { DeviceError, Interruption };
void PrintTo(LatencyEnd e, std::ostream* os) { *os << (e == LatencyEnd::DeviceError ? "device error" : "interrupt"); }

class PlaybackDrainLatency : public ::testing::TestWithParam<LatencyEnd> {};

TEST_P(PlaybackDrainLatency, EndsEarly) {
    Started s;
    s.device().latency = std::chrono::hours(1);
    InterruptingRegion region;
    ASSERT_TRUE(s.stream().write(ramp(8, 1.0f)).has_value());
    std::atomic<bool> returned{false};
    std::thread drainer([&] {
        s.stream().drain(&region);
        returned = true;
    });
    until([&] { return s.stream().queued_blocks() == 2; });  // the audio and the marker
    s.device().render(16);
    EXPECT_EQ(s.stream().drained(), 1u);
    const int asked = region.asked.load();
    until([&] { return region.asked.load() > asked + 1; });  // waiting past the marker
    EXPECT_FALSE(returned.load());
    StderrCapture err;
    if (GetParam() == LatencyEnd::DeviceError) {
        s.device().fail(DeviceError::device_gone());
    } else {
        region.interrupt = true;
    }
    drainer.join();
    EXPECT_EQ(err.take(), GetParam() == LatencyEnd::DeviceError ? kDeviceGoneLine : "");
}

INSTANTIATE_TEST_SUITE_P(Ends, PlaybackDrainLatency,
                         ::testing::Values(LatencyEnd::DeviceError, LatencyEnd::Interruption),
                         [](const ::testing::TestParamInfo<LatencyEnd>& info) {
                             return info.param == LatencyEnd::DeviceError ? std::string("DeviceError")
                                                                          : std::string("Interruption");
                         });

constexpr const char* kStalledText = "vorlume: audio device error: the device stopped requesting audio";
const std::string kStalledLine = std::string(kStalledText) + "\n";

void expect_stalled(const Result<void>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::DeviceFailed);
    EXPECT_EQ(r.error().message(), kStalledText);
}

// The device stops calling back while a write or drain waits: the wait ends
// with DeviceFailed once a whole timeout passes without a render call, but
// the stream lives on and plays its queue when the device calls again.
enum class StalledWait { WriteForRoom, DrainForRoom, DrainForMarker, DrainForLatency };
void PrintTo(StalledWait w, std::ostream* os) { *os << static_cast<int>(w); }

class PlaybackStall : public ::testing::TestWithParam<StalledWait> {};

TEST_P(PlaybackStall, WaitEndsWithDeviceFailedAndPlaybackGoesOnWhenTheDeviceReturns) {
    const StalledWait wait = GetParam();
    const bool for_room = wait == StalledWait::WriteForRoom || wait == StalledWait::DrainForRoom;
    Started s;
    FakeStream& dev = s.device();
    s.stream().set_stall_timeout(std::chrono::milliseconds(100));
    if (for_room) s.fill_queue();
    if (wait == StalledWait::DrainForLatency) dev.latency = std::chrono::hours(1);
    if (!for_room) {
        ASSERT_TRUE(s.stream().write(ramp(8, 1.0f)).has_value());
    }
    StderrCapture err;
    std::optional<Result<void>> result;
    std::thread waiter([&] {
        result.emplace(wait == StalledWait::WriteForRoom ? s.stream().write({-5.0f}) : s.stream().drain());
    });
    if (wait == StalledWait::DrainForLatency) {
        until([&] { return s.stream().queued_blocks() == 2; });
        dev.render(16);  // the audio and the marker; the device calls no more
    }
    waiter.join();  // no render call from here on: only the watch ends the wait
    expect_stalled(*result);
    EXPECT_EQ(err.take(), kStalledLine);
    EXPECT_TRUE(s.stream().playing());
    EXPECT_TRUE(is_playing(s.state));

    // The device asks again: what was queued plays, the failed write's
    // sample never does, and so does what is written from now on.
    dev.latency = std::chrono::nanoseconds(0);
    if (for_room) {
        EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
        EXPECT_EQ(dev.render(4 * kPlaybackQueueCapacity), ramp(4 * kPlaybackQueueCapacity, 0.0f));
    } else if (wait == StalledWait::DrainForMarker) {
        EXPECT_EQ(dev.render(8), ramp(8, 1.0f));
    }
    ASSERT_TRUE(s.stream().write({7.0f}).has_value());
    EXPECT_EQ(dev.render(2), (std::vector<float>{7.0f, 0.0f}));
    // Every marker sent has been taken, so a drain waits for its own only.
    EXPECT_EQ(s.stream().drained(), s.stream().markers_sent());
    EXPECT_EQ(s.stream().markers_sent(), for_room ? 0u : 1u);
    // This drain's device answers, however late the test gets to it.
    s.stream().set_stall_timeout(std::chrono::hours(1));
    std::thread drainer([&] { EXPECT_TRUE(s.stream().drain().has_value()); });
    until([&] { return s.stream().queued_blocks() == 1; });
    dev.render(1);
    drainer.join();
    EXPECT_EQ(err.take(), kStalledLine);  // still the one line
}

INSTANTIATE_TEST_SUITE_P(Waits, PlaybackStall,
                         ::testing::Values(StalledWait::WriteForRoom, StalledWait::DrainForRoom,
                                           StalledWait::DrainForMarker, StalledWait::DrainForLatency),
                         [](const ::testing::TestParamInfo<StalledWait>& info) {
                             switch (info.param) {
                                 case StalledWait::WriteForRoom: return std::string("WriteForRoom");
                                 case StalledWait::DrainForRoom: return std::string("DrainForRoom");
                                 case StalledWait::DrainForMarker: return std::string("DrainForMarker");
                                 case StalledWait::DrainForLatency: break;
                             }
                             return std::string("DrainForLatency");
                         });

// A device that never comes back: every wait ends with DeviceFailed, the
// line comes once per stall, and stop still gets through.
TEST(PlaybackStall, DeviceThatNeverComesBackFailsEveryWaitWithOneLinePerStall) {
    Started s;
    s.stream().set_stall_timeout(std::chrono::milliseconds(100));
    s.fill_queue_behind_a_long_block();
    StderrCapture err;
    expect_stalled(s.stream().write({-5.0f}));
    EXPECT_EQ(err.take(), kStalledLine);
    expect_stalled(s.stream().write({-5.0f}));  // the same stall: no second line
    expect_stalled(s.stream().drain());
    EXPECT_EQ(err.take(), kStalledLine);
    EXPECT_EQ(s.device().render(1), std::vector<float>{1.0f});  // back for one call, making no room
    expect_stalled(s.stream().write({-5.0f}));                  // a new stall
    EXPECT_EQ(err.take(), kStalledLine + kStalledLine);
    EXPECT_TRUE(s.stream().playing());
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
    EXPECT_EQ(s.stream().markers_sent(), 0u);
    std::weak_ptr<const PlaybackQueue> queue = s.stream().observe_queue();
    stop_playback(s.state);
    EXPECT_FALSE(is_playing(s.state));
    EXPECT_TRUE(queue.expired());
}

// Holds the waiting call at each of its questions until the test lets it go.
class SteppedRegion final : public BlockingRegion {
public:
    std::atomic<int> asked{0};
    std::atomic<int> released{0};
    std::atomic<bool> interrupt{false};
    void leave() override {}
    void enter() override {}
    bool interrupted() override {
        const int step = ++asked;
        until([&] { return released.load() >= step; });
        return interrupt.load();
    }
};

// With no stall allowance at all, one render call between every two looks of
// the waiting write keeps it waiting: any call restarts the count, whatever
// the time between calls.
TEST(PlaybackStall, SlowDeviceIsNeverCutOff) {
    Started s;
    s.stream().set_stall_timeout(std::chrono::nanoseconds(0));
    s.fill_queue_behind_a_long_block();
    SteppedRegion region;
    StderrCapture err;
    std::optional<Result<void>> written;
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        written.emplace(s.stream().write({5.0f}, &region));
        returned = true;
    });
    // Each round: the writer is held at a look, the device calls once.
    for (int i = 1; i <= 20; ++i) {
        until([&] { return region.asked.load() == i || returned.load(); });
        if (returned.load()) {
            writer.join();
            FAIL() << "cut off after " << i - 1 << " calls";
        }
        EXPECT_EQ(s.device().render(1), std::vector<float>{static_cast<float>(i)});  // makes no room
        region.released = i;
    }
    until([&] { return region.asked.load() == 21 || returned.load(); });
    if (returned.load()) {
        writer.join();
        FAIL() << "cut off after 20 calls";
    }
    region.interrupt = true;
    region.released = 21;
    writer.join();
    EXPECT_TRUE(written->has_value());
    EXPECT_TRUE(s.stream().playing());
    EXPECT_EQ(s.stream().queued_blocks(), kPlaybackQueueCapacity);
    EXPECT_EQ(err.take(), "");
}

// Writes cut anywhere: only whole frames are queued, so the channels never shift.
struct PartialCase {
    std::uint16_t channels;
    std::vector<std::size_t> writes;  // lengths of consecutive writes of one ramp
    std::vector<std::size_t> blocks;  // lengths of the blocks they queue
};

void PrintTo(const PartialCase& c, std::ostream* os) {
    *os << c.channels << " channels:";
    for (std::size_t n : c.writes) *os << ' ' << n;
}

class PlaybackPartialFrames : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PlaybackPartialFrames, QueuesWholeFramesAndKeepsTheRestForTheNextWrite) {
    const PartialCase& c = GetParam();
    FakeAudioHost host = speaker_host();
    SpeakerBridgeState state = speaker(48000, c.channels);
    ASSERT_TRUE(start_playback(state, host).has_value());
    std::size_t total = 0;
    for (std::size_t n : c.writes) {
        ASSERT_TRUE(state.playback->write(ramp(n, static_cast<float>(total + 1))).has_value());
        total += n;
    }
    ASSERT_EQ(state.playback->queued_blocks(), c.blocks.size());
    std::size_t played = 0;
    for (std::size_t n : c.blocks) played += n;
    // Block by block, in order: the ramp without a gap, ending on a whole frame.
    std::vector<float> heard;
    for (std::size_t n : c.blocks) {
        std::vector<float> got = host.last_stream()->render(n);
        heard.insert(heard.end(), got.begin(), got.end());
    }
    EXPECT_EQ(heard, ramp(played, 1.0f));
    EXPECT_EQ(played % c.channels, 0u);
    EXPECT_EQ(total - played, total % c.channels);  // held back, not lost
    stop_playback(state);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaybackPartialFrames,
                         ::testing::Values(PartialCase{2, {1, 3, 1}, {4}}, PartialCase{2, {1, 1, 1}, {2}},
                                           PartialCase{2, {4, 6}, {4, 6}}, PartialCase{2, {3, 3}, {2, 4}},
                                           PartialCase{3, {1, 1, 5, 2}, {6, 3}}, PartialCase{1, {1, 3, 1}, {1, 3, 1}},
                                           PartialCase{2, {7}, {6}}));

TEST(PlaybackPartialFrames, HeldPartialFrameIsDroppedAtStop) {
    FakeAudioHost host = speaker_host();
    SpeakerBridgeState state = speaker(48000, 2);
    ASSERT_TRUE(start_playback(state, host).has_value());
    ASSERT_TRUE(state.playback->write({9.0f}).has_value());
    EXPECT_EQ(state.playback->queued_blocks(), 0u);
    stop_playback(state);
    ASSERT_TRUE(start_playback(state, host).has_value());
    ASSERT_TRUE(state.playback->write({1.0f, 2.0f}).has_value());
    EXPECT_EQ(host.last_stream()->render(2), (std::vector<float>{1.0f, 2.0f}));
}

TEST(PlaybackPartialFrames, InterruptedWriteLeavesTheHeldPartAsItWas) {
    FakeAudioHost host = speaker_host();
    SpeakerBridgeState state = speaker(48000, 2);
    ASSERT_TRUE(start_playback(state, host).has_value());
    for (std::size_t i = 0; i < kPlaybackQueueCapacity; ++i)
        ASSERT_TRUE(state.playback->write({0.0f, 0.0f}).has_value());
    ASSERT_TRUE(state.playback->write({1.0f}).has_value());  // held; the full queue does not matter
    InterruptingRegion region;
    region.interrupt = true;
    ASSERT_TRUE(state.playback->write({7.0f, 7.0f, 7.0f}, &region).has_value());  // nothing of it is queued
    EXPECT_EQ(state.playback->queued_blocks(), kPlaybackQueueCapacity);
    EXPECT_EQ(host.last_stream()->render(2 * kPlaybackQueueCapacity),
              std::vector<float>(2 * kPlaybackQueueCapacity, 0.0f));
    ASSERT_TRUE(state.playback->write({2.0f}).has_value());
    EXPECT_EQ(host.last_stream()->render(2), (std::vector<float>{1.0f, 2.0f}));
}

TEST(PlaybackRelease, FreesQueuedBlocksAndNoCallbackRunsAfter) {
    Started s;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.stream().write(ramp(16, 0.0f)).has_value());
    ASSERT_TRUE(s.stream().write({}).has_value());
    std::weak_ptr<const PlaybackQueue> queue = s.stream().observe_queue();
    PlaybackStream* stream = &s.stream();

    // A render call racing with the release already sees the flag cleared.
    std::optional<std::vector<float>> raced;
    s.host.on_release = [&](FakeStream& device) {
        EXPECT_FALSE(stream->playing());
        raced = device.render(8);
    };
    stop_playback(s.state);

    ASSERT_TRUE(raced.has_value());
    EXPECT_EQ(*raced, std::vector<float>(8, 0.0f));
    EXPECT_FALSE(is_playing(s.state));
    EXPECT_TRUE(queue.expired());
    EXPECT_TRUE(s.host.live.empty());  // the device stream, and its callbacks, are gone
    EXPECT_EQ(s.host.callbacks_destroyed, 1);

    stop_playback(s.state);  // a second stop is a no-op
    EXPECT_EQ(s.host.callbacks_destroyed, 1);
}

TEST(PlaybackRelease, ReleasedStreamRefusesWritesAndDrainsReturn) {
    Started s;
    s.stream().release();
    EXPECT_FALSE(s.stream().playing());
    auto w = s.stream().write({1.0f});
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().kind(), EngineError::Kind::SpeakerStreamClosed);
    s.stream().drain();
    EXPECT_EQ(s.stream().markers_sent(), 0u);
    s.stream().release();
    EXPECT_EQ(s.host.callbacks_destroyed, 1);
}

TEST(PlaybackRelease, RestartBeginsWithEmptyQueueAndCounters) {
    Started s;
    ASSERT_TRUE(s.stream().write(ramp(16, 1.0f)).has_value());
    std::thread drainer([&] { s.stream().drain(); });
    until([&] { return s.stream().queued_blocks() == 2; });
    s.device().render(32);
    drainer.join();
    EXPECT_EQ(s.stream().drained(), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.stream().write(ramp(16, 1.0f)).has_value());

    stop_playback(s.state);
    ASSERT_TRUE(start_playback(s.state, s.host).has_value());
    EXPECT_EQ(s.host.opens.size(), 2u);
    EXPECT_EQ(s.stream().queued_blocks(), 0u);
    EXPECT_EQ(s.stream().drained(), 0u);
    EXPECT_EQ(s.stream().markers_sent(), 0u);
    EXPECT_TRUE(s.stream().playing());
    EXPECT_EQ(s.device().render(16), std::vector<float>(16, 0.0f));
}

}  // namespace
}  // namespace vorlume
