#pragma once

#include <string>

namespace vorlume {

inline constexpr const char* kCoreVersion = "5.2.0";

// The audio device layer's name and version: "<name> <version>".
std::string audio_layer_version();

}  // namespace vorlume
