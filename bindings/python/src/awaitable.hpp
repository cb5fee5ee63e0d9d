// The awaitable chain of every asyncio member: the call-time step makes an
// asyncio future and spawns a task on the runtime; the task does the work
// (handing blocking parts to the pool); a hand-over job on a pool thread has
// the event loop complete the future.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async_runtime.hpp"
#include "core/audio/devices.hpp"
#include "pyutil.hpp"

namespace vorlume::py {

// Gives up a reference: at once when this thread holds the interpreter lock
// (as our guards record it), else queued until the binding next takes it.
void release_reference(PyObject* object);
// Carries out the queued releases; needs the interpreter lock.
void drain_released_references();

// An owned reference that may travel through threads without the lock.
class PyHandle {
public:
    PyHandle() = default;
    static PyHandle steal(PyObject* o) { return PyHandle(o); }
    PyHandle(const PyHandle&) = delete;
    PyHandle& operator=(const PyHandle&) = delete;
    PyHandle(PyHandle&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyHandle& operator=(PyHandle&& other) noexcept {
        if (this != &other) release_reference(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
        return *this;
    }
    ~PyHandle() { release_reference(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit PyHandle(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Whether the interpreter has begun to exit (an atexit callback registered
// with the runtime says so). From then on runtime threads drop their work
// instead of taking the interpreter lock.
bool python_exiting();

// Registers, once per process, the exit hook that stops runtime threads from
// taking the interpreter lock; needs the lock. False with the exception set.
bool register_exit_hook();

// The interpreter lock on a runtime thread. The exit callback waits until
// no runtime thread holds the lock or is about to take it, so that none of
// them meets the interpreter's finalisation (which would end the thread by a
// forced unwind through our frames, with Python references still in them).
class RuntimeGil {
public:
    // Takes the lock, unless the interpreter is exiting: then holds nothing.
    RuntimeGil();
    RuntimeGil(const RuntimeGil&) = delete;
    RuntimeGil& operator=(const RuntimeGil&) = delete;
    ~RuntimeGil();
    explicit operator bool() const { return held_; }

    // Gives the lock up for an engine wait and takes it back. Once the
    // interpreter is exiting, resume() never returns: the thread parks
    // until the process ends.
    void pause();
    void resume();

private:
    PyGILState_STATE state_{};
    PyThreadState* paused_ = nullptr;
    int paused_depth_ = 0;
    bool held_ = false;
};

// What a task ends with, and what the awaiter gets for it.
struct Unit {};      // ()
struct DeviceList {  // list of MicrophoneInfo / SpeakerInfo
    std::vector<DeviceInfo> infos;
    bool input = true;
};
struct VersionValue {};  // VersionInfo
struct PyValue {         // the object, or None when empty
    PyHandle object;
};
struct PyError {  // raised unchanged
    PyHandle exception;
};
struct JobFailure {  // RuntimeError
    std::string reason;
};
struct TaskFault {  // the task-fault exception
    std::optional<std::string> text;
};
using Outcome =
    std::variant<Unit, bool, std::int64_t, float, PyValue, DeviceList, VersionValue, PyError, JobFailure, TaskFault>;

// The pending Python exception as a value; needs the interpreter lock.
PyError fetch_error();

// The leading text of a failed blocking job's RuntimeError.
inline constexpr const char* kJobFailureText = "handing the job to the blocking pool failed";
// The leading text of the task-fault exception's message.
inline constexpr const char* kTaskFaultText = "async task faulted";

struct TaskScope {
    AsyncRuntime& runtime;
    const Waker& waker;
};

// A member's own work, advanced each time the runtime runs its task.
class Work {
public:
    virtual ~Work() = default;
    // The outcome once the work is finished; nothing while it waits for a
    // wake-up arranged through `scope.waker`. A C++ exception is a task fault.
    virtual std::optional<Outcome> advance(TaskScope& scope) = 0;
};

// Hands `job` to the blocking pool at the first run, waits for it, and ends
// with `then` of its value; a job that faulted ends with JobFailure. Dropped
// before the job ended, it detaches the job, which runs to its end.
template <typename T>
class BlockingWork final : public Work {
public:
    using Then = std::move_only_function<Outcome(T&&)>;
    BlockingWork(std::move_only_function<T()> job, Then then) : job_(std::move(job)), then_(std::move(then)) {}
    ~BlockingWork() override {
        if (slot_ && !done_) slot_->detach();
    }

    std::optional<Outcome> advance(TaskScope& scope) override {
        if (!slot_) slot_ = scope.runtime.run_blocking<T>(std::move(job_));
        std::optional<typename BlockingJob<T>::Result> result = slot_->poll(scope.waker);
        if (!result) return std::nullopt;
        done_ = true;
        if (!*result) return Outcome{JobFailure{std::move(result->error())}};
        return then_(std::move(**result));
    }

private:
    std::move_only_function<T()> job_;
    Then then_;
    std::shared_ptr<BlockingJob<T>> slot_;
    bool done_ = false;
};

// A blocking job whose value is the outcome itself.
std::unique_ptr<Work> blocking_work(std::move_only_function<Outcome()> job);

// Work that ends at its first run with `f()`.
template <typename F>
class ImmediateWork final : public Work {
public:
    explicit ImmediateWork(F f) : f_(std::move(f)) {}
    std::optional<Outcome> advance(TaskScope&) override { return f_(); }

private:
    F f_;
};
template <typename F>
std::unique_ptr<Work> immediate_work(F f) {
    return std::make_unique<ImmediateWork<F>>(std::move(f));
}

// The call-time step, after the member's own argument handling; needs the
// interpreter lock. A new reference to the future, or nullptr with the
// exception set; a failure to create the runtime throws (an internal fault).
PyObject* make_awaitable(std::unique_ptr<Work> work);

// Whether an asyncio bridge has a running stream, as its start and stop jobs
// last left it. Distinct from the stream's own running flag.
class BridgeRunningFlag {
public:
    void set(bool value) { value_.store(value, std::memory_order_release); }
    bool get() const { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> value_{false};
};

// The task-fault exception class (derived from Exception), made once.
PyObject* task_fault_class();

// The module function _async_smoke.
PyMethodDef* async_smoke_def();

}  // namespace vorlume::py
