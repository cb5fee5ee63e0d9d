/*
 * Moves samples between libsoundio's per-channel areas and the engine's interleaved buffers.
 * read_frames packs each captured buffer into staging and hands the engine one full staging buffer
 * at a time; write_frames asks the engine for blocks of at most kScratchFrames frames and spreads
 * each over the device's channels. The engine's data, render and error callbacks are used only
 * between a successful gate.enter() and gate.leave(); once the gate refuses, input is read and
 * dropped and output is silence. Each exported callback runs its body between cancellation_off()
 * and cancellation_back().
 */
#include "core/audio/soundio_callbacks.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/audio/cancel_guard.hpp"

namespace vorlume::backend::soundio {

DeviceError stream_error(int err) {
    if (err == SoundIoErrorStreaming) return DeviceError::device_gone();
    // Any other code keeps libsoundio's own text for it.
    return DeviceError::backend(soundio_strerror(err));
}

namespace {

// The bodies of the callbacks below, which run them with cancellation off
// (see cancel_guard.hpp).

void read_frames(SoundIoInStream* in, int frame_count_max) {
    auto* st = static_cast<InputState*>(in->userdata);
    const int channels = st->channels;
    int left = frame_count_max;
    while (left > 0) {
        SoundIoChannelArea* areas = nullptr;
        int frames = left;
        // libsoundio may hand back fewer frames than asked, so the loop asks again for the rest; a
        // failure or an empty read ends this callback with the remaining frames left unread.
        if (soundio_instream_begin_read(in, &areas, &frames) != SoundIoErrorNone || frames <= 0) break;
        if (st->gate.enter()) {
            for (int f = 0; f < frames; ++f) {
                for (int c = 0; c < channels; ++c) {
                    float v = 0.0f;
                    if (areas)
                        std::memcpy(&v, areas[c].ptr + static_cast<std::ptrdiff_t>(f) * areas[c].step, sizeof v);
                    // filled runs across reads and callbacks: with 256 frames of 2 channels (512
                    // samples) in staging, a 300-frame read delivers once at 512 samples and
                    // leaves 88 frames (176 samples) waiting for the next read.
                    st->staging[st->filled++] = v;
                }
                if (st->filled == st->staging.size()) {
                    st->data->on_input(std::span<const float>(st->staging.data(), st->staging.size()));
                    st->filled = 0;
                }
            }
            // With the gate closed the frames are still ended below, so libsoundio's capture
            // buffer drains.
            st->gate.leave();
        }
        soundio_instream_end_read(in);
        left -= frames;
    }
}

// On JACK an error may report the server's shutdown, which the JACK queue
// must know of even once the release has closed the gate; the queue judges
// which it was.
template <typename State>
void report_error(State* st, int err) {
    if (st->jack) st->jack->record_error();
    if (!st->gate.enter()) return;
    st->error->on_error(stream_error(err));
    st->gate.leave();
}

void write_frames(SoundIoOutStream* out, int frame_count_max) {
    auto* st = static_cast<OutputState*>(out->userdata);
    const int channels = st->channels;
    const int device_channels = st->device_channels;
    int left = frame_count_max;
    while (left > 0) {
        SoundIoChannelArea* areas = nullptr;
        int frames = left;
        if (soundio_outstream_begin_write(out, &areas, &frames) != SoundIoErrorNone || frames <= 0) break;
        if (st->gate.enter()) {
            for (int done = 0; done < frames;) {
                // Blocks never exceed scratch: 5000 frames go out as 2048, 2048 and 904.
                const int n = std::min(frames - done, kScratchFrames);
                std::span<float> block(st->scratch.data(), static_cast<std::size_t>(n) * channels);
                st->render->on_output(block);
                for (int f = 0; f < n; ++f) {
                    for (int c = 0; c < device_channels; ++c) {
                        std::memcpy(areas[c].ptr + static_cast<std::ptrdiff_t>(done + f) * areas[c].step,
                                    &block[static_cast<std::size_t>(f) * channels + c % channels], sizeof(float));
                    }
                }
                done += n;
            }
            st->gate.leave();
        } else {
            // Closed gate: every device channel of the granted frames gets silence.
            constexpr float silence = 0.0f;
            for (int f = 0; f < frames; ++f) {
                for (int c = 0; c < device_channels; ++c) {
                    std::memcpy(areas[c].ptr + static_cast<std::ptrdiff_t>(f) * areas[c].step, &silence,
                                sizeof silence);
                }
            }
        }
        soundio_outstream_end_write(out);
        left -= frames;
    }
    double latency = 0.0;
    // Latency is read once, after all writes, and only where read_latency is set; a negative value
    // or one of an hour or more is dropped, which also keeps the nanosecond product inside int64.
    if (st->read_latency && soundio_outstream_get_latency(out, &latency) == SoundIoErrorNone && latency >= 0.0 &&
        latency < 3600.0)
        st->latency_ns.store(static_cast<std::int64_t>(latency * 1e9), std::memory_order_relaxed);
}

}  // namespace

void read_callback(SoundIoInStream* in, int, int frame_count_max) {
    // The earlier cancellation state is restored rather than forced back on.
    const CancelState previous = cancellation_off();
    read_frames(in, frame_count_max);
    cancellation_back(previous);
}

void write_callback(SoundIoOutStream* out, int, int frame_count_max) {
    const CancelState previous = cancellation_off();
    write_frames(out, frame_count_max);
    cancellation_back(previous);
}

void input_error_callback(SoundIoInStream* in, int err) {
    const CancelState previous = cancellation_off();
    report_error(static_cast<InputState*>(in->userdata), err);
    cancellation_back(previous);
}

void output_error_callback(SoundIoOutStream* out, int err) {
    const CancelState previous = cancellation_off();
    report_error(static_cast<OutputState*>(out->userdata), err);
    cancellation_back(previous);
}

// Overflows and underflows are deliberately ignored.
void ignore_overflow(SoundIoInStream*) {}
void ignore_underflow(SoundIoOutStream*) {}

}  // namespace vorlume::backend::soundio
