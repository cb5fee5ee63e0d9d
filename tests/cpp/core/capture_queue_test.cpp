/*
 * Tests CaptureQueue, a bounded FIFO of sample chunks tagged with sample rate and channel count,
 * and the sender and receiver ends that make_capture_queue splits it into. Offers answer Accepted,
 * Full or Closed, and receives answer Chunk, Empty or Closed; the tests pin down when each
 * appears. Dropping the sender lets the receiver drain what is left before it sees Closed, while
 * dropping the receiver turns later offers into Closed. Timed receives return at once on a past
 * deadline, and a blocked receiver wakes on both an offer and a close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/audio/capture_queue.hpp"

namespace vorlume {
namespace {

using Offer = CaptureQueue::Offer;
using Received = CaptureQueue::Received;
using std::chrono::steady_clock;

// Consecutive values from start, so a chunk's contents reveal which offer it came from.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

TEST(CaptureQueue, BoundedAtCapacityAndFifo) {
    CaptureQueue q(4);
    for (std::size_t i = 0; i < CAPTURE_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(q.offer(ramp(4, static_cast<float>(i * 10)), 48000, 1), Offer::Accepted) << i;
    }
    // A full queue refuses the new chunk instead of replacing an old one, and its size stays at
    // capacity.
    EXPECT_EQ(q.offer(ramp(4, -1), 48000, 1), Offer::Full);
    EXPECT_EQ(q.size(), CAPTURE_QUEUE_CAPACITY);

    CaptureChunk chunk;
    ASSERT_EQ(q.try_receive(chunk), Received::Chunk);
    EXPECT_EQ(chunk.samples, ramp(4, 0));
    EXPECT_EQ(chunk.sample_rate, 48000u);
    EXPECT_EQ(chunk.channels, 1u);
    // One slot free again.
    EXPECT_EQ(q.offer(ramp(3, 1000), 44100, 2), Offer::Accepted);
    for (std::size_t i = 1; i < CAPTURE_QUEUE_CAPACITY; ++i) {
        ASSERT_EQ(q.try_receive(chunk), Received::Chunk);
        EXPECT_EQ(chunk.samples, ramp(4, static_cast<float>(i * 10)));
    }
    ASSERT_EQ(q.try_receive(chunk), Received::Chunk);
    EXPECT_EQ(chunk.samples, ramp(3, 1000));  // a different size keeps its own length
    EXPECT_EQ(chunk.channels, 2u);
    EXPECT_EQ(q.try_receive(chunk), Received::Empty);
}

TEST(CaptureQueue, EmptyChunkIsAChunk) {
    CaptureQueue q(4);
    ASSERT_EQ(q.offer({}, 16000, 1), Offer::Accepted);
    CaptureChunk chunk;
    // Prefilled so the test can see that receiving an empty chunk replaces the old contents.
    chunk.samples = {1, 2, 3};
    ASSERT_EQ(q.try_receive(chunk), Received::Chunk);
    EXPECT_TRUE(chunk.samples.empty());
}

TEST(CaptureQueue, SenderCloseSeenAfterTheLastChunk) {
    auto [sender, receiver] = make_capture_queue(2);
    ASSERT_EQ(sender.offer(ramp(2, 1), 8000, 1), Offer::Accepted);
    { CaptureSender gone = std::move(sender); }
    CaptureChunk chunk;
    EXPECT_EQ(receiver.try_receive(chunk), Received::Chunk);
    EXPECT_EQ(receiver.try_receive(chunk), Received::Closed);
    // Closed comes back at once despite the hour-long deadline.
    EXPECT_EQ(receiver.receive_until(chunk, steady_clock::now() + std::chrono::hours(1)), Received::Closed);
}

TEST(CaptureQueue, ReceiverCloseDropsOffersUncounted) {
    auto ends = make_capture_queue(2);
    CaptureSender sender = std::move(ends.sender);
    { CaptureReceiver gone = std::move(ends.receiver); }
    EXPECT_EQ(sender.offer(ramp(2, 1), 8000, 1), Offer::Closed);
}

TEST(CaptureQueue, TimedReceiveWithPastDeadlineDoesNotWait) {
    CaptureQueue q(2);
    CaptureChunk chunk;
    // A deadline that has already passed returns Empty without blocking.
    EXPECT_EQ(q.receive_until(chunk, steady_clock::now() - std::chrono::seconds(1)), Received::Empty);
    ASSERT_EQ(q.offer(ramp(2, 5), 8000, 1), Offer::Accepted);
    // Stale wake-ups from try_receive never make a chunk appear twice.
    ASSERT_EQ(q.try_receive(chunk), Received::Chunk);
    EXPECT_EQ(q.receive_until(chunk, steady_clock::now()), Received::Empty);
}

// A blocked receiver is woken by an offer and by a close; the wait has no
// deadline so the outcome never depends on timing.
TEST(CaptureQueue, BlockedReceiverWokenByOfferThenClose) {
    auto [sender, receiver] = make_capture_queue(8);
    std::vector<Received> seen;
    std::vector<float> got;
    std::thread reader([&] {
        CaptureChunk chunk;
        chunk.samples.reserve(8);
        for (;;) {
            const Received r = receiver.receive_until(chunk, steady_clock::time_point::max());
            seen.push_back(r);
            if (r != Received::Chunk) break;
            got.insert(got.end(), chunk.samples.begin(), chunk.samples.end());
        }
    });
    // Each offer spins while the queue is full, so all 200 chunks get in and the joined result
    // must equal ramp(1600).
    for (int i = 0; i < 200; ++i) {
        while (sender.offer(ramp(8, static_cast<float>(i * 8)), 48000, 1) == Offer::Full) std::this_thread::yield();
    }
    { CaptureSender gone = std::move(sender); }
    reader.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), Received::Closed);
    EXPECT_EQ(got, ramp(200 * 8, 0));
}

}  // namespace
}  // namespace vorlume
