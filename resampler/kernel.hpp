// The resampler's low-pass prototype (design steps 2 to 6): a Kaiser-
// windowed sinc designed in IEEE double, each operation rounded separately in
// the documented order (built with -ffp-contract=off; never -ffast-math).
#pragma once

#include <cstdint>
#include <span>

namespace vorlume::kernel {

inline constexpr double STOPBAND_ATTENUATION_DB = 84.0;
inline constexpr double kKaiserBeta = 8.29806;           // 0.1102 * (84 - 8.7)
inline constexpr double kKaiserQ0 = 17.2144499409;       // (beta / 2)^2
inline constexpr double kKaiserLengthNumerator = 76.05;  // 84 - 7.95
inline constexpr double kTwoPoint285Pi = 7.1785392134526775;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kHalfPi = 1.5707963267948966;

// Step 4: the converter's own sine (range reduction by 2*pi with k rounded
// half away from zero, reflection into [-pi/2, pi/2], Taylor series to x^19).
double sine(double x);

// Step 3: I0 by its power series, taking q = (x / 2)^2 as the argument.
double bessel_i0q(double q);

// Step 2.1-2.2: the Kaiser length estimate B = ceil(76.05 / (((2 * 0.025 *
// min) / F) * 7.1785392134526775) + 1) for the smaller rate `min_rate` and the
// design rate `design_rate`.
std::uint64_t length_estimate(double min_rate, double design_rate);

// Steps 5 and 6: the normalised prototype of h.size() (= N, odd) taps with
// cut-off 0.4875 * min_rate Hz at design rate `design_rate`.
void prototype(double min_rate, double design_rate, std::span<double> h);

}  // namespace vorlume::kernel
