#include "core/audio/capture_queue.hpp"

#include <cerrno>
#include <ctime>

namespace vorlume {

#if defined(__APPLE__)
Wakeup::Wakeup() : sem_(dispatch_semaphore_create(0)) {}
Wakeup::~Wakeup() { dispatch_release(sem_); }
void Wakeup::post() noexcept { dispatch_semaphore_signal(sem_); }
bool Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return dispatch_semaphore_wait(sem_, dispatch_time(DISPATCH_TIME_NOW, ns > 0 ? ns : 0)) == 0;
}
#else
Wakeup::Wakeup() { sem_init(&sem_, 0, 0); }
Wakeup::~Wakeup() { sem_destroy(&sem_); }
void Wakeup::post() noexcept { sem_post(&sem_); }
bool Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    // steady_clock is CLOCK_MONOTONIC here.
    const auto since_epoch = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    for (;;) {
        if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &ts) == 0) return true;
        if (errno != EINTR) return false;
    }
}
#endif

CaptureQueue::CaptureQueue(std::size_t slot_samples) : slots_(CAPTURE_QUEUE_CAPACITY) {
    for (CaptureChunk& slot : slots_) slot.samples.reserve(slot_samples);
}

CaptureQueue::Offer CaptureQueue::offer(std::span<const float> samples, std::uint32_t sample_rate,
                                        std::uint16_t channels) noexcept {
    if (receiver_closed_.load(std::memory_order_acquire)) return Offer::Closed;
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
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
    into.samples.swap(slot.samples);
    into.sample_rate = slot.sample_rate;
    into.channels = slot.channels;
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
        if (!wakeup_.wait_until(deadline)) return try_receive(into);
    }
}

std::size_t CaptureQueue::size() const noexcept {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire));
}

CaptureQueueEnds make_capture_queue(std::size_t slot_samples) {
    auto queue = std::make_shared<CaptureQueue>(slot_samples);
    return CaptureQueueEnds{CaptureSender(queue), CaptureReceiver(queue)};
}

}  // namespace vorlume
