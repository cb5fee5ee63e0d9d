/*
 * Runs a FastEnhancer ONNX model over a stream as a conditioning stage. process appends input to
 * buffer_, and run_frames repeatedly feeds the FRAME_LEN window at read_ with three recurrent
 * caches, appends the HOP_LEN samples returned, stores the new caches and moves read_ one hop on.
 * flush pads with silence to drain held samples and then resets, so the suppressor can start
 * another stream. open_noise_suppressor loads the runtime and opens the session the stage owns.
 */
#include "core/conditioning/denoise.hpp"

#include <algorithm>
#include <string>

#include "core/models/ort_runtime.hpp"

namespace vorlume {

namespace {

// Shapes passed with each run: one frame of audio, a 256-element cache, and two 16x20 caches of
// 320 elements each.
constexpr std::int64_t kWavShape[] = {1, 512};
constexpr std::int64_t kCache0Shape[] = {1, 256};
constexpr std::int64_t kCache12Shape[] = {1, 16, 20};

EngineError backend_error(std::string message) {
    return EngineError::onnx_backend_failed("ort", EngineError::text_cause(std::move(message)));
}

// The first output of that name, as float data of exactly `expected` elements.
Result<const std::vector<float>*> find_output(const std::vector<InferenceOutput>& outputs, std::string_view name,
                                              std::size_t expected) {
    // Only the first output with that name is checked; a later duplicate is ignored.
    const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.name == name; });
    if (it == outputs.end()) {
        return fail(backend_error("FastEnhancer output `" + std::string(name) + "` missing from session run"));
    }
    // A null f32() means the output holds another element type.
    const std::vector<float>* data = it->f32();
    if (data == nullptr) {
        return fail(backend_error("FastEnhancer output `" + std::string(name) + "` must be f32"));
    }
    if (data->size() != expected) {
        return fail(backend_error("FastEnhancer output `" + std::string(name) + "` has " +
                                  std::to_string(data->size()) + " elements, expected " + std::to_string(expected)));
    }
    return data;
}

// Keeps the original error whole and shows its cause's text.
class ForwardedCause final : public ErrorCause {
public:
    explicit ForwardedCause(EngineError inner) : inner_(std::move(inner)) {}
    // An inner error without a cause writes nothing and still counts as written.
    bool write_message(TextSink& sink) const override {
        return inner_.cause() == nullptr || inner_.cause()->write_message(sink);
    }

private:
    EngineError inner_;
};

}  // namespace

NoiseSuppressor::NoiseSuppressor(std::unique_ptr<InferenceSession> session) : session_(std::move(session)) {
    buffer_.reserve(4 * FRAME_LEN);
    reset();
}

void NoiseSuppressor::reset() {
    // A new stream begins with one hop of zeros ahead of its first sample, and the caches start
    // from silence.
    buffer_.assign(HOP_LEN, 0.0f);
    read_ = 0;
    cache_0_.fill(0.0f);
    cache_1_.fill(0.0f);
    cache_2_.fill(0.0f);
}

Result<void> NoiseSuppressor::run_frames(std::vector<float>& out) {
    Result<void> status;
    // Windows overlap because read_ moves only one hop per frame: with FRAME_LEN + HOP_LEN samples
    // unread, two frames run and 2 * HOP_LEN samples are appended.
    while (buffer_.size() - read_ >= FRAME_LEN) {
        // The session copies its inputs, so the frame and the caches are handed over in place.
        const InferenceInput inputs[] = {
            InferenceInput::f32("wav_in", std::span<const float>(buffer_).subspan(read_, FRAME_LEN), kWavShape),
            InferenceInput::f32("cache_in_0", cache_0_, kCache0Shape),
            InferenceInput::f32("cache_in_1", cache_1_, kCache12Shape),
            InferenceInput::f32("cache_in_2", cache_2_, kCache12Shape),
        };
        auto outputs = session_->run(inputs);
        if (!outputs) {
            status = fail(std::move(outputs.error()));
            break;
        }
        auto wav = find_output(*outputs, "wav_out", HOP_LEN);
        if (!wav) {
            status = fail(std::move(wav.error()));
            break;
        }
        out.insert(out.end(), (*wav)->begin(), (*wav)->end());
        // Caches taken before a failing check keep their new values.
        auto c0 = find_output(*outputs, "cache_out_0", kCache0Len);
        if (!c0) {
            status = fail(std::move(c0.error()));
            break;
        }
        std::copy((*c0)->begin(), (*c0)->end(), cache_0_.begin());
        auto c1 = find_output(*outputs, "cache_out_1", kCache1Len);
        if (!c1) {
            status = fail(std::move(c1.error()));
            break;
        }
        std::copy((*c1)->begin(), (*c1)->end(), cache_1_.begin());
        auto c2 = find_output(*outputs, "cache_out_2", kCache2Len);
        if (!c2) {
            status = fail(std::move(c2.error()));
            break;
        }
        std::copy((*c2)->begin(), (*c2)->end(), cache_2_.begin());
        // read_ moves only after all three caches are stored, so a frame that fails at any check
        // is run again on the next call.
        read_ += HOP_LEN;
    }
    // Drop the consumed hops; a failed frame stays at the front to be retried.
    if (read_ > 0) {
        // Consumed samples are erased once per call rather than once per frame.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read_));
        read_ = 0;
    }
    return status;
}

Result<void> NoiseSuppressor::process(std::span<const float> input, std::vector<float>& out) {
    buffer_.insert(buffer_.end(), input.begin(), input.end());
    return run_frames(out);
}

Result<void> NoiseSuppressor::flush(std::vector<float>& out) {
    // Padding with a full frame of zeros makes at least one more frame run, pushing the held
    // samples through the model.
    buffer_.insert(buffer_.end(), FRAME_LEN, 0.0f);
    // A failed drain returns before reset, leaving the padded buffer and the caches as they are.
    if (auto r = run_frames(out); !r) return r;
    reset();
    return {};
}

Result<std::unique_ptr<ConditioningStage>> open_noise_suppressor(const std::string& model_path,
                                                                 const std::optional<std::string>& ort_library_path) {
    std::optional<std::string_view> library;
    if (ort_library_path) library = *ort_library_path;
    // The runtime library must be loaded before a session can open; with no path given, nullopt is
    // passed on.
    if (auto r = ensure_onnx_runtime(library); !r) return fail(std::move(r.error()));
    SessionConfig config;
    config.model_path = model_path;
    config.intra_op_threads = 1;
    config.provider = ExecutionProvider::Cpu;
    auto session = OrtSession::open(std::move(config));
    if (!session) {
        // A load failure from the session is reported under the model_load_failed kind with the
        // same path, and ForwardedCause keeps the session's whole error as its cause.
        if (session.error().kind() == EngineError::Kind::VadModelLoadFailed) {
            std::string path = session.error().path();
            return fail(EngineError::model_load_failed(std::move(path),
                                                       std::make_unique<ForwardedCause>(std::move(session.error()))));
        }
        return fail(std::move(session.error()));
    }
    return std::unique_ptr<ConditioningStage>(std::make_unique<NoiseSuppressor>(std::move(*session)));
}

}  // namespace vorlume
