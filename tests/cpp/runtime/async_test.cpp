// The asyncio runtime without Python: worker-count setting, tasks and
// wake-ups, blocking jobs and their fault texts, timers, the pool's cap.
// ctest runs each test in a process of its own, so each creates its runtime.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_runtime.hpp"

namespace vorlume::py {
namespace {

using namespace std::chrono_literals;

// One environment value with either the count it must yield or, when count is empty, the expected
// error text; a null message stands for the generic invalid-digit text built from the value.
struct WorkerCase {
    const char* value;  // nullptr: unset
    std::optional<std::size_t> count;
    const char* message;
};

// Accepted values include a single leading '+', leading zeros and values up to 2^64-1; zero, '-',
// surrounding whitespace, a doubled '+', empty strings, values past 2^64-1 and invalid UTF-8 are
// each refused with their own text.
TEST(AsyncRuntimeSettings, WorkerCountFromTheEnvironment) {
    const std::string var = AsyncRuntime::kWorkerCountVariable;
    // The expected text for non-numeric values ends with the value itself, so c.value is appended
    // at comparison.
    const std::string nan = var + " must be a positive integer, error: invalid digit found in string, value: ";
    const WorkerCase cases[] = {
        {"4", 4, nullptr},
        {"+4", 4, nullptr},
        {"007", 7, nullptr},
        {"18446744073709551615", 18446744073709551615ull, nullptr},
        {"0", std::nullopt, "VORLUME_ASYNC_WORKERS cannot be set to 0"},
        {"+0", std::nullopt, "VORLUME_ASYNC_WORKERS cannot be set to 0"},
        {"abc", std::nullopt, nullptr},
        {"-3", std::nullopt, nullptr},
        {" 4", std::nullopt, nullptr},
        {"4\n", std::nullopt, nullptr},
        {"++4", std::nullopt, nullptr},
        {"+", std::nullopt, nullptr},
        {"", std::nullopt,
         "VORLUME_ASYNC_WORKERS must be a positive integer, error: cannot parse integer from empty string, value: "},
        {"18446744073709551616", std::nullopt,
         "VORLUME_ASYNC_WORKERS must be a positive integer, error: number too large to fit in target type, value: "
         "18446744073709551616"},
        {"\xff", std::nullopt, "VORLUME_ASYNC_WORKERS must be valid unicode"},
        {"4\xc3", std::nullopt, "VORLUME_ASYNC_WORKERS must be valid unicode"},
        {"\xc3\xa9", std::nullopt, nullptr},  // valid UTF-8, not a number
    };
    for (const WorkerCase& c : cases) {
        SCOPED_TRACE(c.value);
        // The third argument 1 overwrites the value left by the previous case.
        setenv(var.c_str(), c.value, 1);
        if (c.count) {
            EXPECT_EQ(AsyncRuntime::worker_count_from_environment(), *c.count);
            continue;
        }
        // A refused value must throw std::runtime_error; returning normally counts as a failure.
        try {
            AsyncRuntime::worker_count_from_environment();
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message ? std::string(c.message) : nan + c.value);
        }
    }
    unsetenv(var.c_str());
    // With the variable unset the count falls back to the online processor count, or 1 when
    // sysconf reports none or fails with -1.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(AsyncRuntime::worker_count_from_environment(), static_cast<std::size_t>(online > 0 ? online : 1));
}

// After one failed creation, a later instance() throws a text containing "settings lock is
// faulted" even with a valid value, so this test leaves the process's runtime unusable.
TEST(AsyncRuntimeSettings, AFailedCreationLeavesTheSettingsLockFaulted) {
    setenv(AsyncRuntime::kWorkerCountVariable, "0", 1);
    EXPECT_THROW(AsyncRuntime::instance(), std::runtime_error);
    setenv(AsyncRuntime::kWorkerCountVariable, "2", 1);
    try {
        AsyncRuntime::instance();
        ADD_FAILURE() << "created";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("settings lock is faulted"), std::string::npos) << e.what();
    }
}

// Sets two workers before the first instance() in the process and checks that a second call
// returns the same object.
AsyncRuntime& runtime_with_two_workers() {
    setenv(AsyncRuntime::kWorkerCountVariable, "2", 1);
    AsyncRuntime& rt = AsyncRuntime::instance();
    EXPECT_EQ(rt.worker_threads(), 2u);
    EXPECT_EQ(&AsyncRuntime::instance(), &rt);
    return rt;
}

// A body made of a function of the run number; ends when it returns true.
class StepBody final : public TaskBody {
public:
    using Step = std::function<bool(int run, const Waker&)>;
    explicit StepBody(Step step) : step_(std::move(step)) {}
    // runs_ is incremented before the call, so the first run sees 1.
    bool run(const Waker& waker) override { return step_(++runs_, waker); }

private:
    Step step_;
    int runs_ = 0;
};

TEST(AsyncRuntimeTasks, AWokenTaskRunsAgain) {
    AsyncRuntime& rt = runtime_with_two_workers();
    std::promise<Waker> parked;
    std::promise<int> ended;
    // Run 1 hands its waker out and returns false to stay alive unfinished; the task then waits
    // until someone wakes it.
    rt.spawn(std::make_unique<StepBody>([&](int run, const Waker& waker) {
        if (run == 1) {
            parked.set_value(waker);
            return false;
        }
        ended.set_value(run);
        return true;
    }));
    Waker waker = parked.get_future().get();
    waker.wake();
    waker.wake();  // a second wake before the run changes nothing
    // Ending at run 2 shows the external wake rescheduled the parked task.
    EXPECT_EQ(ended.get_future().get(), 2);
}

TEST(AsyncRuntimeTasks, AWakeDuringTheRunSchedulesOneMoreRun) {
    AsyncRuntime& rt = runtime_with_two_workers();
    std::promise<int> ended;
    // Runs 1 and 2 wake themselves and return false; ending at run 3 shows each wake during a run
    // led to exactly one further run, and a lost wake would hang the get().
    rt.spawn(std::make_unique<StepBody>([&](int run, const Waker& waker) {
        if (run < 3) {
            waker.wake();  // while running
            return false;
        }
        ended.set_value(run);
        return true;
    }));
    EXPECT_EQ(ended.get_future().get(), 3);
}

// Runs one blocking job from a task and hands its result out.
template <typename T>
typename BlockingJob<T>::Result run_job(AsyncRuntime& rt, std::move_only_function<T()> job) {
    std::promise<typename BlockingJob<T>::Result> done;
    // The job is started only in run 1 and kept in slot across runs; the move-only job sits behind
    // a shared_ptr because std::function needs a copyable lambda.
    auto slot = std::make_shared<std::shared_ptr<BlockingJob<T>>>();
    auto shared_job = std::make_shared<std::move_only_function<T()>>(std::move(job));
    // done is captured by reference; it stays alive because this function blocks on its future
    // until the task sets it.
    rt.spawn(std::make_unique<StepBody>([&, slot, shared_job](int run, const Waker& waker) {
        if (run == 1) *slot = rt.run_blocking<T>(std::move(*shared_job));
        auto result = (*slot)->poll(waker);
        if (!result) return false;
        done.set_value(std::move(*result));
        return true;
    }));
    return done.get_future().get();
}

TEST(AsyncRuntimeBlocking, ValuesAndFaultTexts) {
    AsyncRuntime& rt = runtime_with_two_workers();
    auto value = run_job<int>(rt, [] { return 5; });
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 5);

    auto fault = run_job<int>(rt, []() -> int { throw std::runtime_error("say \"hi\" \\ now\n\ttab\x01 \xc2\x85 é"); });
    ASSERT_FALSE(fault.has_value());
    const std::string& reason = fault.error();
    const std::string expected_tail = " panicked with message \"say \\\"hi\\\" \\\\ now\\n\\ttab\\u{1} \\u{85} é\"";
    ASSERT_GT(reason.size(), expected_tail.size());
    EXPECT_EQ(reason.rfind("task ", 0), 0u) << reason;
    EXPECT_EQ(reason.substr(reason.size() - expected_tail.size()), expected_tail) << reason;

    // A thrown non-std::exception gives only "task N panicked", with no message part.
    auto bare = run_job<int>(rt, []() -> int { throw 3; });
    ASSERT_FALSE(bare.has_value());
    EXPECT_TRUE(bare.error().starts_with("task ") && bare.error().ends_with(" panicked")) << bare.error();

    // The job's number comes from the task counter: later jobs have larger ones.
    const auto number = [](const std::string& r) { return std::stoull(r.substr(5)); };
    EXPECT_GT(number(bare.error()), number(reason));
}

TEST(AsyncRuntimeTimers, FireInDeadlineOrderAndNeverEarly) {
    AsyncRuntime& rt = runtime_with_two_workers();
    std::mutex m;
    std::vector<int> order;
    std::promise<void> all;
    std::atomic<int> left{3};
    const auto start = std::chrono::steady_clock::now();
    // Spawned in the order 60, 20, 40 ms, all measured from one start, so the recorded order
    // reflects deadlines and not spawn order.
    for (int delay : {60, 20, 40}) {
        // The timer lives in a shared_ptr so every copy of the step function sees the one created
        // in run 1.
        auto timer = std::make_shared<std::unique_ptr<Timer>>();
        rt.spawn(std::make_unique<StepBody>([&, timer, delay](int run, const Waker& waker) {
            if (run == 1) *timer = rt.sleep_until(start + std::chrono::milliseconds(delay), waker);
            if (!(*timer)->fired()) return false;
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(delay));
            {
                std::lock_guard lock(m);
                order.push_back(delay);
            }
            // left is atomic because the tasks finish on different workers; the last to finish
            // fulfils the promise.
            if (--left == 0) all.set_value();
            return true;
        }));
    }
    all.get_future().get();
    EXPECT_EQ(order, (std::vector<int>{20, 40, 60}));
}

TEST(AsyncRuntimeBlocking, ThePoolStopsGrowingAt512Threads) {
    AsyncRuntime& rt = runtime_with_two_workers();
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int finished = 0;
    };
    auto gate = std::make_shared<Gate>();  // outlives the test if a job lingers
    // All 600 jobs block on the gate, so each one holds a thread until it opens.
    for (int i = 0; i < 600; ++i) {
        rt.run_detached([gate] {
            std::unique_lock lock(gate->m);
            gate->cv.wait(lock, [&] { return gate->open; });
            ++gate->finished;
            gate->cv.notify_all();
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The pool is polled for up to 30 s to reach 512, then given 200 ms more in which any growth
    // past the cap would show.
    while (rt.blocking_threads() < 512 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rt.blocking_threads(), 512u);
    {
        std::unique_lock lock(gate->m);
        gate->open = true;
        gate->cv.notify_all();
        // Waiting for all 600 proves the 88 queued jobs ran on freed threads.
        gate->cv.wait(lock, [&] { return gate->finished == 600; });  // the 88 queued jobs ran on freed threads
    }
    EXPECT_EQ(rt.blocking_threads(), 512u);  // idle, not yet timed out
}

}  // namespace
}  // namespace vorlume::py
