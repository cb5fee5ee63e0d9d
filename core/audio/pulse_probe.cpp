#include "core/audio/pulse_probe.hpp"

#if defined(__linux__)
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#endif

namespace vorlume::backend {

#if !defined(__linux__)

PulseServerState probe_pulse_server() { return PulseServerState::Absent; }

struct PulseServerWatch::Run {};
PulseServerWatch::PulseServerWatch() = default;
PulseServerWatch::~PulseServerWatch() = default;
std::optional<PulseServerState> PulseServerWatch::poll() { return PulseServerState::Absent; }
std::optional<PulseServerState> PulseServerWatch::ask(std::chrono::milliseconds) { return PulseServerState::Absent; }

#else

namespace {

// The few libpulse entry points used, declared from its stable C ABI (no
// development headers needed).
struct pa_mainloop;
struct pa_mainloop_api;
struct pa_context;
struct pa_operation;

struct PaSampleSpec {
    int format;
    std::uint32_t rate;
    std::uint8_t channels;
};

// Leading fields of pa_server_info; only the two names are read.
struct PaServerInfo {
    const char* user_name;
    const char* host_name;
    const char* server_version;
    const char* server_name;
    PaSampleSpec sample_spec;
    const char* default_sink_name;
    const char* default_source_name;
};

using ServerInfoCb = void (*)(pa_context*, const PaServerInfo*, void*);

constexpr int kContextReady = 4;
constexpr int kContextFailed = 5;
constexpr int kContextTerminated = 6;
constexpr int kOperationRunning = 0;
constexpr int kNoAutospawn = 1;

struct Libpulse {
    pa_mainloop* (*mainloop_new)();
    pa_mainloop_api* (*mainloop_get_api)(pa_mainloop*);
    int (*mainloop_iterate)(pa_mainloop*, int, int*);
    void (*mainloop_free)(pa_mainloop*);
    pa_context* (*context_new)(pa_mainloop_api*, const char*);
    int (*context_connect)(pa_context*, const char*, int, const void*);
    int (*context_get_state)(pa_context*);
    const char* (*context_get_server)(pa_context*);
    void (*context_disconnect)(pa_context*);
    void (*context_unref)(pa_context*);
    pa_operation* (*context_get_server_info)(pa_context*, ServerInfoCb, void*);
    int (*operation_get_state)(pa_operation*);
    void (*operation_unref)(pa_operation*);
    bool loaded = false;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

const Libpulse& libpulse() {
    static const Libpulse api = [] {
        Libpulse a{};
        void* lib = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return a;
        a.loaded = bind(lib, "pa_mainloop_new", a.mainloop_new) &&
                   bind(lib, "pa_mainloop_get_api", a.mainloop_get_api) &&
                   bind(lib, "pa_mainloop_iterate", a.mainloop_iterate) &&
                   bind(lib, "pa_mainloop_free", a.mainloop_free) && bind(lib, "pa_context_new", a.context_new) &&
                   bind(lib, "pa_context_connect", a.context_connect) &&
                   bind(lib, "pa_context_get_state", a.context_get_state) &&
                   bind(lib, "pa_context_get_server", a.context_get_server) &&
                   bind(lib, "pa_context_disconnect", a.context_disconnect) &&
                   bind(lib, "pa_context_unref", a.context_unref) &&
                   bind(lib, "pa_context_get_server_info", a.context_get_server_info) &&
                   bind(lib, "pa_operation_get_state", a.operation_get_state) &&
                   bind(lib, "pa_operation_unref", a.operation_unref);
        return a;
    }();
    return api;
}

struct Answer {
    bool done = false;
    bool has_sink = false;
    bool has_source = false;
};

void on_server_info(pa_context*, const PaServerInfo* info, void* userdata) {
    auto* answer = static_cast<Answer*>(userdata);
    answer->done = true;
    if (!info) return;
    answer->has_sink = info->default_sink_name != nullptr;
    answer->has_source = info->default_source_name != nullptr;
}

// The socket path in a libpulse server string ("unix:/path", "/path", either
// perhaps after "{machine id}"); empty for a server over the network.
std::string socket_path(const char* server) {
    std::string_view s = server ? server : "";
    if (s.starts_with('{')) s.remove_prefix(std::min(s.size(), s.find('}') + 1));
    if (s.starts_with("unix:")) s.remove_prefix(5);
    return s.starts_with('/') ? std::string(s) : std::string();
}

// The socket of the server that a probe last reached. Leaked, so that no
// child forked while a probe held its lock waits on it at exit; such a child
// never gets this far (libpulse refuses it).
struct Reached {
    std::mutex mutex;
    std::string socket;
};

Reached& reached() {
    static auto* r = new Reached;
    return *r;
}

// Whether a server listens at `path`: it takes the connection, or its queue
// of connections not yet taken is full.
bool listens_at(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool listening = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
    ::close(fd);
    return listening;
}

// After libpulse's connect failed at once. A frozen server takes no more
// connections, and once its queue is full a connect fails at once, as it does
// where nobody listens: so the socket libpulse tried last, and the one a probe
// last reached, are asked directly.
PulseServerState after_failed_connect(const Libpulse& pa, pa_context* ctx) {
    std::string last;
    {
        std::lock_guard lock(reached().mutex);
        last = reached().socket;
    }
    const bool listening = listens_at(socket_path(pa.context_get_server(ctx))) || listens_at(last);
    return listening ? PulseServerState::Unreachable : PulseServerState::Absent;
}

// Hands the state to `publish` as soon as it is known: the caller scans
// next, and the sooner it does, the less can change on the server between.
// `on_connecting` is called once libpulse has reached a server's socket and the
// answer is still to come.
template <typename Publish, typename Connecting>
void probe_directly(Publish&& publish, Connecting&& on_connecting) {
    const Libpulse& pa = libpulse();
    if (!pa.loaded) return publish(PulseServerState::Absent);
    pa_mainloop* loop = pa.mainloop_new();
    if (!loop) return publish(PulseServerState::Unreachable);
    pa_context* ctx = pa.context_new(pa.mainloop_get_api(loop), "vorlume probe");
    // libpulse makes no context at all in a process forked from one that used it.
    PulseServerState result = ctx ? PulseServerState::Unreachable : PulseServerState::Refused;
    // A local server answers within milliseconds; a hung one must not hang us.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto step = [&]() {
        if (pa.mainloop_iterate(loop, 0, nullptr) < 0) return false;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
    };
    const bool connecting = ctx && pa.context_connect(ctx, nullptr, kNoAutospawn, nullptr) >= 0;
    if (ctx && !connecting) result = after_failed_connect(pa, ctx);
    if (connecting) {
        on_connecting();
        int state = pa.context_get_state(ctx);
        while (state != kContextReady && state != kContextFailed && state != kContextTerminated && step()) {
            state = pa.context_get_state(ctx);
        }
        // Refused, no socket, or closed during the handshake: nobody serves here.
        if (state == kContextFailed || state == kContextTerminated) result = PulseServerState::Absent;
        if (state == kContextReady) {
            if (std::string socket = socket_path(pa.context_get_server(ctx)); !socket.empty()) {
                std::lock_guard lock(reached().mutex);
                reached().socket = std::move(socket);
            }
            Answer answer;
            if (pa_operation* op = pa.context_get_server_info(ctx, on_server_info, &answer)) {
                while (!answer.done && pa.operation_get_state(op) == kOperationRunning && step()) {
                }
                pa.operation_unref(op);
            }
            if (answer.done)
                result = answer.has_sink && answer.has_source ? PulseServerState::Usable : PulseServerState::Incomplete;
        }
        publish(result);
        pa.context_disconnect(ctx);
    } else {
        publish(result);
    }
    if (ctx) pa.context_unref(ctx);
    pa.mainloop_free(loop);
}

// One probe on its own thread. libpulse 16 can spin for ever inside a
// mainloop iteration: when the server dies while it offers the shared ring
// buffer (after the auth reply), the connection teardown loops on a pending
// ring buffer it never clears. No give-up in the probe loop reaches that,
// so the caller waits a bounded time and abandons a probe that never ends.
struct ProbeRun {
    std::mutex mutex;
    std::condition_variable cv;
    bool connecting = false;  // the server's socket is reached, the answer still to come
    bool done = false;
    bool abandoned = false;
    PulseServerState result = PulseServerState::Unreachable;
};

// Well past the probe's own give-up.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// Each abandoned probe may keep a core busy; past two the server is
// treated as not answering rather than leaving more behind.
constexpr int kMaxAbandoned = 2;

// No lock or condition variable with static lifetime: a child forked while a
// probe ran would wait for ever destroying one at exit.
std::atomic<int> abandoned_probes{0};

// Starts `run` on a thread of its own; false when no thread can be started.
bool launch(const std::shared_ptr<ProbeRun>& run) {
    try {
        std::thread([run] {
            probe_directly(
                [&run](PulseServerState result) {
                    std::lock_guard lock(run->mutex);
                    run->result = result;
                    run->done = true;
                    if (run->abandoned) abandoned_probes.fetch_sub(1, std::memory_order_acq_rel);
                    run->cv.notify_all();
                },
                [&run] {
                    std::lock_guard lock(run->mutex);
                    run->connecting = true;
                    run->cv.notify_all();
                });
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

}  // namespace

PulseServerState probe_pulse_server() {
    if (abandoned_probes.load(std::memory_order_acquire) >= kMaxAbandoned) return PulseServerState::Unreachable;
    auto run = std::make_shared<ProbeRun>();
    if (!launch(run)) return PulseServerState::Unreachable;
    std::unique_lock lock(run->mutex);
    if (run->cv.wait_for(lock, kProbeLimit, [&] { return run->done; })) return run->result;
    run->abandoned = true;
    abandoned_probes.fetch_add(1, std::memory_order_acq_rel);
    return PulseServerState::Unreachable;
}

struct PulseServerWatch::Run : ProbeRun {};

PulseServerWatch::PulseServerWatch() = default;
PulseServerWatch::~PulseServerWatch() = default;

std::optional<PulseServerState> PulseServerWatch::poll() {
    if (run_) {
        std::optional<PulseServerState> answer;
        {
            std::lock_guard lock(run_->mutex);
            if (run_->done) answer = run_->result;
        }
        if (answer) run_.reset();  // the lock is let go first: this may free it
        return answer;
    }
    // The bound only guards against a libpulse that blocks before it connects.
    return start(kProbeLimit, true);
}

std::optional<PulseServerState> PulseServerWatch::ask(std::chrono::milliseconds bound) {
    if (run_) return std::nullopt;
    return start(bound, false);
}

std::optional<PulseServerState> PulseServerWatch::start(std::chrono::milliseconds bound, bool until_connecting) {
    auto run = std::make_shared<Run>();
    if (!launch(run)) return std::nullopt;
    std::unique_lock lock(run->mutex);
    (void)run->cv.wait_for(lock, bound, [&] { return run->done || (until_connecting && run->connecting); });
    if (run->done) return run->result;
    lock.unlock();
    // Kept rather than abandoned: one probe in flight at the most.
    run_ = std::move(run);
    return std::nullopt;
}

#endif

}  // namespace vorlume::backend
