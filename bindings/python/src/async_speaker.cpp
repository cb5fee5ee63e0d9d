// AsyncSpeakerBridge: the same record and engine calls as SpeakerBridge,
// with every member but the constructor and is_playing_sync answering
// through an awaitable. Every operation on the record passes through its
// PlaybackLock, held across the whole engine call, so they run one at a time
// in the order of their calls: each call takes its place in the lock's queue.
#include "async_speaker.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "args.hpp"
#include "async_bridge.hpp"
#include "awaitable.hpp"
#include "borrow.hpp"
#include "errors.hpp"
#include "playback_lock.hpp"
#include "pyutil.hpp"
#include "speaker_bridge.hpp"
#include "types.hpp"

namespace vorlume::py {
namespace {

constexpr const char* kWriteTypeError =
    "samples must be bytes or numpy.ndarray with dtype int16 or float32; 1-D for mono or 2-D (N, channels) for "
    "multi-channel";
// The dtype message's shape words: the call no longer knows which it was.
constexpr const char* kShapeText = "1-D or 2-D";

using LockShare = std::shared_ptr<PlaybackLock>;
using RunningShare = std::shared_ptr<BridgeRunningFlag>;

using AsyncSpeakerObject = AsyncBridgeObject<LockShare>;

AsyncSpeakerObject* as_async_speaker(PyObject* self) { return AsyncSpeakerObject::of(self); }

// A job's engine call that produces a Python result (None or nullptr with
// the exception set), run under the interpreter lock taken after the
// PlaybackLock and given back before it.
template <typename F>
Outcome under_interpreter_lock(F&& call) {
    RuntimeGil gil;
    if (!gil) return dropped();
    PausedRegion region(gil);
    Ref result = Ref::steal(call(&region));
    if (!result) return fetch_error();
    return Unit{};
}

using Guard = PlaybackLock::Guard;

Outcome start_job(Guard& guard, const RunningShare& running) {
    {
        RuntimeGil gil;
        if (!gil) return dropped();  // nothing was started
        // The device open runs with the interpreter lock held throughout.
        Ref started = Ref::steal(start_playback_to_python(guard.state()));
        if (!started) return fetch_error();
    }
    running->set(true);  // after the interpreter lock is given back, before the PlaybackLock
    return Unit{};
}

Outcome write_job(Guard& guard, WriteSamples& copy) {
    return under_interpreter_lock([&](BlockingRegion* region) {
        return out_of_memory_as_error(
            [&] { return send_write_samples(guard.state(), std::move(copy), kShapeText, region); });
    });
}

Outcome drain_job(Guard& guard) {
    return under_interpreter_lock([&](BlockingRegion* region) { return drain_to_python(guard.state(), region); });
}

// Never takes the interpreter lock, and never drains.
Outcome stop_job(Guard& guard, const RunningShare& running) {
    stop_playback(guard.state());
    running->set(false);
    return Unit{};
}

// An operation through the PlaybackLock. Its place in the queue is taken in
// the call, so operations run in the order of their calls. The task waits for
// its turn suspended and hands the job to the pool only with the permit: a
// pool thread never parks behind a turn whose job may itself still wait for a
// thread (more operations in flight than the pool has threads would hang).
// Dropped before its turn came (its awaitable was cancelled), it leaves the
// job with its place: the job goes to the pool when the turn comes and runs,
// its outcome dropped.
class LockedWork final : public Work {
public:
    using Job = std::move_only_function<Outcome(Guard&)>;

    LockedWork(LockShare lock, Job job) : lock_(std::move(lock)), place_(*lock_), job_(std::move(job)) {}
    ~LockedWork() override {
        if (permit_taken_ || !runtime_) return;  // the job went with the permit, or never run (the call failed)
        AsyncRuntime& runtime = *runtime_;
        place_.hand_on([&runtime, lock = lock_, job = std::move(job_)](Guard guard) mutable {
            try {
                runtime.run_detached([held = std::optional<Held>(Held{std::move(lock), std::move(guard)}),
                                      job = std::move(job)]() mutable {
                    (void)job(held->guard);
                    held.reset();
                });
            } catch (const std::exception& e) {
                // The permit went with the job and has passed on to the next in the queue.
                std::fprintf(stderr, "vorlume: a cancelled playback operation is dropped: %s\n", e.what());
            }
        });
    }

    std::optional<Outcome> advance(TaskScope& scope) override {
        runtime_ = &scope.runtime;
        if (!blocking_) {
            std::optional<Guard> guard = place_.poll(scope.waker);
            if (!guard) return std::nullopt;
            // The job goes with the permit from here, even if handing it to
            // the pool fails: then both are dropped, the permit passed on.
            permit_taken_ = true;
            blocking_ = blocking_work(
                [held = std::optional<Held>(Held{lock_, std::move(*guard)}), job = std::move(job_)]() mutable {
                    Outcome outcome = job(held->guard);
                    held.reset();  // the permit goes back before the outcome is handed on
                    return outcome;
                });
        }
        return blocking_->advance(scope);
    }

private:
    // The permit with the share of the record it points into; members go in
    // reverse order, the permit first.
    struct Held {
        LockShare lock;
        Guard guard;
    };

    LockShare lock_;
    PlaybackLock::Place place_;  // declared after the share it points into
    Job job_;
    AsyncRuntime* runtime_ = nullptr;
    bool permit_taken_ = false;
    std::unique_ptr<Work> blocking_;
};

}  // namespace

std::unique_ptr<Work> locked_work(const std::shared_ptr<PlaybackLock>& lock,
                                  std::move_only_function<Outcome(PlaybackLock::Guard&)> job) {
    return std::make_unique<LockedWork>(lock, std::move(job));
}

namespace {

Outcome devices_job() {
    RuntimeGil gil;
    if (!gil) return dropped();
    Result<std::vector<DeviceInfo>> infos = [&] {
        PausedScope paused(gil);
        return list_output_devices(backend::system_host());
    }();
    if (!infos) {
        core_error_to_python(std::move(infos.error()));
        return fetch_error();
    }
    return DeviceList{std::move(*infos), false};
}

// Waits for the lock as a suspended task, notes whether a stream is held
// and lets the lock go at once.
class IsPlayingWork final : public Work {
public:
    explicit IsPlayingWork(LockShare lock) : lock_(std::move(lock)), acquisition_(*lock_) {}
    std::optional<Outcome> advance(TaskScope& scope) override {
        std::optional<PlaybackLock::Guard> guard = acquisition_.poll(scope.waker);
        if (!guard) return std::nullopt;
        return Outcome{is_playing(guard->state())};
    }

private:
    LockShare lock_;
    PlaybackLock::Acquisition acquisition_;  // declared after the share it points into
};

template <typename F>
PyObject* with_shared(PyObject* self, F&& make_work) {
    return AsyncSpeakerObject::with_shared(self, std::forward<F>(make_work));
}

PyObject* aspk_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::unique_ptr<SpeakerBridgeState> record;
        if (!convert_speaker_arguments(args, kwargs, record, "AsyncSpeakerBridge")) return nullptr;
        return AsyncSpeakerObject::create(type, std::make_shared<PlaybackLock>(std::move(*record)));
    });
}

void aspk_dealloc(PyObject* self) { AsyncSpeakerObject::dealloc(self); }

PyObject* aspk_start(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const LockShare& state, const RunningShare& running) {
            return locked_work(state, [running](Guard& guard) { return start_job(guard, running); });
        });
    });
}

PyObject* aspk_write(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<1> a;
        if (!a.match("write", args, kwargs, {"samples"}, 1)) return nullptr;
        // Copied now: the caller may change or reuse its object at once.
        std::optional<WriteSamples> copy;
        if (!out_of_memory_as_error([&]() -> PyObject* {
                copy = copy_write_samples(a[0], kWriteTypeError);
                return copy ? Py_None : nullptr;
            }))
            return nullptr;
        return with_shared(self, [&copy](const LockShare& state, const RunningShare&) {
            return locked_work(state,
                               [copy = std::move(*copy)](Guard& guard) mutable { return write_job(guard, copy); });
        });
    });
}

PyObject* aspk_drain(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const LockShare& state, const RunningShare&) {
            return locked_work(state, [](Guard& guard) { return drain_job(guard); });
        });
    });
}

// stop() and close().
PyObject* aspk_stop(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const LockShare& state, const RunningShare& running) {
            return locked_work(state, [running](Guard& guard) { return stop_job(guard, running); });
        });
    });
}

PyObject* aspk_is_playing(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const LockShare& state, const RunningShare&) -> std::unique_ptr<Work> {
            return std::make_unique<IsPlayingWork>(state);
        });
    });
}

PyObject* aspk_is_playing_sync(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Borrow access = Borrow::shared(*as_async_speaker(self)->flag);
        if (!access) return nullptr;
        return PyBool_FromLong((*as_async_speaker(self)->running)->get());
    });
}

PyObject* aspk_devices(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [] { return make_awaitable(blocking_work(devices_job)); });
}

PyMethodDef aspk_methods[] = {
    {"start", aspk_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(aspk_write)), METH_VARARGS | METH_KEYWORDS,
     "write($self, samples)\n--\n\n"},
    {"drain", aspk_drain, METH_NOARGS, "drain($self)\n--\n\n"},
    {"stop", aspk_stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"close", aspk_stop, METH_NOARGS, "close($self)\n--\n\n"},
    {"devices", aspk_devices, METH_NOARGS | METH_STATIC, "devices()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef aspk_getset[] = {
    {"is_playing", aspk_is_playing, nullptr, nullptr, nullptr},
    {"is_playing_sync", aspk_is_playing_sync, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot aspk_slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncSpeakerBridge(sample_rate, channels, format, device=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(aspk_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(aspk_dealloc)},
    {Py_tp_methods, aspk_methods},
    {Py_tp_getset, aspk_getset},
    {0, nullptr},
};

PyType_Spec aspk_spec = {"vorlume._vorlume.AsyncSpeakerBridge", sizeof(AsyncSpeakerObject), 0, Py_TPFLAGS_DEFAULT,
                         aspk_slots};
std::atomic<PyObject*> aspk_type_slot{nullptr};

}  // namespace

PyTypeObject* async_speaker_bridge_type() { return type_once(aspk_type_slot, &aspk_spec); }

}  // namespace vorlume::py
