/*
 * Pins every EngineError variant to its exact message and name. all_variants builds a table of
 * factory calls with expected texts. The first test checks each row and compares the number of
 * distinct names with kKindCount, so a kind added without a row fails. Other tests fix the numeric
 * order of kinds, the lossy UTF-8 decoding of path bytes, moving an error with its payload into
 * another thread, and how write_message reports failure from a TextSink or an ErrorCause.
 * narrow_to_float is also checked at the edges of the float range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine_error.hpp"
#include "core/numeric.hpp"

namespace vorlume {
namespace {

using Kind = EngineError::Kind;

// Wraps plain text as an owned cause, for variants whose message ends with their cause's text.
EngineError::CausePtr cause(const char* text) { return EngineError::text_cause(text); }

// Shared suffix of the OrtLoadFailed and OrtPathInvalid messages, so both rows and the UTF-8 path
// test expect the same ending.
const std::string kOrtTail =
    ". If ORT_DYLIB_PATH is set, verify it points to a valid ONNX Runtime library for your platform. Otherwise the "
    "bundled ONNX Runtime may be missing from your installation. Try reinstalling vorlume.";

// One table row: the built error, the name that name() must return, and the full message that
// message() must return.
struct Case {
    EngineError error;
    const char* name;
    std::string message;
};

// Some kinds appear in more than one row with different payloads (ResamplerUnsupported,
// VadSampleRateUnsupported, FileReadFailed). The name set in the first test removes the
// duplicates, so it counts kinds, not rows.
std::vector<Case> all_variants() {
    std::vector<Case> c;
    // The error and the message are moved into the row.
    auto add = [&](EngineError e, const char* name, std::string message) {
        c.push_back(Case{std::move(e), name, std::move(message)});
    };
    add(EngineError::sample_rate_out_of_range(), "SampleRateOutOfRange", "sample rate must be between 1000 and 384000");
    add(EngineError::channels_out_of_range(), "ChannelsOutOfRange", "channels must be between 1 and 32");
    add(EngineError::multichannel_not_supported(), "MultichannelNotSupported",
        "multichannel capture is not supported; channels must be 1 (mono)");
    add(EngineError::frames_per_buffer_out_of_range(), "FramesPerBufferOutOfRange",
        "frames per buffer must be between 64 and 65536");
    add(EngineError::agc_target_out_of_range(), "AgcTargetOutOfRange", "agc target level must be between -40 and -3");
    add(EngineError::limiter_ceiling_out_of_range(), "LimiterCeilingOutOfRange",
        "limiter ceiling must be between -3.0 and 0.0");
    add(EngineError::invalid_format(), "InvalidFormat", "format must be 'int16' or 'float32'");
    // Quotes and line breaks in a query are inserted as they are.
    add(EngineError::microphone_not_found("US\"B\nmic"), "MicrophoneNotFound",
        "No microphone found matching \"US\"B\nmic\"");
    add(EngineError::speaker_not_found("Built-in"), "SpeakerNotFound", "No speaker found matching \"Built-in\"");
    // The listing is appended verbatim after the quoted query and a newline, including the
    // caller's closing hint line.
    add(EngineError::multiple_devices_match("usb", "  [0] USB A\n  [1] USB B\nUse a more specific name"),
        "MultipleDevicesMatch", "Multiple devices match \"usb\":\n  [0] USB A\n  [1] USB B\nUse a more specific name");
    add(EngineError::device_index_out_of_range(), "DeviceIndexOutOfRange",
        "device index out of range. Call devices() to list available devices");
    add(EngineError::no_microphone_found(), "NoMicrophoneFound",
        "No microphone found. Check system audio input settings.");
    add(EngineError::no_speaker_found(), "NoSpeakerFound", "No speaker found. Check system audio settings.");
    add(EngineError::device_enumeration_failed("boom"), "DeviceEnumerationFailed", "Failed to enumerate devices: boom");
    add(EngineError::stream_open_failed("busy"), "StreamOpenFailed", "Failed to open audio stream: busy");
    add(EngineError::stream_start_failed("gone"), "StreamStartFailed", "Failed to start audio stream: gone");
    add(EngineError::microphone_stream_closed(), "MicrophoneStreamClosed", "Microphone stream is closed");
    add(EngineError::speaker_stream_closed(), "SpeakerStreamClosed", "Speaker stream is closed");
    // The message is the same "vorlume: audio device error: " prefix as the stream error line,
    // followed by the cause's own text.
    add(EngineError::device_failed(cause("The requested device has been disconnected.")), "DeviceFailed",
        "vorlume: audio device error: The requested device has been disconnected.");
    // Payload-blind texts.
    add(EngineError::resampler_unsupported(0, 16000), "ResamplerUnsupported",
        "the requested sample rate conversion is not supported by the resampler");
    add(EngineError::resampler_unsupported(7, 9), "ResamplerUnsupported",
        "the requested sample rate conversion is not supported by the resampler");
    add(EngineError::vad_sample_rate_unsupported(44100), "VadSampleRateUnsupported",
        "Silero VAD only supports sample rates 8000 and 16000");
    add(EngineError::vad_sample_rate_unsupported(0), "VadSampleRateUnsupported",
        "Silero VAD only supports sample rates 8000 and 16000");
    // A NaN threshold still gives the fixed text, because the value is not formatted into the
    // message.
    add(EngineError::vad_threshold_out_of_range(std::nanf("")), "VadThresholdOutOfRange",
        "VAD threshold must be between 0.0 and 1.0");
    // An errno-based OsError adds the system text and an "(os error N)" suffix. A custom one (next
    // row) adds only its own text, with no code.
    add(EngineError::file_read_failed("/no/such.wav", OsError::from_errno(2)), "FileReadFailed",
        "Failed to read audio file /no/such.wav: No such file or directory (os error 2)");
    add(EngineError::file_read_failed("a.wav", OsError::custom("short read")), "FileReadFailed",
        "Failed to read audio file a.wav: short read");
    add(EngineError::wav_invalid("missing RIFF header"), "WavInvalid", "invalid WAV file: missing RIFF header");
    add(EngineError::vad_not_configured(), "VadNotConfigured",
        "analysis requires VAD; construct the File with a vad configuration");
    add(EngineError::ort_init_failed(cause("no api")), "OrtInitFailed",
        "vorlume: failed to initialize ONNX Runtime: no api. Either pass ort_library_path when constructing the VAD, "
        "set ORT_DYLIB_PATH to point to a valid ONNX Runtime library, or enable the build option that bundles ONNX "
        "Runtime for zero-config builds.");
    add(EngineError::ort_load_failed("/x/libonnxruntime.so", cause("cannot open")), "OrtLoadFailed",
        "vorlume: failed to load ONNX Runtime from /x/libonnxruntime.so: cannot open" + kOrtTail);
    add(EngineError::ort_path_invalid("libonnxruntime.so", "not a regular file"), "OrtPathInvalid",
        "vorlume: failed to load ONNX Runtime from libonnxruntime.so: not a regular file" + kOrtTail);
    add(EngineError::ort_session_build_failed(cause("c")), "OrtSessionBuildFailed",
        "Failed to create ort session builder: c");
    add(EngineError::ort_threads_config_failed(cause("c")), "OrtThreadsConfigFailed", "Failed to set ort threads: c");
    add(EngineError::vad_model_load_failed("m.onnx", cause("bad")), "VadModelLoadFailed",
        "Failed to load Silero VAD model from m.onnx: bad");
    add(EngineError::model_load_failed("d.onnx", cause("bad")), "ModelLoadFailed",
        "Failed to load model from d.onnx: bad");
    add(EngineError::ort_inference_failed(cause("bad")), "OrtInferenceFailed", "Silero VAD inference failed: bad");
    add(EngineError::ort_tensor_create_failed("input", cause("c")), "OrtTensorCreateFailed",
        "Failed to create input tensor: c");
    add(EngineError::ort_tensor_extract_failed("output", cause("c")), "OrtTensorExtractFailed",
        "Failed to extract output tensor: c");
    // Both process ids are printed in decimal inside the text.
    add(EngineError::fork_after_ort_init(4242, 100000), "ForkAfterOrtInit",
        "ONNX Runtime was initialized in pid 4242 but is being used in pid 100000. Python's fork() start method is "
        "incompatible with ORT initialization. Use multiprocessing.set_start_method('spawn') or construct "
        "Microphone(vad='silero') inside each child process.");
    add(EngineError::onnx_backend_failed("ort", cause("c")), "OnnxBackendFailed", "ONNX backend error from ort: c");
    return c;
}

// EXPECT_STREQ compares name() by content, not by pointer.
TEST(EngineError, EveryVariantHasItsExactMessageAndName) {
    std::set<std::string> names;
    for (const Case& c : all_variants()) {
        EXPECT_EQ(c.error.message(), c.message) << c.name;
        EXPECT_STREQ(c.error.name(), c.name);
        names.insert(c.name);
    }
    // The table above covers every variant.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(EngineError::kKindCount));
}

// kind_name takes the numeric kind. Index 19 is the twentieth distinct name in the table's order,
// and the last index is the final row, so reordering the enum breaks this test.
TEST(EngineError, VariantOrderIsStable) {
    EXPECT_STREQ(EngineError::kind_name(static_cast<Kind>(0)), "SampleRateOutOfRange");
    EXPECT_STREQ(EngineError::kind_name(static_cast<Kind>(19)), "ResamplerUnsupported");
    EXPECT_STREQ(EngineError::kind_name(static_cast<Kind>(EngineError::kKindCount - 1)), "OnnxBackendFailed");
}

TEST(EngineError, NonUtf8PathBytesBecomeReplacementCharacters) {
    const std::string path =
        "/tmp/mod\xff\xfe"
        "el/\xC3\xA9.onnx";
    EXPECT_EQ(EngineError::ort_load_failed(path, cause("x")).message(),
              "vorlume: failed to load ONNX Runtime from /tmp/mod\uFFFD\uFFFDel/\u00E9.onnx: x" + kOrtTail);
    EXPECT_EQ(EngineError::vad_model_load_failed(path, cause("x")).message(),
              "Failed to load Silero VAD model from /tmp/mod\uFFFD\uFFFDel/\u00E9.onnx: x");
}

// A truncated sequence that is otherwise valid, such as F0 9F 98, collapses into one replacement.
// Bytes that can never begin a valid sequence at their position each get their own. For example,
// ED A0 80 (a surrogate) gives three, and F4 90 80 80 (above U+10FFFF) gives four.
TEST(EngineError, LossyUtf8ReplacesMaximalSubparts) {
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"\xF0\x9F\x98", "\uFFFD"},              // truncated 4-byte sequence: one replacement
        {"\xC0\x80", "\uFFFD\uFFFD"},            // overlong lead byte
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF0\x9F\x98\x80", "\U0001F600"},
        {"a\xE2\x82", "a\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
    };
    // On failure the raw input bytes are printed to identify the case.
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(EngineError, ErrorsMoveBetweenThreadsWithTheirPayload) {
    EngineError e = EngineError::model_load_failed("p.onnx", cause("owned"));
    std::string seen;
    // The error is moved into the lambda's capture. The message, with its path and cause text, is
    // then built on the other thread from the moved object. join() runs before seen is read.
    std::thread([&, moved = std::move(e)]() { seen = moved.message(); }).join();
    EXPECT_EQ(seen, "Failed to load model from p.onnx: owned");
}

// A sink that accepts only the first accept writes and refuses every later one.
class RefusingSink final : public TextSink {
public:
    explicit RefusingSink(int accept) : accept_(accept) {}
    // The comparison uses the value before the decrement. With accept 1, the first write returns
    // true and the second returns false.
    bool write(std::string_view) override { return accept_-- > 0; }

private:
    int accept_;
};

class FailingCause final : public ErrorCause {
public:
    // A cause whose writing always reports failure, whatever the sink does.
    bool write_message(TextSink&) const override { return false; }
};

// Three ways to fail. The sink refuses the very first write. The sink accepts only the first
// write, which shows stream_open_failed writes in more than one piece and reports a refused later
// piece. Or the cause itself fails, even with a StringSink that accepts everything.
TEST(EngineError, WriteFailsWhenTheSinkOrTheCauseFails) {
    RefusingSink refuse_all(0);
    EXPECT_FALSE(EngineError::sample_rate_out_of_range().write_message(refuse_all));
    RefusingSink refuse_second(1);
    EXPECT_FALSE(EngineError::stream_open_failed("x").write_message(refuse_second));
    std::string out;
    StringSink sink(out);
    EXPECT_FALSE(EngineError::device_failed(std::make_unique<FailingCause>()).write_message(sink));
}

// Doubles beyond the float range must saturate to signed infinity. In-range values must round as a
// normal float conversion would.
TEST(NarrowToFloat, OutOfRangeDoublesBecomeInfinityNotUndefined) {
    const double max = std::numeric_limits<float>::max();
    EXPECT_EQ(narrow_to_float(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(narrow_to_float(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(narrow_to_float(max), std::numeric_limits<float>::max());
    // Just above the largest float but nearer to it than to infinity.
    EXPECT_EQ(narrow_to_float(max * (1 + 0x1p-30)), std::numeric_limits<float>::max());
    // This value lies exactly halfway between the largest float (0x1.fffffep127) and 2^128.
    // Round-half-to-even picks 2^128, which overflows to infinity.
    EXPECT_EQ(narrow_to_float(0x1.ffffffp127), std::numeric_limits<float>::infinity());
    // NaN stays NaN and is not turned into a number.
    EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
    EXPECT_EQ(narrow_to_float(0.1), 0.1f);
}

}  // namespace
}  // namespace vorlume
