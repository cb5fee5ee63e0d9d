// AsyncSpeakerBridge: the asyncio form of SpeakerBridge.
#pragma once

#include <Python.h>

namespace vorlume::py {

PyTypeObject* async_speaker_bridge_type();

}  // namespace vorlume::py
