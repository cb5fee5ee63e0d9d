// The wake-up the real-time queues use to rouse their waiting end.
#pragma once

#include <chrono>

#if defined(__APPLE__)
#include <dispatch/dispatch.h>
#else
#include <semaphore.h>
#endif

namespace vorlume {

// A counting wake-up signal whose post is safe on a real-time thread.
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void post() noexcept;
    // False when the deadline passed without a post.
    bool wait_until(std::chrono::steady_clock::time_point deadline) noexcept;

private:
#if defined(__APPLE__)
    dispatch_semaphore_t sem_;
#else
    sem_t sem_;
#endif
};

}  // namespace vorlume
