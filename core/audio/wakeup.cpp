/*
 * Implements Wakeup as a counting semaphore (a dispatch semaphore on Apple, a POSIX unnamed
 * semaphore elsewhere): post adds one count, and wait_until takes one or gives up at an absolute
 * steady-clock deadline.
 */
#include "core/audio/wakeup.hpp"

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
    // A deadline already passed becomes a zero timeout, so the call only takes a pending post.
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
    // Splits the absolute deadline: 2.5 s becomes tv_sec 2 and tv_nsec 500000000.
    ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count());
    for (;;) {
        // A retry after a signal reuses the same absolute ts, so interruptions never push the
        // deadline later.
        if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &ts) == 0) return true;
        if (errno != EINTR) return false;
    }
}
#endif

}  // namespace vorlume
