// FileBridge: offline reading of WAV files and in-memory samples.
#pragma once

#include <Python.h>

namespace vorlume::py {

PyTypeObject* file_bridge_type();

}  // namespace vorlume::py
