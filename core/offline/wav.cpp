// The WAV reader: RIFF/WAVE files with 16-bit PCM or 32-bit float samples,
// read as a stream that stops at the data chunk.
#include "core/offline/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "core/paths.hpp"
#include "core/samples.hpp"

namespace vorlume {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) | (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

bool has_id(std::span<const std::uint8_t> bytes, std::size_t at, const char (&id)[5]) {
    return std::memcmp(bytes.data() + at, id, 4) == 0;
}

EngineError read_failed(std::string_view path, int code) {
    return EngineError::file_read_failed(std::string(path), OsError::from_errno(code));
}

// Closes on every way out of the read.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The most a RIFF file can hold: its 8-byte header and the 32-bit size after
// it. Nothing beyond is read, so an endless or huge input ends there.
constexpr std::uint64_t kRiffLimit = 8 + std::uint64_t{0xFFFFFFFFu};
constexpr std::size_t kReadStep = 64 * 1024;
// Large reads go in pieces so that a long one stays responsive.
constexpr std::size_t kMaxReadPiece = 16 * 1024 * 1024;

// Sequential reads of the file through a small buffer, so that a walk over
// many small chunks does not cost a system call each; large reads go straight
// to their destination. The size of a regular file answers, without reading,
// whether a chunk fits and where a skip ends.
class WavStream {
public:
    WavStream(int fd, std::string_view path, std::optional<std::uint64_t> known_size, BlockingRegion* region)
        : fd_(fd), path_(path), known_size_(known_size), region_(region), buffer_(kReadStep) {}

    std::uint64_t pos() const { return pos_; }
    const std::optional<std::uint64_t>& known_size() const { return known_size_; }

    // Reads up to `n` bytes; fewer only at the end of the file.
    Result<std::size_t> read(void* dst, std::size_t n) {
        auto capped = cap(n);
        if (!capped) return fail(std::move(capped.error()));
        n = static_cast<std::size_t>(*capped);
        auto* out = static_cast<std::uint8_t*>(dst);
        std::size_t done = take_buffered(out, n);
        while (done < n) {
            if (n - done >= buffer_.size()) {
                auto got = read_fd(out + done, std::min(n - done, kMaxReadPiece));
                if (!got) return fail(std::move(got.error()));
                if (*got == 0) break;
                done += *got;
                pos_ += *got;
                continue;
            }
            auto got = read_fd(buffer_.data(), buffer_.size());
            if (!got) return fail(std::move(got.error()));
            if (*got == 0) break;
            buffered_ = *got;
            next_ = 0;
            done += take_buffered(out + done, n - done);
        }
        return done;
    }

    // Passes over up to `n` bytes; fewer only at the end of the file.
    Result<std::uint64_t> skip(std::uint64_t n) {
        auto capped = cap(n);
        if (!capped) return fail(std::move(capped.error()));
        n = *capped;
        const std::uint64_t from_buffer = std::min<std::uint64_t>(n, buffered_ - next_);
        next_ += static_cast<std::size_t>(from_buffer);
        pos_ += from_buffer;
        std::uint64_t done = from_buffer;
        if (done < n && known_size_) {
            // The file position is the logical one once the buffer is empty.
            const std::uint64_t there = std::min(n - done, *known_size_ > pos_ ? *known_size_ - pos_ : 0);
            if (::lseek(fd_, static_cast<off_t>(pos_ + there), SEEK_SET) >= 0) {
                pos_ += there;
                return done + there;
            }
        }
        while (done < n) {
            auto got = read_fd(buffer_.data(), buffer_.size());
            if (!got) return fail(std::move(got.error()));
            if (*got == 0) break;
            buffered_ = *got;
            next_ = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, buffered_));
            pos_ += next_;
            done += next_;
        }
        return done;
    }

private:
    std::size_t take_buffered(std::uint8_t* out, std::size_t n) {
        const std::size_t taken = std::min(n, buffered_ - next_);
        if (taken) std::memcpy(out, buffer_.data() + next_, taken);
        next_ += taken;
        pos_ += taken;
        return taken;
    }

    // A signal that interrupts the read, or arrives during a long one, ends
    // it when its handler raises.
    Result<std::size_t> read_fd(std::uint8_t* dst, std::size_t n) {
        for (;;) {
            const ssize_t got = ::read(fd_, dst, n);
            if (got < 0 && errno != EINTR) return fail(read_failed(path_, errno));
            if (region_ && (got < 0 || n >= kMaxReadPiece) && region_->interrupted()) {
                return fail(read_failed(path_, EINTR));
            }
            if (got >= 0) return static_cast<std::size_t>(got);
        }
    }

    // A request that would pass the RIFF limit is cut to the end of a file
    // known to stop short of it (the caller then sees the file end); in any
    // other file it is refused.
    Result<std::uint64_t> cap(std::uint64_t n) {
        if (pos_ + n <= kRiffLimit) return n;
        if (known_size_ && *known_size_ <= kRiffLimit) return kRiffLimit - pos_;
        return fail(EngineError::wav_invalid("file goes on past the largest size a RIFF file can hold"));
    }

    int fd_;
    std::string_view path_;
    std::optional<std::uint64_t> known_size_;
    BlockingRegion* region_;
    std::vector<std::uint8_t> buffer_;
    std::size_t buffered_ = 0;  // bytes in `buffer_`
    std::size_t next_ = 0;      // the first of them not yet taken
    std::uint64_t pos_ = 0;     // logical position: bytes taken so far
};

EngineError past_end() { return EngineError::wav_invalid("chunk extends past end of file"); }

struct WavFormat {
    bool seen = false;
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
};

// The checks made once the data chunk is found, in their order; the bytes
// per sample when the encoding is accepted.
Result<std::size_t> check_format(const WavFormat& f) {
    if (!f.seen) return fail(EngineError::wav_invalid("missing fmt chunk"));
    if (f.channels == 0) return fail(EngineError::wav_invalid("channel count is zero"));
    if (f.sample_rate < 1000 || f.sample_rate > 384000) return fail(EngineError::sample_rate_out_of_range());
    if (f.format_tag == kFormatPcm && f.bits_per_sample == 16) return std::size_t{2};
    if (f.format_tag == kFormatFloat && f.bits_per_sample == 32) return std::size_t{4};
    return fail(EngineError::wav_invalid("unsupported encoding; 16-bit PCM or 32-bit float required"));
}

// Decodes a data chunk of `size` bytes straight into the sample buffer: float
// samples are read into it, int16 ones converted from a small buffer. The
// buffer is sized from the chunk when the file is known to hold it, and grows
// with what arrives otherwise.
Result<SampleBuffer> read_samples(WavStream& in, std::uint64_t size, std::size_t width) {
    const std::uint64_t count = size / width;
    SampleBuffer samples(in.known_size() ? count : std::min<std::uint64_t>(count, kReadStep));
    std::vector<std::uint8_t> staging(width == 2 ? kReadStep : 0);
    std::size_t filled = 0;
    while (filled < count) {
        if (filled == samples.size()) samples.resize(std::min<std::uint64_t>(count, 2 * std::uint64_t{filled}));
        const std::size_t room = samples.size() - filled;
        if (width == 4) {
            auto got = in.read(samples.data() + filled, room * 4);
            if (!got) return fail(std::move(got.error()));
            if (*got != room * 4) return fail(past_end());
            filled += room;
        } else {
            const std::size_t want = std::min(room, staging.size() / 2);
            auto got = in.read(staging.data(), want * 2);
            if (!got) return fail(std::move(got.error()));
            if (*got != want * 2) return fail(past_end());
            pcm16_bytes_to_samples(staging.data(), want, samples.data() + filled);
            filled += want;
        }
    }
    // The bytes of a last partial sample still belong to the chunk.
    const std::uint64_t rest = size - count * width;
    auto skipped = in.skip(rest);
    if (!skipped) return fail(std::move(skipped.error()));
    if (*skipped != rest) return fail(past_end());
    return samples;
}

Result<void> skip_chunk(WavStream& in, std::uint64_t size) {
    auto skipped = in.skip(size);
    if (!skipped) return fail(std::move(skipped.error()));
    if (*skipped != size) return fail(past_end());
    return {};
}

// The walk of parse_wav over a stream, with the same results: the header is
// refused as soon as it is read, and nothing after the data chunk is read.
Result<WavAudio> read_wav(WavStream& in) {
    std::uint8_t head[12];
    auto got = in.read(head, sizeof head);
    if (!got) return fail(std::move(got.error()));
    const std::span<const std::uint8_t> head_bytes(head, sizeof head);
    if (*got < 12 || !has_id(head_bytes, 0, "RIFF") || !has_id(head_bytes, 8, "WAVE")) {
        return fail(EngineError::wav_invalid("not a RIFF/WAVE file"));
    }
    std::uint8_t chunk[8];
    got = in.read(chunk, sizeof chunk);
    if (!got) return fail(std::move(got.error()));
    if (*got < 8) return fail(EngineError::wav_invalid("missing fmt chunk"));

    WavFormat format;
    for (;;) {
        const std::span<const std::uint8_t> header(chunk, 8);
        const std::uint64_t size = read_u32(header, 4);
        // Whether the chunk fits comes before its id is looked at.
        if (in.known_size() && in.pos() + size > *in.known_size()) return fail(past_end());
        if (has_id(header, 0, "data")) {
            auto width = check_format(format);
            if (!width) {
                if (auto r = skip_chunk(in, size); !r) return fail(std::move(r.error()));
                return fail(std::move(width.error()));
            }
            auto samples = read_samples(in, size, *width);
            if (!samples) return fail(std::move(samples.error()));
            WavAudio audio;
            audio.samples = std::move(*samples);
            audio.sample_rate = format.sample_rate;
            audio.channels = format.channels;
            return audio;
        }
        if (has_id(header, 0, "fmt ")) {
            std::uint8_t data[16];
            const std::size_t head_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof data));
            got = in.read(data, head_len);
            if (!got) return fail(std::move(got.error()));
            if (*got != head_len) return fail(past_end());
            if (auto r = skip_chunk(in, size - head_len); !r) return fail(std::move(r.error()));
            if (size < 16) return fail(EngineError::wav_invalid("fmt chunk too short"));
            const std::span<const std::uint8_t> fmt(data, sizeof data);
            format.format_tag = read_u16(fmt, 0);
            format.channels = read_u16(fmt, 2);
            format.sample_rate = read_u32(fmt, 4);
            format.bits_per_sample = read_u16(fmt, 14);
            format.seen = true;
        } else if (auto r = skip_chunk(in, size); !r) {
            return fail(std::move(r.error()));
        }
        // Chunks of odd size are followed by one pad byte; fewer than 8
        // bytes after it end the walk without a data chunk.
        if (size & 1) {
            auto pad = in.skip(1);
            if (!pad) return fail(std::move(pad.error()));
            if (*pad != 1) break;
        }
        got = in.read(chunk, sizeof chunk);
        if (!got) return fail(std::move(got.error()));
        if (*got < 8) break;
    }
    if (!format.seen) return fail(EngineError::wav_invalid("missing fmt chunk"));
    return fail(EngineError::wav_invalid("missing data chunk"));
}

}  // namespace

Result<WavAudio> read_wav_file(std::string_view path, BlockingRegion* region) {
    if (has_interior_nul(path)) {
        return fail(EngineError::file_read_failed(std::string(path),
                                                  OsError::custom("file name contained an unexpected NUL byte")));
    }
    const std::string c_path(path);
    int fd;
    int open_errno = 0;
    do {
        fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
        // Saved before the handlers run: one that does not raise may still change errno.
        open_errno = fd < 0 ? errno : 0;
        // Opening a pipe waits for its writer; a signal handler that raises ends that.
        if (open_errno == EINTR && region && region->interrupted()) return fail(read_failed(path, EINTR));
    } while (open_errno == EINTR);
    if (fd < 0) return fail(read_failed(path, open_errno));
    FileDescriptor file(fd);

    // Only a regular file's size is trusted to say where it ends.
    std::optional<std::uint64_t> known_size;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        known_size = static_cast<std::uint64_t>(info.st_size);
    }
    WavStream in(fd, path, known_size, region);
    try {
        return read_wav(in);
    } catch (const std::bad_alloc&) {
        return fail(read_failed(path, ENOMEM));
    } catch (const std::length_error&) {
        return fail(read_failed(path, ENOMEM));
    }
}

Result<WavAudio> parse_wav(std::span<const std::uint8_t> bytes) {
    const std::uint64_t len = bytes.size();
    if (len <= 11 || !has_id(bytes, 0, "RIFF") || !has_id(bytes, 8, "WAVE")) {
        return fail(EngineError::wav_invalid("not a RIFF/WAVE file"));
    }
    if (len < 20) return fail(EngineError::wav_invalid("missing fmt chunk"));

    bool fmt_seen = false;
    std::uint16_t format_tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    std::optional<std::span<const std::uint8_t>> data;

    // Every header read here has its 8 bytes inside the file: the first one
    // because len >= 20, each later one by the test at the end of the loop.
    std::uint64_t header = 12;
    for (;;) {
        const std::uint64_t size = read_u32(bytes, header + 4);
        const std::uint64_t start = header + 8;
        const std::uint64_t end = start + size;
        if (end > len) return fail(EngineError::wav_invalid("chunk extends past end of file"));
        if (has_id(bytes, header, "fmt ")) {
            if (size < 16) return fail(EngineError::wav_invalid("fmt chunk too short"));
            format_tag = read_u16(bytes, start);
            channels = read_u16(bytes, start + 2);
            sample_rate = read_u32(bytes, start + 4);
            bits_per_sample = read_u16(bytes, start + 14);
            fmt_seen = true;
        } else if (has_id(bytes, header, "data")) {
            data = bytes.subspan(start, size);
            break;
        }
        // Chunks of odd size are followed by one pad byte.
        const std::uint64_t next = end + (size & 1);
        if (next + 8 > len) break;
        header = next;
    }

    if (!fmt_seen) return fail(EngineError::wav_invalid("missing fmt chunk"));
    if (!data) return fail(EngineError::wav_invalid("missing data chunk"));
    if (channels == 0) return fail(EngineError::wav_invalid("channel count is zero"));
    if (sample_rate < 1000 || sample_rate > 384000) return fail(EngineError::sample_rate_out_of_range());

    WavAudio audio;
    if (format_tag == kFormatPcm && bits_per_sample == 16) {
        audio.samples.resize(data->size() / 2);
        pcm16_bytes_to_samples(data->data(), audio.samples.size(), audio.samples.data());
    } else if (format_tag == kFormatFloat && bits_per_sample == 32) {
        audio.samples.resize(data->size() / 4);
        if (!audio.samples.empty()) std::memcpy(audio.samples.data(), data->data(), audio.samples.size() * 4);
    } else {
        return fail(EngineError::wav_invalid("unsupported encoding; 16-bit PCM or 32-bit float required"));
    }
    audio.sample_rate = sample_rate;
    audio.channels = channels;
    return audio;
}

}  // namespace vorlume
