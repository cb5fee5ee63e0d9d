/*
 * Raises engine errors as Python exceptions whose classes come from the vorlume.exceptions module.
 * The first lookup imports that module and stores every named class in a map that lives for the
 * whole process. Later lookups read that map without any lock. Only one thread builds the map;
 * other threads wait for it with the interpreter lock released. A failed build stores nothing, so
 * a later lookup tries again. core_error_to_python picks the class by name and the argument tuple
 * by error kind, then sets the exception with those arguments.
 */
#include "errors.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pyutil.hpp"

namespace vorlume::py {

// Every name must exist on vorlume.exceptions as a class; if any one is missing or not a type, the
// whole load fails.
const char* const kExceptionClassNames[43] = {
    "VorlumeError",
    "AlreadyRunning",
    "MicrophoneStreamClosed",
    "DeviceFailed",
    "OnnxBackendFailed",
    "ChannelsOutOfRange",
    "MultichannelNotSupported",
    "DeviceEnumerationFailed",
    "DeviceIndexOutOfRange",
    "MicrophoneNotFound",
    "ForkAfterOrtInit",
    "FramesPerBufferOutOfRange",
    "InvalidFormat",
    "MultipleDevicesMatch",
    "NoMicrophoneFound",
    "NoSpeakerFound",
    "NotAnInputDevice",
    "SpeakerNotFound",
    "SpeakerStreamClosed",
    "PermissionDenied",
    "SampleRateOutOfRange",
    "AgcTargetOutOfRange",
    "LimiterCeilingOutOfRange",
    "StreamOpenFailed",
    "StreamStartFailed",
    "VadSampleRateUnsupported",
    "VadThresholdOutOfRange",
    "FileReadFailed",
    "FileConsumed",
    "WavInvalid",
    "VadNotConfigured",
    "VadModelLoadFailed",
    "ModelLoadFailed",
    "OrtError",
    "OrtInitFailed",
    "OrtSessionBuildFailed",
    "OrtThreadsConfigFailed",
    "OrtTensorCreateFailed",
    "OrtTensorExtractFailed",
    "OrtInferenceFailed",
    "OrtPathError",
    "OrtLoadFailed",
    "OrtPathInvalid",
};

namespace {

using ClassMap = std::map<std::string, PyObject*, std::less<>>;

// A once-cell that lets one thread build while the others wait without the
// interpreter lock. The map and its classes live for the whole process and
// are never released (no static destructor touches Python).
struct RegistryCell {
    std::mutex mutex;
    std::condition_variable built;
    bool building = false;
    std::thread::id builder;
    // Atomic so that registry can return the finished map without taking the mutex; the acquire
    // loads pair with the release store made once the map is built.
    std::atomic<const ClassMap*> map{nullptr};
};

RegistryCell& cell() {
    // Allocated on the heap and never deleted, so no static destructor runs at exit.
    static RegistryCell* c = new RegistryCell();
    return *c;
}

// Runs with the interpreter lock held and no C++ mutex held.
const ClassMap* load() {
    Ref module = Ref::steal(PyImport_ImportModule("vorlume.exceptions"));
    if (!module) return nullptr;
    auto* map = new ClassMap();
    for (const char* name : kExceptionClassNames) {
        Ref attr = Ref::steal(PyObject_GetAttrString(module.get(), name));
        // A missing attribute keeps the AttributeError from the lookup; an attribute that exists
        // but is not a type is reported as a RuntimeError naming its actual type.
        if (!attr || !PyType_Check(attr.get())) {
            if (attr) {
                Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(attr.get())));
                const char* tn = type_name ? PyUnicode_AsUTF8AndSize(type_name.get(), nullptr) : nullptr;
                if (!tn) {
                    PyErr_Clear();
                    tn = "?";
                }
                PyErr_Format(PyExc_RuntimeError,
                             "vorlume.exceptions.%s is not a class: '%s' object is not an instance of 'type'", name,
                             tn);
            }
            // Drops the references already taken for earlier classes before the partial map is
            // freed.
            for (auto& [_, cls] : *map) Py_DECREF(cls);
            delete map;
            return nullptr;
        }
        // The map takes over the reference and keeps it for the life of the process.
        map->emplace(name, attr.release());
    }
    return map;
}

const ClassMap* registry() {
    RegistryCell& c = cell();
    if (const ClassMap* m = c.map.load(std::memory_order_acquire)) return m;
    for (;;) {
        std::unique_lock lock(c.mutex);
        if (const ClassMap* m = c.map.load(std::memory_order_acquire)) return m;
        if (!c.building) {
            c.building = true;
            c.builder = std::this_thread::get_id();
            // The mutex is released before the import because the import runs Python code that can
            // hand the interpreter lock to another thread, which would then block on this mutex.
            lock.unlock();
            const ClassMap* m = load();  // interpreter lock held, mutex not held
            lock.lock();
            c.building = false;
            // Only a successful build is published; after a failure, building is cleared and
            // waiters loop round, so one of them may try the build again.
            if (m) c.map.store(m, std::memory_order_release);
            c.built.notify_all();
            return m;
        }
        // This case returns nullptr with no exception set; lookup then raises "not registered" for
        // it.
        if (c.builder == std::this_thread::get_id()) {
            // Importing vorlume.exceptions led back here on the same thread:
            // waiting would wait on ourselves.
            return nullptr;
        }
        // Another thread builds; wait for it without the interpreter lock so it can run.
        lock.unlock();
        {
            // The builder needs the interpreter lock to import, so waiting while holding it would
            // deadlock.
            GilRelease released;
            std::unique_lock wait_lock(c.mutex);
            c.built.wait(wait_lock, [&] { return !c.building; });
        }
    }
}

}  // namespace

PyObject* ExceptionRegistry::lookup(const char* name) {
    const ClassMap* map = registry();
    if (!map) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_RuntimeError, "internal error: exception class %s not registered", name);
        }
        return nullptr;
    }
    auto it = map->find(std::string_view(name));
    if (it == map->end()) {
        PyErr_Format(PyExc_RuntimeError, "internal error: exception class %s not registered", name);
        return nullptr;
    }
    // The caller receives a new reference, which the callers here take with Ref::steal; the
    // registry keeps its own reference.
    Py_INCREF(it->second);
    return it->second;
}

namespace {

// Sets cls(*args) as a deferred exception: the interpreter makes the object
// only when someone needs it.
std::nullptr_t set_deferred(PyObject* cls, Ref args) {
    if (!args) {
        // Args are empty when building the tuple failed; this reports an internal fault instead of
        // raising the intended class.
        raise_internal_fault("could not build exception arguments");
        return nullptr;
    }
    // A tuple value is used as the constructor arguments, so the class receives the message (and
    // any path or reason) as separate arguments.
    PyErr_SetObject(cls, args.get());
    return nullptr;
}

Ref utf8_text(const std::string& s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

std::nullptr_t named_exception(const char* name, const char* message) {
    Ref cls = Ref::steal(ExceptionRegistry::lookup(name));
    if (!cls) return nullptr;
    return set_deferred(cls.get(), Ref::steal(Py_BuildValue("(s)", message)));
}

const char* exception_class_name(const EngineError& error) {
    // ResamplerUnsupported has no class of its own and is raised as the base VorlumeError.
    return error.kind() == EngineError::Kind::ResamplerUnsupported ? "VorlumeError" : error.name();
}

std::nullptr_t core_error_to_python(EngineError error) {
    const std::string message = error.message();
    Ref cls = Ref::steal(ExceptionRegistry::lookup(exception_class_name(error)));
    if (!cls) return nullptr;
    Ref msg = utf8_text(message);
    Ref args;
    if (msg) {
        // The load-failure kinds get (message, path); OrtPathInvalid gets (message, path, reason);
        // every other kind gets (message,).
        switch (error.kind()) {
            case EngineError::Kind::OrtLoadFailed:
            case EngineError::Kind::VadModelLoadFailed:
            case EngineError::Kind::ModelLoadFailed: {
                Ref path = utf8_text(error.path_text());
                if (path) args = Ref::steal(PyTuple_Pack(2, msg.get(), path.get()));
                break;
            }
            case EngineError::Kind::OrtPathInvalid: {
                Ref path = utf8_text(error.path_text());
                Ref reason = utf8_text(error.fixed_text());
                if (path && reason) args = Ref::steal(PyTuple_Pack(3, msg.get(), path.get(), reason.get()));
                break;
            }
            default: args = Ref::steal(PyTuple_Pack(1, msg.get())); break;
        }
    }
    // If any piece could not be built, its error is cleared so that set_deferred reports a single
    // internal fault.
    if (!args) PyErr_Clear();
    return set_deferred(cls.get(), std::move(args));
}

}  // namespace vorlume::py
