/*
 * Implements the first-come permit. Each Place registers a Waiter under the mutex. `release`
 * grants the permit to the front waiter by setting `granted` and then signals it on every channel:
 * the condition variable for `wait`, the waker for `poll`, and the stored continuation for
 * `hand_on`. `taken_` marks that a Guard, not the Place, will give the permit back. An untaken
 * Place's destructor removes its waiter, or passes on a permit granted meanwhile.
 */
#include "playback_lock.hpp"

#include <algorithm>

namespace vorlume::py {

PlaybackLock::Place::Place(PlaybackLock& lock) : lock_(&lock), waiter_(std::make_shared<Waiter>()) {
    std::lock_guard guard(lock.mutex_);
    // The permit is granted at once only when the lock is free and the queue is empty, so a
    // newcomer never jumps ahead of queued waiters.
    if (!lock.held_ && lock.queue_.empty()) {
        lock.held_ = true;
        waiter_->granted = true;
        return;
    }
    lock.queue_.push_back(waiter_);
}

PlaybackLock::Guard PlaybackLock::Place::wait() {
    std::unique_lock lock(lock_->mutex_);
    waiter_->granted_cv.wait(lock, [&] { return waiter_->granted; });
    taken_ = true;
    return Guard(lock_);
}

std::optional<PlaybackLock::Guard> PlaybackLock::Place::poll(const Waker& waker) {
    std::lock_guard lock(lock_->mutex_);
    if (waiter_->granted) {
        taken_ = true;
        return Guard(lock_);
    }
    waiter_->waker = waker;
    return std::nullopt;
}

void PlaybackLock::Place::hand_on(std::move_only_function<void(Guard)> then) {
    {
        std::lock_guard lock(lock_->mutex_);
        taken_ = true;
        if (!waiter_->granted) {
            // The waker is cleared so that `release` resumes no task for a place whose
            // continuation now owns the permit.
            waiter_->waker = Waker();
            waiter_->then = std::move(then);
            return;
        }
    }
    then(Guard(lock_));
}

PlaybackLock::Place::~Place() {
    if (taken_) return;
    bool pass_on = false;
    // The waker is moved out under the mutex but destroyed only after it is released.
    Waker dropped;
    {
        std::lock_guard lock(lock_->mutex_);
        dropped = std::exchange(waiter_->waker, Waker());
        if (waiter_->granted) {
            pass_on = true;
        } else {
            auto& q = lock_->queue_;
            q.erase(std::remove(q.begin(), q.end(), waiter_), q.end());
        }
    }
    if (pass_on) lock_->release();
}

std::size_t PlaybackLock::waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void PlaybackLock::release() {
    Waker wake;
    std::move_only_function<void(Guard)> then;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            held_ = false;
            return;
        }
        // The permit goes straight to the oldest waiter: no newcomer overtakes it.
        std::shared_ptr<Waiter> next = std::move(queue_.front());
        queue_.pop_front();
        next->granted = true;
        next->granted_cv.notify_one();
        wake = std::exchange(next->waker, Waker());
        then = std::move(next->then);
    }
    // The continuation runs on the releasing thread. When its Guard is dropped, `release` runs
    // again for the next waiter.
    if (wake) wake.wake();  // outside the mutex: the task may run at once
    if (then) then(Guard(this));
}

}  // namespace vorlume::py
