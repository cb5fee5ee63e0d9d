#include "unlocked_region.hpp"

#include <unistd.h>

#include <utility>

#include "pyutil.hpp"

namespace vorlume::py {
namespace {

// Whether this is the thread Python runs signal handlers on. Called with the
// interpreter lock held, which also guards the cache; a forked child has a
// main thread of its own, so the cache is per process.
bool on_main_thread() {
    static pid_t cached_for = 0;
    static unsigned long main_ident = 0;
    const pid_t pid = getpid();
    if (cached_for != pid) {
        Ref threading = Ref::steal(PyImport_ImportModule("threading"));
        Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
        Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
        const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
        if (PyErr_Occurred()) {
            PyErr_Clear();  // not knowing only costs the early end
            return false;
        }
        main_ident = value;
        cached_for = pid;
    }
    return PyThread_get_thread_ident() == main_ident;
}

// Nesting depth of handler runs on this thread: a handler may itself wait.
thread_local int handler_runs = 0;

}  // namespace

bool UnlockedRegion::handling_signals() { return handler_runs > 0; }

void UnlockedRegion::leave() {
    main_thread_ = on_main_thread();
    saved_ = PyEval_SaveThread();
    depth_ = std::exchange(gil_depth(), 0);
}

void UnlockedRegion::enter() {
    PyEval_RestoreThread(saved_);
    gil_depth() = depth_;
}

bool UnlockedRegion::interrupted() {
    if (raised_) return true;
    if (!main_thread_) return false;
    PyEval_RestoreThread(saved_);
    gil_depth() = depth_;
    ++handler_runs;
    raised_ = PyErr_CheckSignals() < 0;
    --handler_runs;
    depth_ = std::exchange(gil_depth(), 0);
    saved_ = PyEval_SaveThread();
    return raised_;
}

}  // namespace vorlume::py
