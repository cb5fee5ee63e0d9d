// The audio host's thread and its contexts: connecting, moving to a
// PulseAudio server that answers, retiring, keeping, and the requests that
// read the device list.
#include "core/audio/soundio_host.hpp"

#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <functional>

#include "core/audio/cancel_guard.hpp"
#include "core/audio/soundio_devices.hpp"

namespace vorlume::backend {
namespace soundio {
namespace {

std::atomic<std::uint64_t> rescans{0};

// What is kept stays reachable from here and is never destroyed.
std::vector<std::shared_ptr<void>>& kept_for_ever() {
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    return *kept;
}

// Host thread, inside soundio_flush_events.
void on_backend_disconnect(SoundIo* sio, int) {
    auto* ctx = static_cast<Context*>(sio->userdata);
    ctx->disconnected = true;
    if (!on_jack(*ctx)) return;
    if (ctx->jack) ctx->jack->record_error();
    keep_forever(ctx->shared_from_this());
}

void on_devices_change(SoundIo* sio);
void on_events_signal(SoundIo* sio);
void quiet_rtprio_warning() {}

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
// libsoundio's order. `jack` connects to JACK instead of libsoundio; when it
// gives up waiting, so does the connect: ALSA's scan opens a JACK client of
// its own (the `jack` PCM) and would wait behind the open still pending.
template <typename Jack>
int connect_real_backend(SoundIo* sio, bool try_pulse, bool fallbacks, Jack&& jack) {
    int err = SoundIoErrorBackendUnavailable;
    if (try_pulse && soundio_have_backend(SoundIoBackendPulseAudio)) {
        err = soundio_connect_backend(sio, SoundIoBackendPulseAudio);
        if (err == SoundIoErrorNone) return err;
    }
    for (int i = 0; fallbacks && i < soundio_backend_count(sio); ++i) {
        const SoundIoBackend backend = soundio_get_backend(sio, i);
        if (backend == SoundIoBackendDummy || backend == SoundIoBackendPulseAudio) continue;
        if (backend == SoundIoBackendAlsa && !alsa_can_start()) continue;
        err = backend == SoundIoBackendJack ? jack() : soundio_connect_backend(sio, backend);
        if (err == SoundIoErrorNone || err == SoundioHost::kJackSilent || err == JackQueue::kOtherServer) return err;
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
// rescanned then. A server that refuses new clients (at its limit of clients,
// say) is there all the same: a context on it is kept, and no connection goes
// on to another back end while it refuses.
std::optional<DeviceError> refuse_scan(PulseServerState pulse, bool on_pulse) {
    switch (pulse) {
        case PulseServerState::Usable:
        case PulseServerState::Absent: return std::nullopt;
        case PulseServerState::Incomplete:
            return DeviceError::backend("the PulseAudio server has no default sink or no default source");
        case PulseServerState::Refused:
            if (!on_pulse) return std::nullopt;
            return DeviceError::backend("the PulseAudio server cannot be used in this process");
        case PulseServerState::Refusing: return DeviceError::backend("the PulseAudio server refuses new clients");
        case PulseServerState::Unreachable: break;
    }
    return DeviceError::backend("the PulseAudio server does not answer");
}

}  // namespace

void keep_forever(const std::shared_ptr<Context>& ctx) {
    if (ctx->kept) return;
    ctx->kept = true;
    kept_for_ever().push_back(ctx);
}

void keep_forever(std::shared_ptr<void> part) { kept_for_ever().push_back(std::move(part)); }

std::string SoundioHost::host_name() {
    return run([this]() -> std::string {
        auto ctx = context(Rescan::None);
        return ctx ? lower_ascii(soundio_backend_name((*ctx)->sio->current_backend)) : std::string("none");
    });
}

std::expected<std::vector<DeviceRef>, DeviceError> SoundioHost::devices(Direction direction) {
    return run([&]() -> std::expected<std::vector<DeviceRef>, DeviceError> {
        auto ctx = context(Rescan::MayMove);
        if (!ctx) return std::unexpected(ctx.error());
        return devices_of((*ctx)->sio, direction);
    });
}

std::size_t SoundioHost::supported_config_count(const DeviceRef& device, Direction direction) {
    if (device.direction != direction) return 0;
    return run([&]() -> std::size_t {
        auto ctx = context(Rescan::None);
        if (!ctx) return 0;
        return config_count_of(find_device((*ctx)->sio, device).dev);
    });
}

std::optional<DeviceRef> SoundioHost::default_device(Direction direction) {
    return run([&]() -> std::optional<DeviceRef> {
        auto ctx = context(Rescan::MayMove);
        if (!ctx) return std::nullopt;
        return default_of((*ctx)->sio, direction);
    });
}

std::optional<std::string> SoundioHost::device_name(const DeviceRef& device) {
    return run([&]() -> std::optional<std::string> {
        auto ctx = context(Rescan::None);
        if (!ctx) return std::nullopt;
        DeviceHandle dev = find_device((*ctx)->sio, device);
        if (!dev || !dev->name) return std::nullopt;
        return std::string(dev->name);
    });
}

std::optional<std::string> SoundioHost::device_uid(const DeviceRef& device) {
    return run([&]() -> std::optional<std::string> {
        auto ctx = context(Rescan::None);
        if (!ctx) return std::nullopt;
        DeviceHandle dev = find_device((*ctx)->sio, device);
        if (!dev) return std::nullopt;
        return std::string(dev->id);
    });
}

std::expected<DeviceFormat, DeviceError> SoundioHost::default_format(const DeviceRef& device, Direction direction) {
    if (device.direction != direction)
        return std::unexpected(DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
    return run([&]() -> std::expected<DeviceFormat, DeviceError> {
        auto ctx = context(Rescan::None);
        if (!ctx) return std::unexpected(ctx.error());
        return format_of(find_device((*ctx)->sio, device).dev);
    });
}

DeviceListing SoundioHost::listing(Direction direction) {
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

std::expected<std::shared_ptr<Context>, DeviceError> SoundioHost::context(Rescan rescan) {
    // libjack may have freed the context's client without a word (see
    // jack_queue.hpp): it is left behind, as a disconnected one is.
    if (ctx_ && !ctx_->disconnected && !jack_client_freed(ctx_) && !(rescan != Rescan::None && jack_server_moved())) {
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

void SoundioHost::enqueue(std::packaged_task<void()> task) {
    std::call_once(started_, [this] { thread_ = std::thread([this] { serve(); }); });
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace_back(std::move(task));
    }
    pending_.release();
}

std::shared_ptr<Context> SoundioHost::make_context() {
    // The last owner is on this thread. A context connected to JACK closes
    // its client as the streams' clients close, on the JACK queue; one whose
    // close the queue does not run stays, with its SoundIo.
    std::shared_ptr<Context> ctx(new Context, [](Context* c) {
        if (c->jack && c->sio && on_jack(*c)) {
            auto client = c->jack;
            c->host->jack_.close(std::move(client), [c] { delete c; }, [](bool) {});
        } else {
            delete c;
        }
    });
    ctx->sio = soundio_create();
    if (!ctx->sio) return nullptr;
    ctx->sio->userdata = ctx.get();
    ctx->host = this;
    ctx->sio->app_name = "vorlume";
    ctx->sio->on_backend_disconnect = on_backend_disconnect;
    ctx->sio->on_devices_change = on_devices_change;
    ctx->sio->on_events_signal = on_events_signal;
    ctx->sio->emit_rtprio_warning = quiet_rtprio_warning;
    return ctx;
}

bool SoundioHost::jack_client_freed(const std::shared_ptr<Context>& ctx) {
    if (ctx->kept) return true;
    if (!ctx->jack || !on_jack(*ctx) || !jack_.freed(*ctx->jack)) return false;
    keep_forever(ctx);
    return true;
}

bool SoundioHost::jack_server_moved() const {
    // Streams hold their context: with one on it, the context stays, and a
    // stream's open on the other server is refused by the queue.
    return ctx_.use_count() == 1 && on_jack(*ctx_) && ctx_->jack && ctx_->jack->socket() != jack_.server().socket;
}

DeviceError SoundioHost::jack_unanswered() const {
    if (jack_.stuck(kReleaseWait))
        return DeviceError::backend("the JACK library is stuck in this process; restart the process to use JACK again");
    return DeviceError::backend("the JACK server does not answer");
}

int SoundioHost::connect_jack(std::shared_ptr<Context>& ctx) {
    const Clock::time_point deadline = Clock::now() + kReleaseWait;
    if (jack_connect_) {
        if (jack_connect_->done.wait_until(deadline) != std::future_status::ready) return kJackSilent;
        PendingJack earlier = std::move(*jack_connect_);
        jack_connect_.reset();
        if (earlier.done.get() == SoundIoErrorNone) {
            ctx = std::move(earlier.ctx);
            return SoundIoErrorNone;
        }
        // The server may be back since: ask it again.
    }
    auto client = std::make_shared<JackQueue::Client>();
    ctx->jack = client;
    SoundIo* sio = ctx->sio;
    PendingJack attempt{
        ctx, jack_.open(std::move(client), [sio] { return soundio_connect_backend(sio, SoundIoBackendJack); })};
    if (attempt.done.wait_until(deadline) != std::future_status::ready) {
        jack_connect_ = std::move(attempt);
        return kJackSilent;
    }
    const int err = attempt.done.get();
    if (err == JackQueue::kOtherServer) jack_refusal_ = ctx->jack->refusal();
    if (err != SoundIoErrorNone) ctx->jack = nullptr;
    return err;
}

std::expected<std::shared_ptr<Context>, DeviceError> SoundioHost::connect(bool pulse, bool fallbacks) {
    const std::uint64_t fresh_from = events_.load(std::memory_order_acquire);
    std::shared_ptr<Context> ctx = make_context();
    if (!ctx) return std::unexpected(DeviceError::backend(soundio_strerror(SoundIoErrorNoMem)));
    const int err = connect_real_backend(ctx->sio, pulse, fallbacks, [&] { return connect_jack(ctx); });
    if (err == kJackSilent) return std::unexpected(jack_unanswered());
    if (err == JackQueue::kOtherServer) return std::unexpected(DeviceError::backend(jack_refusal_));
    if (err != SoundIoErrorNone) return std::unexpected(DeviceError::backend(soundio_strerror(err)));
    flush_events(ctx->sio, fresh_from, true);
    if (ctx->disconnected)
        return std::unexpected(DeviceError::backend(soundio_strerror(SoundIoErrorBackendDisconnected)));
    return ctx;
}

bool SoundioHost::move_to_pulse() {
    if (pulse_watch_.poll() != PulseServerState::Usable) return false;
    if (pulse_watch_.ask(pulse_watch_.ask_bound(kMoveProbeBound)) != PulseServerState::Usable) return false;
    auto ctx = connect(true, false);
    if (!ctx) return false;
    retire(std::move(ctx_));
    ctx_ = std::move(*ctx);
    return true;
}

void SoundioHost::retire(std::shared_ptr<Context> ctx) {
    std::erase_if(retired_, [](const std::weak_ptr<Context>& weak) { return weak.expired(); });
    if (ctx) retired_.push_back(ctx);
}

void SoundioHost::flush_retired() {
    // A connect to JACK that no later connect took, once it has returned,
    // goes with what it connected.
    if (jack_connect_ && ctx_ && jack_connect_->done.wait_for(Clock::duration::zero()) == std::future_status::ready)
        jack_connect_.reset();
    for (const std::weak_ptr<Context>& weak : retired_) {
        auto old = weak.lock();
        if (!old || old->disconnected || jack_client_freed(old)) continue;
        soundio_flush_events(old->sio);
    }
}

void SoundioHost::flush_events(SoundIo* sio, std::uint64_t base, bool scans) {
    soundio_flush_events(sio);
    taken_in_ = std::min(events_.load(std::memory_order_acquire), base + (scans ? 1 : 0));
    last_rescan_ = Clock::now();
}

void SoundioHost::serve() {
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

namespace {

// On JACK, from libjack's threads (see cancel_guard.hpp). There it is also
// how libsoundio reports its own client's shutdown, right after libjack
// marked the process; on_backend_disconnect comes only at the host's next
// flush, and an open queued before that would free the streams' clients
// before they report. So every event counts as an error reported for the
// context's client, which the JACK queue judges by its server.
void on_events_signal(SoundIo* sio) {
    const CancelState previous = cancellation_off();
    auto* ctx = static_cast<Context*>(sio->userdata);
    if (JackQueue::Client* client = ctx->jack.get()) client->record_error();
    ctx->host->post_rescan();
    cancellation_back(previous);
}

// Host thread, inside soundio_flush_events, with the new list in place.
void on_devices_change(SoundIo* sio) {
    for (DeviceWatch* watch : static_cast<Context*>(sio->userdata)->watches) {
        if (watch->reported || find_device(sio, watch->device)) continue;
        watch->reported = true;
        watch->error->on_error(DeviceError::device_gone());
    }
}

}  // namespace
}  // namespace soundio

std::uint64_t system_host_rescans() { return soundio::rescans.load(std::memory_order_relaxed); }

AudioHost& system_host() {
    // Deliberately leaked: its thread must outlive every static destructor
    // and interpreter shutdown that might still release a stream.
    //
    // A child made by fork inherits the host without its thread (and
    // perhaps with its locks held), so every request would wait forever; the
    // child gets a host of its own instead and never touches the inherited one.
    struct Installed {
        soundio::SoundioHost host;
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
