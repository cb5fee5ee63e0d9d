// Small helpers every binding unit shares: owned references, interpreter-lock
// guards that know whether this thread holds the lock, and the fault guard
// every Python entry point runs under.
#pragma once

#include <Python.h>

#include <cxxabi.h>
#include <exception>
#include <string>
#include <utility>

namespace vorlume::py {

// An owned (strong) reference.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// How many of our guards on this thread currently hold the interpreter lock.
// The limited API has no PyGILState_Check.
int& gil_depth();

// Releases the interpreter lock for a scope (the caller must hold it).
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()), saved_depth_(std::exchange(gil_depth(), 0)) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    // Re-acquiring may meet CPython's forced unwind at exit: let it pass.
    ~GilRelease() noexcept(false) {
        PyEval_RestoreThread(state_);
        gil_depth() = saved_depth_;
    }

private:
    PyThreadState* state_;
    int saved_depth_;
};

// Takes the interpreter lock on any thread for a scope.
class GilAcquire {
public:
    GilAcquire() : state_(PyGILState_Ensure()) { ++gil_depth(); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;
    ~GilAcquire() {
        --gil_depth();
        PyGILState_Release(state_);
    }

private:
    PyGILState_STATE state_;
};

// Marks a Python entry point: the interpreter called us, so the lock is held.
class EntryScope {
public:
    EntryScope() { ++gil_depth(); }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;
    ~EntryScope() { --gil_depth(); }
};

// The binding's internal-fault exception class (derived from BaseException),
// made once per process and deliberately never released.
PyObject* internal_fault_class();

// Raises the internal-fault exception with `what` and reports it on stderr.
void raise_internal_fault(const char* what);

// Runs an entry point's body; a C++ exception escaping it becomes the
// internal-fault exception. `failed` is what the entry returns on failure
// (nullptr or -1).
template <typename R, typename F>
R guarded(R failed, F&& body) {
    EntryScope entry;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        raise_internal_fault(e.what());
    } catch (...) {
        raise_internal_fault("unknown C++ exception");
    }
    return failed;
}

// Adds the note "while processing '{name}'" to the pending exception.
void add_processing_note(const char* name);

// Sets a Python exception of `type` with a UTF-8 message.
inline std::nullptr_t raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    return nullptr;
}

}  // namespace vorlume::py
