#include "core/audio/stream_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorlume {

void StreamErrorSink::report(EngineError error) noexcept {
    announce(error);
    running_->store(false, std::memory_order_relaxed);
}

void StreamErrorSink::announce(const EngineError& error) noexcept {
    try {
        std::string line = error.message();
        line += '\n';
        // One write call; only a short write (rare, and then interleaving is
        // already possible) continues with the rest.
        const char* p = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(STDERR_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // standard error is gone: the line is lost
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    } catch (...) {
        // Out of memory while formatting: the line is lost.
    }
}

void StreamErrorHandler::on_error(backend::DeviceError error) noexcept {
    forward_stream_error(*this, std::move(error));
}

void forward_stream_error(StreamErrorHandler& handler, backend::DeviceError error) noexcept {
    std::unique_lock guard(handler.lock(), std::try_to_lock);
    if (!guard.owns_lock()) return;
    try {
        handler.sink_.report(EngineError::device_failed(std::make_unique<backend::DeviceError>(std::move(error))));
    } catch (...) {
        // Allocating the error failed: nothing to report with.
    }
}

void announce_stream_error(StreamErrorHandler& handler, const EngineError& error) noexcept {
    std::unique_lock guard(handler.lock(), std::try_to_lock);
    if (!guard.owns_lock()) return;
    handler.sink_.announce(error);
}

}  // namespace vorlume
