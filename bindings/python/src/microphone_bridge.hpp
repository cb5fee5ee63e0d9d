// MicrophoneBridge, and the pieces its asyncio twin shares with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge_common.hpp"
#include "core/live/microphone.hpp"

namespace vorlume::py {

PyTypeObject* microphone_bridge_type();

// The constructor's arguments after conversion.
struct MicrophoneArguments : SourceOptions {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint32_t frames_per_buffer = 0;
    std::string format;
    PyObject* device = nullptr;  // borrowed; interpreted by parse_device_argument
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
