/*
 * Exercises a noise suppressor that primes its stream with 256 zeros, runs one 512-sample window
 * per 256-sample hop and feeds three caches back between windows. A scripted session checks the
 * tensors handed to the model, cache feedback and retry after a failed run. Fixture models loaded
 * through ONNX Runtime check how many samples process and flush emit and keep, that flush returns
 * the stage to a fresh state, and how malformed outputs are reported. Pipeline tests check where
 * the stage sits in the chain and that errors leave caller buffers untouched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/conditioning/denoise.hpp"
#include "core/conditioning/pipeline.hpp"
#include "stage_reference.hpp"

namespace {

using vorlume::ConditioningPipeline;
using vorlume::EngineError;
using vorlume::InferenceInput;
using vorlume::InferenceOutput;
using vorlume::InferenceSession;
using vorlume::NoiseSuppressor;
using vorlume::PipelineSettings;
using vorlume::Result;

// VORLUME_SOURCE_DIR must be defined as a macro at build time; the fixture models and the runtime
// library are both looked up under it.
const std::string kSource = VORLUME_SOURCE_DIR;
const std::string kOrtLibrary = kSource + "/.deps/onnxruntime/libonnxruntime.so";

// For example, model("ok") names fe_ok.onnx; each variant is a fixture model that differs
// structurally from "ok", or not at all.
std::string model(const char* variant) { return kSource + "/tests/fixtures/fastenhancer/fe_" + variant + ".onnx"; }

// Neighbouring samples differ by 0.001, e.g. ramp(3, 1.0f) is {1.0, 1.001, 1.002}, so a window
// taken at the wrong offset shows up as a value mismatch instead of passing by accident.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + 0.001f * static_cast<float>(i);
    return v;
}

// What the synthetic model makes of a stream: frame k (from zero state) gives
// the stream's samples 256k .. 256k+255 plus k (cache 0) plus 110k (the means
// of caches 1 and 2, times 10 and 100).
std::vector<float> model_reference(const std::vector<float>& stream, std::size_t first_frame, std::size_t frames) {
    std::vector<float> out;
    for (std::size_t k = first_frame; k < first_frame + frames; ++k) {
        const float kf = static_cast<float>(k);
        // The sum is built in two float additions, k first and then 110k, through ref::add, so the
        // reference rounds in a fixed order and can be compared bit for bit; stream must hold at
        // least 256 * (first_frame + frames) samples, which callers ensure by appending 512 zeros.
        const float offset = static_cast<float>(110 * k);
        for (std::size_t i = 0; i < 256; ++i) out.push_back(ref::add(ref::add(stream[256 * k + i], kf), offset));
    }
    return out;
}

// A session scripted in C++: records the inputs it was given, answers with
// cache_out_k = cache_in_k + 1 and wav_out = the frame's second half.
class FakeSession final : public InferenceSession {
public:
    // Shared through shared_ptr so the test can still read it after the session is moved into the
    // suppressor; each vector gains one entry per successful run.
    struct Log {
        std::vector<std::vector<std::string>> names;
        std::vector<std::vector<std::vector<std::int64_t>>> shapes;
        std::vector<std::vector<float>> frames;
        std::vector<float> cache_1_first;
        // Count of upcoming runs to fail; a failing run returns before logging anything, so it
        // leaves no entry.
        int fail_next = 0;
    };
    explicit FakeSession(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    Result<std::vector<InferenceOutput>> run(std::span<const InferenceInput> inputs) override {
        if (log_->fail_next > 0) {
            --log_->fail_next;
            return vorlume::fail(EngineError::ort_inference_failed(EngineError::text_cause("scripted failure")));
        }
        std::vector<std::string> names;
        std::vector<std::vector<std::int64_t>> shapes;
        for (const auto& in : inputs) {
            names.emplace_back(in.name);
            shapes.emplace_back(in.shape.begin(), in.shape.end());
        }
        log_->names.push_back(names);
        log_->shapes.push_back(shapes);
        // Inputs are read by position, wav_in first and cache_in_1 third, the same order the first
        // test checks by name.
        const auto& wav = std::get<0>(inputs[0].data);
        log_->frames.emplace_back(wav.begin(), wav.end());
        log_->cache_1_first.push_back(std::get<0>(inputs[2].data)[0]);
        std::vector<InferenceOutput> outs;
        // The second half of the 512-sample window, so the output is the input delayed by one hop;
        // the caches come back with an empty shape.
        outs.push_back({"wav_out", std::vector<float>(wav.begin() + 256, wav.end()), {1, 256}});
        for (int c = 0; c < 3; ++c) {
            const auto& cache = std::get<0>(inputs[1 + c].data);
            std::vector<float> next(cache.begin(), cache.end());
            for (float& v : next) v += 1.0f;
            outs.push_back({"cache_out_" + std::to_string(c), std::move(next), {}});
        }
        return outs;
    }

private:
    std::shared_ptr<Log> log_;
};

TEST(NoiseSuppressorFake, FeedsFramesAndCachesInTheModelsLayout) {
    auto log = std::make_shared<FakeSession::Log>();
    NoiseSuppressor ns(std::make_unique<FakeSession>(log));
    const auto in = ramp(700, 1.0f);
    std::vector<float> out;
    ASSERT_TRUE(ns.process(in, out).has_value());
    ASSERT_EQ(log->frames.size(), 2u);  // 256 + 700 = 956: frames at 0 and 256
    EXPECT_EQ(log->names[0], (std::vector<std::string>{"wav_in", "cache_in_0", "cache_in_1", "cache_in_2"}));
    EXPECT_EQ(log->shapes[0], (std::vector<std::vector<std::int64_t>>{{1, 512}, {1, 256}, {1, 16, 20}, {1, 16, 20}}));
    std::vector<float> stream(256, 0.0f);
    stream.insert(stream.end(), in.begin(), in.end());
    EXPECT_EQ(log->frames[0], std::vector<float>(stream.begin(), stream.begin() + 512));
    EXPECT_EQ(log->frames[1], std::vector<float>(stream.begin() + 256, stream.begin() + 768));
    EXPECT_EQ(log->cache_1_first, (std::vector<float>{0.0f, 1.0f}));  // fed back
    // Frame 0's samples 256..511 followed by frame 1's 512..767, which is the first 512 input
    // samples.
    EXPECT_EQ(out, std::vector<float>(stream.begin() + 256, stream.begin() + 768));
    // 956 - 2 * 256 = 444 samples stay buffered; the next window would need 1024.
    EXPECT_EQ(ns.buffered(), 444u);
}

TEST(NoiseSuppressorFake, RunErrorIsReturnedUnchangedAndTheFrameRetried) {
    auto log = std::make_shared<FakeSession::Log>();
    NoiseSuppressor ns(std::make_unique<FakeSession>(log));
    std::vector<float> out;
    const auto first = ramp(100, 0.5f);
    const auto second = ramp(200, 2.0f);
    ASSERT_TRUE(ns.process(first, out).has_value());
    // 256 primed zeros plus 100 samples, short of one 512-sample window, so nothing runs yet.
    ASSERT_EQ(ns.buffered(), 356u);
    log->fail_next = 1;
    auto r = ns.process(second, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OrtInferenceFailed);
    EXPECT_EQ(r.error().message(), "Silero VAD inference failed: scripted failure");
    // 356 + 200 = 556: the failed frame was not consumed and the new samples are still held.
    EXPECT_EQ(ns.buffered(), 556u);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(ns.process({}, out).has_value());  // the same frame, retried
    // One hop consumed, 556 - 256 = 300; the next window at 256 would need 768 samples.
    EXPECT_EQ(ns.buffered(), 300u);
    // Only the retried run is logged, because the failed one returned before recording.
    ASSERT_EQ(log->frames.size(), 1u);
    std::vector<float> stream(256, 0.0f);
    stream.insert(stream.end(), first.begin(), first.end());
    stream.insert(stream.end(), second.begin(), second.end());
    EXPECT_EQ(log->frames[0], std::vector<float>(stream.begin(), stream.begin() + 512));
    EXPECT_EQ(out, std::vector<float>(stream.begin() + 256, stream.begin() + 512));
}

class NoiseSuppressorModel : public testing::Test {
protected:
    // Reports the load error through EXPECT and returns nullptr, so each caller's ASSERT_NE stops
    // that test cleanly.
    std::unique_ptr<vorlume::ConditioningStage> open(const char* variant) {
        auto stage = vorlume::open_noise_suppressor(model(variant), kOrtLibrary);
        EXPECT_TRUE(stage.has_value()) << (stage ? "" : stage.error().message());
        return stage ? std::move(*stage) : nullptr;
    }
};

TEST_F(NoiseSuppressorModel, ProcessAndFlushAccounting) {
    struct Case {
        std::size_t n;
        std::size_t out;
        std::size_t buffered_after;
    };
    // Buffered after process is 256 + n minus 256 per window run: 255 gives 511 and no window;
    // 1000 gives 1256, windows at 0, 256 and 512, so 768 out and 488 kept; 0 keeps only the primed
    // 256.
    for (Case c : {Case{255, 0, 511}, Case{256, 256, 256}, Case{1000, 768, 488}, Case{0, 0, 256}}) {
        SCOPED_TRACE(c.n);
        auto stage = open("ok");
        ASSERT_NE(stage, nullptr);
        auto& ns = dynamic_cast<NoiseSuppressor&>(*stage);
        const auto in = ramp(c.n, -0.2f);
        std::vector<float> out;
        ASSERT_TRUE(ns.process(in, out).has_value());
        std::vector<float> stream(256, 0.0f);
        stream.insert(stream.end(), in.begin(), in.end());
        // Flush appends 512 zeros, so the buffer then holds 768 to 1023 samples and exactly two
        // more windows run in every case, matching model_reference(stream, c.out / 256, 2).
        stream.insert(stream.end(), 512, 0.0f);
        EXPECT_EQ(ref::first_bit_difference(out, model_reference(stream, 0, c.out / 256)), "");
        EXPECT_EQ(ns.buffered(), c.buffered_after);

        std::vector<float> tail;
        ASSERT_TRUE(ns.flush(tail).has_value());
        EXPECT_EQ(ref::first_bit_difference(tail, model_reference(stream, c.out / 256, 2)), "");
        // A successful flush re-primes the stage: 256 zeros buffered and all three caches zeroed.
        EXPECT_EQ(ns.buffered(), 256u);
        for (auto cache : {ns.cache_0(), ns.cache_1(), ns.cache_2()}) {
            for (float v : cache) ASSERT_EQ(v, 0.0f);
        }
    }
}

TEST_F(NoiseSuppressorModel, FlushResetsToAFreshStage) {
    auto used = open("ok");
    auto fresh = open("ok");
    ASSERT_TRUE(used && fresh);
    const auto first = ramp(1234, 0.1f);
    const auto second = ramp(900, -0.4f);
    std::vector<float> sink;
    ASSERT_TRUE(used->process(first, sink).has_value());
    ASSERT_TRUE(used->flush(sink).has_value());
    std::vector<float> a, b;
    ASSERT_TRUE(used->process(second, a).has_value());
    ASSERT_TRUE(used->flush(a).has_value());
    ASSERT_TRUE(fresh->process(second, b).has_value());
    ASSERT_TRUE(fresh->flush(b).has_value());
    // After its flush the used stage must give the same bits as a stage that never saw the first
    // input.
    EXPECT_EQ(ref::first_bit_difference(a, b), "");
    // 256 + 900 + 512 = 1668 samples give windows at 0, 256, ..., 1024, five in all, so 1280
    // samples.
    EXPECT_EQ(a.size(), 256u * ((900 + 512) / 256));
}

TEST_F(NoiseSuppressorModel, OutputsAreFoundByNameNotPosition) {
    auto ok = open("ok");
    auto shuffled = open("shuffled");
    ASSERT_TRUE(ok && shuffled);
    // 3000 samples run many windows, so a cache read from the wrong output would change later
    // frames.
    const auto in = ramp(3000, 0.0f);
    std::vector<float> a, b;
    ASSERT_TRUE(ok->process(in, a).has_value());
    ASSERT_TRUE(shuffled->process(in, b).has_value());
    ASSERT_TRUE(ok->flush(a).has_value());
    ASSERT_TRUE(shuffled->flush(b).has_value());
    // The same model with its outputs declared in another order must give identical bits.
    EXPECT_EQ(ref::first_bit_difference(b, a), "");
}

TEST_F(NoiseSuppressorModel, StructuralFaultsOfTheModel) {
    struct Case {
        const char* variant;
        const char* text;
        std::size_t appended;  // wav_out taken before the failing check
        float cache_0, cache_1, cache_2;
    };
    // Each variant fails on the single window that 300 samples (556 buffered) allow.
    const Case cases[] = {
        {"wav512", "FastEnhancer output `wav_out` has 512 elements, expected 256", 0, 0.0f, 0.0f, 0.0f},
        {"wav_i64", "FastEnhancer output `wav_out` must be f32", 0, 0.0f, 0.0f, 0.0f},
        {"cache1_256", "FastEnhancer output `cache_out_1` has 256 elements, expected 320", 256, 1.0f, 0.0f, 0.0f},
        {"no_cache2", "FastEnhancer output `cache_out_2` missing from session run", 256, 1.0f, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        auto stage = open(c.variant);
        ASSERT_NE(stage, nullptr);
        auto& ns = dynamic_cast<NoiseSuppressor&>(*stage);
        std::vector<float> out;
        auto r = ns.process(ramp(300, 0.0f), out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
        EXPECT_STREQ(r.error().fixed_text(), "ort");
        EXPECT_EQ(r.error().message(), std::string("ONNX backend error from ort: ") + c.text);
        EXPECT_EQ(out.size(), c.appended);
        // Outputs are checked in the order wav_out, cache_out_0, 1, 2, and each accepted cache is
        // stored before the next is checked, so the written values show how far the run got.
        EXPECT_EQ(ns.cache_0()[0], c.cache_0);
        EXPECT_EQ(ns.cache_1()[319], c.cache_1);
        EXPECT_EQ(ns.cache_2()[0], c.cache_2);
        EXPECT_EQ(ns.buffered(), 556u);  // not advanced

        out.clear();
        auto again = ns.process({}, out);  // the same frame fails again
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().message(), r.error().message());
        EXPECT_EQ(ns.buffered(), 556u);

        auto f = ns.flush(out);  // a failed flush keeps its zeros and resets nothing
        ASSERT_FALSE(f.has_value());
        // The 512 flush zeros stay buffered behind the frame that was never consumed.
        EXPECT_EQ(ns.buffered(), 556u + 512u);
    }
}

TEST(DenoisePipeline, BuildsAfterDcRemovalAndBeforeHighPass) {
    PipelineSettings s;
    s.dc_removal = true;
    s.highpass = vorlume::HighPassCutoff::Hz100;
    s.denoise_model_path = model("ok");
    s.ort_library_path = kOrtLibrary;
    auto built = ConditioningPipeline::build(1, 16000, 16000, s);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    const auto& stages = (*built)->conditioning_stages();
    // With DC removal and a high-pass filter also enabled, the chain holds three stages and the
    // suppressor is the middle one.
    ASSERT_EQ(stages.size(), 3u);
    EXPECT_NE(dynamic_cast<NoiseSuppressor*>(stages[1].get()), nullptr);
}

TEST(DenoisePipeline, UnloadableModelIsModelLoadFailedWithItsPath) {
    const std::string missing = kSource + "/tests/fixtures/fastenhancer/absent.onnx";
    const std::string directory = kSource + "/tests/fixtures/fastenhancer";
    // A path that does not exist and a directory both fail at build time; the cause is checked
    // exactly only for the missing file and only as non-empty for the directory.
    for (const std::string& path : {missing, directory}) {
        SCOPED_TRACE(path);
        PipelineSettings s;
        s.denoise_model_path = path;
        s.ort_library_path = kOrtLibrary;
        auto built = ConditioningPipeline::build(1, 16000, 16000, s);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), EngineError::Kind::ModelLoadFailed);
        EXPECT_EQ(built.error().path(), path);
        const std::string prefix = "Failed to load model from " + path + ": ";
        const std::string msg = built.error().message();
        EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
        EXPECT_GT(msg.size(), prefix.size());
        if (path == missing) {
            EXPECT_EQ(msg, prefix + "File at `" + path + "` does not exist");
        }
    }
}

TEST(DenoisePipeline, StageErrorReturnsNothingAndFlushAppendsNothing) {
    PipelineSettings s;
    s.denoise_model_path = model("no_cache2");
    s.ort_library_path = kOrtLibrary;
    s.limiter_ceiling_db = 0.0f;
    auto built = ConditioningPipeline::build(1, 16000, 16000, s);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto& p = **built;
    const auto in = ramp(300, 0.01f);
    // 300 samples reach the first window, where the no_cache2 model fails.
    auto r = p.process(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::OnnxBackendFailed);
    EXPECT_EQ(std::vector<float>(p.tap().begin(), p.tap().end()), in);  // refreshed before the failure
    std::vector<float> out{7.0f};
    // A failed flush appends nothing, so the 7.0f already there is all that remains.
    ASSERT_FALSE(p.flush(out).has_value());
    EXPECT_EQ(out, std::vector<float>{7.0f});
}

TEST(DenoisePipeline, DenoisedChainDelaysByOneHop) {
    PipelineSettings s;
    s.denoise_model_path = model("ok");
    s.ort_library_path = kOrtLibrary;
    // Two interleaved channels; the reference is their downmix, so the chain's output is compared
    // as one channel.
    auto built = ConditioningPipeline::build(2, 16000, 16000, s);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto& p = **built;
    std::vector<float> stereo(2 * 1000);
    for (std::size_t i = 0; i < 1000; ++i) stereo[2 * i] = stereo[2 * i + 1] = 0.001f * static_cast<float>(i);
    std::vector<float> got;
    // Eight calls of 125 frames (250 floats) each, so windows straddle call boundaries yet must
    // match one continuous stream.
    for (std::size_t pos = 0; pos < stereo.size(); pos += 2 * 125) {
        auto out = p.process(std::span<const float>(stereo).subspan(pos, 2 * 125));
        ASSERT_TRUE(out.has_value());
        got.insert(got.end(), out->begin(), out->end());
    }
    ASSERT_TRUE(p.flush(got).has_value());
    std::vector<float> stream(256, 0.0f);
    const auto mono = ref::downmix(stereo, 2);
    stream.insert(stream.end(), mono.begin(), mono.end());
    stream.insert(stream.end(), 512, 0.0f);
    // 256 + 1000 + 512 = 1768 samples give five windows, 1280 samples, delayed by the primed hop.
    EXPECT_EQ(ref::first_bit_difference(got, model_reference(stream, 0, 5)), "");
    EXPECT_TRUE(p.tap().empty());  // no format stage produced anything at flush
}

}  // namespace
