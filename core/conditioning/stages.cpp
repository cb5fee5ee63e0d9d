#include "core/conditioning/stages.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vorlume {

namespace {

bool finite_bits(float v) { return (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) < 0x7f800000u; }

}  // namespace

float one_pole_coefficient(float fs, float seconds) {
    const float p = fs * seconds;
    const float q = -1.0f / p;
    const float e = expf(q);
    return 1.0f - e;
}

void downmix_append(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out) {
    if (channels <= 1) {
        out.insert(out.end(), interleaved.begin(), interleaved.end());
        return;
    }
    const std::size_t frames = interleaved.size() / channels;
    const float divisor = static_cast<float>(channels);
    const float* p = interleaved.data();
    const std::size_t base = out.size();
    out.resize(base + frames);
    float* dst = out.data() + base;
    if (channels == 2) {
        // The same operations, four frames per vector.
        std::size_t f = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_set1_ps(-0.0f);
        const __m128 two = _mm_set1_ps(2.0f);
        for (; f + 4 <= frames; f += 4) {
            const __m128 a = _mm_loadu_ps(p + 2 * f);
            const __m128 b = _mm_loadu_ps(p + 2 * f + 4);
            const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
            _mm_storeu_ps(dst + f, _mm_div_ps(_mm_add_ps(_mm_add_ps(zero, left), right), two));
        }
#endif
        for (; f < frames; ++f) {
            float sum = -0.0f;
            sum = sum + p[2 * f];
            sum = sum + p[2 * f + 1];
            dst[f] = sum / 2.0f;
        }
        return;
    }
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = -0.0f;  // keeps a frame of -0.0 at -0.0
        for (std::uint16_t c = 0; c < channels; ++c) {
            sum = sum + p[c];
        }
        dst[f] = sum / divisor;
        p += channels;
    }
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
    std::vector<float> out;
    out.reserve(channels <= 1 ? interleaved.size() : interleaved.size() / channels);
    downmix_append(interleaved, channels, out);
    return out;
}

Result<void> DownmixStage::process(std::span<const float> input, std::vector<float>& out) {
    downmix_append(input, channels_, out);
    return {};
}

Result<void> DcRemoval::process(std::span<const float> input, std::vector<float>& out) {
    const std::size_t base = out.size();
    out.resize(base + input.size());
    float* dst = out.data() + base;
    float x_prev = x_prev_;
    float y_prev = y_prev_;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float x = input[i];
        const float y = (y_prev * 0.995f) + (x - x_prev);
        dst[i] = y;
        x_prev = x;
        // An overflow near the float limit would otherwise stick in the
        // recursion and turn every later output into Inf or NaN.
        y_prev = finite_bits(y) ? y : 0.0f;
    }
    x_prev_ = x_prev;
    y_prev_ = y_prev;
    return {};
}

HighPassFilter::HighPassFilter(HighPassCutoff corner, float fs) {
    // 2*pi*corner rounded to float.
    const float k = corner == HighPassCutoff::Hz100 ? 628.31854f : 502.65485f;
    const float w0 = k / fs;
    float s = 0.0f;
    float c = 0.0f;
    sincosf(w0, &s, &c);
    const float alpha = s / 1.4142135f;
    const float a0 = alpha + 1.0f;
    b0_ = ((c + 1.0f) * 0.5f) / a0;
    b1_ = -(c + 1.0f) / a0;
    b2_ = b0_;
    a1_ = (c * -2.0f) / a0;
    a2_ = (1.0f - alpha) / a0;
}

Result<void> HighPassFilter::process(std::span<const float> input, std::vector<float>& out) {
    const std::size_t base = out.size();
    out.resize(base + input.size());
    float* dst = out.data() + base;
    const float b0 = b0_, b1 = b1_, b2 = b2_, a1 = a1_, a2 = a2_;
    float z1 = z1_;
    float z2 = z2_;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float x = input[i];
        const float y = z1 + (b0 * x);
        dst[i] = y;
        z1 = z2 + ((b1 * x) - (a1 * y));
        z2 = (b2 * x) - (a2 * y);
        // Same reasoning as DC removal: never let an overflow live on in the state.
        if (!finite_bits(z1) || !finite_bits(z2)) {
            z1 = 0.0f;
            z2 = 0.0f;
        }
    }
    z1_ = z1;
    z2_ = z2;
    return {};
}

AutomaticGainControl::AutomaticGainControl(std::int8_t target_db, float fs)
    : warmup_left_(static_cast<std::uint64_t>(fs * 0.1f)),
      hold_len_(static_cast<std::uint64_t>(fs * 0.2f)),
      target_(exp10f(static_cast<float>(target_db) / 20.0f)),
      ms_coef_(one_pole_coefficient(fs, 0.4f)),
      rise_step_(exp10f((6.0f / fs) / 20.0f)),
      attack_coef_(one_pole_coefficient(fs, 0.01f)),
      warmup_coef_(one_pole_coefficient(fs, 0.02f)) {}

namespace {

// The gain control's running state, held in locals for the sample loop (the
// output may alias any float, so members would be reloaded after each store).
struct AgcState {
    std::uint64_t warmup_left, hold_left, count;
    float ms, gain;
};

}  // namespace

Result<void> AutomaticGainControl::process(std::span<const float> input, std::vector<float>& out) {
    const std::size_t base = out.size();
    out.resize(base + input.size());
    float* dst = out.data() + base;
    AgcState s{warmup_left_, hold_left_, count_, ms_, gain_};
    bool settled = ms_settled_;
    const std::uint64_t hold_len = hold_len_;
    const float target = target_, gate = gate_, max_gain = max_gain_, min_gain = min_gain_;
    const float ms_coef = ms_coef_, rise_step = rise_step_, attack_coef = attack_coef_, warmup_coef = warmup_coef_;

    for (std::size_t i = 0; i < input.size(); ++i) {
        const float x = input[i];
        dst[i] = x * s.gain;  // the gain as it stood before this sample

        if (s.count != std::numeric_limits<std::uint64_t>::max()) s.count += 1;
        // Once 1/count has fallen to ms_coef it never rises again, so the
        // division can stop: the larger of the two is then ms_coef for good.
        float w = ms_coef;
        if (!settled) {
            const float inv = 1.0f / static_cast<float>(s.count);
            if (inv > ms_coef) {
                w = inv;
            } else {
                settled = true;
            }
        }
        s.ms = s.ms + ((x * x) - s.ms) * w;
        // x*x overflows for |x| above ~1.8e19; an infinite mean square would
        // turn into NaN on the next sample and poison the gain for good. Held
        // at the largest float it reads as "very loud" and decays normally.
        if (!finite_bits(s.ms)) s.ms = FLT_MAX;
        const float rms = sqrtf(s.ms);

        if (rms > gate) {
            s.hold_left = hold_len;
        } else if (s.hold_left != 0) {
            s.hold_left -= 1;
        } else {
            continue;  // gated: gain and warm-up stay
        }

        float desired = target / rms;
        if (desired < min_gain) desired = min_gain;
        if (desired > max_gain) desired = max_gain;
        if (desired > s.gain) {
            if (s.warmup_left > 0) {
                s.gain = s.gain + (desired - s.gain) * warmup_coef;
                s.warmup_left -= 1;
            } else {
                const float stepped = s.gain * rise_step;
                s.gain = desired < stepped ? desired : stepped;
            }
        } else {
            s.gain = s.gain + (desired - s.gain) * attack_coef;
            if (s.warmup_left > 0) s.warmup_left -= 1;
        }
    }
    warmup_left_ = s.warmup_left;
    hold_left_ = s.hold_left;
    count_ = s.count;
    ms_ = s.ms;
    gain_ = s.gain;
    ms_settled_ = settled;
    return {};
}

Limiter::Limiter(float ceiling_db, float fs)
    : ceiling_(exp10f(ceiling_db / 20.0f)),
      attack_coef_(one_pole_coefficient(fs, 0.0005f)),
      release_coef_(one_pole_coefficient(fs, 0.05f)) {}

Result<void> Limiter::process(std::span<const float> input, std::vector<float>& out) {
    const std::size_t base = out.size();
    out.resize(base + input.size());
    float* dst = out.data() + base;
    const float ceiling = ceiling_;
    const float floor = -ceiling;
    float gain = gain_;
    for (std::size_t i = 0; i < input.size(); ++i) {
        const float x = input[i];
        const float a = fabsf(x);
        const float d = a > ceiling ? ceiling / a : 1.0f;
        const float coef = d < gain ? attack_coef_ : release_coef_;
        gain = gain + coef * (d - gain);
        float y = x * gain;
        if (std::isnan(y)) {
            y = 0.0f;
        } else {
            if (y < floor) y = floor;
            if (y > ceiling) y = ceiling;
        }
        dst[i] = y;
    }
    gain_ = gain;
    return {};
}

}  // namespace vorlume
