// SpeakerBridge, and the pieces its asyncio twin shares with it.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "core/speaker.hpp"

namespace vorlume::py {

PyTypeObject* speaker_bridge_type();

// The record from converted constructor arguments, or nullptr with the
// Python exception set.
std::unique_ptr<SpeakerBridgeState> speaker_state_from_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                                                 const std::string& format, PyObject* device);
bool convert_speaker_arguments(PyObject* args, PyObject* kwargs, std::unique_ptr<SpeakerBridgeState>& out);

PyObject* start_playback_to_python(SpeakerBridgeState& state);
// Queues `samples` (bytes or an int16/float32 1-D or 2-D array); `shape_text`
// is what the dtype message calls the accepted shapes.
PyObject* write_samples(SpeakerBridgeState& state, PyObject* samples, const char* shape_text_1d,
                        const char* shape_text_2d, const char* type_error_text);
PyObject* drain_to_python(SpeakerBridgeState& state);
PyObject* output_devices_to_python();

}  // namespace vorlume::py
