/*
 * A ring of fixed slots carrying captured audio from one sender to one receiver. offer copies
 * samples into the slot at tail, publishes it by storing tail with release, and posts the wake-up;
 * pop takes the slot at head and releases it by advancing head. Each side writes only its own
 * counter and closed flag, and reads the other's with acquire.
 */
#include "core/audio/capture_queue.hpp"

namespace vorlume {

CaptureQueue::CaptureQueue(std::size_t slot_samples) : slots_(CAPTURE_QUEUE_CAPACITY) {
    for (CaptureChunk& slot : slots_) slot.samples.reserve(slot_samples);
}

CaptureQueue::Offer CaptureQueue::offer(std::span<const float> samples, std::uint32_t sample_rate,
                                        std::uint16_t channels) noexcept {
    if (receiver_closed_.load(std::memory_order_acquire)) return Offer::Closed;
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    // The counters only grow, so tail minus head is the number of chunks not yet popped; the slot
    // index is the counter modulo the capacity.
    if (tail - head_.load(std::memory_order_acquire) >= CAPTURE_QUEUE_CAPACITY) return Offer::Full;
    CaptureChunk& slot = slots_[tail % CAPTURE_QUEUE_CAPACITY];
    // Within the slot's reserved room this does not allocate; only a layer
    // that breaks its buffer-size promise makes it grow.
    slot.samples.assign(samples.begin(), samples.end());
    slot.sample_rate = sample_rate;
    slot.channels = channels;
    tail_.store(tail + 1, std::memory_order_release);
    wakeup_.post();
    return Offer::Accepted;
}

void CaptureQueue::close_sender() noexcept {
    sender_closed_.store(true, std::memory_order_release);
    wakeup_.post();
}

void CaptureQueue::close_receiver() noexcept { receiver_closed_.store(true, std::memory_order_release); }

bool CaptureQueue::pop(CaptureChunk& into) noexcept {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    CaptureChunk& slot = slots_[head % CAPTURE_QUEUE_CAPACITY];
    // Swapping moves the samples out without copying; the slot keeps whatever vector the receiver
    // passed in.
    into.samples.swap(slot.samples);
    into.sample_rate = slot.sample_rate;
    into.channels = slot.channels;
    // The release store lets offer reuse this slot only after the reads above are done.
    head_.store(head + 1, std::memory_order_release);
    return true;
}

CaptureQueue::Received CaptureQueue::try_receive(CaptureChunk& into) noexcept {
    if (pop(into)) return Received::Chunk;
    if (!sender_closed_.load(std::memory_order_acquire)) return Received::Empty;
    // The sender may have offered its last chunk just before closing.
    return pop(into) ? Received::Chunk : Received::Closed;
}

CaptureQueue::Received CaptureQueue::receive_until(CaptureChunk& into,
                                                   std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
        // Posts outnumber chunks (a close, chunks taken by try_receive), so
        // a wake-up only means "look again".
        if (Received r = try_receive(into); r != Received::Empty) return r;
        // On timeout, one last look catches a chunk or a close that came at the deadline.
        if (!wakeup_.wait_until(deadline)) return try_receive(into);
    }
}

std::size_t CaptureQueue::size() const noexcept {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
}

// Both ends share ownership of the one queue.
CaptureQueueEnds make_capture_queue(std::size_t slot_samples) {
    auto queue = std::make_shared<CaptureQueue>(slot_samples);
    return CaptureQueueEnds{CaptureSender(queue), CaptureReceiver(queue)};
}

}  // namespace vorlume
