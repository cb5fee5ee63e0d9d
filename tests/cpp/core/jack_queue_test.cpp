#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/jack_queue.hpp"
#include "core/audio/unix_socket.hpp"

namespace vorlume::backend {
namespace {

using namespace std::chrono_literals;

// One call that waits (a server that does not answer) holds up the ones
// queued behind it, in the order asked, while whoever asked waits only as
// long as it chooses; once it returns, the rest run.
TEST(JackQueue, CallsRunOneAtATimeInTheOrderAsked) {
    std::vector<std::string> ran;  // the queue's thread only, until it is drained
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    std::promise<void> drained;
    {
        JackQueue queue([] { return JackServer{"default", {}}; });
        auto stream = std::make_shared<JackQueue::Client>();
        auto open = queue.open(stream, [&] { resumed.wait(); ran.push_back("open"); return 0; });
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

// A stand-in JACK server: a unix socket that listens and never takes a
// connection, so once its short queue is full a connect gets EAGAIN, as at a
// frozen server.
class Server {
public:
    explicit Server(std::string path) : path_(std::move(path)) { start(); }
    ~Server() {
        stop();
        ::unlink(path_.c_str());
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const std::string& path() const { return path_; }

    // A new server under the same name: a new socket file at the same path.
    void start() {
        stop();
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address();
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path_;
        EXPECT_EQ(::listen(fd_, 1), 0);
    }
    // Killed: its socket file stays behind and refuses connections.
    void stop() {
        for (int fd : waiting_) ::close(fd);
        waiting_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Its queue of connections filled, as a frozen server's is: a connect
    // gets EAGAIN.
    void fill_queue() {
        sockaddr_un addr = address();
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            const bool queued = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
            const int err = errno;
            if (queued) waiting_.push_back(fd);
            else ::close(fd);
            if (!queued) {
                EXPECT_EQ(err, EAGAIN);
                return;
            }
        }
        ADD_FAILURE() << "the queue never filled";
    }

private:
    sockaddr_un address() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        return addr;
    }

    std::string path_;
    int fd_ = -1;
    std::vector<int> waiting_;  // connections in its queue
};

// One step of a case. Open and FailedOpen open a client (by name) at a
// server (by name; "" where the socket is not known), which the queue finds
// as the socket path; OpenReplacing starts that server anew while the open
// runs; OpenWhileError records an error for `other` while the open runs;
// Refused is an open the queue must not run, the process's clients being on
// another server; OpenErrorLater opens while another thread records an error
// for `other`, at any time; FailedOpenKilling kills the server while the open
// runs, FailedOpenFreezing fills its queue.
struct Step {
    enum Kind {
        Open,
        FailedOpen,
        FailedOpenKilling,
        FailedOpenFreezing,
        OpenReplacing,
        OpenWhileError,
        OpenErrorLater,
        Refused,
        Error,
        Kill,
        Restart,
        FillQueue,
        Close
    } kind;
    std::string client;  // Kill, Restart, FillQueue: the server
    std::string server = "x";
    std::string other = {};
};

struct RuleCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> closed;  // the clients whose close ran, in order
    std::vector<std::string> kept;

    friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

class JackQueueRule : public testing::TestWithParam<RuleCase> {};

// A close is skipped only for a client libjack may have freed: an open ran
// after an error reported for a client whose server had gone by then (its
// socket refusing, or a new file), or while that error came in. An error at
// a server still there (a buffer-size change), frozen ones included, and a
// failed open alone, free nothing.
TEST_P(JackQueueRule, AClientIsKeptOnlyWhereLibjackMayHaveFreedIt) {
    char folder_template[] = "/tmp/vorlume-jack-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    std::map<std::string, std::unique_ptr<Server>> servers;
    for (const char* name : {"x", "y"})
        servers[name] = std::make_unique<Server>(folder + "/jack_" + name + "_0_0");
    JackServer current;  // what an open reaches; the queue's thread reads it during an open
    {
        // An open waits as long as it takes for a gone server's death to be reported.
        JackQueue queue([&current] { return current; }, std::chrono::minutes(10), 0s);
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
                case Step::FailedOpen:
                case Step::FailedOpenKilling:
                case Step::FailedOpenFreezing:
                case Step::OpenReplacing:
                case Step::OpenWhileError:
                case Step::OpenErrorLater:
                case Step::Refused: {
                    current = {step.server, step.server.empty() ? std::string() : servers.at(step.server)->path()};
                    Server* server = step.server.empty() ? nullptr : servers.at(step.server).get();
                    std::shared_ptr<JackQueue::Client> other = step.other.empty() ? nullptr : client(step.other);
                    const bool fails = step.kind == Step::FailedOpen || step.kind == Step::FailedOpenKilling ||
                                       step.kind == Step::FailedOpenFreezing;
                    const int code = fails ? 5 : 0;
                    const Step::Kind kind = step.kind;
                    std::thread later;
                    if (kind == Step::OpenErrorLater)
                        later = std::thread([other] {
                            std::this_thread::sleep_for(100ms);
                            other->record_error();
                        });
                    bool ran = false;
                    const int answer = queue.open(client(step.client), [=, &ran] {
                        ran = true;
                        if (kind == Step::OpenReplacing) server->start();
                        if (kind == Step::FailedOpenKilling) server->stop();
                        if (kind == Step::FailedOpenFreezing) server->fill_queue();
                        if (kind == Step::OpenWhileError) other->record_error();
                        return code;
                    }).get();
                    if (later.joinable()) later.join();
                    EXPECT_EQ(answer, kind == Step::Refused ? JackQueue::kOtherServer : code) << step.client;
                    EXPECT_EQ(ran, kind != Step::Refused) << step.client;
                    break;
                }
                case Step::Error: client(step.client)->record_error(); break;
                case Step::Kill: servers.at(step.client)->stop(); break;
                case Step::Restart: servers.at(step.client)->start(); break;
                case Step::FillQueue: servers.at(step.client)->fill_queue(); break;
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
    servers.clear();
    std::filesystem::remove_all(folder);
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, JackQueueRule,
    testing::Values(
        // A buffer-size or sample-rate change: the server is still there.
        RuleCase{"AnErrorAtAServerStillThereThenAnOpen",
                 {{S::Open, "a"}, {S::Error, "a"}, {S::Open, "b"}, {S::Close, "a"}, {S::Close, "b"}},
                 {"a", "b"}, {}},
        RuleCase{"AnErrorAtAFrozenServerWhoseQueueIsFull",
                 {{S::Open, "a"}, {S::FillQueue, "x"}, {S::Error, "a"}, {S::Open, "b"}, {S::Close, "a"}},
                 {"a"}, {}},
        // A server that stops by itself tells its clients before its socket
        // goes: the open after the error found the mark.
        RuleCase{"AnErrorAtAServerThatWasThereThenWentByALaterLook",
                 {{S::Open, "a"}, {S::Error, "a"}, {S::Open, "b"}, {S::Kill, "x"}, {S::Close, "a"}, {S::Close, "b"}},
                 {"b"}, {"a"}},
        // A buffer-size change, later the server's death: the open after the
        // death frees what came before it.
        RuleCase{"AnErrorAtAServerThereThenAnotherAtItsDeath",
                 {{S::Open, "a"}, {S::Error, "a"}, {S::Open, "b"}, {S::Kill, "x"}, {S::Error, "a"},
                  {S::FailedOpen, "c"}, {S::Close, "b"}},
                 {}, {"b"}},
        RuleCase{"AnErrorAtAServerThatWentThenAFailedOpen",
                 {{S::Open, "a"}, {S::Open, "b"}, {S::Kill, "x"}, {S::Error, "a"}, {S::FailedOpen, "c"},
                  {S::Close, "a"}, {S::Close, "b"}},
                 {}, {"a", "b"}},
        // The open that frees them may reach another server.
        RuleCase{"AnotherClientsServerGoneThenAnOpen",
                 {{S::Open, "a", "x"}, {S::Open, "b", "x"}, {S::Kill, "x"}, {S::Error, "b"}, {S::Open, "c", "y"},
                  {S::Close, "a"}, {S::Close, "c"}},
                 {"c"}, {"a"}},
        // The error may have come before the open looked for libjack's
        // mark, or after: then the next open finds it and frees this one's
        // client too.
        RuleCase{"AnErrorRecordedWhileAnOpenWasInFlight",
                 {{S::Open, "a", "x"}, {S::Open, "b", "x"}, {S::Kill, "x"}, {S::Restart, "x"},
                  {S::OpenWhileError, "c", "x", "a"}, {S::Close, "a"}, {S::Close, "b"}, {S::Open, "d", "x"},
                  {S::Close, "c"}, {S::Close, "d"}},
                 {"d"}, {"a", "b", "c"}},
        RuleCase{"AServerRestartedUnderTheSameName",
                 {{S::Open, "a"}, {S::Restart, "x"}, {S::Error, "a"}, {S::Open, "b"}, {S::Close, "a"},
                  {S::Close, "b"}},
                 {"b"}, {"a"}},
        RuleCase{"AServerStartedAnewWhileTheOpenRan",
                 {{S::OpenReplacing, "a"}, {S::Error, "a"}, {S::Open, "b"}, {S::Close, "a"}}, {}, {"a"}},
        RuleCase{"AnErrorAtAServerThatWentAndNoOpenSince",
                 {{S::Open, "a"}, {S::Kill, "x"}, {S::Error, "a"}, {S::Close, "a"}}, {"a"}, {}},
        RuleCase{"AClientOpenedAfterTheOpenThatFreed",
                 {{S::Open, "a"}, {S::Kill, "x"}, {S::Error, "a"}, {S::FailedOpen, "b"}, {S::Restart, "x"},
                  {S::Open, "c"}, {S::Open, "d"}, {S::Close, "c"}, {S::Close, "a"}},
                 {"c"}, {"a"}},
        // No error reported: a failed open at a server still there, a refusal
        // or a server gone say nothing of libjack's mark, nor does a failed
        // open at a server gone before any open that follows it.
        RuleCase{"AFailedOpenAtAServerThatWentFreesNothing",
                 {{S::Open, "a"}, {S::Kill, "x"}, {S::FailedOpen, "b"}, {S::Close, "a"}}, {"a"}, {}},
        RuleCase{"AFailedOpenAtAServerStillThere",
                 {{S::Open, "a"}, {S::FailedOpen, "b"}, {S::Close, "a"}, {S::Close, "b"}}, {"a", "b"}, {}},
        RuleCase{"AFailedOpenWhoseServerFrozeWhileItRan",
                 {{S::Open, "a"}, {S::FailedOpenFreezing, "b"}, {S::Open, "c"}, {S::Close, "a"}, {S::Close, "c"}},
                 {"a", "c"}, {}},
        // A failed open's own client may learn of the death, and set the mark
        // unreported: the next open frees every client.
        RuleCase{"AFailedOpenWhoseServerWentWhileItRan",
                 {{S::Open, "a"}, {S::FailedOpenKilling, "b"}, {S::Restart, "x"}, {S::Open, "c"}, {S::Close, "a"},
                  {S::Close, "c"}},
                 {"c"}, {"a"}},
        RuleCase{"AFailedOpenAtAServerThatWentThenAnOpen",
                 {{S::Open, "a"}, {S::Kill, "x"}, {S::FailedOpen, "b"}, {S::Restart, "x"}, {S::Open, "c"},
                  {S::Close, "a"}, {S::Close, "c"}},
                 {"c"}, {"a"}},
        // Where the socket is not known, every error counts as a shutdown.
        RuleCase{"AnErrorWhereTheServersSocketIsNotKnown",
                 {{S::Open, "a", ""}, {S::Error, "a"}, {S::Open, "b", ""}, {S::Close, "a"}, {S::Close, "b"}},
                 {"b"}, {"a"}},
        // The process's clients stay on one server: libjack's table of
        // clients is indexed by numbers that each server hands out anew.
        RuleCase{"AnOpenOnAnotherServerWhileAClientThereIsOpen",
                 {{S::Open, "a", "x"}, {S::Refused, "b", "y"}, {S::Close, "a"}, {S::Close, "b"}},
                 {"a", "b"}, {}},
        RuleCase{"AnOpenOnAnotherServerThatIsFrozen",
                 {{S::Open, "a", "x"}, {S::FillQueue, "x"}, {S::Refused, "b", "y"}, {S::Close, "a"}}, {"a"}, {}},
        RuleCase{"AnOpenOnAnotherServerOnceEveryClientThereIsClosed",
                 {{S::Open, "a", "x"}, {S::Open, "b", "x"}, {S::Close, "a"}, {S::Refused, "c", "y"},
                  {S::Close, "b"}, {S::Open, "c", "y"}, {S::Close, "c"}},
                 {"a", "b", "c"}, {}},
        RuleCase{"AnOpenOnAnotherServerOnceEveryClientThereIsFreed",
                 {{S::Open, "a", "x"}, {S::Kill, "x"}, {S::Error, "a"}, {S::Restart, "x"}, {S::Open, "b", "x"},
                  {S::Refused, "c", "y"}, {S::Close, "b"}, {S::Open, "c", "y"}, {S::Close, "a"}, {S::Close, "c"}},
                 {"b", "c"}, {"a"}},
        // Its clients may not have learnt of the death yet: the open waits
        // for the first report, which sets libjack's mark that it finds.
        RuleCase{"AnOpenOnAnotherServerWhereTheFirstHasGoneUnreported",
                 {{S::Open, "a", "x"}, {S::Kill, "x"}, {S::OpenErrorLater, "c", "y", "a"}, {S::Close, "a"},
                  {S::Close, "c"}},
                 {"c"}, {"a"}},
        // A server started again under its name is the same server.
        RuleCase{"AnOpenOnAServerRestartedUnderTheSameName",
                 {{S::Open, "a", "x"}, {S::Restart, "x"}, {S::Open, "b", "x"}, {S::Close, "b"}, {S::Close, "a"}},
                 {"b", "a"}, {}}),
    [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// libjack's clean-up cancels every client's notification thread, which holds
// libjack's lock while it handles a notice: an open that frees every client
// first waits for each to report its server's death, for a bounded time, and
// an open that frees none waits for nothing.
TEST(JackQueue, AnOpenThatFreesEveryClientWaitsForEachToReportTheDeath) {
    char folder_template[] = "/tmp/vorlume-jack-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    for (const bool reports : {true, false}) {
        Server server(folder + "/x");
        JackQueue queue([&server] { return JackServer{"x", server.path()}; }, std::chrono::minutes(10),
                        reports ? std::chrono::minutes(10) : std::chrono::milliseconds(50));
        auto a = std::make_shared<JackQueue::Client>();
        auto b = std::make_shared<JackQueue::Client>();
        ASSERT_EQ(queue.open(a, [] { return 0; }).get(), 0);
        ASSERT_EQ(queue.open(b, [] { return 0; }).get(), 0);
        // Beside a live server an error frees nothing, and the open waits for no report.
        a->record_error();
        auto c = std::make_shared<JackQueue::Client>();
        ASSERT_EQ(queue.open(c, [] { return 0; }).get(), 0);

        server.stop();
        a->record_error();
        std::atomic<bool> ran{false}, reported{false};
        std::thread reporter;
        if (reports)
            reporter = std::thread([&] {
                const auto until = std::chrono::steady_clock::now() + 2s;
                while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
                b->record_error();
                c->record_error();
                reported = true;
            });
        bool reported_first = false;
        EXPECT_EQ(queue.open(std::make_shared<JackQueue::Client>(), [&] {
            reported_first = reported;
            ran = true;
            return 0;
        }).get(), 0);
        if (reporter.joinable()) reporter.join();
        EXPECT_EQ(reported_first, reports);
        EXPECT_TRUE(queue.freed(*a) && queue.freed(*b) && queue.freed(*c));
    }
    std::filesystem::remove_all(folder);
}

// The refusal names both servers and what to do.
TEST(JackQueue, AnOpenOnAnotherServerSaysWhichAndWhatToDo) {
    char folder_template[] = "/tmp/vorlume-jack-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    {
        Server first(folder + "/first");
        JackServer current{"first", first.path()};
        JackQueue queue([&current] { return current; });
        ASSERT_EQ(queue.open(std::make_shared<JackQueue::Client>(), [] { return 0; }).get(), 0);
        current = {"second", folder + "/second"};
        auto refused = std::make_shared<JackQueue::Client>();
        ASSERT_EQ(queue.open(refused, [] { return 0; }).get(), JackQueue::kOtherServer);
        EXPECT_EQ(refused->refusal(),
                  "the JACK server \"second\" cannot be used while this process has streams on the JACK server "
                  "\"first\": stop those streams first");
    }
    std::filesystem::remove_all(folder);
}

#if defined(__linux__)
// The system call thread `tid` of this process sleeps in, or -1.
long sleeping_in(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number ? number : -1;
}

struct StuckCase {
    std::string name;
    // What the close sleeps on: a recursive lock whose owner ended holding
    // it (as libjack's, after a cancel), one whose owner lives, or its socket.
    enum Wait { OnAbandonedLock, OnHeldLock, OnSocket } wait;
    enum State { Running, Killed, Frozen } server;
    bool stuck;
    // An open instead: libjack's clean-up after a server's death closes.
    bool in_open = false;

    friend void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }
};

class JackQueueStuck : public testing::TestWithParam<StuckCase> {};

// libjack is stuck in the process only where a close has run past its time
// beside a server that still runs, while a thread sleeps on a lock whose
// owner has gone: a close that waits for a server that does not answer waits
// on its socket, or its server is gone or frozen.
TEST_P(JackQueueStuck, OnlyACloseBehindAnAbandonedLockBesideALiveServerIsStuck) {
    const StuckCase& param = GetParam();
#if defined(__SANITIZE_THREAD__)
    if (param.wait == StuckCase::OnAbandonedLock)
        GTEST_SKIP() << "ThreadSanitizer keeps its own record of each lock's owner, which this case breaks";
#endif
    char folder_template[] = "/tmp/vorlume-jack-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    {
        Server server(folder + "/s");
        JackQueue queue([&server] { return JackServer{"s", server.path()}; });
        auto client = std::make_shared<JackQueue::Client>();
        ASSERT_EQ(queue.open(client, [] { return 0; }).get(), 0);
        EXPECT_FALSE(queue.stuck(0s));  // no close runs

        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_t lock;
        pthread_mutex_init(&lock, &attributes);
        std::promise<void> owner_done;
        std::thread owner;
        if (param.wait == StuckCase::OnAbandonedLock) {
            std::thread([&lock] { pthread_mutex_lock(&lock); }).join();
        } else if (param.wait == StuckCase::OnHeldLock) {
            std::promise<void> locked;
            owner = std::thread([&lock, &locked, done = owner_done.get_future()] {
                pthread_mutex_lock(&lock);
                locked.set_value();
                done.wait();
                pthread_mutex_unlock(&lock);
            });
            locked.get_future().wait();
        }
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::atomic<pid_t> thread{0};
        std::promise<void> done;
        auto sleep = [&] {
            thread = ::gettid();
            if (param.wait == StuckCase::OnSocket) {
                char byte;
                (void)::read(pair[0], &byte, 1);
            } else {
                pthread_mutex_lock(&lock);
                pthread_mutex_unlock(&lock);
            }
        };
        std::shared_future<int> opened;
        if (param.in_open)
            opened = queue.open(std::make_shared<JackQueue::Client>(), [&] {
                sleep();
                done.set_value();
                return 0;
            });
        else
            queue.close(client, sleep, [&](bool) { done.set_value(); });
        const long call = param.wait == StuckCase::OnSocket ? SYS_read : SYS_futex;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (thread == 0 || sleeping_in(thread) != call) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the close never slept";
            std::this_thread::sleep_for(1ms);
        }
        if (param.server == StuckCase::Killed) server.stop();
        if (param.server == StuckCase::Frozen) server.fill_queue();

        EXPECT_EQ(queue.stuck(0s), param.stuck);
        EXPECT_FALSE(queue.stuck(std::chrono::hours(1)));  // not for long enough

        if (param.wait == StuckCase::OnAbandonedLock) {
            // Nothing can unlock it, so the test frees the lock's word by hand
            // and wakes the close.
            __atomic_store_n(&lock.__data.__lock, 0, __ATOMIC_SEQ_CST);
            lock.__data.__count = 0;
            lock.__data.__owner = 0;
            ::syscall(SYS_futex, &lock.__data.__lock, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
        }
        owner_done.set_value();
        if (owner.joinable()) owner.join();
        ASSERT_EQ(::write(pair[1], "x", 1), 1);
        done.get_future().wait();
        EXPECT_FALSE(queue.stuck(0s));
        ::close(pair[0]);
        ::close(pair[1]);
        pthread_mutex_destroy(&lock);
        pthread_mutexattr_destroy(&attributes);
    }
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JackQueueStuck,
    testing::Values(
        StuckCase{"OnAnAbandonedLockBesideALiveServer", StuckCase::OnAbandonedLock, StuckCase::Running, true},
        StuckCase{"AnOpenOnAnAbandonedLockBesideALiveServer", StuckCase::OnAbandonedLock, StuckCase::Running, true,
                  true},
        StuckCase{"OnAnAbandonedLockBesideAKilledServer", StuckCase::OnAbandonedLock, StuckCase::Killed, false},
        StuckCase{"OnAnAbandonedLockBesideAFrozenServer", StuckCase::OnAbandonedLock, StuckCase::Frozen, false},
        StuckCase{"OnALockWhoseOwnerLivesBesideALiveServer", StuckCase::OnHeldLock, StuckCase::Running, false},
        StuckCase{"OnTheSocketOfALiveServer", StuckCase::OnSocket, StuckCase::Running, false}),
    [](const testing::TestParamInfo<StuckCase>& info) { return info.param.name; });
#endif

// libjack's notification thread handles the notice of another client's
// arrival or departure under libjack's lock, and a close or a clean-up that
// cancels it there sticks: an open and a close wait until no notice is being
// handled, for a bounded time.
TEST(JackQueue, AnOpenAndACloseWaitUntilNoNoticeIsBeingHandled) {
    for (const bool handled_in_time : {true, false}) {
        SCOPED_TRACE(handled_in_time ? "handled" : "never handled");
        std::atomic<bool> handled{false};
        std::atomic<int> asked{0};
        JackQueue queue([] { return JackServer{"default", {}}; }, std::chrono::minutes(10), std::chrono::minutes(10),
                        [&] {
                            ++asked;
                            return handled.load();
                        },
                        handled_in_time ? std::chrono::minutes(10) : std::chrono::milliseconds(50));
        // Once the queue has asked twice, the call has not run and the
        // notices are handled; the call then runs.
        auto handle_later = [&](const std::atomic<bool>& ran) {
            if (!handled_in_time) return;
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (asked < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            EXPECT_FALSE(ran);
            handled = true;
        };
        auto client = std::make_shared<JackQueue::Client>();
        std::atomic<bool> opened{false};
        auto open = queue.open(client, [&] {
            opened = true;
            return 0;
        });
        handle_later(opened);
        EXPECT_EQ(open.get(), 0);
        EXPECT_TRUE(opened);

        handled = false;
        asked = 0;
        std::atomic<bool> closed{false};
        std::promise<bool> outcome;
        queue.close(client, [&] { closed = true; }, [&](bool ran) { outcome.set_value(ran); });
        handle_later(closed);
        EXPECT_TRUE(outcome.get_future().get());
    }
}

#if defined(__linux__)
// A socket that a thread of this test serves, as libjack's notification
// thread serves its client's: bound at `path`, connected to by a peer (the
// server), and taken.
struct Served {
    int listener = -1;
    int fd = -1;
    int peer = -1;

    explicit Served(const std::string& path, bool taken = true) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(listener, 1), 0);
        if (!taken) return;
        peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        fd = ::accept(listener, nullptr, nullptr);
        EXPECT_GE(fd, 0);
        ::close(listener);
        listener = -1;
    }
    ~Served() {
        for (int open : {listener, fd, peer})
            if (open >= 0) ::close(open);
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
};

// Whether `handled` comes to hold within a generous bound (a thread of the
// test has to reach its read first).
bool comes_to(bool handled, const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (notices_handled(prefix) != handled && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return notices_handled(prefix) == handled;
}

// Each served socket whose name starts with the prefix must have a thread
// that waits in a read of it, with nothing left to read. A listening socket,
// a socket of another name with data unread, and a thread that reads another
// socket are not taken for a notice being handled, nor for one handled.
TEST(NoticesHandled, OnlyWhileEachServedSocketsThreadWaitsOnItEmpty) {
    char folder_template[] = "/tmp/vorlume-notices-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const std::string prefix = folder + "/jack_";
    {
        Served listening(prefix + "opening", false);
        Served elsewhere(folder + "/other");
        ASSERT_EQ(::write(elsewhere.peer, "x", 1), 1);
        EXPECT_TRUE(notices_handled(prefix));

        Served served(prefix + "client");
        Served beside(folder + "/beside");
        // A thread waits on another socket, none on this one: it is handling a notice.
        std::thread reads_beside([&] {
            char byte;
            (void)::read(beside.fd, &byte, 1);
        });
        EXPECT_TRUE(comes_to(false, prefix));

        // Its thread waits for the next notice.
        std::thread reads([&] {
            char notice[8];
            while (::read(served.fd, notice, sizeof notice) > 0) {
            }
        });
        EXPECT_TRUE(comes_to(true, prefix));

        // A notice has come that its thread, woken, has not read yet: the
        // thread still shows in its read. Here the read is of another
        // socket, whose descriptor number the served socket has taken since.
        Served woken(prefix + "woken");
        Served idle(folder + "/idle");
        const int number = ::dup(idle.fd);
        std::atomic<pid_t> tid{0};
        std::thread sleeps([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            char byte;
            (void)::read(number, &byte, 1);
        });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((tid == 0 || sleeping_in(tid) != SYS_read) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(sleeping_in(tid), SYS_read);
        ASSERT_EQ(::dup2(woken.fd, number), number);
        ::close(woken.fd);
        woken.fd = number;
        ASSERT_EQ(::write(woken.peer, "n", 1), 1);
        EXPECT_FALSE(notices_handled(prefix));
        ASSERT_EQ(::write(idle.peer, "x", 1), 1);
        sleeps.join();

        ASSERT_EQ(::write(beside.peer, "x", 1), 1);
        reads_beside.join();
        ::shutdown(served.peer, SHUT_WR);
        reads.join();
    }
    std::filesystem::remove_all(folder);
}
#endif

// A close asked before an open runs before it: the open that follows a
// shutdown does not keep a client whose close came first.
TEST(JackQueue, AnOpenNeverOvertakesACloseAskedBeforeIt) {
    JackQueue queue([] { return JackServer{"default", {}}; });  // every error counts as a shutdown
    auto client = std::make_shared<JackQueue::Client>();
    ASSERT_EQ(queue.open(client, [] { return 0; }).get(), 0);
    client->record_error();
    std::promise<bool> outcome;
    queue.close(client, [] {}, [&](bool closed) { outcome.set_value(closed); });
    EXPECT_EQ(queue.open(std::make_shared<JackQueue::Client>(), [] { return 0; }).get(), 0);
    EXPECT_TRUE(outcome.get_future().get());
}

}  // namespace
}  // namespace vorlume::backend
