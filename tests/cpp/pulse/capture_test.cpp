/*
 * Tests microphone capture against a private PulseAudio server by playing known signals into the
 * null sink and reading them back from its monitor source. Each test configures a
 * MicrophoneBridgeState for the monitor, starts capture on the system host, plays through
 * play_into_sink, and reads fixed-size chunks with read_capture_chunk. Where a player runs, it is
 * released before stop_capture. The results are checked as bit-exact pieces at 48 kHz, as pitch
 * and level after resampling to 16 kHz, and as Silero VAD probabilities. The last two tests kill
 * the server or unload its only sink, check that capture reports one error and closes, then
 * restore the server and poll the listings until the monitor is back.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

#include "capture_helpers.hpp"
#include "core/audio/pulse_probe.hpp"
#include "core/live/microphone.hpp"
#include "core/vad/energy.hpp"
#include "loopback.hpp"
#include "ort_leak_suppression.hpp"
#include "ort_test_support.hpp"
#include "pulse_server.hpp"
#include "stderr_capture.hpp"
#include "wav_samples.hpp"

namespace vorlume {
namespace {

using backend::Direction;
using backend::system_host;
using testing::describe;

// Plays a fixed signal once, then silence.
class SignalPlayer final : public backend::OutputCallback {
public:
    // Holds the signal by reference, so the caller's vector must outlive the stream; each test
    // keeps it in scope and resets the player first.
    explicit SignalPlayer(const std::vector<float>& signal) : signal_(signal) {}
    void on_output(std::span<float> out) noexcept override {
        // The position is read once, advanced per sample and stored once per callback; past the
        // end every sample is zero, so the sink goes back to silence.
        std::size_t at = position_.load(std::memory_order_relaxed);
        for (float& s : out) s = at < signal_.size() ? signal_[at++] : 0.0f;
        position_.store(at, std::memory_order_relaxed);
    }

private:
    const std::vector<float>& signal_;
    std::atomic<std::size_t> position_{0};
};

// Discards device errors from the playback stream; the tests judge playback only by what capture
// reads back.
class QuietErrors final : public backend::ErrorCallback {
public:
    void on_error(backend::DeviceError) noexcept override {}
};

// Opens a mono output at `rate` on the device named "Null Output" and starts it; a missing device
// or a failed open or start gives nullptr, which each caller rejects with ASSERT_NE. The stream
// owns the player from then on.
std::unique_ptr<backend::Stream> play_into_sink(const std::vector<float>& signal, std::uint32_t rate) {
    auto sink = select_device(system_host(), Direction::Output, DeviceSelector::by_name("Null Output"));
    if (!sink) return nullptr;
    auto stream = system_host().open_output(*sink, backend::OutputConfig{1, rate},
                                            std::make_unique<SignalPlayer>(signal), std::make_unique<QuietErrors>());
    if (!stream || !(*stream)->start()) return nullptr;
    return std::move(*stream);
}

// Starts from the shared test configuration for rate and frames per chunk, then points the
// selector at the sink's monitor so capture records what play_into_sink plays.
void configure_monitor(MicrophoneBridgeState& state, std::uint32_t rate, std::uint32_t fpb) {
    testing::configure(state, rate, fpb);
    state.config.selector = DeviceSelector::by_name("Monitor of Null Output");
}

// Reads chunks until `count` samples after the first non-zero one have come.
std::vector<float> capture_signal(MicrophoneBridgeState& state, std::size_t count, std::uint32_t fpb) {
    std::vector<float> captured;
    // SIZE_MAX means no non-zero sample has been seen yet.
    std::size_t start = SIZE_MAX;
    // The cap of 2000 reads makes a broken run end in a failure instead of hanging.
    for (int i = 0; i < 2000; ++i) {
        auto r = read_capture_chunk(state, 3000);
        EXPECT_TRUE(r.has_value()) << describe(r);
        // A read error or an empty result ends the loop and falls through to the failure below.
        if (!r || !*r) break;
        EXPECT_EQ((*r)->samples.size(), fpb);
        captured.insert(captured.end(), (*r)->samples.begin(), (*r)->samples.end());
        if (start == SIZE_MAX) {
            // Rescans the whole capture each chunk until a non-zero sample appears; its index is
            // where the signal begins, since the sink is silent before it.
            auto it = std::find_if(captured.begin(), captured.end(), [](float s) { return s != 0.0f; });
            if (it != captured.end()) start = static_cast<std::size_t>(it - captured.begin());
        }
        // With count 19200 and start 150, this returns once 19350 samples have come, the slice
        // [150, 19350).
        if (start != SIZE_MAX && captured.size() >= start + count)
            return std::vector<float>(captured.begin() + static_cast<std::ptrdiff_t>(start),
                                      captured.begin() + static_cast<std::ptrdiff_t>(start + count));
    }
    ADD_FAILURE() << "signal not captured";
    return {};
}

// Reads chunks until the capture has all it will get of `signal`.
std::vector<float> capture_played(MicrophoneBridgeState& state, const std::vector<float>& signal, std::uint32_t fpb) {
    std::vector<float> captured;
    // Stops reading once settled says so: the recording reached the signal's end, broke the
    // loopback rules, or has gone quiet for a second after the last piece.
    for (int i = 0; i < 2000 && !testing::settled(captured, signal); ++i) {
        auto r = read_capture_chunk(state, 3000);
        EXPECT_TRUE(r.has_value()) << describe(r);
        if (!r || !*r) break;
        EXPECT_EQ((*r)->samples.size(), fpb);
        captured.insert(captured.end(), (*r)->samples.begin(), (*r)->samples.end());
    }
    return captured;
}

TEST(PulseCapture, MonitorLoopbackIsBitExactAt48k) {
    VORLUME_REQUIRE_PULSE();
    MicrophoneBridgeState state;
    // Every chunk must hold exactly 333 frames, which the read loop checks.
    configure_monitor(state, 48000, 333);
    ASSERT_EQ(describe(start_capture(state, system_host())), "ok");

    // Distinct, never-zero values, so the start is unambiguous.
    std::vector<float> signal(24000);
    std::uint32_t x = 12345;
    for (float& s : signal) {
        // The same seed gives the same values on every run; x >> 8 keeps 24 bits, so the division
        // gives [0, 1) and the scaling gives [-0.8, 0.8).
        x = x * 1664525u + 1013904223u;
        s = (static_cast<float>(x >> 8) / 16777216.0f) * 1.6f - 0.8f;
        // Moves values near zero to 0.5, so no sample is zero, which pieces needs in order to tell
        // silence from signal.
        if (std::fabs(s) < 0.01f) s = 0.5f;
    }
    auto player = play_into_sink(signal, 48000);
    ASSERT_NE(player, nullptr);
    std::vector<float> got = capture_played(state, signal, 333);
    // The player goes before the capture stops, while `signal`, which it reads, is still alive.
    player.reset();
    stop_capture(state);
    // Passes only if at least half of the 24000 samples arrive bit-exact and in order, with gaps
    // only of the kind a starved server leaves.
    EXPECT_TRUE(testing::carries(got, signal));
}

TEST(PulseCapture, ResampledTo16kKeepsPitchAndLevel) {
    VORLUME_REQUIRE_PULSE();
    MicrophoneBridgeState state;
    configure_monitor(state, 16000, 320);
    ASSERT_EQ(describe(start_capture(state, system_host())), "ok");
    // Two seconds of 440 Hz at amplitude 0.5, played at 48 kHz while capture delivers 16 kHz.
    std::vector<float> tone(48000 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    // sin(0) is 0, so without this the first non-zero sample capture_signal finds would come one
    // sample late.
    tone[0] = 1e-3f;  // marks the start
    auto player = play_into_sink(tone, 48000);
    ASSERT_NE(player, nullptr);
    // 3200 samples (200 ms at 16 kHz) of onset are skipped and 16000 (one second) are judged.
    std::vector<float> got = capture_signal(state, 16000 + 3200, 320);
    player.reset();
    stop_capture(state);
    ASSERT_EQ(got.size(), 19200u);
    // One second past the resampler's onset, judged in 50 ms blocks (22 whole
    // cycles each): the medians pass over a block that a starved sound server
    // left silent in part.
    std::vector<double> pitch, level;
    // 800 samples is 50 ms at 16 kHz, so [3200, 19200) gives exactly 20 blocks.
    for (std::size_t at = 3200; at < got.size(); at += 800) {
        const std::span<const float> block(got.data() + at, 800);
        // Crossings placed between samples, counted from the first to the last.
        double first = -1.0, last = 0.0;
        int crossings = 0;
        for (std::size_t i = 1; i < block.size(); ++i) {
            if ((block[i - 1] < 0.0f) == (block[i] < 0.0f)) continue;
            // Linear interpolation: with a = 0.2 before and b = -0.2 after, a / (a - b) = 0.5
            // places the crossing halfway between the two samples.
            last = static_cast<double>(i - 1) + block[i - 1] / (block[i - 1] - block[i]);
            if (first < 0.0) first = last;
            ++crossings;
        }
        // Two crossings make one cycle. With 44 crossings, 43 half-cycles of about 18.18 samples
        // span about 781.8 samples, and 21.5 * 16000 / 781.8 gives 440 Hz. A block with at most
        // one crossing scores 0.
        pitch.push_back(crossings > 1 ? (crossings - 1) / 2.0 * 16000.0 / (last - first) : 0.0);
        // A sine of amplitude 0.5 has RMS 0.5 / sqrt(2), about 0.354, the value the median is
        // checked against.
        level.push_back(rms_level(block));
    }
    auto median = [](std::vector<double> v) {
        // Takes its own copy; with 20 values it picks the 11th smallest, the upper median.
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    ASSERT_EQ(pitch.size(), 20u);
    EXPECT_NEAR(median(pitch), 440.0, 2.0);
    EXPECT_NEAR(median(level), 0.5 / std::sqrt(2.0), 0.005);
}

TEST(PulseCapture, SileroHearsSpeechPlayedIntoTheSink) {
    VORLUME_REQUIRE_PULSE();
    VORLUME_REQUIRE_REAL_ORT();
    std::uint32_t rate = 0;
    const std::vector<float> padded = testing::read_mono_wav(testing::fixture("speech_16000.wav"), rate);
    ASSERT_EQ(rate, 16000u);
    ASSERT_GE(padded.size(), 96000u);
    // The sentence (16000..92778) with a little of the fixture's silence around it.
    const std::vector<float> speech(padded.begin() + 12000, padded.begin() + 96000);
    MicrophoneBridgeState state;
    configure_monitor(state, 16000, 512);
    VadConfig config;
    config.model_path = testing::silero_model();
    config.ort_library_path = testing::real_ort_library();
    auto detector = SileroVad::create(config);
    ASSERT_TRUE(detector.has_value()) << detector.error().message();
    // The detector moves into the capture state; the loops below read state.vad_probability after
    // each chunk.
    state.detector.emplace(std::move(*detector));
    ASSERT_EQ(describe(start_capture(state, system_host())), "ok");

    // Silence first (nothing plays into the sink), then the sentence.
    float silence_max = 0.0f, speech_max = 0.0f;
    // Thirty chunks of 512 samples, about 0.96 s with nothing playing, give the silence baseline.
    for (int i = 0; i < 30; ++i) {
        auto r = read_capture_chunk(state, 3000);
        ASSERT_TRUE(r && *r) << describe(r);
        silence_max = std::max(silence_max, state.vad_probability.load());
    }
    auto player = play_into_sink(speech, 16000);
    ASSERT_NE(player, nullptr);
    // Reads while read * 512 < 100000, that is 196 chunks: the 84000 played samples plus one
    // second of margin for latency.
    for (std::size_t read = 0; read * 512 < speech.size() + 16000; ++read) {
        auto r = read_capture_chunk(state, 3000);
        ASSERT_TRUE(r && *r) << describe(r);
        speech_max = std::max(speech_max, state.vad_probability.load());
    }
    player.reset();
    stop_capture(state);
    EXPECT_LT(silence_max, 0.1f);
    EXPECT_GT(speech_max, 0.8f);
}

TEST(PulseCapture, ServerKilledMidCaptureReportsOnceDrainsAndCloses) {
    VORLUME_REQUIRE_PULSE();
    MicrophoneBridgeState state;
    configure_monitor(state, 48000, 480);
    ASSERT_EQ(describe(start_capture(state, system_host())), "ok");
    // Three good chunks show the capture is running before the server goes.
    for (int i = 0; i < 3; ++i) {
        auto r = read_capture_chunk(state, 3000);
        ASSERT_TRUE(r.has_value() && r->has_value()) << describe(r);
    }

    // Catches stderr from here on, so the test can count the lines the library writes about the
    // failure.
    testing::StderrCapture err;
    ASSERT_EQ(::kill(testing::pulse_fixture_pid(), SIGKILL), 0);
    std::size_t chunks = 0;
    std::string end;
    for (int i = 0; i < 10000; ++i) {
        auto r = read_capture_chunk(state, 10000);
        if (!r) {
            end = describe(r);
            break;
        }
        // An empty result means a read came back without a chunk while the stream was still open,
        // which fails here.
        ASSERT_TRUE(r->has_value()) << "still running 10 s after the kill";
        ++chunks;
    }
    const std::string lines = err.take();
    err.restore();
    EXPECT_EQ(end, "MicrophoneStreamClosed: Microphone stream is closed");
    const std::vector<std::string> own = testing::own_lines(lines);
    // The failure must be reported exactly once, with the library's device-error prefix.
    EXPECT_EQ(own.size(), 1u) << lines;
    EXPECT_TRUE(!own.empty() && own[0].rfind("vorlume: audio device error: ", 0) == 0) << lines;
    // Once closed, the stream keeps answering reads with the same error.
    EXPECT_EQ(describe(read_capture_chunk(state, 5)), "MicrophoneStreamClosed: Microphone stream is closed");
    stop_capture(state);

    // A new server: the host reconnects on its next call or, where it spent
    // the gap on ALSA (a machine with sound devices), a listing or two later.
    ASSERT_TRUE(testing::restart_pulse_fixture());
    bool listed = false;
    // Up to 600 listings 50 ms apart, about 30 s, for the host to reconnect and list the new
    // monitor.
    for (int i = 0; i < 600 && !listed; ++i) {
        auto inputs = list_input_devices(system_host());
        ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
        listed = std::any_of(inputs->begin(), inputs->end(),
                             [](const DeviceInfo& d) { return d.id == "pulseaudio:vsink.monitor"; });
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(listed);
}

// libsoundio 2.0.0 itself crashes when it rescans a server without a sink;
// the host must refuse the scan instead, and recover once a sink is back.
TEST(PulseCapture, UnloadingTheOnlySinkLeavesTheHostUsable) {
    VORLUME_REQUIRE_PULSE();
    EXPECT_EQ(backend::probe_pulse_server(), backend::PulseServerState::Usable);
    MicrophoneBridgeState state;
    configure_monitor(state, 48000, 480);
    ASSERT_EQ(describe(start_capture(state, system_host())), "ok");
    ASSERT_TRUE(read_capture_chunk(state, 3000).has_value());

    testing::StderrCapture err;
    ASSERT_TRUE(testing::pactl("unload-module module-null-sink").has_value());
    // With the sink gone, the probe reports the server as Incomplete instead of Usable.
    EXPECT_EQ(backend::probe_pulse_server(), backend::PulseServerState::Incomplete);
    auto inputs = list_input_devices(system_host());
    // The listing is refused with an error instead of rescanning a server that has no sink.
    ASSERT_FALSE(inputs.has_value());
    EXPECT_EQ(inputs.error().message(),
              "Failed to enumerate devices: A backend-specific error has occurred: the PulseAudio server has no "
              "default sink or no default source");
    // The earlier capture still occupies the state until stop_capture, so a second start is
    // refused.
    EXPECT_EQ(describe(start_capture(state, system_host())), "AlreadyRunning: capture is already running");
    // The source went with the sink: the capture ends.
    std::string end;
    for (int i = 0; i < 10000 && end.empty(); ++i) {
        auto r = read_capture_chunk(state, 10000);
        if (!r) end = describe(r);
        else if (!*r) end = "still running after 10 s";
    }
    err.restore();
    EXPECT_EQ(end, "MicrophoneStreamClosed: Microphone stream is closed");
    stop_capture(state);

    // Reloads the sink under the same name, so the monitor comes back as pulseaudio:vsink.monitor.
    ASSERT_TRUE(testing::pactl("load-module module-null-sink sink_name=vsink channels=1 rate=48000 "
                               "format=float32le norewinds=1")
                    .has_value());
    bool listed = false;
    // Up to 1000 listings 10 ms apart; a failing listing counts as not listed yet.
    for (int i = 0; i < 1000 && !listed; ++i) {
        inputs = list_input_devices(system_host());
        listed = inputs && std::any_of(inputs->begin(), inputs->end(),
                                       [](const DeviceInfo& d) { return d.id == "pulseaudio:vsink.monitor"; });
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(listed);
    // After stop_capture the same state can start again on the restored monitor.
    EXPECT_EQ(describe(start_capture(state, system_host())), "ok");
    EXPECT_TRUE(read_capture_chunk(state, 3000).has_value());
    stop_capture(state);
}

}  // namespace
}  // namespace vorlume
