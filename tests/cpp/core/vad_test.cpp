// The Silero detector: windowing, context and state threading on generated
// stand-in models, and the real model on a spoken sentence.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numeric>

#include "core/vad/vad.hpp"
#include "ort_test_support.hpp"
#include "wav_samples.hpp"

namespace vorlume {
namespace {

namespace fs = std::filesystem;

// Fills only the fields the tests vary and points the runtime at the real ONNX Runtime library; a
// threshold of 0.5 matches the default config.
VadConfig config_for(const fs::path& model, std::uint32_t rate, float threshold = 0.5f) {
    VadConfig config;
    config.model_path = model;
    config.ort_library_path = testing::real_ort_library();
    config.sample_rate = rate;
    config.threshold = threshold;
    return config;
}

// Turns a failed create into an exception carrying the error message, so a test stops at once
// instead of using an empty result; the detector is moved out of the result.
SileroVad make(const fs::path& model, std::uint32_t rate, float threshold = 0.5f) {
    auto vad = SileroVad::create(config_for(model, rate, threshold));
    if (!vad) throw std::runtime_error(vad.error().message());
    return std::move(*vad);
}

// Gives start, start+1, ... (ramp(3) is 1, 2, 3), so every sample is distinct and a reported score
// shows which position the model read.
std::vector<float> ramp(std::size_t n, float start = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Empty when the error has no cause; otherwise the cause's own message, with no outer wrapping
// text.
std::string cause_text(const EngineError& e) {
    std::string out;
    StringSink sink(out);
    if (e.cause()) e.cause()->write_message(sink);
    return out;
}

// One window per call: the probability of every window in order.
std::vector<float> per_window(SileroVad& vad, std::span<const float> audio) {
    // Only whole windows are fed, one per call, so each result is exactly that window's score; a
    // trailing partial window is never sent.
    std::vector<float> p;
    for (std::size_t at = 0; at + vad.window() <= audio.size(); at += vad.window()) {
        auto r = vad.process(audio.subspan(at, vad.window()));
        if (!r) throw std::runtime_error(r.error().message());
        p.push_back(r->probability);
    }
    return p;
}

// Every fixture test needs the real runtime, so the fixture guard is the same skip check.
#define VORLUME_REQUIRE_FIXTURES() VORLUME_REQUIRE_REAL_ORT()

// Both paths name files that do not exist, so each expected error must come from checks done
// before any model or runtime loading. 16001 shows the rate must match exactly, not fall within a
// range.
TEST(SileroVad, RateAndThresholdAreCheckedBeforeTheRuntime) {
    VadConfig config;
    config.model_path = "/nonexistent/model.onnx";
    config.ort_library_path = "/nonexistent/libonnxruntime.so";
    for (const std::uint32_t rate : {0u, 44100u, 16001u, 48000u}) {
        config.sample_rate = rate;
        auto r = SileroVad::create(config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::VadSampleRateUnsupported) << rate;
        EXPECT_EQ(r.error().number1(), rate);
        EXPECT_EQ(r.error().message(), "Silero VAD only supports sample rates 8000 and 16000");
    }
    config.sample_rate = 8000;
    // Just above 1, below 0, NaN and infinity are all refused; NaN must fail even though it
    // compares false against both bounds.
    for (const float threshold :
         {1.0000001f, -0.1f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        config.threshold = threshold;
        auto r = SileroVad::create(config);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::VadThresholdOutOfRange) << threshold;
        EXPECT_EQ(r.error().message(), "VAD threshold must be between 0.0 and 1.0");
    }
}

TEST(SileroVad, DefaultConfig) {
    const VadConfig config;
    EXPECT_EQ(config.model_path, fs::path("silero_vad.onnx"));
    EXPECT_FALSE(config.ort_library_path.has_value());
    EXPECT_EQ(config.sample_rate, 16000u);
    EXPECT_EQ(config.threshold, 0.5f);
}

// Load failures are wrapped as VadModelLoadFailed, with the runtime's own text kept as the cause.
TEST(SileroVad, ConstructionErrorsPassThrough) {
    VORLUME_REQUIRE_FIXTURES();
    // Both ends of the threshold range are accepted.
    for (const float threshold : {0.0f, 1.0f}) {
        auto r = SileroVad::create(config_for(testing::fixture("sil_counter.onnx"), 16000, threshold));
        EXPECT_TRUE(r) << r.error().message();
    }
    auto missing = SileroVad::create(config_for("/nonexistent/silero.onnx", 16000));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), EngineError::Kind::VadModelLoadFailed);
    EXPECT_EQ(cause_text(missing.error()), "File at `/nonexistent/silero.onnx` does not exist");
}

TEST(SileroVad, WindowingAtBothRates) {
    VORLUME_REQUIRE_FIXTURES();
    for (const std::uint32_t rate : {16000u, 8000u}) {
        SCOPED_TRACE(rate);
        // The counter model scores each window with the number of windows run before it.
        SileroVad vad = make(testing::fixture("sil_counter.onnx"), rate, 0.0f);
        // At 16000 Hz a window is 512 samples with 64 of context; at 8000 Hz it is 256 with 32.
        const std::size_t w = rate == 16000 ? 512 : 256;
        EXPECT_EQ(vad.window(), w);
        EXPECT_EQ(vad.context_len(), w / 8);
        const std::vector<float> silence(4 * w, 0.0f);
        const std::span<const float> s(silence);

        auto r = vad.process(s.first(w - 1));  // no window: nothing runs, even at threshold 0
        ASSERT_TRUE(r);
        EXPECT_EQ(r->probability, 0.0f);
        EXPECT_FALSE(r->is_speech);
        EXPECT_EQ(vad.pending(), w - 1);

        r = vad.process(s.first(1));  // completes the first window: p = 0, speech at threshold 0
        ASSERT_TRUE(r);
        EXPECT_EQ(r->probability, 0.0f);
        EXPECT_TRUE(r->is_speech);
        EXPECT_EQ(vad.pending(), 0u);

        // One window has run before this one, so the counter scores it 1.
        r = vad.process(s.first(w + w / 2));  // one window, half a window left pending
        ASSERT_TRUE(r);
        EXPECT_EQ(r->probability, 1.0f);
        EXPECT_EQ(vad.pending(), w / 2);

        r = vad.process(s.first(w / 2));  // exactly completes the next one
        ASSERT_TRUE(r);
        EXPECT_EQ(r->probability, 2.0f);
        EXPECT_EQ(vad.pending(), 0u);

        // The windows complete as the fourth, fifth and sixth, scored 3, 4 and 5; the call reports
        // the maximum, 5, and keeps 3w + 5 - 3w = 5 samples pending.
        r = vad.process(s.first(3 * w + 5));  // three windows: the highest wins
        ASSERT_TRUE(r);
        EXPECT_EQ(r->probability, 5.0f);
        EXPECT_EQ(vad.pending(), 5u);

        // An empty call runs no window, so the result is 0 and not speech even at threshold 0,
        // unlike the call above where a window scoring 0 counted as speech.
        r = vad.process({});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->probability, 0.0f);
        EXPECT_FALSE(r->is_speech);
    }
}

TEST(SileroVad, ContextIsTheTailOfThePreviousWindowAcrossCalls) {
    VORLUME_REQUIRE_FIXTURES();
    for (const std::uint32_t rate : {16000u, 8000u}) {
        SCOPED_TRACE(rate);
        // The stand-in scores a window with the first value of its input: the first context sample.
        SileroVad vad = make(testing::fixture("sil_first.onnx"), rate);
        const std::size_t w = vad.window(), c = vad.context_len();
        // Values start at 1, so only the zero-filled context before the first window can score 0.
        const std::vector<float> audio = ramp(6 * w);
        // Calls of uneven sizes; some complete no window, some two.
        const std::size_t cuts[] = {w, 2 * w - 7, 3 * w, 4 * w - 1, 4 * w + 3, 6 * w};
        std::size_t from = 0, done = 0;
        for (std::size_t k = 0; k < std::size(cuts); ++k) {
            auto r = vad.process(std::span(audio).subspan(from, cuts[k] - from));
            from = cuts[k];
            ASSERT_TRUE(r) << r.error().message();
            // Window j sees zeros first, later the sample at w - c of the window before it.
            float expected = 0.0f;
            // A call that completes no window leaves done unchanged and expects 0.
            for (std::size_t j = done; j < from / w; ++j) {
                expected = std::max(expected, j == 0 ? 0.0f : audio[(j - 1) * w + (w - c)]);
            }
            done = from / w;
            EXPECT_EQ(r->probability, expected) << "call " << k;
        }
        // 6w samples in all make exactly six windows, leaving nothing pending.
        EXPECT_EQ(done, 6u);
    }
}

TEST(SileroVad, NegativeScoresNeverGoBelowZero) {
    VORLUME_REQUIRE_FIXTURES();
    SileroVad vad = make(testing::fixture("sil_last.onnx"), 16000, 0.0f);
    std::vector<float> window(512, 0.25f);
    // With the last sample at -0.75 the reported score must be 0, never negative.
    window.back() = -0.75f;
    auto r = vad.process(window);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->probability, 0.0f);
    EXPECT_TRUE(r->is_speech);  // 0.0 >= 0.0
    window.back() = 0.5f;
    r = vad.process(window);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->probability, 0.5f);
}

TEST(SileroVad, OutputChecks) {
    VORLUME_REQUIRE_FIXTURES();
    const std::pair<const char*, const char*> table[] = {
        {"sil_no_output.onnx", "Silero output `output` missing from session run"},
        {"sil_output_i64.onnx", "Silero output `output` must be f32"},
        {"sil_output_empty.onnx", "Silero output `output` tensor is empty"},
        {"sil_no_staten.onnx", "Silero output `stateN` missing from session run"},
        {"sil_staten_i64.onnx", "Silero output `stateN` must be f32"},
        {"sil_staten_255.onnx", "Silero output `stateN` has 255 elements, expected 256"},
    };
    const std::vector<float> window(512, 0.1f);
    for (const auto& [model, text] : table) {
        SCOPED_TRACE(model);
        SileroVad vad = make(testing::fixture(model), 16000);
        auto r = vad.process(window);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
        EXPECT_STREQ(r.error().fixed_text(), "ort");
        EXPECT_EQ(cause_text(r.error()), text);
        // The failed window's samples are consumed, not kept for a retry.
        EXPECT_EQ(vad.pending(), 0u) << "the failing window's samples are dropped";
    }
    // A model of other types is refused by the session itself.
    SileroVad i32 = make(testing::fixture("sil_out_i32.onnx"), 16000);
    auto r = i32.process(window);
    ASSERT_FALSE(r);
    EXPECT_EQ(cause_text(r.error()), "unsupported output tensor element type for output: Some(Int32)");
}

TEST(SileroVad, FailureInAWindowKeepsEarlierUpdatesAndLaterSamples) {
    VORLUME_REQUIRE_FIXTURES();
    // The gate model counts windows and fails a window whose last sample is 0.
    SileroVad vad = make(testing::fixture("sil_gate.onnx"), 16000);
    // Four full windows plus 100 extra samples; each window's last sample is at k * 512 + 511.
    std::vector<float> audio(4 * 512 + 100, 0.5f);
    for (const std::size_t k : {0u, 1u, 3u}) audio[k * 512 + 511] = 1.0f;
    // Window 2 ends in 0, so windows 0 and 1 run, window 2 fails, and window 3 is left
    // unprocessed.
    audio[2 * 512 + 511] = 0.0f;
    auto r = vad.process(audio);
    ASSERT_FALSE(r);
    EXPECT_EQ(cause_text(r.error()), "Silero output `output` tensor is empty");
    EXPECT_EQ(vad.pending(), 512u + 100u) << "the window after the failing one stays pending";

    // Two windows updated the state before the failure; the failing one did not.
    r = vad.process({});
    ASSERT_TRUE(r) << r.error().message();
    // The counter reads 2 for window 3: the two successful windows advanced the state and the
    // failed one did not.
    EXPECT_EQ(r->probability, 2.0f);
    EXPECT_EQ(vad.pending(), 100u);
}

struct Speech {
    std::vector<float> samples;
    std::size_t start, end;  // the sentence's span in samples
};

// Each line of speech.txt holds a rate followed by two key=value tokens giving the sentence's
// start and end samples; only the digits after each '=' are kept. If a rate appears on more than
// one line, the last one wins.
Speech load_speech(std::uint32_t rate) {
    std::uint32_t file_rate = 0;
    Speech s;
    s.samples = testing::read_mono_wav(testing::fixture("speech_" + std::to_string(rate) + ".wav"), file_rate);
    EXPECT_EQ(file_rate, rate);
    std::ifstream spans(testing::fixture("speech.txt"));
    for (std::string word; spans >> word;) {
        if (word == std::to_string(rate)) {
            std::string a, b;
            spans >> a >> b;
            s.start = std::stoul(a.substr(a.find('=') + 1));
            s.end = std::stoul(b.substr(b.find('=') + 1));
        }
    }
    return s;
}

TEST(SileroVad, RealModelFindsTheSpokenSentence) {
    VORLUME_REQUIRE_FIXTURES();
    for (const std::uint32_t rate : {16000u, 8000u}) {
        SCOPED_TRACE(rate);
        const Speech speech = load_speech(rate);
        ASSERT_GT(speech.end, speech.start);
        SileroVad vad = make(testing::silero_model(), rate);
        const std::vector<float> p = per_window(vad, speech.samples);
        const std::size_t w = vad.window();
        float leading = 0.0f, trailing = 0.0f, in_speech = 0.0f;
        for (std::size_t k = 0; k < p.size(); ++k) {
            // Windows that straddle a boundary of the sentence fall into none of the three groups,
            // so onset and offset windows are not tested.
            const std::size_t from = k * w, to = from + w;
            if (to <= speech.start) leading = std::max(leading, p[k]);
            // The score takes up to about 100 ms to decay after the last word.
            if (from >= speech.end + rate / 10) trailing = std::max(trailing, p[k]);
            if (from >= speech.start && to <= speech.end) in_speech = std::max(in_speech, p[k]);
        }
        EXPECT_LT(leading, 0.1f);
        EXPECT_LT(trailing, 0.1f);
        EXPECT_GT(in_speech, 0.9f);

        // The flag follows the threshold, window by window.
        SileroVad flagged = make(testing::silero_model(), rate, 0.5f);
        std::size_t speech_windows = 0;
        for (std::size_t k = 0; k < p.size(); ++k) {
            auto r = flagged.process(std::span(speech.samples).subspan(k * w, w));
            ASSERT_TRUE(r);
            EXPECT_EQ(r->probability, p[k]);
            EXPECT_EQ(r->is_speech, p[k] >= 0.5f);
            speech_windows += r->is_speech;
        }
        EXPECT_GT(speech_windows, 10u);
    }
}

TEST(SileroVad, CallSizesDoNotChangeTheScores) {
    VORLUME_REQUIRE_FIXTURES();
    for (const std::uint32_t rate : {16000u, 8000u}) {
        SCOPED_TRACE(rate);
        const Speech speech = load_speech(rate);
        SileroVad reference = make(testing::silero_model(), rate);
        const std::vector<float> p = per_window(reference, speech.samples);
        const std::size_t w = reference.window();

        SileroVad vad = make(testing::silero_model(), rate);
        // Sizes cycle and include single samples, a window minus one and several windows plus a
        // remainder, so windows complete at every possible offset within a call.
        const std::size_t sizes[] = {1, 7, 300, 1000, 2 * w, 13, w - 1, 3 * w + 17};
        std::size_t at = 0, done = 0;  // samples fed, windows completed
        for (std::size_t i = 0; at < speech.samples.size(); ++i) {
            const std::size_t n = std::min(sizes[i % std::size(sizes)], speech.samples.size() - at);
            auto r = vad.process(std::span(speech.samples).subspan(at, n));
            ASSERT_TRUE(r);
            at += n;
            // Windows completed so far; the call must report the largest reference score among the
            // newly completed ones, or 0 if none completed.
            const std::size_t now = at / w;
            float expected = 0.0f;
            for (std::size_t k = done; k < now; ++k) expected = std::max(expected, p[k]);
            EXPECT_EQ(r->probability, expected) << "call " << i;
            // What is left over is always the samples since the last window boundary.
            EXPECT_EQ(vad.pending(), at % w);
            done = now;
        }
    }
}

TEST(SileroVad, NonFiniteSamplesDoNotFakeSpeech) {
    VORLUME_REQUIRE_FIXTURES();
    for (const std::uint32_t rate : {16000u, 8000u}) {
        for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(bad));
            SileroVad vad = make(testing::silero_model(), rate);
            // A little noise keeps it realistic; one bad sample early in the second window.
            std::vector<float> audio(rate, 0.0f);
            std::uint32_t seed = 12345;
            for (float& s : audio) {
                // Linear congruential step; the top 24 bits divided by 2^24 give [0, 1), and
                // shifting by 0.5 and scaling by 0.002 gives noise in [-0.001, 0.001).
                seed = seed * 1664525u + 1013904223u;
                s = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.002f;
            }
            // window() + 3 falls in the second window, so windows after it show whether the bad
            // sample left lasting damage in the carried state.
            audio[vad.window() + 3] = bad;
            const std::vector<float> p = per_window(vad, audio);
            // Every window, including those after the bad one, must stay below 0.1.
            for (std::size_t k = 0; k < p.size(); ++k) EXPECT_LT(p[k], 0.1f) << "window " << k;
        }
    }
}

TEST(SileroVad, ForkedChildIsRefusedBeforeTouchingItsInput) {
    VORLUME_REQUIRE_FIXTURES();
    SileroVad vad = make(testing::fixture("sil_counter.onnx"), 16000);
    const std::vector<float> some(100, 0.0f);
    // 100 samples fill no window, so 100 remain pending; the child must report that same count
    // unchanged.
    ASSERT_TRUE(vad.process(some));
    ASSERT_TRUE(ort_init_pid().has_value());
    const std::uint32_t parent = *ort_init_pid();
    ASSERT_EQ(parent, static_cast<std::uint32_t>(::getpid()));

    // The child's result travels back through a pipe because assertions made in the child process
    // would not reach the parent's test runner.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::vector<float> window(512, 0.0f);
        // The child holds a copy of the parent's detector; the expected refusal carries the
        // recorded pid as the first number and the child's own pid as the second.
        auto r = vad.process(window);
        std::string report;
        if (r) {
            report = "ok";
        } else {
            report = std::string(r.error().name()) + " " + std::to_string(r.error().number1()) + " " +
                     std::to_string(r.error().number2()) + " " + std::to_string(::getpid()) + " " +
                     std::to_string(vad.pending());
        }
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent closed its copy of the write end, so the read loop ends at end of file once the
    // child has written and exited.
    std::string report;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The trailing 100 shows the refused call did not append the child's 512 samples.
    EXPECT_EQ(report, "ForkAfterOrtInit " + std::to_string(parent) + " " + std::to_string(child) + " " +
                          std::to_string(child) + " 100");
    // The parent is unaffected.
    auto r = vad.process(std::vector<float>(412, 0.0f));
    ASSERT_TRUE(r);
    EXPECT_EQ(vad.pending(), 0u);
}

}  // namespace
}  // namespace vorlume
