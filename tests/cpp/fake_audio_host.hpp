// A scripted audio host for the C++ tests: devices with per-field failures,
// and streams the test drives by hand from its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/backend.hpp"

namespace vorlume::testing {

using backend::DeviceError;
using backend::DeviceFormat;
using backend::DeviceRef;
using backend::Direction;

struct FakeDevice {
    std::string key;
    std::optional<std::string> name;  // nullopt: reading the name fails
    std::optional<std::string> uid;   // nullopt: reading the UID fails
    std::expected<DeviceFormat, DeviceError> format = DeviceFormat{1, 48000};
    std::size_t config_count = 1;
};

struct OpenRecord {
    std::string key;
    Direction direction;
    std::uint16_t channels;
    std::uint32_t sample_rate;
    std::uint32_t frames_per_buffer;  // 0 for output streams
};

class FakeAudioHost;

class FakeStream final : public backend::Stream {
public:
    FakeStream(FakeAudioHost& host, std::unique_ptr<backend::InputCallback> data,
               std::unique_ptr<backend::OutputCallback> render, std::unique_ptr<backend::ErrorCallback> error)
        : host_(host), data_(std::move(data)), render_(std::move(render)), error_(std::move(error)) {}
    ~FakeStream() override;

    std::expected<void, DeviceError> start() override;
    std::chrono::nanoseconds output_latency() const noexcept override { return latency.load(); }

    // What the stream reports as its output latency; the test may change it at any time.
    std::atomic<std::chrono::nanoseconds> latency{std::chrono::nanoseconds(0)};

    // The device side, called by the test.
    void deliver(std::span<const float> samples) { data_->on_input(samples); }
    void deliver(const std::vector<float>& samples) { deliver(std::span<const float>(samples)); }
    std::vector<float> render(std::size_t n) {
        std::vector<float> out(n, -1.0f);
        render_->on_output(out);
        return out;
    }
    void fail(DeviceError error) { error_->on_error(std::move(error)); }
    backend::ErrorCallback& error_callback() { return *error_; }
    bool started() const { return started_; }

private:
    FakeAudioHost& host_;
    std::unique_ptr<backend::InputCallback> data_;
    std::unique_ptr<backend::OutputCallback> render_;
    std::unique_ptr<backend::ErrorCallback> error_;
    bool started_ = false;
};

class FakeAudioHost final : public backend::AudioHost {
public:
    std::string name = "fakeaudio";
    std::map<Direction, std::vector<FakeDevice>> devices_by_direction;
    std::map<Direction, std::string> enumeration_error;           // present: listing fails with it
    std::map<Direction, std::optional<std::string>> default_key;  // absent or nullopt: no default
    std::optional<DeviceError> open_error;
    std::optional<DeviceError> start_error;

    std::vector<OpenRecord> opens;
    std::vector<FakeStream*> live;  // in opening order
    int callbacks_destroyed = 0;
    // Runs as a stream's release begins, while its callbacks still exist:
    // stands in for a device callback racing with the release.
    std::function<void(FakeStream&)> on_release;
    // Stands in for the real host moving to another context (another sound
    // server) between two requests, on its own or for another thread: runs
    // just before the request numbered `move_at` (from 1) is answered.
    std::function<void(FakeAudioHost&)> move;
    int move_at = 0;
    int requests = 0;

    void add(Direction direction, FakeDevice device) { devices_by_direction[direction].push_back(std::move(device)); }

    FakeStream* last_stream() { return live.empty() ? nullptr : live.back(); }

    std::string host_name() override {
        request();
        return name;
    }

    std::expected<std::vector<DeviceRef>, DeviceError> devices(Direction direction) override {
        request();
        if (auto it = enumeration_error.find(direction); it != enumeration_error.end())
            return std::unexpected(DeviceError::backend(it->second));
        std::vector<DeviceRef> out;
        for (const FakeDevice& d : devices_by_direction[direction]) out.push_back(DeviceRef{direction, d.key});
        return out;
    }

    std::size_t supported_config_count(const DeviceRef& device, Direction direction) override {
        request();
        const FakeDevice* d = find(device);
        return d && device.direction == direction ? d->config_count : 0;
    }

    std::optional<DeviceRef> default_device(Direction direction) override {
        request();
        auto it = default_key.find(direction);
        if (it == default_key.end() || !it->second) return std::nullopt;
        return DeviceRef{direction, *it->second};
    }

    std::optional<std::string> device_name(const DeviceRef& device) override {
        request();
        const FakeDevice* d = find(device);
        return d ? d->name : std::nullopt;
    }

    std::optional<std::string> device_uid(const DeviceRef& device) override {
        request();
        const FakeDevice* d = find(device);
        return d ? d->uid : std::nullopt;
    }

    std::expected<DeviceFormat, DeviceError> default_format(const DeviceRef& device, Direction) override {
        request();
        const FakeDevice* d = find(device);
        if (!d) return std::unexpected(DeviceError::device_gone());
        return d->format;
    }

    // One request, as on the real host, whose host thread answers it in one
    // task: a move comes before or after the whole listing.
    backend::DeviceListing listing(Direction direction) override {
        request();
        in_listing_ = true;
        backend::DeviceListing out = AudioHost::listing(direction);
        in_listing_ = false;
        return out;
    }

    std::expected<std::unique_ptr<backend::Stream>, DeviceError> open_input(
        const DeviceRef& device, const backend::InputConfig& config, std::unique_ptr<backend::InputCallback> data,
        std::unique_ptr<backend::ErrorCallback> error) override {
        opens.push_back({device.key, Direction::Input, config.channels, config.sample_rate, config.frames_per_buffer});
        if (open_error) return std::unexpected(*open_error);
        auto stream = std::make_unique<FakeStream>(*this, std::move(data), nullptr, std::move(error));
        live.push_back(stream.get());
        return stream;
    }

    std::expected<std::unique_ptr<backend::Stream>, DeviceError> open_output(
        const DeviceRef& device, const backend::OutputConfig& config, std::unique_ptr<backend::OutputCallback> render,
        std::unique_ptr<backend::ErrorCallback> error) override {
        opens.push_back({device.key, Direction::Output, config.channels, config.sample_rate, 0});
        if (open_error) return std::unexpected(*open_error);
        auto stream = std::make_unique<FakeStream>(*this, nullptr, std::move(render), std::move(error));
        live.push_back(stream.get());
        return stream;
    }

private:
    friend class FakeStream;

    void request() {
        if (!in_listing_ && ++requests == move_at && move) move(*this);
    }

    bool in_listing_ = false;

    const FakeDevice* find(const DeviceRef& ref) {
        for (const FakeDevice& d : devices_by_direction[ref.direction]) {
            if (d.key == ref.key) return &d;
        }
        return nullptr;
    }
};

inline FakeStream::~FakeStream() {
    if (host_.on_release) host_.on_release(*this);
    std::erase(host_.live, this);
    // Like the real host: the callbacks and the states they own go with the stream.
    data_.reset();
    render_.reset();
    error_.reset();
    ++host_.callbacks_destroyed;
}

inline std::expected<void, DeviceError> FakeStream::start() {
    if (host_.start_error) return std::unexpected(*host_.start_error);
    started_ = true;
    return {};
}

}  // namespace vorlume::testing
