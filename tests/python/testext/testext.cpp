// A test-only extension over the binding's shared machinery (exception
// registry, argument conversion, borrow flag, fault guard). Built beside the
// tests, never installed.
#include <Python.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "core/conditioning/stages.hpp"
#include "errors.hpp"
#include "info.hpp"
#include "numpy_api.hpp"
#include "pyutil.hpp"
#include "sample_conversion.hpp"
#include "types.hpp"

namespace vorlume::py {

// exec adds these to the module alongside the functions table below.
PyMethodDef* async_test_functions();  // async_hooks.cpp

namespace {

using Kind = EngineError::Kind;

// One representative error of the named variant; `path` fills path payloads.
bool sample_error(const std::string& name, const std::string& path, EngineError* out) {
    // Each call builds a fresh cause, so every variant that takes one gets its own.
    auto cause = [] { return EngineError::text_cause("cause text"); };
    // Maps the name to a kind by comparing it with kind_name for each index. A name matching no
    // index, or a kind without a case here, ends in false and leaves *out as it was.
    for (int i = 0; i < EngineError::kKindCount; ++i) {
        const auto kind = static_cast<Kind>(i);
        if (name != EngineError::kind_name(kind)) continue;
        switch (kind) {
            case Kind::SampleRateOutOfRange: *out = EngineError::sample_rate_out_of_range(); return true;
            case Kind::ChannelsOutOfRange: *out = EngineError::channels_out_of_range(); return true;
            case Kind::MultichannelNotSupported: *out = EngineError::multichannel_not_supported(); return true;
            case Kind::FramesPerBufferOutOfRange: *out = EngineError::frames_per_buffer_out_of_range(); return true;
            case Kind::AgcTargetOutOfRange: *out = EngineError::agc_target_out_of_range(); return true;
            case Kind::LimiterCeilingOutOfRange: *out = EngineError::limiter_ceiling_out_of_range(); return true;
            case Kind::InvalidFormat: *out = EngineError::invalid_format(); return true;
            case Kind::MicrophoneNotFound: *out = EngineError::microphone_not_found("query"); return true;
            case Kind::SpeakerNotFound: *out = EngineError::speaker_not_found("query"); return true;
            case Kind::MultipleDevicesMatch: *out = EngineError::multiple_devices_match("q", "list"); return true;
            case Kind::DeviceIndexOutOfRange: *out = EngineError::device_index_out_of_range(); return true;
            case Kind::NoMicrophoneFound: *out = EngineError::no_microphone_found(); return true;
            case Kind::NoSpeakerFound: *out = EngineError::no_speaker_found(); return true;
            case Kind::DeviceEnumerationFailed: *out = EngineError::device_enumeration_failed("detail"); return true;
            case Kind::StreamOpenFailed: *out = EngineError::stream_open_failed("detail"); return true;
            case Kind::StreamStartFailed: *out = EngineError::stream_start_failed("detail"); return true;
            case Kind::MicrophoneStreamClosed: *out = EngineError::microphone_stream_closed(); return true;
            case Kind::SpeakerStreamClosed: *out = EngineError::speaker_stream_closed(); return true;
            case Kind::DeviceFailed: *out = EngineError::device_failed(cause()); return true;
            case Kind::ResamplerUnsupported: *out = EngineError::resampler_unsupported(0, 16000); return true;
            case Kind::VadSampleRateUnsupported: *out = EngineError::vad_sample_rate_unsupported(44100); return true;
            case Kind::VadThresholdOutOfRange: *out = EngineError::vad_threshold_out_of_range(2.0f); return true;
            case Kind::FileReadFailed: *out = EngineError::file_read_failed(path, OsError::from_errno(2)); return true;
            case Kind::WavInvalid: *out = EngineError::wav_invalid("reason text"); return true;
            case Kind::VadNotConfigured: *out = EngineError::vad_not_configured(); return true;
            case Kind::OrtInitFailed: *out = EngineError::ort_init_failed(cause()); return true;
            case Kind::OrtLoadFailed: *out = EngineError::ort_load_failed(path, cause()); return true;
            case Kind::OrtPathInvalid: *out = EngineError::ort_path_invalid(path, "reason text"); return true;
            case Kind::OrtSessionBuildFailed: *out = EngineError::ort_session_build_failed(cause()); return true;
            case Kind::OrtThreadsConfigFailed: *out = EngineError::ort_threads_config_failed(cause()); return true;
            case Kind::VadModelLoadFailed: *out = EngineError::vad_model_load_failed(path, cause()); return true;
            case Kind::ModelLoadFailed: *out = EngineError::model_load_failed(path, cause()); return true;
            case Kind::OrtInferenceFailed: *out = EngineError::ort_inference_failed(cause()); return true;
            case Kind::OrtTensorCreateFailed:
                *out = EngineError::ort_tensor_create_failed("input", cause());
                return true;
            case Kind::OrtTensorExtractFailed:
                *out = EngineError::ort_tensor_extract_failed("output", cause());
                return true;
            case Kind::ForkAfterOrtInit: *out = EngineError::fork_after_ort_init(1, 2); return true;
            case Kind::OnnxBackendFailed: *out = EngineError::onnx_backend_failed("ort", cause()); return true;
        }
    }
    return false;
}

// name is required and path is optional, defaulting to a fixed model path. The error starts as a
// placeholder, which sample_error overwrites when it knows the name. The result is what
// core_error_to_python makes of that error.
PyObject* raise_engine_error(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<2> a;
        if (!a.match("raise_engine_error", args, kwargs, {"name", "path"}, 1)) return nullptr;
        std::string name;
        std::string path = "/tmp/model.onnx";
        if (!noted("name", to_text(a[0], name))) return nullptr;
        // a[1] is checked for null before conversion, because the path may be left out.
        if (a[1] && !noted("path", to_path_or_bytes(a[1], path))) return nullptr;
        EngineError error = EngineError::vad_not_configured();
        if (!sample_error(name, path, &error)) return raise(PyExc_ValueError, "unknown variant");
        return core_error_to_python(std::move(error));
    });
}

// Lists kind_name for every index below kKindCount in order, so a test can pass each name back to
// raise_engine_error. On a failed append the Ref drops the partly built list.
PyObject* variant_names(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return nullptr;
        for (int i = 0; i < EngineError::kKindCount; ++i) {
            Ref name = Ref::steal(PyUnicode_FromString(EngineError::kind_name(static_cast<Kind>(i))));
            if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
        }
        return list.release();
    });
}

// Both arguments are required, and the exception class is chosen by name through named_exception.
PyObject* raise_named(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<2> a;
        if (!a.match("raise_named", args, kwargs, {"name", "message"}, 2)) return nullptr;
        std::string name, message;
        if (!noted("name", to_text(a[0], name)) || !noted("message", to_text(a[1], message))) return nullptr;
        return named_exception(name.c_str(), message.c_str());
    });
}

// An empty optional gives None. Otherwise the text comes back as bytes, not str, as a new
// reference.
PyObject* text_or_none(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return PyBytes_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
}

// A member with one parameter of every kind, returning what it converted.
PyObject* convert(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<10> a;
        if (!a.match("convert", args, kwargs,
                     {"sample_rate", "channels", "threshold", "mode", "model_path", "flag", "agc", "timeout_ms",
                      "highpass", "file_path"},
                     1))
            return nullptr;
        std::uint32_t sample_rate = 0;
        std::uint16_t channels = 1;
        float threshold = 0.5f;
        std::string mode = "silero";
        std::optional<std::string> model_path;
        bool flag = false;
        std::optional<std::int8_t> agc;
        std::optional<std::uint64_t> timeout_ms;
        std::optional<std::int64_t> highpass;
        std::optional<std::string> file_path;
        if (!noted("sample_rate", to_u32(a[0], sample_rate))) return nullptr;
        if (a[1] && !noted("channels", to_u16(a[1], channels))) return nullptr;
        if (a[2] && !noted("threshold", to_f32(a[2], threshold))) return nullptr;
        if (a[3] && !noted("mode", to_text(a[3], mode))) return nullptr;
        if (!noted("model_path", to_optional(a[4], model_path, to_path))) return nullptr;
        if (a[5] && !noted("flag", to_bool(a[5], flag))) return nullptr;
        if (!noted("agc", to_optional(a[6], agc, to_i8))) return nullptr;
        if (!noted("timeout_ms", to_optional(a[7], timeout_ms, to_u64))) return nullptr;
        if (!noted("highpass", to_optional(a[8], highpass, to_i64))) return nullptr;
        if (!noted("file_path", to_optional(a[9], file_path, to_path_or_bytes))) return nullptr;
        // A failed PyLong or bytes creation leaves a null Ref, and the single check below catches
        // all five.
        Ref agc_obj = agc ? Ref::steal(PyLong_FromLong(*agc)) : Ref::borrow(Py_None);
        Ref timeout_obj = timeout_ms ? Ref::steal(PyLong_FromUnsignedLongLong(*timeout_ms)) : Ref::borrow(Py_None);
        Ref highpass_obj = highpass ? Ref::steal(PyLong_FromLongLong(*highpass)) : Ref::borrow(Py_None);
        Ref model_obj = Ref::steal(text_or_none(model_path));
        Ref file_obj = Ref::steal(text_or_none(file_path));
        if (!agc_obj || !timeout_obj || !highpass_obj || !model_obj || !file_obj) return nullptr;
        // k, H and d take the rate, channels and threshold; s# takes the mode with its length. The
        // six O items gain their own references, so the Refs may release theirs afterwards.
        return Py_BuildValue("(kHds#OOOOOO)", static_cast<unsigned long>(sample_rate), channels,
                             static_cast<double>(threshold), mode.data(), static_cast<Py_ssize_t>(mode.size()),
                             model_obj.get(), flag ? Py_True : Py_False, agc_obj.get(), timeout_obj.get(),
                             highpass_obj.get(), file_obj.get());
    });
}

// chunk(values, float32, channels, as_array): the read direction of a chunk.
PyObject* chunk(PyObject*, PyObject* args) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* values = nullptr;
        int float32 = 0, as_array = 0;
        unsigned int channels = 1;
        if (!PyArg_ParseTuple(args, "OpIp", &values, &float32, &channels, &as_array)) return nullptr;
        Ref seq = Ref::steal(PySequence_Fast(values, "values must be a sequence"));
        if (!seq) return nullptr;
        std::vector<float> samples;
        const Py_ssize_t n = PySequence_Size(seq.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref item = Ref::steal(PySequence_GetItem(seq.get(), i));
            float v = 0;
            if (!item || !to_f32(item.get(), v)) return nullptr;
            samples.push_back(v);
        }
        if (!as_array) return samples_to_bytes(samples, float32 != 0);
        return chunk_to_ndarray(std::move(samples), float32 != 0, static_cast<std::uint16_t>(channels));
    });
}

// An entry of a stage's parameter dict; absent is a KeyError.
template <typename T, typename Convert>
bool stage_param(PyObject* params, const char* key, T& out, Convert convert) {
    PyObject* value = PyDict_GetItemString(params, key);
    if (!value) {
        PyErr_SetString(PyExc_KeyError, key);
        return false;
    }
    return noted(key, convert(value, out));
}

// One stage of the conditioning chain built from `params`, as the pipeline
// builds it (the rate becomes fs as a 32-bit float).
std::unique_ptr<ConditioningStage> make_stage(const std::string& name, PyObject* params) {
    // Unknown names are rejected before the count check, so a wrong name is reported as such
    // whatever the dict holds.
    if (name != "downmix" && name != "dc" && name != "highpass" && name != "agc" && name != "limiter")
        return raise(PyExc_ValueError, "unknown stage");
    // Each stage takes exactly its own keys, so a misspelt one cannot pass unseen.
    const Py_ssize_t wanted = name == "downmix" ? 1 : name == "dc" ? 0 : 2;
    if (PyDict_Size(params) != wanted) return raise(PyExc_ValueError, "wrong number of stage parameters");
    std::uint32_t rate = 0;
    if (name == "downmix") {
        std::uint16_t channels = 0;
        if (!stage_param(params, "channels", channels, to_u16)) return nullptr;
        return std::make_unique<DownmixStage>(channels);
    }
    if (name == "dc") return std::make_unique<DcRemoval>();
    if (name == "highpass") {
        std::uint16_t corner = 0;
        if (!stage_param(params, "corner", corner, to_u16) || !stage_param(params, "rate", rate, to_u32))
            return nullptr;
        // Checked before the cast, so only 0 or 1 ever reach HighPassCutoff.
        if (corner > 1) return raise(PyExc_ValueError, "corner must be 0 (80 Hz) or 1 (100 Hz)");
        // The rate becomes a float here, just as fs does in the reference stages, so both round a
        // large rate the same way.
        return std::make_unique<HighPassFilter>(static_cast<HighPassCutoff>(corner), static_cast<float>(rate));
    }
    if (name == "agc") {
        std::int8_t target_db = 0;
        if (!stage_param(params, "target_db", target_db, to_i8) || !stage_param(params, "rate", rate, to_u32))
            return nullptr;
        return std::make_unique<AutomaticGainControl>(target_db, static_cast<float>(rate));
    }
    // Every other name has returned by now, so only limiter reaches this point.
    float ceiling_db = 0.0f;
    if (!stage_param(params, "ceiling_db", ceiling_db, to_f32) || !stage_param(params, "rate", rate, to_u32))
        return nullptr;
    return std::make_unique<Limiter>(ceiling_db, static_cast<float>(rate));
}

// run_stage(name, params, samples, blocks): builds the stage, feeds the
// samples (little-endian float32 bytes, or a sequence of numbers) in blocks of
// the given sizes, flushes, and returns all output as float32 bytes.
PyObject* run_stage(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<4> a;
        if (!a.match("run_stage", args, kwargs, {"name", "params", "samples", "blocks"}, 4)) return nullptr;
        std::string name;
        if (!noted("name", to_text(a[0], name))) return nullptr;
        if (!PyDict_Check(a[1])) return raise(PyExc_TypeError, "params must be a dict");
        std::vector<float> samples;
        if (PyBytes_Check(a[2])) {
            char* data = nullptr;
            Py_ssize_t size = 0;
            if (PyBytes_AsStringAndSize(a[2], &data, &size) < 0) return nullptr;
            if (size % 4 != 0) return raise(PyExc_ValueError, "samples must be whole float32 values");
            samples.resize(static_cast<std::size_t>(size) / 4);
            std::memcpy(samples.data(), data, static_cast<std::size_t>(size));
        } else {
            Ref seq = Ref::steal(PySequence_Fast(a[2], "samples must be bytes or a sequence"));
            if (!seq) return nullptr;
            const Py_ssize_t n = PySequence_Size(seq.get());
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref item = Ref::steal(PySequence_GetItem(seq.get(), i));
                float v = 0;
                if (!item || !noted("samples", to_f32(item.get(), v))) return nullptr;
                samples.push_back(v);
            }
        }
        Ref blocks = Ref::steal(PySequence_Fast(a[3], "blocks must be a sequence"));
        if (!blocks) return nullptr;
        std::vector<std::size_t> sizes;
        std::size_t total = 0;
        const Py_ssize_t nblocks = PySequence_Size(blocks.get());
        for (Py_ssize_t i = 0; i < nblocks; ++i) {
            Ref item = Ref::steal(PySequence_GetItem(blocks.get(), i));
            std::uint64_t size = 0;
            if (!item || !noted("blocks", to_u64(item.get(), size))) return nullptr;
            sizes.push_back(static_cast<std::size_t>(size));
            total += static_cast<std::size_t>(size);
        }
        // Sizes such as [3, 0, 7] for 10 samples are accepted, and a zero size passes an empty
        // span.
        if (total != samples.size()) return raise(PyExc_ValueError, "blocks must add up to the sample count");

        std::unique_ptr<ConditioningStage> stage = make_stage(name, a[1]);
        if (!stage) return nullptr;
        std::vector<float> out;
        std::span<const float> rest(samples);
        for (std::size_t size : sizes) {
            // Because the sizes sum to the sample count and are consumed in order, first(size)
            // never runs past rest. All output accumulates in one vector across calls.
            if (!stage->process(rest.first(size), out)) return raise(PyExc_RuntimeError, "process failed");
            rest = rest.subspan(size);
        }
        // Flushing after the last block appends whatever the stage still holds, so the output
        // reflects the whole run.
        if (!stage->flush(out)) return raise(PyExc_RuntimeError, "flush failed");
        return samples_to_bytes(out, true);
    });
}

// "ppss" takes two truth values and two strings. None means the check passed; otherwise the
// check's error is passed up by returning null.
PyObject* check_dtype(PyObject*, PyObject* args) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        int cfg = 0, arr = 0;
        const char *dtype = nullptr, *shape = nullptr;
        if (!PyArg_ParseTuple(args, "ppss", &cfg, &arr, &dtype, &shape)) return nullptr;
        if (!check_dtype_matches_format(cfg != 0, arr != 0, dtype, shape)) return nullptr;
        Py_RETURN_NONE;
    });
}

// device_info(input, index, name, id, channels, rate, is_default)
PyObject* device_info(PyObject*, PyObject* args) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        int input = 0, is_default = 0;
        unsigned long long index = 0;
        const char *name = nullptr, *id = nullptr;
        unsigned int channels = 0, rate = 0;
        if (!PyArg_ParseTuple(args, "pKssIIp", &input, &index, &name, &id, &channels, &rate, &is_default))
            return nullptr;
        DeviceInfo info{name, id, index, rate, static_cast<std::uint16_t>(channels), is_default != 0};
        return input ? new_microphone_info(std::move(info)) : new_speaker_info(std::move(info));
    });
}

PyObject* version_info(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, []() -> PyObject* { return new_version_info(); });
}

// The throw happens inside guarded, which lets a test see how a C++ exception reaches Python.
// Non-text input instead returns to_text's own error.
PyObject* fault(PyObject*, PyObject* arg) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        std::string message;
        if (!to_text(arg, message)) return nullptr;
        throw std::runtime_error(message);
    });
}

// An object with a borrow flag whose members call back into Python while
// they hold access, so nested calls show conflicts.
struct Borrowable {
    PyObject_HEAD
    BorrowFlag* flag;
};

PyObject* borrowable_new(PyTypeObject* type, PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        auto* self = reinterpret_cast<Borrowable*>(alloc_instance(type));
        if (!self) return nullptr;
        self->flag = new BorrowFlag();
        return reinterpret_cast<PyObject*>(self);
    });
}

void borrowable_dealloc(PyObject* self) {
    delete reinterpret_cast<Borrowable*>(self)->flag;
    free_instance(self);
}

// The Borrow lives until the lambda returns, so the callback runs while access is held. A nested
// exclusive call on the same object inside a shared callback therefore meets a held flag. A
// refused borrow returns null without calling back.
template <bool Exclusive>
PyObject* with_access(PyObject* self, PyObject* callback) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        BorrowFlag& flag = *reinterpret_cast<Borrowable*>(self)->flag;
        Borrow access = Exclusive ? Borrow::exclusive(flag) : Borrow::shared(flag);
        if (!access) return nullptr;
        return PyObject_CallNoArgs(callback);
    });
}

// Each method takes the callback as its single argument.
PyMethodDef borrowable_methods[] = {
    {"shared", with_access<false>, METH_O, nullptr},
    {"exclusive", with_access<true>, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot borrowable_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(borrowable_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(borrowable_dealloc)},
    {Py_tp_methods, borrowable_methods},
    {0, nullptr},
};
// The fields are the name, the basic size, an item size of 0 and the default flags.
PyType_Spec borrowable_spec = {"vorlume._vorlume_testext.Borrowable", sizeof(Borrowable), 0, Py_TPFLAGS_DEFAULT,
                               borrowable_slots};
// Starts null; exec passes it to type_once to obtain the Borrowable type.
std::atomic<PyObject*> borrowable_type{nullptr};

// NumPy array data that cannot be allocated, as when memory runs out.
void* no_malloc(void*, std::size_t) { return nullptr; }
// Every allocation path reports failure, but free still releases real pointers, so arrays made
// before the switch can be freed.
void* no_calloc(void*, std::size_t, std::size_t) { return nullptr; }
void* no_realloc(void*, void*, std::size_t) { return nullptr; }
void plain_free(void*, void* p, std::size_t) { std::free(p); }
// The fields are the handler's name, version 1 and an allocator with a null context.
PyDataMem_Handler no_memory_handler = {
    "vorlume_testext_no_memory", 1, {nullptr, no_malloc, no_calloc, no_realloc, plain_free}};

// fail_array_data(on): while on, NumPy allocates no array data in the
// current context; off restores the default allocator.
PyObject* fail_array_data(PyObject*, PyObject* arg) {
    // NumPy's handler is held per context, so switching it affects only the current context.
    // Passing null restores the default, and the previous handler's capsule returned by
    // PyDataMem_SetHandler is dropped by its Ref.
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const int on = PyObject_IsTrue(arg);
        if (on < 0 || !ensure_numpy()) return nullptr;
        Ref handler;
        if (on) {
            handler = Ref::steal(PyCapsule_New(&no_memory_handler, "mem_handler", nullptr));
            if (!handler) return nullptr;
        }
        Ref previous = Ref::steal(PyDataMem_SetHandler(handler.get()));
        // A null previous handler means the switch failed with an error already set.
        if (!previous) return nullptr;
        Py_RETURN_NONE;
    });
}

// Keyword-taking functions are cast through void(*)() to PyCFunction because their signature has a
// third parameter; the last entry is the sentinel.
PyMethodDef functions[] = {
    {"raise_engine_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_engine_error)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"raise_named", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(raise_named)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"convert", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(convert)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"variant_names", variant_names, METH_NOARGS, nullptr},
    {"fault", fault, METH_O, nullptr},
    {"chunk", chunk, METH_VARARGS, nullptr},
    {"device_info", device_info, METH_VARARGS, nullptr},
    {"version_info", version_info, METH_NOARGS, nullptr},
    {"check_dtype", check_dtype, METH_VARARGS, nullptr},
    {"fail_array_data", fail_array_data, METH_O, nullptr},
    {"run_stage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_stage)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Runs once per module object. It adds the async functions, makes the Borrowable type, and adds it
// with a new reference, since PyModule_AddObjectRef does not steal one.
int exec(PyObject* module) {
    return guarded<int>(-1, [&]() -> int {
        if (PyModule_AddFunctions(module, async_test_functions()) < 0) return -1;
        PyTypeObject* type = type_once(borrowable_type, &borrowable_spec);
        if (!type) return -1;
        return PyModule_AddObjectRef(module, "Borrowable", reinterpret_cast<PyObject*>(type));
    });
}

// The exec slot asks for multi-phase initialisation, so exec runs after the module object exists.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec)}, {0, nullptr}};
// A size of 0 means the module keeps no per-module state.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_vorlume_testext", "", 0, functions, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace vorlume::py

// PyModuleDef_Init returns the definition itself; Python then creates the module and runs exec.
PyMODINIT_FUNC PyInit__vorlume_testext(void) { return PyModuleDef_Init(&vorlume::py::definition); }
