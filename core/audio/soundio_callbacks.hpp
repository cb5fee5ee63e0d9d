// The state the I/O and error callbacks of a libsoundio stream reach, and
// the callbacks themselves. They run on libsoundio's threads, so they take no
// lock, never wait and never allocate.
#pragma once

#include <soundio/soundio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/audio/backend.hpp"
#include "core/audio/callback_gate.hpp"
#include "core/audio/jack_queue.hpp"

namespace vorlume::backend::soundio {

// Per-stream state the I/O callbacks use; allocated at open. The device
// layer owns it: at release the gate closes and the engine's parts go, and
// what is left (silence out, nothing in) stays with the stream for as long as
// libsoundio may call it.
struct InputState {
    CallbackGate gate;
    InputCallback* data = nullptr;
    ErrorCallback* error = nullptr;
    std::vector<float> staging;  // exactly frames_per_buffer frames
    std::size_t filled = 0;      // samples in staging
    int channels = 1;
    // A JACK stream's client, set before its open: its error callback
    // records each error there, past the gate too, and the release closes
    // it on the JACK queue.
    std::shared_ptr<JackQueue::Client> jack;

    void detach() noexcept {
        gate.close();
        data = nullptr;
        error = nullptr;
        std::vector<float>().swap(staging);
    }
};

struct OutputState {
    CallbackGate gate;
    OutputCallback* render = nullptr;
    ErrorCallback* error = nullptr;
    std::vector<float> scratch;  // kScratchFrames frames
    int channels = 1;
    std::shared_ptr<JackQueue::Client> jack;  // as InputState's
    // A mono stream on a multi-channel device plays each sample in every
    // channel of the device's own layout.
    int device_channels = 1;
    // The stream's latency in nanoseconds, taken inside the write callback,
    // after the write, where the back end answers without a lock or a wait
    // (PulseAudio: the stream's timing info, under the lock the callback
    // already holds; JACK: the port latency; CoreAudio: the device latency
    // noted at open, so macOS keeps its drain wait). ALSA's snd_pcm_delay
    // locks and waits (the pulse plugin does), so there it is never read:
    // the buffer's length, stored once at open, stands for it.
    bool read_latency = false;
    std::atomic<std::int64_t> latency_ns{0};

    void detach() noexcept {
        gate.close();
        render = nullptr;
        error = nullptr;
        std::vector<float>().swap(scratch);
    }
};

constexpr int kScratchFrames = 2048;
// Output latency: PulseAudio's own default is about a second, far too much
// for a drain that means "handed to the device".
constexpr double kOutputLatencySeconds = 0.04;

// libsoundio reports only "unrecoverable streaming failure" on a running
// stream; on every back end that means the stream lost its device or server.
DeviceError stream_error(int err);

// Device buffers come in whatever sizes the back end likes; the engine gets
// exactly frames_per_buffer frames per call. Holes become silence. Each runs
// with cancellation off (cancel_guard.hpp): libjack cancels its threads.
void read_callback(SoundIoInStream* in, int, int frame_count_max);
void input_error_callback(SoundIoInStream* in, int err);
void ignore_overflow(SoundIoInStream*);
void ignore_underflow(SoundIoOutStream*);
void write_callback(SoundIoOutStream* out, int, int frame_count_max);
void output_error_callback(SoundIoOutStream* out, int err);

}  // namespace vorlume::backend::soundio
