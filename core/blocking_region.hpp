// The part of a blocking engine call that runs without the interpreter lock.
#pragma once

namespace vorlume {

// Between leave() and enter() no Python object may be touched. Engine waits
// run in short steps and ask interrupted() between them: true ends the wait
// early as if it had timed out, leaving everything as a later call expects.
class BlockingRegion {
public:
    virtual ~BlockingRegion() = default;
    virtual void leave() = 0;  // give up the interpreter lock
    virtual void enter() = 0;  // take it back
    // Called only between leave() and enter().
    virtual bool interrupted() { return false; }
};

// leave() for a scope; enter() on every way out. Taking the lock back may
// unwind the thread (an interpreter shutting down ends foreign threads that
// way), so the destructor lets that through.
class LeftRegion {
public:
    explicit LeftRegion(BlockingRegion* region) : region_(region) {
        if (region_) region_->leave();
    }
    ~LeftRegion() noexcept(false) {
        if (region_) region_->enter();
    }
    LeftRegion(const LeftRegion&) = delete;
    LeftRegion& operator=(const LeftRegion&) = delete;

private:
    BlockingRegion* region_;
};

}  // namespace vorlume
