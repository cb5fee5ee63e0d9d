#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/jack_queue.hpp"

namespace vorlume::backend {
namespace {

using namespace std::chrono_literals;

bool negative_failed(int err) { return err < 0; }

// One call that waits (a server that does not answer) holds up the ones
// queued behind it, in the order asked, while whoever asked waits only as
// long as it chooses; once it returns, the rest run.
TEST(JackQueue, CallsRunOneAtATimeInTheOrderAsked) {
    std::vector<std::string> ran;  // the queue's thread only, until it is drained
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::promise<void> drained;
    {
        JackQueue queue;
        auto stream = std::make_shared<JackQueue::Client>();
        auto open = queue.open(stream, [&] { resumed.wait(); ran.push_back("open"); return 0; }, negative_failed);
        auto start = queue.call([&] { ran.push_back("start"); return 0; });
        queue.close(stream, [&] { ran.push_back("close"); }, [&](bool closed) {
            ran.push_back(closed ? "closed" : "kept");
            drained.set_value();
        });
        EXPECT_EQ(open.wait_for(50ms), std::future_status::timeout);
        EXPECT_EQ(start.wait_for(0ms), std::future_status::timeout);
        resume.set_value();
        EXPECT_EQ(start.get(), 0);
        drained.get_future().wait();
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"open", "start", "close", "closed"}));
}

// A client opened before an open that failed is not closed: its server may
// have gone, and that close would crash. A client whose own open failed, or
// that was opened after the failure, is closed as usual.
TEST(JackQueue, NoCloseRunsForAClientOpenedBeforeAFailedOpen) {
    JackQueue queue;
    auto before = std::make_shared<JackQueue::Client>();
    auto failing = std::make_shared<JackQueue::Client>();
    auto after = std::make_shared<JackQueue::Client>();
    EXPECT_EQ(queue.open(before, [] { return 0; }, negative_failed).get(), 0);
    EXPECT_EQ(queue.open(failing, [] { return -5; }, negative_failed).get(), -5);
    EXPECT_EQ(queue.open(after, [] { return 0; }, negative_failed).get(), 0);
    std::vector<std::string> closes;
    std::vector<bool> outcomes;
    std::promise<void> drained;
    queue.close(before, [&] { closes.push_back("before"); }, [&](bool closed) { outcomes.push_back(closed); });
    queue.close(failing, [&] { closes.push_back("failing"); }, [&](bool closed) { outcomes.push_back(closed); });
    queue.close(after, [&] { closes.push_back("after"); }, [&](bool closed) {
        outcomes.push_back(closed);
        drained.set_value();
    });
    drained.get_future().wait();
    EXPECT_EQ(closes, (std::vector<std::string>{"failing", "after"}));
    EXPECT_EQ(outcomes, (std::vector<bool>{false, true, true}));
}

// A close asked before an open runs before it: the open that fails later
// does not keep a client whose close came first.
TEST(JackQueue, AnOpenNeverOvertakesACloseAskedBeforeIt) {
    JackQueue queue;
    auto client = std::make_shared<JackQueue::Client>();
    ASSERT_EQ(queue.open(client, [] { return 0; }, negative_failed).get(), 0);
    std::promise<bool> outcome;
    queue.close(client, [] {}, [&](bool closed) { outcome.set_value(closed); });
    EXPECT_EQ(queue.open(std::make_shared<JackQueue::Client>(), [] { return -1; }, negative_failed).get(), -1);
    EXPECT_TRUE(outcome.get_future().get());
}

}  // namespace
}  // namespace vorlume::backend
