// The audio host over libsoundio (PulseAudio, ALSA, JACK on Linux; CoreAudio
// on macOS).
//
// libsoundio wants soundio_flush_events and every device-list getter called
// from one thread, while the engine lists and opens devices from any thread.
// So one host thread owns the SoundIo context and every request runs on it.
// The context is connected lazily and reconnected after the back end drops
// (a restarted sound server must not leave listing broken for good).
#include <soundio/soundio.h>

#include <unistd.h>

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/backend.hpp"
#include "core/audio/callback_gate.hpp"
#include "core/audio/pulse_probe.hpp"

namespace vorlume::backend {
namespace {

class SoundioHost;

std::atomic<std::uint64_t> rescans{0};

// A running stream's device, checked after every rescan: a device that left
// the list (its sink or source unloaded) is a stream error, although the
// server moves the stream on and it would play or record elsewhere silently.
struct DeviceWatch {
    DeviceRef device;
    ErrorCallback* error = nullptr;
    bool reported = false;
};

// One connected SoundIo. Streams keep theirs alive: after a reconnect the old
// context is destroyed only when its last stream is released. Created,
// used and destroyed on the host thread only.
struct Context : std::enable_shared_from_this<Context> {
    SoundIo* sio = nullptr;
    bool disconnected = false;
    // Never handed back to libsoundio, nor are its streams: see keep_forever.
    bool kept = false;
    SoundioHost* host = nullptr;
    std::vector<DeviceWatch*> watches;  // host thread only

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (sio) soundio_destroy(sio);
    }
};

// A JACK client whose server has gone cannot be closed safely once the process
// has tried to reach JACK again: libsoundio 2.0.0 closes it when its stream or
// context is destroyed, and after a failed jack_client_open elsewhere in the
// process that jack_client_close crashes. So a JACK context whose server went
// away (or may have: a later JACK connect failed while it lived) is kept, with
// its streams, unreleased for the rest of the process, like the streams a
// forked child inherits. Of a kept stream only the device layer's callback
// state stays, its gate closed: the engine's callbacks go at release as on a
// live server. Host thread only.
//
// What is kept stays reachable from here and is never destroyed.
std::vector<std::shared_ptr<void>>& kept_for_ever() {
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    return *kept;
}

void keep_forever(const std::shared_ptr<Context>& ctx) {
    if (ctx->kept) return;
    ctx->kept = true;
    kept_for_ever().push_back(ctx);
}

// What libsoundio may still reach of a stream that is never destroyed.
void keep_forever(std::shared_ptr<void> part) { kept_for_ever().push_back(std::move(part)); }

bool on_jack(const Context& ctx) { return ctx.sio->current_backend == SoundIoBackendJack; }

// Host thread, inside soundio_flush_events.
void on_backend_disconnect(SoundIo* sio, int) {
    auto* ctx = static_cast<Context*>(sio->userdata);
    ctx->disconnected = true;
    if (on_jack(*ctx)) keep_forever(ctx->shared_from_this());
}

void on_devices_change(SoundIo* sio);
void on_events_signal(SoundIo* sio);
void quiet_rtprio_warning() {}

std::string lower_ascii(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

struct DeviceHandle {
    SoundIoDevice* dev = nullptr;
    explicit DeviceHandle(SoundIoDevice* d = nullptr) : dev(d) {}
    DeviceHandle(DeviceHandle&& other) noexcept : dev(std::exchange(other.dev, nullptr)) {}
    DeviceHandle& operator=(DeviceHandle&&) = delete;
    ~DeviceHandle() {
        if (dev) soundio_device_unref(dev);
    }
    explicit operator bool() const { return dev != nullptr; }
    SoundIoDevice* operator->() const { return dev; }
};

int device_count(SoundIo* sio, Direction direction) {
    return direction == Direction::Input ? soundio_input_device_count(sio) : soundio_output_device_count(sio);
}

SoundIoDevice* device_at(SoundIo* sio, Direction direction, int index) {
    return direction == Direction::Input ? soundio_get_input_device(sio, index) : soundio_get_output_device(sio, index);
}

// Raw ALSA devices may share an id with their non-raw twin; leaving them out
// keeps ids and the default mark unambiguous.
DeviceHandle find_device(SoundIo* sio, const DeviceRef& ref) {
    const int count = device_count(sio, ref.direction);
    for (int i = 0; i < count; ++i) {
        DeviceHandle dev(device_at(sio, ref.direction, i));
        if (dev && !dev->is_raw && dev->id && ref.key == dev->id) return dev;
    }
    return DeviceHandle();
}

// What the requests read of a context's device list. A whole listing reads
// through the same helpers, so it answers as the single requests do. A null
// `dev` is a device not in the list.
std::size_t config_count_of(const SoundIoDevice* dev) {
    if (!dev || dev->probe_error != SoundIoErrorNone || dev->format_count < 1) return 0;
    return static_cast<std::size_t>(std::max(dev->layout_count, 0));
}

std::expected<DeviceFormat, DeviceError> format_of(SoundIoDevice* dev) {
    if (!dev) return std::unexpected(DeviceError::device_gone());
    if (dev->probe_error != SoundIoErrorNone)
        return std::unexpected(DeviceError::backend(soundio_strerror(dev->probe_error)));
    int channels = dev->current_layout.channel_count;
    // Some back ends (Dummy) leave the current layout empty.
    for (int i = 0; channels <= 0 && i < dev->layout_count; ++i) {
        channels = std::max(channels, dev->layouts[i].channel_count);
    }
    int rate = dev->sample_rate_current;
    if (rate <= 0) rate = soundio_device_nearest_sample_rate(dev, 48000);
    if (channels <= 0 || rate <= 0) return std::unexpected(DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
    return DeviceFormat{static_cast<std::uint16_t>(std::min(channels, 65535)), static_cast<std::uint32_t>(rate)};
}

std::expected<std::vector<DeviceRef>, DeviceError> devices_of(SoundIo* sio, Direction direction) {
    const int count = device_count(sio, direction);
    if (count < 0) return std::unexpected(DeviceError::backend("device list unavailable"));
    std::vector<DeviceRef> out;
    for (int i = 0; i < count; ++i) {
        DeviceHandle dev(device_at(sio, direction, i));
        if (dev && !dev->is_raw && dev->id) out.push_back(DeviceRef{direction, dev->id});
    }
    return out;
}

std::optional<DeviceRef> default_of(SoundIo* sio, Direction direction) {
    const int index = direction == Direction::Input ? soundio_default_input_device_index(sio)
                                                    : soundio_default_output_device_index(sio);
    if (index < 0) return std::nullopt;
    DeviceHandle dev(device_at(sio, direction, index));
    if (!dev || dev->is_raw || !dev->id) return std::nullopt;
    return DeviceRef{direction, dev->id};
}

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

// libsoundio reports only "unrecoverable streaming failure" on a running
// stream; on every back end that means the stream lost its device or server.
DeviceError stream_error(int err) {
    if (err == SoundIoErrorStreaming) return DeviceError::device_gone();
    return DeviceError::backend(soundio_strerror(err));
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

// libsoundio 2.0.0's ALSA back end watches /dev/snd, and when it cannot (no
// sound devices, as in most containers) its clean-up closes descriptors it
// never opened: descriptor 0, twice, whoever holds that number by then. So
// ALSA is tried only where the same watch can be set.
bool alsa_can_start() {
#if defined(__linux__)
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    const bool watched = inotify_add_watch(fd, "/dev/snd", IN_CREATE | IN_CLOSE_WRITE | IN_DELETE) >= 0;
    ::close(fd);
    return watched;
#else
    return true;
#endif
}

// Like soundio_connect, but never settles for the Dummy back end: its
// devices exist only on paper, and a capture from one would deliver silence
// without any error. PulseAudio comes first when it may be used (libsoundio
// itself would try JACK first), then, with `fallbacks`, the others in
// libsoundio's order. `jack_failed` runs after a JACK connect that failed.
template <typename JackFailed>
int connect_real_backend(SoundIo* sio, bool try_pulse, bool fallbacks, JackFailed&& jack_failed) {
    int err = SoundIoErrorBackendUnavailable;
    if (try_pulse && soundio_have_backend(SoundIoBackendPulseAudio)) {
        err = soundio_connect_backend(sio, SoundIoBackendPulseAudio);
        if (err == SoundIoErrorNone) return err;
    }
    for (int i = 0; fallbacks && i < soundio_backend_count(sio); ++i) {
        const SoundIoBackend backend = soundio_get_backend(sio, i);
        if (backend == SoundIoBackendDummy || backend == SoundIoBackendPulseAudio) continue;
        if (backend == SoundIoBackendAlsa && !alsa_can_start()) continue;
        err = soundio_connect_backend(sio, backend);
        if (err == SoundIoErrorNone) return err;
        if (backend == SoundIoBackendJack) jack_failed();
    }
    return err;
}

// libsoundio's PulseAudio back end crashes when it scans a server without a
// default sink or source (see pulse_probe.hpp), and when a scan's server query
// times out (a frozen server, after about 30 s). A server that is there is
// scanned only after the probe got a complete answer from it. With no server
// here, a new connection goes on to the other back ends, and a context on
// PulseAudio is dropped for one (see context). With none this process may
// use, a new connection goes on too; a context already on PulseAudio is not
// rescanned then.
std::optional<DeviceError> refuse_scan(PulseServerState pulse, bool on_pulse) {
    switch (pulse) {
        case PulseServerState::Usable:
        case PulseServerState::Absent: return std::nullopt;
        case PulseServerState::Incomplete:
            return DeviceError::backend("the PulseAudio server has no default sink or no default source");
        case PulseServerState::Refused:
            if (!on_pulse) return std::nullopt;
            return DeviceError::backend("the PulseAudio server cannot be used in this process");
        case PulseServerState::Unreachable: break;
    }
    return DeviceError::backend("the PulseAudio server does not answer");
}

// An ALSA stream reads its device only while it opens; from then on it
// holds a copy of its own. Its destroy, which may end on another thread,
// then unrefs the copy and never the reference count that the host thread
// uses on the context's devices, a plain int in libsoundio 2.0.0. The
// stream's reference to the device goes on the host thread.
struct DeviceCopy {
    SoundIoDevice* device;
    SoundIoDevice copy;  // its strings are the device's

    template <typename S>
    static std::unique_ptr<DeviceCopy> swap_into(S* stream) {
        auto held = std::make_unique<DeviceCopy>(stream->device, *stream->device);
        held->copy.ref_count = 2;  // one for the stream, one so libsoundio never frees it
        stream->device = &held->copy;
        return held;
    }
    ~DeviceCopy() { soundio_device_unref(device); }
};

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

// Device buffers come in whatever sizes the back end likes; the engine gets
// exactly frames_per_buffer frames per call. Holes become silence.
void read_callback(SoundIoInStream* in, int, int frame_count_max) {
    auto* st = static_cast<InputState*>(in->userdata);
    const int channels = st->channels;
    int left = frame_count_max;
    while (left > 0) {
        SoundIoChannelArea* areas = nullptr;
        int frames = left;
        if (soundio_instream_begin_read(in, &areas, &frames) != SoundIoErrorNone || frames <= 0) break;
        if (st->gate.enter()) {
            for (int f = 0; f < frames; ++f) {
                for (int c = 0; c < channels; ++c) {
                    float v = 0.0f;
                    if (areas)
                        std::memcpy(&v, areas[c].ptr + static_cast<std::ptrdiff_t>(f) * areas[c].step, sizeof v);
                    st->staging[st->filled++] = v;
                }
                if (st->filled == st->staging.size()) {
                    st->data->on_input(std::span<const float>(st->staging.data(), st->staging.size()));
                    st->filled = 0;
                }
            }
            st->gate.leave();
        }
        soundio_instream_end_read(in);
        left -= frames;
    }
}

void input_error_callback(SoundIoInStream* in, int err) {
    auto* st = static_cast<InputState*>(in->userdata);
    if (!st->gate.enter()) return;
    st->error->on_error(stream_error(err));
    st->gate.leave();
}

void ignore_overflow(SoundIoInStream*) {}
void ignore_underflow(SoundIoOutStream*) {}

void write_callback(SoundIoOutStream* out, int, int frame_count_max) {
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
    if (st->read_latency && soundio_outstream_get_latency(out, &latency) == SoundIoErrorNone && latency >= 0.0 &&
        latency < 3600.0)
        st->latency_ns.store(static_cast<std::int64_t>(latency * 1e9), std::memory_order_relaxed);
}

void output_error_callback(SoundIoOutStream* out, int err) {
    auto* st = static_cast<OutputState*>(out->userdata);
    if (!st->gate.enter()) return;
    st->error->on_error(stream_error(err));
    st->gate.leave();
}

class SoundioHost final : public AudioHost {
public:
    // The installed host is never destroyed (see system_host); its thread
    // starts with the first request and lives as long as the process.
    SoundioHost() = default;
    SoundioHost(const SoundioHost&) = delete;
    SoundioHost& operator=(const SoundioHost&) = delete;

    // False in a child made by fork: the host thread is the parent's, and
    // the device layer's state belongs to the parent.
    bool owned_by_this_process() const { return ::getpid() == owner_; }

    // From libsoundio's event thread: something about the devices changed.
    // The rescan runs later on the host thread, which coalesces events (see
    // serve). That thread also runs the stream callbacks, so this takes no
    // lock and allocates nothing: a counter, a flag and a semaphore count.
    void post_rescan() {
        events_.fetch_add(1, std::memory_order_acq_rel);
        if (rescan_queued_.exchange(true, std::memory_order_acq_rel)) return;
        pending_.release();
    }

    // Runs f on the host thread and returns its result.
    template <typename F>
    auto run(F&& f) -> decltype(f()) {
        using R = decltype(f());
        std::packaged_task<R()> task(std::forward<F>(f));
        std::future<R> result = task.get_future();
        enqueue(std::packaged_task<void()>(std::move(task)));
        return result.get();
    }

    // Host thread: detaches a stream's callback state, so the engine's
    // callbacks go once this returns, and hands the stream back to libsoundio.
    // A kept context's stream is never destroyed. On ALSA the destroy joins
    // libsoundio's thread, which sleeps in the device's poll for as long as
    // the server behind a plugin device is frozen: there it runs on a thread
    // of its own and is waited for as long as a write waits for a stalled
    // device. What it still uses lives until it returns, and goes on this
    // thread.
    template <typename S, typename State>
    void release(S* stream, std::shared_ptr<Context> ctx, std::unique_ptr<State> state,
                 std::unique_ptr<DeviceCopy> device, void (*destroy)(S*)) {
        state->detach();
        if (!stream) return;
        if (ctx->kept) {
            keep_forever(std::move(state));
            (void)device.release();  // the stream keeps reading it
            return;
        }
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

    std::string host_name() override {
        return run([this]() -> std::string {
            auto ctx = context(Rescan::None);
            return ctx ? lower_ascii(soundio_backend_name((*ctx)->sio->current_backend)) : std::string("none");
        });
    }

    std::expected<std::vector<DeviceRef>, DeviceError> devices(Direction direction) override {
        return run([&]() -> std::expected<std::vector<DeviceRef>, DeviceError> {
            auto ctx = context(Rescan::MayMove);
            if (!ctx) return std::unexpected(ctx.error());
            return devices_of((*ctx)->sio, direction);
        });
    }

    std::size_t supported_config_count(const DeviceRef& device, Direction direction) override {
        if (device.direction != direction) return 0;
        return run([&]() -> std::size_t {
            auto ctx = context(Rescan::None);
            if (!ctx) return 0;
            return config_count_of(find_device((*ctx)->sio, device).dev);
        });
    }

    std::optional<DeviceRef> default_device(Direction direction) override {
        return run([&]() -> std::optional<DeviceRef> {
            auto ctx = context(Rescan::MayMove);
            if (!ctx) return std::nullopt;
            return default_of((*ctx)->sio, direction);
        });
    }

    std::optional<std::string> device_name(const DeviceRef& device) override {
        return run([&]() -> std::optional<std::string> {
            auto ctx = context(Rescan::None);
            if (!ctx) return std::nullopt;
            DeviceHandle dev = find_device((*ctx)->sio, device);
            if (!dev || !dev->name) return std::nullopt;
            return std::string(dev->name);
        });
    }

    std::optional<std::string> device_uid(const DeviceRef& device) override {
        return run([&]() -> std::optional<std::string> {
            auto ctx = context(Rescan::None);
            if (!ctx) return std::nullopt;
            DeviceHandle dev = find_device((*ctx)->sio, device);
            if (!dev) return std::nullopt;
            return std::string(dev->id);
        });
    }

    std::expected<DeviceFormat, DeviceError> default_format(const DeviceRef& device, Direction direction) override {
        if (device.direction != direction)
            return std::unexpected(DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
        return run([&]() -> std::expected<DeviceFormat, DeviceError> {
            auto ctx = context(Rescan::None);
            if (!ctx) return std::unexpected(ctx.error());
            return format_of(find_device((*ctx)->sio, device).dev);
        });
    }

    // One task, so one context: a move to PulseAudio, this listing's or
    // another request's, comes before or after it. Read as the per-device
    // requests read; a device's key is its id, which is its UID.
    DeviceListing listing(Direction direction) override {
        return run([&] {
            DeviceListing out;
            auto ctx = context(Rescan::MayMove);
            if (!ctx) {
                out.devices = std::unexpected(ctx.error());
                return out;
            }
            SoundIo* sio = (*ctx)->sio;
            if (auto def = default_of(sio, direction)) out.default_uid = def->key;
            auto all = devices_of(sio, direction);
            if (!all) {
                out.devices = std::unexpected(all.error());
                return out;
            }
            for (DeviceRef& device : *all) {
                DeviceHandle dev = find_device(sio, device);
                ListedDevice entry{std::move(device), config_count_of(dev.dev), {}, {}, {}};
                if (entry.config_count > 0) {
                    entry.uid = std::string(dev->id);
                    if (dev->name) entry.name = std::string(dev->name);
                    if (auto format = format_of(dev.dev)) entry.format = *format;
                }
                out.devices->push_back(std::move(entry));
            }
            out.host_name = lower_ascii(soundio_backend_name(sio->current_backend));
            return out;
        });
    }

    std::expected<std::unique_ptr<Stream>, DeviceError> open_input(const DeviceRef& device, const InputConfig& config,
                                                                   std::unique_ptr<InputCallback> data,
                                                                   std::unique_ptr<ErrorCallback> error) override;
    std::expected<std::unique_ptr<Stream>, DeviceError> open_output(const DeviceRef& device, const OutputConfig& config,
                                                                    std::unique_ptr<OutputCallback> render,
                                                                    std::unique_ptr<ErrorCallback> error) override;

    // What a request's context(...) does before it answers from the device list.
    enum class Rescan : std::uint8_t {
        None,     // uses the list as it is (the per-device getters)
        Events,   // takes pending device events in first
        MayMove,  // likewise, and on JACK or ALSA moves to a PulseAudio server
                  // that now answers (listings and default-device queries,
                  // so the open after a selection stays where it selected)
    };

    // Host thread only: the connected context, reconnecting when the back end
    // dropped or its PulseAudio server has gone.
    std::expected<std::shared_ptr<Context>, DeviceError> context(Rescan rescan) {
        if (ctx_ && !ctx_->disconnected) {
            if (rescan == Rescan::None) return ctx_;
            rescans.fetch_add(1, std::memory_order_relaxed);
            bool server_gone = false;
            if (ctx_->sio->current_backend == SoundIoBackendPulseAudio) {
                // An event that came during the probe may be the server losing
                // its default sink: the scan must follow the newest answer.
                for (int tries = 0;; ++tries) {
                    const std::uint64_t seen = events_.load(std::memory_order_acquire);
                    const PulseServerState pulse = probe_pulse_server();
                    if (auto refused = refuse_scan(pulse, true)) return std::unexpected(*refused);
                    server_gone = pulse == PulseServerState::Absent;
                    if (server_gone || events_.load(std::memory_order_acquire) == seen || tries == 3) break;
                }
            } else if (rescan == Rescan::MayMove && move_to_pulse()) {
                return ctx_;
            }
            flush_retired();
            const std::uint64_t seen = events_.load(std::memory_order_acquire);
            flush_events(ctx_->sio, seen, seen != taken_in_);
            // With its server gone, the context is dropped even where libsoundio
            // has not noticed yet, and the host connects as it first did: to a
            // server that is back, or to JACK or ALSA.
            if (!ctx_->disconnected && !server_gone) return ctx_;
        }
        retire(std::move(ctx_));  // streams still on the old context keep it alive
        // A new connection scans at once.
        const PulseServerState pulse = probe_pulse_server();
        if (auto refused = refuse_scan(pulse, false)) return std::unexpected(*refused);
        // An unreachable server may be a frozen one, which libsoundio would wait on.
        auto ctx = connect(pulse == PulseServerState::Usable, true);
        if (!ctx) return std::unexpected(ctx.error());
        ctx_ = std::move(*ctx);
        return ctx_;
    }

private:
    using Clock = std::chrono::steady_clock;

    // As long as a write or drain waits for a device that stopped asking.
    static constexpr Clock::duration kReleaseWait = std::chrono::seconds(5);
    // A server that answers does so in milliseconds.
    static constexpr std::chrono::milliseconds kMoveProbeBound{300};

    void enqueue(std::packaged_task<void()> task) {
        std::call_once(started_, [this] { thread_ = std::thread([this] { serve(); }); });
        {
            std::lock_guard lock(mutex_);
            tasks_.emplace_back(std::move(task));
        }
        pending_.release();
    }

    // Host thread. A new context on PulseAudio (`pulse`) or, with
    // `fallbacks`, on the other back ends, its devices scanned.
    std::expected<std::shared_ptr<Context>, DeviceError> connect(bool pulse, bool fallbacks) {
        const std::uint64_t fresh_from = events_.load(std::memory_order_acquire);
        auto ctx = std::make_shared<Context>();
        ctx->sio = soundio_create();
        if (!ctx->sio) return std::unexpected(DeviceError::backend(soundio_strerror(SoundIoErrorNoMem)));
        ctx->sio->userdata = ctx.get();
        ctx->host = this;
        ctx->sio->app_name = "vorlume";
        ctx->sio->on_backend_disconnect = on_backend_disconnect;
        ctx->sio->on_devices_change = on_devices_change;
        ctx->sio->on_events_signal = on_events_signal;
        ctx->sio->emit_rtprio_warning = quiet_rtprio_warning;
        // A JACK server that refuses a new client has gone, perhaps unnoticed
        // yet by the clients it had.
        auto jack_failed = [this] {
            for (const std::weak_ptr<Context>& weak : retired_) {
                if (auto old = weak.lock(); old && on_jack(*old)) keep_forever(old);
            }
        };
        if (int err = connect_real_backend(ctx->sio, pulse, fallbacks, jack_failed); err != SoundIoErrorNone)
            return std::unexpected(DeviceError::backend(soundio_strerror(err)));
        flush_events(ctx->sio, fresh_from, true);
        if (ctx->disconnected)
            return std::unexpected(DeviceError::backend(soundio_strerror(SoundIoErrorBackendDisconnected)));
        return ctx;
    }

    // Host thread, on JACK or ALSA: moves to a PulseAudio server once the
    // watch says it answers, complete. That answer may be old: since then the
    // server may have lost its sink (the scan would crash) or frozen (it
    // would wait about 30 s). So the move acts on a probe taken for it, as a
    // first connection does, and waits for that only briefly: a server that
    // answers does so in milliseconds. Anything else, a failed connect
    // included, leaves the host where it is, with no error; a later request
    // tries again.
    bool move_to_pulse() {
        if (pulse_watch_.poll() != PulseServerState::Usable) return false;
        if (pulse_watch_.ask(kMoveProbeBound) != PulseServerState::Usable) return false;
        auto ctx = connect(true, false);
        if (!ctx) return false;
        retire(std::move(ctx_));
        ctx_ = std::move(*ctx);
        return true;
    }

    // Host thread. A context that is no longer the host's own lives on as
    // long as streams hold it (or for ever, when kept).
    void retire(std::shared_ptr<Context> ctx) {
        std::erase_if(retired_, [](const std::weak_ptr<Context>& weak) { return weak.expired(); });
        if (ctx) retired_.push_back(ctx);
    }

    // Host thread. The retired contexts' device events are taken in too, so
    // a device that leaves still ends the streams on them.
    void flush_retired() {
        for (const std::weak_ptr<Context>& weak : retired_) {
            auto old = weak.lock();
            if (!old || old->disconnected || old->kept) continue;
            soundio_flush_events(old->sio);
        }
    }
    // Device events come in bursts (a volume slider, a stream starting), and
    // each rescan asks the server again. An event after a quiet spell rescans
    // at once; events after that give one further rescan, once they have
    // paused for kRescanGap, but no later than kRescanMaxDelay after the first.
    static constexpr Clock::duration kRescanGap = std::chrono::milliseconds(250);
    static constexpr Clock::duration kRescanMaxDelay = std::chrono::seconds(2);

    // Host thread. The flush takes in the events that came before it (from
    // `base` on); when it scans, the scan's end signals one event of its own,
    // which calls for no rescan.
    void flush_events(SoundIo* sio, std::uint64_t base, bool scans) {
        soundio_flush_events(sio);
        taken_in_ = std::min(events_.load(std::memory_order_acquire), base + (scans ? 1 : 0));
        last_rescan_ = Clock::now();
    }

    // Each queued task and each first event after a round adds one count to
    // `pending_`; a round may find its item already served by an earlier one,
    // and then does nothing. Tasks never wait for a deferred rescan; one that
    // rescans itself takes the events in, and the deferred rescan is dropped.
    void serve() {
        bool deferred = false;  // an event-driven rescan is due at `due`
        Clock::time_point due;
        Clock::time_point deferred_since;
        std::uint64_t due_seen = 0;  // events_ when `due` was last set
        for (;;) {
            if (deferred) (void)pending_.try_acquire_until(due);
            else pending_.acquire();
            (void)rescan_queued_.exchange(false, std::memory_order_acq_rel);
            const std::uint64_t events = events_.load(std::memory_order_acquire);
            if (events == taken_in_ || !ctx_ || ctx_->disconnected) {
                deferred = false;
            } else {
                const Clock::time_point now = Clock::now();
                if (!deferred) {
                    deferred = true;
                    deferred_since = now;
                    due = std::max(now, last_rescan_ + kRescanGap);
                } else if (events != due_seen) {
                    due = std::max(last_rescan_ + kRescanGap,
                                   std::min(now + kRescanGap, deferred_since + kRescanMaxDelay));
                }
                due_seen = events;
                if (now >= due) {
                    deferred = false;
                    (void)context(Rescan::Events);
                }
            }
            std::packaged_task<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) continue;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::counting_semaphore<> pending_{0};
    std::deque<std::packaged_task<void()>> tasks_;
    std::shared_ptr<Context> ctx_;  // host thread only
    std::vector<std::weak_ptr<Context>> retired_;  // host thread only
    PulseServerWatch pulse_watch_;                  // host thread only
    std::once_flag started_;
    std::thread thread_;
    std::atomic<bool> rescan_queued_{false};
    std::atomic<std::uint64_t> events_{0};  // device events seen so far
    std::uint64_t taken_in_ = 0;           // of those, what the device list reflects; host thread only
    Clock::time_point last_rescan_;        // host thread only
    const pid_t owner_ = ::getpid();
};

void on_events_signal(SoundIo* sio) { static_cast<Context*>(sio->userdata)->host->post_rescan(); }

// Host thread, inside soundio_flush_events, with the new list in place.
void on_devices_change(SoundIo* sio) {
    for (DeviceWatch* watch : static_cast<Context*>(sio->userdata)->watches) {
        if (watch->reported || find_device(sio, watch->device)) continue;
        watch->reported = true;
        watch->error->on_error(DeviceError::device_gone());
    }
}

void unwatch(Context& ctx, const DeviceWatch* watch) { std::erase(ctx.watches, watch); }

// In a forked child the streams inherited from the parent are the parent's:
// nothing of theirs is handed back to the device layer (whose thread and
// server connection are not in this process). The context is left alone too.
void forget_inherited(std::shared_ptr<Context>& ctx) { new std::shared_ptr<Context>(std::move(ctx)); }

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
                          soundio_instream_destroy);
        });
    }

    std::expected<void, DeviceError> start() override {
        return host_.run([this]() -> std::expected<void, DeviceError> {
            if (int err = soundio_instream_start(stream_); err != SoundIoErrorNone)
                return std::unexpected(start_error(err));
            return {};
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
        if (int err = soundio_instream_open(stream_); err != SoundIoErrorNone) return std::unexpected(open_error(err));
        if (ctx->sio->current_backend == SoundIoBackendAlsa) device_ = DeviceCopy::swap_into(stream_);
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
                          soundio_outstream_destroy);
        });
    }

    std::expected<void, DeviceError> start() override {
        return host_.run([this]() -> std::expected<void, DeviceError> {
            if (int err = soundio_outstream_start(stream_); err != SoundIoErrorNone)
                return std::unexpected(start_error(err));
            return {};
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
        if (int err = soundio_outstream_open(stream_); err != SoundIoErrorNone) return std::unexpected(open_error(err));
        if (backend == SoundIoBackendAlsa) device_ = DeviceCopy::swap_into(stream_);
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
};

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

}  // namespace

std::uint64_t system_host_rescans() { return rescans.load(std::memory_order_relaxed); }

AudioHost& system_host() {
    // Deliberately leaked: its thread must outlive every static destructor
    // and interpreter shutdown that might still release a stream.
    //
    // A child made by fork inherits the host without its thread (and
    // perhaps with its locks held), so every request would wait forever; the
    // child gets a host of its own instead and never touches the inherited one.
    struct Installed {
        SoundioHost host;
        pid_t pid;
    };
    static std::atomic<Installed*> installed{nullptr};
    const pid_t me = ::getpid();
    Installed* current = installed.load(std::memory_order_acquire);
    while (!current || current->pid != me) {
        auto* fresh = new Installed{{}, me};
        if (installed.compare_exchange_weak(current, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            current = fresh;
            break;
        }
        delete fresh;  // never started: another thread installed one first
    }
    return current->host;
}

}  // namespace vorlume::backend
