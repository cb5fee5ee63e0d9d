// The path of a running stream's device errors into the engine: one
// DeviceFailed line on standard error, and the stream's running (capture) or
// playing (playback) flag cleared. Nothing else keeps the error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/audio/backend.hpp"
#include "core/engine_error.hpp"

namespace vorlume {

class StreamErrorSink {
public:
    explicit StreamErrorSink(std::shared_ptr<std::atomic<bool>> running) : running_(std::move(running)) {}

    // Writes the message and a line break to standard error in one write,
    // so lines of concurrent reports never interleave, then clears the flag.
    void report(EngineError error) noexcept;
    // The line alone: the stream goes on.
    void announce(const EngineError& error) noexcept;

private:
    std::shared_ptr<std::atomic<bool>> running_;
};

class StreamErrorHandler;
void forward_stream_error(StreamErrorHandler& handler, backend::DeviceError error) noexcept;
// A failure the engine found itself (a device that stopped calling back):
// its line, under the same lock as the device layer's errors, but the
// stream keeps playing, since the device may come back.
void announce_stream_error(StreamErrorHandler& handler, const EngineError& error) noexcept;

// The stream's error callback: the sink behind a lock that is only ever
// tried, so an error arriving while another is being reported is dropped.
class StreamErrorHandler final : public backend::ErrorCallback {
public:
    explicit StreamErrorHandler(StreamErrorSink sink) : sink_(std::move(sink)) {}

    void on_error(backend::DeviceError error) noexcept override;

    // The handler's lock; exposed so tests can stand in for a report in flight.
    std::mutex& lock() { return lock_; }

private:
    friend void forward_stream_error(StreamErrorHandler& handler, backend::DeviceError error) noexcept;
    friend void announce_stream_error(StreamErrorHandler& handler, const EngineError& error) noexcept;

    std::mutex lock_;
    StreamErrorSink sink_;
};

}  // namespace vorlume
