#include "core/audio/playback_queue.hpp"

#include <utility>

namespace vorlume {

PlaybackQueue::PlaybackQueue() : slots_(kSlots) {}

bool PlaybackQueue::has_room() const noexcept {
    return tail_.load(std::memory_order_relaxed) - taken_.load() < kPlaybackQueueCapacity;
}

// Frees the blocks the render side has finished with, here rather than on
// the render thread.
void PlaybackQueue::reclaim() noexcept {
    const std::uint64_t finished = finished_.load(std::memory_order_acquire);
    for (; reclaimed_ < finished; ++reclaimed_) std::vector<float>().swap(slots_[reclaimed_ % kSlots]);
}

PlaybackQueue::Sent PlaybackQueue::send(std::vector<float>& block, const std::atomic<bool>& playing,
                                        std::chrono::steady_clock::time_point wait_end) {
    using Clock = std::chrono::steady_clock;
    std::lock_guard senders(send_lock_);
    for (;;) {
        if (receiver_closed_.load(std::memory_order_acquire)) return Sent::Closed;
        reclaim();
        if (has_room()) {
            // At most 31 blocks queued plus one being played: the slot at
            // tail_ is outside [finished_, tail_) and free.
            const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
            slots_[tail % kSlots] = std::move(block);
            tail_.store(tail + 1, std::memory_order_release);
            return Sent::Queued;
        }
        if (!playing.load(std::memory_order_relaxed)) return Sent::Stopped;
        const Clock::time_point now = Clock::now();
        if (now >= wait_end) return Sent::Full;
        // Announce the wait, then look again: either the receiver sees the
        // announcement and posts, or this sees the room it made.
        sender_waiting_.store(true);
        if (!has_room() && !receiver_closed_.load())
            room_.wait_until(wait_end - now < kPlaybackSendStep ? wait_end : now + kPlaybackSendStep);
        sender_waiting_.store(false);
    }
}

bool PlaybackQueue::take(std::span<const float>& block) noexcept {
    const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    if (taken == tail_.load(std::memory_order_acquire)) return false;
    const std::vector<float>& slot = slots_[taken % kSlots];
    block = std::span<const float>(slot.data(), slot.size());
    taken_.store(taken + 1);
    if (sender_waiting_.exchange(false)) room_.post();
    return true;
}

void PlaybackQueue::finish() noexcept {
    finished_.store(finished_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void PlaybackQueue::close_receiver() noexcept {
    receiver_closed_.store(true);
    room_.post();  // a waiting sender learns at once
}

std::size_t PlaybackQueue::size() const noexcept {
    return static_cast<std::size_t>(tail_.load(std::memory_order_acquire) - taken_.load(std::memory_order_acquire));
}

PlaybackQueueEnds make_playback_queue() {
    auto queue = std::make_shared<PlaybackQueue>();
    return PlaybackQueueEnds{PlaybackSender(queue), PlaybackReceiver(queue)};
}

}  // namespace vorlume
