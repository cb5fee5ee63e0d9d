// Independent per-sample references for the conditioning stages.
//
// Every operation is carried out in double and rounded to float right after
// it. For +, -, *, / and sqrt of floats that double rounding is exact
// (53 >= 2*24 + 2), so this reproduces float-by-float arithmetic through a
// different code path than the stages themselves. The transcendental
// coefficients call libm's single-precision functions, as the stages must.
#pragma once

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/numeric.hpp"

namespace ref {

// Out-of-range doubles round to infinity (a plain cast would be undefined).
inline float R(double v) { return vorlume::narrow_to_float(v); }
// Widening a float to double is exact, so any rounding happens only once, in R, after each
// operation.
inline double D(float v) { return static_cast<double>(v); }

// False for NaN and for both infinities; the overflow guards below use it to decide when to reset
// state.
inline bool finite(float v) { return !std::isnan(v) && !std::isinf(v); }

// Both operands are widened exactly, the sum is formed in double and R rounds it once to float.
inline float add(float a, float b) { return R(D(a) + D(b)); }
inline float sub(float a, float b) { return R(D(a) - D(b)); }
inline float mul(float a, float b) { return R(D(a) * D(b)); }
inline float div(float a, float b) { return R(D(a) / D(b)); }

// Gives 1 - exp(-1 / (fs * t)), the one-pole smoothing weight for a time constant of t seconds,
// rounding after each step in the order the stages use. For example, fs = 48000 and t = 0.01 give
// p = 480, q ≈ -0.0020833, e ≈ 0.997919 and a result ≈ 0.00208.
inline float coef(float fs, float t) {
    float p = mul(fs, t);
    float q = div(-1.0f, p);
    float e = expf(q);
    return sub(1.0f, e);
}

inline std::vector<float> downmix(const std::vector<float>& in, unsigned channels) {
    if (channels <= 1) return in;
    std::vector<float> out;
    for (std::size_t f = 0; (f + 1) * channels <= in.size(); ++f) {
        float sum = -0.0f;
        for (unsigned c = 0; c < channels; ++c) sum = add(sum, in[f * channels + c]);
        out.push_back(div(sum, static_cast<float>(channels)));
    }
    return out;
}

// Computes y = 0.995 * y_prev + x - x_prev, starting from zero state. A constant input of 1 gives
// 1, then 0.995, then about 0.990, decaying toward 0.
struct Dc {
    float xp = 0.0f, yp = 0.0f;
    float step(float x) {
        float y = add(mul(yp, 0.995f), sub(x, xp));
        xp = x;
        // Only the fed-back state is cleared; the non-finite y is still returned for this sample.
        yp = finite(y) ? y : 0.0f;  // overflow guard of the stage
        return y;
    }
};

// A second-order high-pass whose alpha is sin(w0) / sqrt(2). Every coefficient is normalised by a0
// = 1 + alpha. Code 1 selects the 100 Hz corner constant and any other code selects the 80 Hz one,
// matching the corner rule in run_stage's stage builder.
struct Hpf {
    float b0, b1, b2, a1, a2, z1 = 0.0f, z2 = 0.0f;
    Hpf(int code, float fs) {
        float k = code == 1 ? 628.31854f : 502.65485f;
        float w0 = div(k, fs);
        float s = sinf(w0), c = cosf(w0);
        float alpha = div(s, 1.4142135f);
        float a0 = add(alpha, 1.0f);
        b0 = div(mul(add(c, 1.0f), 0.5f), a0);
        b1 = div(-add(c, 1.0f), a0);
        b2 = b0;
        a1 = div(mul(c, -2.0f), a0);
        a2 = div(sub(1.0f, alpha), a0);
    }
    // Runs the transposed second-order section. Both new states are formed from the old z2 before
    // either is stored, so the assignment order matters. The guard clears both states together.
    float step(float x) {
        float y = add(z1, mul(b0, x));
        float n1 = add(z2, sub(mul(b1, x), mul(a1, y)));
        float n2 = sub(mul(b2, x), mul(a2, y));
        z1 = n1;
        z2 = n2;
        if (!finite(z1) || !finite(z2)) z1 = z2 = 0.0f;  // overflow guard of the stage
        return y;
    }
};

// Smooths the mean square with weight max(ms_coef, 1/count). The first sample therefore sets ms to
// x*x exactly, the second averages 50/50, and so on, until 1/count falls below ms_coef. The gain
// then chases target/rms, clamped between ming and maxg.
struct Agc {
    std::uint64_t warmup, hold_len, hold = 0, count = 0;
    float target, gate = 0.0031622776f, maxg = 31.622776f, ming = 0.031622775f;
    float ms_coef, rise, attack, warm, ms = 0.0f, gain = 1.0f;
    // warmup counts gain updates, not samples. At fs = 48000, rise = 10^(6/48000/20) ≈ 1.0000144,
    // which caps each post-warm-up rise at that factor per update. A target of -20 dB gives 0.1.
    Agc(int target_db, float fs) {
        warmup = static_cast<std::uint64_t>(std::trunc(D(mul(fs, 0.1f))));
        hold_len = static_cast<std::uint64_t>(std::trunc(D(mul(fs, 0.2f))));
        target = exp10f(div(static_cast<float>(target_db), 20.0f));
        ms_coef = coef(fs, 0.4f);
        rise = exp10f(div(div(6.0f, fs), 20.0f));
        attack = coef(fs, 0.01f);
        warm = coef(fs, 0.02f);
    }
    // A zero rms makes target/rms infinite, which clamps to maxg. A rise uses the warm weight
    // while warm-up lasts and afterwards multiplies by rise, capped at desired by fmin. A fall
    // always uses attack, but still consumes warm-up.
    void update(float rms) {
        float desired = div(target, rms);
        if (desired < ming) desired = ming;
        if (desired > maxg) desired = maxg;
        if (desired > gain) {
            if (warmup > 0) {
                gain = add(gain, mul(sub(desired, gain), warm));
                --warmup;
            } else {
                float g = mul(gain, rise);
                gain = std::fmin(g, desired);
            }
        } else {
            gain = add(gain, mul(sub(desired, gain), attack));
            if (warmup > 0) --warmup;
        }
    }
    // The output uses the gain from before this sample's update. Below the gate, the gain keeps
    // updating for hold_len more samples and then freezes until the level crosses the gate again.
    float step(float x) {
        float out = mul(x, gain);
        if (count < std::numeric_limits<std::uint64_t>::max()) ++count;
        float inv = div(1.0f, static_cast<float>(count));
        float w = std::fmax(ms_coef, inv);
        ms = add(ms, mul(sub(mul(x, x), ms), w));
        if (!finite(ms)) ms = FLT_MAX;  // overflow guard of the stage
        float rms = R(std::sqrt(D(ms)));
        if (rms > gate) {
            hold = hold_len;
            update(rms);
        } else if (hold > 0) {
            --hold;
            update(rms);
        }
        return out;
    }
};

// The gain falls toward d with the fast attack weight and rises with release. Because the smoothed
// gain lags, the output is also clipped to ±ceiling. For example, ceiling_db = -6 gives a ceiling
// ≈ 0.501, and x = 1 then gives d ≈ 0.501.
struct Lim {
    float ceiling, gain = 1.0f, attack, release;
    Lim(float db, float fs) {
        ceiling = exp10f(div(db, 20.0f));
        attack = coef(fs, 0.0005f);
        release = coef(fs, 0.05f);
    }
    float step(float x) {
        float a = std::fabs(x);
        float d = a > ceiling ? div(ceiling, a) : 1.0f;
        float c = d < gain ? attack : release;
        gain = add(gain, mul(c, sub(d, gain)));
        float y = mul(x, gain);
        if (std::isnan(y)) return 0.0f;
        if (y < -ceiling) y = -ceiling;
        if (y > ceiling) y = ceiling;
        return y;
    }
};

// One object carries its state through the whole vector, sample by sample, in order.
template <typename S>
std::vector<float> run(S& s, const std::vector<float>& in) {
    std::vector<float> out;
    out.reserve(in.size());
    for (float x : in) out.push_back(s.step(x));
    return out;
}

// Empty when equal bit for bit, else a description of the first difference.
inline std::string first_bit_difference(const std::vector<float>& got, const std::vector<float>& want) {
    // Comparing bit patterns makes -0 differ from +0 and makes NaNs equal only when their bits
    // match. %a prints the exact value.
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "index %zu: got %a (%.9g), want %a (%.9g)", i, double(got[i]),
                          double(got[i]), double(want[i]), double(want[i]));
            return buf;
        }
    }
    return {};
}

}  // namespace ref
