// SpeakerBridge: the blocking playback class.
#include "speaker_bridge.hpp"

#include <atomic>
#include <cstring>

#include "args.hpp"
#include "borrow.hpp"
#include "bridge_common.hpp"
#include "core/samples.hpp"
#include "errors.hpp"
#include "info.hpp"
#include "numpy_api.hpp"
#include "pyutil.hpp"
#include "sample_conversion.hpp"
#include "types.hpp"

namespace vorlume::py {
namespace {

constexpr const char* kNotRunning = "output is not running";
constexpr const char* kWriteTypeError =
    "samples must be bytes or numpy.ndarray with dtype matching the configured format (int16 or float32); 1-D for "
    "mono or 2-D (N, channels) for multi-channel";

struct SpeakerObject {
    PyObject_HEAD
    SpeakerBridgeState* state;
    BorrowFlag* flag;
};

SpeakerObject* as_speaker(PyObject* self) { return reinterpret_cast<SpeakerObject*>(self); }

// Sends one block with the interpreter lock released; the caller has copied
// its input already. `convert` turns the copy into engine samples.
template <typename Convert>
PyObject* send_block(SpeakerBridgeState& state, Convert&& convert) {
    Result<void> sent;
    {
        GilRelease released;
        std::vector<float> samples = convert();
        if (samples.empty()) {
            sent = {};
        } else {
            sent = state.playback->write(std::move(samples));
        }
    }
    if (!sent) return core_error_to_python(std::move(sent.error()));
    Py_RETURN_NONE;
}

PyObject* write_byte_samples(SpeakerBridgeState& state, PyObject* bytes) {
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return nullptr;
    std::vector<std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(data),
                                   reinterpret_cast<const std::uint8_t*>(data) + size);
    const bool float32 = state.float32;
    return send_block(state, [&] { return float32 ? f32_bytes_to_samples(copy) : pcm16_bytes_to_samples(copy); });
}

PyObject* write_pcm16_samples(SpeakerBridgeState& state, const std::int16_t* values, std::size_t count) {
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    std::vector<std::int16_t> copy(values, values + count);
    return send_block(state, [&] {
        std::vector<float> out;
        pcm16_values_to_samples(copy, out);
        return out;
    });
}

PyObject* write_f32_samples(SpeakerBridgeState& state, const float* values, std::size_t count) {
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    std::vector<float> copy(values, values + count);
    return send_block(state, [&] { return std::move(copy); });
}

// Whether the descriptor is NumPy's native int16 or float32 (a byte-swapped
// dtype is not, so it is refused rather than played as noise).
bool equivalent_to(PyArray_Descr* descr, int type_num) {
    PyArray_Descr* native = PyArray_DescrFromType(type_num);
    const bool same = native && PyArray_EquivTypes(descr, native);
    Py_XDECREF(reinterpret_cast<PyObject*>(native));
    return same;
}

PyObject* write_array(SpeakerBridgeState& state, PyObject* object, const char* shape_1d, const char* shape_2d,
                      const char* type_error) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const int nd = PyArray_NDIM(array);
    PyArray_Descr* descr = PyArray_DESCR(array);
    const bool is_int16 = equivalent_to(descr, NPY_INT16);
    const bool is_float32 = !is_int16 && equivalent_to(descr, NPY_FLOAT32);
    if ((nd != 1 && nd != 2) || (!is_int16 && !is_float32)) return raise(PyExc_TypeError, type_error);
    if (!check_dtype_matches_format(state.float32, is_float32, is_float32 ? "float32" : "int16",
                                    nd == 1 ? shape_1d : shape_2d))
        return nullptr;
    const std::size_t count = static_cast<std::size_t>(PyArray_SIZE(array));
    if (count > 0 && !(PyArray_ISALIGNED(array) && PyArray_IS_C_CONTIGUOUS(array))) {
        return nd == 2 ? contiguity_error_2d() : contiguity_error_1d();
    }
    const void* data = count > 0 ? PyArray_DATA(array) : nullptr;
    if (is_int16) return write_pcm16_samples(state, static_cast<const std::int16_t*>(data), count);
    return write_f32_samples(state, static_cast<const float*>(data), count);
}

}  // namespace

PyObject* write_samples(SpeakerBridgeState& state, PyObject* samples, const char* shape_1d, const char* shape_2d,
                        const char* type_error) {
    if (PyBytes_Check(samples)) return write_byte_samples(state, samples);
    // Without NumPy loaded there can be no ndarray; do not import it for a refusal.
    if (numpy_loaded()) {
        if (!ensure_numpy()) {
            PyErr_Clear();
            raise_internal_fault("NumPy's C API is not available");
            return nullptr;
        }
        if (PyArray_Check(samples)) return write_array(state, samples, shape_1d, shape_2d, type_error);
    }
    return raise(PyExc_TypeError, type_error ? type_error : kWriteTypeError);
}

std::unique_ptr<SpeakerBridgeState> speaker_state_from_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                                                 const std::string& format, PyObject* device) {
    const std::optional<bool> float32 = parse_format(format);
    if (!float32) return nullptr;
    std::optional<DeviceSelector> selector = parse_device_argument(device);
    if (!selector) return nullptr;
    auto state = std::make_unique<SpeakerBridgeState>();
    state->device = std::move(*selector);
    state->sample_rate = sample_rate;
    state->channels = channels;
    state->float32 = *float32;
    return state;
}

bool convert_speaker_arguments(PyObject* args, PyObject* kwargs, std::unique_ptr<SpeakerBridgeState>& out) {
    Arguments<4> a;
    if (!a.match("SpeakerBridge", args, kwargs, {"sample_rate", "channels", "format", "device"}, 3)) return false;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::string format;
    if (!noted("sample_rate", to_u32(a[0], sample_rate))) return false;
    if (!noted("channels", to_u16(a[1], channels))) return false;
    if (!noted("format", to_text(a[2], format))) return false;
    out = speaker_state_from_arguments(sample_rate, channels, format, a[3]);
    return out != nullptr;
}

PyObject* start_playback_to_python(SpeakerBridgeState& state) {
    auto outcome = start_playback(state);
    if (!outcome) {
        if (auto* e = std::get_if<EngineError>(&outcome.error())) return core_error_to_python(std::move(*e));
        return named_exception("AlreadyRunning", PlaybackAlreadyRunning::kText);
    }
    Py_RETURN_NONE;
}

PyObject* drain_to_python(SpeakerBridgeState& state) {
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    {
        GilRelease released;
        state.playback->drain();
    }
    Py_RETURN_NONE;
}

PyObject* output_devices_to_python() {
    Result<std::vector<DeviceInfo>> infos = [] {
        GilRelease released;
        return list_output_devices(backend::system_host());
    }();
    if (!infos) return core_error_to_python(std::move(infos.error()));
    return device_list(std::move(*infos), false);
}

namespace {

template <typename F>
PyObject* with_exclusive(PyObject* self, F&& body) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Borrow access = Borrow::exclusive(*as_speaker(self)->flag);
        if (!access) return nullptr;
        return body(*as_speaker(self)->state);
    });
}

PyObject* speaker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::unique_ptr<SpeakerBridgeState> state;
        if (!convert_speaker_arguments(args, kwargs, state)) return nullptr;
        PyObject* self = alloc_instance(type);
        if (!self) return nullptr;
        as_speaker(self)->state = state.release();
        as_speaker(self)->flag = new BorrowFlag();
        return self;
    });
}

void speaker_dealloc(PyObject* self) {
    try {
        delete as_speaker(self)->state;
        delete as_speaker(self)->flag;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyErr_WriteUnraisable(self);
    }
    free_instance(self);
}

PyObject* speaker_start(PyObject* self, PyObject*) {
    return with_exclusive(self, [](SpeakerBridgeState& s) { return start_playback_to_python(s); });
}

PyObject* speaker_write(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<1> a;
        if (!a.match("write", args, kwargs, {"samples"}, 1)) return nullptr;
        Borrow access = Borrow::exclusive(*as_speaker(self)->flag);
        if (!access) return nullptr;
        return write_samples(*as_speaker(self)->state, a[0], "1-D", "2-D", kWriteTypeError);
    });
}

PyObject* speaker_drain(PyObject* self, PyObject*) {
    return with_exclusive(self, [](SpeakerBridgeState& s) { return drain_to_python(s); });
}

PyObject* speaker_stop(PyObject* self, PyObject*) {
    return with_exclusive(self, [](SpeakerBridgeState& s) -> PyObject* {
        stop_playback(s);
        Py_RETURN_NONE;
    });
}

PyObject* speaker_enter(PyObject* self, PyObject*) {
    return with_exclusive(self, [&](SpeakerBridgeState& s) -> PyObject* {
        Ref r = Ref::steal(start_playback_to_python(s));
        if (!r) return nullptr;
        return Py_NewRef(self);
    });
}

PyObject* speaker_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<3> a;
        if (!a.match("__exit__", args, kwargs, {"_exc_type", "_exc_value", "_traceback"}, 3)) return nullptr;
        Borrow access = Borrow::exclusive(*as_speaker(self)->flag);
        if (!access) return nullptr;
        stop_playback(*as_speaker(self)->state);
        Py_RETURN_FALSE;
    });
}

PyObject* speaker_is_playing(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Borrow access = Borrow::shared(*as_speaker(self)->flag);
        if (!access) return nullptr;
        return PyBool_FromLong(is_playing(*as_speaker(self)->state));
    });
}

PyObject* speaker_devices(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [] { return output_devices_to_python(); });
}

PyMethodDef speaker_methods[] = {
    {"start", speaker_start, METH_NOARGS, "start($self)\n--\n\n"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(speaker_write)),
     METH_VARARGS | METH_KEYWORDS, "write($self, samples)\n--\n\n"},
    {"drain", speaker_drain, METH_NOARGS, "drain($self)\n--\n\n"},
    {"stop", speaker_stop, METH_NOARGS, "stop($self)\n--\n\n"},
    {"close", speaker_stop, METH_NOARGS, "close($self)\n--\n\n"},
    {"__enter__", speaker_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(speaker_exit)),
     METH_VARARGS | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {"devices", speaker_devices, METH_NOARGS | METH_STATIC, "devices()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef speaker_getset[] = {
    {"is_playing", speaker_is_playing, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot speaker_slots[] = {
    {Py_tp_doc, const_cast<char*>("SpeakerBridge(sample_rate, channels, format, device=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(speaker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(speaker_dealloc)},
    {Py_tp_methods, speaker_methods},
    {Py_tp_getset, speaker_getset},
    {0, nullptr},
};

PyType_Spec speaker_spec = {"vorlume._vorlume.SpeakerBridge", sizeof(SpeakerObject), 0, Py_TPFLAGS_DEFAULT,
                            speaker_slots};
std::atomic<PyObject*> speaker_type_slot{nullptr};

}  // namespace

PyTypeObject* speaker_bridge_type() { return type_once(speaker_type_slot, &speaker_spec); }

}  // namespace vorlume::py
