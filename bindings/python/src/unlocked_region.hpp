// The blocking bridges' engine waits without the interpreter lock, ended
// early by a signal handler that raises (Ctrl-C).
#pragma once

#include <Python.h>

#include "core/blocking_region.hpp"

namespace vorlume::py {

// On the main thread, each interrupted() takes the interpreter lock briefly
// and runs the pending signal handlers; once one raises, it answers true and
// the exception stays set for the call to return after enter(). Elsewhere
// handlers never run, so it answers false without touching the lock.
class UnlockedRegion final : public BlockingRegion {
public:
    UnlockedRegion() = default;
    UnlockedRegion(const UnlockedRegion&) = delete;
    UnlockedRegion& operator=(const UnlockedRegion&) = delete;

    void leave() override;
    void enter() override;
    bool interrupted() override;

    // A signal handler raised; its exception is set once the lock is back.
    bool raised() const { return raised_; }

    // Whether the calling thread is running signal handlers from inside a
    // wait, below the call that waits (at any depth of nesting).
    static bool handling_signals();

private:
    PyThreadState* saved_ = nullptr;
    int depth_ = 0;
    bool main_thread_ = false;
    bool raised_ = false;
};

}  // namespace vorlume::py
