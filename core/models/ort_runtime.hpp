// ONNX Runtime is not linked in: its shared library is located and loaded at
// run time, once per process. Everything here is process-wide state that is
// set once, never cleared and inherited by a forked child.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_error.hpp"
#include "core/models/ort_api.hpp"

namespace vorlume {

// The runtime library probed and loaded when no path is given.
inline constexpr const char* kDefaultRuntimeLibrary = "libonnxruntime.so";

inline constexpr const char* kReasonExplicitPath = "path does not exist or is not a regular file";
inline constexpr const char* kReasonDylibEnv = "ORT_DYLIB_PATH does not point to a regular file";
inline constexpr const char* kReasonNothingResolvable =
    "no ONNX Runtime is resolvable: ORT_DYLIB_PATH is not set and the system loader cannot find the runtime "
    "library";

// Makes the runtime usable in this process: locates and loads the library
// (explicit path, else ORT_DYLIB_PATH, else the system loader's search for
// the default name), then records the process as initialised. The first
// success is final; later calls ignore their path. In a forked child of an
// initialised process every call fails with ForkAfterOrtInit.
Result<void> ensure_onnx_runtime(std::optional<std::string_view> library_path);

// The directory of the running executable joined with `name` (an absolute
// name replaces the directory); none when the executable's path is unknown
// or has no parent.
std::optional<std::filesystem::path> executable_dir_join(const std::filesystem::path& name);

// Loads the runtime library (given path, else the default lookup) unless one
// is already held, then commits the environment options. The flag is true
// when this call's options were the ones committed.
std::expected<bool, std::string> init_ort_environment(std::optional<std::string_view> library_path);

// Resolves, opens and checks one runtime library and keeps it for the life
// of the process. Nothing is kept on failure. A bare name is opened from the
// working directory only when `checked_in_cwd` says the caller has just
// found that very file there; otherwise the system loader resolves it.
std::expected<void, std::string> load_runtime_library(std::string_view path, bool checked_in_cwd);

// Set-once process cells (ORT_INIT_STATE / ORT_INIT_PID).
bool ort_init_state_is_set();
// The id of the process that completed the first successful initialisation.
std::optional<std::uint32_t> ort_init_pid();
// Fails with ForkAfterOrtInit when the runtime was initialised by another
// process (this one is a forked child); no check before initialisation.
Result<void> check_ort_fork_guard();

// The exit gate around every call into a loaded runtime. The runtime's own
// static destructors run in exit() while threads the interpreter no longer
// stops may still be inside a model run; an exit hook, registered once the
// library is loaded so that it runs before those destructors, closes the gate
// and waits a few seconds at most for the passes still held. A pass is not
// granted once the gate is closed: the caller must then not touch the runtime
// (the process is exiting).
class ModelRunPass {
public:
    ModelRunPass();
    ~ModelRunPass();
    ModelRunPass(const ModelRunPass&) = delete;
    ModelRunPass& operator=(const ModelRunPass&) = delete;
    explicit operator bool() const { return granted_; }

private:
    bool granted_;
};

// Closes the gate and waits for the passes still held, a few seconds at most
// over all calls; idempotent. Hosts whose own exit runs before exit() (an
// interpreter) call it there too: the runtime creates statics on first use,
// so their destructors may be registered after the hook and run before it.
void close_model_runs();
// Registers the exit hook once more, after the first complete model run
// (which creates most of the runtime's lazily built statics).
void renew_exit_hook_after_first_run();

// False once the process has begun to exit.
bool model_runs_open();
// The error a call that found the gate closed ends with.
EngineError model_runs_closed();

// The runtime layer: the loaded library's API table, or null before a load.
const ortapi::OrtApi* ort_api();

// The process-wide environment, created from the committed options at the
// first call and never released (a run may still be in progress on another
// thread while the process exits). Gives the runtime's message on failure.
std::expected<ortapi::OrtEnv*, std::string> ort_environment();
bool ort_environment_created();

// Reads a failed status's message and releases the status.
std::string take_status_message(const ortapi::OrtApi& api, ortapi::OrtStatus* status);

}  // namespace vorlume
