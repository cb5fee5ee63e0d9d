#include "core/models/ort_runtime.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/paths.hpp"

namespace vorlume {
namespace {

using ortapi::OrtApi;
using ortapi::OrtApiBase;

// --- file tests ----------------------------------------------------------------

bool stat_path(std::string_view path, struct stat& st) {
    if (has_interior_nul(path)) return false;
    const std::string z(path);
    return ::stat(z.c_str(), &st) == 0;
}

// stat succeeds (links followed) and names a regular file.
bool is_regular_file(std::string_view path) {
    struct stat st {};
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

// stat succeeds: any kind of file.
bool path_exists(std::string_view path) {
    struct stat st {};
    return stat_path(path, st);
}

bool is_valid_utf8(std::string_view text) { return utf8_lossy(text) == text; }

// The text of an environment variable when it is set, valid UTF-8 and non-empty.
std::optional<std::string> usable_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> executable_path() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

// --- the runtime layer ------------------------------------------------------------

struct LoadedRuntime {
    void* handle;
    const OrtApi* api;
};

struct EnvOptions {
    std::string name;
    bool telemetry;
};

// Set-once cells. They are heap objects that are never freed, so a thread
// that is still running while the process exits never sees them destroyed.
std::mutex g_load_mutex;  // serialises loading; readers go through the atomic
std::atomic<const LoadedRuntime*> g_runtime{nullptr};

std::mutex g_options_mutex;
const EnvOptions* g_committed_options = nullptr;

std::mutex g_env_mutex;
ortapi::OrtEnv* g_env = nullptr;

std::mutex g_state_mutex;
std::atomic<bool> g_state_set{false};
const std::optional<std::string>* g_state_value = nullptr;  // kept, never read
std::atomic<std::uint32_t> g_init_pid{0};                   // 0: not set (no process has id 0)
// This process's id, kept current by a fork handler so that the per-window
// fork check needs no system call.
std::atomic<std::uint32_t> g_self_pid{0};

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The exit gate: passes held in the low bits, closed when the top bit is set.
constexpr std::uint64_t kGateClosed = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> g_gate{0};

// How long the exit waits, over all its calls, for the passes still held. A
// pass can be held for as long as the runtime blocks (a model path on a pipe
// with no writer, a hung mount); past this the exit goes on without them. The
// gate stays closed, so nothing of ours releases a runtime object after it.
constexpr std::chrono::seconds kExitWaitBound{5};
std::atomic<std::int64_t> g_exit_deadline{0};  // steady-clock ticks; 0 until the first close

void close_gate_at_exit() {
    g_gate.fetch_or(kGateClosed, std::memory_order_acq_rel);
    using Clock = std::chrono::steady_clock;
    std::int64_t deadline = 0;
    const std::int64_t first = (Clock::now() + kExitWaitBound).time_since_epoch().count();
    if (g_exit_deadline.compare_exchange_strong(deadline, first, std::memory_order_acq_rel)) deadline = first;
    // Runs are short (about 0.1 ms for the models used here).
    while ((g_gate.load(std::memory_order_acquire) & ~kGateClosed) != 0 &&
           Clock::now().time_since_epoch().count() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void on_fork_child() {
    g_self_pid.store(current_pid(), std::memory_order_relaxed);
    // The threads that held passes do not exist in the child.
    g_gate.fetch_and(kGateClosed, std::memory_order_relaxed);
}

// Once per process, when the runtime library has just been loaded: the exit
// hook must be registered after the library's static destructors.
void install_process_hooks() {
    g_self_pid.store(current_pid(), std::memory_order_relaxed);
    ::pthread_atfork(nullptr, nullptr, on_fork_child);
    std::atexit(close_gate_at_exit);
}

void record_initialised(std::optional<std::string> value) {
    {
        std::lock_guard lock(g_state_mutex);
        if (!g_state_set.load(std::memory_order_relaxed)) {
            g_state_value = new std::optional<std::string>(std::move(value));
            g_state_set.store(true, std::memory_order_release);
        }
    }
    std::uint32_t expected = 0;
    g_init_pid.compare_exchange_strong(expected, g_self_pid.load(std::memory_order_relaxed), std::memory_order_acq_rel);
}

// The minor version (second dot-separated field) must be a decimal number,
// optionally preceded by "+", above 23. The first field is not examined.
bool minor_version_supported(std::string_view version) {
    const std::size_t dot = version.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view minor = version.substr(dot + 1);
    minor = minor.substr(0, minor.find('.'));
    if (!minor.empty() && minor.front() == '+') minor.remove_prefix(1);
    if (minor.empty()) return false;
    std::uint64_t value = 0;
    for (const char c : minor) {
        if (c < '0' || c > '9') return false;
        if (value < 1000000) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value > 23;
}

std::expected<std::string, std::string> resolve_library_path(std::string_view path, bool checked_in_cwd) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    const auto joined = executable_dir_join(std::filesystem::path(std::string(path)));
    if (!joined) {
        return std::unexpected(std::string("cannot determine the directory of the running executable to resolve `") +
                               utf8_lossy(path) + "`");
    }
    if (path_exists(joined->native())) return joined->native();
    // The system loader never looks in the current directory for a bare
    // name; make it explicit so the file that was checked is the one loaded.
    // The default name is never checked there: a library planted in the
    // working directory must not be run.
    if (checked_in_cwd && path.find('/') == std::string_view::npos && path_exists(path))
        return "./" + std::string(path);
    return std::string(path);
}

std::string dl_error_text() {
    const char* text = ::dlerror();
    return text ? std::string(text) : std::string("unknown dynamic loader error");
}

}  // namespace

// --- public -------------------------------------------------------------------

std::optional<std::filesystem::path> executable_dir_join(const std::filesystem::path& name) {
    const auto exe = executable_path();
    if (!exe) return std::nullopt;
    const std::filesystem::path exe_path(*exe);
    if (!exe_path.has_parent_path()) return std::nullopt;
    return exe_path.parent_path() / name;
}

std::expected<void, std::string> load_runtime_library(std::string_view path, bool checked_in_cwd) {
    std::lock_guard lock(g_load_mutex);
    if (g_runtime.load(std::memory_order_acquire) != nullptr) return {};

    const auto resolved = resolve_library_path(path, checked_in_cwd);
    if (!resolved) return std::unexpected(resolved.error());

    void* handle = ::dlopen(resolved->c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::unexpected("failed to load from `" + utf8_lossy(*resolved) + "`: " + dl_error_text());
    }
    auto refuse = [&](std::string cause) -> std::expected<void, std::string> {
        ::dlclose(handle);
        return std::unexpected(std::move(cause));
    };

    void* symbol = ::dlsym(handle, "OrtGetApiBase");
    if (symbol == nullptr) return refuse("expected `OrtGetApiBase` to be present in libonnxruntime");
    const auto get_api_base = reinterpret_cast<ortapi::OrtGetApiBaseFn>(symbol);
    const OrtApiBase* base = get_api_base();
    if (base == nullptr) return refuse("`OrtGetApiBase` of `" + utf8_lossy(*resolved) + "` returned null");

    const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
    const std::string version_text = version ? utf8_lossy(version) : std::string("(none)");
    if (version == nullptr || !minor_version_supported(version)) {
        return refuse("ONNX Runtime at `" + utf8_lossy(*resolved) + "` is version " + version_text +
                      ", but vorlume requires version 1.24.x or later");
    }
    const OrtApi* api = base->GetApi ? base->GetApi(ortapi::kApiVersion) : nullptr;
    if (api == nullptr) {
        return refuse("ONNX Runtime " + version_text + " at `" + utf8_lossy(*resolved) +
                      "` gives no API table of version " + std::to_string(ortapi::kApiVersion));
    }
    install_process_hooks();
    g_runtime.store(new LoadedRuntime{handle, api}, std::memory_order_release);
    return {};
}

std::expected<bool, std::string> init_ort_environment(std::optional<std::string_view> library_path) {
    if (g_runtime.load(std::memory_order_acquire) == nullptr) {
        std::expected<void, std::string> loaded;
        if (library_path) {
            loaded = load_runtime_library(*library_path, true);
        } else if (const auto from_env = usable_env("ORT_DYLIB_PATH")) {
            loaded = load_runtime_library(*from_env, true);
        } else {
            loaded = load_runtime_library(kDefaultRuntimeLibrary, false);
        }
        if (!loaded) return std::unexpected(loaded.error());
    }
    std::lock_guard lock(g_options_mutex);
    if (g_committed_options != nullptr) return false;
    g_committed_options = new EnvOptions{"vorlume", true};
    return true;
}

Result<void> ensure_onnx_runtime(std::optional<std::string_view> library_path) {
    if (g_state_set.load(std::memory_order_acquire)) return check_ort_fork_guard();

    std::optional<std::string> to_record;
    if (library_path) {
        const std::string path(*library_path);
        if (!is_regular_file(path)) return fail(EngineError::ort_path_invalid(path, kReasonExplicitPath));
        auto init = init_ort_environment(library_path);
        if (!init) return fail(EngineError::ort_load_failed(path, EngineError::text_cause(std::move(init.error()))));
        to_record = path;
    } else if (const auto value = usable_env("ORT_DYLIB_PATH")) {
        const auto joined = executable_dir_join(std::filesystem::path(*value));
        const bool found = is_regular_file(*value) || (joined && is_regular_file(joined->native()));
        if (!found) return fail(EngineError::ort_path_invalid(*value, kReasonDylibEnv));
        auto init = init_ort_environment(std::nullopt);
        if (!init) return fail(EngineError::ort_init_failed(EngineError::text_cause(std::move(init.error()))));
    } else {
        // Probe: a handle that opens is deliberately kept for the life of the process.
        const bool loadable = ::dlopen(kDefaultRuntimeLibrary, RTLD_LAZY | RTLD_LOCAL) != nullptr;
        if (!loadable) {
            (void)::dlerror();
            const auto beside = executable_dir_join(kDefaultRuntimeLibrary);
            if (!(beside && is_regular_file(beside->native()))) {
                return fail(EngineError::ort_path_invalid(kDefaultRuntimeLibrary, kReasonNothingResolvable));
            }
        }
        auto init = init_ort_environment(std::nullopt);
        if (!init) return fail(EngineError::ort_init_failed(EngineError::text_cause(std::move(init.error()))));
    }
    record_initialised(std::move(to_record));
    return {};
}

bool ort_init_state_is_set() { return g_state_set.load(std::memory_order_acquire); }

std::optional<std::uint32_t> ort_init_pid() {
    const std::uint32_t pid = g_init_pid.load(std::memory_order_acquire);
    if (pid == 0) return std::nullopt;
    return pid;
}

Result<void> check_ort_fork_guard() {
    const std::uint32_t init_pid = g_init_pid.load(std::memory_order_acquire);
    if (init_pid == 0) return {};
    const std::uint32_t now = g_self_pid.load(std::memory_order_relaxed);
    if (now != init_pid) return fail(EngineError::fork_after_ort_init(init_pid, now));
    return {};
}

ModelRunPass::ModelRunPass() {
    const std::uint64_t before = g_gate.fetch_add(1, std::memory_order_acq_rel);
    granted_ = (before & kGateClosed) == 0;
    if (!granted_) g_gate.fetch_sub(1, std::memory_order_acq_rel);
}

ModelRunPass::~ModelRunPass() {
    if (granted_) g_gate.fetch_sub(1, std::memory_order_acq_rel);
}

void close_model_runs() { close_gate_at_exit(); }

void renew_exit_hook_after_first_run() {
    static std::atomic<bool> renewed{false};
    if (renewed.load(std::memory_order_relaxed) || renewed.exchange(true, std::memory_order_acq_rel)) return;
    std::atexit(close_gate_at_exit);
}

bool model_runs_open() { return (g_gate.load(std::memory_order_acquire) & kGateClosed) == 0; }

EngineError model_runs_closed() {
    return EngineError::ort_inference_failed(EngineError::text_cause("the process is exiting"));
}

const ortapi::OrtApi* ort_api() {
    const LoadedRuntime* runtime = g_runtime.load(std::memory_order_acquire);
    return runtime ? runtime->api : nullptr;
}

std::string take_status_message(const ortapi::OrtApi& api, ortapi::OrtStatus* status) {
    const char* text = api.GetErrorMessage(status);
    std::string message = text ? std::string(text) : std::string();
    api.ReleaseStatus(status);
    return message;
}

bool ort_environment_created() {
    std::lock_guard lock(g_env_mutex);
    return g_env != nullptr;
}

std::expected<ortapi::OrtEnv*, std::string> ort_environment() {
    std::lock_guard lock(g_env_mutex);
    if (g_env != nullptr) return g_env;
    const OrtApi* api = ort_api();
    if (api == nullptr) return std::unexpected(std::string("ONNX Runtime is not loaded"));

    const EnvOptions* options;
    {
        std::lock_guard options_lock(g_options_mutex);
        if (g_committed_options == nullptr) g_committed_options = new EnvOptions{"default", true};
        options = g_committed_options;
    }

    ortapi::OrtLoggingLevel level = ortapi::ORT_LOGGING_LEVEL_ERROR;
    if (const auto log = usable_env("ORT_LOG")) {
        if (*log == "verbose") level = ortapi::ORT_LOGGING_LEVEL_VERBOSE;
        else if (*log == "info") level = ortapi::ORT_LOGGING_LEVEL_INFO;
        else if (*log == "warning") level = ortapi::ORT_LOGGING_LEVEL_WARNING;
        else if (*log == "fatal") level = ortapi::ORT_LOGGING_LEVEL_FATAL;
    }
    if (options->name.find('\0') != std::string::npos) {
        return std::unexpected("environment name `" + utf8_lossy(options->name) + "` holds a NUL byte");
    }
    ortapi::OrtEnv* env = nullptr;
    if (ortapi::OrtStatus* status = api->CreateEnv(level, options->name.c_str(), &env)) {
        return std::unexpected(take_status_message(*api, status));
    }
    if (env == nullptr) return std::unexpected(std::string("expected `env_ptr` to not be null"));
    ortapi::OrtStatus* status = options->telemetry ? api->EnableTelemetryEvents(env) : api->DisableTelemetryEvents(env);
    if (status != nullptr) {
        std::string message = take_status_message(*api, status);
        api->ReleaseEnv(env);
        return std::unexpected(std::move(message));
    }
    // Never released: the process may exit while a run is still in progress
    // on another thread, and the operating system reclaims it anyway.
    g_env = env;
    return env;
}

}  // namespace vorlume
