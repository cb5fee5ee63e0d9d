// The playback queue: a bounded queue of sample blocks from the writers to
// the render callback. An empty block is a drain marker, never audio.
//
// The render side never locks, never waits, never allocates and never frees:
// it reads a block where it lies in its slot (keeping a read offset for a
// block that does not fit into one device buffer) and hands the slot back by
// advancing a counter. The sending side frees finished blocks when it next
// sends, or when the queue itself goes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/audio/wakeup.hpp"

namespace vorlume {

inline constexpr std::size_t kPlaybackQueueCapacity = 32;
// A sender waiting for room looks at the playing flag at least this often,
// so it cannot outlive a device that stopped calling back.
inline constexpr std::chrono::milliseconds kPlaybackSendStep{10};

class PlaybackQueue {
public:
    enum class Sent : std::uint8_t { Queued, Closed, Stopped, Full };

    PlaybackQueue();
    PlaybackQueue(const PlaybackQueue&) = delete;
    PlaybackQueue& operator=(const PlaybackQueue&) = delete;

    // Sender side; senders are serialised among themselves. Queues `block`
    // (moved from only when Queued). While 32 blocks wait it waits for the
    // render side to take one, in steps of kPlaybackSendStep, until
    // `wait_end`: Full when there is still no room then, Closed when the
    // receiver is gone, Stopped when `playing` is found cleared while the
    // queue is full.
    Sent send(std::vector<float>& block, const std::atomic<bool>& playing,
              std::chrono::steady_clock::time_point wait_end = std::chrono::steady_clock::time_point::max());

    // Receiver side (the render thread). take() hands out the next block and
    // frees its place in the queue; the block's storage stays valid until
    // finish(). At most one block is out at a time: finish it before taking
    // the next.
    bool take(std::span<const float>& block) noexcept;
    void finish() noexcept;
    void close_receiver() noexcept;

    // Blocks waiting to be taken.
    std::size_t size() const noexcept;
    bool sender_waiting() const noexcept { return sender_waiting_.load(); }

private:
    // One slot more than the capacity: the block being played has left the
    // queue but still lies in its slot.
    static constexpr std::size_t kSlots = kPlaybackQueueCapacity + 1;

    void reclaim() noexcept;
    bool has_room() const noexcept;

    std::vector<std::vector<float>> slots_;
    // Counters, never wrapped: slots [finished_, tail_) are in use, and
    // [taken_, tail_) are still queued.
    alignas(64) std::atomic<std::uint64_t> tail_{0};   // sender
    alignas(64) std::atomic<std::uint64_t> taken_{0};  // receiver
    std::atomic<std::uint64_t> finished_{0};           // receiver
    alignas(64) std::uint64_t reclaimed_ = 0;          // sender, under send_lock_
    std::mutex send_lock_;
    std::atomic<bool> sender_waiting_{false};
    std::atomic<bool> receiver_closed_{false};
    Wakeup room_;
};

// The two ends as owners. Dropping the receiver closes the queue for
// senders; dropping both frees it with every block still in it.
class PlaybackSender {
public:
    explicit PlaybackSender(std::shared_ptr<PlaybackQueue> queue) : queue_(std::move(queue)) {}
    PlaybackSender(PlaybackSender&&) noexcept = default;
    PlaybackSender& operator=(PlaybackSender&&) = delete;
    ~PlaybackSender() { reset(); }

    PlaybackQueue::Sent send(
        std::vector<float>& block, const std::atomic<bool>& playing,
        std::chrono::steady_clock::time_point wait_end = std::chrono::steady_clock::time_point::max()) {
        return queue_->send(block, playing, wait_end);
    }
    // The render side needs no word of this: once the queue is empty it
    // plays silence, which is all a closed queue means to it.
    void reset() noexcept { queue_.reset(); }
    // Refuses every later send, as a dropped receiver does, while the render
    // side may still take what is queued.
    void close() noexcept { queue_->close_receiver(); }
    explicit operator bool() const { return queue_ != nullptr; }
    // Lets tests see when the queue, and every block in it, is gone.
    std::weak_ptr<const PlaybackQueue> observe() const { return queue_; }
    std::size_t size() const noexcept { return queue_->size(); }
    bool waiting() const noexcept { return queue_->sender_waiting(); }

private:
    std::shared_ptr<PlaybackQueue> queue_;
};

class PlaybackReceiver {
public:
    explicit PlaybackReceiver(std::shared_ptr<PlaybackQueue> queue) : queue_(std::move(queue)) {}
    PlaybackReceiver(PlaybackReceiver&&) noexcept = default;
    PlaybackReceiver& operator=(PlaybackReceiver&&) = delete;
    ~PlaybackReceiver() {
        if (queue_) queue_->close_receiver();
    }

    bool take(std::span<const float>& block) noexcept { return queue_->take(block); }
    void finish() noexcept { queue_->finish(); }

private:
    std::shared_ptr<PlaybackQueue> queue_;
};

struct PlaybackQueueEnds {
    PlaybackSender sender;
    PlaybackReceiver receiver;
};
PlaybackQueueEnds make_playback_queue();

}  // namespace vorlume
