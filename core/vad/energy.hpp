// The energy score: voice activity as signal level, without a model.
#pragma once

#include <span>

namespace vorlume {

// RMS in double precision, rounded once to float; 0 for no samples.
float rms_level(std::span<const float> samples);

}  // namespace vorlume
