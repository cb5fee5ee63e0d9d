// The WAV reader: every refusal with its exact text, the chunk walk (padding,
// ignored chunks, repeated fmt), both encodings, and reading from disk.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/offline/wav.hpp"
#include "ort_test_support.hpp"
#include "wav_samples.hpp"
#include "wav_writer.hpp"

namespace vorlume {
namespace {

using testing::as_bytes;
using testing::fmt_chunk;
using testing::fmt_data;
using testing::le16;
using testing::le32;
using testing::pcm16_data;
using testing::riff;
using testing::wav_chunk;

// Treats the string's bytes as the file image.
Result<WavAudio> parse(const std::string& image) { return parse_wav(as_bytes(image)); }

// Arguments are encoding tag, channels, rate and bits: tag 1 PCM, mono, 16000 Hz, 16 bits.
const std::string kPcmFmt = fmt_chunk(1, 1, 16000, 16);
// Two 16-bit samples, 1 and -1, make a 4-byte data chunk.
const std::string kTwoSamples = wav_chunk("data", pcm16_data(std::vector<std::int16_t>{1, -1}));

struct Case {
    const char* what;
    std::string image;
    // The last test reuses this type for accepted images too and reads only the image there.
    const char* reason;  // WavInvalid reason; nullptr for SampleRateOutOfRange
};

std::vector<Case> refusal_cases() {
    const std::string magic12 = testing::riff_with_size(0, "");
    // Some images break several rules at once, so their expected reason fixes the order of checks.
    // Zero channels wins over a bad encoding, a bad rate wins over 8 bits, and a data chunk before
    // any fmt counts as a missing fmt. A data size of 0xFFFFFFFF is refused rather than read to
    // the end.
    return {
        {"empty", "", "not a RIFF/WAVE file"},
        {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), "not a RIFF/WAVE file"},
        {"RIFX", "RIFX" + le32(4) + "WAVE" + kPcmFmt + kTwoSamples, "not a RIFF/WAVE file"},
        {"WAVX", "RIFF" + le32(4) + "WAVX" + kPcmFmt + kTwoSamples, "not a RIFF/WAVE file"},
        {"lower-case riff", "riff" + le32(4) + "WAVE" + kPcmFmt + kTwoSamples, "not a RIFF/WAVE file"},
        {"12 bytes", magic12, "missing fmt chunk"},
        {"19 bytes", magic12 + std::string("fmt \x10\0\0", 7), "missing fmt chunk"},
        {"data before fmt", riff(kTwoSamples + kPcmFmt), "missing fmt chunk"},
        {"only other chunks", riff(wav_chunk("LIST", "abcd") + "12345"), "missing fmt chunk"},
        {"fmt then end", riff(kPcmFmt), "missing data chunk"},
        {"fmt then 7 bytes", riff(kPcmFmt + std::string("data\0\0\0", 7)), "missing data chunk"},
        {"fmt and a short tail after a skipped chunk", riff(kPcmFmt + wav_chunk("junk", "xy") + "dat"),
         "missing data chunk"},
        {"streamed data size",
         riff(kPcmFmt + testing::wav_chunk_with_size("data", 0xFFFFFFFFu, pcm16_data(std::vector<std::int16_t>{1, 2}))),
         "chunk extends past end of file"},
        {"data one byte short", riff(kPcmFmt + testing::wav_chunk_with_size("data", 5, "abcd")),
         "chunk extends past end of file"},
        {"oversized chunk before valid ones",
         riff(testing::wav_chunk_with_size("junk", 1000, "") + kPcmFmt + kTwoSamples),
         "chunk extends past end of file"},
        {"oversized fmt", riff(testing::wav_chunk_with_size("fmt ", 17, fmt_data(1, 1, 16000, 16))),
         "chunk extends past end of file"},
        {"fmt 15 bytes", riff(wav_chunk("fmt ", fmt_data(1, 1, 16000, 16).substr(0, 15)) + kTwoSamples),
         "fmt chunk too short"},
        {"fmt 0 bytes", riff(wav_chunk("fmt ", "") + kTwoSamples), "fmt chunk too short"},
        {"zero channels", riff(fmt_chunk(1, 0, 16000, 16) + kTwoSamples), "channel count is zero"},
        {"zero channels before encoding", riff(fmt_chunk(7, 0, 500, 8) + kTwoSamples), "channel count is zero"},
        {"rate 999 with 8 bits", riff(fmt_chunk(1, 1, 999, 8) + kTwoSamples), nullptr},
        {"rate 384001", riff(fmt_chunk(1, 1, 384001, 16) + kTwoSamples), nullptr},
        {"rate 0", riff(fmt_chunk(3, 2, 0, 32) + kTwoSamples), nullptr},
        {"8-bit PCM", riff(fmt_chunk(1, 1, 16000, 8) + kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
        {"24-bit PCM", riff(fmt_chunk(1, 1, 16000, 24) + kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
        {"32-bit PCM", riff(fmt_chunk(1, 1, 16000, 32) + kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
        {"16-bit float", riff(fmt_chunk(3, 1, 16000, 16) + kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
        {"64-bit float", riff(fmt_chunk(3, 1, 16000, 64) + kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
        {"tag 0", riff(fmt_chunk(0, 1, 16000, 16) + kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
        // Extensible: cbSize 22, valid bits 16, channel mask, PCM sub-format GUID.
        {"extensible PCM",
         riff(wav_chunk("fmt ", fmt_data(0xFFFE, 1, 16000, 16) + le16(22) + le16(16) + le32(4) +
                                    std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa"
                                                "\x00\x38\x9b\x71",
                                                16)) +
              kTwoSamples),
         "unsupported encoding; 16-bit PCM or 32-bit float required"},
    };
}

TEST(WavReader, RefusalsCarryTheirExactTexts) {
    for (const Case& c : refusal_cases()) {
        SCOPED_TRACE(c.what);
        // Every case must be refused; the reason decides which kind and text are expected.
        auto r = parse(c.image);
        ASSERT_FALSE(r.has_value());
        if (c.reason == nullptr) {
            EXPECT_EQ(r.error().kind(), EngineError::Kind::SampleRateOutOfRange);
            EXPECT_EQ(r.error().message(), "sample rate must be between 1000 and 384000");
        } else {
            EXPECT_EQ(r.error().kind(), EngineError::Kind::WavInvalid);
            EXPECT_STREQ(r.error().fixed_text(), c.reason);
            // The full message is the fixed reason behind a common prefix.
            EXPECT_EQ(r.error().message(), std::string("invalid WAV file: ") + c.reason);
        }
    }
}

TEST(WavReader, Pcm16DecodesExactly) {
    // The extremes and zero test the scaling: each value is divided by 32768.
    const std::vector<std::int16_t> values{-32768, -1, 0, 1, 16384, 32767};
    auto r = parse(testing::pcm16_wav(22050, 1, values));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->sample_rate, 22050u);
    EXPECT_EQ(r->channels, 1u);
    // -32768 maps exactly to -1.0 and 16384 to 0.5, while 32767 stays just below 1.0.
    const std::vector<float> expected{-1.0f, -1.0f / 32768.0f, 0.0f, 1.0f / 32768.0f, 0.5f, 32767.0f / 32768.0f};
    EXPECT_EQ(r->samples, expected);
}

TEST(WavReader, FloatIsTakenUnchangedIncludingNonFinite) {
    const std::vector<float> values{0.25f,
                                    -2.5f,
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    -0.0f,
                                    std::bit_cast<float>(0x7fc01234u)};
    auto r = parse(testing::f32_wav(48000, 1, values));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->samples.size(), values.size());
    // Compared as bit patterns, because NaN never equals itself and -0.0 equals 0.0; this shows
    // the NaN payload and the sign of zero survive unchanged.
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(r->samples[i]), std::bit_cast<std::uint32_t>(values[i])) << i;
    }
}

TEST(WavReader, PartialTrailingSamplesAreIgnored) {
    // 5 bytes of 16-bit data: 2 samples; 10 bytes of float data: 2 samples.
    auto pcm = parse(riff(kPcmFmt + wav_chunk("data", pcm16_data(std::vector<std::int16_t>{100, -100}) + "\x7f")));
    ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
    EXPECT_EQ(pcm->samples, (std::vector<float>{100.0f / 32768.0f, -100.0f / 32768.0f}));

    const std::vector<float> two{0.5f, -0.75f};
    auto flt = parse(riff(fmt_chunk(3, 1, 16000, 32) + wav_chunk("data", testing::f32_data(two) + "ab")));
    ASSERT_TRUE(flt.has_value()) << flt.error().message();
    EXPECT_EQ(flt->samples, two);
}

TEST(WavReader, RiffSizeIsIgnored) {
    // The size field in the RIFF header has no effect: 0, 1 and the maximum all parse the same two
    // samples.
    for (const std::uint32_t size : {0u, 1u, 0xFFFFFFFFu}) {
        auto r = parse(testing::riff_with_size(size, kPcmFmt + kTwoSamples));
        ASSERT_TRUE(r.has_value()) << size << ": " << r.error().message();
        EXPECT_EQ(r->samples.size(), 2u);
    }
}

TEST(WavReader, OddChunksAreFollowedByAPadByte) {
    // "LIST" of 3 bytes, a pad byte, then fmt and data.
    auto padded = parse(riff(wav_chunk("LIST", "abc") + kPcmFmt + kTwoSamples));
    ASSERT_TRUE(padded.has_value()) << padded.error().message();
    EXPECT_EQ(padded->samples, (std::vector<float>{1.0f / 32768.0f, -1.0f / 32768.0f}));

    // Without the pad byte the next header is read one byte early: "mt \x10"
    // with a size made of fmt's size and tag bytes, far past the end.
    auto unpadded = parse(riff(wav_chunk("LIST", "abc", false) + kPcmFmt + kTwoSamples));
    ASSERT_FALSE(unpadded.has_value());
    EXPECT_STREQ(unpadded.error().fixed_text(), "chunk extends past end of file");

    // An odd fmt chunk (17 bytes) is padded too.
    auto odd_fmt = parse(riff(wav_chunk("fmt ", fmt_data(1, 1, 8000, 16, 1)) + kTwoSamples));
    ASSERT_TRUE(odd_fmt.has_value()) << odd_fmt.error().message();
    EXPECT_EQ(odd_fmt->sample_rate, 8000u);
}

TEST(WavReader, ChunkWalk) {
    // The second fmt before the data chunk wins.
    auto second = parse(riff(fmt_chunk(7, 3, 500, 8) + fmt_chunk(3, 2, 44100, 32) +
                             wav_chunk("data", testing::f32_data(std::vector<float>{0.5f, -0.5f}))));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(second->sample_rate, 44100u);
    EXPECT_EQ(second->channels, 2u);
    EXPECT_EQ(second->samples, (std::vector<float>{0.5f, -0.5f}));

    // Everything after the data chunk is ignored, a broken fmt included.
    auto after = parse(
        riff(kPcmFmt + kTwoSamples + fmt_chunk(1, 0, 5, 8) + testing::wav_chunk_with_size("junk", 0xFFFFFFF0u, "")));
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_EQ(after->channels, 1u);
    EXPECT_EQ(after->samples.size(), 2u);

    // An empty data chunk whose header is the file's last 8 bytes.
    auto empty = parse(riff(kPcmFmt + wav_chunk("data", "")));
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_TRUE(empty->samples.empty());

    // Unknown chunks, and fmt chunks of 16 and 40 bytes, are accepted.
    for (const std::size_t extension : {0u, 24u}) {
        auto r = parse(riff(wav_chunk("LIST", "INFOxxxx") + wav_chunk("fmt ", fmt_data(1, 1, 16000, 16, extension)) +
                            wav_chunk("fact", le32(2)) + kTwoSamples));
        ASSERT_TRUE(r.has_value()) << extension << ": " << r.error().message();
        EXPECT_EQ(r->samples.size(), 2u);
    }
}

TEST(WavReader, RateBoundsAreInclusive) {
    for (const std::uint32_t rate : {1000u, 384000u}) {
        auto r = parse(riff(fmt_chunk(1, 1, rate, 16) + kTwoSamples));
        ASSERT_TRUE(r.has_value()) << rate << ": " << r.error().message();
        EXPECT_EQ(r->sample_rate, rate);
    }
}

TEST(WavReader, ChannelsStayInterleavedAndUnchecked) {
    // Five samples are not a whole number of stereo frames, yet the reader neither refuses nor
    // trims them.
    const std::vector<std::int16_t> stereo{1, 2, 3, 4, 5};  // not a whole number of frames
    auto r = parse(testing::pcm16_wav(8000, 2, stereo));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->channels, 2u);
    ASSERT_EQ(r->samples.size(), 5u);
    for (std::size_t i = 0; i < stereo.size(); ++i) EXPECT_EQ(r->samples[i], stereo[i] / 32768.0f);

    // The largest 16-bit channel count passes unchecked.
    auto many = parse(testing::pcm16_wav(8000, 65535, stereo));
    ASSERT_TRUE(many.has_value()) << many.error().message();
    EXPECT_EQ(many->channels, 65535u);
}

// ---------------------------------------------------------------------------
// From disk

TEST(WavFile, ReadsTheWholeFile) {
    testing::TempDir dir;
    std::vector<std::int16_t> values(100000);  // larger than one read step
    // i * 7919 wraps into the int16 range, giving varied values across the file.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>(i * 7919);
    const auto path = dir / "long.wav";
    testing::write_bytes(path, testing::pcm16_wav(16000, 1, values));
    auto r = read_wav_file(path.string());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->samples.size(), values.size());
    // Spot checks every 997th sample plus the last, which shows the tail of the file was read.
    for (std::size_t i = 0; i < values.size(); i += 997) EXPECT_EQ(r->samples[i], values[i] / 32768.0f) << i;
    EXPECT_EQ(r->samples.back(), values.back() / 32768.0f);
}

TEST(WavFile, FixtureMatchesTheTestReader) {
    for (const char* name : {"speech_16000.wav", "speech_8000.wav"}) {
        SCOPED_TRACE(name);
        const auto path = testing::fixture(name);
        VORLUME_REQUIRE_FILE(path);
        std::uint32_t rate = 0;
        // The test helper's decoding is the reference; the two readers must agree on every sample.
        const std::vector<float> expected = testing::read_mono_wav(path, rate);
        auto r = read_wav_file(path.string());
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->sample_rate, rate);
        EXPECT_EQ(r->channels, 1u);
        EXPECT_EQ(r->samples, expected);
        EXPECT_FALSE(expected.empty());
    }
}

TEST(WavFile, ReadsPastAMissingSizeHint) {
    // A FIFO reports no size; the reader must still take everything.
    testing::TempDir dir;
    const auto path = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    // 50000 floats make a stream too long to arrive in a single read.
    std::vector<float> values(50000);
    // Multiples of 0.25 are exact in float, so exact equality is the right check.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.25f;
    const std::string image = testing::f32_wav(8000, 1, values);
    // Opening a FIFO for reading blocks until a writer opens it, so the writer runs on its own
    // thread.
    std::thread writer([&] { testing::write_bytes(path, image); });
    auto r = read_wav_file(path.string());
    writer.join();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->samples, values);
}

TEST(WavFile, ReadFailuresCarryTheOsError) {
    testing::TempDir dir;
    const std::string missing = (dir / "absent.wav").string();
    auto r = read_wav_file(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::FileReadFailed);
    EXPECT_EQ(r.error().path(), missing);
    EXPECT_EQ(r.error().os_error().code, ENOENT);
    // The OS error text and number follow the path in the message.
    EXPECT_EQ(r.error().message(), "Failed to read audio file " + missing + ": No such file or directory (os error 2)");

    // Opening a directory succeeds; reading it fails.
    const std::string directory = dir.path().string();
    auto d = read_wav_file(directory);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), EngineError::Kind::FileReadFailed);
    EXPECT_EQ(d.error().message(), "Failed to read audio file " + directory + ": Is a directory (os error 21)");
}

TEST(WavFile, PathWithNulNeverReachesOpen) {
    testing::TempDir dir;
    const auto real = dir / "real.wav";
    testing::write_bytes(real, testing::pcm16_wav(16000, 1, std::vector<std::int16_t>{1}));
    // The part before the NUL names a readable file; it must not be read.
    const std::string path = real.string() + std::string("\0.bak", 5);
    auto r = read_wav_file(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), EngineError::Kind::FileReadFailed);
    EXPECT_EQ(r.error().path(), path);
    // The NUL is caught before any system call, so the error has no OS code.
    EXPECT_FALSE(r.error().os_error().has_code);
    EXPECT_EQ(r.error().message(), "Failed to read audio file " + real.string() + std::string("\0.bak", 5) +
                                       ": file name contained an unexpected NUL byte");
}

TEST(WavFile, ParseErrorsPassThrough) {
    testing::TempDir dir;
    const auto path = dir / "bad.wav";
    // A fmt chunk with no data.
    testing::write_bytes(path, riff(kPcmFmt));
    auto r = read_wav_file(path.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid WAV file: missing data chunk");
}

// The file is read as a stream, not parsed as a whole image: every image,
// refused or accepted, must give from a file and from a pipe exactly what
// parse_wav gives for it.
TEST(WavFile, ReadsEveryImageAsParseWouldFromAFileAndAPipe) {
    // The reason field is not consulted here; only the image matters, compared against parse's own
    // result.
    std::vector<Case> cases = refusal_cases();
    const std::vector<float> stereo{0.25f, -0.5f, std::numeric_limits<float>::infinity(), -0.0f, 1e-40f};
    const std::vector<std::int16_t> pcm{-32768, 32767, 7, -7, 1};
    cases.push_back({"pcm", testing::pcm16_wav(16000, 1, pcm), nullptr});
    cases.push_back({"float stereo, odd count", testing::f32_wav(48000, 2, stereo), nullptr});
    // Three data bytes give one 16-bit sample and one ignored byte.
    cases.push_back({"odd data size", riff(kPcmFmt + wav_chunk("data", "\x01\x02\x03")), nullptr});
    cases.push_back({"float with 3 trailing bytes",
                     riff(fmt_chunk(3, 1, 8000, 32) + wav_chunk("data", testing::f32_data(stereo) + "xyz")), nullptr});
    cases.push_back(
        {"padded chunk, fmt 40, two fmts, tail",
         riff(wav_chunk("junk", "abc") + fmt_chunk(1, 3, 22050, 8) +
              wav_chunk("fmt ", fmt_data(1, 2, 44100, 16) + std::string(24, 'e')) + kTwoSamples + kPcmFmt + "trailing"),
         nullptr});
    cases.push_back({"empty data at the end", riff(kPcmFmt + wav_chunk("data", "")), nullptr});
    // The image ends on an odd chunk with no pad byte; only parity with parse is required,
    // whatever the outcome.
    cases.push_back({"pad byte missing", riff(kPcmFmt + wav_chunk("junk", "abc", false)), nullptr});
    testing::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto expected = parse(c.image);
        // Each case gets its own file and FIFO name, since a FIFO cannot be created twice at one
        // path.
        const auto file = dir / ("f" + std::to_string(n));
        testing::write_bytes(file, c.image);
        const auto pipe = dir / ("p" + std::to_string(n++));
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
        std::thread writer([&] { testing::write_bytes(pipe, c.image); });
        // Read before joining, because the writer's open blocks until this reader opens the FIFO.
        const auto from_pipe = read_wav_file(pipe.string());
        writer.join();
        const auto from_file = read_wav_file(file.string());
        for (const auto* r : {&from_pipe, &from_file}) {
            ASSERT_EQ(r->has_value(), expected.has_value()) << (r->has_value() ? "" : r->error().message());
            if (!expected) {
                EXPECT_EQ(r->error().kind(), expected.error().kind());
                EXPECT_EQ(r->error().message(), expected.error().message());
                continue;
            }
            EXPECT_EQ((*r)->sample_rate, expected->sample_rate);
            EXPECT_EQ((*r)->channels, expected->channels);
            ASSERT_EQ((*r)->samples.size(), expected->samples.size());
            // Bitwise comparison, so the infinity, -0.0 and subnormal 1e-40f in the stereo case
            // must match exactly.
            for (std::size_t i = 0; i < expected->samples.size(); ++i) {
                EXPECT_EQ(std::bit_cast<std::uint32_t>((*r)->samples[i]),
                          std::bit_cast<std::uint32_t>(expected->samples[i]))
                    << i;
            }
        }
    }
}

// Counts the questions and answers them as a raised handler would.
class CountingRegion final : public BlockingRegion {
public:
    // The answer is fixed for the object's life; leave and enter do nothing.
    explicit CountingRegion(bool answer) : answer_(answer) {}
    void leave() override {}
    void enter() override {}
    bool interrupted() override {
        // Atomic because the reader thread increments it while the test thread polls it.
        asked.fetch_add(1);
        return answer_;
    }
    std::atomic<int> asked{0};

private:
    bool answer_;
};

// A handler must be installed because the default action for SIGUSR1 ends the process; doing
// nothing lets the signal interrupt the blocked open.
void no_op_handler(int) {}

// A pipe without a writer blocks the open. A signal interrupts it (the
// handler is installed without SA_RESTART, as Python installs its own): the
// open ends when the region says so, and waits on when it does not.
TEST(WavFile, InterruptedOpenOfAPipeEndsWhenTheRegionSaysSo) {
    // Zero-initialised, so sa_flags lacks SA_RESTART and an interrupted open returns EINTR instead
    // of restarting.
    struct sigaction action {};
    action.sa_handler = no_op_handler;
    struct sigaction saved {};
    // The previous disposition is kept and restored after both runs.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
    testing::TempDir dir;
    const auto path = dir / "pipe.wav";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    const std::string image = testing::pcm16_wav(16000, 1, std::vector<std::int16_t>{5, -5});
    // With true the read must end with EINTR; with false it must keep waiting and succeed once a
    // writer appears.
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        CountingRegion region(answer);
        std::atomic<bool> done{false};
        std::optional<Result<WavAudio>> result;
        std::thread reader([&] {
            // Without a writer on the FIFO, this open blocks until a signal arrives or a writer
            // opens it.
            result.emplace(read_wav_file(path.string(), &region));
            done = true;
        });
        // Signal until the reader has been interrupted at least once.
        while (region.asked.load() == 0) {
            ::pthread_kill(reader.native_handle(), SIGUSR1);
            // Signals are repeated because one sent before the reader blocks in open interrupts
            // nothing.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!answer) {
            // After the region has said no, the reader must still be blocked 100 ms later.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(done.load());  // still waiting for a writer
            // Opening the FIFO for writing releases the reader's open, so the read completes with
            // the two samples.
            testing::write_bytes(path, image);
        }
        reader.join();
        ASSERT_TRUE(result.has_value());
        if (answer) {
            ASSERT_FALSE(result->has_value());
            EXPECT_EQ((*result).error().kind(), EngineError::Kind::FileReadFailed);
            // Giving up reports the interruption as the OS error EINTR.
            EXPECT_EQ((*result).error().os_error().code, EINTR);
        } else {
            ASSERT_TRUE(result->has_value()) << (*result).error().message();
            EXPECT_EQ((**result).samples, (std::vector<float>{5 / 32768.0f, -5 / 32768.0f}));
        }
    }
    ::sigaction(SIGUSR1, &saved, nullptr);
}

}  // namespace
}  // namespace vorlume
