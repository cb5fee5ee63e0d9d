// The audio host over libsoundio: its thread, its contexts and the rules for
// keeping them, shared by the files of the host (soundio_host.cpp) and of its
// streams (soundio_streams.cpp). Internal to the device layer.
//
// libsoundio wants soundio_flush_events and every device-list getter called
// from one thread, while the engine lists and opens devices from any thread.
// So one host thread owns the SoundIo context and every request runs on it.
// The context is connected lazily and reconnected after the back end drops
// (a restarted sound server must not leave listing broken for good).
#pragma once

#include <soundio/soundio.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/backend.hpp"
#include "core/audio/jack_queue.hpp"
#include "core/audio/pulse_probe.hpp"

namespace vorlume::backend::soundio {

class SoundioHost;
struct DeviceCopy;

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
    // Never handed back to libsoundio, nor used again: see keep_forever.
    bool kept = false;
    SoundioHost* host = nullptr;
    std::vector<DeviceWatch*> watches;  // host thread only
    // The context's own JACK client; its close goes through the host's
    // JackQueue (see SoundioHost::make_context).
    std::shared_ptr<JackQueue::Client> jack;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() {
        if (sio) soundio_destroy(sio);
    }
};

// A JACK context whose client libjack may have freed (see jack_queue.hpp) is
// never handed back to libsoundio, which would close that client, nor used or
// flushed again: the host connects anew at its next request. It is kept, its
// memory never freed, like the streams a forked child inherits; so is one
// whose disconnect libsoundio reports, at once, its server gone. Its streams
// are judged each by its own client at their release, so a kept context keeps
// none of them. Host thread only.
void keep_forever(const std::shared_ptr<Context>& ctx);

// What libsoundio may still reach of a stream that is never destroyed.
void keep_forever(std::shared_ptr<void> part);

inline bool on_jack(const Context& ctx) { return ctx.sio->current_backend == SoundIoBackendJack; }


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
    // On ALSA the destroy joins libsoundio's thread, which sleeps in the
    // device's poll for as long as the server behind a plugin device is
    // frozen: there it runs on a thread of its own and is waited for as long
    // as a write waits for a stalled device. What it still uses lives until
    // it returns, and goes on this thread. On JACK (the state holds the
    // stream's client) the destroy closes that client on the JACK queue, and
    // is waited for as long; not at all when `jack_call`, the stream's last
    // call there (an open or a start), whose caller gave up, is still ahead
    // of it, so a start that failed for want of an answer does not wait
    // twice. Where libjack may have freed the client (jack_queue.hpp) the
    // queue does not run the destroy, and the stream stays, its callback
    // state with it, whatever its context.
    template <typename S, typename State>
    void release(S* stream, std::shared_ptr<Context> ctx, std::unique_ptr<State> state,
                 std::unique_ptr<DeviceCopy> device, std::shared_future<int> jack_call, void (*destroy)(S*));

    std::string host_name() override;
    std::expected<std::vector<DeviceRef>, DeviceError> devices(Direction direction) override;
    std::size_t supported_config_count(const DeviceRef& device, Direction direction) override;
    std::optional<DeviceRef> default_device(Direction direction) override;
    std::optional<std::string> device_name(const DeviceRef& device) override;
    std::optional<std::string> device_uid(const DeviceRef& device) override;
    std::expected<DeviceFormat, DeviceError> default_format(const DeviceRef& device, Direction direction) override;

    // One task, so one context: a move to PulseAudio, this listing's or
    // another request's, comes before or after it. Read as the per-device
    // requests read; a device's key is its id, which is its UID.
    DeviceListing listing(Direction direction) override;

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
    std::expected<std::shared_ptr<Context>, DeviceError> context(Rescan rescan);

    using Clock = std::chrono::steady_clock;
    // As long as a write or drain waits for a device that stopped asking;
    // also how long a request waits for its turn and its call on the JACK
    // queue together.
    static constexpr Clock::duration kReleaseWait = std::chrono::seconds(5);

    // Where the streams' JACK opens, starts and closes go.
    JackQueue& jack_queue() { return jack_; }
    // Not an error code of libsoundio's: the JACK queue gave no answer in time.
    static constexpr int kJackSilent = -1;

    // What a request that gave up waiting on the JACK queue fails with: the
    // server does not answer, or libjack is stuck in this process for good
    // (see jack_queue.hpp), which only a new process mends.
    DeviceError jack_unanswered() const;

private:
    // The least a move waits for its probe; a local server answers in
    // milliseconds.
    static constexpr std::chrono::milliseconds kMoveProbeBound{300};

    void enqueue(std::packaged_task<void()> task);

    // Host thread. A context not connected yet, whose last owner hands a
    // connected JACK context to the JACK queue to be destroyed.
    std::shared_ptr<Context> make_context();

    // Host thread: connects `ctx` to JACK through the queue, or takes the
    // connect an earlier request gave up on, once it has returned; either
    // may replace `ctx`. kJackSilent when no answer came in time;
    // JackQueue::kOtherServer, with jack_refusal_ set, where the process's
    // JACK clients are on another server.
    int connect_jack(std::shared_ptr<Context>& ctx);
    // Host thread: whether the host's context is a JACK context, held by no
    // stream, whose server is not the one JACK_DEFAULT_SERVER names now. Its
    // client alone would keep the process on that server (see
    // jack_queue.hpp): the host closes it and connects anew.
    bool jack_server_moved() const;
    // Host thread: whether `ctx` is a JACK context whose client libjack may
    // have freed; such a context is kept, and used no more, from then on.
    bool jack_client_freed(const std::shared_ptr<Context>& ctx);

    // Host thread. A new context on PulseAudio (`pulse`) or, with
    // `fallbacks`, on the other back ends, its devices scanned.
    std::expected<std::shared_ptr<Context>, DeviceError> connect(bool pulse, bool fallbacks);

    // Host thread, on JACK or ALSA: moves to a PulseAudio server once the
    // watch says it answers, complete. That answer may be old: since then the
    // server may have lost its sink (the scan would crash) or frozen (it
    // would wait about 30 s). So the move acts on a probe taken for it, as a
    // first connection does, and waits for that only briefly: about twice as
    // long as the watch's answer took, at least kMoveProbeBound, and never
    // past a probe's give-up (2 s). A slow server is moved to as well, and a
    // frozen one costs one request that wait. Anything else, a failed connect
    // included, leaves the host where it is, with no error; a later request
    // tries again.
    bool move_to_pulse();

    // Host thread. A context that is no longer the host's own lives on as
    // long as streams hold it (or for ever, when kept).
    void retire(std::shared_ptr<Context> ctx);

    // Host thread. The retired contexts' device events are taken in too, so
    // a device that leaves still ends the streams on them.
    void flush_retired();

    // Device events come in bursts (a volume slider, a stream starting), and
    // each rescan asks the server again. An event after a quiet spell rescans
    // at once; events after that give one further rescan, once they have
    // paused for kRescanGap, but no later than kRescanMaxDelay after the first.
    static constexpr Clock::duration kRescanGap = std::chrono::milliseconds(250);
    static constexpr Clock::duration kRescanMaxDelay = std::chrono::seconds(2);

    // Host thread. The flush takes in the events that came before it (from
    // `base` on); when it scans, the scan's end signals one event of its own,
    // which calls for no rescan.
    void flush_events(SoundIo* sio, std::uint64_t base, bool scans);

    // Each queued task and each first event after a round adds one count to
    // `pending_`; a round may find its item already served by an earlier one,
    // and then does nothing. Tasks never wait for a deferred rescan; one that
    // rescans itself takes the events in, and the deferred rescan is dropped.
    void serve();

    std::mutex mutex_;
    std::counting_semaphore<> pending_{0};
    std::deque<std::packaged_task<void()>> tasks_;
    std::shared_ptr<Context> ctx_;  // host thread only
    std::vector<std::weak_ptr<Context>> retired_;  // host thread only
    PulseServerWatch pulse_watch_;                  // host thread only
    JackQueue jack_;
    // A connect to JACK whose request gave up waiting: the next one waits
    // for it rather than queueing another. Host thread only.
    struct PendingJack {
        std::shared_ptr<Context> ctx;
        std::shared_future<int> done;
    };
    std::optional<PendingJack> jack_connect_;
    std::string jack_refusal_;  // the last connect's, where the queue refused it; host thread only
    std::once_flag started_;
    std::thread thread_;
    std::atomic<bool> rescan_queued_{false};
    std::atomic<std::uint64_t> events_{0};  // device events seen so far
    std::uint64_t taken_in_ = 0;           // of those, what the device list reflects; host thread only
    Clock::time_point last_rescan_;        // host thread only
    const pid_t owner_ = ::getpid();
};

}  // namespace vorlume::backend::soundio
