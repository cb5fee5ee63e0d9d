// Heap types made once per process from their specs.
#pragma once

#include <Python.h>

#include <cxxabi.h>
#include <atomic>

namespace vorlume::py {

// Gives a borrowed reference to the type, making it on first need. The type's
// creation may run Python code (and let another thread in); the loser of a
// race drops its copy, so no C++ lock is held across it.
PyTypeObject* type_once(std::atomic<PyObject*>& slot, PyType_Spec* spec);

// The common tail of a dealloc slot: free the object through its type, then
// drop the instance's reference to its heap type.
void free_instance(PyObject* self);

// A dealloc slot's frame: `release` frees the object's record; a fault there
// is reported as unraisable and never propagates; then the object is freed.
template <typename F>
void dealloc_with(PyObject* self, F&& release) {
    try {
        release();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        PyErr_WriteUnraisable(self);
    }
    free_instance(self);
}

// Allocates an instance through the type's own allocator.
PyObject* alloc_instance(PyTypeObject* type);

}  // namespace vorlume::py
