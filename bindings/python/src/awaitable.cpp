/*
 * Turns a unit of Work into an asyncio future that completes on the caller's loop. make_awaitable
 * takes the running loop, a copy of the current context and a new future, attaches a CancelWatcher
 * done-callback that fires a shared CancelState, and spawns a ChainTask on the AsyncRuntime. The
 * task advances the work each time it is woken; when the work ends, or cancellation has fired
 * while it waits, the outcome goes to a pool job that takes the interpreter lock through
 * RuntimeGil and schedules a FutureCompletor on the loop with call_soon_threadsafe. RuntimeGil
 * works with an exit gate that the atexit hook closes, and with a queue of references given up
 * while the lock was not held.
 */
#include "awaitable.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "info.hpp"
#include "types.hpp"

namespace vorlume::py {
namespace {

// ---- references released without the interpreter lock ----

struct ReleaseQueue {
    std::mutex mutex;
    // Objects whose reference was given up on a thread that had not taken the lock through
    // RuntimeGil; each is released the next time any thread takes it through RuntimeGil or calls
    // make_awaitable.
    std::vector<PyObject*> pending;
};

ReleaseQueue& release_queue() {
    static auto* q = new ReleaseQueue();  // never destroyed: threads may use it at exit
    return *q;
}

// Runtime threads that hold the interpreter lock or are about to take it;
// the exit callback waits for none to be left.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Set by mark_exiting and never cleared here; once true, enter_gate refuses every thread.
    bool exiting = false;
    // Threads between a successful enter_gate and the matching leave_gate; mark_exiting waits
    // until this is zero.
    std::size_t holders = 0;
};

ExitGate& exit_gate() {
    static auto* g = new ExitGate();  // never destroyed
    return *g;
}

// Counts this thread in as a holder, unless the interpreter is exiting.
bool enter_gate() {
    ExitGate& g = exit_gate();
    std::lock_guard lock(g.mutex);
    // The check and the increment happen under one hold of the mutex, so mark_exiting can never
    // see zero holders while a thread has passed the check but is not yet counted.
    if (g.exiting) return false;
    ++g.holders;
    return true;
}

void leave_gate() {
    ExitGate& g = exit_gate();
    {
        std::lock_guard lock(g.mutex);
        --g.holders;
    }
    // Notified after the mutex is unlocked; mark_exiting rechecks holders == 0 in its wait
    // predicate.
    g.changed.notify_all();
}

[[noreturn]] void park_forever() {
    ExitGate& g = exit_gate();
    std::unique_lock lock(g.mutex);
    // A thread that paused its interpreter lock cannot take it back once exit has begun, and its
    // caller expects to hold it on return, so it blocks here for good; the loop also absorbs
    // spurious wake-ups.
    for (;;) g.changed.wait(lock);
}

// ---- process-wide Python objects, looked up once and kept ----

// Looks up module.attribute once per process. Runs Python code, so no C++
// lock is held; the loser of a race drops its copy.
PyObject* cached_attribute(std::atomic<PyObject*>& slot, const char* module, const char* attribute) {
    PyObject* existing = slot.load(std::memory_order_acquire);
    if (existing) return existing;
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    PyObject* made = PyObject_GetAttrString(mod.get(), attribute);
    if (!made) return nullptr;
    // `existing` is null here, so the exchange only succeeds when no other thread stored first; on
    // failure it is loaded with the winner's object, which this caller returns instead of its own.
    if (!slot.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return existing;
    }
    return made;  // kept for the life of the process
}

// Filled once on first use and never released; null until then.
std::atomic<PyObject*> get_running_loop_slot{nullptr};
std::atomic<PyObject*> copy_context_slot{nullptr};
std::atomic<PyObject*> task_fault_slot{nullptr};

PyObject* mark_exiting(PyObject*, PyObject*) {
    ExitGate& g = exit_gate();
    {
        std::lock_guard lock(g.mutex);
        g.exiting = true;
    }
    // Let the holders finish with the lock; no new ones come in.
    PyThreadState* saved = PyEval_SaveThread();
    {
        std::unique_lock lock(g.mutex);
        // The interpreter lock was given up above because a holder may be waiting for it inside
        // PyGILState_Ensure; waiting here while holding it would never let holders reach zero.
        g.changed.wait(lock, [&] { return g.holders == 0; });
    }
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
}
PyMethodDef mark_exiting_def = {"_vorlume_async_exit", mark_exiting, METH_NOARGS, nullptr};
std::atomic<bool> atexit_registered{false};

}  // namespace

// Registered when the module is loaded, before any program code can register
// hooks of its own: atexit runs hooks last-registered first, so ours then runs
// after them, and awaitables those hooks make are still delivered.
bool register_exit_hook() {
    // The flag is stored only after a successful registration, so a failed import or call leaves
    // it false and the next make_awaitable tries again.
    if (atexit_registered.load(std::memory_order_acquire)) return true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref hook = Ref::steal(PyCFunction_NewEx(&mark_exiting_def, nullptr, nullptr));
    if (!hook) return false;
    Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    if (!done) return false;
    atexit_registered.store(true, std::memory_order_release);
    return true;
}

namespace {

// ---- the cancel signal ----

struct CancelState {
    std::mutex mutex;
    // Only set, never cleared; once true, set_waker stores nothing.
    bool fired = false;
    Waker waker;
};

void fire(CancelState& state) {
    Waker waker;
    {
        std::lock_guard lock(state.mutex);
        state.fired = true;
        // Taking the waker out leaves the slot empty, so a second fire finds no waker and wakes
        // nothing; the wake itself runs after the mutex is released.
        waker = std::exchange(state.waker, Waker());
    }
    if (waker) waker.wake();
}

class CancelReceiver {
public:
    explicit CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
    CancelReceiver(CancelReceiver&&) = default;
    ~CancelReceiver() {
        if (!state_) return;
        // Declared before the lock_guard, so it is destroyed after the mutex is unlocked: the
        // task's last reference may go with it.
        Waker dropped;
        std::lock_guard lock(state_->mutex);
        dropped = std::exchange(state_->waker, Waker());  // breaks the cycle task -> signal -> task
    }
    void set_waker(const Waker& waker) {
        std::lock_guard lock(state_->mutex);
        // A waker offered after firing is not kept; ChainTask still sees the signal because it
        // checks fired() after every advance that has to wait.
        if (!state_->fired) state_->waker = waker;
    }
    bool fired() {
        std::lock_guard lock(state_->mutex);
        return state_->fired;
    }

private:
    std::shared_ptr<CancelState> state_;
};

// Prints the pending exception as the interpreter's standard printer does,
// recording it as the last error.
void print_error() { PyErr_PrintEx(1); }

// future.cancelled(); a failure is printed and taken as false.
bool future_cancelled(PyObject* future) {
    Ref r = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (!r) {
        print_error();
        return false;
    }
    // PyObject_IsTrue gives -1 on error, 0 for false and 1 for true.
    const int truth = PyObject_IsTrue(r.get());
    if (truth < 0) {
        print_error();
        return false;
    }
    return truth != 0;
}

// ---- CancelWatcher: the future's done-callback ----

struct CancelWatcherObject {
    PyObject_HEAD
    std::shared_ptr<CancelState>* sender;  // nullptr once fired
};

PyObject* cancel_watcher_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* future = nullptr;
        static const char* names[] = {"future", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:CancelWatcher", const_cast<char**>(names), &future))
            return nullptr;
        auto* watcher = reinterpret_cast<CancelWatcherObject*>(self);
        // Only a cancelled future fires the signal; for a future completed normally the sender is
        // left for dealloc. The exchange makes firing happen at most once, and the unique_ptr
        // deletes the heap shared_ptr right after.
        if (future_cancelled(future) && watcher->sender) {
            std::unique_ptr<std::shared_ptr<CancelState>> sender(std::exchange(watcher->sender, nullptr));
            fire(**sender);
        }
        Py_RETURN_NONE;
    });
}

void cancel_watcher_dealloc(PyObject* self) {
    // Null after firing, and deleting null does nothing.
    delete reinterpret_cast<CancelWatcherObject*>(self)->sender;
    free_instance(self);
}

PyType_Slot cancel_watcher_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(cancel_watcher_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cancel_watcher_dealloc)},
    {0, nullptr},
};
PyType_Spec cancel_watcher_spec = {"vorlume._vorlume.CancelWatcher", sizeof(CancelWatcherObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, cancel_watcher_slots};
std::atomic<PyObject*> cancel_watcher_type{nullptr};

PyObject* new_cancel_watcher(std::shared_ptr<CancelState> state) {
    PyTypeObject* type = type_once(cancel_watcher_type, &cancel_watcher_spec);
    if (!type) return nullptr;
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    reinterpret_cast<CancelWatcherObject*>(self)->sender = new std::shared_ptr<CancelState>(std::move(state));
    return self;
}

// ---- FutureCompletor: completes the future on the loop thread ----

PyObject* future_completor_call(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject *future = nullptr, *method = nullptr, *value = nullptr;
        static const char* names[] = {"future", "method", "value", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:FutureCompletor", const_cast<char**>(names), &future,
                                         &method, &value))
            return nullptr;
        // Checked on the loop thread just before completing, because the future can be cancelled
        // after hand_over's own check; asyncio raises InvalidStateError when set_result or
        // set_exception is called on a cancelled future.
        Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
        if (!cancelled) return nullptr;
        const int truth = PyObject_IsTrue(cancelled.get());
        if (truth < 0) return nullptr;
        if (truth) Py_RETURN_NONE;
        // `method` is the future's bound set_result or set_exception, chosen by hand_over.
        Ref r = Ref::steal(PyObject_CallFunctionObjArgs(method, value, nullptr));
        if (!r) return nullptr;
        Py_RETURN_NONE;
    });
}

void future_completor_dealloc(PyObject* self) { free_instance(self); }

PyType_Slot future_completor_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(future_completor_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(future_completor_dealloc)},
    {0, nullptr},
};
PyType_Spec future_completor_spec = {"vorlume._vorlume.FutureCompletor", sizeof(PyObject), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, future_completor_slots};
std::atomic<PyObject*> future_completor_type{nullptr};

PyObject* new_future_completor() {
    PyTypeObject* type = type_once(future_completor_type, &future_completor_spec);
    if (!type) return nullptr;
    return alloc_instance(type);
}

// ---- the hand-over step ----

// What the hand-over needs of the call; released under the interpreter lock.
struct Delivery {
    // Handles to the loop, the copied context and the future; moved into hand_over so they are
    // destroyed while the interpreter lock is held.
    PyHandle loop;
    PyHandle context;
    PyHandle future;
};

PyObject* new_exception(PyObject* cls, const std::string& message) {
    // "s#" builds a str from the bytes and their size, so a message with an embedded NUL is kept
    // whole.
    return PyObject_CallFunction(cls, "s#", message.data(), static_cast<Py_ssize_t>(message.size()));
}

// The Python object for the outcome (a new reference, or nullptr with the
// exception set); `is_error` says whether it is to be raised.
PyObject* outcome_to_python(Outcome& outcome, bool& is_error) {
    is_error = false;
    struct Visitor {
        bool& is_error;
        // A Unit outcome becomes an empty tuple.
        PyObject* operator()(Unit&) const { return PyTuple_New(0); }
        PyObject* operator()(bool& b) const { return PyBool_FromLong(b); }
        PyObject* operator()(std::int64_t& i) const { return PyLong_FromLongLong(i); }
        PyObject* operator()(float& f) const { return PyFloat_FromDouble(f); }
        PyObject* operator()(PyValue& v) const {
            // A PyValue with no object becomes None.
            if (!v.object) Py_RETURN_NONE;
            return v.object.release();
        }
        PyObject* operator()(DeviceList& d) const { return device_list(std::move(d.infos), d.input); }
        PyObject* operator()(VersionValue&) const { return new_version_info(); }
        PyObject* operator()(PyError& e) const {
            is_error = true;
            return e.exception.release();
        }
        PyObject* operator()(JobFailure& f) const {
            is_error = true;
            // A failed blocking job becomes RuntimeError with kJobFailureText, a colon and the
            // job's reason.
            return new_exception(PyExc_RuntimeError, std::string(kJobFailureText) + ": " + f.reason);
        }
        PyObject* operator()(TaskFault& f) const {
            is_error = true;
            PyObject* cls = task_fault_class();
            if (!cls) return nullptr;
            // A fault with no text reads as kTaskFaultText followed by ": unknown error".
            return new_exception(cls, std::string(kTaskFaultText) + ": " + f.text.value_or("unknown error"));
        }
    };
    return std::visit(Visitor{is_error}, outcome);
}

void hand_over(Delivery& delivery_in, std::optional<Outcome>& outcome_in) {
    RuntimeGil gil;
    if (!gil) return;  // the interpreter is exiting: the references stay queued, never released
    // Moved in under the lock, so that they are released under it.
    Delivery delivery = std::move(delivery_in);
    std::optional<Outcome> outcome = std::move(outcome_in);
    outcome_in.reset();

    PyObject* future = delivery.future.get();
    // No outcome means ChainTask stopped on cancellation; either way nothing is set, and the
    // delivery and outcome are destroyed here under the lock.
    if (future_cancelled(future) || !outcome) return;

    bool is_error = false;
    Ref value = Ref::steal(outcome_to_python(*outcome, is_error));
    outcome.reset();
    // The conversion itself failed: its pending Python exception becomes the exception set on the
    // future.
    if (!value) {
        PyError error = fetch_error();
        value = Ref::steal(error.exception.release());
        is_error = true;
    }
    Ref method = Ref::steal(PyObject_GetAttrString(future, is_error ? "set_exception" : "set_result"));
    if (!method) return print_error();
    Ref completor = Ref::steal(new_future_completor());
    if (!completor) return print_error();
    // Arguments for call_soon_threadsafe: the completor is called on the loop thread as
    // completor(future, method, value).
    Ref args = Ref::steal(PyTuple_Pack(4, completor.get(), future, method.get(), value.get()));
    if (!args) return print_error();
    Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "context", Py_None));
    if (!kwargs) return print_error();
    Ref call_soon = Ref::steal(PyObject_GetAttrString(delivery.loop.get(), "call_soon_threadsafe"));
    if (!call_soon) return print_error();
    // The returned handle is not kept; the callback stays scheduled.
    Ref handle = Ref::steal(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
    if (!handle) return print_error();
}

// ---- the task ----

class ChainTask final : public TaskBody {
public:
    ChainTask(AsyncRuntime& runtime, Delivery delivery, CancelReceiver cancel, std::unique_ptr<Work> work)
        : runtime_(runtime), delivery_(std::move(delivery)), cancel_(std::move(cancel)), work_(std::move(work)) {}

    bool run(const Waker& waker) override {
        std::optional<Outcome> outcome;
        try {
            // The cancel waker is registered only on the first run, since the same Waker wakes
            // this task on every later run.
            if (!registered_) {
                cancel_.set_waker(waker);
                registered_ = true;
            }
            TaskScope scope{runtime_, waker};
            // nullopt means the work has arranged its own wake-up through the waker and is not
            // finished.
            outcome = work_->advance(scope);
            // Cancellation is looked at only when the work has to wait.
            if (!outcome && !cancel_.fired()) return false;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            outcome = TaskFault{std::string(e.what())};
        } catch (...) {
            outcome = TaskFault{};
        }
        work_.reset();  // a job still running is detached, a timer dropped
        try {
            // The hand-over runs as a detached pool job, so the interpreter lock is taken on a
            // pool thread rather than on the worker that ran this task.
            runtime_.run_detached([delivery = std::move(delivery_), outcome = std::move(outcome)]() mutable {
                hand_over(delivery, outcome);
            });
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const std::exception& e) {
            // Nothing can deliver the outcome; the awaitable stays pending.
            std::fprintf(stderr, "vorlume: cannot deliver an async result: %s\n", e.what());
        }
        // True on every path that gets past the wait, so the task ends even when its outcome could
        // not be scheduled for delivery.
        return true;
    }

private:
    AsyncRuntime& runtime_;
    Delivery delivery_;
    CancelReceiver cancel_;
    std::unique_ptr<Work> work_;
    // Whether the cancel signal has been given this task's waker.
    bool registered_ = false;
};

// ---- _async_smoke ----

class SmokeWork final : public Work {
public:
    std::optional<Outcome> advance(TaskScope& scope) override {
        // The timer is made on the first advance only; later advances just check it. Example: 50
        // ms after the first run the timer fires, wakes the task, and the next advance yields 42.
        if (!timer_) timer_ = scope.runtime.sleep_until(std::chrono::steady_clock::now() + kDelay, scope.waker);
        if (!timer_->fired()) return std::nullopt;
        return Outcome{std::int64_t{42}};
    }

private:
    static constexpr std::chrono::milliseconds kDelay{50};
    std::unique_ptr<Timer> timer_;
};

PyObject* async_smoke(PyObject*, PyObject*) {
    return guarded<PyObject*>(nullptr, [] { return make_awaitable(std::make_unique<SmokeWork>()); });
}

PyMethodDef async_smoke_method = {"_async_smoke", async_smoke, METH_NOARGS, "_async_smoke()\n--\n\n"};

}  // namespace

void release_reference(PyObject* object) {
    if (!object) return;
    // gil_depth counts RuntimeGil holds on this thread; when positive the lock is held, so the
    // reference is released at once.
    if (gil_depth() > 0) {
        Py_DECREF(object);
        return;
    }
    ReleaseQueue& q = release_queue();
    std::lock_guard lock(q.mutex);
    q.pending.push_back(object);
}

void drain_released_references() {
    ReleaseQueue& q = release_queue();
    // Loops because releasing a batch can run finalizers that queue more references; it stops only
    // when a swap finds the queue empty.
    for (;;) {
        std::vector<PyObject*> batch;
        {
            std::lock_guard lock(q.mutex);
            batch.swap(q.pending);
        }
        if (batch.empty()) return;
        for (PyObject* o : batch) Py_DECREF(o);  // may run Python code: no lock held
    }
}

bool python_exiting() {
    ExitGate& g = exit_gate();
    std::lock_guard lock(g.mutex);
    return g.exiting;
}

RuntimeGil::RuntimeGil() {
    // Refused during exit: the lock is not taken, held_ stays false and the destructor does
    // nothing.
    if (!enter_gate()) return;
    state_ = PyGILState_Ensure();
    held_ = true;
    ++gil_depth();
    // Queued references are released as soon as this thread holds the lock.
    drain_released_references();
}

RuntimeGil::~RuntimeGil() {
    if (!held_) return;
    --gil_depth();
    // Undone in the reverse order of the constructor, leaving the gate last, after the lock is
    // released.
    PyGILState_Release(state_);
    leave_gate();
}

void RuntimeGil::pause() {
    paused_ = PyEval_SaveThread();
    // Depth becomes 0 while paused, so release_reference queues instead of releasing without the
    // lock; the old depth is restored on resume.
    paused_depth_ = std::exchange(gil_depth(), 0);
    leave_gate();
}

void RuntimeGil::resume() {
    // Once exiting, the gate refuses re-entry and this thread parks forever rather than take the
    // lock back.
    if (!enter_gate()) park_forever();
    PyEval_RestoreThread(paused_);
    gil_depth() = paused_depth_;
}

PyError fetch_error() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // A reported failure with no pending Python exception is a broken contract and is raised as a
    // C++ exception.
    if (!type) throw std::logic_error("a failure was reported without a Python exception");
    PyErr_NormalizeException(&type, &value, &tb);
    // The traceback is attached to the normalized value, so only the value needs to be kept.
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return PyError{PyHandle::steal(value)};
}

std::unique_ptr<Work> blocking_work(std::move_only_function<Outcome()> job) {
    // The converter passes the job's Outcome through unchanged.
    return std::make_unique<BlockingWork<Outcome>>(std::move(job), [](Outcome&& o) { return std::move(o); });
}

PyObject* task_fault_class() {
    PyObject* existing = task_fault_slot.load(std::memory_order_acquire);
    if (existing) return existing;
    // The class, a subclass of Exception, is made once; a thread that loses the race drops its
    // copy and uses the stored one.
    PyObject* made = PyErr_NewExceptionWithDoc("vorlume._vorlume.AsyncTaskFault",
                                               "An asynchronous task of vorlume failed inside vorlume itself.",
                                               PyExc_Exception, nullptr);
    if (!made) return nullptr;
    if (!task_fault_slot.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) {
        Py_DECREF(made);
        return existing;
    }
    return made;
}

PyObject* make_awaitable(std::unique_ptr<Work> work) {
    // Runs on the caller's thread, which holds the interpreter lock.
    drain_released_references();
    PyObject* get_running_loop = cached_attribute(get_running_loop_slot, "asyncio", "get_running_loop");
    if (!get_running_loop) return nullptr;
    // asyncio.get_running_loop raises RuntimeError when no loop is running, so calling outside a
    // coroutine fails here before anything is spawned.
    Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
    if (!loop) return nullptr;
    PyObject* copy_context = cached_attribute(copy_context_slot, "contextvars", "copy_context");
    if (!copy_context) return nullptr;
    Ref context = Ref::steal(PyObject_CallNoArgs(copy_context));
    if (!context) return nullptr;
    auto signal = std::make_shared<CancelState>();
    Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return nullptr;
    Ref watcher = Ref::steal(new_cancel_watcher(signal));
    if (!watcher) return nullptr;
    Ref added = Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", watcher.get()));
    if (!added) return nullptr;
    // The exit hook is registered before the first task is spawned, so exit can wait for any
    // thread about to deliver.
    if (!register_exit_hook()) return nullptr;
    AsyncRuntime& runtime = AsyncRuntime::instance();
    Delivery delivery{PyHandle::steal(loop.release()), PyHandle::steal(context.release()),
                      PyHandle::steal(Py_NewRef(future.get()))};
    runtime.spawn(
        std::make_unique<ChainTask>(runtime, std::move(delivery), CancelReceiver(std::move(signal)), std::move(work)));
    return future.release();
}

// Method entry for _async_smoke, whose awaitable resolves to 42 after a 50 ms runtime timer.
PyMethodDef* async_smoke_def() { return &async_smoke_method; }

}  // namespace vorlume::py
