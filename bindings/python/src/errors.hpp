// The road of every failure out of vorlume: the exception classes come from
// the Python module vorlume.exceptions, read at the first failure.
#pragma once

#include <Python.h>

#include "core/engine_error.hpp"

namespace vorlume::py {

// The 43 class names read from vorlume.exceptions, in order.
extern const char* const kExceptionClassNames[43];

class ExceptionRegistry {
public:
    // Needs the interpreter lock. A new reference to the class, or nullptr
    // with the registry's exception set.
    static PyObject* lookup(const char* name);
};

// Sets the registered class `name` with `message` as its one argument
// (created lazily by the interpreter). Always returns nullptr.
std::nullptr_t named_exception(const char* name, const char* message);

// Consumes the engine error and sets its Python exception. Always returns nullptr.
std::nullptr_t core_error_to_python(EngineError error);

// The Python class name an engine error is raised as.
const char* exception_class_name(const EngineError& error);

}  // namespace vorlume::py
