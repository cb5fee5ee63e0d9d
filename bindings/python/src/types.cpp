/*
 * Creates each heap type once per process, and allocates and frees instances through their type's
 * own slots.
 */
#include "types.hpp"

namespace vorlume::py {

PyTypeObject* type_once(std::atomic<PyObject*>& slot, PyType_Spec* spec) {
    PyObject* existing = slot.load(std::memory_order_acquire);
    if (existing) return reinterpret_cast<PyTypeObject*>(existing);
    PyObject* made = PyType_FromSpec(spec);
    if (!made) return nullptr;
    // On failure, `existing` now holds the type another thread stored first; ours is dropped and
    // theirs is returned.
    if (!slot.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return reinterpret_cast<PyTypeObject*>(existing);
    }
    return reinterpret_cast<PyTypeObject*>(made);  // kept for the life of the process
}

void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    tp_free(self);
    // An instance of a heap type holds a reference to its type, which is dropped only after the
    // memory is freed.
    Py_DECREF(type);
}

PyObject* alloc_instance(PyTypeObject* type) {
    auto tp_alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return tp_alloc(type, 0);
}

}  // namespace vorlume::py
