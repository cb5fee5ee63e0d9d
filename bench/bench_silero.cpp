// Scores one hour of audio with the real Silero model through SileroVad and,
// in the same run, through bare runtime calls on the same windows: input and
// output tensors bound once, only the samples and the state copied per
// window. That floor is the model itself; the ratio is what the detector's
// windowing and the session's tensor plumbing add on top of it.
//
//   bench silero/<rate> overhead_ratio=<detector time / floor time> windows_per_s=<n>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/models/ort_runtime.hpp"
#include "core/vad/vad.hpp"

namespace {

using namespace vorlume;
using namespace vorlume::ortapi;
using Clock = std::chrono::steady_clock;

std::filesystem::path source_dir() {
    if (const char* dir = std::getenv("VORLUME_SOURCE_DIR"); dir && *dir) return dir;
    return VORLUME_SOURCE_DIR;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_silero: %s\n", what.c_str());
    std::exit(1);
}

void check(const OrtApi& api, OrtStatus* status, const char* what) {
    if (status) die(std::string(what) + ": " + take_status_message(api, status));
}

// Mono 16-bit WAV samples; the spoken-sentence fixture.
std::vector<float> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            for (std::size_t i = 0; i + 1 < size && at + 9 + i < bytes.size(); i += 2) {
                std::int16_t s;
                std::memcpy(&s, bytes.data() + at + 8 + i, 2);
                samples.push_back(static_cast<float>(s) / 32768.0f);
            }
        }
        at += 8 + size + (size & 1);
    }
    if (samples.empty()) die("no samples in " + path.string());
    return samples;
}

// The model with nothing around it: tensors bound once over fixed buffers.
class BareSilero {
public:
    BareSilero(const std::filesystem::path& model, std::uint32_t rate)
        : api_(*ort_api()), window_(rate == 16000 ? 512 : 256), context_(window_ / 8) {
        auto env = ort_environment();
        if (!env) die(env.error());
        check(api_, api_.CreateSessionOptions(&options_), "CreateSessionOptions");
        api_.ReleaseStatus(
            api_.SessionOptionsSetEpSelectionPolicy(options_, OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
        check(api_, api_.SetIntraOpNumThreads(options_, 1), "SetIntraOpNumThreads");
        check(api_, api_.CreateSession(*env, model.c_str(), options_, &session_), "CreateSession");
        check(api_, api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_), "CreateCpuMemoryInfo");

        input_.assign(context_ + window_, 0.0f);
        state_.assign(256, 0.0f);
        state_out_.assign(256, 0.0f);
        rate_ = rate;
        const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(input_.size())};
        const std::int64_t state_shape[] = {2, 1, 128}, rate_shape[] = {1}, p_shape[] = {1, 1};
        tensor(input_.data(), input_.size() * 4, input_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[0]);
        tensor(state_.data(), 256 * 4, state_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs_[1]);
        tensor(&rate_, 8, rate_shape, 1, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs_[2]);
        tensor(&p_, 4, p_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &outputs_[0]);
        tensor(state_out_.data(), 256 * 4, state_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &outputs_[1]);
    }
    ~BareSilero() {
        for (OrtValue* v : inputs_) api_.ReleaseValue(v);
        for (OrtValue* v : outputs_) api_.ReleaseValue(v);
        api_.ReleaseMemoryInfo(memory_);
        api_.ReleaseSession(session_);
        api_.ReleaseSessionOptions(options_);
    }

    float run_window(const float* samples) {
        std::memcpy(input_.data() + context_, samples, window_ * sizeof(float));
        static const char* const in_names[] = {"input", "state", "sr"};
        static const char* const out_names[] = {"output", "stateN"};
        check(api_, api_.Run(session_, nullptr, in_names, inputs_, 3, out_names, 2, outputs_), "Run");
        std::memcpy(state_.data(), state_out_.data(), 256 * sizeof(float));
        std::memcpy(input_.data(), samples + window_ - context_, context_ * sizeof(float));
        return p_;
    }

private:
    void tensor(void* data, std::size_t bytes, const std::int64_t* shape, std::size_t rank,
                ONNXTensorElementDataType type, OrtValue** out) {
        check(api_, api_.CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape, rank, type, out), "CreateTensor");
    }

    const OrtApi& api_;
    std::size_t window_, context_;
    OrtSessionOptions* options_ = nullptr;
    ortapi::OrtSession* session_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
    std::vector<float> input_, state_, state_out_;
    std::int64_t rate_ = 0;
    float p_ = 0.0f;
    OrtValue* inputs_[3] = {};
    OrtValue* outputs_[2] = {};
};

// A crude linear-interpolation resampler is enough to make 8 kHz speech for timing.
std::vector<float> halve(const std::vector<float>& x) {
    std::vector<float> y(x.size() / 2);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = 0.5f * (x[2 * i] + x[2 * i + 1]);
    return y;
}

void bench_rate(std::uint32_t rate, const std::vector<float>& speech16k) {
    const std::filesystem::path model = source_dir() / ".deps/models/silero_vad.onnx";
    const std::vector<float> clip = rate == 16000 ? speech16k : halve(speech16k);

    VadConfig config;
    config.model_path = model;
    config.ort_library_path = source_dir() / ".deps/onnxruntime/libonnxruntime.so";
    config.sample_rate = rate;
    auto vad = SileroVad::create(config);
    if (!vad) die(vad.error().message());
    BareSilero bare(model, rate);
    const std::size_t window = vad->window();

    // One hour, scored a minute at a time, alternating between the two so
    // that drifts of the machine's speed hit both alike. The detector takes
    // the minute in reads of 100 ms, as a capture loop would.
    const std::size_t minute = 60 * static_cast<std::size_t>(rate);
    std::vector<float> audio(minute);
    const std::size_t read = rate / 10;
    double ours = 0.0, floor = 0.0, checksum = 0.0;
    std::size_t windows = 0;
    for (int m = 0; m < 60; ++m) {
        for (std::size_t i = 0; i < minute; ++i)
            audio[i] = clip[(static_cast<std::size_t>(m) * minute + i) % clip.size()];
        auto detector = [&] {
            const auto t0 = Clock::now();
            for (std::size_t at = 0; at < minute; at += read) {
                auto r = vad->process(std::span<const float>(audio).subspan(at, std::min(read, minute - at)));
                if (!r) die(r.error().message());
                checksum += r->probability;
            }
            ours += std::chrono::duration<double>(Clock::now() - t0).count();
        };
        auto model_only = [&] {
            const auto t0 = Clock::now();
            for (std::size_t at = 0; at + window <= minute; at += window)
                checksum += bare.run_window(audio.data() + at);
            floor += std::chrono::duration<double>(Clock::now() - t0).count();
        };
        // Which goes first alternates too: the second of two back-to-back
        // loops tends to run a little faster.
        if (m % 2 == 0) {
            detector();
            model_only();
        } else {
            model_only();
            detector();
        }
        windows += minute / window;
    }
    if (!std::isfinite(checksum)) die("non-finite scores");
    std::printf("bench silero/%u overhead_ratio=%.4f windows_per_s=%.0f\n", rate, ours / floor,
                static_cast<double>(windows) / ours);
    std::fflush(stdout);
}

}  // namespace

int main() {
    const auto speech = read_wav(source_dir() / "tests/fixtures/speech_16000.wav");
    bench_rate(16000, speech);
    bench_rate(8000, speech);
    return 0;
}
