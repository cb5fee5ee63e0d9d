// Design steps 2 to 6: the Kaiser-windowed sinc prototype.
//
// Every expression below is written so that each IEEE double operation is
// rounded separately and in the documented order. The library is built with
// -ffp-contract=off (no fused multiply-add) and never with -ffast-math; the
// compiler may not reorder or reassociate any of it.
#include "resampler/kernel.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vorlume::kernel {
namespace {

// n! for n <= 19 is exact in double (19! = 1856156927625 * 2^16), so 1.0 / n!
// is the double nearest to 1/n!.
constexpr double factorial(int n) {
    double f = 1.0;
    for (int i = 2; i <= n; ++i) f = f * static_cast<double>(i);
    return f;
}

constexpr double kSinC3 = -(1.0 / factorial(3));
constexpr double kSinC5 = 1.0 / factorial(5);
constexpr double kSinC7 = -(1.0 / factorial(7));
constexpr double kSinC9 = 1.0 / factorial(9);
constexpr double kSinC11 = -(1.0 / factorial(11));
constexpr double kSinC13 = 1.0 / factorial(13);
constexpr double kSinC15 = -(1.0 / factorial(15));
constexpr double kSinC17 = 1.0 / factorial(17);
constexpr double kSinC19 = -(1.0 / factorial(19));

// bessel_i0q for kI0Lanes arguments side by side: each lane runs exactly the
// scalar series (same operations, same order) and keeps its sum from the
// step where its next sum stopped changing. Independent chains of
// divisions instead of one.
constexpr int kI0Lanes = 8;

void bessel_i0q_xn(const double* q, double* out) {
    double sum[kI0Lanes];
    double term[kI0Lanes];
    bool done[kI0Lanes];
    for (int l = 0; l < kI0Lanes; ++l) {
        sum[l] = 1.0;
        term[l] = 1.0;
        done[l] = false;
    }
    for (std::uint64_t k = 1;; ++k) {
        const double kd = static_cast<double>(k);
        const double kk = kd * kd;
        bool all = true;
        for (int l = 0; l < kI0Lanes; ++l) {
            const double qt = q[l] * term[l];
            term[l] = qt / kk;
            const double next = sum[l] + term[l];
            if (!done[l]) {
                if (next == sum[l]) {
                    done[l] = true;
                } else {
                    sum[l] = next;
                }
            }
            all = all && done[l];
        }
        if (all) break;
    }
    for (int l = 0; l < kI0Lanes; ++l) out[l] = sum[l];
}

}  // namespace

double sine(double x) {
    // k rounded to the nearest integer, halves away from zero: std::round.
    const double k = std::round(x / kTwoPi);
    const double kp = k * kTwoPi;
    double r = x - kp;
    if (r > kHalfPi) {
        r = kPi - r;
    } else if (r < -kHalfPi) {
        r = -kPi - r;
    }
    const double s = r * r;
    double p = kSinC19;
    p = s * p;
    p = p + kSinC17;
    p = s * p;
    p = p + kSinC15;
    p = s * p;
    p = p + kSinC13;
    p = s * p;
    p = p + kSinC11;
    p = s * p;
    p = p + kSinC9;
    p = s * p;
    p = p + kSinC7;
    p = s * p;
    p = p + kSinC5;
    p = s * p;
    p = p + kSinC3;
    p = s * p;
    p = p + 1.0;
    return r * p;
}

double bessel_i0q(double q) {
    double sum = 1.0;
    double term = 1.0;
    for (std::uint64_t k = 1;; ++k) {
        const double kd = static_cast<double>(k);
        const double kk = kd * kd;
        const double qt = q * term;
        term = qt / kk;
        const double next = sum + term;
        if (next == sum) return sum;
        sum = next;
    }
}

std::uint64_t length_estimate(double min_rate, double design_rate) {
    const double t1 = min_rate * 0.025;
    const double t2 = t1 + t1;
    const double t3 = t2 / design_rate;
    const double t4 = t3 * kTwoPoint285Pi;
    const double t5 = kKaiserLengthNumerator / t4;
    const double t6 = t5 + 1.0;
    return static_cast<std::uint64_t>(std::ceil(t6));
}

void prototype(double min_rate, double design_rate, std::span<double> h) {
    const std::size_t n_taps = h.size();
    if (n_taps == 0) return;
    const std::uint64_t c = (static_cast<std::uint64_t>(n_taps) - 1) / 2;
    const double cd = static_cast<double>(c);
    const double wc = ((min_rate * 0.4875) * kTwoPi) / design_rate;
    const double i0_beta = bessel_i0q(kKaiserQ0);

    // The window is computed for i <= c and mirrored: for j = N - 1 - i the
    // ratio r is exactly -r(i) ((double)j - (double)c = c - i is exact and the
    // division is sign-symmetric), so t, a and w are bit-identical. The sinc is
    // computed for every i exactly as documented.
    auto sinc = [&](std::uint64_t i) {
        if (i == c) return wc / kPi;
        const double n = static_cast<double>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(c));
        const double arg = wc * n;
        const double den = n * kPi;
        return sine(arg) / den;
    };
    auto window_arg = [&](std::uint64_t i) {  // (a * a) of step 5.2 for tap i
        const double num = static_cast<double>(i) - cd;
        const double r = num / cd;
        const double rr = r * r;
        double t = 1.0 - rr;
        if (t < 0.0) t = 0.0;
        const double st = std::sqrt(t);
        const double a1 = st * kKaiserBeta;
        const double a = a1 * 0.5;
        return a * a;
    };
    std::uint64_t i = 0;
    for (; i + kI0Lanes <= c + 1; i += kI0Lanes) {  // pass 1: the window, left half, kI0Lanes taps at a time
        double q[kI0Lanes], v[kI0Lanes];
        for (int l = 0; l < kI0Lanes; ++l) q[l] = window_arg(i + l);
        bessel_i0q_xn(q, v);
        for (int l = 0; l < kI0Lanes; ++l) h[i + l] = v[l] / i0_beta;
    }
    for (; i <= c; ++i) h[i] = bessel_i0q(window_arg(i)) / i0_beta;
    for (std::uint64_t i = n_taps - 1; i > c; --i) {  // pass 2: right half, window mirrored
        h[i] = sinc(i) * h[n_taps - 1 - i];
    }
    for (std::uint64_t i = 0; i <= c; ++i) {  // pass 3: left half
        h[i] = sinc(i) * h[i];
    }

    double s = 0.0;
    for (std::size_t i = 0; i < n_taps; ++i) s = s + h[i];
    const double g = 1.0 / s;
    for (std::size_t i = 0; i < n_taps; ++i) h[i] = h[i] * g;
}

}  // namespace vorlume::kernel
