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
#include <cstring>
#include <optional>
#include <string>
#include <thread>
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

// A frozen server takes no connection off its queue; once the queue is full,
// a connect fails at once, as it does where nobody listens. The server is
// still there, and the probes say so at once.
TEST(PulseServerWatch, AFrozenServerWithAFullQueueIsUnreachableAtOnce) {
    VORLUME_REQUIRE_PULSE();
    const std::string socket_path = testing::pulse_fixture_dir() + "/xdg/pulse/native";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    PulseServerWatch watch;
    std::vector<int> queued;
    std::optional<PulseServerState> polled, probed;
    {
        Frozen frozen;
        ASSERT_TRUE(frozen.frozen());
        for (bool full = false; !full && queued.size() < 4096;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            full = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
            ASSERT_TRUE(!full || errno == EAGAIN) << std::strerror(errno);
            queued.push_back(fd);
        }
        polled = watch.poll();
        probed = backend::probe_pulse_server();
    }
    for (int fd : queued) ::close(fd);
    EXPECT_EQ(polled, PulseServerState::Unreachable);
    EXPECT_EQ(probed, PulseServerState::Unreachable);
}

}  // namespace
}  // namespace vorlume
