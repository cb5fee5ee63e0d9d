// What the audio host reads of a libsoundio context's device list, and the
// copy of its device that a stream destroyed off the host thread holds.
// Host thread only, as every device-list getter of libsoundio.
#pragma once

#include <soundio/soundio.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/backend.hpp"

namespace vorlume::backend::soundio {

std::string lower_ascii(const char* text);

struct DeviceHandle {
    SoundIoDevice* dev = nullptr;
    explicit DeviceHandle(SoundIoDevice* d = nullptr) : dev(d) {}
    DeviceHandle(DeviceHandle&& other) noexcept : dev(std::exchange(other.dev, nullptr)) {}
    DeviceHandle& operator=(DeviceHandle&&) = delete;
    ~DeviceHandle() {
        if (dev) soundio_device_unref(dev);
    }
    explicit operator bool() const { return dev != nullptr; }
    SoundIoDevice* operator->() const { return dev; }
};

int device_count(SoundIo* sio, Direction direction);
SoundIoDevice* device_at(SoundIo* sio, Direction direction, int index);

// Raw ALSA devices may share an id with their non-raw twin; leaving them out
// keeps ids and the default mark unambiguous.
DeviceHandle find_device(SoundIo* sio, const DeviceRef& ref);

// What the requests read of a context's device list. A whole listing reads
// through the same helpers, so it answers as the single requests do. A null
// `dev` is a device not in the list.
std::size_t config_count_of(const SoundIoDevice* dev);
std::expected<DeviceFormat, DeviceError> format_of(SoundIoDevice* dev);
std::expected<std::vector<DeviceRef>, DeviceError> devices_of(SoundIo* sio, Direction direction);
std::optional<DeviceRef> default_of(SoundIo* sio, Direction direction);

// An ALSA or JACK stream reads its device only while it opens; from then on
// it holds a copy of its own. Its destroy, which may end on another thread,
// then unrefs the copy and never the reference count that the host thread
// uses on the context's devices, a plain int in libsoundio 2.0.0. The copy
// holds the stream's reference to the device, which goes on the host thread:
// till then the device lives, and so do the port names a JACK stream points
// into.
struct DeviceCopy {
    SoundIoDevice* device;
    SoundIoDevice copy;  // its strings are the device's

    template <typename S>
    static std::unique_ptr<DeviceCopy> swap_into(S* stream) {
        auto held = of(stream);
        held->into(stream);
        return held;
    }
    // The two halves of swap_into, for a stream opened on another thread.
    template <typename S>
    static std::unique_ptr<DeviceCopy> of(const S* stream) {
        auto held = std::make_unique<DeviceCopy>(stream->device, *stream->device);
        held->copy.ref_count = 2;  // one for the stream, one so libsoundio never frees it
        return held;
    }
    template <typename S>
    void into(S* stream) {
        stream->device = &copy;
    }
    ~DeviceCopy() { soundio_device_unref(device); }
};

}  // namespace vorlume::backend::soundio
