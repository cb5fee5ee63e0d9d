// Pieces the bridge classes share.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "core/conditioning_stage.hpp"
#include "core/devices.hpp"

namespace vorlume::py {

// None (or absent) selects the default device, an unsigned 64-bit int (or
// __index__ object) an index, a str a name fragment; anything else raises
// ValueError "device must be None, int, or str".
std::optional<DeviceSelector> parse_device_argument(PyObject* device);

// "int16" or "float32", byte for byte; anything else raises InvalidFormat.
// Gives whether the format is float32.
std::optional<bool> parse_format(const std::string& format);


// The noise-suppression and high-pass choices the capture and file bridges
// share: `denoise` must be "fastenhancer-t" and come with a model path,
// `highpass` must be 80 or 100. ValueError otherwise (nullopt).
struct ConditioningChoice {
    bool denoise = false;
    std::optional<std::string> denoise_model_path;  // only with denoise
    std::optional<std::string> ort_library_path;    // only with denoise
    HighPassCutoff highpass = HighPassCutoff::Off;
};
std::optional<ConditioningChoice> parse_conditioning(const std::optional<std::string>& denoise,
                                                     const std::optional<std::string>& denoise_model_path,
                                                     const std::optional<std::string>& ort_library_path,
                                                     const std::optional<std::int64_t>& highpass);

}  // namespace vorlume::py
