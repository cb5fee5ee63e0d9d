/*
 * Root-mean-square level of a block: for {3, -4} the squares sum to 25, 12.5 per sample, giving
 * about 3.54.
 */
#include "core/vad/energy.hpp"

#include <cmath>

namespace vorlume {

float rms_level(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0.0;
    for (float s : samples) {
        const double d = s;
        sum += d * d;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

}  // namespace vorlume
