// Construction (filter design, tables) and streaming.
//
// Exactness. Every output is the documented sum: products formed in double from
// the widened 32-bit coefficient and sample (interpolated: the coefficient is
// d = b - a; d = frac * d; c = d + a in double first), added one at a time in
// ascending tap order into one double accumulator that starts at 0.0, rounded
// once to float (narrow_to_float: a sum beyond the float range gives ±inf
// without the undefined plain cast). The library is built with
// -ffp-contract=off and without any fast-math flag, so the compiler emits
// exactly these operations (no FMA).
// Widening a float to double is exact, so tables and samples may be kept
// widened; b - a of two floats is formed in double exactly as documented.
//
// Speed. The sums are vectorised across outputs, never within one: each SIMD
// lane holds the accumulator of its own output and adds that output's products
// in tap order. Two layouts do this:
//   * K1 (rational, bulk): outputs j, j+L, j+2L, ... share their phase row and
//     read inputs M apart. For M > 1 a work table Y holds, for every window
//     position a, the samples x[a], x[a+M], ..., x[a+7M] as one cache-line
//     aligned row (built once per position), so one tap of 8 such outputs is
//     one broadcast coefficient times two aligned loads. For M = 1 the lanes
//     are read from the window itself, 16 at a time. Whole superblocks of
//     8L (16L) outputs go first; the end of a call takes narrower superblocks
//     while they are due, then K2.
//   * K2 (any outputs, four at a time, two groups side by side): the products
//     of each output are formed four taps at a time (element-wise, no ordering
//     involved), the four outputs' product vectors are transposed, and each
//     lane then adds its products in tap order. Used for the interpolated
//     variant and for the rational outputs that do not fill a K1 group.
// Both exist twice: compiled for the baseline instruction set and for AVX2
// (polyphase_kernels.inc, included twice; K2 on AVX2 is written with
// intrinsics). Where the CPU has AVX-512, K1 groups that can share their
// loads run on 512-bit registers instead (see namespace avx512). The set is
// chosen once per Resampler at construction.
// The ring of the streaming steps is kept as a linear window of the recent input
// (widened to double); sample k before the newest is at offset -k, exactly
// the ring's (write_index - k) mod T.
//
// Allocation happens only in create(): tables, the window, the Y table and a
// residue table. process() and flush() only grow `out` when it is short.
#include "resampler/polyphase.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>

#include "resampler/kernel.hpp"
#include "resampler/numeric.hpp"

// The vector helpers below have internal linkage and are always inlined, so
// the ABI note about passing 32-byte vectors without AVX does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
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

// ---------------------------------------------------------------------------
// K1: groups of V = 4U same-phase outputs. Group g reads coefficient
// crow[g][k] (broadcast) and lane vector ybase[g] - k * ystride + 4u.
struct K1Group {
    const double* crow;
    const double* ybase;
    float* dst;      // lane i goes to dst[i * dstride]
    unsigned valid;  // lanes to write (1..V)
};

constexpr int kK1U = 2;             // vectors per group: V = 8 lanes
constexpr int kK1Lanes = 4 * kK1U;  // lanes of a Y row
constexpr int kK1WideLanes = 16;    // M = 1 reads the window itself: wider groups
constexpr int kK1R = 3;             // groups interleaved: 6 independent accumulators

// ---------------------------------------------------------------------------
// K2 rational: four outputs, reversed padded float rows of length tp
// (entry r' holds tap k = tp - 1 - r'; entries r' < pad are padding), and
// sample pointers xb with xb[r'] the sample of tap tp - 1 - r'.
constexpr int kK2Groups = 2;                    // groups of four outputs interleaved
constexpr unsigned kK2Outputs = 4 * kK2Groups;  // outputs per K2 call at most

struct K2Lane {
    const float* row;    // rational: the phase row; interpolated: row m (row m+1 follows at +tp)
    const double* drow;  // interpolated with double tables: row m of a, its d = b - a follows at +tp
    const double* xb;
    double frac;  // interpolated only
};

// The kernels, compiled twice: for the baseline instruction set and for AVX2
// (chosen at run time). -ffp-contract=off applies to both: no FMA anywhere.
namespace base {
#include "resampler/polyphase_kernels.inc"
}  // namespace base

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VORLUME_HAVE_AVX2_PATH 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#include "resampler/polyphase_kernels.inc"

// K2 written with intrinsics: the generic vector code above converts and
// transposes through 128-bit halves on AVX2. Same operations, same order.
VORLUME_INLINE __m256d k2x_products_r(const K2Lane& l, std::size_t r) {
    return _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(l.row + r)), _mm256_loadu_pd(l.xb + r));
}
VORLUME_INLINE __m256d k2x_products_id(const K2Lane& l, std::size_t r, std::size_t tp) {
    const __m256d a = _mm256_loadu_pd(l.drow + r);
    __m256d d = _mm256_loadu_pd(l.drow + tp + r);  // b - a, formed in double at construction
    d = _mm256_mul_pd(_mm256_set1_pd(l.frac), d);
    const __m256d c = _mm256_add_pd(d, a);
    return _mm256_mul_pd(c, _mm256_loadu_pd(l.xb + r));
}
VORLUME_INLINE __m256d k2x_products_i(const K2Lane& l, std::size_t r, std::size_t tp) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(l.row + r));
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(l.row + tp + r));
    __m256d d = _mm256_sub_pd(b, a);
    d = _mm256_mul_pd(_mm256_set1_pd(l.frac), d);
    const __m256d c = _mm256_add_pd(d, a);
    return _mm256_mul_pd(c, _mm256_loadu_pd(l.xb + r));
}
// q[t] = {p0[t], p1[t], p2[t], p3[t]}
VORLUME_INLINE void k2x_transpose(__m256d p0, __m256d p1, __m256d p2, __m256d p3, __m256d q[4]) {
    const __m256d u0 = _mm256_insertf128_pd(p0, _mm256_castpd256_pd128(p2), 1);
    const __m256d u1 = _mm256_insertf128_pd(p1, _mm256_castpd256_pd128(p3), 1);
    const __m256d u2 = _mm256_permute2f128_pd(p0, p2, 0x31);
    const __m256d u3 = _mm256_permute2f128_pd(p1, p3, 0x31);
    q[0] = _mm256_unpacklo_pd(u0, u1);
    q[1] = _mm256_unpackhi_pd(u0, u1);
    q[2] = _mm256_unpacklo_pd(u2, u3);
    q[3] = _mm256_unpackhi_pd(u2, u3);
}
// The products of taps r .. r+3 of four outputs, transposed: q[t] holds tap
// entry r + t of the four outputs. Interp: 0 rational, 1 float rows, 2 double
// rows, 3 double rows with one row m for all four outputs (consecutive
// outputs mostly share it): a and d are then loaded once for the four, which
// halves the loads of the group. Same operations per lane.
template <int Interp>
VORLUME_INLINE void k2x_products(const K2Lane* l, std::size_t r, std::size_t tp, __m256d q[4]) {
    __m256d p[4];
    if constexpr (Interp == 3) {
        const __m256d a = _mm256_loadu_pd(l[0].drow + r);
        const __m256d dr = _mm256_loadu_pd(l[0].drow + tp + r);
        for (int i = 0; i < 4; ++i) {
            const __m256d d = _mm256_mul_pd(_mm256_set1_pd(l[i].frac), dr);
            const __m256d c = _mm256_add_pd(d, a);
            p[i] = _mm256_mul_pd(c, _mm256_loadu_pd(l[i].xb + r));
        }
        k2x_transpose(p[0], p[1], p[2], p[3], q);
        return;
    }
    for (int i = 0; i < 4; ++i) {
        if constexpr (Interp == 2) {
            p[i] = k2x_products_id(l[i], r, tp);
        } else if constexpr (Interp == 1) {
            p[i] = k2x_products_i(l[i], r, tp);
        } else {
            p[i] = k2x_products_r(l[i], r);
        }
    }
    k2x_transpose(p[0], p[1], p[2], p[3], q);
}
// Group g runs as Interp, or as Interp1 from the second group on.
template <int Interp, int G, int Interp1 = Interp>
VORLUME_INLINE void k2x_body(const K2Lane* lanes, std::size_t tp, std::size_t pad, float* const* dst, unsigned valid) {
    __m256d acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
    std::size_t r = tp;
    while (r > 4) {
        r -= 4;
        for (int g = 0; g < G; ++g) {
            __m256d q[4];
            if (g == 0) {
                k2x_products<Interp>(lanes, r, tp, q);
            } else {
                k2x_products<Interp1>(lanes + 4 * g, r, tp, q);
            }
            acc[g] = _mm256_add_pd(acc[g], q[3]);  // the lowest tap index of the block first
            acc[g] = _mm256_add_pd(acc[g], q[2]);
            acc[g] = _mm256_add_pd(acc[g], q[1]);
            acc[g] = _mm256_add_pd(acc[g], q[0]);
        }
    }
    for (int g = 0; g < G; ++g) {  // entries 0..3, of which the first `pad` are padding
        __m256d q[4];
        if (g == 0) {
            k2x_products<Interp>(lanes, 0, tp, q);
        } else {
            k2x_products<Interp1>(lanes + 4 * g, 0, tp, q);
        }
        for (std::size_t t = 4; t > pad; --t) acc[g] = _mm256_add_pd(acc[g], q[t - 1]);
    }
    alignas(32) double out[4 * G];
    for (int g = 0; g < G; ++g) _mm256_store_pd(out + 4 * g, acc[g]);
    for (unsigned i = 0; i < valid; ++i) *dst[i] = narrow_to_float(out[i]);
}
void k2xr(const K2Lane* l, std::size_t tp, std::size_t pad, float* const* d, unsigned v) {
    if (v > 4) {
        k2x_body<0, kK2Groups>(l, tp, pad, d, v);
    } else {
        k2x_body<0, 1>(l, tp, pad, d, v);
    }
}
void k2xi(const K2Lane* l, std::size_t tp, std::size_t pad, float* const* d, unsigned v) {
    if (l[0].drow != nullptr) {
        auto one_row = [](const K2Lane* g) {
            return g[1].drow == g[0].drow && g[2].drow == g[0].drow && g[3].drow == g[0].drow;
        };
        const bool s0 = one_row(l);
        static_assert(kK2Groups == 2);
        if (v > 4) {
            const bool s1 = one_row(l + 4);
            if (s0 && s1) {
                k2x_body<3, 2, 3>(l, tp, pad, d, v);
            } else if (s0) {
                k2x_body<3, 2, 2>(l, tp, pad, d, v);
            } else if (s1) {
                k2x_body<2, 2, 3>(l, tp, pad, d, v);
            } else {
                k2x_body<2, 2, 2>(l, tp, pad, d, v);
            }
        } else if (s0) {
            k2x_body<3, 1>(l, tp, pad, d, v);
        } else {
            k2x_body<2, 1>(l, tp, pad, d, v);
        }
    } else if (v > 4) {
        k2x_body<1, kK2Groups>(l, tp, pad, d, v);
    } else {
        k2x_body<1, 1>(l, tp, pad, d, v);
    }
}
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

#if defined(VORLUME_HAVE_AVX2_PATH)
#define VORLUME_HAVE_AVX512_PATH 1
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace avx512 {
// K1 on 512-bit registers: eight lanes of a group are one register. The
// kernels are bound by loads (one double per multiply and add), and on cores
// that split 512-bit operations a 512-bit group with its own broadcast and
// window load per tap is no faster than two 256-bit halves. So this set is
// used where groups share loads: one phase row for all groups (L = 1), one
// window position for the groups of a superblock (M = 1), or windows a few
// rows apart, whose rows stay in registers (k1z_slide). Other groups keep
// the AVX2 form. Same operations, same order.
enum class Share { Row, Window };

template <int R, int U, Share S>
VORLUME_INLINE void k1z_body(const K1Group* g, std::size_t taps, std::ptrdiff_t ystride, std::size_t dstride) {
    __m512d acc[R][U];
    const double* c[R];
    const double* y[R];
    for (int r = 0; r < R; ++r) {
        c[r] = g[r].crow;
        y[r] = g[r].ybase;
        for (int u = 0; u < U; ++u) acc[r][u] = _mm512_setzero_pd();
    }
    for (std::size_t k = 0; k < taps; ++k) {
        if constexpr (S == Share::Row) {  // one broadcast, R windows
            const __m512d cv = _mm512_set1_pd(c[0][k]);
            for (int r = 0; r < R; ++r) {
                for (int u = 0; u < U; ++u) {
                    const __m512d prod = _mm512_mul_pd(cv, _mm512_loadu_pd(y[r] + 8 * u));
                    acc[r][u] = _mm512_add_pd(acc[r][u], prod);
                }
                y[r] -= ystride;
            }
        } else {  // one window, R broadcasts
            __m512d yv[U];
            for (int u = 0; u < U; ++u) {
                yv[u] = _mm512_loadu_pd(y[0] + 8 * u);
                // Keep the window in a register: folded into each multiply
                // it would be loaded R times again.
                __asm__("" : "+v"(yv[u]));
            }
            y[0] -= ystride;
            for (int r = 0; r < R; ++r) {
                const __m512d cv = _mm512_set1_pd(c[r][k]);
                for (int u = 0; u < U; ++u) acc[r][u] = _mm512_add_pd(acc[r][u], _mm512_mul_pd(cv, yv[u]));
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        alignas(64) double out[8 * U];
        for (int u = 0; u < U; ++u) _mm512_store_pd(out + 8 * u, acc[r][u]);
        for (unsigned i = 0; i < g[r].valid; ++i) g[r].dst[i * dstride] = narrow_to_float(out[i]);
    }
}

// Groups [i, i + R) share the phase row.
bool same_row(const K1Group* g, int n) {
    for (int r = 1; r < n; ++r) {
        if (g[r].crow != g[0].crow) return false;
    }
    return true;
}

// Eight-lane groups: R = 8 at a time with a shared row (then 4, 2, 1 for the
// rest), otherwise the AVX2 kernel.
template <int R>
VORLUME_INLINE std::size_t k1z_row_run(const K1Group* g, std::size_t count, std::size_t taps, std::ptrdiff_t ys,
                                       std::size_t ds) {
    std::size_t i = 0;
    while (i + R <= count && same_row(g + i, R)) {
        k1z_body<R, 1, Share::Row>(g + i, taps, ys, ds);
        i += R;
    }
    if constexpr (R > 1) {
        if (i < count && count - i < R) i += k1z_row_run<R / 2>(g + i, count - i, taps, ys, ds);
    }
    return i;
}

// Four groups whose windows start D1, D2, D3 rows apart (consecutive residues
// of a superblock when M / L is below 3). At tap k group i reads row O_i - k
// (O_0 = 0, O_i = D1 + ... + D_i), so from one tap to the next only one new
// row is needed: the W = O_3 + 1 live rows stay in registers, row rho in slot
// rho mod W, and each tap loads one row instead of four. The taps run in
// blocks of W so that every slot index is a constant.
template <int D1, int D2, int D3>
void k1z_slide(const K1Group* g, std::size_t taps, std::ptrdiff_t ys, std::size_t ds) {
    constexpr int O[4] = {0, D1, D1 + D2, D1 + D2 + D3};
    constexpr int W = O[3] + 1;
    const double* y0 = g[0].ybase;
    const double* c[4] = {g[0].crow, g[1].crow, g[2].crow, g[3].crow};
    __m512d acc[4];
    for (auto& a : acc) a = _mm512_setzero_pd();
    __m512d w[W];
    for (int rho = 1; rho < W; ++rho) w[rho] = _mm512_loadu_pd(y0 + rho * ys);
    std::size_t k = 0;
    for (; k + W <= taps; k += W) {
#pragma GCC unroll 16
        for (int kk = 0; kk < W; ++kk) {
            w[(W - kk) % W] = _mm512_loadu_pd(y0 - static_cast<std::ptrdiff_t>(k + kk) * ys);  // row -(k + kk)
            for (int i = 0; i < 4; ++i) {
                const __m512d prod = _mm512_mul_pd(_mm512_set1_pd(c[i][k + kk]), w[((O[i] - kk) % W + W) % W]);
                acc[i] = _mm512_add_pd(acc[i], prod);
            }
        }
    }
    for (; k < taps; ++k) {
        for (int i = 0; i < 4; ++i) {
            const __m512d row = _mm512_loadu_pd(y0 + (O[i] - static_cast<std::ptrdiff_t>(k)) * ys);
            acc[i] = _mm512_add_pd(acc[i], _mm512_mul_pd(_mm512_set1_pd(c[i][k]), row));
        }
    }
    for (int i = 0; i < 4; ++i) {
        alignas(64) double out[8];
        _mm512_store_pd(out, acc[i]);
        for (unsigned j = 0; j < g[i].valid; ++j) g[i].dst[j * ds] = narrow_to_float(out[j]);
    }
}

using K1Fn = void (*)(const K1Group*, std::size_t, std::size_t, std::ptrdiff_t, std::size_t);

// The sliding kernel for steps D_i = q + bit i of `mask`, q = 0, 1, 2.
template <int Q, int Mask>
constexpr K1Fn slide_fn() {
    return [](const K1Group* g, std::size_t, std::size_t taps, std::ptrdiff_t ys, std::size_t ds) {
        k1z_slide<Q + (Mask & 1), Q + ((Mask >> 1) & 1), Q + ((Mask >> 2) & 1)>(g, taps, ys, ds);
    };
}
template <int Q, int... Mask>
constexpr std::array<K1Fn, 8> slide_table(std::integer_sequence<int, Mask...>) {
    return {slide_fn<Q, Mask>()...};
}
constexpr std::array<std::array<K1Fn, 8>, 3> kSlide = {slide_table<0>(std::make_integer_sequence<int, 8>{}),
                                                       slide_table<1>(std::make_integer_sequence<int, 8>{}),
                                                       slide_table<2>(std::make_integer_sequence<int, 8>{})};

// The sliding kernel for groups g[0..3], or nullptr when their windows are
// not q or q + 1 rows apart.
K1Fn slide_for(const K1Group* g, std::ptrdiff_t ys) {
    std::ptrdiff_t d[3];
    for (int i = 0; i < 3; ++i) {
        const std::ptrdiff_t diff = g[i + 1].ybase - g[i].ybase;
        if (diff < 0 || diff % ys != 0) return nullptr;
        d[i] = diff / ys;
    }
    const std::ptrdiff_t q = std::min({d[0], d[1], d[2]});
    if (q > 2) return nullptr;
    int mask = 0;
    for (int i = 0; i < 3; ++i) {
        if (d[i] - q > 1) return nullptr;
        mask |= static_cast<int>(d[i] - q) << i;
    }
    return kSlide[static_cast<std::size_t>(q)][static_cast<std::size_t>(mask)];
}

void k1(const K1Group* g, std::size_t n, std::size_t taps, std::ptrdiff_t ys, std::size_t ds) {
    std::size_t i = k1z_row_run<8>(g, n, taps, ys, ds);
    std::size_t rest = i;  // groups from here not yet run
    while (i + 4 <= n) {
        if (K1Fn f = slide_for(g + i, ys)) {
            if (rest < i) avx2::k1(g + rest, i - rest, taps, ys, ds);
            f(g + i, 4, taps, ys, ds);
            i += 4;
            rest = i;
        } else {
            ++i;
        }
    }
    if (rest < n) avx2::k1(g + rest, n - rest, taps, ys, ds);
}

// Sixteen-lane groups (M = 1): the groups of one superblock that start on the
// same window position run together, up to four.
void k1w(const K1Group* g, std::size_t n, std::size_t taps, std::ptrdiff_t ys, std::size_t ds) {
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 1;
        while (run < 4 && i + run < n && g[i + run].ybase == g[i].ybase) ++run;
        switch (run) {
            case 4: k1z_body<4, 2, Share::Window>(g + i, taps, ys, ds); break;
            case 3: k1z_body<3, 2, Share::Window>(g + i, taps, ys, ds); break;
            case 2: k1z_body<2, 2, Share::Window>(g + i, taps, ys, ds); break;
            default: avx2::k1w(g + i, 1, taps, ys, ds); break;
        }
        i += run;
    }
}
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

struct Kernels {
    void (*k1)(const K1Group*, std::size_t, std::size_t, std::ptrdiff_t, std::size_t);
    void (*k1h)(const K1Group*, std::size_t, std::size_t, std::ptrdiff_t, std::size_t);
    void (*k1w)(const K1Group*, std::size_t, std::size_t, std::ptrdiff_t, std::size_t);
    void (*ybuild)(const double*, std::size_t, double*, std::size_t);
    void (*k2r)(const K2Lane*, std::size_t, std::size_t, float* const*, unsigned);
    void (*k2i)(const K2Lane*, std::size_t, std::size_t, float* const*, unsigned);
};

std::atomic<detail::ResamplerKernels> g_forced{detail::ResamplerKernels::Auto};

constexpr Kernels kBaseKernels{base::k1, base::k1h, base::k1w, base::ybuild, base::k2r, base::k2i};
#if defined(VORLUME_HAVE_AVX2_PATH)
constexpr Kernels kAvx2Kernels{avx2::k1, avx2::k1h, avx2::k1w, avx2::ybuild, avx2::k2xr, avx2::k2xi};
#endif
#if defined(VORLUME_HAVE_AVX512_PATH)
// K1 on 512-bit registers where groups share a load; the rest keeps its
// AVX2 form.
constexpr Kernels kAvx512Kernels{avx512::k1, avx2::k1h, avx512::k1w, avx2::ybuild, avx2::k2xr, avx2::k2xi};
#endif

bool cpu_has(detail::ResamplerKernels k) {
    switch (k) {
        case detail::ResamplerKernels::Auto:
        case detail::ResamplerKernels::Baseline: return true;
#if defined(VORLUME_HAVE_AVX2_PATH)
        case detail::ResamplerKernels::Avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
        case detail::ResamplerKernels::Avx512:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f");
#else
        case detail::ResamplerKernels::Avx2:
        case detail::ResamplerKernels::Avx512: return false;
#endif
    }
    return false;
}

Kernels kernels_for(detail::ResamplerKernels k) {
    switch (k) {
#if defined(VORLUME_HAVE_AVX512_PATH)
        case detail::ResamplerKernels::Avx512: return kAvx512Kernels;
#endif
#if defined(VORLUME_HAVE_AVX2_PATH)
        case detail::ResamplerKernels::Avx2: return kAvx2Kernels;
#endif
        default: return kBaseKernels;
    }
}

// The widest set this CPU runs, unless a test forced one.
Kernels select_kernels() {
    const detail::ResamplerKernels forced = g_forced.load(std::memory_order_relaxed);
    if (forced != detail::ResamplerKernels::Auto) return kernels_for(forced);
    for (auto k : {detail::ResamplerKernels::Avx512, detail::ResamplerKernels::Avx2}) {
        if (cpu_has(k)) return kernels_for(k);
    }
    return kBaseKernels;
}

std::uint32_t gcd32(std::uint32_t a, std::uint32_t b) {
    while (b != 0) {
        const std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Tables and work areas start on a cache line, so that the aligned rows of
// the tables never split a load across two lines.
template <class T>
struct LineAllocator {
    using value_type = T;
    LineAllocator() = default;
    template <class U>
    LineAllocator(const LineAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete (p, std::align_val_t{64}); }
    friend bool operator==(const LineAllocator&, const LineAllocator&) { return true; }
};
template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

constexpr std::size_t kK1MaxSpan = 4096;                          // K1 is used when V * M <= this
constexpr std::size_t kChunkMin = 4096;                           // inputs taken per round at least
constexpr std::size_t kK1BatchSpan = 2048;                        // inputs covered by one Y build
constexpr std::size_t kDoubleTableLimit = std::size_t{24} << 20;  // bytes of interpolated double tables

}  // namespace

// ---------------------------------------------------------------------------

struct Resampler::State {
    ResamplerPlan plan{};
    Kernels kern{};
    std::vector<float> coef;  // the documented table, phase-major

    // Streaming state (the ring is the window below).
    std::uint64_t inputs_seen = 0;
    std::uint64_t next_due = 0;
    std::uint64_t phase = 0;  // rational: phase; interpolated: fraction_numerator h

    std::uint64_t T = 0, L = 0, M = 0;  // M: in_rate and L: out_rate for the interpolated variant
    bool interp = false;

    // Input window: xd[len - 1] is the newest sample; sample a (absolute) is
    // xd[len - inputs_seen + a]. Starts as `keep` zeros (the zero ring).
    LineVector<double> xd;
    std::size_t len = 0;
    std::size_t keep = 0;  // most samples retained when the window shifts
    std::size_t cap = 0;

    // K2 tables: reversed rows padded to tp (rational: L rows; interpolated:
    // 513 rows, the last being row 0 one tap later).
    LineVector<float> crev;
    std::size_t tp = 0, pad = 0;
    // Interpolated, when small enough: per row m, a (widened) then d = b - a
    // in double, reversed and padded like crev. Saves two conversions and the
    // subtraction per tap; the values are the documented a and d exactly.
    LineVector<double> dtab;

    // K1 tables.
    bool k1 = false;
    unsigned k1_lanes = kK1Lanes;  // lanes of a whole superblock: kK1WideLanes when M = 1
    LineVector<double> coefd;      // coef widened, phase-major (T per row)
    LineVector<double> y;          // Y rows of kK1Lanes samples, one per window position
    std::size_t y_done = 0;        // rows below this position are built and complete
    bool y_rows_needed = false;
    std::vector<std::uint64_t> res_off;    // per residue r < L: n offset from the superblock start
    std::vector<std::uint64_t> res_phase;  // per residue: phase
    std::vector<K1Group> groups;
    std::size_t batch_sb = 1;  // superblocks per Y build

    std::size_t pos(std::uint64_t abs) const { return static_cast<std::size_t>(len - inputs_seen + abs); }

    std::uint64_t count_due(std::uint64_t last_plus_one) const;
    void advance(std::uint64_t outputs);
    void feed(const float* src, std::size_t n, float* dst);
    float* compute(float* dst, bool final);
    float* compute_k2(float* dst, std::uint64_t count);
    void ensure_y(std::size_t lo, std::size_t hi);
    float* compute_k1_superblocks(float* dst, std::uint64_t count_sb, unsigned partial_outputs, unsigned lanes);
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
            if (!y.empty()) {  // Y rows follow the window positions
                if (y_done > from) {
                    std::memmove(y.data(), y.data() + from * kK1Lanes, (y_done - from) * kK1Lanes * sizeof(double));
                    y_done -= from;
                } else {
                    y_done = 0;
                }
            }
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
    // Whole superblocks of k1_lanes * L outputs first, all in one pass.
    std::uint64_t rest = count_due(inputs_seen);
    const std::uint64_t full = rest / (k1_lanes * L);
    if (full > 0) {
        dst = compute_k1_superblocks(dst, full, 0, k1_lanes);
        rest -= full * k1_lanes * L;
    }
    if (!final || rest == 0) return dst;  // the rest waits for more input of this call
    // The end of the call: narrower superblocks while they are due, one with
    // four lanes if at least three quarters of its lanes are, then K2 for the rest.
    for (unsigned lanes = k1_lanes / 2; lanes >= 4; lanes /= 2) {
        if (rest >= lanes * L) {
            dst = compute_k1_superblocks(dst, 1, 0, lanes);
            rest -= lanes * L;
        }
    }
    if (rest == 0) return dst;
    if (rest * 4 >= 3 * (4 * L)) return compute_k1_superblocks(dst, 0, static_cast<unsigned>(rest), 4);
    return compute_k2(dst, rest);
}

// Y rows for window positions [lo, hi): row a holds xd[a], xd[a + M], ...,
// xd[a + 7M]. Rows whose lanes are all in the window are built once and kept
// (y_done); rows reaching past the newest sample are rebuilt on each use with
// zeros in the missing lanes (only spare lanes read those).
void Resampler::State::ensure_y(std::size_t lo, std::size_t hi) {
    const std::size_t reach = (kK1Lanes - 1) * static_cast<std::size_t>(M);
    const std::size_t complete = len > reach ? len - reach : 0;  // rows below are complete
    if (y_done < lo) y_done = lo;                                // rows below lo are never read again
    const std::size_t end = std::min(hi, complete);
    if (y_done < end) {
        // Four rows at a time while the loads of the last lane stay in the window.
        const std::size_t vec = (end - y_done) / 4 * 4;
        const std::size_t vec_ok = y_done + vec + 3 <= complete ? vec : (vec >= 4 ? vec - 4 : 0);
        kern.ybuild(xd.data() + y_done, static_cast<std::size_t>(M), y.data() + y_done * kK1Lanes, vec_ok);
        for (std::size_t a = y_done + vec_ok; a < end; ++a) {
            for (unsigned i = 0; i < kK1Lanes; ++i) y[a * kK1Lanes + i] = xd[a + i * static_cast<std::size_t>(M)];
        }
        y_done = end;
    }
    for (std::size_t a = std::max(y_done, lo); a < hi; ++a) {
        for (unsigned i = 0; i < kK1Lanes; ++i) {
            const std::size_t q = a + i * static_cast<std::size_t>(M);
            y[a * kK1Lanes + i] = q < len ? xd[q] : 0.0;
        }
    }
}

float* Resampler::State::compute_k2(float* dst, std::uint64_t count) {
    K2Lane lanes[kK2Outputs];
    float* outs[kK2Outputs];
    unsigned filled = 0;
    auto run = [&] {
        // Spare lanes repeat lane 0; with at most four outputs one group runs.
        const unsigned width = filled > 4 ? kK2Outputs : 4;
        for (unsigned i = filled; i < width; ++i) lanes[i] = lanes[0];
        if (interp) {
            kern.k2i(lanes, tp, pad, outs, filled);
        } else {
            kern.k2r(lanes, tp, pad, outs, filled);
        }
        filled = 0;
    };
    // The documented s = phase + M; next_due += s / L; phase = s % L, and for the
    // interpolated variant m = 512 h / out, (512 h) mod out, kept up to date
    // without a division per output: M = step_q L + step_r, and
    // 512 step_r = m_q L + m_r.
    const std::uint64_t step_q = M / L, step_r = M % L;
    const std::uint64_t m_q = (512 * step_r) / L, m_r = (512 * step_r) % L;
    std::uint64_t m = 0, m_rem = 0;
    if (interp) {
        m = (512 * phase) / L;
        m_rem = (512 * phase) % L;
    }
    const double out_rate = static_cast<double>(L);
    for (std::uint64_t j = 0; j < count; ++j) {
        const std::size_t p = pos(next_due);
        K2Lane& l = lanes[filled];
        l.xb = xd.data() + p + 1 - tp;
        if (interp) {
            l.row = crev.data() + m * tp;
            l.drow = dtab.empty() ? nullptr : dtab.data() + m * 2 * tp;
            l.frac = static_cast<double>(m_rem) / out_rate;
        } else {
            l.row = crev.data() + phase * tp;
            l.drow = nullptr;
            l.frac = 0.0;
        }
        phase += step_r;
        next_due += step_q;
        m += m_q;
        m_rem += m_r;
        if (m_rem >= L) {
            m_rem -= L;
            m += 1;
        }
        if (phase >= L) {
            phase -= L;
            next_due += 1;
            m -= 512;
        }
        outs[filled] = dst++;
        if (++filled == kK2Outputs) run();
    }
    if (filled > 0) run();
    return dst;
}

// count_sb whole superblocks of lanes * L outputs from the cursor (lanes is
// 16 (M = 1 only), 8 or 4; four lanes read the first half of each Y row), or, with
// count_sb = 0, one partial superblock of `partial` outputs.
float* Resampler::State::compute_k1_superblocks(float* dst, std::uint64_t count_sb, unsigned partial, unsigned lanes) {
    // Per-residue offsets and phases from the cursor's phase.
    {
        const std::uint64_t step_q = M / L, step_r = M % L;
        std::uint64_t off = 0, ph = phase;
        for (std::uint64_t r = 0; r < L; ++r) {
            res_off[r] = off;
            res_phase[r] = ph;
            ph += step_r;  // s = ph + M; off += s / L; ph = s % L
            off += step_q;
            if (ph >= L) {
                ph -= L;
                off += 1;
            }
        }
    }
    const std::uint64_t span = lanes * M;
    const bool m1 = (M == 1);  // Y[a][i] = x[a + i]: read the window directly
    const std::ptrdiff_t ystride = m1 ? 1 : kK1Lanes;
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
            ensure_y(ya0, ya0 + rows);
            ybase0 = y.data() + ya0 * kK1Lanes;
        }
        std::size_t ng = 0;
        for (std::uint64_t s = 0; s < nsb; ++s) {
            for (std::uint64_t r = 0; r < L; ++r) {
                unsigned valid = lanes;
                if (count_sb == 0) {
                    if (r >= partial) break;
                    valid = static_cast<unsigned>((partial - r + L - 1) / L);
                }
                const std::size_t row = static_cast<std::size_t>(s * span + res_off[r] + T - 1);
                K1Group& g = groups[ng++];
                g.crow = coefd.data() + res_phase[r] * T;
                g.ybase = ybase0 + row * static_cast<std::size_t>(ystride);
                g.dst = dst + (s0 + s) * lanes * L + r;
                g.valid = valid;
            }
        }
        auto* run = lanes == kK1WideLanes ? kern.k1w : lanes == kK1Lanes ? kern.k1 : kern.k1h;
        run(groups.data(), ng, static_cast<std::size_t>(T), ystride, static_cast<std::size_t>(L));
    }
    if (count_sb > 0) {
        next_due += count_sb * span;  // phase is unchanged after lanes * L outputs
        return dst + count_sb * lanes * L;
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

    if (st->interp && st->kern.k2i != kBaseKernels.k2i &&
        2 * INTERPOLATION_PHASES * st->tp * sizeof(double) <= kDoubleTableLimit) {
        st->dtab.assign(2 * INTERPOLATION_PHASES * st->tp, 0.0);
        for (std::size_t m = 0; m < INTERPOLATION_PHASES; ++m) {
            const float* a = st->crev.data() + m * st->tp;
            const float* b = a + st->tp;  // row m + 1; for m = 511 the extra row
            double* da = st->dtab.data() + m * 2 * st->tp;
            double* dd = da + st->tp;
            for (std::size_t r = 0; r < st->tp; ++r) {
                da[r] = static_cast<double>(a[r]);
                dd[r] = static_cast<double>(b[r]) - static_cast<double>(a[r]);
            }
        }
    }

    // K1 for rational ratios whose superblock stays short.
    std::size_t span = 0;
    if (!st->interp && kK1Lanes * st->M <= kK1MaxSpan) {
        st->k1 = true;
        st->k1_lanes = st->M == 1 ? kK1WideLanes : kK1Lanes;
        span = static_cast<std::size_t>(st->k1_lanes * st->M);
        st->coefd.assign(st->coef.begin(), st->coef.end());
        st->res_off.assign(static_cast<std::size_t>(st->L), 0);
        st->res_phase.assign(static_cast<std::size_t>(st->L), 0);
        st->batch_sb = std::max<std::size_t>(1, kK1BatchSpan / span);
        st->groups.resize(st->batch_sb * static_cast<std::size_t>(st->L));
        if (st->M != 1) {
            st->y_rows_needed = true;
        }
    }
    const std::size_t chunk = std::max(kChunkMin, 2 * span);
    st->keep = static_cast<std::size_t>(T) + 8 + (st->k1 ? span + static_cast<std::size_t>(st->M) : 0);
    st->cap = st->keep + chunk;
    st->xd.assign(st->cap + kK1WideLanes, 0.0);
    if (st->y_rows_needed)
        st->y.assign(st->cap * kK1Lanes,
                     0.0);  // one row per window position  // slack: spare K1 lanes may read past the newest sample
    st->len = static_cast<std::size_t>(T) + 8;  // the zero ring, with K2's reach before it
    return Resampler(std::move(st));
}

void detail::resampler_use_baseline_kernels(bool baseline) {
    g_forced.store(baseline ? ResamplerKernels::Baseline : ResamplerKernels::Auto, std::memory_order_relaxed);
}

bool detail::resampler_force_kernels(ResamplerKernels kernels) {
    if (!cpu_has(kernels)) return false;
    g_forced.store(kernels, std::memory_order_relaxed);
    return true;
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
