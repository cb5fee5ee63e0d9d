#include "module.hpp"

namespace vorlume::py {
namespace {
int module_exec(PyObject*) { return 0; }
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(module_exec)}, {0, nullptr}};
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_vorlume", "", 0, nullptr, slots, nullptr, nullptr, nullptr};
}  // namespace
PyModuleDef* module_definition() { return &definition; }
}  // namespace vorlume::py
