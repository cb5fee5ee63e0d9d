#include "pyutil.hpp"

#include <atomic>
#include <cstdio>

namespace vorlume::py {

int& gil_depth() {
    thread_local int depth = 0;
    return depth;
}

PyObject* internal_fault_class() {
    // Made under the interpreter lock; a concurrent maker can only run while
    // we are inside Python, so compare-and-set keeps exactly one.
    static std::atomic<PyObject*> cls{nullptr};
    PyObject* existing = cls.load(std::memory_order_acquire);
    if (existing) return existing;
    PyObject* made = PyErr_NewExceptionWithDoc(
        "vorlume._vorlume.InternalFault",
        "An invariant of vorlume broke at run time. This is a bug in vorlume, not in the calling program.",
        PyExc_BaseException, nullptr);
    if (!made) return nullptr;
    if (!cls.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return existing;
    }
    return made;
}

void raise_internal_fault(const char* what) {
    std::fprintf(stderr, "vorlume: internal fault: %s\n", what);
    PyObject* cls = internal_fault_class();
    if (!cls) return;  // the class itself failed; that exception is set
    PyErr_SetString(cls, what);
}

void add_processing_note(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    std::string note = std::string("while processing '") + name + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (!r) {
        // Keep the original failure; the note is secondary.
        PyErr_Clear();
    }
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
}

}  // namespace vorlume::py
