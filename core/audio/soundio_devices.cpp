/*
 * Reads a libsoundio context's device list for one direction through device_count and device_at,
 * wrapping each fetched device in a DeviceHandle that unrefs it when it leaves scope. Raw devices
 * and devices without an id are skipped in find_device, devices_of and default_of alike, so all
 * three agree on which ids exist. config_count_of and format_of turn a found device, or a null
 * one, into a configuration count and a default format.
 */
#include "core/audio/soundio_devices.hpp"

#include <algorithm>

namespace vorlume::backend::soundio {

std::string lower_ascii(const char* text) {
    // A null text gives an empty string; only ASCII A–Z are lowered.
    std::string out = text ? text : "";
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int device_count(SoundIo* sio, Direction direction) {
    return direction == Direction::Input ? soundio_input_device_count(sio) : soundio_output_device_count(sio);
}

SoundIoDevice* device_at(SoundIo* sio, Direction direction, int index) {
    return direction == Direction::Input ? soundio_get_input_device(sio, index) : soundio_get_output_device(sio, index);
}

DeviceHandle find_device(SoundIo* sio, const DeviceRef& ref) {
    const int count = device_count(sio, ref.direction);
    for (int i = 0; i < count; ++i) {
        DeviceHandle dev(device_at(sio, ref.direction, i));
        // The first match is returned, its handle keeping the reference; every other handle unrefs
        // its device as the loop moves on.
        if (dev && !dev->is_raw && dev->id && ref.key == dev->id) return dev;
    }
    return DeviceHandle();
}

std::size_t config_count_of(const SoundIoDevice* dev) {
    // A device whose probe failed or that lists no format offers no configuration; otherwise its
    // layout count is the count, with a negative one clamped to 0.
    if (!dev || dev->probe_error != SoundIoErrorNone || dev->format_count < 1) return 0;
    return static_cast<std::size_t>(std::max(dev->layout_count, 0));
}

std::expected<DeviceFormat, DeviceError> format_of(SoundIoDevice* dev) {
    if (!dev) return std::unexpected(DeviceError::device_gone());
    if (dev->probe_error != SoundIoErrorNone)
        return std::unexpected(DeviceError::backend(soundio_strerror(dev->probe_error)));
    int channels = dev->current_layout.channel_count;
    // Some back ends (Dummy) leave the current layout empty.
    for (int i = 0; channels <= 0 && i < dev->layout_count; ++i) {
        channels = std::max(channels, dev->layouts[i].channel_count);
    }
    int rate = dev->sample_rate_current;
    // Without a current rate, the supported rate nearest 48000 is used.
    if (rate <= 0) rate = soundio_device_nearest_sample_rate(dev, 48000);
    if (channels <= 0 || rate <= 0) return std::unexpected(DeviceError::of(DeviceError::Kind::StreamTypeUnsupported));
    // The channel count is clamped to fit the 16-bit field.
    return DeviceFormat{static_cast<std::uint16_t>(std::min(channels, 65535)), static_cast<std::uint32_t>(rate)};
}

std::expected<std::vector<DeviceRef>, DeviceError> devices_of(SoundIo* sio, Direction direction) {
    const int count = device_count(sio, direction);
    // A negative count means libsoundio has no list to give.
    if (count < 0) return std::unexpected(DeviceError::backend("device list unavailable"));
    std::vector<DeviceRef> out;
    for (int i = 0; i < count; ++i) {
        DeviceHandle dev(device_at(sio, direction, i));
        if (dev && !dev->is_raw && dev->id) out.push_back(DeviceRef{direction, dev->id});
    }
    return out;
}

std::optional<DeviceRef> default_of(SoundIo* sio, Direction direction) {
    const int index = direction == Direction::Input ? soundio_default_input_device_index(sio)
                                                    : soundio_default_output_device_index(sio);
    // A negative index means no default device.
    if (index < 0) return std::nullopt;
    DeviceHandle dev(device_at(sio, direction, index));
    // A raw or id-less default is reported as none, matching what devices_of lists.
    if (!dev || dev->is_raw || !dev->id) return std::nullopt;
    return DeviceRef{direction, dev->id};
}

}  // namespace vorlume::backend::soundio
