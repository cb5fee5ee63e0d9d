// The private PulseAudio server of the integration tests (scripts/pulse-fixture,
// started by the CTest fixture). Without it the tests skip, except under CI,
// where a missing sound server is a failure.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vorlume::testing {

// Points this process's PulseAudio clients at the fixture server; false when
// it is not running.
bool pulse_fixture_ready();
std::string pulse_fixture_dir();
pid_t pulse_fixture_pid();
// Starts the fixture server again in its directory (after a test killed it).
bool restart_pulse_fixture();
// Runs pactl against the fixture server; returns its standard output, or
// nothing when it failed.
std::optional<std::string> pactl(const std::string& args);

inline bool running_under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

}  // namespace vorlume::testing

#define VORLUME_REQUIRE_PULSE()                                                                          \
    do {                                                                                                 \
        if (!::vorlume::testing::pulse_fixture_ready()) {                                                \
            if (::vorlume::testing::running_under_ci()) {                                                \
                FAIL() << "no PulseAudio fixture server in " << ::vorlume::testing::pulse_fixture_dir(); \
            }                                                                                            \
            GTEST_SKIP() << "no PulseAudio fixture server (scripts/pulse-fixture)";                      \
        }                                                                                                \
    } while (0)
