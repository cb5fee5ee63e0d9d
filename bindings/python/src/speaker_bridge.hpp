// SpeakerBridge, and the pieces its asyncio twin shares with it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/blocking_region.hpp"
#include "core/live/speaker.hpp"

namespace vorlume::py {

PyTypeObject* speaker_bridge_type();

// The record from converted constructor arguments, or nullptr with the
// Python exception set.
std::unique_ptr<SpeakerBridgeState> speaker_state_from_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                                                 const std::string& format, PyObject* device);
// `class_name` heads the argument-list errors.
bool convert_speaker_arguments(PyObject* args, PyObject* kwargs, std::unique_ptr<SpeakerBridgeState>& out,
                               const char* class_name);

PyObject* start_playback_to_python(SpeakerBridgeState& state);

// A private copy of what a write was given: the content of a bytes object
// (read later in the configured format), or int16 or float32 values in the
// order they are to be played.
struct WriteSamples {
    std::variant<std::vector<std::uint8_t>, std::vector<std::int16_t>, std::vector<float>> buffer;
};

// Copies bytes, or a 1-D or 2-D int16/float32 ndarray that is aligned and
// C-contiguous (or empty). Otherwise nothing, with TypeError `type_error` or
// the contiguity ValueError set. The dtype is not compared with any format.
std::optional<WriteSamples> copy_write_samples(PyObject* samples, const char* type_error);

// Tests an array copy's dtype against the format (`shape_text` names the
// shape in the message), then that a stream runs, then converts and queues
// one block with the interpreter lock given up (through `region` when given).
PyObject* send_write_samples(SpeakerBridgeState& state, WriteSamples&& copy, const char* shape_text,
                             BlockingRegion* region);

// The blocking bridge's write: bytes or an int16/float32 1-D or 2-D array,
// tested in the call and queued.
PyObject* write_samples(SpeakerBridgeState& state, PyObject* samples);

// Runs `body` (which returns nullptr with an exception set on failure); an
// allocation it cannot make, sized by the caller's samples, is MemoryError
// rather than an internal fault. Call with the interpreter lock held.
template <typename F>
PyObject* out_of_memory_as_error(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// Waits with the interpreter lock given up (through `region` when given).
PyObject* drain_to_python(SpeakerBridgeState& state, BlockingRegion* region);
PyObject* output_devices_to_python();

}  // namespace vorlume::py
