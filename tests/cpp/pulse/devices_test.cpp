#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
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

class Silence final : public backend::OutputCallback {
public:
    void on_output(std::span<float> out) noexcept override { std::fill(out.begin(), out.end(), 0.0f); }
};

class IgnoreErrors final : public backend::ErrorCallback {
public:
    void on_error(backend::DeviceError) noexcept override {}
};

// The host's rescan count once it has passed `past` and then stopped moving
// for a second. A rescan the host defers comes well within that; the limits
// only keep a broken run from hanging.
std::uint64_t settled_rescans(std::uint64_t past = 0) {
    std::uint64_t last = backend::system_host_rescans();
    for (int i = 0; last <= past && i < 3000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        last = backend::system_host_rescans();
    }
    for (int quiet = 0, i = 0; quiet < 10 && i < 300; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t now = backend::system_host_rescans();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

// Each device event used to rescan on its own, and the rescan's own flush of
// events queued one more: one volume change cost two rescans, a burst of
// twenty about fifty. Events are now coalesced, and the flush's own event is
// no cause for another rescan.
TEST(PulseDevices, VolumeChangesUnderARunningStreamRescanOnceOrTwice) {
    VORLUME_REQUIRE_PULSE();
    auto device = system_host().default_device(Direction::Output);
    ASSERT_TRUE(device.has_value());
    auto stream = system_host().open_output(*device, backend::OutputConfig{1, 48000}, std::make_unique<Silence>(),
                                            std::make_unique<IgnoreErrors>());
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE((*stream)->start().has_value());

    // The other tests expect the sink at full volume.
    struct FullVolume {
        ~FullVolume() { testing::pactl("set-sink-volume vsink 100%"); }
    } restore;
    struct Case {
        int changes;
        std::uint64_t max_rescans;
    };
    // From full volume down to 50%, then in 20 steps back up from 81%.
    for (const Case c : {Case{1, 1}, Case{20, 2}}) {
        const std::uint64_t before = settled_rescans();
        for (int i = c.changes - 1; i >= 0; --i) {
            const int percent = c.changes == 1 ? 50 : 100 - i;
            ASSERT_TRUE(testing::pactl("set-sink-volume vsink " + std::to_string(percent) + "%").has_value());
        }
        const std::uint64_t rescans = settled_rescans(before) - before;
        EXPECT_GE(rescans, 1u) << c.changes << " volume changes";
        EXPECT_LE(rescans, c.max_rescans) << c.changes << " volume changes";
    }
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
