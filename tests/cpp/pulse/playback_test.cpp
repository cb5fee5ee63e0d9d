// Playback against the private PulseAudio server: what is played to the null
// sink comes back on its monitor; the channel range; the server dying
// mid-playback.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/live/speaker.hpp"
#include "loopback.hpp"
#include "pulse_server.hpp"
#include "stderr_capture.hpp"

namespace vorlume {
namespace {

using backend::Direction;
using backend::system_host;

std::string describe(const PlaybackOutcome<void>& r) {
    if (r) return "ok";
    if (const auto* e = std::get_if<EngineError>(&r.error())) return std::string(e->name()) + ": " + e->message();
    return std::string("AlreadyRunning: ") + PlaybackAlreadyRunning::kText;
}

std::string describe(const Result<void>& r) {
    return r ? "ok" : std::string(r.error().name()) + ": " + r.error().message();
}

// Waits for real audio I/O; the limit only keeps a broken run from hanging.
template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Records the monitor into storage sized up front: the device thread only
// copies and publishes a count.
class Recorder final : public backend::InputCallback {
public:
    explicit Recorder(std::size_t capacity) : samples_(capacity) {}
    void on_input(std::span<const float> in) noexcept override {
        std::size_t at = count_.load(std::memory_order_relaxed);
        const std::size_t n = std::min(in.size(), samples_.size() - at);
        std::copy_n(in.begin(), n, samples_.begin() + static_cast<std::ptrdiff_t>(at));
        count_.store(at + n, std::memory_order_release);
    }
    // The recording so far; stable once published.
    std::vector<float> recorded() const {
        const std::size_t n = count_.load(std::memory_order_acquire);
        return {samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n)};
    }

private:
    std::vector<float> samples_;
    std::atomic<std::size_t> count_{0};
};

class QuietErrors final : public backend::ErrorCallback {
public:
    void on_error(backend::DeviceError) noexcept override {}
};

SpeakerBridgeState speaker(std::uint16_t channels) {
    SpeakerBridgeState s;  // default device: the fixture's only sink
    s.sample_rate = 48000;
    s.channels = channels;
    s.float32 = true;
    return s;
}

// Distinct, never-zero values, so the start of the signal is unambiguous.
std::vector<float> test_signal(std::size_t n) {
    std::vector<float> signal(n);
    std::uint32_t x = 2463534242u;
    for (float& s : signal) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = static_cast<float>(x >> 8) / 16777216.0f * 1.8f - 0.9f;
        if (std::fabs(s) < 0.01f) s = 0.25f;
    }
    return signal;
}

TEST(PulsePlayback, WrittenSignalComesBackBitExactOnTheMonitor) {
    VORLUME_REQUIRE_PULSE();
    auto monitor = select_device(system_host(), Direction::Input, DeviceSelector::by_name("Monitor of Null Output"));
    ASSERT_TRUE(monitor.has_value()) << monitor.error().message();
    auto recorder_owned = std::make_unique<Recorder>(48000 * 30);
    Recorder& recorder = *recorder_owned;
    auto input = system_host().open_input(*monitor, backend::InputConfig{1, 48000, 480}, std::move(recorder_owned),
                                          std::make_unique<QuietErrors>());
    ASSERT_TRUE(input.has_value()) << input.error().text();
    ASSERT_TRUE((*input)->start().has_value());

    const std::vector<float> signal = test_signal(48000);  // one second
    SpeakerBridgeState state = speaker(1);
    testing::StderrCapture err;
    ASSERT_EQ(describe(start_playback(state, system_host())), "ok");
    for (std::size_t at = 0; at < signal.size(); at += 4800) {
        ASSERT_EQ(describe(state.playback->write({signal.begin() + static_cast<std::ptrdiff_t>(at),
                                                  signal.begin() + static_cast<std::ptrdiff_t>(at + 4800)})),
                  "ok");
    }
    state.playback->drain();
    EXPECT_GE(state.playback->drained(), 1u);

    const bool heard = eventually([&] { return testing::settled(recorder.recorded(), signal); });
    const std::vector<float> all = recorder.recorded();
    stop_playback(state);
    input->reset();  // the recorder goes with it
    const std::string errors = err.take();
    err.restore();
    EXPECT_TRUE(testing::own_lines(errors).empty()) << errors;
    ASSERT_TRUE(heard) << "recorded " << all.size() << " samples";
    EXPECT_TRUE(testing::carries(all, signal));
}

// libsoundio carries at most 24 channels; beyond that the configuration is
// refused at open.
TEST(PulsePlayback, OpensAcrossTheChannelRange) {
    VORLUME_REQUIRE_PULSE();
    for (std::uint16_t channels = 1; channels <= 32; ++channels) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        SpeakerBridgeState state = speaker(channels);
        auto started = start_playback(state, system_host());
        if (channels > 24) {
            EXPECT_EQ(describe(started),
                      "StreamOpenFailed: Failed to open audio stream: The requested stream configuration is not "
                      "supported by the device.");
            EXPECT_FALSE(is_playing(state));
            continue;
        }
        ASSERT_EQ(describe(started), "ok");
        EXPECT_EQ(describe(state.playback->write(std::vector<float>(480u * channels, 0.125f))), "ok");
        state.playback->drain();
        EXPECT_EQ(state.playback->drained(), 1u);
        EXPECT_TRUE(state.playback->playing());
        stop_playback(state);
    }
}

TEST(PulsePlayback, ServerKilledMidPlaybackReportsOnceThenWritesFail) {
    VORLUME_REQUIRE_PULSE();
    SpeakerBridgeState state = speaker(1);
    ASSERT_EQ(describe(start_playback(state, system_host())), "ok");
    PlaybackStream& stream = *state.playback;

    // Writes until refused; past the first 32 blocks each write waits for the
    // device to take one.
    std::atomic<std::size_t> written{0};
    std::string refused;
    std::thread writer([&] {
        const std::vector<float> tone = test_signal(480);
        for (;;) {
            auto r = stream.write(tone);
            if (!r) {
                refused = describe(r);
                return;
            }
            written.fetch_add(1);
        }
    });
    ASSERT_TRUE(eventually([&] { return written.load() > kPlaybackQueueCapacity + 8; }));

    testing::StderrCapture err;
    ASSERT_EQ(::kill(testing::pulse_fixture_pid(), SIGKILL), 0);
    writer.join();  // a writer waiting for room must not outlive the device
    EXPECT_EQ(refused, "SpeakerStreamClosed: Speaker stream is closed");
    EXPECT_FALSE(stream.playing());
    EXPECT_EQ(describe(stream.write({0.5f})), "SpeakerStreamClosed: Speaker stream is closed");
    stream.drain();
    EXPECT_TRUE(is_playing(state));  // stays in the slot until stopped
    stop_playback(state);
    const std::string lines = err.take();
    err.restore();
    const std::vector<std::string> own = testing::own_lines(lines);
    EXPECT_EQ(own.size(), 1u) << lines;
    EXPECT_TRUE(!own.empty() && own[0].rfind("vorlume: audio device error: ", 0) == 0) << lines;

    // A new server: the next start reconnects and plays.
    ASSERT_TRUE(testing::restart_pulse_fixture());
    ASSERT_EQ(describe(start_playback(state, system_host())), "ok");
    EXPECT_EQ(describe(state.playback->write(test_signal(480))), "ok");
    state.playback->drain();
    EXPECT_EQ(state.playback->drained(), 1u);
    stop_playback(state);
}

}  // namespace
}  // namespace vorlume
