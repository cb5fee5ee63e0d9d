// The capture queue: a bounded single-producer single-consumer queue of
// chunks between a device callback and the reader.
//
// The producer side never locks, never waits and, once the slots have their
// storage, never allocates: every slot owns a sample buffer sized at
// construction, and the consumer receives by swapping its own buffer into the
// slot. Both ends see when the other is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/audio/wakeup.hpp"

namespace vorlume {

struct CaptureChunk {
    std::vector<float> samples;  // interleaved by frame
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

inline constexpr std::size_t CAPTURE_QUEUE_CAPACITY = 64;

class CaptureQueue {
public:
    enum class Offer : std::uint8_t { Accepted, Full, Closed };
    enum class Received : std::uint8_t { Chunk, Empty, Closed };

    // Every slot gets room for slot_samples samples up front.
    explicit CaptureQueue(std::size_t slot_samples);

    // Producer. Copies the samples into the next free slot.
    Offer offer(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels) noexcept;
    void close_sender() noexcept;

    // Consumer. `into` trades its buffer for the slot's, so keep reusing it.
    // Empty from a timed receive means the deadline passed. Closed comes only
    // once the sender is gone and every chunk has been taken.
    Received try_receive(CaptureChunk& into) noexcept;
    Received receive_until(CaptureChunk& into, std::chrono::steady_clock::time_point deadline) noexcept;
    void close_receiver() noexcept;

    std::size_t size() const noexcept;

private:
    bool pop(CaptureChunk& into) noexcept;

    std::vector<CaptureChunk> slots_;
    // Producer advances tail_, consumer head_; each reads the other's with acquire.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    std::atomic<bool> sender_closed_{false};
    std::atomic<bool> receiver_closed_{false};
    Wakeup wakeup_;
};

// The two ends as owners: dropping an end closes it.
class CaptureSender {
public:
    explicit CaptureSender(std::shared_ptr<CaptureQueue> queue) : queue_(std::move(queue)) {}
    CaptureSender(CaptureSender&&) noexcept = default;
    CaptureSender& operator=(CaptureSender&&) = delete;
    ~CaptureSender() {
        if (queue_) queue_->close_sender();
    }
    CaptureQueue::Offer offer(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels) noexcept {
        return queue_->offer(samples, rate, channels);
    }

private:
    std::shared_ptr<CaptureQueue> queue_;
};

class CaptureReceiver {
public:
    explicit CaptureReceiver(std::shared_ptr<CaptureQueue> queue) : queue_(std::move(queue)) {}
    CaptureReceiver(CaptureReceiver&&) noexcept = default;
    CaptureReceiver& operator=(CaptureReceiver&&) = delete;
    ~CaptureReceiver() {
        if (queue_) queue_->close_receiver();
    }
    CaptureQueue::Received try_receive(CaptureChunk& into) noexcept { return queue_->try_receive(into); }
    CaptureQueue::Received receive_until(CaptureChunk& into, std::chrono::steady_clock::time_point deadline) noexcept {
        return queue_->receive_until(into, deadline);
    }
    std::size_t size() const noexcept { return queue_->size(); }

private:
    std::shared_ptr<CaptureQueue> queue_;
};

struct CaptureQueueEnds {
    CaptureSender sender;
    CaptureReceiver receiver;
};
CaptureQueueEnds make_capture_queue(std::size_t slot_samples);

}  // namespace vorlume
