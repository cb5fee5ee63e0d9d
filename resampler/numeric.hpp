// Conversions whose plain C++ form would be undefined for some inputs.
#pragma once

#include <cmath>
#include <limits>

namespace vorlume {

// The nearest float to `value`. A plain cast is undefined beyond the float
// range; here anything that rounds past the largest float becomes ±inf and a
// NaN stays NaN.
inline float narrow_to_float(double value) {
    // Largest float plus half an ulp: from here on round-to-nearest gives infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    if (value >= kOverflow) return std::numeric_limits<float>::infinity();
    if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

}  // namespace vorlume
