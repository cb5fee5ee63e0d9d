// The host's streams: opening, starting and releasing them. What their
// callbacks reach is in soundio_callbacks.*, and the release takes it away
// from libsoundio behind its gate.
#include <algorithm>
#include <future>
#include <system_error>

#include "core/audio/soundio_callbacks.hpp"
#include "core/audio/soundio_devices.hpp"
#include "core/audio/soundio_host.hpp"

namespace vorlume::backend::soundio {
namespace {

DeviceError open_error(int err) {
    switch (err) {
        case SoundIoErrorNoSuchDevice:
        case SoundIoErrorBackendDisconnected: return DeviceError::device_gone();
        case SoundIoErrorIncompatibleDevice:
        case SoundIoErrorIncompatibleBackend:
        case SoundIoErrorInvalid: return DeviceError::of(DeviceError::Kind::ConfigUnsupported);
        default: return DeviceError::backend(soundio_strerror(err));
    }
}

DeviceError start_error(int err) {
    switch (err) {
        case SoundIoErrorNoSuchDevice:
        case SoundIoErrorBackendDisconnected: return DeviceError::of(DeviceError::Kind::StreamDeviceGone);
        default: return DeviceError::backend(soundio_strerror(err));
    }
}

// Default layouts stop at 8 channels; beyond that use the 7.1 positions
// followed by the auxiliary ones, which every back end maps.
std::optional<SoundIoChannelLayout> layout_for(int channels) {
    if (channels < 1 || channels > SOUNDIO_MAX_CHANNELS) return std::nullopt;
    if (const SoundIoChannelLayout* builtin = soundio_channel_layout_get_default(channels)) return *builtin;
    const SoundIoChannelLayout* base = soundio_channel_layout_get_default(8);
    if (!base) return std::nullopt;
    SoundIoChannelLayout layout = *base;
    layout.name = nullptr;
    layout.channel_count = channels;
    for (int i = 8; i < channels; ++i) {
        layout.channels[i] = static_cast<SoundIoChannelId>(SoundIoChannelIdAux0 + (i - 8));
    }
    return layout;
}

// The engine relies on exactly the channel count it asked of the device
// layer. libsoundio sets layout_error where the device cannot take the
// channel map (JACK, whose ports only carry names; ALSA plugin devices), yet
// the stream still has the channels asked for, in the device's own order.
// So only a different count or sample size is refused.
bool opened_as_asked(const SoundIoChannelLayout& layout, int bytes_per_sample, int channels) {
    return layout.channel_count == channels && bytes_per_sample == static_cast<int>(sizeof(float));
}

// What a request hears of its call on the JACK queue: kJackSilent once it
// has waited as long as it may.
int answer_of(const std::shared_future<int>& call) {
    if (call.wait_for(SoundioHost::kReleaseWait) != std::future_status::ready) return SoundioHost::kJackSilent;
    return call.get();
}

// Host thread. A JACK stream opens on the host's JACK queue, and takes the
// copy of its device there, once its open has returned: the open reads the
// device's ports, which the copy lacks. An ALSA stream takes its copy here.
// A JACK stream's client goes in its callback state before the open, so its
// error callbacks record there from then on; `jack_call` is the open's answer.
template <typename S, typename State>
std::expected<void, DeviceError> open_stream(SoundioHost& host, SoundIoBackend backend, S* stream,
                                             int (*open)(S*), State& state, std::shared_future<int>& jack_call,
                                             std::unique_ptr<DeviceCopy>& device) {
    int err;
    if (backend == SoundIoBackendJack) {
        device = DeviceCopy::of(stream);
        state.jack = std::make_shared<JackQueue::Client>();
        DeviceCopy* copy = device.get();
        jack_call = host.jack_queue().open(state.jack, [stream, open, copy] {
            const int opened = open(stream);
            copy->into(stream);
            return opened;
        });
        err = answer_of(jack_call);
        if (err == JackQueue::kOtherServer) {
            // Not run: the queue is done with the stream, whose destroy must
            // see the copy as after any open.
            copy->into(stream);
            return std::unexpected(DeviceError::backend(state.jack->refusal()));
        }
    } else {
        err = open(stream);
    }
    if (err == SoundioHost::kJackSilent) return std::unexpected(host.jack_unanswered());
    if (err != SoundIoErrorNone) return std::unexpected(open_error(err));
    if (backend == SoundIoBackendAlsa) device = DeviceCopy::swap_into(stream);
    return {};
}

// Host thread; a JACK stream (one with a JACK client) starts on the host's
// JACK queue, and `jack_call` becomes the start's answer.
template <typename S>
std::expected<void, DeviceError> start_stream(SoundioHost& host, S* stream, int (*start)(S*), bool on_jack,
                                              std::shared_future<int>& jack_call) {
    int err;
    if (on_jack) {
        jack_call = host.jack_queue().call([stream, start] { return start(stream); });
        err = answer_of(jack_call);
    } else {
        err = start(stream);
    }
    if (err == SoundioHost::kJackSilent) return std::unexpected(host.jack_unanswered());
    if (err != SoundIoErrorNone) return std::unexpected(start_error(err));
    return {};
}

void unwatch(Context& ctx, const DeviceWatch* watch) { std::erase(ctx.watches, watch); }

// In a forked child the streams inherited from the parent are the parent's:
// nothing of theirs is handed back to the device layer (whose thread and
// server connection are not in this process). The context is left alone too.
void forget_inherited(std::shared_ptr<Context>& ctx) { new std::shared_ptr<Context>(std::move(ctx)); }

}  // namespace

template <typename S, typename State>
void SoundioHost::release(S* stream, std::shared_ptr<Context> ctx, std::unique_ptr<State> state,
                          std::unique_ptr<DeviceCopy> device, std::shared_future<int> jack_call,
                          void (*destroy)(S*)) {
    state->detach();
    if (!stream) return;
    if (!device) return destroy(stream);
    struct Leftovers {
        std::shared_ptr<Context> ctx;
        std::unique_ptr<State> state;
        std::unique_ptr<DeviceCopy> device;
    };
    // Freed by a task of this thread's; if that cannot be queued, never.
    auto* left = new Leftovers{std::move(ctx), std::move(state), std::move(device)};
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    if (std::shared_ptr<JackQueue::Client> client = left->state->jack) {
        const bool behind_own_call =
            jack_call.valid() && jack_call.wait_for(Clock::duration::zero()) != std::future_status::ready;
        auto closed = std::make_shared<std::promise<void>>(std::move(destroyed));
        jack_.close(
            std::move(client), [stream, destroy] { destroy(stream); },
            [this, left, closed](bool ran) {
                closed->set_value();
                try {
                    enqueue(std::packaged_task<void()>([left, ran] {
                        if (!ran) {
                            // libjack may have freed the client: what its
                            // stream may still reach stays. The context goes
                            // through the JACK queue's rule like any client.
                            keep_forever(std::move(left->state));
                            (void)left->device.release();
                        }
                        delete left;
                    }));
                } catch (...) {
                }
            });
        if (!behind_own_call) (void)done.wait_for(kReleaseWait);
        return;
    }
    try {
        std::thread([this, stream, destroy, left, destroyed = std::move(destroyed)]() mutable {
            destroy(stream);
            destroyed.set_value();
            try {
                enqueue(std::packaged_task<void()>([left] { delete left; }));
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        destroy(stream);  // no thread to spare: here, however long it takes
        delete left;
        return;
    }
    (void)done.wait_for(kReleaseWait);
}

namespace {

class SoundioInput final : public Stream {
public:
    SoundioInput(SoundioHost& host, std::unique_ptr<InputCallback> data, std::unique_ptr<ErrorCallback> error)
        : host_(host), data_(std::move(data)), error_(std::move(error)) {}

    ~SoundioInput() override {
        if (!host_.owned_by_this_process()) {
            forget_inherited(ctx_);
            (void)device_.release();
            return;
        }
        // Once the gate is closed no callback reaches the engine's; they go
        // when the members are destroyed.
        host_.run([this] {
            if (ctx_) unwatch(*ctx_, &watch_);
            host_.release(std::exchange(stream_, nullptr), std::move(ctx_), std::move(state_), std::move(device_),
                          std::move(jack_call_), soundio_instream_destroy);
        });
    }

    std::expected<void, DeviceError> start() override {
        return host_.run([this] {
            return start_stream(host_, stream_, soundio_instream_start, state_->jack != nullptr, jack_call_);
        });
    }

    // Host thread.
    std::expected<void, DeviceError> open(const std::shared_ptr<Context>& ctx, SoundIoDevice* dev,
                                          const DeviceRef& device, const InputConfig& config) {
        ctx_ = ctx;
        state_->data = data_.get();
        state_->error = error_.get();
        state_->channels = config.channels;
        state_->staging.assign(static_cast<std::size_t>(config.frames_per_buffer) * config.channels, 0.0f);
        auto layout = layout_for(config.channels);
        if (!layout || !soundio_device_supports_format(dev, SoundIoFormatFloat32NE))
            return std::unexpected(DeviceError::of(DeviceError::Kind::ConfigUnsupported));
        stream_ = soundio_instream_create(dev);
        if (!stream_) return std::unexpected(DeviceError::backend(soundio_strerror(SoundIoErrorNoMem)));
        stream_->format = SoundIoFormatFloat32NE;
        stream_->sample_rate = static_cast<int>(config.sample_rate);
        stream_->layout = *layout;
        stream_->software_latency = static_cast<double>(config.frames_per_buffer) / config.sample_rate;
        stream_->userdata = state_.get();
        stream_->read_callback = read_callback;
        stream_->overflow_callback = ignore_overflow;
        stream_->error_callback = input_error_callback;
        stream_->name = "vorlume capture";
        auto opened = open_stream(host_, ctx->sio->current_backend, stream_, soundio_instream_open, *state_,
                                  jack_call_, device_);
        if (!opened) return opened;
        if (!opened_as_asked(stream_->layout, stream_->bytes_per_sample, config.channels))
            return std::unexpected(DeviceError::of(DeviceError::Kind::ConfigUnsupported));
        watch_ = DeviceWatch{device, error_.get(), false};
        ctx_->watches.push_back(&watch_);
        return {};
    }

private:
    SoundioHost& host_;
    std::unique_ptr<InputCallback> data_;
    std::unique_ptr<ErrorCallback> error_;
    std::unique_ptr<InputState> state_ = std::make_unique<InputState>();
    DeviceWatch watch_;
    std::shared_ptr<Context> ctx_;
    SoundIoInStream* stream_ = nullptr;
    std::unique_ptr<DeviceCopy> device_;
    // A JACK stream's last call on the JACK queue (see release).
    std::shared_future<int> jack_call_;
};

class SoundioOutput final : public Stream {
public:
    SoundioOutput(SoundioHost& host, std::unique_ptr<OutputCallback> render, std::unique_ptr<ErrorCallback> error)
        : host_(host), render_(std::move(render)), error_(std::move(error)) {}

    ~SoundioOutput() override {
        if (!host_.owned_by_this_process()) {
            forget_inherited(ctx_);
            (void)device_.release();
            return;
        }
        host_.run([this] {
            if (ctx_) unwatch(*ctx_, &watch_);
            host_.release(std::exchange(stream_, nullptr), std::move(ctx_), std::move(state_), std::move(device_),
                          std::move(jack_call_), soundio_outstream_destroy);
        });
    }

    std::expected<void, DeviceError> start() override {
        return host_.run([this] {
            return start_stream(host_, stream_, soundio_outstream_start, state_->jack != nullptr, jack_call_);
        });
    }

    std::chrono::nanoseconds output_latency() const noexcept override {
        return std::chrono::nanoseconds(state_->latency_ns.load(std::memory_order_relaxed));
    }

    std::expected<void, DeviceError> open(const std::shared_ptr<Context>& ctx, SoundIoDevice* dev,
                                          const DeviceRef& device, const OutputConfig& config) {
        ctx_ = ctx;
        state_->render = render_.get();
        state_->error = error_.get();
        state_->channels = config.channels;
        state_->scratch.assign(static_cast<std::size_t>(kScratchFrames) * config.channels, 0.0f);
        // More channels than the layer can carry (24) is a configuration the
        // device cannot take. Mono goes out in the device's own layout: a
        // mono layout would be spread over the device's channels at lower level.
        auto layout = layout_for(config.channels);
        if (config.channels == 1 && dev->current_layout.channel_count > 1) layout = dev->current_layout;
        state_->device_channels = layout ? layout->channel_count : config.channels;
        const SoundIoBackend backend = ctx->sio->current_backend;
        state_->read_latency = backend == SoundIoBackendPulseAudio || backend == SoundIoBackendJack ||
                              backend == SoundIoBackendCoreAudio;
        if (!layout || !soundio_device_supports_format(dev, SoundIoFormatFloat32NE))
            return std::unexpected(DeviceError::of(DeviceError::Kind::ConfigUnsupported));
        // Playback converts no rate, so the device must list it: JACK's
        // back end opens a stream at a rate its server does not run at and
        // then fails it from its own thread. PulseAudio resamples whatever it
        // is given; the range libsoundio lists for it is libsoundio's own
        // (8000 Hz up), narrower than what the server takes.
        if (backend != SoundIoBackendPulseAudio &&
            !soundio_device_supports_sample_rate(dev, static_cast<int>(config.sample_rate)))
            return std::unexpected(DeviceError::of(DeviceError::Kind::ConfigUnsupported));
        stream_ = soundio_outstream_create(dev);
        if (!stream_) return std::unexpected(DeviceError::backend(soundio_strerror(SoundIoErrorNoMem)));
        stream_->format = SoundIoFormatFloat32NE;
        stream_->sample_rate = static_cast<int>(config.sample_rate);
        stream_->layout = *layout;
        stream_->software_latency = kOutputLatencySeconds;
        stream_->userdata = state_.get();
        stream_->write_callback = write_callback;
        stream_->underflow_callback = ignore_underflow;
        stream_->error_callback = output_error_callback;
        stream_->name = "vorlume playback";
        auto opened = open_stream(host_, backend, stream_, soundio_outstream_open, *state_, jack_call_, device_);
        if (!opened) return opened;
        if (!opened_as_asked(stream_->layout, stream_->bytes_per_sample, state_->device_channels))
            return std::unexpected(DeviceError::of(DeviceError::Kind::ConfigUnsupported));
        // ALSA's delay query locks and waits, so the render callback never
        // asks it; the buffer's length, which libsoundio leaves in
        // software_latency after the open, bounds what a drain must wait out.
        if (backend == SoundIoBackendAlsa && stream_->software_latency > 0.0 && stream_->software_latency < 3600.0)
            state_->latency_ns.store(static_cast<std::int64_t>(stream_->software_latency * 1e9),
                                    std::memory_order_relaxed);
        watch_ = DeviceWatch{device, error_.get(), false};
        ctx_->watches.push_back(&watch_);
        return {};
    }

private:
    SoundioHost& host_;
    std::unique_ptr<OutputCallback> render_;
    std::unique_ptr<ErrorCallback> error_;
    std::unique_ptr<OutputState> state_ = std::make_unique<OutputState>();
    DeviceWatch watch_;
    std::shared_ptr<Context> ctx_;
    SoundIoOutStream* stream_ = nullptr;
    std::unique_ptr<DeviceCopy> device_;
    // A JACK stream's last call on the JACK queue (see release).
    std::shared_future<int> jack_call_;
};

}  // namespace

std::expected<std::unique_ptr<Stream>, DeviceError> SoundioHost::open_input(const DeviceRef& device,
                                                                            const InputConfig& config,
                                                                            std::unique_ptr<InputCallback> data,
                                                                            std::unique_ptr<ErrorCallback> error) {
    if (config.channels == 0 || config.sample_rate == 0 || config.frames_per_buffer == 0)
        return std::unexpected(DeviceError::of(DeviceError::Kind::InvalidArgument));
    auto stream = std::make_unique<SoundioInput>(*this, std::move(data), std::move(error));
    auto opened = run([&]() -> std::expected<void, DeviceError> {
        if (device.direction != Direction::Input)
            return std::unexpected(DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
        auto ctx = context(Rescan::Events);
        if (!ctx) return std::unexpected(open_error(SoundIoErrorBackendDisconnected));
        DeviceHandle dev = find_device((*ctx)->sio, device);
        if (!dev) return std::unexpected(DeviceError::device_gone());
        return stream->open(*ctx, dev.dev, device, config);
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return stream;
}

std::expected<std::unique_ptr<Stream>, DeviceError> SoundioHost::open_output(const DeviceRef& device,
                                                                             const OutputConfig& config,
                                                                             std::unique_ptr<OutputCallback> render,
                                                                             std::unique_ptr<ErrorCallback> error) {
    if (config.channels == 0 || config.sample_rate == 0)
        return std::unexpected(DeviceError::of(DeviceError::Kind::InvalidArgument));
    auto stream = std::make_unique<SoundioOutput>(*this, std::move(render), std::move(error));
    auto opened = run([&]() -> std::expected<void, DeviceError> {
        if (device.direction != Direction::Output)
            return std::unexpected(DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
        auto ctx = context(Rescan::Events);
        if (!ctx) return std::unexpected(open_error(SoundIoErrorBackendDisconnected));
        DeviceHandle dev = find_device((*ctx)->sio, device);
        if (!dev) return std::unexpected(DeviceError::device_gone());
        return stream->open(*ctx, dev.dev, device, config);
    });
    if (!opened) return std::unexpected(std::move(opened.error()));
    return stream;
}

}  // namespace vorlume::backend::soundio
