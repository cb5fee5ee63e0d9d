// The object layout and member frame the asyncio bridges share.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "awaitable.hpp"
#include "borrow.hpp"
#include "core/blocking_region.hpp"
#include "types.hpp"

namespace vorlume::py {

// An engine wait without the interpreter lock, through the runtime's exit gate.
class PausedRegion final : public BlockingRegion {
public:
    explicit PausedRegion(RuntimeGil& gil) : gil_(gil) {}
    void leave() override { gil_.pause(); }
    void enter() override { gil_.resume(); }

private:
    RuntimeGil& gil_;
};

// The interpreter lock given up for a scope and taken back on every way out,
// a fault of the engine call included (a skipped retake would leave the
// thread releasing a lock it does not hold).
class PausedScope {
public:
    explicit PausedScope(RuntimeGil& gil) : gil_(gil) { gil_.pause(); }
    PausedScope(const PausedScope&) = delete;
    PausedScope& operator=(const PausedScope&) = delete;
    // Taking the lock back may meet the interpreter's forced unwind at exit.
    ~PausedScope() noexcept(false) { gil_.resume(); }

private:
    RuntimeGil& gil_;
};

// The interpreter is exiting: the outcome will never be delivered.
inline Outcome dropped() { return Unit{}; }

// A Python object holding a share of its bridge's record, a share of its
// running flag and its borrow flag. Pending tasks hold shares of their own,
// so the record outlives the object while any of them runs.
template <typename Share>
struct AsyncBridgeObject {
    PyObject_HEAD
    Share* state;
    std::shared_ptr<BridgeRunningFlag>* running;
    BorrowFlag* flag;

    static AsyncBridgeObject* of(PyObject* self) { return reinterpret_cast<AsyncBridgeObject*>(self); }

    // A new object over `state` with a running flag that is false; nullptr
    // with the allocation's error set.
    static PyObject* create(PyTypeObject* type, Share state) {
        auto record = std::make_unique<Share>(std::move(state));
        auto running = std::make_unique<std::shared_ptr<BridgeRunningFlag>>(std::make_shared<BridgeRunningFlag>());
        auto borrow = std::make_unique<BorrowFlag>();
        PyObject* self = alloc_instance(type);
        if (!self) return nullptr;
        of(self)->state = record.release();
        of(self)->running = running.release();
        of(self)->flag = borrow.release();
        return self;
    }

    static void dealloc(PyObject* self) {
        dealloc_with(self, [&] {
            delete of(self)->state;  // the record goes with its last share
            delete of(self)->running;
            delete of(self)->flag;
        });
    }

    // Shared access for the length of the call, then the awaitable chain over
    // the work that `make_work(state, running)` builds.
    template <typename F>
    static PyObject* with_shared(PyObject* self, F&& make_work) {
        Borrow access = Borrow::shared(*of(self)->flag);
        if (!access) return nullptr;
        return make_awaitable(make_work(*of(self)->state, *of(self)->running));
    }
};

}  // namespace vorlume::py
