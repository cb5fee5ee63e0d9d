// The process-wide asynchronous runtime behind the asyncio bridges: worker
// threads that run tasks, a pool of threads for blocking jobs, and timers.
// Plain C++: nothing here touches Python.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlume::py {

class TaskCell;

// Schedules its task to run again. Cheap to copy.
class Waker {
public:
    Waker() = default;
    explicit Waker(std::shared_ptr<TaskCell> cell) : cell_(std::move(cell)) {}
    void wake() const;
    explicit operator bool() const { return cell_ != nullptr; }

private:
    std::shared_ptr<TaskCell> cell_;
};

// What a task does each time the runtime runs it.
class TaskBody {
public:
    virtual ~TaskBody() = default;
    // True when the task has ended; false when it waits for a wake-up that
    // it has arranged through `waker`.
    virtual bool run(const Waker& waker) = 0;
};

// The result slot of one blocking job, shared by the job and the task that
// waits for it. A job that faulted gives the runtime's reason text.
template <typename T>
class BlockingJob {
public:
    using Result = std::expected<T, std::string>;

    // Task side: the result when the job has ended, else registers `waker`.
    std::optional<Result> poll(const Waker& waker) {
        std::lock_guard lock(mutex_);
        if (result_) {
            std::optional<Result> out = std::move(result_);
            result_.reset();
            return out;
        }
        waiter_ = waker;
        return std::nullopt;
    }

    // Task side: the task no longer waits; the job runs on and its result is
    // dropped.
    void detach() {
        Waker waiter;
        std::optional<Result> dropped;
        {
            std::lock_guard lock(mutex_);
            detached_ = true;
            waiter = std::exchange(waiter_, Waker());
            dropped = std::move(result_);
            result_.reset();
        }
    }

    // Pool side.
    void complete(Result result) {
        Waker waiter;
        {
            std::lock_guard lock(mutex_);
            if (detached_) return;  // `result` goes with this frame
            result_ = std::move(result);
            waiter = std::exchange(waiter_, Waker());
        }
        if (waiter) waiter.wake();
    }

private:
    std::mutex mutex_;
    std::optional<Result> result_;
    Waker waiter_;
    bool detached_ = false;
};

// A registered deadline; dropping the handle drops the timer.
class TimerEntry {
public:
    explicit TimerEntry(Waker waker) : waker_(std::move(waker)) {}
    bool fired() const { return fired_.load(std::memory_order_acquire); }
    void cancel() {
        std::lock_guard lock(mutex_);
        waker_ = Waker();
    }
    void fire() {
        Waker waker;
        {
            std::lock_guard lock(mutex_);
            fired_.store(true, std::memory_order_release);
            waker = std::exchange(waker_, Waker());
        }
        if (waker) waker.wake();
    }

private:
    std::mutex mutex_;
    Waker waker_;
    std::atomic<bool> fired_{false};
};

class Timer {
public:
    explicit Timer(std::shared_ptr<TimerEntry> entry) : entry_(std::move(entry)) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() {
        if (entry_) entry_->cancel();
    }
    bool fired() const { return entry_->fired(); }

private:
    std::shared_ptr<TimerEntry> entry_;
};

class AsyncRuntime {
public:
    static constexpr std::size_t kMaxBlockingThreads = 512;
    static constexpr std::chrono::seconds kBlockingIdleTimeout{10};
    static constexpr const char* kWorkerCountVariable = "VORLUME_ASYNC_WORKERS";
    static constexpr const char* kThreadName = "vorlume-async";

    // The runtime, created at the first call and never shut down. A failed
    // creation throws std::runtime_error with the reason; one that failed
    // while it held the settings lock leaves that lock faulted for good.
    static AsyncRuntime& instance();

    // The next number of the process-wide task counter (starts at 1).
    static std::uint64_t next_task_id();

    // Worker count from the environment: a decimal number, an optional
    // leading '+', not 0; unset gives the online processor count (at least 1).
    // Throws std::runtime_error naming the variable and the broken rule.
    static std::size_t worker_count_from_environment();

    void spawn(std::unique_ptr<TaskBody> body);

    // Hands `job` to the blocking pool. When the job throws, the result is
    // the reason "task {id} panicked with message \"...\"" (or without the
    // message when the fault has no text). Throws std::runtime_error "OS
    // can't spawn worker thread: ..." when the pool has no thread and none
    // can be started.
    template <typename T>
    std::shared_ptr<BlockingJob<T>> run_blocking(std::move_only_function<T()> job) {
        auto slot = std::make_shared<BlockingJob<T>>();
        const std::uint64_t id = next_task_id();
        submit_blocking([slot, id, job = std::move(job)]() mutable { slot->complete(run_job<T>(id, job)); });
        return slot;
    }

    // Hands a job whose result nobody waits for to the blocking pool.
    void run_detached(std::move_only_function<void()> job);

    // A timer that wakes `waker` at `deadline` on the steady clock.
    std::unique_ptr<Timer> sleep_until(std::chrono::steady_clock::time_point deadline, Waker waker);

    void schedule(std::shared_ptr<TaskCell> cell);

    // Pool threads alive now, for diagnostics and tests.
    std::size_t blocking_threads();
    std::size_t worker_threads() const { return worker_count_; }

private:
    explicit AsyncRuntime(std::size_t workers);
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;
    ~AsyncRuntime() = delete;  // lives until the process ends

    // Runs `job` and turns a fault into the runtime's reason text.
    template <typename T>
    static typename BlockingJob<T>::Result run_job(std::uint64_t id, std::move_only_function<T()>& job);
    static std::string panic_reason(std::uint64_t id, const std::string* message);

    void submit_blocking(std::move_only_function<void()> job);
    void worker_loop();
    void blocking_loop();

    struct TimerItem {
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<TimerEntry> entry;
        bool operator>(const TimerItem& other) const { return deadline > other.deadline; }
    };

    std::size_t worker_count_;
    std::mutex run_mutex_;  // run queue and timers
    std::condition_variable run_ready_;
    std::deque<std::shared_ptr<TaskCell>> run_queue_;
    std::priority_queue<TimerItem, std::vector<TimerItem>, std::greater<>> timers_;
    bool stopping_ = false;  // only a construction that failed part way sets it

    std::mutex pool_mutex_;
    std::condition_variable pool_ready_;
    std::deque<std::move_only_function<void()>> pool_queue_;
    std::size_t pool_threads_ = 0;
    std::size_t pool_idle_ = 0;
    std::size_t pool_notified_ = 0;
};

// One spawned task: its body and its scheduling state.
class TaskCell : public std::enable_shared_from_this<TaskCell> {
public:
    TaskCell(AsyncRuntime& runtime, std::unique_ptr<TaskBody> body) : runtime_(runtime), body_(std::move(body)) {}
    void wake();
    // Worker side: runs the body once.
    void run();

private:
    enum class State { Idle, Scheduled, Running, RunningWoken, Done };
    AsyncRuntime& runtime_;
    std::mutex mutex_;
    State state_ = State::Scheduled;
    std::unique_ptr<TaskBody> body_;
};

template <typename T>
typename BlockingJob<T>::Result AsyncRuntime::run_job(std::uint64_t id, std::move_only_function<T()>& job) {
    try {
        return job();
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended at interpreter exit: let it go
    } catch (const std::exception& e) {
        const std::string text = e.what();
        return std::unexpected(panic_reason(id, &text));
    } catch (...) {
        return std::unexpected(panic_reason(id, nullptr));
    }
}

}  // namespace vorlume::py
