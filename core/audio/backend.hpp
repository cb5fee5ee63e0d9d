// The audio device layer: the one interface through which the engine reaches
// audio hardware. The real host is libsoundio-based (soundio_host.hpp); the
// C++ tests drive a scripted host that implements the same interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine_error.hpp"

namespace vorlume::backend {

enum class Direction : std::uint8_t { Input, Output };

// Names a device of one direction. It stays meaningful across refreshes of
// the host's device list (the host resolves it again on every use), so it is
// never an index into that list.
struct DeviceRef {
    Direction direction = Direction::Input;
    std::string key;  // host-internal; not necessarily the device's UID

    bool operator==(const DeviceRef&) const = default;
};

// An error of the device layer. Each kind has a fixed display text; only
// Backend carries a description of its own.
class DeviceError final : public ErrorCause {
public:
    enum class Kind : std::uint8_t {
        DeviceGone,             // "The requested device is no longer available. ..."
        StreamTypeUnsupported,  // default format of a direction the device lacks
        ConfigUnsupported,      // stream build refused the configuration
        InvalidArgument,
        IdOverflow,
        StreamDeviceGone,  // start: "the device associated with the stream ..."
        MustRebuild,
        Xrun,
        Backend,  // "A backend-specific error has occurred: {description}"
    };

    static DeviceError device_gone() { return DeviceError(Kind::DeviceGone, {}); }
    static DeviceError of(Kind kind) { return DeviceError(kind, {}); }
    static DeviceError backend(std::string description) { return DeviceError(Kind::Backend, std::move(description)); }

    Kind kind() const { return kind_; }
    const std::string& description() const { return description_; }
    std::string text() const;
    bool write_message(TextSink& sink) const override;

private:
    DeviceError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

    Kind kind_;
    std::string description_;
};

struct DeviceFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

struct InputConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
    // Every data callback brings exactly this many frames.
    std::uint32_t frames_per_buffer = 0;
};

struct OutputConfig {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = 0;
};

// Called on the device's I/O thread with frames x channels interleaved
// samples. Implementations take no lock, never wait and never allocate in the
// steady state.
class InputCallback {
public:
    virtual ~InputCallback() = default;
    virtual void on_input(std::span<const float> samples) noexcept = 0;
};

// Called on the device's I/O thread; must fill every sample of `out`.
class OutputCallback {
public:
    virtual ~OutputCallback() = default;
    virtual void on_output(std::span<float> out) noexcept = 0;
};

// Stream errors, from any of the layer's threads, possibly several at once.
class ErrorCallback {
public:
    virtual ~ErrorCallback() = default;
    virtual void on_error(DeviceError error) noexcept = 0;
};

// A built device stream. Destroying it stops the device; once the destructor
// returns no callback runs any more, and the callbacks (with whatever they
// own) have been destroyed. A device that does not answer may finish
// stopping after the destructor has returned; it waits no longer than a
// write waits for a stalled device.
class Stream {
public:
    virtual ~Stream() = default;
    virtual std::expected<void, DeviceError> start() = 0;
    // Output streams: how long audio handed to the device takes to be heard,
    // as the layer last reported it; zero when it has reported none. Any thread.
    virtual std::chrono::nanoseconds output_latency() const noexcept { return {}; }
};

// One device as a listing reads it. A device without a supported
// configuration is left out of listings, so nothing more is read of it.
struct ListedDevice {
    DeviceRef device;
    std::size_t config_count = 0;  // as supported_config_count
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::optional<DeviceFormat> format;  // none when it cannot be read
};

// What one listing of a direction reads of the host.
struct DeviceListing {
    std::optional<std::string> default_uid;  // none: no default, or its UID cannot be read
    std::expected<std::vector<ListedDevice>, DeviceError> devices;  // fails as devices() does
    std::string host_name;  // read only when the devices were
};

// One per process in production; every operation may be called from any
// thread, concurrently.
class AudioHost {
public:
    virtual ~AudioHost() = default;

    // Lower-case back-end name, the prefix of device ids ("pulseaudio", "coreaudio").
    virtual std::string host_name() = 0;
    // Every device the layer reports for the direction, in its order.
    virtual std::expected<std::vector<DeviceRef>, DeviceError> devices(Direction direction) = 0;
    // Supported stream configurations of the device in the direction; a
    // failure counts as none.
    virtual std::size_t supported_config_count(const DeviceRef& device, Direction direction) = 0;
    // The system default device; none when there is none or the query failed.
    virtual std::optional<DeviceRef> default_device(Direction direction) = 0;
    virtual std::optional<std::string> device_name(const DeviceRef& device) = 0;
    virtual std::optional<std::string> device_uid(const DeviceRef& device) = 0;
    virtual std::expected<DeviceFormat, DeviceError> default_format(const DeviceRef& device, Direction direction) = 0;
    // A whole listing: the default and its UID, the devices, each one's
    // configurations, then its UID, name and format, then the host name. A
    // host that may change what it answers from (another sound server)
    // between two requests answers this as one request. This one asks the
    // operations above in that order.
    virtual DeviceListing listing(Direction direction);

    virtual std::expected<std::unique_ptr<Stream>, DeviceError> open_input(const DeviceRef& device,
                                                                           const InputConfig& config,
                                                                           std::unique_ptr<InputCallback> data,
                                                                           std::unique_ptr<ErrorCallback> error) = 0;
    // The buffer size is the layer's own choice.
    virtual std::expected<std::unique_ptr<Stream>, DeviceError> open_output(const DeviceRef& device,
                                                                            const OutputConfig& config,
                                                                            std::unique_ptr<OutputCallback> render,
                                                                            std::unique_ptr<ErrorCallback> error) = 0;
};

// The process-wide host over the platform's sound system. Created at first
// use and never destroyed.
AudioHost& system_host();

// Rescans of the device list the system host has run in this process (each
// asks the sound server again); tests count them.
std::uint64_t system_host_rescans();

}  // namespace vorlume::backend
