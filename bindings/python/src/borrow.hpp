// Shared or exclusive access to a bridge object for the length of one call.
// A conflicting access never waits: it fails at once.
#pragma once

#include <Python.h>

#include <atomic>

namespace vorlume::py {

class BorrowFlag {
public:
    // 0 free, n > 0 shared by n calls, -1 held exclusively.
    std::atomic<long> counter{0};
};

class Borrow {
public:
    // On conflict: RuntimeError "Already mutably borrowed"; the guard is empty.
    static Borrow shared(BorrowFlag& flag) {
        long current = flag.counter.load(std::memory_order_relaxed);
        do {
            if (current < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return Borrow(nullptr);
            }
        } while (!flag.counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed));
        return Borrow(&flag);
    }
    // On conflict: RuntimeError "Already borrowed"; the guard is empty.
    static Borrow exclusive(BorrowFlag& flag) {
        long expected = 0;
        if (!flag.counter.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed)) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return Borrow(nullptr);
        }
        return Borrow(&flag);
    }

    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow(Borrow&& other) noexcept : flag_(other.flag_) { other.flag_ = nullptr; }
    ~Borrow() {
        if (!flag_) return;
        if (flag_->counter.load(std::memory_order_relaxed) < 0) {
            flag_->counter.store(0, std::memory_order_release);
        } else {
            flag_->counter.fetch_sub(1, std::memory_order_release);
        }
    }
    explicit operator bool() const { return flag_ != nullptr; }

private:
    explicit Borrow(BorrowFlag* flag) : flag_(flag) {}
    BorrowFlag* flag_;
};

}  // namespace vorlume::py
