// Shared pieces of the capture tests.
#pragma once

#include <latch>
#include <string>
#include <variant>
#include <vector>

#include "core/live/microphone.hpp"
#include "fake_audio_host.hpp"

namespace vorlume::testing {

inline std::string describe(const CaptureFailure& failure) {
    return std::visit(
        [](const auto& f) -> std::string {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, EngineError>) {
                return std::string(f.name()) + ": " + f.message();
            } else if constexpr (std::is_same_v<T, AlreadyRunning>) {
                return std::string("AlreadyRunning: ") + T::kText;
            } else {
                return std::string("MicrophoneStreamClosed: ") + T::kText;
            }
        },
        failure);
}

template <typename T>
std::string describe(const CaptureOutcome<T>& outcome) {
    return outcome ? std::string("ok") : describe(outcome.error());
}

inline std::vector<float> ramp(std::size_t n, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// One mono input device at `rate`, the default.
inline void add_mic(FakeAudioHost& host, std::uint32_t rate = 16000) {
    host.add(backend::Direction::Input, {"k-mic", "Test Mic", "uid-mic", backend::DeviceFormat{2, rate}, 1});
    host.default_key[backend::Direction::Input] = "k-mic";
}

inline void configure(MicrophoneBridgeState& state, std::uint32_t rate = 16000, std::uint32_t fpb = 100) {
    state.config.sample_rate = rate;
    state.config.frames_per_buffer = fpb;
    state.config.channels = 1;
}

// Lets a test know that a read on another thread holds its reference to the
// capture and has let go of the (stand-in) interpreter lock.
class SignallingRegion final : public BlockingRegion {
public:
    explicit SignallingRegion(std::latch& left) : left_(left) {}
    void leave() override { left_.count_down(); }
    void enter() override {}

private:
    std::latch& left_;
};

}  // namespace vorlume::testing
