// PulseServerWatch against the fixture server: its probes run on threads of
// their own and hand their answers over under a lock, so these tests run
// under the thread sanitizer too. Nothing here goes through libsoundio.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/pulse_probe.hpp"
#include "pulse_server.hpp"

// libpulse is not instrumented, and it hands its packets and tag structures
// from one connection to the next through lock-free lists whose atomics the
// thread sanitizer cannot see: probes that overlap look like races there.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulse.so.0\ncalled_from_lib:libpulsecommon-\n";
}

namespace vorlume {
namespace {

using backend::PulseServerState;
using backend::PulseServerWatch;
using namespace std::chrono_literals;

// The watch's answer once it has one; polls for 60 s at the most.
std::optional<PulseServerState> answer(PulseServerWatch& watch) {
    for (int i = 0; i < 6000; ++i) {
        if (auto state = watch.poll()) return state;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The fixture server stands still while this lives; resumed however the test ends.
class Frozen {
public:
    Frozen() : server_(testing::pulse_fixture_pid()) { frozen_ = server_ > 0 && ::kill(server_, SIGSTOP) == 0; }
    ~Frozen() { resume(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    bool frozen() const { return frozen_; }
    void resume() {
        if (frozen_) ::kill(server_, SIGCONT);
        frozen_ = false;
    }

private:
    pid_t server_;
    bool frozen_ = false;
};

TEST(PulseServerWatch, WithNoServerEveryCallAnswersAbsentAtOnce) {
    ::setenv("PULSE_SERVER", ("unix:" + testing::pulse_fixture_dir() + "/no-server/native").c_str(), 1);
    PulseServerWatch watch;
    EXPECT_EQ(watch.poll(), PulseServerState::Absent);
    EXPECT_EQ(watch.poll(), PulseServerState::Absent);
    EXPECT_EQ(watch.ask(60s), PulseServerState::Absent);
}

TEST(PulseServerWatch, ARunningServerIsUsableToAPollAndToAnAsk) {
    VORLUME_REQUIRE_PULSE();
    PulseServerWatch watch;
    EXPECT_EQ(answer(watch), PulseServerState::Usable);
    EXPECT_EQ(watch.ask(60s), PulseServerState::Usable);
    EXPECT_EQ(answer(watch), PulseServerState::Usable);
}

// The probe cannot answer a frozen server before it gives up (after 2 s), so
// an ask that answers within its bound of 100 ms has not waited for it.
TEST(PulseServerWatch, AnAskOfAFrozenServerEndsAtItsBoundAndAPollGivesItsAnswerLater) {
    VORLUME_REQUIRE_PULSE();
    PulseServerWatch watch;
    std::optional<PulseServerState> asked, later;
    {
        Frozen frozen;
        ASSERT_TRUE(frozen.frozen());
        asked = watch.ask(100ms);
        later = answer(watch);
    }
    EXPECT_EQ(asked, std::nullopt);
    EXPECT_EQ(later, PulseServerState::Unreachable);
    EXPECT_EQ(watch.ask(60s), PulseServerState::Usable);
}

// Two asks still in flight are as many as the limit on abandoned probes; a
// first connection's probe must not be refused for them.
TEST(PulseServerWatch, AsksThatTimeOutAreNotCountedAsAbandonedProbes) {
    VORLUME_REQUIRE_PULSE();
    PulseServerWatch one, other;
    Frozen frozen;
    ASSERT_TRUE(frozen.frozen());
    EXPECT_EQ(one.ask(100ms), std::nullopt);
    EXPECT_EQ(other.ask(100ms), std::nullopt);
    frozen.resume();
    EXPECT_EQ(backend::probe_pulse_server(), PulseServerState::Usable);
    // No probe outlives the test.
    EXPECT_TRUE(answer(one).has_value());
    EXPECT_TRUE(answer(other).has_value());
}

// How long a move waits for its probe follows how long the last answer took:
// about twice that, at least the floor, at most the 2 s after which a probe
// gives up. A server held frozen cannot answer sooner than it is resumed, so
// only lower bounds on the time are asserted.
TEST(PulseServerWatch, AnAsksBoundFollowsHowLongTheLastAnswerTook) {
    VORLUME_REQUIRE_PULSE();
    PulseServerWatch watch;
    EXPECT_EQ(watch.ask_bound(300ms), 300ms);  // no answer yet
    std::optional<PulseServerState> held, past;
    std::chrono::milliseconds after_held{}, after_past{};
    {
        Frozen frozen;
        ASSERT_TRUE(frozen.frozen());
        // Answered to the ask itself, at least 500 ms after it started.
        std::thread resume([] {
            std::this_thread::sleep_for(500ms);
            ::kill(testing::pulse_fixture_pid(), SIGCONT);
        });
        held = watch.ask(60s);
        resume.join();
        after_held = watch.ask_bound(300ms);
        // Frozen past the probe's give-up, answered to a poll.
        ASSERT_EQ(::kill(testing::pulse_fixture_pid(), SIGSTOP), 0);
        EXPECT_EQ(watch.ask(100ms), std::nullopt);
        past = answer(watch);
        after_past = watch.ask_bound(300ms);
    }
    EXPECT_TRUE(held.has_value());
    EXPECT_GE(after_held, 1000ms);
    EXPECT_LE(after_held, 2000ms);
    EXPECT_EQ(past, PulseServerState::Unreachable);
    EXPECT_EQ(after_past, 2000ms);
    EXPECT_EQ(watch.ask_bound(5s), 2000ms);
}

// Connections to a unix socket that nobody takes, made until its queue is
// full; closed when this ends.
class FullQueue {
public:
    explicit FullQueue(const std::string& socket_path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socket_path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
        while (fds_.size() < 4096) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            fds_.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                full_ = errno == EAGAIN;
                return;
            }
        }
    }
    ~FullQueue() {
        for (int fd : fds_) ::close(fd);
    }
    FullQueue(const FullQueue&) = delete;
    FullQueue& operator=(const FullQueue&) = delete;
    bool full() const { return full_; }

private:
    std::vector<int> fds_;
    bool full_ = false;
};

std::string fixture_socket() { return testing::pulse_fixture_dir() + "/xdg/pulse/native"; }

// A frozen server takes no connection off its queue; once the queue is full,
// a connect fails at once, as it does where nobody listens. The server is
// still there, and the probes say so at once.
TEST(PulseServerWatch, AFrozenServerWithAFullQueueIsUnreachableAtOnce) {
    VORLUME_REQUIRE_PULSE();
    PulseServerWatch watch;
    std::optional<PulseServerState> polled, probed;
    {
        Frozen frozen;
        ASSERT_TRUE(frozen.frozen());
        FullQueue queue(fixture_socket());
        ASSERT_TRUE(queue.full());
        polled = watch.poll();
        probed = backend::probe_pulse_server();
    }
    EXPECT_EQ(polled, PulseServerState::Unreachable);
    EXPECT_EQ(probed, PulseServerState::Unreachable);
}

// Sets variables for as long as it lives (nullptr unsets one).
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string machine_id() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string line;
        if (std::getline(in, line) && !line.empty()) return line;
    }
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
}

// `text` with {fixture} (the fixture's socket), {nowhere} (a socket nobody
// listens at), {xdg} (the fixture's runtime folder) and {id} (this machine's
// id) filled in.
std::string filled(std::string text) {
    const std::pair<std::string, std::string> fields[] = {
        {"{fixture}", fixture_socket()},
        {"{nowhere}", testing::pulse_fixture_dir() + "/no-server/native"},
        {"{xdg}", testing::pulse_fixture_dir() + "/xdg"},
        {"{id}", "{" + machine_id() + "}"},
    };
    for (const auto& [field, value] : fields)
        for (std::size_t at; (at = text.find(field)) != std::string::npos;) text.replace(at, field.size(), value);
    return text;
}

struct Lookup {
    const char* name;
    std::optional<std::string> pulse_server;   // PULSE_SERVER, or unset
    std::string client_conf;                   // what PULSE_CLIENTCONFIG's file holds
    std::optional<std::string> runtime_path;   // PULSE_RUNTIME_PATH, or unset
    std::optional<std::string> xdg_runtime;    // XDG_RUNTIME_DIR, or unset
    PulseServerState frozen_full;              // the probe's answer
};

void PrintTo(const Lookup& lookup, std::ostream* os) { *os << lookup.name; }

class FrozenServerWhereLibpulseLooks : public ::testing::TestWithParam<Lookup> {};

// libpulse tries PULSE_SERVER's list, else client.conf's default-server, else
// the per-user socket and then the system-wide one. A frozen server with a
// full queue at a socket of the list it tried does not answer; at another
// socket it changes nothing, even where a probe reached it before.
TEST_P(FrozenServerWhereLibpulseLooks, IsUnreachableOnlyWhereLibpulseTried) {
    VORLUME_REQUIRE_PULSE();
    const Lookup& c = GetParam();
    const bool default_list = !c.pulse_server && c.client_conf.find("default-server") == std::string::npos;
    if (default_list && ::access("/var/run/pulse/native", F_OK) == 0)
        GTEST_SKIP() << "a system-wide PulseAudio server may answer in the fixture's place";
    // The fixture's socket as the one a probe last reached.
    ASSERT_EQ(backend::probe_pulse_server(), PulseServerState::Usable);
    const std::string conf = ::testing::TempDir() + "vorlume-probe-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << filled(c.client_conf) << "\n";
    std::optional<PulseServerState> polled, probed;
    {
        ScopedEnv env{{"PULSE_SERVER", c.pulse_server ? std::optional(filled(*c.pulse_server)) : std::nullopt},
                      {"PULSE_CLIENTCONFIG", conf},
                      {"PULSE_RUNTIME_PATH", c.runtime_path ? std::optional(filled(*c.runtime_path)) : std::nullopt},
                      {"XDG_RUNTIME_DIR", c.xdg_runtime ? std::optional(filled(*c.xdg_runtime)) : std::nullopt},
                      {"DISPLAY", std::nullopt}};
        Frozen frozen;
        ASSERT_TRUE(frozen.frozen());
        FullQueue queue(fixture_socket());
        ASSERT_TRUE(queue.full());
        PulseServerWatch watch;
        polled = watch.poll();
        probed = backend::probe_pulse_server();
    }
    std::remove(conf.c_str());
    EXPECT_EQ(polled, c.frozen_full);
    EXPECT_EQ(probed, c.frozen_full);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, FrozenServerWhereLibpulseLooks,
    ::testing::Values(
        Lookup{"PulseServerAfterASocketNobodyListensAt", "unix:{nowhere} {fixture}", "", {}, {},
               PulseServerState::Unreachable},
        Lookup{"PulseServerForThisMachine", "{id}unix:{fixture}", "", {}, {}, PulseServerState::Unreachable},
        Lookup{"ClientConfDefaultServer", {}, "autospawn = no\ndefault-server = {nowhere} unix:{fixture}", {}, {},
               PulseServerState::Unreachable},
        Lookup{"PerUserInXdgRuntimeDir", {}, "autospawn = no", {}, "{xdg}", PulseServerState::Unreachable},
        Lookup{"PerUserInPulseRuntimePath", {}, "autospawn = no", "{xdg}/pulse", "{nowhere}",
               PulseServerState::Unreachable},
        Lookup{"PulseServerNamesAnotherSocket", "unix:{nowhere}", "", {}, "{xdg}", PulseServerState::Absent},
        Lookup{"PulseServerForAnotherMachine", "{0123456789abcdef}unix:{fixture}", "", {}, {},
               PulseServerState::Absent},
        Lookup{"ClientConfNamesAnotherSocket", {}, "default-server = {nowhere}", {}, "{xdg}",
               PulseServerState::Absent}),
    [](const ::testing::TestParamInfo<Lookup>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlume
