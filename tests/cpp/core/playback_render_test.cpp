// The render callback driven directly: what one device buffer receives for a
// given queue, and what it leaves behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "core/live/speaker.hpp"

namespace vorlume {
namespace {

std::vector<float> ramp(std::size_t n, float first) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t to) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to)};
}

const std::vector<float> kA = ramp(150, 1.0f);      // 1 .. 150
const std::vector<float> kB = ramp(1000, 1001.0f);  // 1001 .. 2000
const std::vector<float> kMarker;

struct Rig {
    std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<std::uint64_t>> drained = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> calls = std::make_shared<std::atomic<std::uint64_t>>(0);
    PlaybackQueueEnds ends = make_playback_queue();
    PlaybackRenderState render{std::move(ends.receiver), playing, drained, calls};

    void queue(std::vector<float> block) { ASSERT_EQ(ends.sender.send(block, *playing), PlaybackQueue::Sent::Queued); }
    std::vector<float> render_n(std::size_t n) {
        std::vector<float> out(n, -7.0f);  // anything left untouched shows
        render.on_output(out);
        return out;
    }
};

struct RenderCase {
    std::string name;
    std::vector<std::vector<float>> before;  // queued and rendered first, while playing
    std::size_t before_n = 0;
    std::vector<std::vector<float>> blocks;  // queued next
    bool playing = true;
    std::size_t n = 0;
    std::vector<float> want_out;
    std::size_t want_pending = 0;
    std::uint64_t want_drained = 0;
    std::size_t want_queued = 0;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class Render : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Render, FillsBufferAndKeepsTail) {
    const RenderCase& c = GetParam();
    Rig rig;
    for (const auto& b : c.before) rig.queue(b);
    if (c.before_n > 0) rig.render_n(c.before_n);
    for (const auto& b : c.blocks) rig.queue(b);
    rig.playing->store(c.playing);

    EXPECT_EQ(rig.render_n(c.n), c.want_out);
    EXPECT_EQ(rig.render.pending_samples(), c.want_pending);
    EXPECT_EQ(rig.drained->load(), c.want_drained);
    EXPECT_EQ(rig.ends.sender.size(), c.want_queued);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Render,
    ::testing::Values(
        // 100 samples pending, then a 1000-sample block into 512.
        RenderCase{"PendingThenSplitBlock",
                   {kA},
                   50,
                   {kB},
                   true,
                   512,
                   concat({slice(kA, 50, 150), slice(kB, 0, 412)}),
                   588,
                   0,
                   0},
        RenderCase{"EmptyGivesZeros", {}, 0, {}, true, 64, std::vector<float>(64, 0.0f), 0, 0, 0},
        RenderCase{"BlocksMarkerBlocks",
                   {},
                   0,
                   {ramp(3, 1.0f), ramp(2, 4.0f), kMarker, ramp(4, 6.0f)},
                   true,
                   16,
                   concat({ramp(9, 1.0f), std::vector<float>(7, 0.0f)}),
                   0,
                   1,
                   0},
        // A block that fills the buffer exactly leaves nothing pending and
        // the marker behind it for the next call.
        RenderCase{"ExactFitStopsBeforeMarker", {}, 0, {ramp(8, 1.0f), kMarker}, true, 8, ramp(8, 1.0f), 0, 0, 1},
        RenderCase{"PendingLongerThanBuffer", {kB}, 10, {ramp(5, 1.0f)}, true, 300, slice(kB, 10, 310), 690, 0, 1},
        // Stopped: pending dropped, queue emptied, markers still counted.
        RenderCase{"StoppedDiscardsAndAcknowledges",
                   {kA},
                   50,
                   {ramp(4, 1.0f), kMarker, ramp(4, 9.0f)},
                   false,
                   32,
                   std::vector<float>(32, 0.0f),
                   0,
                   1,
                   0}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

// A block far longer than a device buffer is played across many calls in
// order, each call continuing where the last one stopped.
TEST(RenderLongBlock, PlaysAcrossCallsInOrder) {
    Rig rig;
    const std::vector<float> block = ramp(10000, 0.0f);
    rig.queue(block);
    rig.queue(ramp(3, 20000.0f));
    std::vector<float> heard;
    for (int i = 0; i < 20; ++i) {
        auto out = rig.render_n(512);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    ASSERT_EQ(heard.size(), 10240u);
    EXPECT_EQ(slice(heard, 0, 10000), block);
    EXPECT_EQ(slice(heard, 10000, 10003), ramp(3, 20000.0f));
    EXPECT_EQ(slice(heard, 10003, 10240), std::vector<float>(237, 0.0f));
}

// A slot keeps its block while it is played: the queue has room for 32
// blocks besides the one whose tail is pending.
TEST(RenderQueue, PendingBlockFreesItsPlaceInTheQueue) {
    Rig rig;
    rig.queue(ramp(10, 0.0f));
    rig.render_n(4);
    ASSERT_EQ(rig.render.pending_samples(), 6u);
    for (int i = 0; i < 32; ++i) rig.queue({static_cast<float>(100 + i)});
    EXPECT_EQ(rig.ends.sender.size(), 32u);
    auto out = rig.render_n(6 + 32);
    EXPECT_EQ(slice(out, 0, 6), ramp(6, 4.0f));
    EXPECT_EQ(slice(out, 6, 38), ramp(32, 100.0f));
}

}  // namespace
}  // namespace vorlume
