// AsyncMicrophoneBridge: the same record and engine calls as
// MicrophoneBridge, with every member but the constructor and is_open_sync
// answering through an awaitable. Blocking engine calls run as blocking jobs.
#include "async_microphone.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "args.hpp"
#include "async_bridge.hpp"
#include "awaitable.hpp"
#include "borrow.hpp"
#include "core/live/microphone.hpp"
#include "errors.hpp"
#include "microphone_bridge.hpp"
#include "pyutil.hpp"
#include "sample_conversion.hpp"
#include "types.hpp"

namespace vorlume::py {
namespace {

using StateShare = std::shared_ptr<MicrophoneBridgeState>;
using RunningShare = std::shared_ptr<BridgeRunningFlag>;

using AsyncMicrophoneObject = AsyncBridgeObject<StateShare>;

// Reinterprets a Python object as this layout; only valid for objects built through
// AsyncMicrophoneObject::create.
AsyncMicrophoneObject* as_async_mic(PyObject* self) { return AsyncMicrophoneObject::of(self); }

// Sets the Python exception of a capture failure.
void raise_failure(CaptureFailure&& failure) {
    // An engine error goes through core_error_to_python, AlreadyRunning raises the exception of
    // that name, and any other failure raises MicrophoneStreamClosed with NotRunning's text.
    if (auto* e = std::get_if<EngineError>(&failure)) {
        core_error_to_python(std::move(*e));
    } else if (std::holds_alternative<AlreadyRunning>(failure)) {
        named_exception("AlreadyRunning", AlreadyRunning::kText);
    } else {
        named_exception("MicrophoneStreamClosed", NotRunning::kText);
    }
}

// Runs on a blocking thread. It starts capture while holding the interpreter lock, then publishes
// the running flag after the lock is released.
Outcome start_job(const StateShare& state, const RunningShare& running) {
    {
        RuntimeGil gil;
        // A false RuntimeGil means the interpreter is exiting, so the job ends with the unit value
        // that no one will read.
        if (!gil) return dropped();
        CaptureOutcome<void> started = start_capture(*state);  // holds the lock for its whole run
        if (!started) {
            raise_failure(std::move(started.error()));
            // The exception just set by raise_failure is taken into the outcome, so the awaitable
            // can deliver it.
            return fetch_error();
        }
    }
    // After the interpreter lock is given back, under the state mutex: a stop
    // that emptied the slot meanwhile has written false, which must stand.
    std::lock_guard lock(state->state_mutex);
    // The slot is checked again under the mutex: if stop_job emptied it after the start, the false
    // flag that stop_job wrote stays.
    if (state->capture) running->set(true);
    return Unit{};
}

Outcome stop_job(const StateShare& state, const RunningShare& running) {
    std::optional<ActiveCapture> taken;
    {
        // The flag changes with the slot, so a start job's later look at the
        // slot cannot set it again for a capture that is gone.
        std::lock_guard lock(state->state_mutex);
        // The capture is moved out under the mutex, so later users see an empty slot at once;
        // release_capture runs only after the mutex is dropped.
        taken.swap(state->capture);
        running->set(false);
    }
    // With no capture in the slot, for example a second stop or a stop before any start, nothing
    // is released and the result is still unit.
    if (taken) release_capture(*taken);
    return Unit{};
}

// A chunk carried together with the output choices read from the state during the job, so
// read_result never touches the state.
struct ReadChunk {
    CapturedChunk chunk;
    bool numpy = false;
    bool float32 = false;
};
// Stands for no chunk from read_capture_chunk, or for an interpreter that is exiting; both resolve
// to an empty PyValue.
struct NoChunk {};
using ReadValue = std::variant<ReadChunk, NoChunk, PyError>;

ReadValue read_job(const StateShare& state, std::optional<std::uint64_t> timeout_ms) {
    RuntimeGil gil;
    if (!gil) return NoChunk{};
    // The region lets read_capture_chunk give up the interpreter lock while it waits and take the
    // lock back before it returns.
    PausedRegion region(gil);
    auto outcome = read_capture_chunk(*state, timeout_ms, &region);
    if (!outcome) {
        raise_failure(std::move(outcome.error()));
        return fetch_error();
    }
    if (!*outcome) return NoChunk{};
    // numpy and float32 are read here, while the lock is held, and travel with the chunk.
    return ReadChunk{std::move(**outcome), state->numpy, state->float32};
}

// On the task's worker thread: the chunk as bytes or an array.
Outcome read_result(ReadValue&& value) {
    if (auto* e = std::get_if<PyError>(&value)) return std::move(*e);
    if (std::holds_alternative<NoChunk>(value)) return PyValue{};
    ReadChunk& read = std::get<ReadChunk>(value);
    RuntimeGil gil;
    if (!gil) return dropped();
    // numpy chooses an ndarray built with the chunk's channel count, or otherwise a bytes object;
    // float32 is passed to both converters.
    PyObject* object = read.numpy ? chunk_to_ndarray(std::move(read.chunk.samples), read.float32, read.chunk.channels)
                                  : samples_to_bytes(read.chunk.samples, read.float32);
    // A null object means the conversion set an exception, which becomes the outcome.
    if (!object) return fetch_error();
    return PyValue{PyHandle::steal(object)};
}

Outcome devices_job() {
    RuntimeGil gil;
    if (!gil) return dropped();
    Result<std::vector<DeviceInfo>> infos = [&] {
        // The device listing runs with the lock given up; PausedScope takes the lock back before
        // infos is checked, even when the call throws.
        PausedScope paused(gil);
        return list_input_devices(backend::system_host());
    }();
    if (!infos) {
        core_error_to_python(std::move(infos.error()));
        return fetch_error();
    }
    return DeviceList{std::move(*infos), true};
}

template <typename F>
PyObject* with_shared(PyObject* self, F&& make_work) {
    return AsyncMicrophoneObject::with_shared(self, std::forward<F>(make_work));
}

// Converts and checks the constructor arguments, builds the state record, then shares it so that
// jobs can keep it alive beyond the Python object.
PyObject* amic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        MicrophoneArguments a;
        if (!convert_microphone_arguments(args, kwargs, a, "AsyncMicrophoneBridge")) return nullptr;
        std::unique_ptr<MicrophoneBridgeState> record = microphone_state_from_arguments(a);
        if (!record) return nullptr;
        return AsyncMicrophoneObject::create(type, StateShare(std::move(record)));
    });
}

void amic_dealloc(PyObject* self) { AsyncMicrophoneObject::dealloc(self); }

PyObject* amic_start(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const StateShare& state, const RunningShare& running) {
            // The blocking job captures its own shares of state and flag, so they stay valid even
            // if the object is deallocated while the start is pending.
            return blocking_work([state, running] { return start_job(state, running); });
        });
    });
}

// stop() and close().
PyObject* amic_stop(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const StateShare& state, const RunningShare& running) {
            // stop and close run the same job; stopping again only writes false once more.
            return blocking_work([state, running] { return stop_job(state, running); });
        });
    });
}

PyObject* amic_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<1> a;
        // timeout_ms is optional: leaving it out and passing None both give an empty optional.
        if (!a.match("read", args, kwargs, {"timeout_ms"}, 0)) return nullptr;
        std::optional<std::uint64_t> timeout_ms;
        if (!noted("timeout_ms", to_optional(a[0], timeout_ms, to_u64))) return nullptr;
        return with_shared(self, [timeout_ms](const StateShare& state, const RunningShare&) -> std::unique_ptr<Work> {
            // BlockingWork runs read_job on a blocking thread, then hands its value to read_result
            // for conversion.
            return std::make_unique<BlockingWork<ReadValue>>([state,
                                                              timeout_ms] { return read_job(state, timeout_ms); },
                                                             read_result);
        });
    });
}

PyObject* amic_is_open(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const StateShare& state, const RunningShare&) {
            // is_open reads the capture slot under the mutex through an awaitable; is_open_sync
            // reads the running flag instead, and the two can differ between a capture starting
            // and the flag being set.
            return immediate_work([state]() -> Outcome {
                std::lock_guard lock(state->state_mutex);
                return state->capture.has_value();
            });
        });
    });
}

PyObject* amic_is_open_sync(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Borrow access = Borrow::shared(*as_async_mic(self)->flag);
        if (!access) return nullptr;
        // Answered directly without an awaitable: this is the value that start_job or stop_job
        // last wrote.
        return PyBool_FromLong((*as_async_mic(self)->running)->get());
    });
}

PyObject* amic_vad_probability(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const StateShare& state, const RunningShare&) {
            return immediate_work(
                [state]() -> Outcome { return state->vad_probability.load(std::memory_order_relaxed); });
        });
    });
}

PyObject* amic_vad_holdoff_ms(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
        return with_shared(self, [](const StateShare& state, const RunningShare&) {
            return immediate_work([state]() -> Outcome { return std::int64_t{state->vad_holdoff_ms}; });
        });
    });
}

PyObject* amic_devices(PyObject*, PyObject*) {
    // A static method: it needs no instance, so no borrow is taken.
    return guarded<PyObject*>(nullptr, [] { return make_awaitable(blocking_work(devices_job)); });
}

PyObject* amic_version(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [] {
        return make_awaitable(immediate_work([]() -> Outcome { return VersionValue{}; }));
    });
}

PyMethodDef amic_methods[] = {
    {"start", amic_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"stop", amic_stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"close", amic_stop, METH_NOARGS, "close($self)\n--\n\n"},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(amic_read)), METH_VARARGS | METH_KEYWORDS,
     "read($self, timeout_ms=None)\n--\n\n"},
    {"devices", amic_devices, METH_NOARGS | METH_STATIC, "devices()\n--\n\n"},
    {"version", amic_version, METH_NOARGS | METH_STATIC, "version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef amic_getset[] = {
    {"is_open", amic_is_open, nullptr, nullptr, nullptr},
    {"is_open_sync", amic_is_open_sync, nullptr, nullptr, nullptr},
    {"vad_probability", amic_vad_probability, nullptr, nullptr, nullptr},
    {"vad_holdoff_ms", amic_vad_holdoff_ms, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot amic_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "AsyncMicrophoneBridge(sample_rate, channels, frames_per_buffer, format, device=None, vad=False, "
         "vad_threshold=0.5, vad_mode=..., vad_holdoff=0, model_path=None, numpy=False, ort_library_path=None, "
         "denoise=None, denoise_model_path=None, highpass=None, agc=None, limiter=None, dc_removal=False)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(amic_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(amic_dealloc)},
    {Py_tp_methods, amic_methods},
    {Py_tp_getset, amic_getset},
    {0, nullptr},
};

PyType_Spec amic_spec = {"vorlume._vorlume.AsyncMicrophoneBridge", sizeof(AsyncMicrophoneObject), 0, Py_TPFLAGS_DEFAULT,
                         amic_slots};
// Holds the type once it has been created; type_once fills it on first use and returns it
// afterwards.
std::atomic<PyObject*> amic_type_slot{nullptr};

}  // namespace

PyTypeObject* async_microphone_bridge_type() { return type_once(amic_type_slot, &amic_spec); }

}  // namespace vorlume::py
