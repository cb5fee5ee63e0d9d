#include "pulse_server.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace vorlume::testing {

std::string pulse_fixture_dir() {
    const char* dir = std::getenv("VORLUME_PULSE_DIR");
    return dir ? dir : VORLUME_PULSE_DIR;
}

namespace {

// Before any test runs: the process-wide audio host connects once, with the
// environment it finds then.
const bool env_set = [] {
    const std::string dir = pulse_fixture_dir();
    ::setenv("PULSE_SERVER", ("unix:" + dir + "/xdg/pulse/native").c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir + "/client.conf").c_str(), 1);
    // While a test has stopped the server the host would go on to JACK: no
    // JACK server is ever found.
    ::setenv("JACK_DEFAULT_SERVER", ("vorlume-none-" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

pid_t pulse_fixture_pid() {
    std::ifstream in(pulse_fixture_dir() + "/pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
}

bool pulse_fixture_ready() {
    struct stat st {};
    const pid_t pid = pulse_fixture_pid();
    return env_set && pid > 0 && ::kill(pid, 0) == 0 &&
           ::stat((pulse_fixture_dir() + "/xdg/pulse/native").c_str(), &st) == 0;
}

std::optional<std::string> pactl(const std::string& args) {
    std::FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return ::pclose(p) == 0 ? std::optional<std::string>(out) : std::nullopt;
}

bool restart_pulse_fixture() {
    const std::string cmd = std::string(VORLUME_PULSE_FIXTURE) + " start " + pulse_fixture_dir() + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace vorlume::testing
