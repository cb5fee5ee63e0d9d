// Resampler benchmark: vorlume against libsamplerate (SRC_SINC_BEST_QUALITY,
// SRC_SINC_MEDIUM_QUALITY) and libsoxr (SOXR_HQ, SOXR_VHQ), all single-
// threaded, on 60 s of mono float audio (a linear sine sweep and white noise)
// per pair, fed in blocks of the same size to every converter.
//
// stdout, per pair:
//   bench resampler/<in>-<out> vs_src_best=<r> vs_src_medium=<r> vs_soxr_hq=<r> vs_soxr_vhq=<r> stopband_db=<dB> ripple_db=<dB> limit_fraction=<f>
//   bench resampler/<in>-<out>-peers <name>_msps=... <name>_stopband_db=... <name>_ripple_db=... for every converter
// A ratio is vorlume's throughput (input samples per second, sweep + noise,
// flush included) over the peer's: above 1 vorlume is faster.
// Quality, from the converted sweep (the method is printed on stderr):
//   stopband_db: the worst frame's ratio of the sweep tone's energy to all
//     output energy outside the tone's own bins (aliases, images, noise).
//     Frames count where the tone lies in [0.02, 0.45] * min (images) or
//     wholly above 0.5 * min (aliases of a downsampler).
//   ripple_db: peak-to-peak of the tone's gain (its own bins) over the frames
//     whose tone lies in [0.02, 0.45] * min.
// min is the smaller of the two rates, as documented.
// limit_fraction: the multiplications and additions the design asks for per
//   output (rational: T products and T additions; interpolated: per tap the
//   subtraction, the two multiplications and the two additions of the
//   interpolation and the sum), times vorlume's outputs per second while
//   streaming (construction excluded), over the machine's peak rate of
//   separate double multiplies and adds, measured by independent multiply and
//   add chains on the widest vector unit the CPU has, right before and right
//   after (the better of the two; the machine may be shared).
#include <samplerate.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "resampler/polyphase.hpp"

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace {

constexpr double kSeconds = 60.0;
constexpr std::size_t kBlock = 4096;  // input samples per call, for every converter
constexpr double kAmp = 0.5;
constexpr double kSweepStart = 20.0;

using Clock = std::chrono::steady_clock;

double sweep_end(double in_rate) { return 0.49 * in_rate; }
double sweep_freq(double t, double in_rate) { return kSweepStart + (sweep_end(in_rate) - kSweepStart) * t / kSeconds; }

std::vector<float> make_sweep(std::uint32_t rate) {
    const std::size_t n = static_cast<std::size_t>(kSeconds * rate);
    std::vector<float> v(n);
    const double k = (sweep_end(rate) - kSweepStart) / kSeconds;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double ph = 2.0 * std::numbers::pi * (kSweepStart * t + 0.5 * k * t * t);
        v[i] = static_cast<float>(kAmp * std::sin(ph));
    }
    return v;
}

std::vector<float> make_noise(std::uint32_t rate) {
    const std::size_t n = static_cast<std::size_t>(kSeconds * rate);
    std::vector<float> v(n);
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = static_cast<float>(kAmp * (static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0));
    }
    return v;
}

// ---------------------------------------------------------------------------
// Converters. Each converts a whole signal in kBlock input blocks plus the
// end-of-stream drain, into `out`.

struct Converter {
    std::string name;
    std::function<void(const std::vector<float>&, std::vector<float>&)> run;
};

Converter vorlume_converter(std::uint32_t in, std::uint32_t out) {
    return {"vorlume", [in, out](const std::vector<float>& x, std::vector<float>& y) {
                auto r = vorlume::Resampler::create(in, out);
                if (!r) {
                    std::fprintf(stderr, "vorlume refused %u -> %u\n", in, out);
                    std::exit(1);
                }
                y.clear();
                y.reserve(static_cast<std::size_t>(r->outputs_for(x.size())) + 1024 * 1024);
                for (std::size_t i = 0; i < x.size(); i += kBlock) {
                    const std::size_t n = std::min(kBlock, x.size() - i);
                    r->process(std::span<const float>(x.data() + i, n), y);
                }
                r->flush(y);
            }};
}

Converter src_converter(const char* name, int type, std::uint32_t in, std::uint32_t out) {
    return {name, [type, in, out](const std::vector<float>& x, std::vector<float>& y) {
                int err = 0;
                SRC_STATE* s = src_new(type, 1, &err);
                if (s == nullptr) {
                    std::fprintf(stderr, "src_new: %s\n", src_strerror(err));
                    std::exit(1);
                }
                const double ratio = static_cast<double>(out) / in;
                y.assign(static_cast<std::size_t>(std::ceil(x.size() * ratio)) + 1024 * 1024, 0.0f);
                std::size_t produced = 0, i = 0;
                bool end = false;
                while (true) {
                    SRC_DATA d{};
                    const std::size_t n = end ? 0 : std::min(kBlock, x.size() - i);
                    d.data_in = x.data() + i;
                    d.input_frames = static_cast<long>(n);
                    d.data_out = y.data() + produced;
                    d.output_frames = static_cast<long>(y.size() - produced);
                    d.src_ratio = ratio;
                    d.end_of_input = end ? 1 : 0;
                    if (int e = src_process(s, &d); e != 0) {
                        std::fprintf(stderr, "src_process: %s\n", src_strerror(e));
                        std::exit(1);
                    }
                    i += static_cast<std::size_t>(d.input_frames_used);
                    produced += static_cast<std::size_t>(d.output_frames_gen);
                    if (end && d.output_frames_gen == 0) break;
                    if (i >= x.size()) end = true;
                }
                y.resize(produced);
                src_delete(s);
            }};
}

Converter soxr_converter(const char* name, unsigned long recipe, std::uint32_t in, std::uint32_t out) {
    return {name, [recipe, in, out](const std::vector<float>& x, std::vector<float>& y) {
                soxr_error_t err = nullptr;
                const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
                const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
                const soxr_runtime_spec_t rt = soxr_runtime_spec(1);  // single-threaded
                soxr_t s = soxr_create(in, out, 1, &err, &io, &q, &rt);
                if (s == nullptr || err != nullptr) {
                    std::fprintf(stderr, "soxr_create: %s\n", err ? err : "?");
                    std::exit(1);
                }
                const double ratio = static_cast<double>(out) / in;
                y.assign(static_cast<std::size_t>(std::ceil(x.size() * ratio)) + 1024 * 1024, 0.0f);
                std::size_t produced = 0;
                for (std::size_t i = 0; i < x.size();) {
                    const std::size_t n = std::min(kBlock, x.size() - i);
                    std::size_t idone = 0, odone = 0;
                    soxr_process(s, x.data() + i, n, &idone, y.data() + produced, y.size() - produced, &odone);
                    i += idone;
                    produced += odone;
                }
                for (;;) {  // drain
                    std::size_t odone = 0;
                    soxr_process(s, nullptr, 0, nullptr, y.data() + produced, y.size() - produced, &odone);
                    produced += odone;
                    if (odone == 0) break;
                }
                y.resize(produced);
                soxr_delete(s);
            }};
}

// ---------------------------------------------------------------------------
// Peak rate of separate double multiplies and adds: C independent multiply
// chains and C independent add chains, interleaved, on vectors of V. The
// factor (1.0) and the addend (0.0) are read from volatiles, so nothing can
// be folded and the values stay normal. Returns operations per second.

volatile double g_factor = 1.0;
volatile double g_addend = 0.0;
volatile double g_sink = 0.0;

#define VORLUME_PEAK_BODY(V, C)                      \
    const V f = V{} + g_factor;                      \
    const V d = V{} + g_addend;                      \
    V m[C], a[C];                                    \
    for (int c = 0; c < C; ++c) {                    \
        m[c] = V{} + (1.0 + c);                      \
        a[c] = V{} + (2.0 + c);                      \
    }                                                \
    for (std::uint64_t i = 0; i < iters; ++i) {      \
        for (int c = 0; c < C; ++c) {                \
            m[c] = m[c] * f;                         \
            a[c] = a[c] + d;                         \
        }                                            \
    }                                                \
    V s = V{};                                       \
    for (int c = 0; c < C; ++c) s = s + m[c] + a[c]; \
    g_sink = s[0];                                   \
    return static_cast<double>(iters) * C * 2 * (sizeof(V) / sizeof(double));

typedef double v2d_peak __attribute__((vector_size(16)));
[[gnu::noinline]] double peak_base(std::uint64_t iters) { VORLUME_PEAK_BODY(v2d_peak, 6) }
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
typedef double v4d_peak __attribute__((vector_size(32)));
typedef double v8d_peak __attribute__((vector_size(64)));
[[gnu::noinline, gnu::target("avx2")]] double peak_avx2(std::uint64_t iters) { VORLUME_PEAK_BODY(v4d_peak, 6) }
[[gnu::noinline, gnu::target("avx512f")]] double peak_avx512(std::uint64_t iters) { VORLUME_PEAK_BODY(v8d_peak, 12) }
#endif

struct Peak {
    const char* unit;
    double ops_per_s;
};

Peak measure_peak() {
    Peak p{"sse2/neon (128-bit)", 0.0};
    double (*run)(std::uint64_t) = peak_base;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
        run = peak_avx512;
        p.unit = "avx512 (512-bit)";
    } else if (__builtin_cpu_supports("avx2")) {
        run = peak_avx2;
        p.unit = "avx2 (256-bit)";
    }
#endif
    std::uint64_t iters = 1 << 16;
    for (;;) {  // grow until one run takes 50 ms
        const auto t0 = Clock::now();
        run(iters);
        if (std::chrono::duration<double>(Clock::now() - t0).count() > 0.05) break;
        iters *= 2;
    }
    for (int rep = 0; rep < 7; ++rep) {
        const auto t0 = Clock::now();
        const double ops = run(iters);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        p.ops_per_s = std::max(p.ops_per_s, ops / dt);
    }
    return p;
}

// Multiplications and additions per output that the design prescribes.
double design_ops_per_output(std::uint32_t in, std::uint32_t out) {
    const auto p = vorlume::Resampler::plan(in, out);
    if (!p) return 0.0;
    const double t = static_cast<double>(p->taps_per_phase);
    switch (p->variant) {
        case vorlume::ResamplerVariant::RationalPolyphase: return 2.0 * t;
        case vorlume::ResamplerVariant::InterpolatedPolyphase: return 5.0 * t;
        case vorlume::ResamplerVariant::Passthrough: break;
    }
    return 0.0;
}

// vorlume's streaming rate alone: outputs per second of process and flush
// over both signals, the converters built beforehand; best of up to 5 runs.
double vorlume_outputs_per_s(std::uint32_t in, std::uint32_t out, const std::vector<float>& sweep,
                             const std::vector<float>& noise) {
    double best = 0.0;
    std::vector<float> y;
    y.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(sweep.size()) * out / in)) + 1024 * 1024);
    const auto begin = Clock::now();
    for (int rep = 0; rep < 5; ++rep) {
        auto a = vorlume::Resampler::create(in, out);
        auto b = vorlume::Resampler::create(in, out);
        if (!a || !b) return 0.0;
        std::size_t produced = 0;
        const auto t0 = Clock::now();
        for (int sig = 0; sig < 2; ++sig) {
            vorlume::Resampler& r = sig == 0 ? *a : *b;
            const std::vector<float>& x = sig == 0 ? sweep : noise;
            y.clear();
            for (std::size_t i = 0; i < x.size(); i += kBlock) {
                r.process(std::span<const float>(x.data() + i, std::min(kBlock, x.size() - i)), y);
            }
            r.flush(y);
            produced += y.size();
        }
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, static_cast<double>(produced) / dt);
        if (std::chrono::duration<double>(Clock::now() - begin).count() + dt > 2.0) break;
    }
    return best;
}

// ---------------------------------------------------------------------------
// Spectral analysis of the converted sweep.

void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * std::numbers::pi / static_cast<double>(len);
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, ang * static_cast<double>(k));
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

struct Quality {
    double stopband_db = 0.0;
    double ripple_db = 0.0;
};

Quality analyse_sweep(const std::vector<float>& y, double in_rate, double out_rate) {
    constexpr std::size_t W = 4096;
    constexpr double beta = 20.0;  // Kaiser window, sidelobes near -190 dB
    constexpr double guard_bins = 8.0;
    const double min_rate = std::min(in_rate, out_rate);
    std::vector<double> win(W);
    double wsum2 = 0.0;
    for (std::size_t i = 0; i < W; ++i) {
        const double r = (2.0 * static_cast<double>(i) + 1.0) / static_cast<double>(W) - 1.0;
        win[i] = bessel_i0(beta * std::sqrt(1.0 - r * r)) / bessel_i0(beta);
        wsum2 += win[i] * win[i];
    }
    const double tone_energy = kAmp * kAmp / 2.0 * wsum2;  // the tone at unity gain, in sum(w^2 y^2) units
    const double bin_hz = out_rate / static_cast<double>(W);
    double worst_att = 1e9, gmax = -1e9, gmin = 1e9;
    std::vector<std::complex<double>> buf(W);
    const std::size_t usable = static_cast<std::size_t>(kSeconds * out_rate);
    for (std::size_t start = 0; start + W <= std::min(usable, y.size()); start += W / 2) {
        const double t0 = static_cast<double>(start) / out_rate, t1 = static_cast<double>(start + W) / out_rate;
        // Allow for the converters' delays (output lags the input by at most 30 ms here).
        const double f_lo = sweep_freq(std::max(0.0, t0 - 0.03), in_rate);
        const double f_hi = sweep_freq(t1 + 0.005, in_rate);
        const bool pass = f_lo >= 0.02 * min_rate && f_hi <= 0.45 * min_rate;
        const bool stop = f_lo >= 0.5 * min_rate + 2.0 * guard_bins * bin_hz && f_hi <= 0.49 * in_rate;
        if (!pass && !stop) continue;
        for (std::size_t i = 0; i < W; ++i) buf[i] = std::complex<double>(win[i] * y[start + i], 0.0);
        fft(buf);
        double own = 0.0, other = 0.0;
        for (std::size_t k = 1; k < W / 2; ++k) {
            const double f = static_cast<double>(k) * bin_hz;
            const double e = 2.0 * std::norm(buf[k]) / static_cast<double>(W);
            if (f >= f_lo - guard_bins * bin_hz && f <= f_hi + guard_bins * bin_hz) own += e;
            else other += e;
        }
        other += (std::norm(buf[0]) + std::norm(buf[W / 2])) / static_cast<double>(W);
        const double att = 10.0 * std::log10(tone_energy / std::max(other, 1e-300));
        worst_att = std::min(worst_att, att);
        if (pass) {
            const double g = 10.0 * std::log10(own / tone_energy);
            gmax = std::max(gmax, g);
            gmin = std::min(gmin, g);
        }
    }
    return {worst_att, gmax - gmin};
}

// ---------------------------------------------------------------------------

struct Result {
    double msps = 0.0;  // input samples per second / 1e6
    Quality q;
};

Result measure(const Converter& c, const std::vector<float>& sweep, const std::vector<float>& noise, double in_rate,
               double out_rate, double budget_s) {
    std::vector<float> y_sweep, y_noise;
    double best = 1e300;
    const auto begin = Clock::now();
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        c.run(sweep, y_sweep);
        c.run(noise, y_noise);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::min(best, dt);
        if (std::chrono::duration<double>(Clock::now() - begin).count() + dt > budget_s) break;
    }
    Result r;
    r.msps = static_cast<double>(sweep.size() + noise.size()) / best / 1e6;
    r.q = analyse_sweep(y_sweep, in_rate, out_rate);
    return r;
}

}  // namespace

int main() {
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {48000, 16000}, {44100, 16000}, {16000, 48000}, {44100, 48000}, {48000, 16001},
    };
    std::fprintf(
        stderr,
        "bench_resampler: 60 s sweep (%.0f Hz to 0.49 x input rate, amplitude %.1f) + 60 s white noise per pair,\n"
        "  blocks of %zu input samples, single-threaded, throughput = best of up to 5 runs (flush included).\n"
        "  stopband_db: worst frame's tone energy over out-of-tone energy (Kaiser-20 window, %d-sample frames);\n"
        "  ripple_db: peak-to-peak tone gain over the band 0.02..0.45 x min rate.\n",
        kSweepStart, kAmp, kBlock, 4096);
    for (auto [in, out] : pairs) {
        const auto sweep = make_sweep(in);
        const auto noise = make_noise(in);
        std::vector<Converter> conv = {
            vorlume_converter(in, out),
            src_converter("src_best", SRC_SINC_BEST_QUALITY, in, out),
            src_converter("src_medium", SRC_SINC_MEDIUM_QUALITY, in, out),
            soxr_converter("soxr_hq", SOXR_HQ, in, out),
            soxr_converter("soxr_vhq", SOXR_VHQ, in, out),
        };
        std::vector<Result> res;
        for (const auto& c : conv) res.push_back(measure(c, sweep, noise, in, out, 2.0));
        const Result& v = res[0];
        const Peak before = measure_peak();
        const double streaming = vorlume_outputs_per_s(in, out, sweep, noise);
        const Peak after = measure_peak();
        const double peak = std::max(before.ops_per_s, after.ops_per_s);
        std::fprintf(stderr, "  %u -> %u: %.1f Gop/s of %.1f Gop/s peak (%s)\n", in, out,
                     streaming * design_ops_per_output(in, out) / 1e9, peak / 1e9, before.unit);
        std::printf(
            "bench resampler/%u-%u vs_src_best=%.2f vs_src_medium=%.2f vs_soxr_hq=%.2f vs_soxr_vhq=%.2f "
            "stopband_db=%.1f ripple_db=%.5f limit_fraction=%.3f\n",
            in, out, v.msps / res[1].msps, v.msps / res[2].msps, v.msps / res[3].msps, v.msps / res[4].msps,
            v.q.stopband_db, v.q.ripple_db, streaming * design_ops_per_output(in, out) / peak);
        std::printf("bench resampler/%u-%u-peers", in, out);
        for (std::size_t i = 0; i < conv.size(); ++i) {
            std::printf(" %s_msps=%.1f %s_stopband_db=%.1f %s_ripple_db=%.5f", conv[i].name.c_str(), res[i].msps,
                        conv[i].name.c_str(), res[i].q.stopband_db, conv[i].name.c_str(), res[i].q.ripple_db);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
