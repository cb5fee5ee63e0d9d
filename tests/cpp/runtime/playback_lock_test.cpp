// The asyncio speaker bridge's PlaybackLock without Python: first come first
// served between parked threads and suspended tasks, waiters that give up,
// and holders that fault.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_runtime.hpp"
#include "playback_lock.hpp"

namespace vorlume::py {
namespace {

using namespace std::chrono_literals;

// Waits until `n` acquirers are queued.
void wait_for_queue(PlaybackLock& lock, std::size_t n) {
    while (lock.waiting() != n) std::this_thread::sleep_for(1ms);
}

TEST(PlaybackLock, GrantsInTheOrderTheRequestsArrive) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            PlaybackLock::Guard guard = lock.acquire();
            std::lock_guard g(order_mutex);
            order.push_back(i);
        });
        wait_for_queue(lock, static_cast<std::size_t>(i) + 1);
    }
    held.reset();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(PlaybackLock, ThePermitGoesToTheOldestWaiterNotToANewcomer) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::promise<void> got, let_go;
    std::thread waiter([&] {
        PlaybackLock::Guard guard = lock.acquire();
        got.set_value();
        let_go.get_future().wait();
    });
    wait_for_queue(lock, 1);
    held.reset();  // granted to the parked thread, whether or not it has woken yet
    PlaybackLock::Acquisition newcomer(lock);
    EXPECT_FALSE(newcomer.poll(Waker()));
    got.get_future().wait();
    EXPECT_FALSE(newcomer.poll(Waker()));
    let_go.set_value();
    waiter.join();
    std::optional<PlaybackLock::Guard> guard = newcomer.poll(Waker());
    EXPECT_TRUE(guard);
}

TEST(PlaybackLock, AnAbandonedAcquisitionLeavesTheQueue) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    {
        PlaybackLock::Acquisition abandoned(lock);
        EXPECT_FALSE(abandoned.poll(Waker()));
        EXPECT_EQ(lock.waiting(), 1u);
    }
    EXPECT_EQ(lock.waiting(), 0u);
    held.reset();
    PlaybackLock::Acquisition next(lock);
    EXPECT_TRUE(next.poll(Waker()));  // free at once: nobody is left waiting
}

TEST(PlaybackLock, APermitGrantedToAnAbandonedAcquisitionPassesOn) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::optional<PlaybackLock::Acquisition> abandoned;
    abandoned.emplace(lock);
    EXPECT_FALSE(abandoned->poll(Waker()));
    std::promise<void> got;
    std::thread later([&] {
        PlaybackLock::Guard guard = lock.acquire();
        got.set_value();
    });
    wait_for_queue(lock, 2);
    held.reset();        // granted to the acquisition...
    abandoned.reset();   // ...which goes without taking it
    got.get_future().wait();
    later.join();
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(PlaybackLock, AHolderThatFaultsStillReleases) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::thread holder([&] {
        try {
            PlaybackLock::Guard guard = lock.acquire();
            guard.state().sample_rate = 44100;
            throw std::runtime_error("fault");
        } catch (const std::runtime_error&) {
        }
    });
    holder.join();
    PlaybackLock::Acquisition next(lock);
    std::optional<PlaybackLock::Guard> guard = next.poll(Waker());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->state().sample_rate, 44100u);  // taken over as the holder left it
}

// A task that waits for the lock and reports when it got it.
class AcquiringBody final : public TaskBody {
public:
    AcquiringBody(PlaybackLock& lock, std::promise<int>& got) : acquisition_(lock), got_(got) {}
    bool run(const Waker& waker) override {
        ++runs_;
        std::optional<PlaybackLock::Guard> guard = acquisition_.poll(waker);
        if (!guard) return false;
        guard.reset();  // before the test may drop the lock
        got_.set_value(runs_);
        return true;
    }

private:
    PlaybackLock::Acquisition acquisition_;
    std::promise<int>& got_;
    int runs_ = 0;
};

TEST(PlaybackLock, ASuspendedTaskIsWokenWhenGranted) {
    setenv(AsyncRuntime::kWorkerCountVariable, "2", 1);
    AsyncRuntime& rt = AsyncRuntime::instance();
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::promise<int> got;
    rt.spawn(std::make_unique<AcquiringBody>(lock, got));
    wait_for_queue(lock, 1);
    held.reset();
    EXPECT_EQ(got.get_future().get(), 2);  // queued at its first run, granted at its second
    EXPECT_EQ(lock.waiting(), 0u);
}

}  // namespace
}  // namespace vorlume::py
