/*
 * Exposes the extension module's definition to its init function.
 */
#pragma once
#include <Python.h>

namespace vorlume::py {
PyModuleDef* module_definition();
}
