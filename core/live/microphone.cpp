/*
 * Runs microphone capture from device to caller. start_capture checks the settings, picks an input
 * device, builds a conditioning pipeline from the device's default rate to the configured rate,
 * and opens a device stream whose callback offers raw samples to a bounded capture queue.
 * CaptureStream owns the receiving end: read waits in short steps, runs each received chunk
 * through the pipeline into an accumulator, hands out fixed-size chunks, and flushes the pipeline
 * once when capture ends. One shared running flag links the device callback, the stream error
 * handler and the reader. read_capture_chunk copies the stream reference under the state mutex,
 * reads inside a LeftRegion, then scores the chunk with a detector or an RMS level.
 */
#include "core/live/microphone.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/audio/stream_error.hpp"
#include "core/vad/energy.hpp"

namespace vorlume {

using backend::Direction;
using Clock = std::chrono::steady_clock;

namespace {

// A lock whose holder faulted is taken over with the value it protects;
// std::mutex has no fault mark, so a plain guard does exactly that.
using Guard = std::lock_guard<std::mutex>;

// Checks run in a fixed order and the first failure wins, so a config with both a bad rate and two
// channels reports SampleRateOutOfRange; any channel count above 1 is refused, so capture is mono
// only.
Result<void> check_settings(const MicrophoneConfig& c) {
    if (c.sample_rate < 1000 || c.sample_rate > 384000) return fail(EngineError::sample_rate_out_of_range());
    if (c.channels == 0) return fail(EngineError::channels_out_of_range());
    if (c.channels > 1) return fail(EngineError::multichannel_not_supported());
    if (c.frames_per_buffer < 64 || c.frames_per_buffer > 65536)
        return fail(EngineError::frames_per_buffer_out_of_range());
    // The AGC target is checked only when AGC is on, so an out-of-range target is ignored while
    // AGC is off.
    if (c.agc_on && (c.agc_target_db < -40 || c.agc_target_db > -3))
        return fail(EngineError::agc_target_out_of_range());
    // Written as a negated range so that a NaN ceiling also fails; the check applies only when
    // limiter_on is nonzero.
    if (c.limiter_on != 0 && !(c.limiter_ceiling_db >= -3.0f && c.limiter_ceiling_db <= 0.0f))
        return fail(EngineError::limiter_ceiling_out_of_range());
    return {};
}

// Each optional stage keeps its default in PipelineSettings unless enabled; denoise needs both the
// flag and a non-null model path, and only then is the ORT library path passed on.
PipelineSettings pipeline_settings(const MicrophoneConfig& c) {
    PipelineSettings s;
    if (c.limiter_on != 0) s.limiter_ceiling_db = c.limiter_ceiling_db;
    if (c.denoise && c.denoise_model_path) {
        s.denoise_model_path = c.denoise_model_path;
        s.ort_library_path = c.ort_library_path;
    }
    if (c.agc_on) s.agc_target_db = c.agc_target_db;
    s.dc_removal = c.dc_removal;
    s.highpass = c.highpass_mode;
    return s;
}

// The deadline of a timed read, or none when the clock cannot represent it
// (any u64 may be asked for; an overflowing sum must not mean "already past").
std::optional<Clock::time_point> read_deadline(Clock::time_point now, std::uint64_t timeout_ms) {
    using std::chrono::milliseconds;
    // Milliseconds left before the clock's maximum time point; the cast truncates, so the sum
    // below stays at or under the maximum.
    const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - now).count();
    // A timeout such as UINT64_MAX exceeds the room and yields no deadline, which read treats as
    // an untimed wait.
    if (room < 0 || timeout_ms > static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + milliseconds(static_cast<milliseconds::rep>(timeout_ms));
}

}  // namespace

// Runs on the device callback and never blocks: once running is false the samples are ignored, and
// a Full queue only bumps the shared overrun counter.
void CaptureCallbackState::on_input(std::span<const float> samples) noexcept {
    if (!running_->load(std::memory_order_relaxed)) return;
    if (sender_.offer(samples, sample_rate_, channels_) == CaptureQueue::Offer::Full) {
        overrun_count_->fetch_add(1, std::memory_order_relaxed);
    }
}

// vad_tap_capacity_ is in samples at the output rate, e.g. at 16000 Hz it holds VAD_TAP_SECONDS ×
// 16000 samples.
CaptureStream::CaptureStream(std::optional<ConditioningPipeline> pipeline, CaptureReceiver receiver,
                             std::shared_ptr<std::atomic<bool>> running,
                             std::shared_ptr<std::atomic<std::uint64_t>> overrun_count,
                             std::unique_ptr<backend::Stream> backend_stream, std::uint32_t sample_rate,
                             std::size_t slot_samples)
    : pipeline_(std::move(pipeline)),
      receiver_(std::move(receiver)),
      running_(std::move(running)),
      overrun_count_(std::move(overrun_count)),
      backend_stream_(std::move(backend_stream)),
      vad_tap_capacity_(VAD_TAP_SECONDS * sample_rate),
      sample_rate_(sample_rate) {
    // The tap exists only with conditioning stages; without it take_vad_tap returns nullopt and
    // scoring uses the output chunk itself.
    if (pipeline_ && pipeline_->has_conditioning_stages()) vad_tap_.emplace();
    // incoming_ is reused by every receive, so reserving one slot up front keeps its capacity.
    incoming_.samples.reserve(slot_samples);
}

CaptureStream::~CaptureStream() {
    // The device stops (and its callback state, the queue's sender, goes)
    // before the receiving end does.
    release_device_stream();
}

// The stream is moved out under stream_lock_ but destroyed after the lock is released, so device
// shutdown does not run under that lock; a second call finds null and does nothing.
void CaptureStream::release_device_stream() {
    std::unique_ptr<backend::Stream> stream;
    {
        Guard lock(stream_lock_);
        stream = std::move(backend_stream_);
    }
    stream.reset();
}

// Without a pipeline the samples pass straight into the accumulator.
Result<void> CaptureStream::ingest(Accumulator& acc, const CaptureChunk& chunk) {
    if (!pipeline_) {
        acc.insert(acc.end(), chunk.samples.begin(), chunk.samples.end());
        return {};
    }
    std::vector<float> tap;
    {
        Guard lock(pipeline_lock_);
        auto out = pipeline_->process(chunk.samples);
        // On a pipeline error the accumulator is left untouched and the error goes to the reader.
        if (!out) return fail(std::move(out.error()));
        acc.insert(acc.end(), out->begin(), out->end());
        // The tap is copied under pipeline_lock_ and pushed after it is released, so tap_lock_ is
        // never taken while pipeline_lock_ is held.
        if (pipeline_->has_conditioning_stages()) tap.assign(pipeline_->tap().begin(), pipeline_->tap().end());
    }
    push_vad_tap(tap);
    return {};
}

Result<void> CaptureStream::flush_once(Accumulator& acc) {
    if (!pipeline_) return {};
    // Marked before trying: a failed flush is not tried again.
    if (flushed_.exchange(true)) return {};
    std::vector<float> out;
    std::vector<float> tap;
    {
        Guard lock(pipeline_lock_);
        if (auto flushed = pipeline_->flush(out); !flushed) return fail(std::move(flushed.error()));
        acc.insert(acc.end(), out.begin(), out.end());
        if (pipeline_->has_conditioning_stages()) tap.assign(pipeline_->tap().begin(), pipeline_->tap().end());
    }
    push_vad_tap(tap);
    return {};
}

// An empty accumulator here means capture ended with nothing left. Otherwise the last chunk may be
// short: with needed 512 and 300 samples left it returns 300, and the next call reports
// MicrophoneStreamClosed.
Result<std::vector<float>> CaptureStream::take_chunk(Accumulator& acc, std::size_t needed) {
    if (acc.empty()) return fail(EngineError::microphone_stream_closed());
    const std::size_t n = std::min(needed, acc.size());
    std::vector<float> chunk(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n));
    acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(n));
    return chunk;
}

// Drops the oldest samples beyond capacity: with capacity 100 and size 130 after the insert, the
// first 30 are erased.
void CaptureStream::push_vad_tap(std::span<const float> samples) {
    if (!vad_tap_) return;
    Guard lock(tap_lock_);
    vad_tap_->insert(vad_tap_->end(), samples.begin(), samples.end());
    if (vad_tap_->size() > vad_tap_capacity_) {
        vad_tap_->erase(vad_tap_->begin(),
                        vad_tap_->begin() + static_cast<std::ptrdiff_t>(vad_tap_->size() - vad_tap_capacity_));
    }
}

// Gives up to n samples from the front, fewer or none if the tap is behind; an existing but empty
// tap yields an empty vector, not nullopt.
std::optional<std::vector<float>> CaptureStream::take_vad_tap(std::size_t n) {
    if (!vad_tap_) return std::nullopt;
    Guard lock(tap_lock_);
    const std::size_t k = std::min(n, vad_tap_->size());
    std::vector<float> out(vad_tap_->begin(), vad_tap_->begin() + static_cast<std::ptrdiff_t>(k));
    vad_tap_->erase(vad_tap_->begin(), vad_tap_->begin() + static_cast<std::ptrdiff_t>(k));
    return out;
}

// Takes only chunks already queued, without waiting; it stops at the first Empty or Closed.
Result<void> CaptureStream::drain_waiting(Accumulator& acc) {
    while (receiver_.try_receive(incoming_) == CaptureQueue::Received::Chunk) {
        if (auto r = ingest(acc, incoming_); !r) return r;
    }
    return {};
}

// Returns exactly needed samples, or no chunk on timeout or interruption; after capture ends it
// returns a possibly short final chunk, then MicrophoneStreamClosed.
Result<std::optional<std::vector<float>>> CaptureStream::read(std::size_t needed,
                                                              std::optional<Clock::time_point> deadline,
                                                              BlockingRegion* region) {
    using Received = CaptureQueue::Received;
    using Chunk = std::optional<std::vector<float>>;
    // Held for the wait: concurrent reads take whole chunks in turn.
    std::unique_lock lock(accumulator_lock_);
    Accumulator& acc = accumulator_;
    // Assumes acc holds at least needed samples; each caller checks that first.
    auto take = [&]() -> Result<Chunk> {
        std::vector<float> chunk(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(needed));
        acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(needed));
        return Chunk(std::move(chunk));
    };
    auto ended = [&]() -> Result<Chunk> {
        if (auto r = flush_once(acc); !r) return fail(std::move(r.error()));
        auto chunk = take_chunk(acc, needed);
        if (!chunk) return fail(std::move(chunk.error()));
        return Chunk(std::move(*chunk));
    };

    // Enough is already buffered from earlier chunks, so no wait is needed.
    if (acc.size() >= needed) return take();
    for (;;) {
        const Clock::time_point now = Clock::now();
        // The wait is cut into steps so the running flag and the region are checked even when no
        // deadline is set.
        Clock::time_point wait_end = now + std::chrono::milliseconds(READ_WAIT_STEP_MS);
        if (deadline) {
            if (now >= *deadline) {
                // Out of time: only what is already waiting counts; neither
                // the end of the capture nor the flush is looked at.
                if (auto r = drain_waiting(acc); !r) return fail(std::move(r.error()));
                if (acc.size() >= needed) return take();
                return Chunk();
            }
            wait_end = std::min(wait_end, *deadline);
        }
        switch (receiver_.receive_until(incoming_, wait_end)) {
            case Received::Chunk:
                if (auto r = ingest(acc, incoming_); !r) return fail(std::move(r.error()));
                if (acc.size() >= needed) return take();
                break;
            case Received::Empty:
                // Empty with running cleared means capture was stopped: queued chunks are still
                // drained before the flush and final chunk.
                if (!running_->load(std::memory_order_relaxed)) {
                    if (auto r = drain_waiting(acc); !r) return fail(std::move(r.error()));
                    return ended();
                }
                break;
            // Closed means the sending side is gone, i.e. the device stream was released.
            case Received::Closed: return ended();
        }
        if (region) {
            // Not held while asking: what runs then (a signal handler) may read too.
            lock.unlock();
            const bool interrupted = region->interrupted();
            lock.lock();
            if (interrupted) return Chunk();
            // Another read may have filled the accumulator while the lock was released.
            if (acc.size() >= needed) return take();
        }
    }
}

// The error handler receives the running flag, so a device error can stop readers; a stream that
// opened but failed to start is destroyed before the error returns.
Result<std::unique_ptr<backend::Stream>> open_input_stream(backend::AudioHost& host, const backend::DeviceRef& device,
                                                           const backend::InputConfig& config,
                                                           std::unique_ptr<CaptureCallbackState> callback,
                                                           std::shared_ptr<std::atomic<bool>> running) {
    auto handler = std::make_unique<StreamErrorHandler>(StreamErrorSink(std::move(running)));
    auto stream = host.open_input(device, config, std::move(callback), std::move(handler));
    if (!stream) return fail(EngineError::stream_open_failed(stream.error().text()));
    if (auto started = (*stream)->start(); !started) {
        stream->reset();  // release the built stream first
        return fail(EngineError::stream_start_failed(started.error().text()));
    }
    return std::move(*stream);
}

// state_mutex is held for the whole start, so two concurrent starts cannot both open a device; the
// second gets AlreadyRunning.
CaptureOutcome<void> start_capture(MicrophoneBridgeState& state, backend::AudioHost& host) {
    Guard lock(state.state_mutex);
    if (state.capture) return std::unexpected(CaptureFailure(AlreadyRunning{}));
    const MicrophoneConfig config = state.config;
    auto failed = [](EngineError e) { return std::unexpected(CaptureFailure(std::move(e))); };

    // Range checks come before any device query.
    if (auto ok = check_settings(config); !ok) return failed(std::move(ok.error()));

    auto device = select_device(host, Direction::Input, config.selector);
    if (!device) return failed(std::move(device.error()));

    // One queue slot holds one device buffer, e.g. 1024 frames × 1 channel = 1024 samples.
    const std::size_t slot_samples = static_cast<std::size_t>(config.frames_per_buffer) * config.channels;
    auto [sender, receiver] = make_capture_queue(slot_samples);
    auto running = std::make_shared<std::atomic<bool>>(true);

    // The device's default rate is the input rate; the pipeline resamples from it to
    // config.sample_rate.
    auto format = host.default_format(*device, Direction::Input);
    if (!format) return failed(EngineError::device_enumeration_failed(format.error().text()));
    const std::uint32_t device_rate = format->sample_rate;

    auto pipeline = ConditioningPipeline::build(config.channels, device_rate, config.sample_rate,
                                                pipeline_settings(config));
    if (!pipeline) return failed(std::move(pipeline.error()));

    auto overrun_count = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto callback = std::make_unique<CaptureCallbackState>(std::move(sender), running, overrun_count, device_rate,
                                                           config.channels);

    auto stream = open_input_stream(host, *device,
                                    backend::InputConfig{config.channels, device_rate, config.frames_per_buffer},
                                    std::move(callback), running);
    if (!stream) return failed(std::move(stream.error()));

    state.capture = ActiveCapture{std::make_shared<CaptureStream>(std::move(*pipeline), std::move(receiver), running,
                                                                  overrun_count, std::move(*stream), config.sample_rate,
                                                                  slot_samples)};
    return {};
}

// The capture is taken out under the lock and released after it, so device shutdown does not hold
// state_mutex.
void stop_capture(MicrophoneBridgeState& state) noexcept {
    std::optional<ActiveCapture> taken;
    {
        Guard lock(state.state_mutex);
        taken.swap(state.capture);
    }
    if (taken) release_capture(*taken);
}

// Clearing running first makes the callback stop offering and lets readers end through Empty or
// Closed before the device stream goes.
void release_capture(ActiveCapture& capture) noexcept {
    CaptureStream& stream = *capture.stream;
    // Reads still in progress hold their own reference and drain what is left.
    stream.stop_running();
    stream.release_device_stream();
}

bool capture_is_open(MicrophoneBridgeState& state) {
    Guard lock(state.state_mutex);
    return state.capture.has_value();
}

// Reports 0 when no capture is open.
std::uint64_t capture_overrun_count(MicrophoneBridgeState& state) {
    Guard lock(state.state_mutex);
    return state.capture ? state.capture->stream->overrun_count() : 0;
}

namespace {

// Scores a chunk: Silero when the bridge holds a detector, else the RMS level
// in energy mode, else nothing.
Result<void> score_chunk(MicrophoneBridgeState& state, CaptureStream& stream, std::span<const float> chunk) {
    // detector_lock serializes scoring, so two concurrent reads never run the detector at once.
    Guard lock(state.detector_lock);
    if (!state.detector && !state.energy) return {};
    // With conditioning stages the score is taken on the signal before them,
    // consumed in step with the chunks.
    std::optional<std::vector<float>> tapped = stream.take_vad_tap(chunk.size());
    std::span<const float> source = tapped ? std::span<const float>(*tapped) : chunk;
    float probability = 0.0f;
    // A detector takes precedence over energy mode when both are set.
    if (state.detector) {
        auto result = state.detector->process(source);
        if (!result) return fail(std::move(result.error()));
        probability = result->probability;
    } else {
        probability = rms_level(source);
    }
    state.vad_probability.store(probability, std::memory_order_relaxed);
    return {};
}

}  // namespace

// Returns NotRunning without a capture, no chunk on timeout or interruption, else a chunk scored
// for voice activity.
CaptureOutcome<std::optional<CapturedChunk>> read_capture_chunk(MicrophoneBridgeState& state,
                                                                std::optional<std::uint64_t> timeout_ms,
                                                                BlockingRegion* unlocked) {
    std::shared_ptr<CaptureStream> stream;
    {
        Guard lock(state.state_mutex);
        if (!state.capture) return std::unexpected(CaptureFailure(NotRunning{}));
        stream = state.capture->stream;
    }
    // needed counts samples: 512 frames of mono give 512.
    const std::size_t needed = static_cast<std::size_t>(state.config.frames_per_buffer) * stream->channels();

    CaptureOutcome<std::optional<CapturedChunk>> outcome;
    {
        LeftRegion region(unlocked);
        // Fixed before waiting for another read's accumulator lock.
        std::optional<Clock::time_point> deadline;
        if (timeout_ms) deadline = read_deadline(Clock::now(), *timeout_ms);
        // The region is passed on so read can check it for interruption between wait steps.
        auto chunk = stream->read(needed, deadline, unlocked);
        if (!chunk) {
            outcome = std::unexpected(CaptureFailure(std::move(chunk.error())));
        } else if (!*chunk) {
            outcome = std::optional<CapturedChunk>();
        } else {
            if (auto scored = score_chunk(state, *stream, **chunk); !scored) {
                outcome = std::unexpected(CaptureFailure(std::move(scored.error())));
            } else {
                outcome = std::optional<CapturedChunk>(CapturedChunk{std::move(**chunk), stream->channels()});
            }
        }
    }
    // The read's reference goes after the interpreter lock is back.
    stream.reset();
    return outcome;
}

}  // namespace vorlume
