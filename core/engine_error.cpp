/*
 * Turns engine errors into text. Each factory sets the kind plus the payload fields that its
 * message reads. write_message streams the fixed wording and those fields to a TextSink in order,
 * stopping at the first failed write, and message collects the same output into a string. Paths
 * pass through utf8_lossy, so arbitrary bytes still give valid UTF-8. OsError renders an errno
 * value with strerror_r in whichever form the platform declares.
 */
#include "core/engine_error.hpp"

#include <string.h>
#include <cstring>

namespace vorlume {
namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* strerror_result(int, const char* gnu_text, const char*) { return gnu_text; }
// Chosen when strerror_r returns int; a nonzero rc gives a fixed text instead of the buffer's
// contents.
[[maybe_unused]] const char* strerror_result(int rc, int, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

std::string describe_errno(int code) {
    char buffer[256] = {0};
    // Overload resolution on strerror_r's return type picks the GNU or the XSI helper; the
    // zero-filled buffer is always terminated.
    return strerror_result(0, strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace

std::string OsError::to_string() const {
    // Without a code the stored description is used as is; with code 2, for example, the result is
    // the system text followed by " (os error 2)".
    if (!has_code) return description;
    return describe_errno(code) + " (os error " + std::to_string(code) + ")";
}

// Copies well-formed sequences byte for byte and replaces each ill-formed piece with one
// replacement sequence, so the output is always valid UTF-8; the reservation fits input that is
// already valid.
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    // Reading unsigned bytes makes the comparisons against 0x80 and above independent of whether
    // char is signed.
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (Unicode table 3-7).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // 0xC0, 0xC1, 0xF5 upward and stray continuation bytes 0x80 to 0xBF are never lead bytes,
        // so they reach the else branch and each becomes one replacement on its own.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // The narrowed second-byte ranges for 0xE0, 0xED, 0xF0 and 0xF4 reject overlong forms,
            // surrogates and values above the Unicode maximum.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Consume the maximal subpart: stop at the first byte that cannot continue.
        std::size_t j = i + 1;
        bool complete = true;
        // j moves past a byte only once it is accepted, because break skips ++j. For E0 80 the
        // check fails at k=1 with j=i+1, so E0 becomes one replacement and 80 is then read as a
        // lead and becomes a second one.
        for (std::size_t k = 1; k < len; ++k, ++j) {
            const unsigned char lower = k == 1 ? lo : 0x80;
            const unsigned char upper = k == 1 ? hi : 0xBF;
            if (j >= n || s[j] < lower || s[j] > upper) {
                complete = false;
                break;
            }
        }
        // A truncated sequence, such as E2 82 at the very end, collapses into a single
        // replacement, and i skips every byte that was examined.
        if (complete) {
            out.append(reinterpret_cast<const char*>(s + i), len);
        } else {
            out.append(kReplacement);
        }
        // j is always at least i+1, so each pass consumes a byte and the loop ends.
        i = j;
    }
    return out;
}

// Each use expands to a case that returns the enumerator's own name as text.
#define VORLUME_ERROR_NAME(kind) \
    case Kind::kind: return #kind;

const char* EngineError::kind_name(Kind kind) {
    switch (kind) {
        VORLUME_ERROR_NAME(SampleRateOutOfRange)
        VORLUME_ERROR_NAME(ChannelsOutOfRange)
        VORLUME_ERROR_NAME(MultichannelNotSupported)
        VORLUME_ERROR_NAME(FramesPerBufferOutOfRange)
        VORLUME_ERROR_NAME(AgcTargetOutOfRange)
        VORLUME_ERROR_NAME(LimiterCeilingOutOfRange)
        VORLUME_ERROR_NAME(InvalidFormat)
        VORLUME_ERROR_NAME(MicrophoneNotFound)
        VORLUME_ERROR_NAME(SpeakerNotFound)
        VORLUME_ERROR_NAME(MultipleDevicesMatch)
        VORLUME_ERROR_NAME(DeviceIndexOutOfRange)
        VORLUME_ERROR_NAME(NoMicrophoneFound)
        VORLUME_ERROR_NAME(NoSpeakerFound)
        VORLUME_ERROR_NAME(DeviceEnumerationFailed)
        VORLUME_ERROR_NAME(StreamOpenFailed)
        VORLUME_ERROR_NAME(StreamStartFailed)
        VORLUME_ERROR_NAME(MicrophoneStreamClosed)
        VORLUME_ERROR_NAME(SpeakerStreamClosed)
        VORLUME_ERROR_NAME(DeviceFailed)
        VORLUME_ERROR_NAME(ResamplerUnsupported)
        VORLUME_ERROR_NAME(VadSampleRateUnsupported)
        VORLUME_ERROR_NAME(VadThresholdOutOfRange)
        VORLUME_ERROR_NAME(FileReadFailed)
        VORLUME_ERROR_NAME(WavInvalid)
        VORLUME_ERROR_NAME(VadNotConfigured)
        VORLUME_ERROR_NAME(OrtInitFailed)
        VORLUME_ERROR_NAME(OrtLoadFailed)
        VORLUME_ERROR_NAME(OrtPathInvalid)
        VORLUME_ERROR_NAME(OrtSessionBuildFailed)
        VORLUME_ERROR_NAME(OrtThreadsConfigFailed)
        VORLUME_ERROR_NAME(VadModelLoadFailed)
        VORLUME_ERROR_NAME(ModelLoadFailed)
        VORLUME_ERROR_NAME(OrtInferenceFailed)
        VORLUME_ERROR_NAME(OrtTensorCreateFailed)
        VORLUME_ERROR_NAME(OrtTensorExtractFailed)
        VORLUME_ERROR_NAME(ForkAfterOrtInit)
        VORLUME_ERROR_NAME(OnnxBackendFailed)
    }
    // Reached only for a kind value that matches no enumerator.
    return "VorlumeError";
}
#undef VORLUME_ERROR_NAME

// The factories store only the payload their kind's message reads; every other field keeps its
// default.
EngineError EngineError::microphone_not_found(std::string query) {
    EngineError e(Kind::MicrophoneNotFound);
    e.text_ = std::move(query);
    return e;
}
EngineError EngineError::speaker_not_found(std::string query) {
    EngineError e(Kind::SpeakerNotFound);
    e.text_ = std::move(query);
    return e;
}
// The query is written inside quotes, and the candidate list follows unchanged on a new line.
EngineError EngineError::multiple_devices_match(std::string query, std::string candidates) {
    EngineError e(Kind::MultipleDevicesMatch);
    e.text_ = std::move(query);
    e.text2_ = std::move(candidates);
    return e;
}

EngineError EngineError::device_enumeration_failed(std::string detail) {
    EngineError e(Kind::DeviceEnumerationFailed);
    e.text_ = std::move(detail);
    return e;
}
EngineError EngineError::stream_open_failed(std::string detail) {
    EngineError e(Kind::StreamOpenFailed);
    e.text_ = std::move(detail);
    return e;
}
EngineError EngineError::stream_start_failed(std::string detail) {
    EngineError e(Kind::StreamStartFailed);
    e.text_ = std::move(detail);
    return e;
}
// Kinds that wrap a lower-level error take ownership of the cause; its message is written after
// the fixed prefix.
EngineError EngineError::device_failed(CausePtr cause) {
    EngineError e(Kind::DeviceFailed);
    e.cause_ = std::move(cause);
    return e;
}
// Both rates are kept with the error; the message for this kind is fixed text.
EngineError EngineError::resampler_unsupported(std::uint32_t in_rate, std::uint32_t out_rate) {
    EngineError e(Kind::ResamplerUnsupported);
    e.n1_ = in_rate;
    e.n2_ = out_rate;
    return e;
}
EngineError EngineError::vad_sample_rate_unsupported(std::uint32_t rate) {
    EngineError e(Kind::VadSampleRateUnsupported);
    e.n1_ = rate;
    return e;
}
EngineError EngineError::vad_threshold_out_of_range(float threshold) {
    EngineError e(Kind::VadThresholdOutOfRange);
    e.threshold_ = threshold;
    return e;
}
// The OsError is turned into text only when the message is written, through its to_string.
EngineError EngineError::file_read_failed(std::string path, OsError os_error) {
    EngineError e(Kind::FileReadFailed);
    e.path_ = std::move(path);
    e.os_ = std::move(os_error);
    return e;
}
// The reason is written after the "invalid WAV file: " prefix.
EngineError EngineError::wav_invalid(const char* reason) {
    EngineError e(Kind::WavInvalid);
    e.fixed_ = reason;
    return e;
}

EngineError EngineError::ort_init_failed(CausePtr cause) {
    EngineError e(Kind::OrtInitFailed);
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::ort_load_failed(std::string path, CausePtr cause) {
    EngineError e(Kind::OrtLoadFailed);
    e.path_ = std::move(path);
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::ort_path_invalid(std::string path, const char* reason) {
    EngineError e(Kind::OrtPathInvalid);
    e.path_ = std::move(path);
    e.fixed_ = reason;
    return e;
}
EngineError EngineError::ort_session_build_failed(CausePtr cause) {
    EngineError e(Kind::OrtSessionBuildFailed);
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::ort_threads_config_failed(CausePtr cause) {
    EngineError e(Kind::OrtThreadsConfigFailed);
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::vad_model_load_failed(std::string path, CausePtr cause) {
    EngineError e(Kind::VadModelLoadFailed);
    e.path_ = std::move(path);
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::model_load_failed(std::string path, CausePtr cause) {
    EngineError e(Kind::ModelLoadFailed);
    e.path_ = std::move(path);
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::ort_inference_failed(CausePtr cause) {
    EngineError e(Kind::OrtInferenceFailed);
    e.cause_ = std::move(cause);
    return e;
}
// The label names the tensor inside the message, between "Failed to create " and " tensor: ".
EngineError EngineError::ort_tensor_create_failed(const char* label, CausePtr cause) {
    EngineError e(Kind::OrtTensorCreateFailed);
    e.fixed_ = label;
    e.cause_ = std::move(cause);
    return e;
}
EngineError EngineError::ort_tensor_extract_failed(const char* label, CausePtr cause) {
    EngineError e(Kind::OrtTensorExtractFailed);
    e.fixed_ = label;
    e.cause_ = std::move(cause);
    return e;
}
// Both process ids are written in decimal, the initializing one first.
EngineError EngineError::fork_after_ort_init(std::uint32_t init_pid, std::uint32_t current_pid) {
    EngineError e(Kind::ForkAfterOrtInit);
    e.n1_ = init_pid;
    e.n2_ = current_pid;
    return e;
}
EngineError EngineError::onnx_backend_failed(const char* source, CausePtr cause) {
    EngineError e(Kind::OnnxBackendFailed);
    e.fixed_ = source;
    e.cause_ = std::move(cause);
    return e;
}

// path_ holds raw bytes and is converted on each call, so a path that is not UTF-8 still prints,
// with replacements.
std::string EngineError::path_text() const { return utf8_lossy(path_); }

// Every case chains writes with &&, so output stops at the first write the sink rejects and false
// is returned; true means the whole message went out. The cause lambda writes nothing and reports
// success when there is no cause.
bool EngineError::write_message(TextSink& sink) const {
    // Writes literal pieces and payload parts in template order.
    auto cause = [&]() { return cause_ ? cause_->write_message(sink) : true; };
    // Shared by OrtLoadFailed, whose middle part is the cause, and OrtPathInvalid, whose middle
    // part is the fixed reason text.
    auto ort_load_template = [&](auto&& middle) {
        return sink.write("vorlume: failed to load ONNX Runtime from ") && sink.write(path_text()) &&
               sink.write(": ") && middle() &&
               sink.write(
                   ". If ORT_DYLIB_PATH is set, verify it points to a valid ONNX Runtime library for your "
                   "platform. Otherwise the bundled ONNX Runtime may be missing from your installation. "
                   "Try reinstalling vorlume.");
    };
    switch (kind_) {
        case Kind::SampleRateOutOfRange: return sink.write("sample rate must be between 1000 and 384000");
        case Kind::ChannelsOutOfRange: return sink.write("channels must be between 1 and 32");
        case Kind::MultichannelNotSupported:
            return sink.write("multichannel capture is not supported; channels must be 1 (mono)");
        case Kind::FramesPerBufferOutOfRange: return sink.write("frames per buffer must be between 64 and 65536");
        case Kind::AgcTargetOutOfRange: return sink.write("agc target level must be between -40 and -3");
        case Kind::LimiterCeilingOutOfRange: return sink.write("limiter ceiling must be between -3.0 and 0.0");
        case Kind::InvalidFormat: return sink.write("format must be 'int16' or 'float32'");
        case Kind::MicrophoneNotFound:
            return sink.write("No microphone found matching \"") && sink.write(text_) && sink.write("\"");
        case Kind::SpeakerNotFound:
            return sink.write("No speaker found matching \"") && sink.write(text_) && sink.write("\"");
        case Kind::MultipleDevicesMatch:
            return sink.write("Multiple devices match \"") && sink.write(text_) && sink.write("\":\n") &&
                   sink.write(text2_);
        case Kind::DeviceIndexOutOfRange:
            return sink.write("device index out of range. Call devices() to list available devices");
        case Kind::NoMicrophoneFound: return sink.write("No microphone found. Check system audio input settings.");
        case Kind::NoSpeakerFound: return sink.write("No speaker found. Check system audio settings.");
        case Kind::DeviceEnumerationFailed: return sink.write("Failed to enumerate devices: ") && sink.write(text_);
        case Kind::StreamOpenFailed: return sink.write("Failed to open audio stream: ") && sink.write(text_);
        case Kind::StreamStartFailed: return sink.write("Failed to start audio stream: ") && sink.write(text_);
        case Kind::MicrophoneStreamClosed: return sink.write("Microphone stream is closed");
        case Kind::SpeakerStreamClosed: return sink.write("Speaker stream is closed");
        // Only the prefix is fixed; the rest comes from the wrapped cause, so an absent cause
        // leaves just the prefix.
        case Kind::DeviceFailed: return sink.write("vorlume: audio device error: ") && cause();
        case Kind::ResamplerUnsupported:
            return sink.write("the requested sample rate conversion is not supported by the resampler");
        case Kind::VadSampleRateUnsupported: return sink.write("Silero VAD only supports sample rates 8000 and 16000");
        case Kind::VadThresholdOutOfRange: return sink.write("VAD threshold must be between 0.0 and 1.0");
        case Kind::FileReadFailed:
            return sink.write("Failed to read audio file ") && sink.write(path_text()) && sink.write(": ") &&
                   sink.write(os_.to_string());
        case Kind::WavInvalid: return sink.write("invalid WAV file: ") && sink.write(fixed_text());
        case Kind::VadNotConfigured:
            return sink.write("analysis requires VAD; construct the File with a vad configuration");
        case Kind::OrtInitFailed:
            return sink.write("vorlume: failed to initialize ONNX Runtime: ") && cause() &&
                   sink.write(
                       ". Either pass ort_library_path when constructing the VAD, set ORT_DYLIB_PATH to point "
                       "to a valid ONNX Runtime library, or enable the build option that bundles ONNX Runtime "
                       "for zero-config builds.");
        // The cause's own write result decides whether the closing advice is written.
        case Kind::OrtLoadFailed: return ort_load_template(cause);
        case Kind::OrtPathInvalid: return ort_load_template([&] { return sink.write(fixed_text()); });
        case Kind::OrtSessionBuildFailed: return sink.write("Failed to create ort session builder: ") && cause();
        case Kind::OrtThreadsConfigFailed: return sink.write("Failed to set ort threads: ") && cause();
        case Kind::VadModelLoadFailed:
            return sink.write("Failed to load Silero VAD model from ") && sink.write(path_text()) && sink.write(": ") &&
                   cause();
        case Kind::ModelLoadFailed:
            return sink.write("Failed to load model from ") && sink.write(path_text()) && sink.write(": ") && cause();
        case Kind::OrtInferenceFailed: return sink.write("Silero VAD inference failed: ") && cause();
        case Kind::OrtTensorCreateFailed:
            return sink.write("Failed to create ") && sink.write(fixed_text()) && sink.write(" tensor: ") && cause();
        case Kind::OrtTensorExtractFailed:
            return sink.write("Failed to extract ") && sink.write(fixed_text()) && sink.write(" tensor: ") && cause();
        case Kind::ForkAfterOrtInit:
            // Both process ids are written after conversion with std::to_string.
            return sink.write("ONNX Runtime was initialized in pid ") && sink.write(std::to_string(n1_)) &&
                   sink.write(" but is being used in pid ") && sink.write(std::to_string(n2_)) &&
                   sink.write(
                       ". Python's fork() start method is incompatible with ORT initialization. Use "
                       "multiprocessing.set_start_method('spawn') or construct Microphone(vad='silero') inside "
                       "each child process.");
        case Kind::OnnxBackendFailed:
            return sink.write("ONNX backend error from ") && sink.write(fixed_text()) && sink.write(": ") && cause();
    }
    // A kind value outside the enumeration writes nothing and reports failure.
    return false;
}

// The result of write_message is ignored, so a rejected write leaves the text produced up to that
// point.
std::string EngineError::message() const {
    std::string out;
    StringSink sink(out);
    write_message(sink);
    return out;
}

}  // namespace vorlume
