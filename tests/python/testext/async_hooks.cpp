// Test-only awaitables over the binding's asyncio chain: jobs and tasks that
// fail in each way the chain distinguishes, and jobs held at a gate so the
// blocking pool can be seen growing.
#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "args.hpp"
#include "awaitable.hpp"
#include "pyutil.hpp"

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
    {"open_gate", open_gate, METH_NOARGS, nullptr},
    {"finished_jobs", finished_jobs, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyMethodDef* async_test_functions() { return async_functions; }

}  // namespace vorlume::py
