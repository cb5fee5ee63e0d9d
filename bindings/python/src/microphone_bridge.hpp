// MicrophoneBridge, and the pieces its asyncio twin shares with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/microphone.hpp"

namespace vorlume::py {

PyTypeObject* microphone_bridge_type();

// The constructor's arguments after conversion.
struct MicrophoneArguments {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t frames_per_buffer = 0;
    std::string format;
    PyObject* device = nullptr;  // borrowed; interpreted by parse_device_argument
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

// `member` names the class in the argument errors.
bool convert_microphone_arguments(PyObject* args, PyObject* kwargs, MicrophoneArguments& out,
                                  const char* member = "MicrophoneBridge");
// The record, or nullptr with the Python exception set.
std::unique_ptr<MicrophoneBridgeState> microphone_state_from_arguments(const MicrophoneArguments& args);

// Shared by the blocking and asyncio bridges.
PyObject* read_chunk_to_python(MicrophoneBridgeState& state, std::optional<std::uint64_t> timeout_ms);
PyObject* start_to_python(MicrophoneBridgeState& state);
PyObject* input_devices_to_python();

}  // namespace vorlume::py
