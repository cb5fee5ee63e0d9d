/*
 * Turns the Python arguments shared by the capture and file bridges into engine values: a device
 * selector, a sample format, the thirteen source options and the denoise/high-pass choice. Each
 * parser either returns a value or sets a Python exception and returns an empty result, so callers
 * only check the return. Conversions that are tried in turn clear the error of a failed attempt
 * before trying the next, so only the final ValueError is left pending.
 */
#include "bridge_common.hpp"

#include "args.hpp"
#include "errors.hpp"
#include "pyutil.hpp"

namespace vorlume::py {

std::optional<DeviceSelector> parse_device_argument(PyObject* device) {
    if (device == nullptr || device == Py_None) return DeviceSelector::default_device();
    std::uint64_t index = 0;
    // Integers are tried first, so a value that passes to_u64 is never read as a name.
    if (to_u64(device, index)) return DeviceSelector::by_index(index);
    // Clears the failed integer conversion so the str attempt, or the final ValueError, starts
    // with no error pending.
    PyErr_Clear();
    if (PyUnicode_Check(device)) {
        std::string name;
        if (to_text(device, name)) return DeviceSelector::by_name(std::move(name));
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_ValueError, "device must be None, int, or str");
    return std::nullopt;
}

std::nullptr_t raise_value_quoting(const char* prefix, const std::string& value, const char* suffix) {
    const std::string text = prefix + value + suffix;
    // With "replace", bytes that are not valid UTF-8 become replacement characters rather than
    // failing the decode; if the message still cannot be built, nothing is raised here.
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (message) PyErr_SetObject(PyExc_ValueError, message.get());
    return nullptr;
}

std::optional<bool> parse_format(const std::string& format) {
    if (format == "int16") return false;
    if (format == "float32") return true;
    // Any other spelling, such as "Float32", raises InvalidFormat through the engine error path,
    // so the caller only sees nullopt.
    core_error_to_python(EngineError::invalid_format());
    return std::nullopt;
}

bool convert_source_options(PyObject* const* v, SourceOptions& out, bool bytes_paths) {
    // Picks one converter for all three path options; with bytes_paths, bytes are accepted for
    // model_path, ort_library_path and denoise_model_path alike.
    const auto to_path_kind = bytes_paths ? to_path_or_bytes : to_path;
    if (v[0] && !noted("vad", to_bool(v[0], out.vad))) return false;
    if (v[1] && !noted("vad_threshold", to_f32(v[1], out.vad_threshold))) return false;
    if (v[2] && !noted("vad_mode", to_text(v[2], out.vad_mode))) return false;
    if (v[3] && !noted("vad_holdoff", to_u32(v[3], out.vad_holdoff))) return false;
    // The optional slots are passed without a presence check; to_optional gets the slot as it is,
    // absent or not.
    if (!noted("model_path", to_optional(v[4], out.model_path, to_path_kind))) return false;
    if (v[5] && !noted("numpy", to_bool(v[5], out.numpy))) return false;
    if (!noted("ort_library_path", to_optional(v[6], out.ort_library_path, to_path_kind))) return false;
    if (!noted("denoise", to_optional(v[7], out.denoise, to_text))) return false;
    if (!noted("denoise_model_path", to_optional(v[8], out.denoise_model_path, to_path_kind))) return false;
    if (!noted("highpass", to_optional(v[9], out.highpass, to_i64))) return false;
    if (!noted("agc", to_optional(v[10], out.agc, to_i8))) return false;
    if (!noted("limiter", to_optional(v[11], out.limiter, to_f32))) return false;
    if (v[12] && !noted("dc_removal", to_bool(v[12], out.dc_removal))) return false;
    return true;
}

std::optional<ConditioningChoice> parse_conditioning(const std::optional<std::string>& denoise,
                                                     const std::optional<std::string>& denoise_model_path,
                                                     const std::optional<std::string>& ort_library_path,
                                                     const std::optional<std::int64_t>& highpass) {
    ConditioningChoice choice;
    // The denoise check runs before the highpass check, so with both wrong only the denoise error
    // is raised.
    if (denoise) {
        if (*denoise != "fastenhancer-t") {
            raise_value_quoting("denoise must be 'fastenhancer-t', got '", *denoise, "'");
            return std::nullopt;
        }
        if (!denoise_model_path) {
            PyErr_SetString(PyExc_ValueError, "denoise_model_path is required when denoise is set");
            return std::nullopt;
        }
        choice.denoise = true;
        // Both paths are copied only when denoise is set; without it they are dropped, matching
        // the "only with denoise" fields.
        choice.denoise_model_path = denoise_model_path;
        choice.ort_library_path = ort_library_path;
    }
    if (highpass) {
        // Only 80 and 100 map to a cutoff; highpass=90, for example, raises "highpass must be one
        // of: 80, 100; got 90", and an absent highpass leaves the cutoff Off.
        if (*highpass == 80) {
            choice.highpass = HighPassCutoff::Hz80;
        } else if (*highpass == 100) {
            choice.highpass = HighPassCutoff::Hz100;
        } else {
            PyErr_Format(PyExc_ValueError, "highpass must be one of: 80, 100; got %lld",
                         static_cast<long long>(*highpass));
            return std::nullopt;
        }
    }
    return choice;
}

}  // namespace vorlume::py
