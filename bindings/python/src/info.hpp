// The read-only result classes: MicrophoneInfo, SpeakerInfo, VersionInfo.
#pragma once

#include <Python.h>

#include "core/audio/devices.hpp"

namespace vorlume::py {

PyTypeObject* version_info_type();
PyTypeObject* microphone_info_type();
PyTypeObject* speaker_info_type();

// New instances; the record's fields are moved into the object.
PyObject* new_microphone_info(DeviceInfo&& info);
PyObject* new_speaker_info(DeviceInfo&& info);
PyObject* new_version_info();

// A Python list of info objects, in list order.
PyObject* device_list(std::vector<DeviceInfo>&& infos, bool input);

}  // namespace vorlume::py
