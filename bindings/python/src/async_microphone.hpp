// AsyncMicrophoneBridge: the asyncio form of MicrophoneBridge.
#pragma once

#include <Python.h>

namespace vorlume::py {

PyTypeObject* async_microphone_bridge_type();

}  // namespace vorlume::py
