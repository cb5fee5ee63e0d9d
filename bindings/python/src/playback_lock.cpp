#include "playback_lock.hpp"

#include <algorithm>

namespace vorlume::py {

PlaybackLock::Guard PlaybackLock::acquire() {
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return Guard(this);
    }
    auto waiter = std::make_shared<Waiter>();
    queue_.push_back(waiter);
    waiter->granted_cv.wait(lock, [&] { return waiter->granted; });
    return Guard(this);
}

std::size_t PlaybackLock::waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void PlaybackLock::release() {
    Waker wake;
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
    }
    if (wake) wake.wake();  // outside the mutex: the task may run at once
}

std::optional<PlaybackLock::Guard> PlaybackLock::Acquisition::poll(const Waker& waker) {
    std::lock_guard lock(lock_.mutex_);
    if (!waiter_) {
        if (!lock_.held_ && lock_.queue_.empty()) {
            lock_.held_ = true;
            taken_ = true;
            return Guard(&lock_);
        }
        waiter_ = std::make_shared<Waiter>();
        waiter_->waker = waker;
        lock_.queue_.push_back(waiter_);
        return std::nullopt;
    }
    if (waiter_->granted) {
        waiter_.reset();
        taken_ = true;
        return Guard(&lock_);
    }
    waiter_->waker = waker;
    return std::nullopt;
}

PlaybackLock::Acquisition::~Acquisition() {
    if (!waiter_ || taken_) return;
    bool pass_on = false;
    Waker dropped;
    {
        std::lock_guard lock(lock_.mutex_);
        dropped = std::exchange(waiter_->waker, Waker());
        if (waiter_->granted) {
            pass_on = true;
        } else {
            auto& q = lock_.queue_;
            q.erase(std::remove(q.begin(), q.end(), waiter_), q.end());
        }
    }
    if (pass_on) lock_.release();
}

}  // namespace vorlume::py
