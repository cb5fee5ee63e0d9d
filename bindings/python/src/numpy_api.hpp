// NumPy's C API, imported lazily at first need (never at module import).
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vorlume_numpy_api
#ifndef VORLUME_NUMPY_IMPORT_UNIT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vorlume::py {

// Needs the interpreter lock. False with the import's exception set.
bool ensure_numpy();

}  // namespace vorlume::py
