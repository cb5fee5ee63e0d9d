// AsyncSpeakerBridge: the asyncio form of SpeakerBridge.
#pragma once

#include <Python.h>

#include <functional>
#include <memory>

#include "awaitable.hpp"
#include "playback_lock.hpp"

namespace vorlume::py {

PyTypeObject* async_speaker_bridge_type();

// An operation on `lock`'s record: its place in the queue is taken now, and
// `job` runs on the blocking pool with the permit once its turn comes.
std::unique_ptr<Work> locked_work(const std::shared_ptr<PlaybackLock>& lock,
                                  std::move_only_function<Outcome(PlaybackLock::Guard&)> job);

}  // namespace vorlume::py
