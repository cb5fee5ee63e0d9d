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
// canceller waits for the thread. These calls are async-cancel-safe and
// neither lock nor allocate.
//
// Off means deferred as well as disabled: glibc 2.36 acts on the signal of an
// asynchronous cancellation sent just before the state was disabled, whatever
// the state by the time it arrives, but not once the type is deferred.
#pragma once

#include <pthread.h>

namespace vorlume::backend {

struct CancelState {
    int state = PTHREAD_CANCEL_ENABLE;
    int type = PTHREAD_CANCEL_DEFERRED;
};

// Not noexcept: a cancellation may land before it has taken effect, and an
// inlined noexcept region would turn that unwind into an abort.
inline CancelState cancellation_off() {
    CancelState previous;
    (void)::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous.type);
    (void)::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous.state);
    return previous;
}

// Not noexcept either: where asynchronous cancellation comes back with one
// pending, the thread's unwind starts inside this call.
inline void cancellation_back(CancelState previous) {
    int ignored = 0;
    (void)::pthread_setcancelstate(previous.state, &ignored);
    (void)::pthread_setcanceltype(previous.type, &ignored);
}

}  // namespace vorlume::backend
