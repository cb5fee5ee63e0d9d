#include "bridge_common.hpp"

#include "args.hpp"
#include "errors.hpp"

namespace vorlume::py {

std::optional<DeviceSelector> parse_device_argument(PyObject* device) {
    if (device == nullptr || device == Py_None) return DeviceSelector::default_device();
    std::uint64_t index = 0;
    if (to_u64(device, index)) return DeviceSelector::by_index(index);
    PyErr_Clear();
    if (PyUnicode_Check(device)) {
        std::string name;
        if (to_text(device, name)) return DeviceSelector::by_name(std::move(name));
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_ValueError, "device must be None, int, or str");
    return std::nullopt;
}

std::optional<bool> parse_format(const std::string& format) {
    if (format == "int16") return false;
    if (format == "float32") return true;
    core_error_to_python(EngineError::invalid_format());
    return std::nullopt;
}

}  // namespace vorlume::py
