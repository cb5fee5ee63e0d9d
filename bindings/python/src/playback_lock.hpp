// The asyncio speaker bridge's lock around its playback record: one holder,
// granted first come first served. A place in the queue is taken when an
// operation is called, so operations run in the order of their calls, however
// the runtime later orders their tasks and jobs. Pool threads wait for their
// turn by parking; tasks wait for it without holding a thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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

    // A place in the queue, taken at construction (the permit at once when
    // the lock is free and nobody waits). Dropped before its permit was
    // taken, it leaves the queue, or passes on a permit granted meanwhile.
    class Place {
    public:
        explicit Place(PlaybackLock& lock);
        Place(Place&& other) noexcept
            : lock_(other.lock_), waiter_(std::move(other.waiter_)), taken_(std::exchange(other.taken_, true)) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Place& operator=(Place&&) = delete;
        ~Place();

        // Parks the calling thread until the permit is granted. Once only.
        Guard wait();
        // The permit once granted; else arranges for `waker` to be woken then.
        std::optional<Guard> poll(const Waker& waker);
        // Gives the place up to `then`, which gets the permit when it comes:
        // at once if granted already, else on the thread that hands it on.
        // `then` must not throw; letting the permit go passes it on.
        void hand_on(std::move_only_function<void(Guard)> then);

    private:
        PlaybackLock* lock_;
        std::shared_ptr<Waiter> waiter_;
        bool taken_ = false;
    };

    // An awaited acquisition, polled by a task; its place is taken when it is
    // made.
    using Acquisition = Place;

    // Takes a place now and parks the calling thread until the permit is granted.
    Guard acquire() { return Place(*this).wait(); }

    // Queued waiters, for tests.
    std::size_t waiting();

private:
    struct Waiter {
        bool granted = false;
        std::condition_variable granted_cv;         // a parked thread
        Waker waker;                                // a suspended task
        std::move_only_function<void(Guard)> then;  // a place handed on
    };

    void release();

    SpeakerBridgeState state_;  // only the permit's holder touches it
    std::mutex mutex_;          // the permit and the queue
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace vorlume::py
