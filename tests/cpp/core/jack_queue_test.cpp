#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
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
        JackQueue queue([] { return true; });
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

// The server's side of the rule, set by the test: whether a server listens
// when the queue asks, right after a failed open.
struct Server {
    std::atomic<bool> listening{true};
};

// One step of a case: open a client (by name) that succeeds or fails, with the
// server listening or not from then on; record a shutdown for a client; or
// close a client and note whether its close ran.
struct Step {
    enum Kind { Open, FailedOpen, Shutdown, Close } kind;
    std::string client;
    bool listening = true;  // Open, FailedOpen: the server from this step on
};

struct RuleCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> closed;  // the clients whose close ran, in order
    std::vector<std::string> kept;
};

class JackQueueRule : public testing::TestWithParam<RuleCase> {};

// A close is skipped only where an open has run since the client's own and
// its server may have gone since: a shutdown was recorded for it, or a failed
// open after it found nothing listening (for good, even once a server listens
// there again). A server that refuses an open, live, keeps nothing.
TEST_P(JackQueueRule, AClientIsKeptOnlyWhereItsServerMayHaveGoneAndAnOpenRanSince) {
    Server server;
    JackQueue queue([&server] { return server.listening.load(); });
    std::map<std::string, std::shared_ptr<JackQueue::Client>> clients;
    std::vector<std::string> closed, kept;  // the queue's thread only, until its close is waited for
    auto client = [&](const std::string& name) -> std::shared_ptr<JackQueue::Client>& {
        auto& c = clients[name];
        if (!c) c = std::make_shared<JackQueue::Client>();
        return c;
    };
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::Open:
            case Step::FailedOpen: {
                const int code = step.kind == Step::Open ? 0 : -5;
                const bool listening = step.listening;
                EXPECT_EQ(queue.open(client(step.client), [&server, code, listening] {
                    server.listening = listening;
                    return code;
                }, negative_failed).get(), code);
                break;
            }
            case Step::Shutdown: client(step.client)->record_shutdown(); break;
            case Step::Close: {
                std::promise<void> done;
                const std::string name = step.client;
                queue.close(client(name), [&, name] { closed.push_back(name); }, [&, name](bool ran) {
                    if (!ran) kept.push_back(name);
                    done.set_value();
                });
                done.get_future().wait();
                break;
            }
        }
    }
    EXPECT_EQ(closed, GetParam().closed);
    EXPECT_EQ(kept, GetParam().kept);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, JackQueueRule,
    testing::Values(
        RuleCase{"AFailedOpenTheServerThere",
                 {{S::Open, "earlier"}, {S::FailedOpen, "refused", true}, {S::Close, "earlier"},
                  {S::Close, "refused"}},
                 {"earlier", "refused"}, {}},
        RuleCase{"AFailedOpenNothingListeningThenListeningAgainByTheClose",
                 {{S::Open, "earlier"}, {S::FailedOpen, "failing", false}, {S::Open, "later", true},
                  {S::Close, "earlier"}, {S::Close, "failing"}, {S::Close, "later"}},
                 {"failing", "later"}, {"earlier"}},
        RuleCase{"AShutdownRecordedThenAnOpenAtAServerThatIsThere",
                 {{S::Open, "earlier"}, {S::Shutdown, "earlier"}, {S::Open, "later"}, {S::Close, "earlier"},
                  {S::Close, "later"}},
                 {"later"}, {"earlier"}},
        RuleCase{"AShutdownRecordedAndNoOpenSince",
                 {{S::Open, "earlier"}, {S::Shutdown, "earlier"}, {S::Close, "earlier"}}, {"earlier"}, {}},
        RuleCase{"AClientOpenedAfterTheFailedOpen",
                 {{S::FailedOpen, "failing", false}, {S::Open, "after", true}, {S::FailedOpen, "refused", true},
                  {S::Close, "after"}},
                 {"after"}, {}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// A close asked before an open runs before it: the open that fails later
// does not keep a client whose close came first.
TEST(JackQueue, AnOpenNeverOvertakesACloseAskedBeforeIt) {
    JackQueue queue([] { return false; });  // the failed open finds no server
    auto client = std::make_shared<JackQueue::Client>();
    ASSERT_EQ(queue.open(client, [] { return 0; }, negative_failed).get(), 0);
    std::promise<bool> outcome;
    queue.close(client, [] {}, [&](bool closed) { outcome.set_value(closed); });
    EXPECT_EQ(queue.open(std::make_shared<JackQueue::Client>(), [] { return -1; }, negative_failed).get(), -1);
    EXPECT_TRUE(outcome.get_future().get());
}

}  // namespace
}  // namespace vorlume::backend
