// The asyncio speaker bridge's lock around its playback record: one holder,
// granted first come first served. Pool threads wait for it by parking;
// tasks wait for it without holding a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "async_runtime.hpp"
#include "core/live/speaker.hpp"

namespace vorlume::py {

class PlaybackLock {
    struct Waiter;

public:
    explicit PlaybackLock(SpeakerBridgeState state) : state_(std::move(state)) {}
    PlaybackLock(const PlaybackLock&) = delete;
    PlaybackLock& operator=(const PlaybackLock&) = delete;

    // The permit. Giving it back (also on unwinding from a fault) hands it
    // to the oldest waiter, so the record is never left locked.
    class Guard {
    public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        ~Guard() {
            if (lock_) lock_->release();
        }
        SpeakerBridgeState& state() const { return lock_->state_; }

    private:
        friend class PlaybackLock;
        explicit Guard(PlaybackLock* lock) : lock_(lock) {}
        PlaybackLock* lock_;
    };

    // An awaited acquisition, polled by a task. Dropped before the permit was
    // taken, it leaves the queue (or passes on a permit granted meanwhile).
    class Acquisition {
    public:
        explicit Acquisition(PlaybackLock& lock) : lock_(lock) {}
        Acquisition(const Acquisition&) = delete;
        Acquisition& operator=(const Acquisition&) = delete;
        ~Acquisition();
        // The permit once granted; else arranges for `waker` to be woken then.
        std::optional<Guard> poll(const Waker& waker);

    private:
        PlaybackLock& lock_;
        std::shared_ptr<Waiter> waiter_;
        bool taken_ = false;
    };

    // Parks the calling thread until the permit is granted.
    Guard acquire();

    // Queued waiters, for tests.
    std::size_t waiting();

private:
    struct Waiter {
        bool granted = false;
        std::condition_variable granted_cv;  // a parked thread
        Waker waker;                         // a suspended task
    };

    void release();

    SpeakerBridgeState state_;  // only the permit's holder touches it
    std::mutex mutex_;          // the permit and the queue
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vorlume::py
