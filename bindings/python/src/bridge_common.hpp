// Pieces the bridge classes share.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/audio/devices.hpp"
#include "core/conditioning/conditioning_stage.hpp"

namespace vorlume::py {

// None (or absent) selects the default device, an unsigned 64-bit int (or
// __index__ object) an index, a str a name fragment; anything else raises
// ValueError "device must be None, int, or str".
std::optional<DeviceSelector> parse_device_argument(PyObject* device);

// "int16" or "float32", byte for byte; anything else raises InvalidFormat.
// Gives whether the format is float32.
std::optional<bool> parse_format(const std::string& format);

// ValueError whose message is `prefix`, the whole of `value` and `suffix`;
// a value holding a NUL byte is quoted in full, not cut at the NUL.
std::nullptr_t raise_value_quoting(const char* prefix, const std::string& value, const char* suffix);

// The voice-activity and conditioning options the capture and file bridges
// take, in their parameter order.
struct SourceOptions {
    bool vad = false;
    float vad_threshold = 0.5f;
    std::string vad_mode = "silero";
    std::uint32_t vad_holdoff = 0;
    std::optional<std::string> model_path;
    bool numpy = false;
    std::optional<std::string> ort_library_path;
    std::optional<std::string> denoise;
    std::optional<std::string> denoise_model_path;
    std::optional<std::int64_t> highpass;
    std::optional<std::int8_t> agc;
    std::optional<float> limiter;
    bool dc_removal = false;
};

#define VORLUME_SOURCE_OPTION_NAMES                                                                          \
    "vad", "vad_threshold", "vad_mode", "vad_holdoff", "model_path", "numpy", "ort_library_path", "denoise", \
        "denoise_model_path", "highpass", "agc", "limiter", "dc_removal"

// Converts the 13 values `v` points at, in parameter order; an absent value
// (nullptr) keeps its default. The first failure carries its parameter's note.
// With `bytes_paths` the three paths may also be bytes (the file bridge);
// otherwise their path form must be a str (the microphone bridges).
bool convert_source_options(PyObject* const* v, SourceOptions& out, bool bytes_paths);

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
