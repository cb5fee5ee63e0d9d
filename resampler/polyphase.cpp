// Parts 1.101 (construction, tables) and 1.102 (streaming) of piece-01.
//
// Exactness. Every output is the Part's sum: products formed in double from
// the widened 32-bit coefficient and sample (interpolated: the coefficient is
// d = b - a; d = frac * d; c = d + a in double first), added one at a time in
// ascending tap order into one double accumulator that starts at 0.0, rounded
// once to float. The library is built with -ffp-contract=off and without any
// fast-math flag, so the compiler emits exactly these operations.
//
// Speed. The sums are vectorised across outputs, never within one: each SIMD
// lane holds the accumulator of its own output and adds that output's products
// in tap order. Two layouts do this:
//   * K1 (rational, bulk): outputs j, j+L, j+2L, ... share their phase row and
//     read inputs M apart. A small work table Y holds, for every input position
//     a, the samples x[a], x[a+M], x[a+2M], ... side by side, so one tap of V
//     such outputs is one broadcast coefficient times one contiguous load.
//   * K2 (any outputs, four at a time): the products of each output are formed
//     four taps at a time (element-wise, no ordering involved), the four
//     outputs' product vectors are transposed, and each lane then adds its
//     products in tap order. Used for the interpolated variant and for the
//     rational outputs that do not fill a K1 group.
// The ring of Part 1.102 is kept as a linear window of the recent input
// (widened to double, which is exact); sample k before the newest is at
// offset -k, exactly the ring's (write_index - k) mod T.
//
// Allocation happens only in create(): tables, the window, the Y table and a
// residue table. process() and flush() only grow `out` when it is short.
#include "resampler/polyphase.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "resampler/kernel.hpp"

// The vector helpers below have internal linkage and are always inlined, so
// the ABI note about passing 32-byte vectors without AVX does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace vorlume {

namespace {

__extension__ typedef unsigned __int128 u128;

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef long long v4i __attribute__((vector_size(32)));

#if defined(__clang__)
#define VORLUME_SHUF(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define VORLUME_SHUF(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, v4i{i0, i1, i2, i3})
#endif

#define VORLUME_INLINE [[gnu::always_inline]] inline

VORLUME_INLINE v4d load4d(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VORLUME_INLINE v4d load4f(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, v4d);
}
VORLUME_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }

// Row-major 4x4 transpose: out[t] = {in0[t], in1[t], in2[t], in3[t]}.
VORLUME_INLINE void transpose4(v4d p0, v4d p1, v4d p2, v4d p3, v4d& q0, v4d& q1, v4d& q2, v4d& q3) {
    const v4d t0 = VORLUME_SHUF(p0, p1, 0, 4, 2, 6);
    const v4d t1 = VORLUME_SHUF(p0, p1, 1, 5, 3, 7);
    const v4d t2 = VORLUME_SHUF(p2, p3, 0, 4, 2, 6);
    const v4d t3 = VORLUME_SHUF(p2, p3, 1, 5, 3, 7);
    q0 = VORLUME_SHUF(t0, t2, 0, 1, 4, 5);
    q1 = VORLUME_SHUF(t1, t3, 0, 1, 4, 5);
    q2 = VORLUME_SHUF(t0, t2, 2, 3, 6, 7);
    q3 = VORLUME_SHUF(t1, t3, 2, 3, 6, 7);
}

// ---------------------------------------------------------------------------
// K1: groups of V = 4U same-phase outputs. Group g reads coefficient
// crow[g][k] (broadcast) and lane vector ybase[g] - k * ystride + 4u.
struct K1Group {
    const double* crow;
    const double* ybase;
    float* dst;        // lane i goes to dst[i * dstride]
    unsigned valid;    // lanes to write (1..V)
};

constexpr int K1_U = 2;            // vectors per group: V = 8 lanes
constexpr int K1_LANES = 4 * K1_U;
constexpr int K1_R = 3;            // groups interleaved: 6 independent accumulators

template <int R>
VORLUME_INLINE void k1_body(const K1Group* g, std::size_t taps, std::ptrdiff_t ystride, std::size_t dstride) {
    v4d acc[R][K1_U];
    const double* c[R];
    const double* y[R];
    for (int r = 0; r < R; ++r) {
        c[r] = g[r].crow;
        y[r] = g[r].ybase;
        for (int u = 0; u < K1_U; ++u) acc[r][u] = splat(0.0);
    }
    for (std::size_t k = 0; k < taps; ++k) {
        for (int r = 0; r < R; ++r) {
            const v4d cv = splat(c[r][k]);
            for (int u = 0; u < K1_U; ++u) {
                const v4d prod = cv * load4d(y[r] + 4 * u);
                acc[r][u] = acc[r][u] + prod;
            }
            y[r] -= ystride;
        }
    }
    for (int r = 0; r < R; ++r) {
        for (unsigned i = 0; i < g[r].valid; ++i) {
            g[r].dst[i * dstride] = static_cast<float>(acc[r][i / 4][i % 4]);
        }
    }
}

VORLUME_INLINE void k1_run(const K1Group* g, std::size_t count, std::size_t taps, std::ptrdiff_t ystride,
                           std::size_t dstride) {
    std::size_t i = 0;
    for (; i + K1_R <= count; i += K1_R) k1_body<K1_R>(g + i, taps, ystride, dstride);
    for (; i < count; ++i) k1_body<1>(g + i, taps, ystride, dstride);
}

// ---------------------------------------------------------------------------
// K2 rational: four outputs, reversed padded float rows of length tp
// (entry r' holds tap k = tp - 1 - r'; entries r' < pad are padding), and
// sample pointers xb with xb[r'] the sample of tap tp - 1 - r'.
struct K2Lane {
    const float* row;   // rational: the phase row; interpolated: row m (row m+1 follows at +tp)
    const double* xb;
    double frac;        // interpolated only
};

template <bool Interp>
VORLUME_INLINE v4d k2_products(const K2Lane& l, std::size_t r, std::size_t tp) {
    const v4d x = load4d(l.xb + r);
    if constexpr (Interp) {
        const v4d a = load4f(l.row + r);
        const v4d b = load4f(l.row + tp + r);
        v4d d = b - a;
        d = splat(l.frac) * d;
        const v4d c = d + a;
        return c * x;
    } else {
        return load4f(l.row + r) * x;
    }
}

template <bool Interp>
VORLUME_INLINE void k2_body(const K2Lane* lanes, std::size_t tp, std::size_t pad, float* const* dst, unsigned valid) {
    v4d acc = splat(0.0);
    std::size_t r = tp;
    while (r > 4) {
        r -= 4;
        const v4d p0 = k2_products<Interp>(lanes[0], r, tp);
        const v4d p1 = k2_products<Interp>(lanes[1], r, tp);
        const v4d p2 = k2_products<Interp>(lanes[2], r, tp);
        const v4d p3 = k2_products<Interp>(lanes[3], r, tp);
        v4d q0, q1, q2, q3;
        transpose4(p0, p1, p2, p3, q0, q1, q2, q3);
        acc = acc + q3;  // r' = r + 3: the lowest tap index of the block
        acc = acc + q2;
        acc = acc + q1;
        acc = acc + q0;
    }
    {  // r' = 0..3, of which the first `pad` are padding and are not added
        const v4d p0 = k2_products<Interp>(lanes[0], 0, tp);
        const v4d p1 = k2_products<Interp>(lanes[1], 0, tp);
        const v4d p2 = k2_products<Interp>(lanes[2], 0, tp);
        const v4d p3 = k2_products<Interp>(lanes[3], 0, tp);
        v4d q[4];
        transpose4(p0, p1, p2, p3, q[0], q[1], q[2], q[3]);
        for (std::size_t t = 4; t > pad; --t) acc = acc + q[t - 1];
    }
    for (unsigned i = 0; i < valid; ++i) *dst[i] = static_cast<float>(acc[i]);
}

// The same bodies, compiled for AVX2 (selected at run time) and for the
// baseline instruction set. -ffp-contract=off applies to both: no FMA.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORLUME_HAVE_AVX2_PATH 1
[[gnu::target("avx2")]] void k1_avx2(const K1Group* g, std::size_t n, std::size_t taps, std::ptrdiff_t ys,
                                     std::size_t ds) {
    k1_run(g, n, taps, ys, ds);
}
[[gnu::target("avx2")]] void k2r_avx2(const K2Lane* l, std::size_t tp, std::size_t pad, float* const* d, unsigned v) {
    k2_body<false>(l, tp, pad, d, v);
}
[[gnu::target("avx2")]] void k2i_avx2(const K2Lane* l, std::size_t tp, std::size_t pad, float* const* d, unsigned v) {
    k2_body<true>(l, tp, pad, d, v);
}
#endif
void k1_base(const K1Group* g, std::size_t n, std::size_t taps, std::ptrdiff_t ys, std::size_t ds) {
    k1_run(g, n, taps, ys, ds);
}
void k2r_base(const K2Lane* l, std::size_t tp, std::size_t pad, float* const* d, unsigned v) {
    k2_body<false>(l, tp, pad, d, v);
}
void k2i_base(const K2Lane* l, std::size_t tp, std::size_t pad, float* const* d, unsigned v) {
    k2_body<true>(l, tp, pad, d, v);
}

struct Kernels {
    void (*k1)(const K1Group*, std::size_t, std::size_t, std::ptrdiff_t, std::size_t);
    void (*k2r)(const K2Lane*, std::size_t, std::size_t, float* const*, unsigned);
    void (*k2i)(const K2Lane*, std::size_t, std::size_t, float* const*, unsigned);
};

std::atomic<bool> g_force_baseline{false};

Kernels select_kernels() {
    if (g_force_baseline.load(std::memory_order_relaxed)) return {k1_base, k2r_base, k2i_base};
#if defined(VORLUME_HAVE_AVX2_PATH)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {k1_avx2, k2r_avx2, k2i_avx2};
#endif
    return {k1_base, k2r_base, k2i_base};
}

std::uint32_t gcd32(std::uint32_t a, std::uint32_t b) {
    while (b != 0) {
        const std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

constexpr std::size_t K1_MAX_SPAN = 4096;    // K1 is used when V * M <= this
constexpr std::size_t CHUNK_MIN = 4096;      // inputs taken per round at least
constexpr std::size_t K1_BATCH_SPAN = 2048;  // inputs covered by one Y build

}  // namespace

// ---------------------------------------------------------------------------

struct Resampler::State {
    ResamplerPlan plan{};
    Kernels kern{};
    std::vector<float> coef;  // the Part's table, phase-major

    // Streaming state of Part 1.102 (the ring is the window below).
    std::uint64_t inputs_seen = 0;
    std::uint64_t next_due = 0;
    std::uint64_t phase = 0;  // rational: phase; interpolated: fraction_numerator h

    std::uint64_t T = 0, L = 0, M = 0;  // M: in_rate and L: out_rate for the interpolated variant
    bool interp = false;

    // Input window: xd[len - 1] is the newest sample; sample a (absolute) is
    // xd[len - inputs_seen + a]. Starts as `keep` zeros (the zero ring).
    std::vector<double> xd;
    std::size_t len = 0;
    std::size_t keep = 0;  // most samples retained when the window shifts
    std::size_t cap = 0;

    // K2 tables: reversed rows padded to tp (rational: L rows; interpolated:
    // 513 rows, the last being row 0 one tap later).
    std::vector<float> crev;
    std::size_t tp = 0, pad = 0;

    // K1 tables.
    bool k1 = false;
    std::vector<double> coefd;     // coef widened, phase-major (T per row)
    std::vector<double> y;         // Y rows of K1_LANES samples
    std::vector<std::uint64_t> res_off;    // per residue r < L: n offset from the superblock start
    std::vector<std::uint64_t> res_phase;  // per residue: phase
    std::vector<K1Group> groups;
    std::size_t batch_sb = 1;      // superblocks per Y build

    std::size_t pos(std::uint64_t abs) const { return static_cast<std::size_t>(len - inputs_seen + abs); }

    std::uint64_t count_due(std::uint64_t last_plus_one) const;
    void advance(std::uint64_t outputs);
    void feed(const float* src, std::size_t n, float* dst);
    float* compute(float* dst, bool final);
    float* compute_k2(float* dst, std::uint64_t count);
    float* compute_k1_superblocks(float* dst, std::uint64_t count_sb, unsigned partial_outputs);
};

// Outputs due on inputs before absolute index `last_plus_one`, from the cursor.
std::uint64_t Resampler::State::count_due(std::uint64_t last_plus_one) const {
    if (last_plus_one <= next_due) return 0;
    const u128 span = static_cast<u128>(last_plus_one - next_due);  // D + 1
    // Output t (from the cursor) is due on next_due + floor((phase + t*M) / L);
    // it is due before last_plus_one iff phase + t*M < span * L.
    const u128 lim = span * L - phase;
    return static_cast<std::uint64_t>((lim + M - 1) / M);
}

void Resampler::State::advance(std::uint64_t outputs) {
    const u128 s = static_cast<u128>(phase) + static_cast<u128>(outputs) * M;
    next_due += static_cast<std::uint64_t>(s / L);
    phase = static_cast<std::uint64_t>(s % L);
}

void Resampler::State::feed(const float* src, std::size_t n, float* dst) {
    while (n > 0) {
        if (len == cap) {
            // Shift the window: keep the history of every output not yet
            // computed and at least T + 4 samples (K2 reads 3 before a row).
            std::size_t from = len - std::min(len, static_cast<std::size_t>(T + 4));
            if (next_due < inputs_seen) {
                const std::size_t p = pos(next_due);
                const std::size_t need = p >= T + 4 ? p - (T + 4) : 0;
                from = std::min(from, need);
            }
            std::memmove(xd.data(), xd.data() + from, (len - from) * sizeof(double));
            len -= from;
        }
        const std::size_t c = std::min(n, cap - len);
        double* w = xd.data() + len;
        if (src != nullptr) {
            for (std::size_t i = 0; i < c; ++i) w[i] = static_cast<double>(src[i]);
            src += c;
        } else {
            std::fill(w, w + c, 0.0);
        }
        len += c;
        inputs_seen += c;
        n -= c;
        dst = compute(dst, n == 0);
    }
}

float* Resampler::State::compute(float* dst, bool final) {
    if (!k1) return compute_k2(dst, count_due(inputs_seen));
    const std::uint64_t span = K1_LANES * M;  // inputs of one superblock of K1_LANES * L outputs
    const std::uint64_t avail = inputs_seen > next_due ? inputs_seen - next_due : 0;
    const std::uint64_t full = avail / span;  // superblocks whose every output is surely due
    if (full > 0) dst = compute_k1_superblocks(dst, full, 0);
    if (!final) return dst;  // the rest waits for more input of this call
    for (;;) {
        const std::uint64_t rest = count_due(inputs_seen);
        if (rest == 0) return dst;
        if (rest >= K1_LANES * L) {  // the bound above is conservative: a whole superblock is due
            dst = compute_k1_superblocks(dst, 1, 0);
            continue;
        }
        if (rest * 2 >= K1_LANES * L) return compute_k1_superblocks(dst, 0, static_cast<unsigned>(rest));
        return compute_k2(dst, rest);
    }
}

float* Resampler::State::compute_k2(float* dst, std::uint64_t count) {
    K2Lane lanes[4];
    float* outs[4];
    unsigned filled = 0;
    auto run = [&] {
        for (unsigned i = filled; i < 4; ++i) lanes[i] = lanes[0];  // spare lanes repeat lane 0
        if (interp) {
            kern.k2i(lanes, tp, pad, outs, filled);
        } else {
            kern.k2r(lanes, tp, pad, outs, filled);
        }
        filled = 0;
    };
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::size_t p = pos(next_due);
        K2Lane& l = lanes[filled];
        l.xb = xd.data() + p + 1 - tp;
        if (interp) {
            const std::uint64_t hh = 512 * phase;
            const std::uint64_t m = hh / L;
            l.row = crev.data() + m * tp;
            l.frac = static_cast<double>(hh % L) / static_cast<double>(L);
            const std::uint64_t s = phase + M;
            next_due += s / L;
            phase = s % L;
        } else {
            l.row = crev.data() + phase * tp;
            l.frac = 0.0;
            const std::uint64_t s = phase + M;
            next_due += s / L;
            phase = s % L;
        }
        outs[filled] = dst++;
        if (++filled == 4) run();
    }
    if (filled > 0) run();
    return dst;
}

// count_sb whole superblocks of K1_LANES * L outputs from the cursor, or, with
// count_sb = 0, one partial superblock of `partial` outputs.
float* Resampler::State::compute_k1_superblocks(float* dst, std::uint64_t count_sb, unsigned partial) {
    // Per-residue offsets and phases from the cursor's phase.
    {
        std::uint64_t off = 0, ph = phase;
        for (std::uint64_t r = 0; r < L; ++r) {
            res_off[r] = off;
            res_phase[r] = ph;
            const std::uint64_t s = ph + M;
            off += s / L;
            ph = s % L;
        }
    }
    const std::uint64_t span = K1_LANES * M;
    const bool m1 = (M == 1);  // Y[a][i] = x[a + i]: read the window directly
    const std::ptrdiff_t ystride = m1 ? 1 : K1_LANES;
    const std::uint64_t sb_total = count_sb > 0 ? count_sb : 1;
    for (std::uint64_t s0 = 0; s0 < sb_total; s0 += batch_sb) {
        const std::uint64_t nsb = std::min<std::uint64_t>(batch_sb, sb_total - s0);
        const std::size_t p0 = pos(next_due) + static_cast<std::size_t>(s0 * span);
        const std::size_t ya0 = p0 + 1 - T;  // first window position read
        const double* ybase0;
        if (m1) {
            ybase0 = xd.data() + ya0;
        } else {
            const std::size_t rows = static_cast<std::size_t>(T - 1 + (nsb - 1) * span + res_off[L - 1] + 1);
            double* yw = y.data();
            for (std::size_t a = 0; a < rows; ++a) {
                const std::size_t base = ya0 + a;
                for (unsigned i = 0; i < K1_LANES; ++i) {
                    const std::size_t q = base + i * static_cast<std::size_t>(M);
                    yw[a * K1_LANES + i] = q < len ? xd[q] : 0.0;
                }
            }
            ybase0 = y.data();
        }
        std::size_t ng = 0;
        for (std::uint64_t s = 0; s < nsb; ++s) {
            for (std::uint64_t r = 0; r < L; ++r) {
                unsigned valid = K1_LANES;
                if (count_sb == 0) {
                    if (r >= partial) break;
                    valid = static_cast<unsigned>((partial - r + L - 1) / L);
                }
                const std::size_t row = static_cast<std::size_t>(s * span + res_off[r] + T - 1);
                K1Group& g = groups[ng++];
                g.crow = coefd.data() + res_phase[r] * T;
                g.ybase = ybase0 + row * static_cast<std::size_t>(ystride);
                g.dst = dst + (s0 + s) * K1_LANES * L + r;
                g.valid = valid;
            }
        }
        kern.k1(groups.data(), ng, static_cast<std::size_t>(T), ystride, static_cast<std::size_t>(L));
    }
    if (count_sb > 0) {
        next_due += count_sb * span;  // phase is unchanged after K1_LANES * L outputs
        return dst + count_sb * K1_LANES * L;
    }
    advance(partial);
    return dst + partial;
}

// ---------------------------------------------------------------------------

std::expected<ResamplerPlan, ResamplerError> Resampler::plan(std::uint32_t in_rate, std::uint32_t out_rate) {
    if (in_rate == 0 || out_rate == 0) {
        return std::unexpected(ResamplerError{ResamplerError::Kind::ZeroRate, 0, 0});
    }
    ResamplerPlan p{};
    p.in_rate = in_rate;
    p.out_rate = out_rate;
    if (in_rate == out_rate) {
        p.variant = ResamplerVariant::Passthrough;
        return p;
    }
    const std::uint32_t g = gcd32(in_rate, out_rate);
    const std::uint64_t L = out_rate / g;
    const std::uint64_t M = in_rate / g;
    p.min_rate = static_cast<double>(std::min(in_rate, out_rate));
    if (L <= MAX_RATIONAL_PHASES) {
        p.variant = ResamplerVariant::RationalPolyphase;
        p.up_factor = L;
        p.down_factor = M;
        p.design_rate = static_cast<double>(out_rate) * static_cast<double>(M);
    } else {
        p.variant = ResamplerVariant::InterpolatedPolyphase;
        p.design_rate = static_cast<double>(in_rate) * 512.0;
    }
    const std::uint64_t B = kernel::length_estimate(p.min_rate, p.design_rate);
    p.estimate = B;
    std::uint64_t N;
    if (p.variant == ResamplerVariant::RationalPolyphase) {
        const std::uint64_t two_m = 2 * M;
        const std::uint64_t rem = (B - 1) % two_m;
        N = rem == 0 ? B : B + (two_m - rem);
    } else {
        N = B | 1;
    }
    p.prototype_taps = N;
    if (N > MAX_FILTER_TAPS) {
        return std::unexpected(ResamplerError{ResamplerError::Kind::Unsupported, in_rate, out_rate});
    }
    if (p.variant == ResamplerVariant::RationalPolyphase) {
        p.taps_per_phase = (N + L - 1) / L;
        p.phase_count = L;
    } else {
        p.taps_per_phase = N / INTERPOLATION_PHASES + 1;
        p.phase_count = INTERPOLATION_PHASES;
    }
    return p;
}

std::expected<Resampler, ResamplerError> Resampler::create(std::uint32_t in_rate, std::uint32_t out_rate) {
    auto planned = plan(in_rate, out_rate);
    if (!planned) return std::unexpected(planned.error());
    auto st = std::make_unique<State>();
    st->plan = *planned;
    const ResamplerPlan& p = st->plan;
    if (p.variant == ResamplerVariant::Passthrough) return Resampler(std::move(st));

    st->kern = select_kernels();
    st->interp = p.variant == ResamplerVariant::InterpolatedPolyphase;
    const std::uint64_t N = p.prototype_taps;
    const std::uint64_t T = p.taps_per_phase;
    const std::uint64_t P = p.phase_count;
    st->T = T;
    if (st->interp) {
        st->L = out_rate;
        st->M = in_rate;
    } else {
        st->L = p.up_factor;
        st->M = p.down_factor;
    }

    // Steps 5-7: prototype, normalisation, tables.
    {
        std::vector<double> h(static_cast<std::size_t>(N));
        kernel::prototype(p.min_rate, p.design_rate, h);
        st->coef.assign(static_cast<std::size_t>(T * P), 0.0f);
        const double scale = static_cast<double>(P);
        for (std::uint64_t ph = 0; ph < P; ++ph) {
            for (std::uint64_t k = 0; k < T; ++k) {
                const std::uint64_t i = k * P + ph;
                if (i < N) st->coef[ph * T + k] = static_cast<float>(h[i] * scale);
            }
        }
    }  // the prototype is released here

    // K2 tables: reversed, padded rows.
    st->tp = static_cast<std::size_t>((T + 3) / 4 * 4);
    st->pad = st->tp - static_cast<std::size_t>(T);
    const std::size_t rows = static_cast<std::size_t>(st->interp ? P + 1 : P);
    st->crev.assign(rows * st->tp, 0.0f);
    for (std::size_t ph = 0; ph < rows; ++ph) {
        float* dst = st->crev.data() + ph * st->tp;
        for (std::uint64_t k = 0; k < T; ++k) {
            float v;
            if (ph < P) {
                v = st->coef[ph * T + k];
            } else {  // the row after the last: row 0 one tap later, 0.0 at the end
                v = k + 1 < T ? st->coef[k + 1] : 0.0f;
            }
            dst[st->tp - 1 - k] = v;
        }
    }

    // K1 for rational ratios whose superblock stays short.
    std::size_t span = 0;
    if (!st->interp && K1_LANES * st->M <= K1_MAX_SPAN) {
        st->k1 = true;
        span = static_cast<std::size_t>(K1_LANES * st->M);
        st->coefd.assign(st->coef.begin(), st->coef.end());
        st->res_off.assign(static_cast<std::size_t>(st->L), 0);
        st->res_phase.assign(static_cast<std::size_t>(st->L), 0);
        st->batch_sb = std::max<std::size_t>(1, K1_BATCH_SPAN / span);
        st->groups.resize(st->batch_sb * static_cast<std::size_t>(st->L));
        if (st->M != 1) {
            const std::size_t yrows = static_cast<std::size_t>(T) + st->batch_sb * span + static_cast<std::size_t>(st->M);
            st->y.assign(yrows * K1_LANES, 0.0);
        }
    }
    const std::size_t chunk = std::max(CHUNK_MIN, 4 * span);
    st->keep = static_cast<std::size_t>(T) + 8 + span + static_cast<std::size_t>(st->M);
    st->cap = st->keep + chunk;
    st->xd.assign(st->cap + K1_LANES, 0.0);  // slack: spare K1 lanes may read past the newest sample
    st->len = static_cast<std::size_t>(T) + 8;  // the zero ring, with K2's reach before it
    return Resampler(std::move(st));
}

void detail::resampler_use_baseline_kernels(bool baseline) {
    g_force_baseline.store(baseline, std::memory_order_relaxed);
}

Resampler::Resampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::uint64_t Resampler::outputs_for(std::uint64_t inputs) const {
    const State& s = *state_;
    if (s.plan.variant == ResamplerVariant::Passthrough) return inputs;
    if (inputs == 0) return 0;
    return s.count_due(s.inputs_seen + inputs);
}

std::uint64_t Resampler::flush_length() const {
    if (state_->plan.variant == ResamplerVariant::Passthrough) return 0;
    return outputs_for(state_->T - 1);
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
    State& s = *state_;
    if (s.plan.variant == ResamplerVariant::Passthrough) {
        out.insert(out.end(), input.begin(), input.end());
        return;
    }
    if (input.empty()) return;
    const std::size_t total = static_cast<std::size_t>(outputs_for(input.size()));
    const std::size_t old = out.size();
    out.resize(old + total);
    s.feed(input.data(), input.size(), out.data() + old);
}

void Resampler::flush(std::vector<float>& out) {
    State& s = *state_;
    if (s.plan.variant == ResamplerVariant::Passthrough) return;
    const std::size_t zeros = static_cast<std::size_t>(s.T - 1);
    if (zeros == 0) return;
    const std::size_t total = static_cast<std::size_t>(outputs_for(zeros));
    const std::size_t old = out.size();
    out.resize(old + total);
    s.feed(nullptr, zeros, out.data() + old);
}

ResamplerVariant Resampler::variant() const { return state_->plan.variant; }
std::uint32_t Resampler::in_rate() const { return state_->plan.in_rate; }
std::uint32_t Resampler::out_rate() const { return state_->plan.out_rate; }
const ResamplerPlan& Resampler::design() const { return state_->plan; }
std::span<const float> Resampler::coefficients() const { return state_->coef; }
std::uint64_t Resampler::inputs_seen() const { return state_->inputs_seen; }

}  // namespace vorlume
