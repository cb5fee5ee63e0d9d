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
#include "core/audio/playback_queue.hpp"
#include "core/blocking_region.hpp"
#include "core/engine_error.hpp"

namespace vorlume {

inline constexpr std::chrono::milliseconds kDrainPollStep{10};
// A write or drain that has waited this long without one render callback
// gives up on the device: it stopped asking for audio. The stream stays, as
// the device may ask again (a suspended sink, a session switch).
inline constexpr std::chrono::seconds kPlaybackStallTimeout{5};
inline constexpr const char* kDeviceStalledText = "the device stopped requesting audio";

class StreamErrorHandler;

// What the render callback owns. Dropping it closes the queue for senders.
class PlaybackRenderState final : public backend::OutputCallback {
public:
    PlaybackRenderState(PlaybackReceiver receiver, std::shared_ptr<std::atomic<bool>> playing,
                        std::shared_ptr<std::atomic<std::uint64_t>> drained,
                        std::shared_ptr<std::atomic<std::uint64_t>> render_calls)
        : receiver_(std::move(receiver)),
          playing_(std::move(playing)),
          drained_(std::move(drained)),
          render_calls_(std::move(render_calls)) {}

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
    std::shared_ptr<std::atomic<std::uint64_t>> render_calls_;  // every call counts
};

class PlaybackStream {
public:
    // `errors` is the stream's own error callback (owned by `stream`);
    // `channels` samples make a frame (at least 1).
    PlaybackStream(PlaybackSender sender, std::shared_ptr<std::atomic<bool>> playing,
                   std::shared_ptr<std::atomic<std::uint64_t>> markers_sent,
                   std::shared_ptr<std::atomic<std::uint64_t>> drained,
                   std::shared_ptr<std::atomic<std::uint64_t>> render_calls, std::unique_ptr<backend::Stream> stream,
                   StreamErrorHandler* errors, std::uint16_t channels);
    PlaybackStream(PlaybackStream&&) noexcept = default;
    PlaybackStream& operator=(PlaybackStream&&) = delete;
    ~PlaybackStream() { release(); }

    // Queues the samples as one block, waiting while the queue is full; a
    // partial frame at the end is kept back and queued in front of the next
    // write's samples (and dropped at release). Nothing is sent for less
    // than a frame. SpeakerStreamClosed when a device error
    // has stopped playback (also while waiting for room) or the queue is
    // closed; the samples are then dropped. Returns with nothing queued when
    // `region` reports an interruption while waiting for room, and
    // DeviceFailed with nothing queued when the device stalls meanwhile
    // (playback goes on if it comes back).
    Result<void> write(std::vector<float> samples, BlockingRegion* region = nullptr);

    // Returns once the render callback has taken everything queued before
    // the call and the stream's output latency has passed since (so a stop
    // then cuts nothing off), or playback has stopped, or `region` reports an
    // interruption (what is queued plays on). DeviceFailed when the device
    // stalls meanwhile; a marker already sent stays queued and is taken when
    // the device comes back.
    Result<void> drain(BlockingRegion* region = nullptr);

    // Stops the device and frees everything; queued blocks go unplayed. No
    // callback runs afterwards. Idempotent; a released stream refuses writes
    // and drains return at once.
    void release() noexcept;

    // Stops playback at once but frees nothing: waits end, writes are
    // refused and the render callback discards, as after a device error, and
    // the queue is closed. For a caller that cannot release the stream yet
    // because a wait below it still uses it; release() follows later.
    void halt() noexcept;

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
    // How long a wait goes without a render callback before the device is
    // taken for failed; tests shorten it.
    void set_stall_timeout(std::chrono::nanoseconds timeout) noexcept { stall_timeout_ = timeout; }

private:
    class StallWatch;

    // Sends one block (a drain marker when empty), waiting for room in steps.
    PlaybackQueue::Sent send(std::vector<float>& block, StallWatch& watch, BlockingRegion* region);
    // Between two steps of a wait: false when `region` reports an
    // interruption or the device has stalled (the watch then says so).
    bool between_steps(StallWatch& watch, BlockingRegion* region) noexcept;
    // The error that ends a wait on a stalled device; its line is written
    // once per stall, not once per call that waited through it.
    EngineError stalled(const StallWatch& watch);
    // What a write or drain returns when between_steps() ended its wait.
    Result<void> ended(const StallWatch& watch);

    PlaybackSender sender_;
    std::shared_ptr<std::atomic<bool>> playing_;
    std::shared_ptr<std::atomic<std::uint64_t>> markers_sent_;
    std::shared_ptr<std::atomic<std::uint64_t>> drained_;
    std::shared_ptr<std::atomic<std::uint64_t>> render_calls_;
    std::unique_ptr<backend::Stream> stream_;
    StreamErrorHandler* errors_;
    std::size_t channels_;
    std::vector<float> partial_;  // fewer samples than a frame, kept for the next write
    std::chrono::nanoseconds stall_timeout_ = kPlaybackStallTimeout;
    // The render call count at the stall reported last: the same count
    // means the device has not called since, so it is the same stall.
    std::optional<std::uint64_t> stall_reported_at_;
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
