// PulseServerWatch against the fixture server: its probes run on threads of
// their own and hand their answers over under a lock, so these tests run
// under the thread sanitizer too. Nothing here goes through libsoundio.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// A module of the fixture server, loaded for as long as this lives.
class LoadedModule {
public:
    explicit LoadedModule(const std::string& args) {
        if (auto index = testing::pactl("load-module " + args)) index_ = *index;
        while (!index_.empty() && std::isspace(static_cast<unsigned char>(index_.back()))) index_.pop_back();
    }
    ~LoadedModule() {
        if (!index_.empty()) testing::pactl("unload-module " + index_);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    bool loaded() const { return !index_.empty(); }

private:
    std::string index_;
};

// A TCP port of the loopback address that nothing listens at, as far as can be told.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Clients that connect to a unix socket and then say nothing: the server
// counts each one from its accept, and past its limit of clients (shared by
// its unix socket and TCP) closes the one it accepted. Closed when this ends.
class IdleClients {
public:
    IdleClients(const std::string& socket_path, int count) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (socket_path.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            fds_.push_back(fd);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return;
        }
    }
    ~IdleClients() {
        for (int fd : fds_) ::close(fd);
    }
    IdleClients(const IdleClients&) = delete;
    IdleClients& operator=(const IdleClients&) = delete;

    // Whether the server closed one of them within 60 s: it is at its limit.
    bool one_dropped() const {
        std::vector<pollfd> fds;
        for (int fd : fds_) fds.push_back({fd, POLLIN, 0});
        return ::poll(fds.data(), fds.size(), 60000) > 0;
    }

private:
    std::vector<int> fds_;
};

// Where the probe looks for the fixture server: its unix socket, or TCP with
// or without access for anonymous clients, or a port where nothing listens.
enum class Listener : std::uint8_t { Unix, Tcp, TcpDenying, Nobody };

struct Refusal {
    const char* name;
    Listener listener;
    int idle_clients;  // connected to the unix socket first
    PulseServerState state;
};

void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.name; }

class ServerThatRefuses : public ::testing::TestWithParam<Refusal> {};

// A server that took the connection and then refused this client is there,
// over a unix socket or TCP alike; a TCP connect that is refused once
// libpulse's call has returned finds nobody there.
TEST_P(ServerThatRefuses, IsToldFromOneThatIsNotThere) {
    VORLUME_REQUIRE_PULSE();
    const Refusal& c = GetParam();
    const int port = c.listener == Listener::Unix ? 0 : unused_port();
    if (c.listener != Listener::Unix) {
        ASSERT_NE(port, 0);
    }
    std::optional<LoadedModule> tcp;
    if (c.listener == Listener::Tcp || c.listener == Listener::TcpDenying) {
        const std::string auth =
            c.listener == Listener::Tcp ? "auth-anonymous=1" : "auth-anonymous=0 auth-cookie-enabled=0";
        tcp.emplace("module-native-protocol-tcp listen=127.0.0.1 port=" + std::to_string(port) + " " + auth);
        ASSERT_TRUE(tcp->loaded());
    }
    const std::string server = port == 0 ? "unix:" + fixture_socket() : "tcp:127.0.0.1:" + std::to_string(port);
    std::optional<PulseServerState> polled, probed;
    {
        IdleClients idle(fixture_socket(), c.idle_clients);
        if (c.idle_clients > 0) {
            ASSERT_TRUE(idle.one_dropped());
        }
        ScopedEnv env{{"PULSE_SERVER", server}};
        PulseServerWatch watch;
        polled = answer(watch);
        probed = backend::probe_pulse_server();
    }
    EXPECT_EQ(polled, c.state);
    EXPECT_EQ(probed, c.state);
    // The server takes clients again once it has seen the idle ones leave.
    PulseServerState after = PulseServerState::Refusing;
    for (int i = 0; i < 600 && after == PulseServerState::Refusing; ++i) {
        if ((after = backend::probe_pulse_server()) == PulseServerState::Refusing) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(after, PulseServerState::Usable);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerThatRefuses,
    ::testing::Values(Refusal{"UnixAtItsClientLimit", Listener::Unix, 70, PulseServerState::Refusing},
                      Refusal{"TcpAtItsClientLimit", Listener::Tcp, 70, PulseServerState::Refusing},
                      Refusal{"TcpDenyingAccess", Listener::TcpDenying, 0, PulseServerState::Refusing},
                      Refusal{"TcpWithNobodyListening", Listener::Nobody, 0, PulseServerState::Absent}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorlume
