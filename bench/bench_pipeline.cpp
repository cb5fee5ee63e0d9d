// Cost of conditioning audio, against the resampler alone on the same input.
//
//   bench pipeline/<case> realtime_x=<audio seconds per CPU second>
//         vs_resampler_only=<chain time / resampler-only time>
//
// CPU time of the calling thread (the pipeline and the model session run on
// it), best of several passes over 10 s of audio fed in 10 ms blocks.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/conditioning/pipeline.hpp"
#include "core/conditioning/stages.hpp"
#include "resampler/polyphase.hpp"

namespace {

// Seconds of audio per pass; realtime_x divides this by the best chain time, so a 0.05 s pass
// reports 10 / 0.05 = 200.
constexpr double kSeconds = 10.0;
constexpr int kPasses = 5;

// Counts CPU time of the calling thread only, so time spent descheduled or in other threads is
// left out of every measurement.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Best of kPasses; `prepare` runs untimed before each pass.
double best_time(const std::function<void()>& prepare, const std::function<void()>& body) {
    // Starts far above any real duration so the first pass always replaces it.
    double best = 1e300;
    for (int i = 0; i < kPasses; ++i) {
        prepare();
        const double t0 = thread_cpu_seconds();
        body();
        best = std::min(best, thread_cpu_seconds() - t0);
    }
    return best;
}

std::vector<float> speech_like(std::uint32_t rate, std::uint16_t channels) {
    // Interleaved layout: 48000 Hz gives 480000 frames, and with 2 channels a vector of 960000
    // samples.
    const std::size_t frames = static_cast<std::size_t>(kSeconds * rate);
    std::vector<float> v(frames * channels);
    // Fixed seed, so every case and every run sees the same noise.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        // A 3 Hz envelope swinging between 0 and 0.3 on a 0.02 offset, with a 220 Hz tone on
        // channel 0 and 330 Hz on channel 1.
        const double env = 0.3 * (0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t));
        for (std::uint16_t c = 0; c < channels; ++c) {
            v[i * channels + c] = static_cast<float>(0.02 + env * std::sin(2.0 * M_PI * (220.0 + 110.0 * c) * t)) +
                                  noise(rng);
        }
    }
    return v;
}

// Volatile, so the accumulated outputs count as used and the processing loops cannot be dropped.
volatile float g_sink;

bool run_case(const char* name, std::uint32_t in_rate, std::uint16_t channels, std::uint32_t out_rate,
              const vorlume::PipelineSettings& settings) {
    const auto input = speech_like(in_rate, channels);
    // 10 ms of interleaved samples: 480 frames times 2 channels gives 960 at 48 kHz, and 441 times
    // 2 gives 882 at 44.1 kHz.
    const std::size_t block = (in_rate / 100) * channels;

    std::optional<vorlume::ConditioningPipeline> pipeline;
    bool ok = true;
    const double chain = best_time(
        [&] {
            auto built = vorlume::ConditioningPipeline::build(channels, in_rate, out_rate, settings);
            // Fails either when build returns an error or when it succeeds without a pipeline; in
            // the latter case there is no error to print.
            if (!built || !*built) {
                std::fprintf(stderr, "bench pipeline/%s: build failed: %s\n", name,
                             built ? "no pipeline" : built.error().message().c_str());
                ok = false;
                pipeline.reset();
                return;
            }
            // Rebuilt before every pass so each timed pass starts from fresh filter and gain
            // state.
            pipeline = std::move(**built);
        },
        [&] {
            // After a failed build this pass does nothing; ok is already false, so its time is
            // never reported.
            if (!pipeline) return;
            float acc = 0.0f;
            for (std::size_t pos = 0; pos < input.size(); pos += block) {
                // The final block may be shorter than 10 ms when the input does not divide evenly.
                const std::size_t n = std::min(block, input.size() - pos);
                auto out = pipeline->process(std::span<const float>(input).subspan(pos, n));
                if (!out) {
                    ok = false;
                    return;
                }
                if (!out->empty()) acc += out->back();
            }
            g_sink = acc;
        });
    // On any failure, skip the resampler-only baseline and print nothing for this case.
    if (!ok) return false;

    // The resampler alone, on the same audio made mono beforehand.
    const auto mono = vorlume::downmix_to_mono(input, channels);
    // Frames per 10 ms, matching the chain's block in time but for one channel.
    const std::size_t mono_block = in_rate / 100;
    std::optional<vorlume::Resampler> resampler;
    std::vector<float> out;
    out.reserve(mono_block);
    const double resampler_only = best_time(
        [&] { resampler.emplace(*vorlume::Resampler::create(in_rate, out_rate)); },
        [&] {
            float acc = 0.0f;
            for (std::size_t pos = 0; pos < mono.size(); pos += mono_block) {
                // Cleared per block so out holds only that block's output, as the chain's per-call
                // result does.
                out.clear();
                resampler->process(std::span<const float>(mono).subspan(pos, std::min(mono_block, mono.size() - pos)),
                                   out);
                if (!out.empty()) acc += out.back();
            }
            g_sink = acc;
        });

    // vs_resampler_only above 1 means the full chain costs that many times the resampler alone.
    std::printf("bench pipeline/%s realtime_x=%.1f vs_resampler_only=%.3f\n", name, kSeconds / chain,
                chain / resampler_only);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main() {
    vorlume::PipelineSettings full;
    full.dc_removal = true;
    full.highpass = vorlume::HighPassCutoff::Hz80;
    full.agc_target_db = -18;
    full.limiter_ceiling_db = -1.0f;

    // Each later case is evaluated before && ok, so all cases run even after one fails.
    bool ok = run_case("48000s-16000-full", 48000, 2, 16000, full);
    ok = run_case("44100s-16000-full", 44100, 2, 16000, full) && ok;

    // The synthetic stand-in model: the cost measured is the stage's framing
    // and the runtime's per-run overhead, not a real enhancer's.
    vorlume::PipelineSettings denoise = full;
    const std::string source = VORLUME_SOURCE_DIR;
    denoise.denoise_model_path = source + "/tests/fixtures/fastenhancer/fe_ok.onnx";
    // The library path is set only when ORT_DYLIB_PATH is unset or empty, pointing at the copy
    // under the source tree.
    if (const char* lib = std::getenv("ORT_DYLIB_PATH"); lib == nullptr || *lib == '\0') {
        denoise.ort_library_path = source + "/.deps/onnxruntime/libonnxruntime.so";
    }
    ok = run_case("48000s-16000-denoise", 48000, 2, 16000, denoise) && ok;
    // Exit status 1 if any case failed to build or process.
    return ok ? 0 : 1;
}
