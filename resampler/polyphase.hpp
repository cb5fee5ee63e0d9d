// The sample-rate converter (filter design and streaming): a Kaiser-
// windowed sinc polyphase resampler for 32-bit float mono streams, bit-exact
// to the documented arithmetic.
//
// Use:
//
//     auto r = vorlume::Resampler::create(48000, 16000);
//     if (!r) return EngineError::resampler_unsupported(r.error().in_rate, r.error().out_rate);
//     std::vector<float> out;
//     out.reserve(r->outputs_for(block.size()));   // optional: no growth in process
//     r->process(block, out);                       // appends, never clears
//     r->flush(out);                                // appends the filter's tail; not an end state
//
// Construction is the only place that allocates (the tables, the history and a
// fixed work area). `process` and `flush` allocate nothing of their own; they
// grow `out` only when its capacity is short, so a caller that reserves
// `outputs_for(n)` (or `flush_length()`) first sees no allocation at all.
//
// Refusal: `create` returns a `ResamplerError` (the resampler's own error type;
// this unit does not depend on the engine). The engine maps either variant to
// `EngineError::resampler_unsupported(err.in_rate, err.out_rate)`: for
// `Unsupported` the fields hold the two requested rates, for `ZeroRate` they
// are both 0, as the engine requires.
//
// No filter delay is exposed: the first input already
// produces the first output, and `flush` pushes the filter's tail out.
//
// A Resampler is plain owned data: movable (also between threads), not
// copyable, used by one thread at a time.
//
// Speed: the sums are vectorised across outputs (AVX-512 or AVX2 when the CPU
// has it, chosen at construction; the baseline path gives the same bits). Larger
// blocks are cheaper per sample: below a few hundred outputs per call, or
// for the interpolated variant, a slower layout takes over. Construction
// designs the whole prototype (up to ~15 ms for 48000 -> 16001, ~0.2 s for
// the largest accepted filter), so build converters ahead of time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace vorlume {

inline constexpr std::uint64_t MAX_RATIONAL_PHASES = 1024;
inline constexpr std::uint64_t INTERPOLATION_PHASES = 512;
inline constexpr std::uint64_t MAX_FILTER_TAPS = 4194304;

struct ResamplerError {
    enum class Kind : std::uint8_t {
        ZeroRate,     // in_rate or out_rate is 0 (tested first: (0, 0) is ZeroRate)
        Unsupported,  // the prototype would need more than MAX_FILTER_TAPS taps
    };
    Kind kind;
    std::uint32_t in_rate;   // Unsupported: the requested input rate; ZeroRate: 0
    std::uint32_t out_rate;  // Unsupported: the requested output rate; ZeroRate: 0

    friend bool operator==(const ResamplerError&, const ResamplerError&) = default;
};

enum class ResamplerVariant : std::uint8_t {
    Passthrough,            // in_rate == out_rate
    RationalPolyphase,      // L = out/gcd <= 1024 phases
    InterpolatedPolyphase,  // 512 phase rows, linear interpolation between rows
};

// The figures of design steps 1 and 2, computed without building
// any table (nothing is allocated). For Passthrough only the rates are set.
struct ResamplerPlan {
    ResamplerVariant variant;
    std::uint32_t in_rate;
    std::uint32_t out_rate;
    std::uint64_t up_factor = 0;       // L (rational only)
    std::uint64_t down_factor = 0;     // M (rational only)
    double design_rate = 0.0;          // F
    double min_rate = 0.0;             // min(in_rate, out_rate) as a double
    std::uint64_t estimate = 0;        // B, the Kaiser length estimate
    std::uint64_t prototype_taps = 0;  // N
    std::uint64_t taps_per_phase = 0;  // T
    std::uint64_t phase_count = 0;     // L (rational) or 512 (interpolated)
};

class Resampler {
public:
    // Construction: variant choice, filter design, tables, initial state.
    static std::expected<Resampler, ResamplerError> create(std::uint32_t in_rate, std::uint32_t out_rate);
    // The same figures `create` would use, without building anything.
    static std::expected<ResamplerPlan, ResamplerError> plan(std::uint32_t in_rate, std::uint32_t out_rate);

    Resampler(Resampler&&) noexcept;
    Resampler& operator=(Resampler&&) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;
    ~Resampler();

    // Streaming: feeds every sample in order; appends every output produced
    // to `out` (never clears it). Passthrough appends the input unchanged.
    // Cannot fail. An empty input appends nothing and changes nothing.
    void process(std::span<const float> input, std::vector<float>& out);

    // Streaming: feeds T - 1 zeros through the converter and appends what
    // they produce. Resets nothing: later input continues the same stream.
    // Passthrough appends nothing.
    void flush(std::vector<float>& out);

    // Exactly how many outputs the next `inputs` input samples will append,
    // from the current state (Passthrough: `inputs`).
    std::uint64_t outputs_for(std::uint64_t inputs) const;
    // Exactly how many outputs the next `flush` will append.
    std::uint64_t flush_length() const;

    // Observers.
    ResamplerVariant variant() const;
    std::uint32_t in_rate() const;
    std::uint32_t out_rate() const;
    const ResamplerPlan& design() const;
    // The coefficient table, phase-major: phase_count rows of taps_per_phase
    // 32-bit floats (design step 7). Empty for Passthrough.
    std::span<const float> coefficients() const;
    std::uint64_t inputs_seen() const;

private:
    struct State;
    explicit Resampler(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

namespace detail {
// For tests only: make later `Resampler::create` calls use the baseline
// (non-AVX2) kernels even where AVX2 is available (both give the same bits).
void resampler_use_baseline_kernels(bool baseline);

// For tests only: the kernel set later `Resampler::create` calls use. Auto
// (the default) takes the widest one the CPU runs; every set gives the same
// bits. Returns false, changing nothing, when this build or CPU lacks it.
enum class ResamplerKernels : std::uint8_t { Auto, Baseline, Avx2, Avx512 };
bool resampler_force_kernels(ResamplerKernels kernels);
}  // namespace detail

}  // namespace vorlume
