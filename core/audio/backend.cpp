/*
 * Renders device errors as message text and builds a host's device listing for one direction.
 * text() collects write_message output into a string. listing() first counts supported
 * configurations for every device, then reads uid, name and default format only for devices that
 * have any.
 */
#include "core/audio/backend.hpp"

namespace vorlume::backend {

std::string DeviceError::text() const {
    std::string out;
    StringSink sink(out);
    write_message(sink);
    return out;
}

// Returns false if a sink write fails, or for a kind the switch does not cover. For Backend, &&
// skips writing the description when the prefix write fails.
bool DeviceError::write_message(TextSink& sink) const {
    switch (kind_) {
        case Kind::DeviceGone:
            return sink.write("The requested device is no longer available. For example, it has been unplugged.");
        case Kind::StreamTypeUnsupported:
            return sink.write("The requested stream type is not supported by the device.");
        case Kind::ConfigUnsupported:
            return sink.write("The requested stream configuration is not supported by the device.");
        case Kind::InvalidArgument:
            return sink.write("The requested device does not support this capability (invalid argument)");
        case Kind::IdOverflow: return sink.write("Adding a new stream ID would cause an overflow");
        case Kind::StreamDeviceGone: return sink.write("the device associated with the stream is no longer available");
        case Kind::MustRebuild: return sink.write("The stream configuration is no longer valid and must be rebuilt.");
        case Kind::Xrun: return sink.write("Buffer underrun/overrun occurred.");
        case Kind::Backend: return sink.write("A backend-specific error has occurred: ") && sink.write(description_);
    }
    return false;
}

DeviceListing AudioHost::listing(Direction direction) {
    DeviceListing out;
    // The default uid is filled even when enumeration below fails.
    if (auto def = default_device(direction)) out.default_uid = device_uid(*def);
    auto all = devices(direction);
    // On failure, host_name is left unset.
    if (!all) {
        out.devices = std::unexpected(std::move(all.error()));
        return out;
    }
    std::vector<ListedDevice>& listed = *out.devices;
    for (DeviceRef& device : *all) {
        const std::size_t configs = supported_config_count(device, direction);
        listed.push_back(ListedDevice{std::move(device), configs, {}, {}, {}});
    }
    for (ListedDevice& entry : listed) {
        // Devices with zero configurations keep empty uid, name and format.
        if (entry.config_count == 0) continue;
        entry.uid = device_uid(entry.device);
        entry.name = device_name(entry.device);
        if (auto format = default_format(entry.device, direction)) entry.format = *format;
    }
    out.host_name = host_name();
    return out;
}

}  // namespace vorlume::backend
