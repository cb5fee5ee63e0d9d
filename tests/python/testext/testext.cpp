#include <Python.h>
namespace {
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_vorlume_testext", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}
PyMODINIT_FUNC PyInit__vorlume_testext(void) { return PyModuleDef_Init(&definition); }
