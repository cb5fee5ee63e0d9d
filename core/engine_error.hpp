// The engine's single error type. Every failure the engine detects is one
// EngineError value; the binding turns it into a Python exception.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vorlume {

// Where a message is written. A sink may refuse text (returns false); a
// string sink never does.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual bool write(std::string_view text) = 0;
};

class StringSink final : public TextSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    bool write(std::string_view text) override {
        out_.append(text);
        return true;
    }

private:
    std::string& out_;
};

// An error of a lower layer (device layer, ONNX Runtime, dynamic loader),
// held whole and shown by its own message text.
class ErrorCause {
public:
    virtual ~ErrorCause() = default;
    virtual bool write_message(TextSink& sink) const = 0;
};

// The common case: a cause whose message is an owned text.
class TextCause final : public ErrorCause {
public:
    explicit TextCause(std::string message) : message_(std::move(message)) {}
    bool write_message(TextSink& sink) const override { return sink.write(message_); }
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The operating-system error of a failed file operation: "{strerror} (os error {code})",
// or, without a code, its own description.
struct OsError {
    int code = 0;
    bool has_code = false;
    std::string description;  // used only without a code

    static OsError from_errno(int code) { return OsError{code, true, {}}; }
    static OsError custom(std::string text) { return OsError{0, false, std::move(text)}; }
    std::string to_string() const;
};

class EngineError {
public:
    // Order and names are part of the interface: each name is the Python
    // exception class the error becomes.
    enum class Kind : std::uint8_t {
        SampleRateOutOfRange,
        ChannelsOutOfRange,
        MultichannelNotSupported,
        FramesPerBufferOutOfRange,
        AgcTargetOutOfRange,
        LimiterCeilingOutOfRange,
        InvalidFormat,
        MicrophoneNotFound,
        SpeakerNotFound,
        MultipleDevicesMatch,
        DeviceIndexOutOfRange,
        NoMicrophoneFound,
        NoSpeakerFound,
        DeviceEnumerationFailed,
        StreamOpenFailed,
        StreamStartFailed,
        MicrophoneStreamClosed,
        SpeakerStreamClosed,
        DeviceFailed,
        ResamplerUnsupported,
        VadSampleRateUnsupported,
        VadThresholdOutOfRange,
        FileReadFailed,
        WavInvalid,
        VadNotConfigured,
        OrtInitFailed,
        OrtLoadFailed,
        OrtPathInvalid,
        OrtSessionBuildFailed,
        OrtThreadsConfigFailed,
        VadModelLoadFailed,
        ModelLoadFailed,
        OrtInferenceFailed,
        OrtTensorCreateFailed,
        OrtTensorExtractFailed,
        ForkAfterOrtInit,
        OnnxBackendFailed,
    };
    static constexpr int kKindCount = 37;

    using CausePtr = std::unique_ptr<const ErrorCause>;

    // Payload-free variants.
    static EngineError sample_rate_out_of_range() { return EngineError(Kind::SampleRateOutOfRange); }
    static EngineError channels_out_of_range() { return EngineError(Kind::ChannelsOutOfRange); }
    static EngineError multichannel_not_supported() { return EngineError(Kind::MultichannelNotSupported); }
    static EngineError frames_per_buffer_out_of_range() { return EngineError(Kind::FramesPerBufferOutOfRange); }
    static EngineError agc_target_out_of_range() { return EngineError(Kind::AgcTargetOutOfRange); }
    static EngineError limiter_ceiling_out_of_range() { return EngineError(Kind::LimiterCeilingOutOfRange); }
    static EngineError invalid_format() { return EngineError(Kind::InvalidFormat); }
    static EngineError device_index_out_of_range() { return EngineError(Kind::DeviceIndexOutOfRange); }
    static EngineError no_microphone_found() { return EngineError(Kind::NoMicrophoneFound); }
    static EngineError no_speaker_found() { return EngineError(Kind::NoSpeakerFound); }
    static EngineError microphone_stream_closed() { return EngineError(Kind::MicrophoneStreamClosed); }
    static EngineError speaker_stream_closed() { return EngineError(Kind::SpeakerStreamClosed); }
    static EngineError vad_not_configured() { return EngineError(Kind::VadNotConfigured); }

    // Device selection and streams.
    static EngineError microphone_not_found(std::string query);
    static EngineError speaker_not_found(std::string query);
    static EngineError multiple_devices_match(std::string query, std::string candidates);
    static EngineError device_enumeration_failed(std::string detail);
    static EngineError stream_open_failed(std::string detail);
    static EngineError stream_start_failed(std::string detail);
    static EngineError device_failed(CausePtr cause);

    // Numbers carried but not shown.
    static EngineError resampler_unsupported(std::uint32_t in_rate, std::uint32_t out_rate);
    static EngineError vad_sample_rate_unsupported(std::uint32_t rate);
    static EngineError vad_threshold_out_of_range(float threshold);

    // Files.
    static EngineError file_read_failed(std::string path, OsError os_error);
    static EngineError wav_invalid(const char* reason);

    // ONNX Runtime.
    static EngineError ort_init_failed(CausePtr cause);
    static EngineError ort_load_failed(std::string path, CausePtr cause);
    static EngineError ort_path_invalid(std::string path, const char* reason);
    static EngineError ort_session_build_failed(CausePtr cause);
    static EngineError ort_threads_config_failed(CausePtr cause);
    static EngineError vad_model_load_failed(std::string path, CausePtr cause);
    static EngineError model_load_failed(std::string path, CausePtr cause);
    static EngineError ort_inference_failed(CausePtr cause);
    static EngineError ort_tensor_create_failed(const char* label, CausePtr cause);
    static EngineError ort_tensor_extract_failed(const char* label, CausePtr cause);
    static EngineError fork_after_ort_init(std::uint32_t init_pid, std::uint32_t current_pid);
    static EngineError onnx_backend_failed(const char* source, CausePtr cause);

    // Convenience for causes that are plain texts.
    static CausePtr text_cause(std::string message) { return std::make_unique<TextCause>(std::move(message)); }

    EngineError(EngineError&&) noexcept = default;
    EngineError& operator=(EngineError&&) noexcept = default;

    Kind kind() const { return kind_; }
    // The variant's name, e.g. "SampleRateOutOfRange".
    const char* name() const { return kind_name(kind_); }
    static const char* kind_name(Kind kind);

    // Writes the message; fails only if the sink (or the cause's own write) fails.
    bool write_message(TextSink& sink) const;
    std::string message() const;

    // Payload accessors (empty / zero where the variant has none).
    const std::string& query() const { return text_; }
    const std::string& candidates() const { return text2_; }
    const std::string& detail() const { return text_; }
    // The raw path bytes (OrtLoadFailed, OrtPathInvalid, VadModelLoadFailed,
    // ModelLoadFailed, FileReadFailed).
    const std::string& path() const { return path_; }
    // The path as UTF-8, invalid sequences replaced by U+FFFD.
    std::string path_text() const;
    const char* fixed_text() const { return fixed_ ? fixed_ : ""; }
    const ErrorCause* cause() const { return cause_.get(); }
    std::uint32_t number1() const { return n1_; }
    std::uint32_t number2() const { return n2_; }
    float threshold() const { return threshold_; }
    const OsError& os_error() const { return os_; }

private:
    explicit EngineError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string text_;
    std::string text2_;
    std::string path_;
    const char* fixed_ = nullptr;
    CausePtr cause_;
    std::uint32_t n1_ = 0;
    std::uint32_t n2_ = 0;
    float threshold_ = 0.0f;
    OsError os_;
};

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Result of a fallible engine operation.
template <typename T>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(EngineError error) { return std::unexpected<EngineError>(std::move(error)); }

}  // namespace vorlume
