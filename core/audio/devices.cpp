/*
 * Lists and resolves the audio devices of one direction over the host. Only devices with at least
 * one supported stream configuration are kept, so every index is a position in that filtered list.
 * device_ids feeds index and name selection. list_devices reads one host listing, turns it into
 * DeviceProbe records, and build_device_infos then numbers and labels them. unicode_lower supplies
 * the case mapping used for host-name ids and for case-blind name matching.
 */
#include "core/audio/devices.hpp"

#include <unicode/ucasemap.h>

#include <memory>

namespace vorlume {

using backend::AudioHost;
using backend::DeviceRef;
using backend::Direction;

std::string unicode_lower(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    // If the map cannot be opened, or the text is too long for three times its size to fit ICU's
    // int32 lengths, the input comes back unchanged. At the bound, a size of 715827882 gives a
    // buffer of 2147483647 bytes, exactly INT32_MAX.
    if (U_FAILURE(status) || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return std::string(text);
    // Lower-casing grows UTF-8 by at most a factor of 3 (U+0130 -> "i\u0307").
    std::string out(text.size() * 3 + 1, '\0');
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    // Any conversion error, including a buffer overflow, falls back to the unlowered text rather
    // than a partial result.
    if (U_FAILURE(status)) return std::string(text);
    // n is the lowered length in bytes, so this drops the spare capacity and the terminator's
    // room.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

namespace {

// A device counts only when the host reports at least one supported configuration; a count of zero
// hides it from both listing and selection.
bool listed(std::size_t config_count) { return config_count >= 1; }

}  // namespace

Result<std::vector<DeviceRef>> device_ids(AudioHost& host, Direction direction) {
    auto all = host.devices(direction);
    if (!all) return fail(EngineError::device_enumeration_failed(all.error().text()));
    std::vector<DeviceRef> kept;
    for (DeviceRef& device : *all) {
        // Filtering keeps the host's order, so a kept device's position here is the index that a
        // DeviceSelector of kind Index refers to.
        if (listed(host.supported_config_count(device, direction))) kept.push_back(std::move(device));
    }
    return kept;
}

Result<std::vector<DeviceRef>> input_device_ids(AudioHost& host) { return device_ids(host, Direction::Input); }
Result<std::vector<DeviceRef>> output_device_ids(AudioHost& host) { return device_ids(host, Direction::Output); }

std::vector<DeviceInfo> build_device_infos(std::string_view host_name, const std::vector<DeviceProbe>& probes,
                                           const std::optional<std::string>& default_uid) {
    std::vector<DeviceInfo> infos;
    infos.reserve(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const DeviceProbe& probe = probes[i];
        DeviceInfo info;
        info.name = probe.name;
        // Without a UID the id stays empty. The host part is lowered, so ids do not depend on the
        // case of the host's name.
        if (probe.uid) info.id = unicode_lower(host_name) + ":" + *probe.uid;
        // The index is the position among the probes passed in, which list_devices has already
        // filtered.
        info.index = i;
        info.default_sample_rate = probe.default_sample_rate;
        info.max_channels = probe.max_channels;
        // A device is marked default only when both UIDs are known and equal; a missing UID on
        // either side never marks one.
        info.is_default = probe.uid && default_uid && *probe.uid == *default_uid;
        infos.push_back(std::move(info));
    }
    return infos;
}

// One request of the host: the default, the ids and what is read of each
// device come from the same sound server, even when the host moves to
// another one meanwhile (this listing's move, or another thread's).
Result<std::vector<DeviceInfo>> list_devices(AudioHost& host, Direction direction) {
    backend::DeviceListing listing = host.listing(direction);
    if (!listing.devices) return fail(EngineError::device_enumeration_failed(listing.devices.error().text()));

    std::vector<DeviceProbe> probes;
    probes.reserve(listing.devices->size());
    for (backend::ListedDevice& device : *listing.devices) {
        // Unlisted devices are skipped before numbering, so they leave no gaps in the indices.
        if (!listed(device.config_count)) continue;
        DeviceProbe probe;
        probe.uid = std::move(device.uid);
        // probes.size() is the index this probe will get, so a nameless third kept device becomes
        // "Unknown Device 2".
        probe.name = std::move(device.name).value_or("Unknown Device " + std::to_string(probes.size()));
        // Without a readable format, channels and rate stay 0.
        if (device.format) {
            probe.max_channels = device.format->channels;
            probe.default_sample_rate = device.format->sample_rate;
        }
        probes.push_back(std::move(probe));
    }
    return build_device_infos(listing.host_name, probes, listing.default_uid);
}

Result<std::vector<DeviceInfo>> list_input_devices(AudioHost& host) { return list_devices(host, Direction::Input); }
Result<std::vector<DeviceInfo>> list_output_devices(AudioHost& host) { return list_devices(host, Direction::Output); }

Result<DeviceRef> select_device(AudioHost& host, Direction direction, const DeviceSelector& selector) {
    const bool input = direction == Direction::Input;
    switch (selector.kind) {
        case DeviceSelector::Kind::Default: {
            // The default is used as it is, listed or not.
            auto def = host.default_device(direction);
            if (!def) return fail(input ? EngineError::no_microphone_found() : EngineError::no_speaker_found());
            return std::move(*def);
        }
        case DeviceSelector::Kind::Index: {
            auto ids = device_ids(host, direction);
            if (!ids) return fail(std::move(ids.error()));
            // Any index at or past the number of listed devices is refused, so an empty list
            // rejects every index.
            if (selector.index >= ids->size()) return fail(EngineError::device_index_out_of_range());
            return std::move((*ids)[static_cast<std::size_t>(selector.index)]);
        }
        case DeviceSelector::Kind::Name: break;
    }

    // The query and each device name are lowered with the same mapping, which makes the match a
    // case-blind substring search.
    const std::string query = unicode_lower(selector.name);
    auto ids = device_ids(host, direction);
    if (!ids) return fail(std::move(ids.error()));
    struct Candidate {
        std::string name;
        std::size_t index;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        // A device whose name cannot be read is matched as an empty name.
        std::string name = host.device_name((*ids)[i]).value_or(std::string());
        if (unicode_lower(name).find(query) != std::string::npos) candidates.push_back({std::move(name), i});
    }
    if (candidates.empty())
        return fail(input ? EngineError::microphone_not_found(selector.name)
                          : EngineError::speaker_not_found(selector.name));
    // Exactly one match resolves. Several are refused rather than one being picked, and each is
    // listed as "  [index] name", where the index is the one by_index accepts.
    if (candidates.size() == 1) return std::move((*ids)[candidates.front().index]);

    std::string lines;
    for (const Candidate& c : candidates) {
        if (!lines.empty()) lines += "\n";
        lines += "  [" + std::to_string(c.index) + "] " + c.name;
    }
    return fail(
        EngineError::multiple_devices_match(selector.name,
                                            lines + "\nUse a more specific name or pass the device index directly."));
}

}  // namespace vorlume
