/*
 * Builds the `_vorlume` extension module through multi-phase initialization. The single exec slot
 * runs `module_exec`, which registers the info types, the blocking and asyncio bridge types and
 * two test functions. Each one is added both as a module attribute and as an entry in `__all__`,
 * in the order it is registered. Registration stops at the first step that fails, and the
 * exception that step set is what the import raises.
 */
#include "module.hpp"

#include "async_microphone.hpp"
#include "async_speaker.hpp"
#include "awaitable.hpp"
#include "file_bridge.hpp"
#include "info.hpp"
#include "microphone_bridge.hpp"
#include "numpy_api.hpp"
#include "pyutil.hpp"
#include "speaker_bridge.hpp"

namespace vorlume::py {
namespace {

// Imports NumPy on first use, then returns a fresh 1-D int16 array holding 0, 1, 2, 3, 4. This
// exercises the lazy NumPy path without any audio device.
PyObject* numpy_smoke(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, []() -> PyObject* {
        if (!ensure_numpy()) return nullptr;
        npy_intp dims[1] = {5};
        PyObject* array = PyArray_SimpleNew(1, dims, NPY_INT16);
        if (!array) return nullptr;
        auto* data = static_cast<npy_int16*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
        for (npy_int16 i = 0; i < 5; ++i) data[i] = i;
        return array;
    });
}

PyMethodDef numpy_smoke_def = {"_numpy_smoke", numpy_smoke, METH_NOARGS, "_numpy_smoke()\n--\n\n"};

// Appends `name` to the module's __all__ (made on first use), then sets it.
int add_public(PyObject* module, const char* name, PyObject* value) {
    // A failure other than AttributeError propagates with its exception set. A missing `__all__`
    // is created as an empty list on first use. Example: after `module_exec`, `__all__` begins
    // with "VersionInfo", "MicrophoneInfo", "SpeakerInfo".
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    // `PyModule_AddObjectRef` takes its own reference, so the caller's Ref can still release its
    // own.
    return PyModule_AddObjectRef(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
    // The module name string becomes the function's `__module__`, which matches the dotted prefix
    // used in the type specs.
    Ref module_name = Ref::steal(PyUnicode_FromString("vorlume._vorlume"));
    if (!module_name) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn) return -1;
    return add_public(module, def->ml_name, fn.get());
}

int add_type(PyObject* module, const char* name, PyTypeObject* type) {
    // A null type means creating it already failed with the exception set, so -1 just carries that
    // failure on.
    if (!type) return -1;
    return add_public(module, name, reinterpret_cast<PyObject*>(type));
}

int module_exec(PyObject* module) {
    return guarded<int>(-1, [&]() -> int {
        if (add_type(module, "VersionInfo", version_info_type()) < 0) return -1;
        if (add_type(module, "MicrophoneInfo", microphone_info_type()) < 0) return -1;
        if (add_type(module, "SpeakerInfo", speaker_info_type()) < 0) return -1;
        if (add_type(module, "MicrophoneBridge", microphone_bridge_type()) < 0) return -1;
        if (add_type(module, "SpeakerBridge", speaker_bridge_type()) < 0) return -1;
        if (add_type(module, "FileBridge", file_bridge_type()) < 0) return -1;
        if (add_type(module, "AsyncMicrophoneBridge", async_microphone_bridge_type()) < 0) return -1;
        if (add_type(module, "AsyncSpeakerBridge", async_speaker_bridge_type()) < 0) return -1;
        if (add_function(module, async_smoke_def()) < 0) return -1;
        // The exit hook is registered between the two function registrations. A failure here stops
        // before `_numpy_smoke` is added.
        if (!register_exit_hook()) return -1;
        if (add_function(module, &numpy_smoke_def) < 0) return -1;
        return 0;
    });
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};
// `m_size` is 0, so the module keeps no per-module state, and the only slot is the exec step.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_vorlume", "", 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

// Hands the static definition to the init function, which passes it to `PyModuleDef_Init`.
PyModuleDef* module_definition() { return &definition; }

}  // namespace vorlume::py
