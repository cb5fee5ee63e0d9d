// An independent, deliberately plain implementation of the resampler,
// written line by line from the documented algorithm: the whole prototype computed tap by tap
// (no symmetry), the ring of T samples with (write_index + T - k) % T, one
// output at a time, step_rational / step_interpolated as documented.
// It shares no code with resampler/ and is only for comparing bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace ref {

// y rounded to the nearest float; beyond the float range ±inf (a plain cast
// would be undefined there).
inline float to_float(double y) {
    if (std::isnan(y)) return std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    if (y >= 0x1.ffffffp127) return inf;
    if (y <= -0x1.ffffffp127) return -inf;
    return (float)y;
}

inline double sine(double x) {
    const double two_pi = 6.283185307179586;
    double k = std::round(x / two_pi);
    double r = x - (k * two_pi);
    if (r > 1.5707963267948966) {
        r = 3.141592653589793 - r;
    } else if (r < -1.5707963267948966) {
        r = -3.141592653589793 - r;
    }
    const double c3 = -0.16666666666666666, c5 = 0.008333333333333333, c7 = -0.0001984126984126984,
                 c9 = 2.7557319223985893e-06, c11 = -2.505210838544172e-08, c13 = 1.6059043836821613e-10,
                 c15 = -7.647163731819816e-13, c17 = 2.8114572543455206e-15, c19 = -8.22063524662433e-18;
    const double cs[] = {c17, c15, c13, c11, c9, c7, c5, c3};
    double s = r * r;
    double p = c19;
    for (double c : cs) {
        p = s * p;
        p = p + c;
    }
    p = s * p;
    p = p + 1.0;
    return r * p;
}

inline double i0q(double q) {
    double sum = 1.0, term = 1.0;
    for (int k = 1;; ++k) {
        double kk = (double)k * (double)k;
        term = (q * term) / kk;
        double next = sum + term;
        if (next == sum) return sum;
        sum = next;
    }
}

enum class Kind { Passthrough, Rational, Interpolated };

struct Resampler {
    Kind kind = Kind::Passthrough;
    std::uint64_t L = 0, M = 0, B = 0, N = 0, T = 0;
    std::uint64_t in_rate = 0, out_rate = 0;
    std::vector<float> coefficients;
    std::vector<float> history;
    std::uint64_t write_index = 0, phase = 0, next_due = 0, inputs_seen = 0, fraction_numerator = 0;

    void step_rational(float sample, std::vector<float>& out) {
        write_index = (write_index + 1) % T;
        history[write_index] = sample;
        std::uint64_t n = inputs_seen;
        inputs_seen = n + 1;
        if (next_due != n) return;
        for (;;) {
            double y = 0.0;
            for (std::uint64_t k = 0; k < T; ++k) {
                double c = (double)coefficients[phase * T + k];
                double x = (double)history[(write_index + T - k) % T];
                y = y + c * x;
            }
            out.push_back(to_float(y));
            std::uint64_t s = phase + M;
            next_due = n + s / L;
            phase = s % L;
            if (!(s < L)) break;
        }
    }

    void step_interpolated(float sample, std::vector<float>& out) {
        write_index = (write_index + 1) % T;
        history[write_index] = sample;
        std::uint64_t n = inputs_seen;
        inputs_seen = n + 1;
        if (next_due != n) return;
        for (;;) {
            std::uint64_t h = fraction_numerator;
            std::uint64_t m = (512 * h) / out_rate;
            double frac = (double)((512 * h) % out_rate) / (double)out_rate;
            double y = 0.0;
            for (std::uint64_t k = 0; k < T; ++k) {
                double a = (double)coefficients[m * T + k];
                double b;
                if (m < 511) {
                    b = (double)coefficients[(m + 1) * T + k];
                } else {
                    b = (k + 1 < T) ? (double)coefficients[k + 1] : 0.0;
                }
                double d = b - a;
                d = frac * d;
                double c = d + a;
                double x = (double)history[(write_index + T - k) % T];
                y = y + c * x;
            }
            out.push_back(to_float(y));
            std::uint64_t s = h + in_rate;
            next_due = n + s / out_rate;
            fraction_numerator = s % out_rate;
            if (!(s < out_rate)) break;
        }
    }

    void process(const std::vector<float>& in, std::vector<float>& out) {
        for (float x : in) {
            if (kind == Kind::Passthrough) out.push_back(x);
            else if (kind == Kind::Rational) step_rational(x, out);
            else step_interpolated(x, out);
        }
    }
    void flush(std::vector<float>& out) {
        if (kind == Kind::Passthrough) return;
        for (std::uint64_t i = 0; i + 1 < T; ++i) {
            if (kind == Kind::Rational) step_rational(0.0f, out);
            else step_interpolated(0.0f, out);
        }
    }
};

// nullopt for both refusals; `refused_unsupported` tells which.
inline std::optional<Resampler> make(std::uint32_t in_rate, std::uint32_t out_rate, bool* refused_unsupported = nullptr,
                                     bool tables = true) {
    if (refused_unsupported) *refused_unsupported = false;
    if (in_rate == 0 || out_rate == 0) return std::nullopt;
    Resampler r;
    r.in_rate = in_rate;
    r.out_rate = out_rate;
    if (in_rate == out_rate) return r;
    std::uint32_t a = in_rate, b = out_rate;
    while (b != 0) {
        std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    const std::uint64_t g = a;
    const std::uint64_t L = out_rate / g, M = in_rate / g;
    const double mn = (double)(in_rate < out_rate ? in_rate : out_rate);
    double F;
    if (L <= 1024) {
        r.kind = Kind::Rational;
        r.L = L;
        r.M = M;
        F = (double)out_rate * (double)M;
    } else {
        r.kind = Kind::Interpolated;
        F = (double)in_rate * 512.0;
    }
    double t1 = mn * 0.025;
    double t2 = t1 + t1;
    double t3 = t2 / F;
    double t4 = t3 * 7.1785392134526775;
    double t5 = 76.05 / t4;
    double t6 = t5 + 1.0;
    std::uint64_t B = (std::uint64_t)std::ceil(t6);
    std::uint64_t N;
    if (r.kind == Kind::Rational) {
        if ((B - 1) % (2 * M) == 0) N = B;
        else N = B + (2 * M - ((B - 1) % (2 * M)));
    } else {
        N = (B % 2 == 1) ? B : B + 1;
    }
    r.B = B;
    r.N = N;
    if (N > 4194304) {
        if (refused_unsupported) *refused_unsupported = true;
        return std::nullopt;
    }
    const std::uint64_t P = r.kind == Kind::Rational ? L : 512;
    r.T = r.kind == Kind::Rational ? (N + L - 1) / L : N / 512 + 1;
    if (!tables) return r;
    const std::uint64_t c = (N - 1) / 2;
    const double wc = ((mn * 0.4875) * 6.283185307179586) / F;
    const double i0b = i0q(17.2144499409);
    std::vector<double> h(N);
    for (std::uint64_t i = 0; i < N; ++i) {
        double v;
        if (i == c) {
            v = wc / 3.141592653589793;
        } else {
            double n = (double)((std::int64_t)i - (std::int64_t)c);
            v = sine(wc * n) / (n * 3.141592653589793);
        }
        double rr = ((double)i - (double)c) / (double)c;
        double t = 1.0 - rr * rr;
        if (t < 0) t = 0;
        double aa = (std::sqrt(t) * 8.29806) * 0.5;
        double w = i0q(aa * aa) / i0b;
        h[i] = v * w;
    }
    double S = 0.0;
    for (std::uint64_t i = 0; i < N; ++i) S = S + h[i];
    double gn = 1.0 / S;
    for (std::uint64_t i = 0; i < N; ++i) h[i] = h[i] * gn;
    r.coefficients.assign(r.T * P, 0.0f);
    for (std::uint64_t p = 0; p < P; ++p) {
        for (std::uint64_t k = 0; k < r.T; ++k) {
            if (k * P + p < N) r.coefficients[p * r.T + k] = (float)(h[k * P + p] * (double)P);
        }
    }
    r.history.assign(r.T, 0.0f);
    r.write_index = r.T - 1;
    return r;
}

// Uniform noise in [-1, 1).
inline std::vector<float> noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// An input on which the order of the additions shows in the float outputs.
// With products in double and one rounding to float, a different order of the
// same sum almost never changes the float result. So for chosen outputs two
// samples are set such that their products are huge and cancel exactly: for
// a coefficient row r (rational phase row, or interpolated row m at frac = 0,
// where the interpolated coefficient is the row's float exactly) and taps a, b:
// x[n - a] = r[b] * 2^56 and x[n - b] = -r[a] * 2^56 (a, b the outermost taps
// of at least 1e-3 of the row's peak), so r[a] x[n - a] and
// r[b] x[n - b] are exact in double and cancel, and every small product added
// in between is rounded against a partial sum of 1e10 or more. Any other order of
// the additions gives a different float for such an output.
inline std::vector<float> order_sensitive_input(std::uint32_t in, std::uint32_t out, std::size_t n_inputs,
                                                std::size_t* targets) {
    auto r = make(in, out);
    std::vector<float> x = noise(n_inputs, 1234);
    const std::uint64_t T = r->T;
    const auto& c = r->coefficients;
    std::uint64_t phase = 0, h = 0, n = 0, last = 0;
    *targets = 0;
    const bool interp = r->kind == ref::Kind::Interpolated;
    while (n < n_inputs) {
        bool eligible;
        std::uint64_t row;
        if (interp) {
            eligible = (512 * h) % out == 0;
            row = (512 * h) / out;
            eligible = eligible && row < 511;
        } else {
            eligible = true;
            row = phase;
        }
        if (eligible && n >= T && n - last >= 2 * T) {
            const float* rr = c.data() + row * T;
            float peak = 0.0f;
            for (std::uint64_t k = 0; k < T; ++k) peak = std::max(peak, std::fabs(rr[k]));
            std::uint64_t a = 0, b = T - 1;  // the outermost taps of at least 1e-3 of the peak
            while (a < b && std::fabs(rr[a]) < 1e-3f * peak) ++a;
            while (b > a && std::fabs(rr[b]) < 1e-3f * peak) --b;
            if (a + 8 < b) {
                x[n - a] = std::ldexp(rr[b], 56);
                x[n - b] = -std::ldexp(rr[a], 56);
                last = n;
                ++*targets;
            }
        }
        if (interp) {
            const std::uint64_t s = h + in;
            n += s / out;
            h = s % out;
        } else {
            const std::uint64_t s = phase + r->M;
            n += s / r->L;
            phase = s % r->L;
        }
    }
    return x;
}

}  // namespace ref
