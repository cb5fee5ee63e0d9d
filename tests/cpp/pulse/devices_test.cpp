#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/audio/devices.hpp"
#include "pulse_server.hpp"

namespace vorlume {
namespace {

using backend::Direction;
using backend::system_host;

const DeviceInfo* find_id(const std::vector<DeviceInfo>& infos, const std::string& id) {
    auto it = std::find_if(infos.begin(), infos.end(), [&](const DeviceInfo& i) { return i.id == id; });
    return it == infos.end() ? nullptr : &*it;
}

TEST(PulseDevices, SinkAndMonitorListedWithIdsFormatsAndDefault) {
    VORLUME_REQUIRE_PULSE();
    ASSERT_EQ(system_host().host_name(), "pulseaudio");

    auto inputs = list_input_devices(system_host());
    ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
    const DeviceInfo* monitor = find_id(*inputs, "pulseaudio:vsink.monitor");
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->name, "Monitor of Null Output");
    EXPECT_EQ(monitor->max_channels, 1);
    EXPECT_EQ(monitor->default_sample_rate, 48000u);
    EXPECT_TRUE(monitor->is_default);
    EXPECT_EQ(monitor->index, static_cast<std::uint64_t>(monitor - inputs->data()));

    auto outputs = list_output_devices(system_host());
    ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ((*outputs)[0], (DeviceInfo{"Null Output", "pulseaudio:vsink", 0, 48000, 1, true}));

    auto selected = select_device(system_host(), Direction::Input, DeviceSelector::by_name("MONITOR of null"));
    ASSERT_TRUE(selected.has_value()) << selected.error().message();
    EXPECT_EQ(system_host().device_uid(*selected), "vsink.monitor");
}

TEST(PulseDevices, TwoNullSinksMakeANameAmbiguous) {
    VORLUME_REQUIRE_PULSE();
    auto module = testing::pactl("load-module module-null-sink sink_name=vsink2 channels=1 rate=48000");
    ASSERT_TRUE(module.has_value());
    // The server announces the new sink asynchronously; wait until the host sees it.
    std::vector<DeviceInfo> outputs;
    for (int i = 0; i < 1000 && outputs.size() < 2; ++i) {
        auto listed = list_output_devices(system_host());
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        outputs = *listed;
        if (outputs.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto selected = select_device(system_host(), Direction::Output, DeviceSelector::by_name("null output"));
    testing::pactl("unload-module " + *module);
    ASSERT_EQ(outputs.size(), 2u);
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error().message(),
              "Multiple devices match \"null output\":\n  [0] Null Output\n  [1] Null Output\n"
              "Use a more specific name or pass the device index directly.");
}

// A forked child inherits the host without its thread; it must get one of its
// own rather than wait forever for the parent's. libpulse serves nothing in
// such a child (and libsoundio would abort trying), so the listing may fail,
// but it answers.
TEST(PulseDevices, ForkedChildListsWithAHostOfItsOwn) {
    VORLUME_REQUIRE_PULSE();
    ASSERT_TRUE(list_input_devices(system_host()).has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(30);  // a hang ends the child with SIGALRM
        auto inputs = list_input_devices(system_host());
        const bool answered = inputs || inputs.error().kind() == EngineError::Kind::DeviceEnumerationFailed;
        ::_exit(answered ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's host is untouched.
    EXPECT_TRUE(list_input_devices(system_host()).has_value());
}

}  // namespace
}  // namespace vorlume
