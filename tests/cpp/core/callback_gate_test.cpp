#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/audio/callback_gate.hpp"

namespace vorlume::backend {
namespace {

// Two callback threads (an I/O and an error callback) keep writing to the
// state behind the gate while it closes; the state is freed right after the
// close. A callback inside the gate past the close would write freed memory,
// which the sanitizer builds report.
TEST(CallbackGate, NoCallbackTouchesTheStateOnceTheGateHasClosed) {
    for (int round = 0; round < 300; ++round) {
        CallbackGate gate;
        // One row each: the I/O and the error callback touch different parts.
        auto state = std::make_unique<std::vector<std::vector<int>>>(2, std::vector<int>(64, 0));
        auto* rows = state.get();
        std::atomic<bool> quit{false};
        std::atomic<int> entered{0};
        auto callback = [&](std::size_t row) {
            for (int i = 0; !quit.load(std::memory_order_relaxed); ++i) {
                if (!gate.enter()) continue;
                (*rows)[row][static_cast<std::size_t>(i % 64)] += 1;
                entered.fetch_add(1, std::memory_order_relaxed);
                gate.leave();
            }
        };
        std::thread io(callback, 0);
        std::thread error(callback, 1);
        while (entered.load(std::memory_order_relaxed) < 2) std::this_thread::yield();
        gate.close();
        int sum = 0;
        for (const auto& row : *state) {
            for (int v : row) sum += v;
        }
        const int seen = entered.load(std::memory_order_relaxed);
        state.reset();
        EXPECT_FALSE(gate.enter());
        quit.store(true, std::memory_order_relaxed);
        io.join();
        error.join();
        // Every write made inside the gate is visible after the close, and none came after it.
        EXPECT_EQ(sum, seen);
        EXPECT_EQ(entered.load(), seen);
    }
}

}  // namespace
}  // namespace vorlume::backend
