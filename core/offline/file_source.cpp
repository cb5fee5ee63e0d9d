#include "core/offline/file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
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

Result<std::vector<std::uint8_t>> read_whole_file(std::string_view path) {
    if (has_interior_nul(path)) {
        return fail(EngineError::file_read_failed(std::string(path),
                                                  OsError::custom("file name contained an unexpected NUL byte")));
    }
    const std::string c_path(path);
    int fd;
    do {
        fd = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(read_failed(path, errno));
    FileDescriptor file(fd);

    // The reported size sizes the buffer (one byte over, so the end shows
    // without growing); it is only a hint, the file may change while read.
    constexpr std::size_t kStep = 64 * 1024;
    std::size_t initial = kStep;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0) {
        initial = static_cast<std::size_t>(info.st_size) + 1;
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(initial);
    } catch (const std::bad_alloc&) {
        return fail(read_failed(path, ENOMEM));
    } catch (const std::length_error&) {
        return fail(read_failed(path, ENOMEM));
    }
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) bytes.resize(used + std::max(used, kStep));
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(read_failed(path, errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace

Result<WavAudio> read_wav_file(std::string_view path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return fail(std::move(bytes.error()));
    return parse_wav(*bytes);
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
        audio.samples = pcm16_bytes_to_samples(*data);
    } else if (format_tag == kFormatFloat && bits_per_sample == 32) {
        audio.samples = f32_bytes_to_samples(*data);
    } else {
        return fail(EngineError::wav_invalid("unsupported encoding; 16-bit PCM or 32-bit float required"));
    }
    audio.sample_rate = sample_rate;
    audio.channels = channels;
    return audio;
}

// ---------------------------------------------------------------------------

Result<FileSource> FileSource::create(std::vector<float> samples, std::uint32_t input_rate, std::uint16_t channels,
                                      FileConfig config) {
    const std::uint32_t out_rate = config.sample_rate;
    if (out_rate < 1000 || out_rate > 384000) return fail(EngineError::sample_rate_out_of_range());
    if (config.agc_target_db && (*config.agc_target_db < -40 || *config.agc_target_db > -3)) {
        return fail(EngineError::agc_target_out_of_range());
    }
    if (config.limiter_ceiling_db && !(*config.limiter_ceiling_db >= -3.0f && *config.limiter_ceiling_db <= 0.0f)) {
        return fail(EngineError::limiter_ceiling_out_of_range());
    }
    if (config.vad && !(config.vad->threshold >= 0.0f && config.vad->threshold <= 1.0f)) {
        return fail(EngineError::vad_threshold_out_of_range(config.vad->threshold));
    }

    PipelineSettings settings;
    settings.limiter_ceiling_db = config.limiter_ceiling_db;
    if (config.denoise) {
        settings.denoise_model_path = std::move(config.denoise_model_path);
        settings.ort_library_path = std::move(config.ort_library_path);
    }
    settings.agc_target_db = config.agc_target_db;
    settings.dc_removal = config.dc_removal;
    settings.highpass = config.highpass;
    auto pipeline = ConditioningPipeline::build(channels, input_rate, out_rate, settings);
    if (!pipeline) return fail(std::move(pipeline.error()));

    FileSource source;
    if (config.vad && out_rate != 8000 && out_rate != 16000) {
        auto resampler = Resampler::create(out_rate, VAD_RATE);
        if (!resampler) return fail(EngineError::resampler_unsupported(out_rate, VAD_RATE));
        source.vad_resampler_ = std::move(*resampler);
        source.vad_rate_ = VAD_RATE;
    } else if (config.vad) {
        source.vad_rate_ = out_rate;
    } else {
        source.vad_rate_ = VAD_RATE;
    }
    source.samples_ = std::move(samples);
    source.pipeline_ = std::move(*pipeline);
    source.vad_ = std::move(config.vad);
    source.vad_limit_ = 2 * static_cast<std::uint64_t>(std::max(source.vad_rate_, out_rate));
    source.input_rate_ = input_rate;
    source.output_rate_ = out_rate;
    source.vad_holdoff_ms_ = config.vad_holdoff_ms;
    source.channels_ = channels;
    return source;
}

Result<void> FileSource::fill() {
    while (output_.size() < FILE_CHUNK_SAMPLES && !ended_) {
        if (read_pos_ >= samples_.size()) return end_of_input();

        const std::uint64_t block_len =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(channels_) * FILE_BLOCK_FRAMES,
                                    samples_.size() - read_pos_);
        const std::span<const float> block(samples_.data() + read_pos_, static_cast<std::size_t>(block_len));
        read_pos_ += block_len;
        staged_vad_.clear();

        if (!pipeline_) {
            output_.insert(output_.end(), block.begin(), block.end());
            if (vad_) stage_vad(block);
            continue;
        }
        auto processed = pipeline_->process(block);
        if (!processed) return fail(std::move(processed.error()));
        output_.insert(output_.end(), processed->begin(), processed->end());
        if (has_vad_path()) stage_vad(pipeline_->has_conditioning_stages() ? pipeline_->tap() : *processed);
    }
    return {};
}

Result<void> FileSource::end_of_input() {
    staged_vad_.clear();
    if (pipeline_) {
        std::vector<float> flushed;
        if (auto r = pipeline_->flush(flushed); !r) return fail(std::move(r.error()));
        output_.insert(output_.end(), flushed.begin(), flushed.end());
        if (!has_vad_path()) {
            ended_ = true;
            return {};
        }
        const std::span<const float> released = pipeline_->has_conditioning_stages() ? pipeline_->tap() : flushed;
        staged_vad_.assign(released.begin(), released.end());
    } else if (!vad_) {
        ended_ = true;
        return {};
    }
    push_vad_input();
    if (vad_resampler_) {
        scratch_.clear();
        vad_resampler_->flush(scratch_);
        vad_queue_.insert(vad_queue_.end(), scratch_.begin(), scratch_.end());
        trim_vad_queue();
    }
    ended_ = true;
    return {};
}

void FileSource::stage_vad(std::span<const float> samples) {
    staged_vad_.assign(samples.begin(), samples.end());
    push_vad_input();
}

void FileSource::push_vad_input() {
    if (staged_vad_.empty()) return;
    if (vad_resampler_) {
        scratch_.clear();
        vad_resampler_->process(staged_vad_, scratch_);
        vad_queue_.insert(vad_queue_.end(), scratch_.begin(), scratch_.end());
    } else {
        vad_queue_.insert(vad_queue_.end(), staged_vad_.begin(), staged_vad_.end());
    }
    trim_vad_queue();
}

void FileSource::trim_vad_queue() {
    if (vad_queue_.size() > vad_limit_) {
        vad_queue_.erase(vad_queue_.begin(),
                         vad_queue_.begin() + static_cast<std::ptrdiff_t>(vad_queue_.size() - vad_limit_));
    }
}

std::optional<std::vector<float>> FileSource::take_vad_input() {
    if (!has_vad_path()) return std::nullopt;
    std::vector<float> taken(vad_queue_.begin(), vad_queue_.end());
    vad_queue_.clear();
    return taken;
}

std::vector<float> FileSource::take_output(std::size_t max_samples) {
    const std::size_t n = std::min(max_samples, output_.size());
    std::vector<float> taken(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    return taken;
}

}  // namespace vorlume
