#include <Python.h>

#include <atomic>

#include "core/models/ort_runtime.hpp"
#include "module.hpp"

PyMODINIT_FUNC PyInit__vorlume(void) {
    // Model runs on threads the interpreter does not stop must be over before
    // exit() destroys the runtime's statics; the interpreter's own exit comes
    // first.
    static std::atomic<bool> hooked{false};
    if (!hooked.exchange(true)) Py_AtExit(vorlume::close_model_runs);
    return PyModuleDef_Init(vorlume::py::module_definition());
}
