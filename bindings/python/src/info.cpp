/*
 * Defines three read-only Python record types: MicrophoneInfo and SpeakerInfo, each wrapping a
 * heap-allocated DeviceInfo, and VersionInfo, wrapping three version strings. Direct instantiation
 * is disallowed, so instances come only from the new_* functions, which allocate the instance and
 * then attach the record it owns. Each type object is built on its first request and cached in an
 * atomic slot. Getters build a fresh Python object per access, and each deallocator deletes the
 * owned record before freeing the instance. device_list moves each DeviceInfo out of the vector
 * into a new list.
 */
#include "info.hpp"

#include <atomic>
#include <string>

#include "core/version.hpp"
#include "pyutil.hpp"
#include "types.hpp"

namespace vorlume::py {
namespace {

// The two device types share this layout and every getter. They differ only in the channels
// attribute name and the repr text.
struct DeviceInfoObject {
    PyObject_HEAD
    DeviceInfo* info;
};

struct VersionRecord {
    std::string vorlume;
    std::string audio_backend;
    std::string binding;
};

struct VersionInfoObject {
    PyObject_HEAD
    VersionRecord* record;
};

DeviceInfo& info_of(PyObject* self) { return *reinterpret_cast<DeviceInfoObject*>(self)->info; }
VersionRecord& record_of(PyObject* self) { return *reinterpret_cast<VersionInfoObject*>(self)->record; }

// The explicit size keeps embedded NULs. The text is decoded as strict UTF-8, so invalid bytes
// raise here, while device_repr replaces them.
PyObject* text(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Every getter runs its field read inside `guarded`.
template <typename F>
PyObject* getter(PyObject* self, F&& field) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return field(self); });
}

PyObject* get_index(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return PyLong_FromUnsignedLongLong(info_of(s).index); });
}
PyObject* get_name(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return text(info_of(s).name); });
}
PyObject* get_id(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return text(info_of(s).id); });
}
// The same field is exposed as max_input_channels on microphones and as max_output_channels on
// speakers.
PyObject* get_channels(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return PyLong_FromUnsignedLong(info_of(s).max_channels); });
}
PyObject* get_rate(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return PyLong_FromUnsignedLong(info_of(s).default_sample_rate); });
}
PyObject* get_is_default(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return PyBool_FromLong(info_of(s).is_default); });
}

template <bool Input>
PyObject* device_repr(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const DeviceInfo& i = info_of(self);
        std::string r = Input ? "MicrophoneInfo(index=" : "SpeakerInfo(index=";
        r += std::to_string(i.index);
        r += ", name='" + i.name + "', id='" + i.id + "', ";
        r += Input ? "max_input_channels=" : "max_output_channels=";
        r += std::to_string(i.max_channels);
        r += ", default_sample_rate=" + std::to_string(i.default_sample_rate);
        r += ", is_default=";
        r += i.is_default ? "true)" : "false)";
        // Here "replace" turns invalid UTF-8 in a device name or id into replacement characters,
        // so the repr does not fail on it.
        return PyUnicode_DecodeUTF8(r.data(), static_cast<Py_ssize_t>(r.size()), "replace");
    });
}

// The owned DeviceInfo must be deleted before the instance memory is freed.
void device_dealloc(PyObject* self) {
    delete reinterpret_cast<DeviceInfoObject*>(self)->info;
    free_instance(self);
}

PyGetSetDef microphone_getset[] = {
    {"index", get_index, nullptr, nullptr, nullptr},
    {"name", get_name, nullptr, nullptr, nullptr},
    {"id", get_id, nullptr, nullptr, nullptr},
    {"max_input_channels", get_channels, nullptr, nullptr, nullptr},
    {"default_sample_rate", get_rate, nullptr, nullptr, nullptr},
    {"is_default", get_is_default, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef speaker_getset[] = {
    {"index", get_index, nullptr, nullptr, nullptr},
    {"name", get_name, nullptr, nullptr, nullptr},
    {"id", get_id, nullptr, nullptr, nullptr},
    {"max_output_channels", get_channels, nullptr, nullptr, nullptr},
    {"default_sample_rate", get_rate, nullptr, nullptr, nullptr},
    {"is_default", get_is_default, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot microphone_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_getset, microphone_getset},
    {Py_tp_repr, reinterpret_cast<void*>(device_repr<true>)},
    {0, nullptr},
};
PyType_Slot speaker_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(device_dealloc)},
    {Py_tp_getset, speaker_getset},
    {Py_tp_repr, reinterpret_cast<void*>(device_repr<false>)},
    {0, nullptr},
};

// All three types refuse direct construction.
constexpr unsigned kInfoFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
PyType_Spec microphone_spec = {"vorlume._vorlume.MicrophoneInfo", sizeof(DeviceInfoObject), 0, kInfoFlags,
                               microphone_slots};
PyType_Spec speaker_spec = {"vorlume._vorlume.SpeakerInfo", sizeof(DeviceInfoObject), 0, kInfoFlags, speaker_slots};

PyObject* get_vorlume(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return text(record_of(s).vorlume); });
}
PyObject* get_backend(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return text(record_of(s).audio_backend); });
}
PyObject* get_binding(PyObject* self, void*) {
    return getter(self, [](PyObject* s) { return text(record_of(s).binding); });
}

PyObject* version_repr(PyObject* self) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        const VersionRecord& v = record_of(self);
        // Unlike device_repr, this builds its text with `text`, which decodes strictly.
        const std::string r = "VersionInfo(vorlume='" + v.vorlume + "', audio_backend='" + v.audio_backend +
                              "', binding='" + v.binding + "')";
        return text(r);
    });
}

void version_dealloc(PyObject* self) {
    delete reinterpret_cast<VersionInfoObject*>(self)->record;
    free_instance(self);
}

PyGetSetDef version_getset[] = {
    {"vorlume", get_vorlume, nullptr, nullptr, nullptr},
    {"audio_backend", get_backend, nullptr, nullptr, nullptr},
    {"binding", get_binding, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot version_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(version_dealloc)},
    {Py_tp_getset, version_getset},
    {Py_tp_repr, reinterpret_cast<void*>(version_repr)},
    {0, nullptr},
};
PyType_Spec version_spec = {"vorlume._vorlume.VersionInfo", sizeof(VersionInfoObject), 0, kInfoFlags, version_slots};

std::atomic<PyObject*> microphone_type_slot{nullptr};
std::atomic<PyObject*> speaker_type_slot{nullptr};
std::atomic<PyObject*> version_type_slot{nullptr};

// The DeviceInfo is moved only after allocation succeeds. On failure the caller's object is left
// as it was.
PyObject* new_device_info(PyTypeObject* type, DeviceInfo&& info) {
    if (!type) return nullptr;
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    reinterpret_cast<DeviceInfoObject*>(self)->info = new DeviceInfo(std::move(info));
    return self;
}

}  // namespace

PyTypeObject* version_info_type() { return type_once(version_type_slot, &version_spec); }
PyTypeObject* microphone_info_type() { return type_once(microphone_type_slot, &microphone_spec); }
PyTypeObject* speaker_info_type() { return type_once(speaker_type_slot, &speaker_spec); }

PyObject* new_microphone_info(DeviceInfo&& info) { return new_device_info(microphone_info_type(), std::move(info)); }
PyObject* new_speaker_info(DeviceInfo&& info) { return new_device_info(speaker_info_type(), std::move(info)); }

PyObject* new_version_info() {
    PyTypeObject* type = version_info_type();
    if (!type) return nullptr;
    PyObject* self = alloc_instance(type);
    if (!self) return nullptr;
    // The record is filled once at creation. The getters only copy it out.
    reinterpret_cast<VersionInfoObject*>(self)->record = new VersionRecord{kCoreVersion, audio_layer_version(),
                                                                           VORLUME_BINDING_VERSION};
    return self;
}

PyObject* device_list(std::vector<DeviceInfo>&& infos, bool input) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Each entry is moved out of `infos`. On the first failure the partly built list is freed by
    // its Ref, and nullptr is returned.
    for (DeviceInfo& info : infos) {
        Ref item = Ref::steal(input ? new_microphone_info(std::move(info)) : new_speaker_info(std::move(info)));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    // release hands the list's one reference to the caller.
    return list.release();
}

}  // namespace vorlume::py
