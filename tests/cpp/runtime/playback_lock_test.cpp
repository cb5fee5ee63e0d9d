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
    // The main thread holds the lock first, so every later acquire has to queue.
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
        // Each thread is queued before the next one starts, so the arrival order is 0 to 3.
        wait_for_queue(lock, static_cast<std::size_t>(i) + 1);
    }
    // Releasing grants thread 0; each thread's guard, dropped at the end of its lambda, passes the
    // permit on in queue order.
    held.reset();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lock.waiting(), 0u);
}

// On release the permit goes straight to the queued thread, so a later acquisition polling with an
// empty Waker fails both before and after that thread wakes.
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
    // Once the waiter drops its guard, the newcomer queued behind it wins on its next poll.
    std::optional<PlaybackLock::Guard> guard = newcomer.poll(Waker());
    EXPECT_TRUE(guard);
}

// An Acquisition destroyed while queued removes itself, so the waiting count drops to 0 and the
// next acquisition succeeds at its first poll.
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

// The release grants the queued acquisition; destroying it unpolled must pass the permit to the
// parked thread behind it, or got would never be set.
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
    held.reset();       // granted to the acquisition...
    abandoned.reset();  // ...which goes without taking it
    got.get_future().wait();
    later.join();
    EXPECT_EQ(lock.waiting(), 0u);
}

// The guard is released during stack unwinding, and the bridge state it changed stays in the lock
// for the next holder.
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

// A task that waits for the lock and reports when it first found it taken
// and when it got it.
class AcquiringBody final : public TaskBody {
public:
    AcquiringBody(PlaybackLock& lock, std::promise<void>& waiting, std::promise<int>& got)
        : acquisition_(lock), waiting_(waiting), got_(got) {}
    // Each run polls the same member acquisition, so the task keeps its queue place across runs;
    // waiting_ is set only on the first failed run.
    bool run(const Waker& waker) override {
        ++runs_;
        std::optional<PlaybackLock::Guard> guard = acquisition_.poll(waker);
        if (!guard) {
            if (runs_ == 1) waiting_.set_value();
            return false;
        }
        guard.reset();  // before the test may drop the lock
        got_.set_value(runs_);
        return true;
    }

private:
    PlaybackLock::Acquisition acquisition_;
    std::promise<void>& waiting_;
    std::promise<int>& got_;
    int runs_ = 0;
};

// Exactly two runs are expected: one that finds the lock held and parks, and one after the release
// wakes it with the permit.
TEST(PlaybackLock, ASuspendedTaskIsWokenWhenGranted) {
    setenv(AsyncRuntime::kWorkerCountVariable, "2", 1);
    AsyncRuntime& rt = AsyncRuntime::instance();
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::promise<void> waiting;
    std::promise<int> got;
    rt.spawn(std::make_unique<AcquiringBody>(lock, waiting, got));
    waiting.get_future().wait();  // its first run found the lock held
    held.reset();
    EXPECT_EQ(got.get_future().get(), 2);  // woken and granted at its second run
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(PlaybackLock, APlaceIsTakenWhenItIsMadeNotWhenItIsWaitedOn) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::vector<PlaybackLock::Place> places;
    // Each Place joins the queue in its constructor, so four places already count as four waiters
    // before anyone waits.
    for (int i = 0; i < 4; ++i) places.emplace_back(lock);
    EXPECT_EQ(lock.waiting(), 4u);
    std::mutex order_mutex;
    std::vector<int> order;
    std::vector<std::thread> threads;
    // Threads start with the later places, but grants still follow construction order 0 to 3, each
    // guard passing to the next place as its thread ends.
    for (int i = 3; i >= 0; --i) {  // the later places start waiting first
        threads.emplace_back([&, i] {
            PlaybackLock::Guard guard = places[static_cast<std::size_t>(i)].wait();
            std::lock_guard g(order_mutex);
            order.push_back(i);
        });
    }
    held.reset();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(PlaybackLock, APlaceDroppedUnusedLeavesTheQueueOrPassesItsPermitOn) {
    PlaybackLock lock{SpeakerBridgeState{}};
    {
        // A place on a free lock is granted at once; dropping it unused releases the permit, so
        // the acquire() below does not block.
        PlaybackLock::Place granted(lock);  // free lock: granted at once, never waited on
    }
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    std::optional<PlaybackLock::Place> queued(std::in_place, lock);
    PlaybackLock::Place after(lock);
    // Dropping a still-queued place removes it, leaving only after waiting.
    queued.reset();
    EXPECT_EQ(lock.waiting(), 1u);
    held.reset();
    EXPECT_TRUE(after.poll(Waker()));
}

TEST(PlaybackLock, APlaceHandedOnGetsThePermitFromItsReleaser) {
    PlaybackLock lock{SpeakerBridgeState{}};
    std::optional<PlaybackLock::Guard> held(lock.acquire());
    PlaybackLock::Place queued(lock);
    PlaybackLock::Place after(lock);
    std::optional<PlaybackLock::Guard> handed;
    std::thread::id got_on;
    // hand_on registers a callback that receives the guard instead of waiting; it must not run
    // before the permit is granted.
    queued.hand_on([&](PlaybackLock::Guard guard) {
        got_on = std::this_thread::get_id();
        handed.emplace(std::move(guard));
    });
    EXPECT_FALSE(handed);
    std::thread releaser([&] { held.reset(); });
    const std::thread::id releaser_id = releaser.get_id();
    releaser.join();
    ASSERT_TRUE(handed);
    // The callback runs on the thread that released the lock, not on the one that registered it.
    EXPECT_EQ(got_on, releaser_id);
    // While the handed guard is alive, after stays blocked; resetting it grants after.
    EXPECT_FALSE(after.poll(Waker()));
    handed.reset();  // passes on to the next place
    EXPECT_TRUE(after.poll(Waker()));
}

TEST(PlaybackLock, APlaceHandedOnWhenGrantedGetsThePermitAtOnce) {
    PlaybackLock lock{SpeakerBridgeState{}};
    PlaybackLock::Place granted(lock);
    int calls = 0;
    // On an already granted place the callback runs at once, inside hand_on; dropping its guard
    // leaves the lock free for next.
    granted.hand_on([&](PlaybackLock::Guard) { ++calls; });  // lets it go at once
    EXPECT_EQ(calls, 1);
    PlaybackLock::Place next(lock);
    EXPECT_TRUE(next.poll(Waker()));
}

}  // namespace
}  // namespace vorlume::py
