/*
 * Names the audio layer as libsoundio plus its reported version.
 */
#include "core/version.hpp"

#include <soundio/soundio.h>

namespace vorlume {

std::string audio_layer_version() { return std::string("libsoundio ") + soundio_version_string(); }

}  // namespace vorlume
