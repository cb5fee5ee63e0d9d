// MicrophoneBridge: the blocking capture class.
#include "microphone_bridge.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "args.hpp"
#include "borrow.hpp"
#include "bridge_common.hpp"
#include "core/live/microphone.hpp"
#include "errors.hpp"
#include "info.hpp"
#include "pyutil.hpp"
#include "sample_conversion.hpp"
#include "types.hpp"
#include "unlocked_region.hpp"

namespace vorlume::py {
namespace {

// The Python instance layout. `state` and `flag` are heap-owned pointers: `mic_new` sets them
// after allocation and `mic_dealloc` deletes them. Every method reaches `state` only while holding
// a Borrow on `flag`.
struct MicrophoneObject {
    PyObject_HEAD
    MicrophoneBridgeState* state;
    BorrowFlag* flag;
};

// The cast is valid because `PyObject_HEAD` is the struct's first member.
MicrophoneObject* as_mic(PyObject* self) { return reinterpret_cast<MicrophoneObject*>(self); }

// Maps a capture failure onto a Python exception. An EngineError goes through
// `core_error_to_python` and AlreadyRunning raises the exception of that name. Anything else
// raises MicrophoneStreamClosed with the NotRunning text. It always returns nullptr, so callers
// can return its result directly.
std::nullptr_t raise_capture_failure(CaptureFailure&& failure) {
    if (auto* e = std::get_if<EngineError>(&failure)) return core_error_to_python(std::move(*e));
    if (std::holds_alternative<AlreadyRunning>(failure))
        return named_exception("AlreadyRunning", AlreadyRunning::kText);
    return named_exception("MicrophoneStreamClosed", NotRunning::kText);
}

}  // namespace

// Builds the state in the numbered order. The first step that fails returns nullptr, and the
// partly built state is freed by the unique_ptr. The format is parsed first but stored in the
// record only at step 7.
std::unique_ptr<MicrophoneBridgeState> microphone_state_from_arguments(const MicrophoneArguments& a) {
    auto state = std::make_unique<MicrophoneBridgeState>();
    MicrophoneConfig& config = state->config;
    // 1. format
    const std::optional<bool> float32 = parse_format(a.format);
    // An empty result means the format was rejected.
    if (!float32) return nullptr;
    // 2. device
    std::optional<DeviceSelector> selector = parse_device_argument(a.device);
    if (!selector) return nullptr;
    config.selector = std::move(*selector);
    // 3. noise suppression, 4. high-pass
    std::optional<ConditioningChoice> choice = parse_conditioning(a.denoise, a.denoise_model_path, a.ort_library_path,
                                                                  a.highpass);
    if (!choice) return nullptr;
    config.denoise = choice->denoise;
    config.denoise_model_path = std::move(choice->denoise_model_path);
    config.ort_library_path = std::move(choice->ort_library_path);
    config.highpass_mode = choice->highpass;
    // 5. gain control, limiter, DC removal: ranges are checked at start.
    config.agc_on = a.agc.has_value();
    config.agc_target_db = a.agc.value_or(0);
    config.limiter_on = a.limiter.has_value() ? 1u : 0u;
    config.limiter_ceiling_db = a.limiter.value_or(0.0f);
    config.dc_removal = a.dc_removal;
    // 6. voice activity
    if (a.vad) {
        // A silero detector is created now, so a missing or bad model fails construction instead
        // of `start`. The detector takes its rate and threshold from the constructor arguments.
        if (a.vad_mode == "silero") {
            if (!a.model_path) {
                PyErr_SetString(PyExc_ValueError, "model_path is required when vad=True and vad_mode='silero'");
                return nullptr;
            }
            VadConfig vad{*a.model_path, a.ort_library_path, a.sample_rate, a.vad_threshold};
            auto detector = SileroVad::create(std::move(vad));
            if (!detector) {
                // `core_error_to_python` sets the exception, and nullptr is returned explicitly
                // after it.
                core_error_to_python(std::move(detector.error()));
                return nullptr;
            }
            state->detector.emplace(std::move(*detector));
        } else if (a.vad_mode == "energy") {
            // Energy mode only sets a flag; no model or runtime is loaded.
            state->energy = true;
        } else {
            // Any other mode would score nothing for the life of the bridge.
            return raise_value_quoting("vad_mode must be 'silero' or 'energy', got '", a.vad_mode, "'");
        }
    }
    // 7. the record
    config.sample_rate = a.sample_rate;
    config.channels = a.channels;
    config.frames_per_buffer = a.frames_per_buffer;
    // The holdoff is only stored, and the `vad_holdoff_ms` getter reports it back.
    state->vad_holdoff_ms = a.vad_holdoff;
    state->float32 = *float32;
    state->numpy = a.numpy;
    return state;
}

// Slots 0–4 are the explicit parameters. Slots from index 5 on go to `convert_source_options` in
// the order of VORLUME_SOURCE_OPTION_NAMES, so the name list and that function must stay aligned.
// `device` is kept as a borrowed object and interpreted later by `parse_device_argument`.
bool convert_microphone_arguments(PyObject* args, PyObject* kwargs, MicrophoneArguments& out, const char* member) {
    Arguments<18> a;
    if (!a.match(member, args, kwargs,
                 {"sample_rate", "channels", "frames_per_buffer", "format", "device", VORLUME_SOURCE_OPTION_NAMES}, 4))
        return false;
    if (!noted("sample_rate", to_u32(a[0], out.sample_rate))) return false;
    if (!noted("channels", to_u16(a[1], out.channels))) return false;
    if (!noted("frames_per_buffer", to_u32(a[2], out.frames_per_buffer))) return false;
    if (!noted("format", to_text(a[3], out.format))) return false;
    out.device = a[4];
    if (!convert_source_options(a.values.data() + 5, out, false)) return false;
    return true;
}

// The read runs with an UnlockedRegion handed to the core. If a Python exception was raised inside
// that region, it wins over any result. Otherwise a failure raises, an empty result returns None,
// and a chunk becomes an ndarray (its samples moved) or bytes, depending on the construction
// flags.
PyObject* read_chunk_to_python(MicrophoneBridgeState& state, std::optional<std::uint64_t> timeout_ms) {
    UnlockedRegion region;
    auto outcome = read_capture_chunk(state, timeout_ms, &region);
    if (region.raised()) return nullptr;  // what was received waits for the next read
    if (!outcome) return raise_capture_failure(std::move(outcome.error()));
    if (!*outcome) Py_RETURN_NONE;
    CapturedChunk& chunk = **outcome;
    if (state.numpy) return chunk_to_ndarray(std::move(chunk.samples), state.float32, chunk.channels);
    return samples_to_bytes(chunk.samples, state.float32);
}

PyObject* start_to_python(MicrophoneBridgeState& state) {
    auto outcome = start_capture(state);
    if (!outcome) return raise_capture_failure(std::move(outcome.error()));
    Py_RETURN_NONE;
}

// The devices are listed with the interpreter lock released. The lambda returns the Result, so the
// lock is taken back before any Python object or exception is made.
PyObject* input_devices_to_python() {
    Result<std::vector<DeviceInfo>> infos = [] {
        GilRelease released;
        return list_input_devices(backend::system_host());
    }();
    if (!infos) return core_error_to_python(std::move(infos.error()));
    return device_list(std::move(*infos), true);
}

namespace {

// Runs `body` under a shared borrow inside `guarded`. A refused borrow returns nullptr without
// calling `body`.
template <typename F>
PyObject* with_shared(PyObject* self, F&& body) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Borrow access = Borrow::shared(*as_mic(self)->flag);
        if (!access) return nullptr;
        return body(*as_mic(self)->state);
    });
}

// The arguments are converted and the state is built before the instance is allocated, so a bad
// argument allocates no Python object. `release()` comes only after allocation succeeds; if
// allocation fails, the unique_ptr frees the state.
PyObject* mic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        MicrophoneArguments a;
        if (!convert_microphone_arguments(args, kwargs, a)) return nullptr;
        std::unique_ptr<MicrophoneBridgeState> state = microphone_state_from_arguments(a);
        if (!state) return nullptr;
        PyObject* self = alloc_instance(type);
        if (!self) return nullptr;
        as_mic(self)->state = state.release();
        as_mic(self)->flag = new BorrowFlag();
        return self;
    });
}

void mic_dealloc(PyObject* self) {
    dealloc_with(self, [&] {
        delete as_mic(self)->state;
        delete as_mic(self)->flag;
    });
}

// Returns None on success. A second start reaches `raise_capture_failure` as AlreadyRunning if the
// core reports it.
PyObject* mic_start(PyObject* self, PyObject*) {
    return with_shared(self, [](MicrophoneBridgeState& s) { return start_to_python(s); });
}

PyObject* mic_stop(PyObject* self, PyObject*) {
    return with_shared(self, [](MicrophoneBridgeState& s) -> PyObject* {
        stop_capture(s);
        Py_RETURN_NONE;
    });
}

// The timeout is parsed before the borrow is taken. An omitted or None `timeout_ms` is passed on
// as nullopt.
PyObject* mic_read(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<1> a;
        if (!a.match("read", args, kwargs, {"timeout_ms"}, 0)) return nullptr;
        std::optional<std::uint64_t> timeout_ms;
        if (!noted("timeout_ms", to_optional(a[0], timeout_ms, to_u64))) return nullptr;
        Borrow access = Borrow::shared(*as_mic(self)->flag);
        if (!access) return nullptr;
        return read_chunk_to_python(*as_mic(self)->state, timeout_ms);
    });
}

// Starts capture and returns self with a new reference, so `with MicrophoneBridge(...) as m` binds
// the bridge. The Ref only checks the start result and then drops it.
PyObject* mic_enter(PyObject* self, PyObject*) {
    return with_shared(self, [&](MicrophoneBridgeState& s) -> PyObject* {
        Ref r = Ref::steal(start_to_python(s));
        if (!r) return nullptr;
        return Py_NewRef(self);
    });
}

// All three exit arguments are required. Returning False lets any exception from the with-body
// propagate after capture is stopped.
PyObject* mic_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<3> a;
        if (!a.match("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 3)) return nullptr;
        Borrow access = Borrow::shared(*as_mic(self)->flag);
        if (!access) return nullptr;
        stop_capture(*as_mic(self)->state);
        Py_RETURN_FALSE;
    });
}

PyObject* mic_devices(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [] { return input_devices_to_python(); });
}

PyObject* mic_version(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [] { return new_version_info(); });
}

// The lock is held only for the `has_value` check and is released before the bool object is built.
PyObject* mic_is_open(PyObject* self, void*) {
    return with_shared(self, [](MicrophoneBridgeState& s) -> PyObject* {
        bool open;
        {
            std::lock_guard lock(s.state_mutex);
            open = s.capture.has_value();
        }
        return PyBool_FromLong(open);
    });
}

// A relaxed load: it gives a recent probability, with no ordering against the other fields.
PyObject* mic_vad_probability(PyObject* self, void*) {
    return with_shared(self, [](MicrophoneBridgeState& s) {
        return PyFloat_FromDouble(s.vad_probability.load(std::memory_order_relaxed));
    });
}

PyObject* mic_vad_holdoff_ms(PyObject* self, void*) {
    return with_shared(self, [](MicrophoneBridgeState& s) { return PyLong_FromUnsignedLong(s.vad_holdoff_ms); });
}

PyObject* mic_overrun_count(PyObject* self, void*) {
    return with_shared(self,
                       [](MicrophoneBridgeState& s) { return PyLong_FromUnsignedLongLong(capture_overrun_count(s)); });
}

// Iteration yields the bridge itself. Each `next()` is a `read()` with no timeout.
PyObject* mic_iter(PyObject* self) {
    return with_shared(self, [&](MicrophoneBridgeState&) { return Py_NewRef(self); });
}

PyObject* mic_next(PyObject* self) {
    return with_shared(self, [](MicrophoneBridgeState& s) { return read_chunk_to_python(s, std::nullopt); });
}

// `read` and `__exit__` take keywords, so they are cast through `void(*)()` to fit PyCFunction.
// `close` is an alias of `stop`, and `devices` and `version` are static.
PyMethodDef mic_methods[] = {
    {"start", mic_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"stop", mic_stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"close", mic_stop, METH_NOARGS, "close($self)\n--\n\n"},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mic_read)), METH_VARARGS | METH_KEYWORDS,
     "read($self, timeout_ms=None)\n--\n\n"},
    {"__enter__", mic_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mic_exit)), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"devices", mic_devices, METH_NOARGS | METH_STATIC, "devices()\n--\n\n"},
    {"version", mic_version, METH_NOARGS | METH_STATIC, "version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef mic_getset[] = {
    {"is_open", mic_is_open, nullptr, nullptr, nullptr},
    {"vad_probability", mic_vad_probability, nullptr, nullptr, nullptr},
    {"vad_holdoff_ms", mic_vad_holdoff_ms, nullptr,
     "Returns inert vad_holdoff_ms set at construction; wrapper reads this\nto apply policy. Pure storage; bridge "
     "does no holdoff logic.",
     nullptr},
    {"overrun_count", mic_overrun_count, nullptr,
     "Number of capture buffers dropped because the consumer could not keep\npace (the core stream's overrun "
     "counter). Returns 0 while the consumer\nkeeps up or when no stream is active.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each doc string's first section, ending in "--", is the text signature shown by `inspect`.
PyType_Slot mic_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "MicrophoneBridge(sample_rate, channels, frames_per_buffer, format, device=None, vad=False, "
         "vad_threshold=0.5, vad_mode=..., vad_holdoff=0, model_path=None, numpy=False, ort_library_path=None, "
         "denoise=None, denoise_model_path=None, highpass=None, agc=None, limiter=None, dc_removal=False)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(mic_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(mic_dealloc)},
    {Py_tp_methods, mic_methods},
    {Py_tp_getset, mic_getset},
    {Py_tp_iter, reinterpret_cast<void*>(mic_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(mic_next)},
    {0, nullptr},
};

// The basic size is `sizeof(MicrophoneObject)`. Py_TPFLAGS_BASETYPE is not among the flags, so
// Python code cannot subclass the type.
PyType_Spec mic_spec = {"vorlume._vorlume.MicrophoneBridge", sizeof(MicrophoneObject), 0, Py_TPFLAGS_DEFAULT,
                        mic_slots};
// Caches the heap type once `type_once` has made it.
std::atomic<PyObject*> mic_type_slot{nullptr};

}  // namespace

// Returns the cached type, created from `mic_spec` on the first call.
PyTypeObject* microphone_bridge_type() { return type_once(mic_type_slot, &mic_spec); }

}  // namespace vorlume::py
