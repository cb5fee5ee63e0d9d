// SpeakerBridge: the blocking playback class.
#include "speaker_bridge.hpp"

#include <atomic>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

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
#include "unlocked_region.hpp"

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
    // While a write or drain runs: the thread it runs on, and whether a
    // signal handler there has halted the stream for the call to release.
    unsigned long call_thread;
    bool in_call;
    bool halted;
};

SpeakerObject* as_speaker(PyObject* self) { return reinterpret_cast<SpeakerObject*>(self); }

// Converts the copy and sends it as one block with the interpreter lock
// released; nothing is sent for no samples.
PyObject* send_block(SpeakerBridgeState& state, WriteSamples&& copy, BlockingRegion* region) {
    UnlockedRegion own;
    if (!region) region = &own;
    Result<void> sent;
    {
        LeftRegion left(region);
        std::vector<float> samples;
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&copy.buffer)) {
            samples = state.float32 ? f32_bytes_to_samples(*bytes) : pcm16_bytes_to_samples(*bytes);
        } else if (auto* pcm16 = std::get_if<std::vector<std::int16_t>>(&copy.buffer)) {
            pcm16_values_to_samples(*pcm16, samples);
        } else {
            samples = std::move(std::get<std::vector<float>>(copy.buffer));
        }
        copy.buffer = {};
        if (!samples.empty()) sent = state.playback->write(std::move(samples), region);
    }
    if (own.raised()) return nullptr;  // nothing of this write was queued
    if (!sent) return core_error_to_python(std::move(sent.error()));
    Py_RETURN_NONE;
}

// Whether the descriptor is NumPy's native int16 or float32 (a byte-swapped
// dtype is not, so it is refused rather than played as noise).
bool equivalent_to(PyArray_Descr* descr, int type_num) {
    PyArray_Descr* native = PyArray_DescrFromType(type_num);
    const bool same = native && PyArray_EquivTypes(descr, native);
    Py_XDECREF(reinterpret_cast<PyObject*>(native));
    return same;
}

// An array in one of the forms a write accepts.
struct SampleArray {
    PyArrayObject* array;
    int nd;
    bool float32;
    std::size_t count;
};

// The array form of `samples`, or nothing (with no exception set) when it is
// neither a 1-D nor a 2-D int16 or float32 ndarray.
std::optional<SampleArray> sample_array(PyObject* samples) {
    // Without NumPy loaded there can be no ndarray; do not import it for a refusal.
    if (!numpy_loaded()) return std::nullopt;
    if (!ensure_numpy()) {
        PyErr_Clear();
        throw std::runtime_error("NumPy's C API is not available");
    }
    if (!PyArray_Check(samples)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(samples);
    const int nd = PyArray_NDIM(array);
    PyArray_Descr* descr = PyArray_DESCR(array);
    const bool is_int16 = equivalent_to(descr, NPY_INT16);
    const bool is_float32 = !is_int16 && equivalent_to(descr, NPY_FLOAT32);
    if ((nd != 1 && nd != 2) || (!is_int16 && !is_float32)) return std::nullopt;
    return SampleArray{array, nd, is_float32, static_cast<std::size_t>(PyArray_SIZE(array))};
}

// ValueError unless a non-empty array is aligned and C-contiguous.
bool check_layout(const SampleArray& a) {
    if (a.count == 0 || (PyArray_ISALIGNED(a.array) && PyArray_IS_C_CONTIGUOUS(a.array))) return true;
    if (a.nd == 2) {
        contiguity_error_2d();
    } else {
        contiguity_error_1d();
    }
    return false;
}

// The elements in memory order (rows one after another).
WriteSamples copy_array(const SampleArray& a) {
    const void* data = a.count > 0 ? PyArray_DATA(a.array) : nullptr;
    if (a.float32) {
        const auto* values = static_cast<const float*>(data);
        return WriteSamples{std::vector<float>(values, values + a.count)};
    }
    const auto* values = static_cast<const std::int16_t*>(data);
    return WriteSamples{std::vector<std::int16_t>(values, values + a.count)};
}

WriteSamples copy_bytes(PyObject* bytes) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) throw std::runtime_error("bytes without a buffer");
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data);
    return WriteSamples{std::vector<std::uint8_t>(begin, begin + size)};
}

}  // namespace

std::optional<WriteSamples> copy_write_samples(PyObject* samples, const char* type_error) {
    if (PyBytes_Check(samples)) return copy_bytes(samples);
    std::optional<SampleArray> array = sample_array(samples);
    if (!array) {
        raise(PyExc_TypeError, type_error);
        return std::nullopt;
    }
    if (!check_layout(*array)) return std::nullopt;
    return copy_array(*array);
}

PyObject* send_write_samples(SpeakerBridgeState& state, WriteSamples&& copy, const char* shape_text,
                             BlockingRegion* region) {
    if (!std::holds_alternative<std::vector<std::uint8_t>>(copy.buffer)) {
        const bool float32 = std::holds_alternative<std::vector<float>>(copy.buffer);
        if (!check_dtype_matches_format(state.float32, float32, float32 ? "float32" : "int16", shape_text))
            return nullptr;
    }
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    return send_block(state, std::move(copy), region);
}

PyObject* write_samples(SpeakerBridgeState& state, PyObject* samples) {
    // No stream: refuse before copying what may be a very large input.
    if (PyBytes_Check(samples)) {
        if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
        return send_write_samples(state, copy_bytes(samples), nullptr, nullptr);
    }
    std::optional<SampleArray> array = sample_array(samples);
    if (!array) return raise(PyExc_TypeError, kWriteTypeError);
    // The blocking bridge tests the dtype before the layout.
    const char* shape = array->nd == 1 ? "1-D" : "2-D";
    if (!check_dtype_matches_format(state.float32, array->float32, array->float32 ? "float32" : "int16", shape))
        return nullptr;
    if (!check_layout(*array)) return nullptr;
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    return send_write_samples(state, copy_array(*array), shape, nullptr);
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

bool convert_speaker_arguments(PyObject* args, PyObject* kwargs, std::unique_ptr<SpeakerBridgeState>& out,
                               const char* class_name) {
    Arguments<4> a;
    if (!a.match(class_name, args, kwargs, {"sample_rate", "channels", "format", "device"}, 3)) return false;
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

PyObject* drain_to_python(SpeakerBridgeState& state, BlockingRegion* region) {
    if (!state.playback) return named_exception("SpeakerStreamClosed", kNotRunning);
    UnlockedRegion own;
    if (!region) region = &own;
    Result<void> drained;
    {
        LeftRegion left(region);
        drained = state.playback->drain(region);
    }
    if (own.raised()) return nullptr;  // what is queued plays on
    if (!drained) return core_error_to_python(std::move(drained.error()));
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

// Marks a write or drain for its length. Its wait runs signal handlers on
// this thread, below the call and its exclusive borrow; a stop there halts
// the stream, and the stream is released here, once the wait no longer uses it.
class WaitingCall {
public:
    explicit WaitingCall(SpeakerObject* self) : self_(self) {
        self_->call_thread = PyThread_get_thread_ident();
        self_->in_call = true;
    }
    ~WaitingCall() {
        self_->in_call = false;
        if (std::exchange(self_->halted, false)) stop_playback(*self_->state);
    }
    WaitingCall(const WaitingCall&) = delete;
    WaitingCall& operator=(const WaitingCall&) = delete;

private:
    SpeakerObject* self_;
};

// Whether this is a signal handler run by the wait of this bridge's own
// write or drain, on the thread of that call.
bool handler_below_call(SpeakerObject* self) {
    return self->in_call && self->call_thread == PyThread_get_thread_ident() && UnlockedRegion::handling_signals();
}

// stop(), close() and __exit__: release the stream, if any. From a signal
// handler below this bridge's write or drain, halt it instead: the call ends
// as after a device error and releases the stream as it returns.
PyObject* stop_to_python(PyObject* self, PyObject* result) {
    SpeakerObject* speaker = as_speaker(self);
    if (handler_below_call(speaker)) {
        if (speaker->state->playback) {
            speaker->state->playback->halt();
            speaker->halted = true;
        }
        return Py_NewRef(result);
    }
    Borrow access = Borrow::exclusive(*speaker->flag);
    if (!access) return nullptr;
    stop_playback(*speaker->state);
    return Py_NewRef(result);
}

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
        if (!convert_speaker_arguments(args, kwargs, state, "SpeakerBridge")) return nullptr;
        PyObject* self = alloc_instance(type);
        if (!self) return nullptr;
        as_speaker(self)->state = state.release();
        as_speaker(self)->flag = new BorrowFlag();
        return self;
    });
}

void speaker_dealloc(PyObject* self) {
    dealloc_with(self, [&] {
        delete as_speaker(self)->state;
        delete as_speaker(self)->flag;
    });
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
        WaitingCall call(as_speaker(self));
        return out_of_memory_as_error([&] { return write_samples(*as_speaker(self)->state, a[0]); });
    });
}

PyObject* speaker_drain(PyObject* self, PyObject*) {
    return with_exclusive(self, [&](SpeakerBridgeState& s) {
        WaitingCall call(as_speaker(self));
        return drain_to_python(s, nullptr);
    });
}

PyObject* speaker_stop(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] { return stop_to_python(self, Py_None); });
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
        return stop_to_python(self, Py_False);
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
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(speaker_write)), METH_VARARGS | METH_KEYWORDS,
     "write($self, samples)\n--\n\n"},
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
