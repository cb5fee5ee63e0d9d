// Pieces the bridge classes share.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "core/devices.hpp"

namespace vorlume::py {

// None (or absent) selects the default device, an unsigned 64-bit int (or
// __index__ object) an index, a str a name fragment; anything else raises
// ValueError "device must be None, int, or str".
std::optional<DeviceSelector> parse_device_argument(PyObject* device);

// "int16" or "float32", byte for byte; anything else raises InvalidFormat.
// Gives whether the format is float32.
std::optional<bool> parse_format(const std::string& format);


}  // namespace vorlume::py
