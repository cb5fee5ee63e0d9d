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
                               std::unique_ptr<backend::Stream> stream)
    : sender_(std::move(sender)),
      playing_(std::move(playing)),
      markers_sent_(std::move(markers_sent)),
      drained_(std::move(drained)),
      stream_(std::move(stream)) {}

Result<void> PlaybackStream::write(std::vector<float> samples) {
    if (samples.empty()) return {};  // an empty block would be a drain marker
    if (!playing()) return fail(EngineError::speaker_stream_closed());
    if (sender_.send(samples, *playing_) != PlaybackQueue::Sent::Queued)
        return fail(EngineError::speaker_stream_closed());
    return {};
}

void PlaybackStream::drain() {
    if (!playing_) return;  // released
    const std::uint64_t ticket = markers_sent_->fetch_add(1, std::memory_order_relaxed) + 1;
    std::vector<float> marker;
    // Closed or stopped while the queue was full: nothing will take the marker.
    if (sender_.send(marker, *playing_) != PlaybackQueue::Sent::Queued) return;
    if (drained() >= ticket) return;
    for (;;) {
        if (!playing()) return;
        std::this_thread::sleep_for(DRAIN_POLL_STEP);  // resumes after a signal
        if (drained() >= ticket) return;
    }
}

void PlaybackStream::release() noexcept {
    if (!playing_) return;  // released, or moved from
    playing_->store(false, std::memory_order_relaxed);
    stream_.reset();  // no callback after this; the queue's receiving end went with it
    sender_.reset();  // frees what was still queued
    playing_.reset();
    markers_sent_.reset();
    drained_.reset();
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
    auto render = std::make_unique<PlaybackRenderState>(std::move(receiver), playing, drained);
    auto errors = std::make_unique<StreamErrorHandler>(StreamErrorSink(playing));

    const backend::OutputConfig config{state.channels, state.sample_rate};
    auto stream = host.open_output(*device, config, std::move(render), std::move(errors));
    if (!stream) return std::unexpected(PlaybackFailure(EngineError::stream_open_failed(stream.error().text())));

    backend::Stream& device_stream = **stream;
    // Owned from here on, so a failed start releases in the usual order.
    PlaybackStream playback(std::move(sender), std::move(playing), std::move(markers_sent), std::move(drained),
                            std::move(*stream));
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
