#include <Python.h>

#include "module.hpp"

PyMODINIT_FUNC PyInit__vorlume(void) { return PyModuleDef_Init(vorlume::py::module_definition()); }
