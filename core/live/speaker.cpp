#include "core/live/speaker.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "core/audio/stream_error.hpp"

namespace vorlume {

void PlaybackRenderState::drop_pending() noexcept {
    if (pending_.empty()) return;
    pending_ = {};
    receiver_.finish();
}

void PlaybackRenderState::on_output(std::span<float> out) noexcept {
    render_calls_->fetch_add(1, std::memory_order_relaxed);
    if (!playing_->load(std::memory_order_relaxed)) {
        // Stopped (device error or release): discard the audio, but still
        // acknowledge every drain marker so no drain waits for it.
        drop_pending();
        std::span<const float> block;
        while (receiver_.take(block)) {
            if (block.empty()) drained_->fetch_add(1, std::memory_order_relaxed);
            receiver_.finish();
        }
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }

    std::size_t filled = 0;
    if (!pending_.empty()) {
        const std::size_t n = std::min(out.size(), pending_.size());
        std::copy_n(pending_.begin(), n, out.begin());
        filled = n;
        pending_ = pending_.subspan(n);
        if (pending_.empty()) receiver_.finish();
        if (filled == out.size()) return;
    }

    std::span<const float> block;
    while (filled < out.size()) {
        if (!receiver_.take(block)) {
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(filled), out.end(), 0.0f);
            return;
        }
        if (block.empty()) {
            drained_->fetch_add(1, std::memory_order_relaxed);
            receiver_.finish();
            continue;
        }
        const std::size_t n = std::min(out.size() - filled, block.size());
        std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += n;
        if (n < block.size()) {
            pending_ = block.subspan(n);  // out is full; the rest waits for the next call
        } else {
            receiver_.finish();
        }
    }
}

PlaybackStream::PlaybackStream(PlaybackSender sender, std::shared_ptr<std::atomic<bool>> playing,
                               std::shared_ptr<std::atomic<std::uint64_t>> markers_sent,
                               std::shared_ptr<std::atomic<std::uint64_t>> drained,
                               std::shared_ptr<std::atomic<std::uint64_t>> render_calls,
                               std::unique_ptr<backend::Stream> stream, StreamErrorHandler* errors,
                               std::uint16_t channels)
    : sender_(std::move(sender)),
      playing_(std::move(playing)),
      markers_sent_(std::move(markers_sent)),
      drained_(std::move(drained)),
      render_calls_(std::move(render_calls)),
      stream_(std::move(stream)),
      errors_(errors),
      channels_(channels) {}

// Whether the render callback has gone a whole timeout without running,
// counted from the start of the wait or the last call seen.
class PlaybackStream::StallWatch {
public:
    StallWatch(const std::atomic<std::uint64_t>& calls, std::chrono::nanoseconds timeout)
        : calls_(calls), seen_(calls.load(std::memory_order_relaxed)), since_(Clock::now()), timeout_(timeout) {}

    bool stalled() noexcept {
        const std::uint64_t calls = calls_.load(std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        if (calls != seen_) {
            seen_ = calls;
            since_ = now;
            return false;
        }
        tripped_ = now - since_ >= timeout_;
        return tripped_;
    }
    // Whether stalled() ended the wait, and the call count it saw then.
    bool tripped() const noexcept { return tripped_; }
    std::uint64_t seen() const noexcept { return seen_; }

private:
    using Clock = std::chrono::steady_clock;
    const std::atomic<std::uint64_t>& calls_;
    std::uint64_t seen_;
    Clock::time_point since_;
    std::chrono::nanoseconds timeout_;
    bool tripped_ = false;
};

bool PlaybackStream::between_steps(StallWatch& watch, BlockingRegion* region) noexcept {
    // An interruption first: the caller asked to stop waiting, whatever the device does.
    if (region && region->interrupted()) return false;
    return !(playing() && watch.stalled());
}

Result<void> PlaybackStream::ended(const StallWatch& watch) {
    if (watch.tripped()) return fail(stalled(watch));
    return {};  // interrupted
}

EngineError PlaybackStream::stalled(const StallWatch& watch) {
    EngineError error = EngineError::device_failed(std::make_unique<TextCause>(kDeviceStalledText));
    if (stall_reported_at_ != watch.seen()) {
        announce_stream_error(*errors_, error);
        stall_reported_at_ = watch.seen();
    }
    return error;
}

PlaybackQueue::Sent PlaybackStream::send(std::vector<float>& block, StallWatch& watch, BlockingRegion* region) {
    for (;;) {
        const auto sent = sender_.send(block, *playing_, std::chrono::steady_clock::now() + kPlaybackSendStep);
        if (sent != PlaybackQueue::Sent::Full) return sent;
        if (!between_steps(watch, region)) return sent;
    }
}

Result<void> PlaybackStream::write(std::vector<float> samples, BlockingRegion* region) {
    if (samples.empty()) return {};  // an empty block would be a drain marker
    if (!playing()) return fail(EngineError::speaker_stream_closed());
    // Only whole frames are queued: a partial frame waits for the rest of it
    // in the next write, or every later frame would be shifted.
    const std::size_t held = partial_.size();
    const std::size_t rest = (held + samples.size()) % channels_;
    if (held + samples.size() == rest) {
        partial_.insert(partial_.end(), samples.begin(), samples.end());
        return {};
    }
    const auto cut = samples.end() - static_cast<std::ptrdiff_t>(rest);
    std::vector<float> tail(cut, samples.end());
    std::vector<float> block;
    if (held == 0) {
        samples.resize(samples.size() - rest);
        block = std::move(samples);
    } else {
        block.reserve(held + samples.size() - rest);
        block.assign(partial_.begin(), partial_.end());
        block.insert(block.end(), samples.begin(), cut);
        std::vector<float>().swap(samples);
    }
    StallWatch watch(*render_calls_, stall_timeout_);
    switch (send(block, watch, region)) {
        case PlaybackQueue::Sent::Queued: partial_ = std::move(tail); return {};
        case PlaybackQueue::Sent::Full: return ended(watch);  // this write did not happen
        case PlaybackQueue::Sent::Closed:
        case PlaybackQueue::Sent::Stopped: break;
    }
    return fail(EngineError::speaker_stream_closed());
}

Result<void> PlaybackStream::drain(BlockingRegion* region) {
    if (!playing_) return {};  // released
    const std::uint64_t ticket = markers_sent_->fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<float> marker;
    StallWatch watch(*render_calls_, stall_timeout_);
    switch (send(marker, watch, region)) {
        case PlaybackQueue::Sent::Queued: break;
        case PlaybackQueue::Sent::Full:
            // Interrupted or stalled before the marker went out: take the
            // ticket back so the next drain waits for its own marker. Drains
            // come one call at a time.
            markers_sent_->fetch_sub(1, std::memory_order_relaxed);
            return ended(watch);
        case PlaybackQueue::Sent::Closed:
        case PlaybackQueue::Sent::Stopped: return {};  // nothing will take the marker
    }
    while (drained() < ticket) {
        if (!playing()) return {};
        std::this_thread::sleep_for(kDrainPollStep);  // resumes after a signal
        if (drained() >= ticket) break;
        if (!between_steps(watch, region)) return ended(watch);
    }
    // The render callback has handed everything before the marker to the
    // device; a stop now would still cut off what the device holds.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point heard = Clock::now() + stream_->output_latency();
    for (;;) {
        if (!playing()) return {};
        const Clock::time_point now = Clock::now();
        if (now >= heard) return {};
        std::this_thread::sleep_for(std::min<Clock::duration>(kDrainPollStep, heard - now));
        if (!between_steps(watch, region)) return ended(watch);
    }
}

void PlaybackStream::halt() noexcept {
    if (!playing_) return;  // released, or moved from
    playing_->store(false, std::memory_order_relaxed);
    sender_.close();
}

void PlaybackStream::release() noexcept {
    if (!playing_) return;  // released, or moved from
    playing_->store(false, std::memory_order_relaxed);
    stream_.reset();  // no callback after this; the queue's receiving end went with it
    sender_.reset();  // frees what was still queued
    playing_.reset();
    markers_sent_.reset();
    drained_.reset();
    render_calls_.reset();
    errors_ = nullptr;
    std::vector<float>().swap(partial_);  // half a frame cannot be played
}

PlaybackOutcome<void> start_playback(SpeakerBridgeState& state, backend::AudioHost& host) {
    if (state.playback) return std::unexpected(PlaybackFailure(PlaybackAlreadyRunning{}));
    if (state.sample_rate < 1000 || state.sample_rate > 384000)
        return std::unexpected(PlaybackFailure(EngineError::sample_rate_out_of_range()));
    if (state.channels < 1 || state.channels > 32)
        return std::unexpected(PlaybackFailure(EngineError::channels_out_of_range()));

    auto device = select_device(host, backend::Direction::Output, state.device);
    if (!device) return std::unexpected(PlaybackFailure(std::move(device.error())));

    auto [sender, receiver] = make_playback_queue();
    auto playing = std::make_shared<std::atomic<bool>>(true);
    auto markers_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto drained = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto render_calls = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto render = std::make_unique<PlaybackRenderState>(std::move(receiver), playing, drained, render_calls);
    auto errors = std::make_unique<StreamErrorHandler>(StreamErrorSink(playing));
    StreamErrorHandler* error_handler = errors.get();  // lives as long as the device stream

    const backend::OutputConfig config{state.channels, state.sample_rate};
    auto stream = host.open_output(*device, config, std::move(render), std::move(errors));
    if (!stream) return std::unexpected(PlaybackFailure(EngineError::stream_open_failed(stream.error().text())));

    backend::Stream& device_stream = **stream;
    // Owned from here on, so a failed start releases in the usual order.
    PlaybackStream playback(std::move(sender), std::move(playing), std::move(markers_sent), std::move(drained),
                            std::move(render_calls), std::move(*stream), error_handler, state.channels);
    if (auto started = device_stream.start(); !started)
        return std::unexpected(PlaybackFailure(EngineError::stream_start_failed(started.error().text())));
    state.playback.emplace(std::move(playback));
    return {};
}

void stop_playback(SpeakerBridgeState& state) noexcept {
    if (!state.playback) return;
    state.playback->release();
    state.playback.reset();
}

}  // namespace vorlume
