#include "core/audio/pulse_probe.hpp"

#if defined(__linux__)
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/audio/unix_socket.hpp"
#endif

namespace vorlume::backend {

#if !defined(__linux__)

PulseServerState probe_pulse_server() { return PulseServerState::Absent; }

struct PulseServerWatch::Run {};
PulseServerWatch::PulseServerWatch() = default;
PulseServerWatch::~PulseServerWatch() = default;
std::optional<PulseServerState> PulseServerWatch::poll() { return PulseServerState::Absent; }
std::optional<PulseServerState> PulseServerWatch::ask(std::chrono::milliseconds) { return PulseServerState::Absent; }
std::chrono::milliseconds PulseServerWatch::ask_bound(std::chrono::milliseconds floor) const { return floor; }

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
constexpr int kErrConnectionRefused = 6;  // PA_ERR_CONNECTIONREFUSED

struct Libpulse {
    pa_mainloop* (*mainloop_new)();
    pa_mainloop_api* (*mainloop_get_api)(pa_mainloop*);
    int (*mainloop_iterate)(pa_mainloop*, int, int*);
    void (*mainloop_free)(pa_mainloop*);
    pa_context* (*context_new)(pa_mainloop_api*, const char*);
    int (*context_connect)(pa_context*, const char*, int, const void*);
    int (*context_get_state)(pa_context*);
    int (*context_errno)(pa_context*);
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
                   bind(lib, "pa_context_errno", a.context_errno) &&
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

constexpr std::string_view kSpace = " \t\n\r";

// An entry of a server list as pa_context_get_server names it: without its
// machine id.
std::string_view without_machine(std::string_view entry) {
    if (!entry.starts_with('{')) return entry;
    const std::size_t end = entry.find('}');
    return end == std::string_view::npos ? entry : entry.substr(end + 1);
}

// The socket path of one entry of a libpulse server list ("unix:/path" or
// "/path", either perhaps after "{machine id}"); empty for a server over the
// network. `machine`, where given, is this machine's id: libpulse skips an
// entry meant for another machine.
std::string socket_path(std::string_view entry, const std::string* machine = nullptr) {
    if (entry.starts_with('{')) {
        const std::size_t end = entry.find('}');
        if (end == std::string_view::npos) return {};
        if (machine && entry.substr(1, end - 1) != *machine) return {};
        entry = without_machine(entry);
    }
    if (entry.starts_with("unix:")) entry.remove_prefix(5);
    return entry.starts_with('/') ? std::string(entry) : std::string();
}

// The entries of a server list, split where libpulse splits them.
std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    while (true) {
        const std::size_t start = list.find_first_not_of(kSpace);
        if (start == std::string_view::npos) return out;
        list.remove_prefix(start);
        const std::size_t end = std::min(list.find_first_of(kSpace), list.size());
        out.push_back(list.substr(0, end));
        list.remove_prefix(end);
    }
}

// This machine's id, read as libpulse reads it.
std::string machine_id() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line.substr(0, 32);
    }
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
}

std::string home_dir() {
    if (const char* home = std::getenv("HOME")) return home;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir) return {};
    return found->pw_dir;
}

std::string_view trimmed(std::string_view s) {
    const std::size_t start = s.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// Reads `default-server` from one client.conf file as libpulse's parser does:
// the last one wins, an empty value unsets it, and a line that is not an
// assignment ends the file (what came before holds).
void read_default_server(const std::string& path, std::optional<std::string>& server, int depth = 0) {
    std::ifstream in(path);
    for (std::string raw; std::getline(in, raw);) {
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.starts_with('#') || line.starts_with(';') || line.starts_with('[')) continue;
        if (line.starts_with(".include ")) {
            std::string included(trimmed(line.substr(9)));
            if (!included.starts_with('/')) included = path.substr(0, path.rfind('/') + 1) + included;
            if (depth < 8) read_default_server(included, server, depth + 1);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        if (trimmed(line.substr(0, eq)) != "default-server") continue;
        const std::string_view value = trimmed(line.substr(eq + 1));
        server = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
}

// The client.conf that libpulse reads: the file PULSE_CLIENTCONFIG names and
// no other; else the user's, in PULSE_CONFIG_PATH or else in ~/.pulse, then
// ~/.config/pulse; else the system's.
std::optional<std::string> client_conf() {
    auto readable = [](const std::string& f) { return ::access(f.c_str(), R_OK) == 0; };
    if (const char* named = std::getenv("PULSE_CLIENTCONFIG"))
        return readable(named) ? std::optional<std::string>(named) : std::nullopt;
    std::vector<std::string> files;
    if (const char* dir = std::getenv("PULSE_CONFIG_PATH")) {
        files.push_back(std::string(dir) + "/client.conf");
    } else if (const std::string home = home_dir(); !home.empty()) {
        files.push_back(home + "/.pulse/client.conf");
        files.push_back(home + "/.config/pulse/client.conf");
    }
    files.emplace_back("/etc/pulse/client.conf");
    for (const std::string& f : files)
        if (readable(f)) return f;
    return std::nullopt;
}

// client.conf's default-server, read from the file and then from the ".conf"
// files of its ".d" folder in name order.
std::optional<std::string> configured_server() {
    const std::optional<std::string> file = client_conf();
    if (!file) return std::nullopt;
    std::optional<std::string> server;
    read_default_server(*file, server);
    std::vector<std::string> more;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*file + ".d", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".conf") more.push_back(it->path().string());
    std::sort(more.begin(), more.end());
    for (const std::string& f : more) read_default_server(f, server);
    return server;
}

// libpulse's per-user socket: in PULSE_RUNTIME_PATH, else XDG_RUNTIME_DIR/pulse
// (unless another user owns it), else behind the link it keeps in
// ~/.pulse, or else in the user's config folder, named for the machine.
std::string per_user_socket() {
    if (const char* dir = std::getenv("PULSE_RUNTIME_PATH")) return std::string(dir) + "/native";
    struct stat st{};
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) {
        if (::stat(dir, &st) == 0 && st.st_uid != ::getuid()) return {};
        return std::string(dir) + "/pulse/native";
    }
    const std::string home = home_dir();
    if (home.empty() || ::stat(home.c_str(), &st) != 0 || st.st_uid != ::getuid()) return {};
    std::string state = home + "/.pulse";
    if (::access(state.c_str(), F_OK) != 0) {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        state = config && *config ? std::string(config) + "/pulse" : home + "/.config/pulse";
    }
    return state + "/" + machine_id() + "-runtime/native";
}

// The unix sockets of the list that libpulse tries when the caller names no
// server: PULSE_SERVER, else client.conf's default-server, else the per-user
// socket and then the system-wide one. `last` is what pa_context_get_server
// names after a connect that failed at once: the list's last entry. Where the
// list built here ends otherwise, libpulse took its list from elsewhere (an
// X11 display's root window, say), and only that entry is known to be tried.
std::vector<std::string> tried_sockets(const char* last) {
    const std::string_view tried_last = last ? last : "";
    std::vector<std::string> list;
    const char* env = std::getenv("PULSE_SERVER");
    if (const std::optional<std::string> named = env ? std::optional<std::string>(env) : configured_server()) {
        for (std::string_view entry : entries(*named)) list.emplace_back(entry);
    } else {
        if (std::string socket = per_user_socket(); !socket.empty()) list.push_back(std::move(socket));
        list.emplace_back("/var/run/pulse/native");
    }
    std::vector<std::string> sockets;
    if (list.empty() || without_machine(list.back()) != tried_last) {
        if (std::string socket = socket_path(tried_last); !socket.empty()) sockets.push_back(std::move(socket));
        return sockets;
    }
    const std::string machine = machine_id();
    for (const std::string& entry : list)
        if (std::string socket = socket_path(entry, &machine); !socket.empty()) sockets.push_back(std::move(socket));
    return sockets;
}

// After libpulse's connect failed at once. A frozen server takes no more
// connections, and once its queue is full a connect fails at once, as it does
// where nobody listens: so each socket that libpulse tried is asked directly.
PulseServerState after_failed_connect(const Libpulse& pa, pa_context* ctx) {
    for (const std::string& socket : tried_sockets(pa.context_get_server(ctx)))
        if (listens_at(socket)) return PulseServerState::Unreachable;
    return PulseServerState::Absent;
}

// After a connect that libpulse began ended before the handshake did. Refused
// (over TCP that comes after libpulse's call has returned): nobody listens.
// Otherwise the server took the connection, then ended it or denied this
// client: at its limit of clients it accepts one more connection and closes it
// at once. That server is there, unless it was stopping: then nothing listens
// at its unix socket any more.
PulseServerState after_ended_connection(const Libpulse& pa, pa_context* ctx) {
    if (pa.context_errno(ctx) == kErrConnectionRefused) return PulseServerState::Absent;
    const char* server = pa.context_get_server(ctx);
    const std::string socket = socket_path(server ? server : "");
    if (!socket.empty() && !listens_at(socket)) return PulseServerState::Absent;
    return PulseServerState::Refusing;
}

// How long a probe waits for a server's answer.
constexpr auto kGiveUp = std::chrono::seconds(2);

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
    const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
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
        if (state == kContextFailed || state == kContextTerminated) result = after_ended_connection(pa, ctx);
        if (state == kContextReady) {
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
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration took{};  // from `started` to the answer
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
                    run->took = std::chrono::steady_clock::now() - run->started;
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
            if (run_->done) {
                answer = run_->result;
                answered_in_ = run_->took;
            }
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

std::chrono::milliseconds PulseServerWatch::ask_bound(std::chrono::milliseconds floor) const {
    const auto twice = std::chrono::ceil<std::chrono::milliseconds>(2 * answered_in_);
    return std::min(std::max(twice, floor), std::chrono::duration_cast<std::chrono::milliseconds>(kGiveUp));
}

std::optional<PulseServerState> PulseServerWatch::start(std::chrono::milliseconds bound, bool until_connecting) {
    auto run = std::make_shared<Run>();
    if (!launch(run)) return std::nullopt;
    std::unique_lock lock(run->mutex);
    (void)run->cv.wait_for(lock, bound, [&] { return run->done || (until_connecting && run->connecting); });
    if (run->done) {
        answered_in_ = run->took;
        return run->result;
    }
    lock.unlock();
    // Kept rather than abandoned: one probe in flight at the most.
    run_ = std::move(run);
    return std::nullopt;
}

#endif

}  // namespace vorlume::backend
