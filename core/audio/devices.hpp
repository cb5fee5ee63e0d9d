// Device listing and selection over the audio host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio/backend.hpp"
#include "core/engine_error.hpp"

namespace vorlume {

struct DeviceSelector {
    enum class Kind : std::uint8_t { Default, Index, Name };

    Kind kind = Kind::Default;
    std::uint64_t index = 0;  // Index
    std::string name;         // Name: a fragment, matched without regard to case

    static DeviceSelector default_device() { return {}; }
    static DeviceSelector by_index(std::uint64_t i) { return {Kind::Index, i, {}}; }
    static DeviceSelector by_name(std::string fragment) { return {Kind::Name, 0, std::move(fragment)}; }
};

// What a listing reads of one device.
struct DeviceProbe {
    std::string name;
    std::optional<std::string> uid;
    std::uint16_t max_channels = 0;
    std::uint32_t default_sample_rate = 0;
};

struct DeviceInfo {
    std::string name;
    std::string id;  // "<host>:<uid>", empty without a readable UID
    std::uint64_t index = 0;
    std::uint32_t default_sample_rate = 0;
    std::uint16_t max_channels = 0;
    bool is_default = false;

    bool operator==(const DeviceInfo&) const = default;
};

// Full Unicode lower-case mapping (root locale); bytes that are not UTF-8
// pass through unchanged.
std::string unicode_lower(std::string_view text);

// The devices of the direction that have at least one supported stream
// configuration, in the host's order: the list that indices refer to.
Result<std::vector<backend::DeviceRef>> device_ids(backend::AudioHost& host, backend::Direction direction);
Result<std::vector<backend::DeviceRef>> input_device_ids(backend::AudioHost& host);
Result<std::vector<backend::DeviceRef>> output_device_ids(backend::AudioHost& host);

std::vector<DeviceInfo> build_device_infos(std::string_view host_name, const std::vector<DeviceProbe>& probes,
                                           const std::optional<std::string>& default_uid);

// Listing; the binding gives up the interpreter lock around the whole call.
Result<std::vector<DeviceInfo>> list_devices(backend::AudioHost& host, backend::Direction direction);
Result<std::vector<DeviceInfo>> list_input_devices(backend::AudioHost& host);
Result<std::vector<DeviceInfo>> list_output_devices(backend::AudioHost& host);

// Resolves a selector to one device of the direction.
Result<backend::DeviceRef> select_device(backend::AudioHost& host, backend::Direction direction,
                                         const DeviceSelector& selector);

}  // namespace vorlume
