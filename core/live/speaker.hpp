// Playback: the speaker bridge record, the running playback stream, its
// render callback, and start, write, drain and release.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/audio/backend.hpp"
#include "core/audio/devices.hpp"
#include "core/engine_error.hpp"
#include "core/audio/playback_queue.hpp"

namespace vorlume {

inline constexpr std::chrono::milliseconds DRAIN_POLL_STEP{10};

// What the render callback owns. Dropping it closes the queue for senders.
class PlaybackRenderState final : public backend::OutputCallback {
public:
    PlaybackRenderState(PlaybackReceiver receiver, std::shared_ptr<std::atomic<bool>> playing,
                        std::shared_ptr<std::atomic<std::uint64_t>> drained)
        : receiver_(std::move(receiver)), playing_(std::move(playing)), drained_(std::move(drained)) {}

    // Device thread: no lock, no wait, no allocation; fills all of `out`.
    void on_output(std::span<float> out) noexcept override;

    // Samples of the current block not yet rendered.
    std::size_t pending_samples() const noexcept { return pending_.size(); }

private:
    void drop_pending() noexcept;

    PlaybackReceiver receiver_;
    // The unrendered tail of the block taken last; the block stays in its
    // queue slot until it is finished, so nothing is copied or moved. Empty
    // exactly when no block is out.
    std::span<const float> pending_;
    std::shared_ptr<std::atomic<bool>> playing_;
    std::shared_ptr<std::atomic<std::uint64_t>> drained_;
};

class PlaybackStream {
public:
    PlaybackStream(PlaybackSender sender, std::shared_ptr<std::atomic<bool>> playing,
                   std::shared_ptr<std::atomic<std::uint64_t>> markers_sent,
                   std::shared_ptr<std::atomic<std::uint64_t>> drained, std::unique_ptr<backend::Stream> stream);
    PlaybackStream(PlaybackStream&&) noexcept = default;
    PlaybackStream& operator=(PlaybackStream&&) = delete;
    ~PlaybackStream() { release(); }

    // Queues the samples as one block, waiting while the queue is full.
    // Nothing is sent for no samples. SpeakerStreamClosed when a device error
    // has stopped playback (also while waiting for room) or the queue is
    // closed; the samples are then dropped.
    Result<void> write(std::vector<float> samples);

    // Returns once the render callback has taken everything queued before
    // the call, or playback has stopped.
    void drain();

    // Stops the device and frees everything; queued blocks go unplayed. No
    // callback runs afterwards. Idempotent; a released stream refuses writes
    // and drains return at once.
    void release() noexcept;

    bool playing() const noexcept { return playing_ && playing_->load(std::memory_order_relaxed); }
    // Zero or false once released.
    std::uint64_t markers_sent() const noexcept {
        return markers_sent_ ? markers_sent_->load(std::memory_order_relaxed) : 0;
    }
    std::uint64_t drained() const noexcept { return drained_ ? drained_->load(std::memory_order_relaxed) : 0; }
    // Blocks waiting in the queue, and whether a sender waits for room.
    std::size_t queued_blocks() const noexcept { return sender_ ? sender_.size() : 0; }
    bool sender_waiting() const noexcept { return sender_ && sender_.waiting(); }
    std::weak_ptr<const PlaybackQueue> observe_queue() const { return sender_.observe(); }

private:
    PlaybackSender sender_;
    std::shared_ptr<std::atomic<bool>> playing_;
    std::shared_ptr<std::atomic<std::uint64_t>> markers_sent_;
    std::shared_ptr<std::atomic<std::uint64_t>> drained_;
    std::unique_ptr<backend::Stream> stream_;
};

struct SpeakerBridgeState {
    DeviceSelector device;
    std::uint32_t sample_rate = 0;  // checked only at start
    std::uint16_t channels = 0;     // checked only at start
    std::optional<PlaybackStream> playback;
    bool float32 = false;
};

// Raised by the bridges with a text of their own rather than as an EngineError.
struct PlaybackAlreadyRunning {
    static constexpr const char* kText = "output is already running";
};
using PlaybackFailure = std::variant<EngineError, PlaybackAlreadyRunning>;

template <typename T>
using PlaybackOutcome = std::expected<T, PlaybackFailure>;

// Checks the ranges, selects and opens the output device, starts it and
// fills the playback slot. On failure the record is left as it was.
PlaybackOutcome<void> start_playback(SpeakerBridgeState& state, backend::AudioHost& host = backend::system_host());

// Releases the stream in the slot, if any, and empties the slot.
void stop_playback(SpeakerBridgeState& state) noexcept;

// True while the slot holds a stream, also after a device error.
inline bool is_playing(const SpeakerBridgeState& state) noexcept { return state.playback.has_value(); }

}  // namespace vorlume
