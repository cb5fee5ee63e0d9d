// Test-only awaitables over the binding's asyncio chain: jobs and tasks that
// fail in each way the chain distinguishes, jobs held at a gate so the
// blocking pool can be seen growing, and PlaybackLock operations whose
// hand-over to the pool runs out of memory.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "args.hpp"
#include "async_speaker.hpp"
#include "awaitable.hpp"
#include "playback_lock.hpp"
#include "pyutil.hpp"

namespace {
// Set on a thread, every allocation by this extension's code there fails.
// The binding's code is linked into the extension and its symbols are local,
// so this replacement serves that code only.
thread_local bool t_out_of_memory = false;
}  // namespace

void* operator new(std::size_t size) {
    if (t_out_of_memory) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

namespace vorlume::py {
namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::uint64_t finished = 0;  // gated and sleeping jobs that ran to their end
};

Gate& gate() {
    static auto* g = new Gate();
    return *g;
}

class FaultingWork final : public Work {
public:
    explicit FaultingWork(std::optional<std::string> text) : text_(std::move(text)) {}
    std::optional<Outcome> advance(TaskScope&) override {
        if (text_) throw std::runtime_error(*text_);
        throw 7;
    }

private:
    std::optional<std::string> text_;
};

// async_job(kind, text=None): an awaitable whose task or job ends by `kind`:
// "value" (7), "error" (ValueError(text) built by the job), "fault" (the job
// throws text), "fault_no_text", "task_fault" (the task throws text),
// "task_fault_no_text", "sleep" (the job sleeps int(text) ms, counts itself
// finished, ends with ()), "gate" (the job waits for open_gate(), then
// counts itself finished).
PyObject* async_job(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Arguments<2> a;
        if (!a.match("async_job", args, kwargs, {"kind", "text"}, 1)) return nullptr;
        std::string kind;
        std::optional<std::string> text;
        if (!noted("kind", to_text(a[0], kind))) return nullptr;
        if (!noted("text", to_optional(a[1], text, to_text))) return nullptr;
        std::unique_ptr<Work> work;
        if (kind == "value") {
            work = blocking_work([] { return Outcome{std::int64_t{7}}; });
        } else if (kind == "error") {
            work = blocking_work([text]() -> Outcome {
                RuntimeGil gil;
                if (!gil) return Unit{};  // exiting
                PyErr_SetString(PyExc_ValueError, text.value_or("").c_str());
                return fetch_error();
            });
        } else if (kind == "fault") {
            work = blocking_work([text]() -> Outcome { throw std::runtime_error(text.value_or("")); });
        } else if (kind == "fault_no_text") {
            work = blocking_work([]() -> Outcome { throw 7; });
        } else if (kind == "task_fault") {
            work = std::make_unique<FaultingWork>(text.value_or(""));
        } else if (kind == "task_fault_no_text") {
            work = std::make_unique<FaultingWork>(std::nullopt);
        } else if (kind == "sleep") {
            const long ms = std::stol(text.value_or("0"));
            work = blocking_work([ms]() -> Outcome {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                std::lock_guard lock(gate().mutex);
                ++gate().finished;
                return Unit{};
            });
        } else if (kind == "gate") {
            work = blocking_work([]() -> Outcome {
                std::unique_lock lock(gate().mutex);
                gate().opened.wait(lock, [] { return gate().open; });
                ++gate().finished;
                return Unit{};
            });
        } else {
            return raise(PyExc_ValueError, "unknown kind");
        }
        return make_awaitable(std::move(work));
    });
}

// Runs its work's steps with every allocation on the task thread failing.
class OutOfMemoryWork final : public Work {
public:
    explicit OutOfMemoryWork(std::unique_ptr<Work> inner) : inner_(std::move(inner)) {}
    std::optional<Outcome> advance(TaskScope& scope) override {
        struct Limit {
            Limit() { t_out_of_memory = true; }
            ~Limit() { t_out_of_memory = false; }
        } limit;
        return inner_->advance(scope);
    }

private:
    std::unique_ptr<Work> inner_;
};

// locked_job(out_of_memory): an operation through one process-wide
// PlaybackLock whose job counts the jobs run so far and ends with the count.
// With `out_of_memory`, its task steps run out of memory: on a free lock the
// permit is taken at once and handing the job to the pool fails.
PyObject* locked_job(PyObject*, PyObject* arg) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const int out_of_memory = PyObject_IsTrue(arg);
        if (out_of_memory < 0) return nullptr;
        static auto* lock = new std::shared_ptr<PlaybackLock>(std::make_shared<PlaybackLock>(SpeakerBridgeState{}));
        static std::int64_t runs = 0;  // only the permit's holder touches it
        std::unique_ptr<Work> work = locked_work(*lock, [](PlaybackLock::Guard&) { return Outcome{++runs}; });
        if (out_of_memory) work = std::make_unique<OutOfMemoryWork>(std::move(work));
        return make_awaitable(std::move(work));
    });
}

PyObject* open_gate(PyObject*, PyObject*) {
    {
        std::lock_guard lock(gate().mutex);
        gate().open = true;
    }
    gate().opened.notify_all();
    Py_RETURN_NONE;
}

PyObject* finished_jobs(PyObject*, PyObject*) {
    std::lock_guard lock(gate().mutex);
    return PyLong_FromUnsignedLongLong(gate().finished);
}

PyMethodDef async_functions[] = {
    {"async_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(async_job)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"locked_job", locked_job, METH_O, nullptr},
    {"open_gate", open_gate, METH_NOARGS, nullptr},
    {"finished_jobs", finished_jobs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* async_test_functions() { return async_functions; }

}  // namespace vorlume::py
