// Lets the device layer take the engine's callbacks away from a device
// stream that may still be called: the release cannot always wait until the
// device layer has stopped calling (a stream it never hands back, or one
// whose device does not answer).
#pragma once

#include <atomic>
#include <thread>

namespace vorlume::backend {

// The I/O callbacks pass the gate only around the engine's own work, never
// around a call into the device layer, so a close waits out at most one block
// of that work. The error callbacks pass it around the engine's error
// handler, which writes its line to standard error: a close may wait out that
// write too. Several callbacks (an I/O and an error callback) may be inside at
// once.
class CallbackGate {
public:
    // Wait-free; false once closed.
    bool enter() noexcept {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (open_.load(std::memory_order_seq_cst)) return true;
        leave();
        return false;
    }
    void leave() noexcept { inside_.fetch_sub(1, std::memory_order_release); }

    // Once it returns no callback is inside, none gets in any more, and what
    // the callbacks wrote inside is visible to the caller.
    void close() noexcept {
        // Paired with enter(): either the callback sees the gate closed, or
        // this sees the callback inside.
        open_.store(false, std::memory_order_seq_cst);
        while (inside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }

private:
    std::atomic<int> inside_{0};
    std::atomic<bool> open_{true};
};

}  // namespace vorlume::backend
