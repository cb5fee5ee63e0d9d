/*
 * Runs one process-wide executor made of a fixed set of worker threads, which run task cells and
 * fire timers, plus a pool of detached threads for blocking jobs that grows on demand. A task is
 * woken through its Waker, which queues its cell unless it is already queued. A wake that arrives
 * while the task is running makes it run once more. instance() creates the single runtime lazily,
 * sizes it from an environment variable or the online processor count, and never destroys it.
 * Exceptions in detached jobs are printed to stderr as panic reasons with a quoted message.
 */
#include "async_runtime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace vorlume::py {
namespace {

// Settings taken at creation; behind a lock that an earlier creation can
// leave faulted (it failed while holding it).
struct RuntimeSettings {
    // Serialises the one-time creation in instance().
    std::mutex mutex;
    // Set when parsing the worker count or building the runtime throws; every later instance()
    // call then throws instead of trying again.
    bool faulted = false;
};

RuntimeSettings& settings() {
    static auto* s = new RuntimeSettings();  // never destroyed
    return *s;
}

std::atomic<AsyncRuntime*>& runtime_slot() {
    static std::atomic<AsyncRuntime*> slot{nullptr};
    return slot;
}

std::atomic<std::uint64_t>& task_counter() {
    // Starts at 1. Spawned tasks and blocking jobs both draw from it, so the id in a panic message
    // is unique across both.
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

void name_thread(std::thread& thread) { pthread_setname_np(thread.native_handle(), AsyncRuntime::kThreadName); }

// Checks strict UTF-8: ASCII passes, lead bytes C2..F4 set the number of continuation bytes, and
// overlong forms, surrogates and values above U+10FFFF fail. Example: E0 80 80 decodes to 0, which
// is under 0x800, so it is refused.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence that is cut off by the end of the string.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// Debug-style quoting of a fault text: backslash before '"' and '\\',
// control characters as escapes.
std::string quoted(const std::string& text) {
    static const char* const hex = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        bool control = false;
        if (c < 0x20 || c == 0x7F) {
            code = c;
            control = true;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            code = static_cast<unsigned char>(text[i + 1]);  // C1 control, U+0080..U+009F
            control = true;
            ++i;
        }
        if (!control) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        // No leading zero: a code below 0x10 gets a single hex digit.
        if (code >= 0x10) out += hex[code >> 4];
        out += hex[code & 0xF];
        out += "}";
    }
    out += "\"";
    return out;
}

}  // namespace

void Waker::wake() const {
    if (cell_) cell_->wake();
}

// Idle moves to Scheduled and queues the cell; Running becomes RunningWoken so that run() queues
// it again; Scheduled, RunningWoken and Done ignore the wake, so a cell is never queued twice.
void TaskCell::wake() {
    {
        std::lock_guard lock(mutex_);
        switch (state_) {
            case State::Idle: state_ = State::Scheduled; break;
            case State::Running: state_ = State::RunningWoken; return;
            default: return;  // already queued, already woken, or ended
        }
    }
    // Scheduling happens after the cell's mutex is released, so the run-queue lock is never taken
    // while that mutex is held.
    runtime_.schedule(shared_from_this());
}

void TaskCell::run() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Scheduled) return;
        state_ = State::Running;
    }
    // The body runs without the cell's lock, so a wake from inside the body or from another thread
    // only changes the state.
    const bool ended = body_->run(Waker(shared_from_this()));
    if (ended) {
        std::unique_ptr<TaskBody> body;
        {
            std::lock_guard lock(mutex_);
            state_ = State::Done;
            // Once the state is Done every later wake is ignored, and the body is moved out so it
            // is destroyed after the lock is released.
            body = std::move(body_);
        }
        return;  // the body goes outside the lock
    }
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        // A wake that came during the run earns one more run; otherwise the cell waits as Idle for
        // its next wake.
        if (state_ == State::RunningWoken) {
            state_ = State::Scheduled;
            again = true;
        } else {
            state_ = State::Idle;
        }
    }
    if (again) runtime_.schedule(shared_from_this());
}

std::uint64_t AsyncRuntime::next_task_id() { return task_counter().fetch_add(1, std::memory_order_relaxed); }

// Example: unset uses the online processor count, or 1 if that count is unusable; '+8' gives 8;
// '', '+', '-3' and '8x' raise parse errors; '0' raises the zero error.
std::size_t AsyncRuntime::worker_count_from_environment() {
    const char* raw = std::getenv(kWorkerCountVariable);
    if (!raw) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<std::size_t>(online) : 1;
    }
    const std::string value = raw;
    const std::string name = kWorkerCountVariable;
    // Invalid UTF-8 gets its own message before any digit is checked.
    if (!valid_utf8(value)) throw std::runtime_error(name + " must be valid unicode");
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const char* reason = nullptr;
    std::uint64_t count = 0;
    if (value.empty()) {
        reason = "cannot parse integer from empty string";
    } else if (digits.empty()) {
        reason = "invalid digit found in string";
    } else {
        for (char c : digits) {
            if (c < '0' || c > '9') {
                reason = "invalid digit found in string";
                break;
            }
        }
        if (!reason) {
            // Only digits reach from_chars, so overflowing uint64 is the only new failure it can
            // add.
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
            if (ec == std::errc::result_out_of_range) reason = "number too large to fit in target type";
            else if (ec != std::errc() || end != digits.data() + digits.size())
                reason = "invalid digit found in string";
        }
    }
    if (reason) throw std::runtime_error(name + " must be a positive integer, error: " + reason + ", value: " + value);
    if (count == 0) throw std::runtime_error(name + " cannot be set to 0");
    // Can only trigger where size_t is narrower than 64 bits.
    if (count > std::numeric_limits<std::size_t>::max()) throw std::runtime_error(name + " is too large");
    return static_cast<std::size_t>(count);
}

AsyncRuntime& AsyncRuntime::instance() {
    // The fast path takes no lock; the acquire load pairs with the release store below, so a
    // pointer seen here points to a fully built runtime.
    if (AsyncRuntime* existing = runtime_slot().load(std::memory_order_acquire)) return *existing;
    RuntimeSettings& s = settings();
    std::lock_guard lock(s.mutex);
    // Checked again under the lock, because another thread may have finished creating the runtime
    // in the meantime.
    if (AsyncRuntime* existing = runtime_slot().load(std::memory_order_acquire)) return *existing;
    if (s.faulted)
        throw std::runtime_error(
            "the async runtime's settings lock is faulted: an earlier creation failed while holding it");
    AsyncRuntime* runtime = nullptr;
    try {
        const std::size_t workers = worker_count_from_environment();
        runtime = new AsyncRuntime(workers);  // never deleted
    } catch (...) {
        s.faulted = true;
        throw;
    }
    runtime_slot().store(runtime, std::memory_order_release);
    return *runtime;
}

AsyncRuntime::AsyncRuntime(std::size_t workers) : worker_count_(workers) {
    std::vector<std::thread> started;
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            // Each worker runs worker_loop until stopping_ is set, which only the failure path
            // below does.
            started.emplace_back([this] { worker_loop(); });
            name_thread(started.back());
        }
    } catch (const std::exception& e) {
        // The workers already running wait on this object's members, which go
        // with the failed construction: stop them and wait until they are gone.
        {
            std::lock_guard lock(run_mutex_);
            stopping_ = true;
        }
        run_ready_.notify_all();
        for (std::thread& thread : started) thread.join();
        // A std::system_error, which std::thread throws when a thread cannot be started, is
        // reported with its error code's message.
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        throw std::runtime_error(std::string("building the async runtime failed: ") +
                                 (system ? system->code().message() : e.what()));
    }
    // On success the workers are detached; the runtime is never deleted, so they never outlive it.
    for (std::thread& thread : started) thread.detach();
}

void AsyncRuntime::spawn(std::unique_ptr<TaskBody> body) {
    // The id is drawn only to advance the shared numbering and is not stored.
    next_task_id();  // tasks and blocking jobs share one numbering
    schedule(std::make_shared<TaskCell>(*this, std::move(body)));
}

void AsyncRuntime::schedule(std::shared_ptr<TaskCell> cell) {
    {
        std::lock_guard lock(run_mutex_);
        run_queue_.push_back(std::move(cell));
    }
    run_ready_.notify_one();
}

std::unique_ptr<Timer> AsyncRuntime::sleep_until(std::chrono::steady_clock::time_point deadline, Waker waker) {
    auto entry = std::make_shared<TimerEntry>(std::move(waker));
    {
        std::lock_guard lock(run_mutex_);
        // Timers share run_mutex_ with the run queue, so a worker checks deadlines and tasks in
        // one consistent view.
        timers_.push(TimerItem{deadline, entry});
    }
    // Every idle worker recomputes its wait; one of them takes the new deadline.
    run_ready_.notify_all();
    return std::make_unique<Timer>(std::move(entry));
}

void AsyncRuntime::worker_loop() {
    std::unique_lock lock(run_mutex_);
    for (;;) {
        std::vector<std::shared_ptr<TimerEntry>> due;
        const auto now = std::chrono::steady_clock::now();
        // Every deadline already reached is collected, then fired outside the lock, so a waker
        // that schedules a cell can take run_mutex_.
        while (!timers_.empty() && timers_.top().deadline <= now) {
            due.push_back(timers_.top().entry);
            timers_.pop();
        }
        if (!due.empty()) {
            lock.unlock();
            for (auto& entry : due) entry->fire();
            due.clear();
            lock.lock();
            continue;
        }
        // Each pass fires due timers first and only then runs one queued cell.
        if (!run_queue_.empty()) {
            std::shared_ptr<TaskCell> cell = std::move(run_queue_.front());
            run_queue_.pop_front();
            lock.unlock();
            cell->run();
            cell.reset();
            lock.lock();
            continue;
        }
        // stopping_ takes effect only once no timer is due and no cell is queued.
        if (stopping_) return;
        if (timers_.empty()) {
            // With no timers pending the worker sleeps until schedule() or a new timer notifies
            // it.
            run_ready_.wait(lock);
        } else {
            // A copy: the heap may reallocate while the lock is released.
            const auto next = timers_.top().deadline;
            run_ready_.wait_until(lock, next);
        }
    }
}

void AsyncRuntime::run_detached(std::move_only_function<void()> job) {
    const std::uint64_t id = next_task_id();
    // The job runs on the blocking pool; an exception is printed with the job's id instead of
    // leaving the thread.
    submit_blocking([id, job = std::move(job)]() mutable {
        try {
            job();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            const std::string text = e.what();
            std::fprintf(stderr, "vorlume: %s\n", panic_reason(id, &text).c_str());
        } catch (...) {
            std::fprintf(stderr, "vorlume: %s\n", panic_reason(id, nullptr).c_str());
        }
    });
}

void AsyncRuntime::submit_blocking(std::move_only_function<void()> job) {
    std::unique_lock lock(pool_mutex_);
    pool_queue_.push_back(std::move(job));
    // An idle thread is handed the job: pool_notified_ counts pending handoffs, so only that many
    // waiters leave their wait and a spurious wakeup keeps waiting.
    if (pool_idle_ > 0) {
        --pool_idle_;
        ++pool_notified_;
        lock.unlock();
        pool_ready_.notify_one();
        return;
    }
    // At the cap the job stays queued until a running thread finishes what it is doing.
    if (pool_threads_ >= kMaxBlockingThreads) return;  // waits for a free thread
    ++pool_threads_;
    try {
        std::thread thread([this] { blocking_loop(); });
        name_thread(thread);
        thread.detach();
    } catch (const std::system_error& e) {
        --pool_threads_;
        // If other threads exist the queued job is left for them; with none left the job is
        // removed and the spawn error is thrown.
        if (pool_threads_ > 0) return;  // a running thread takes the job later
        pool_queue_.pop_back();
        throw std::runtime_error("OS can't spawn worker thread: " + e.code().message());
    }
}

void AsyncRuntime::blocking_loop() {
    // The count goes down however the thread ends, forced unwind included.
    struct Leaving {
        AsyncRuntime& runtime;
        bool counted = true;
        ~Leaving() {
            if (!counted) return;
            std::lock_guard lock(runtime.pool_mutex_);
            --runtime.pool_threads_;
        }
    } leaving{*this};
    std::unique_lock lock(pool_mutex_);
    for (;;) {
        if (!pool_queue_.empty()) {
            std::move_only_function<void()> job = std::move(pool_queue_.front());
            pool_queue_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job held goes before the lock is taken
            lock.lock();
            continue;
        }
        ++pool_idle_;
        // Waits up to kBlockingIdleTimeout for a handoff; the predicate keeps spurious wakeups
        // from counting as one.
        const bool notified = pool_ready_.wait_for(lock, kBlockingIdleTimeout, [this] { return pool_notified_ > 0; });
        if (notified) {
            --pool_notified_;  // the notifier took us off the idle count
            continue;
        }
        // On timeout the thread removes itself from the idle and thread counts, so the guard must
        // not decrement a second time.
        --pool_idle_;
        --pool_threads_;
        leaving.counted = false;
        return;
    }
}

std::size_t AsyncRuntime::blocking_threads() {
    std::lock_guard lock(pool_mutex_);
    return pool_threads_;
}

std::string AsyncRuntime::panic_reason(std::uint64_t id, const std::string* message) {
    // Example: id 7 with message ok gives: task 7 panicked with message "ok".
    std::string reason = "task " + std::to_string(id) + " panicked";
    if (message) reason += " with message " + quoted(*message);
    return reason;
}

}  // namespace vorlume::py
