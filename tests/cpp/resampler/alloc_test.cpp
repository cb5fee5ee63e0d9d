// process and flush allocate nothing of their own: with `out` reserved from
// outputs_for / flush_length, no allocation happens at all.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "resampler/polyphase.hpp"

namespace {
// Raised by both replacement forms of operator new; any allocation between the test's two reads,
// from any code in the process, shows as a non-zero difference.
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request still takes one byte from malloc, so a distinct non-null pointer comes
    // back; a failed malloc throws, as operator new must.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void* operator new(std::size_t n, std::align_val_t a) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t al = static_cast<std::size_t>(a);
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: n = 10
    // with alignment 64 gives (10 + 63) / 64 * 64 = 64.
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

TEST(ResamplerAllocation, ProcessAndFlushDoNotAllocate) {
    for (auto [in, out] : {std::pair<std::uint32_t, std::uint32_t>{48000, 16000},
                           {16000, 48000},
                           {44100, 16000},
                           {44100, 48000},
                           {48000, 16001},
                           {5000, 7},
                           {16000, 16000}}) {
        SCOPED_TRACE(testing::Message() << in << " -> " << out);
        auto r = vorlume::Resampler::create(in, out);
        ASSERT_TRUE(r.has_value());
        std::vector<float> x(50000);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
        std::vector<float> y;
        y.reserve(r->outputs_for(x.size()) + r->flush_length() + r->outputs_for(x.size() + 10000));
        const long before = g_allocations.load();
        // Feeds 333 samples at a time: 150 full chunks reach 49,950, and the last call gets the
        // remaining 50.
        for (std::size_t i = 0; i < x.size(); i += 333) {
            r->process(std::span<const float>(x.data() + i, std::min<std::size_t>(333, x.size() - i)), y);
        }
        r->flush(y);
        r->process(x, y);
        EXPECT_EQ(g_allocations.load() - before, 0);
    }
}
