// Callbacks that run on threads of a sound library that cancels them.
//
// libjack stops its client threads with pthread_cancel, asynchronously, then
// joins them: at jack_client_close, and inside a jack_client_open that cleans
// up after a server that went away. A cancellation lands on any instruction,
// and its unwind aborts the process where it meets a noexcept frame (a
// destructor included) or a catch (...) that does not rethrow it. So a
// callback on such a thread turns cancellation off first, runs its body, and
// turns it back on last, in its own frame, which is neither noexcept nor a
// destructor: a cancellation that came meanwhile is acted on right there, and
// unwinds through nothing of ours. In between nothing may block, since the
// canceller waits for the thread. Both calls are async-cancel-safe and
// neither locks nor allocates.
#pragma once

#include <pthread.h>

namespace vorlume::backend {

inline int cancellation_off() noexcept {
    int previous = PTHREAD_CANCEL_ENABLE;
    (void)::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    return previous;
}

// Not noexcept: where cancellation comes back on with one pending, the
// thread's unwind starts inside this call.
inline void cancellation_back(int previous) {
    int ignored = 0;
    (void)::pthread_setcancelstate(previous, &ignored);
}

}  // namespace vorlume::backend
