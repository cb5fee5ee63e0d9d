// Microphone capture: the bridge record, the running capture, its device
// callback, start, stop and the read path.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/audio/backend.hpp"
#include "core/audio/capture_queue.hpp"
#include "core/audio/devices.hpp"
#include "core/blocking_region.hpp"
#include "core/conditioning/conditioning_stage.hpp"
#include "core/conditioning/pipeline.hpp"
#include "core/engine_error.hpp"
#include "core/vad/vad.hpp"

namespace vorlume {

inline constexpr std::uint64_t READ_WAIT_STEP_MS = 20;
inline constexpr std::uint64_t VAD_TAP_SECONDS = 2;

struct MicrophoneConfig {
    DeviceSelector selector;
    std::optional<std::string> denoise_model_path;
    std::optional<std::string> ort_library_path;
    std::uint32_t limiter_on = 0;
    float limiter_ceiling_db = 0.0f;
    std::uint32_t sample_rate = 16000;
    std::uint32_t frames_per_buffer = 512;
    bool agc_on = false;
    std::int8_t agc_target_db = 0;
    std::uint16_t channels = 1;
    bool dc_removal = false;
    bool denoise = false;
    HighPassCutoff highpass_mode = HighPassCutoff::Off;
};

class CaptureStream;

struct ActiveCapture {
    std::shared_ptr<CaptureStream> stream;
};

struct MicrophoneBridgeState {
    MicrophoneConfig config;
    std::mutex state_mutex;  // guards `capture`
    std::optional<ActiveCapture> capture;
    std::mutex detector_lock;  // guards `detector`
    std::optional<SileroVad> detector;
    std::uint32_t vad_holdoff_ms = 0;
    std::atomic<float> vad_probability{0.0f};
    bool float32 = false;
    bool energy = false;
    bool numpy = false;
};

// Failures the bridges raise with texts of their own rather than an EngineError.
struct AlreadyRunning {
    static constexpr const char* kText = "capture is already running";
};
struct NotRunning {
    static constexpr const char* kText = "capture is not running";
};
using CaptureFailure = std::variant<EngineError, AlreadyRunning, NotRunning>;

template <typename T>
using CaptureOutcome = std::expected<T, CaptureFailure>;

// What the device callback owns. Dropping it closes the queue's sending end.
class CaptureCallbackState final : public backend::InputCallback {
public:
    CaptureCallbackState(CaptureSender sender, std::shared_ptr<std::atomic<bool>> running,
                         std::shared_ptr<std::atomic<std::uint64_t>> overrun_count, std::uint32_t sample_rate,
                         std::uint16_t channels)
        : sender_(std::move(sender)),
          running_(std::move(running)),
          overrun_count_(std::move(overrun_count)),
          sample_rate_(sample_rate),
          channels_(channels) {}

    // Device I/O thread: no lock, no wait; copies into a queue slot whose
    // storage exists already.
    void on_input(std::span<const float> samples) noexcept override;

private:
    CaptureSender sender_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::uint64_t>> overrun_count_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_;
};

// The state of one capture, shared by the bridge and every read in progress.
class CaptureStream {
public:
    CaptureStream(std::optional<ConditioningPipeline> pipeline, CaptureReceiver receiver,
                  std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<std::atomic<std::uint64_t>> overrun_count,
                  std::unique_ptr<backend::Stream> backend_stream, std::uint32_t sample_rate, std::size_t slot_samples);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    std::uint64_t overrun_count() const { return overrun_count_->load(std::memory_order_relaxed); }
    bool running() const { return running_->load(std::memory_order_relaxed); }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }

    void stop_running() { running_->store(false, std::memory_order_relaxed); }
    // Stops the device stream now if it is still held (stop_capture).
    void release_device_stream();

    // The read's wait: a chunk of exactly `needed` samples, nothing when the
    // deadline passed first or `region` reported an interruption (what was
    // received stays for the next read), or the end of the capture.
    Result<std::optional<std::vector<float>>> read(std::size_t needed,
                                                   std::optional<std::chrono::steady_clock::time_point> deadline,
                                                   BlockingRegion* region = nullptr);

    // Removes up to n samples from the front of the voice-activity tap; with
    // no tap, nothing (score the chunk itself).
    std::optional<std::vector<float>> take_vad_tap(std::size_t n);

private:
    using Accumulator = std::deque<float>;

    Result<void> ingest(Accumulator& acc, const CaptureChunk& chunk);
    Result<void> flush_once(Accumulator& acc);
    Result<std::vector<float>> take_chunk(Accumulator& acc, std::size_t needed);
    void push_vad_tap(std::span<const float> samples);
    Result<void> drain_waiting(Accumulator& acc);

    std::mutex pipeline_lock_;
    std::optional<ConditioningPipeline> pipeline_;
    std::mutex tap_lock_;
    std::optional<std::deque<float>> vad_tap_;
    CaptureReceiver receiver_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<std::atomic<std::uint64_t>> overrun_count_;
    std::mutex stream_lock_;
    std::unique_ptr<backend::Stream> backend_stream_;
    std::mutex accumulator_lock_;
    Accumulator accumulator_;
    CaptureChunk incoming_;  // receive buffer, used under the accumulator lock
    std::uint64_t vad_tap_capacity_;
    std::uint32_t sample_rate_;
    std::uint16_t channels_ = 1;
    std::atomic<bool> flushed_{false};
};

// Builds the device input stream with the callback state and the error sink,
// then starts it.
Result<std::unique_ptr<backend::Stream>> open_input_stream(backend::AudioHost& host, const backend::DeviceRef& device,
                                                           const backend::InputConfig& config,
                                                           std::unique_ptr<CaptureCallbackState> callback,
                                                           std::shared_ptr<std::atomic<bool>> running);

CaptureOutcome<void> start_capture(MicrophoneBridgeState& state, backend::AudioHost& host = backend::system_host());
void stop_capture(MicrophoneBridgeState& state) noexcept;
// What stop_capture does with the capture once it has taken it out of the
// slot, for a caller that empties the slot itself.
void release_capture(ActiveCapture& capture) noexcept;

struct CapturedChunk {
    std::vector<float> samples;
    std::uint16_t channels = 1;
};

// A chunk of exactly frames_per_buffer samples, nothing when the timeout
// passed first or `unlocked` reported an interruption, or a failure. timeout_ms absent waits without limit, and so
// does one whose deadline the clock cannot represent.
CaptureOutcome<std::optional<CapturedChunk>> read_capture_chunk(MicrophoneBridgeState& state,
                                                                std::optional<std::uint64_t> timeout_ms,
                                                                BlockingRegion* unlocked = nullptr);

// The bridge's getters: whether a capture is held (also one a device error
// ended), and its overrun count, 0 when none is held.
bool capture_is_open(MicrophoneBridgeState& state);
std::uint64_t capture_overrun_count(MicrophoneBridgeState& state);

}  // namespace vorlume
