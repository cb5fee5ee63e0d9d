/*
 * Checks input and output device listing and selection against a scripted audio host. Listing
 * drops devices with no configurations in that direction, renumbers the rest, names unreadable
 * ones by listing index, builds ids from the lowercased host name and the UID, and marks the
 * default by exact UID match. Selection by index or name goes through that listing and so fails
 * when enumeration fails, while default selection asks the host directly. A host that swaps sound
 * servers between requests must still yield listings from one server only, and unicode_lower is
 * checked beyond ASCII.
 */
#include <gtest/gtest.h>

#include "core/audio/devices.hpp"
#include "fake_audio_host.hpp"

namespace vorlume {

// Failures show the listing, not its bytes.
void PrintTo(const DeviceInfo& info, std::ostream* os) {
    *os << "{" << info.index << " '" << info.name << "' id='" << info.id << "' " << info.max_channels << " ch "
        << info.default_sample_rate << " Hz" << (info.is_default ? " default" : "") << "}";
}

namespace {

using backend::DeviceError;
using backend::DeviceFormat;
using backend::Direction;
using testing::FakeAudioHost;
using testing::FakeDevice;

// Four input devices, one without configurations, one without a readable
// name, one without a UID, one whose format cannot be read.
FakeAudioHost mixed_host() {
    // Entries are key, name, UID, format and a configuration count; a count of zero keeps a device
    // out of input listings.
    FakeAudioHost host;
    host.add(Direction::Input, {"k-mic", "Built-in Mic", "uid-mic", DeviceFormat{2, 44100}, 3});
    host.add(Direction::Input, {"k-out-only", "Speaker Only", "uid-out", DeviceFormat{2, 48000}, 0});
    host.add(Direction::Input, {"k-noname", std::nullopt, "uid-noname", DeviceFormat{1, 16000}, 1});
    host.add(Direction::Input, {"k-nouid", "No UID Device", std::nullopt, DeviceFormat{4, 96000}, 1});
    host.add(Direction::Input,
             {"k-noformat", "Broken Format", "uid-nofmt", std::unexpected(DeviceError::device_gone()), 2});
    // Listing marks the default by this device's UID, "uid-noname".
    host.default_key[Direction::Input] = "k-noname";
    return host;
}

TEST(DeviceListing, FiltersFallsBackAndMarksDefault) {
    FakeAudioHost host = mixed_host();
    auto infos = list_input_devices(host);
    ASSERT_TRUE(infos.has_value());
    // Fields are name, id, index, sample rate, channels and default. k-out-only is dropped so
    // later entries shift down; the nameless device becomes "Unknown Device 1" after its listing
    // index, the UID-less one gets an empty id, and the unreadable format is listed with 0 Hz and
    // 0 channels.
    const std::vector<DeviceInfo> want = {
        {"Built-in Mic", "fakeaudio:uid-mic", 0, 44100, 2, false},
        {"Unknown Device 1", "fakeaudio:uid-noname", 1, 16000, 1, true},
        {"No UID Device", "", 2, 96000, 4, false},
        {"Broken Format", "fakeaudio:uid-nofmt", 3, 0, 0, false},
    };
    EXPECT_EQ(*infos, want);
}

TEST(DeviceListing, NoUidIsNeverDefaultAndFailedDefaultMarksNone) {
    FakeAudioHost host = mixed_host();
    // The default has no UID: nothing is marked, not even the UID-less entry.
    host.default_key[Direction::Input] = "k-nouid";
    auto infos = list_input_devices(host);
    ASSERT_TRUE(infos.has_value());
    for (const DeviceInfo& info : *infos) EXPECT_FALSE(info.is_default) << info.name;

    // With no default reported at all, every entry stays unmarked.
    host.default_key[Direction::Input] = std::nullopt;
    infos = list_input_devices(host);
    ASSERT_TRUE(infos.has_value());
    for (const DeviceInfo& info : *infos) EXPECT_FALSE(info.is_default) << info.name;
}

TEST(DeviceListing, DefaultMatchedByUidBytes) {
    // Probes give key, UID, then two counts; the third has no UID.
    std::vector<DeviceProbe> probes = {{"a", "Uid", 1, 1}, {"b", "uid", 1, 1}, {"c", std::nullopt, 1, 1}};
    // "uid" matches only the second probe: "Uid" differs in case, and a missing UID never matches.
    auto infos = build_device_infos("Host", probes, std::string("uid"));
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_FALSE(infos[0].is_default);
    EXPECT_TRUE(infos[1].is_default);
    EXPECT_FALSE(infos[2].is_default);
    // The host name is lowercased for the id prefix, while the UID keeps its case.
    EXPECT_EQ(infos[0].id, "host:Uid");
    EXPECT_TRUE(build_device_infos("h", probes, std::nullopt)[1].is_default == false);
}

TEST(DeviceListing, EnumerationFailureText) {
    FakeAudioHost host = mixed_host();
    host.enumeration_error[Direction::Input] = "no server";
    auto infos = list_input_devices(host);
    ASSERT_FALSE(infos.has_value());
    EXPECT_EQ(infos.error().kind(), EngineError::Kind::DeviceEnumerationFailed);
    EXPECT_EQ(infos.error().message(), "Failed to enumerate devices: A backend-specific error has occurred: no server");
    // Output listing is unaffected and empty.
    auto out = list_output_devices(host);
    // Enumeration errors are set per direction; no output devices were added, so this listing
    // succeeds and is empty.
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

// The host moves from one sound server to another (as the real one moves
// from JACK to a PulseAudio server that has come up) between two of its
// requests, at each point of a listing in turn. A listing shows one server
// only: its default marked, and ids, names and formats all of that server.
TEST(DeviceListing, AMoveBetweenRequestsNeverMixesTwoServers) {
    const std::vector<DeviceInfo> jack = {{"system", "jack:system", 0, 48000, 2, true}};
    const std::vector<DeviceInfo> pulse = {{"Monitor of Null Output", "pulseaudio:vsink.monitor", 0, 44100, 1, true}};
    // A listing makes at most eight requests of this host, the last listing
    // at least one: the move lands inside or before the last one.
    for (int move_at = 1; move_at <= 8; ++move_at) {
        SCOPED_TRACE("move before request " + std::to_string(move_at));
        FakeAudioHost host;
        host.name = "jack";
        host.add(Direction::Input, {"system", "system", "system", DeviceFormat{2, 48000}, 1});
        host.default_key[Direction::Input] = "system";
        host.move_at = move_at;
        // The move swaps name, devices and default together, so a listing that mixes the two must
        // have read across the move.
        host.move = [](FakeAudioHost& moved) {
            moved.name = "pulseaudio";
            moved.devices_by_direction[Direction::Input] = {
                {"vsink.monitor", "Monitor of Null Output", "vsink.monitor", DeviceFormat{1, 44100}, 1}};
            moved.default_key[Direction::Input] = "vsink.monitor";
        };
        bool moved = false;
        for (int i = 0; i < move_at; ++i) {
            auto infos = list_input_devices(host);
            ASSERT_TRUE(infos.has_value());
            // Once a listing from the second server appears, any later listing from the first
            // fails the check below.
            if (*infos == pulse) {
                moved = true;
            } else {
                EXPECT_FALSE(moved) << "back on the first server after the move";
                EXPECT_EQ(*infos, jack) << "listing " << i;
            }
        }
        EXPECT_TRUE(moved);
    }
}

struct SelectCase {
    const char* label;
    DeviceSelector selector;
    Direction direction;
    std::string want_key;      // empty when an error is expected
    std::string want_message;  // the error's message
};

void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.label; }

class DeviceSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(DeviceSelection, ResolvesOrFailsWithText) {
    FakeAudioHost host = mixed_host();
    // Adds a fifth input with a non-ASCII name and two outputs, so the input listing holds entries
    // 0..4 and the output listing two.
    host.add(Direction::Input, {"k-ecole", "ÉCOLE Microphone", "uid-e", DeviceFormat{1, 48000}, 1});
    host.add(Direction::Output, {"k-spk", "Speakers", "uid-s", DeviceFormat{2, 48000}, 1});
    host.add(Direction::Output, {"k-hp", "Headphones", "uid-h", DeviceFormat{2, 48000}, 1});
    const SelectCase& c = GetParam();
    auto got = select_device(host, c.direction, c.selector);
    // An empty want_key means selection must fail with exactly want_message.
    if (c.want_key.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), c.want_message);
    } else {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->key, c.want_key);
    }
}

// Appended after every list of several matches.
const std::string kHint = "\nUse a more specific name or pass the device index directly.";

// Index selection counts in the filtered listing: 1 is k-noname because k-out-only is skipped, 5
// is one past the five inputs, and UINT64_MAX exceeds the two outputs. Name selection is a
// case-insensitive substring match after unicode_lower, so "ÉCOLE MIC" finds "ÉCOLE Microphone";
// unlisted devices and the "Unknown Device" label are not searched, and a nameless device matches
// as an empty name. "O" hits three entries, shown with listing indices in listing order.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceSelection,
    ::testing::Values(
        SelectCase{"index_skips_unconfigured", DeviceSelector::by_index(1), Direction::Input, "k-noname", ""},
        SelectCase{"index_zero", DeviceSelector::by_index(0), Direction::Input, "k-mic", ""},
        SelectCase{"index_len", DeviceSelector::by_index(5), Direction::Input, "",
                   "device index out of range. Call devices() to list available devices"},
        SelectCase{"index_huge", DeviceSelector::by_index(UINT64_MAX), Direction::Output, "",
                   "device index out of range. Call devices() to list available devices"},
        SelectCase{"name_fragment_any_case", DeviceSelector::by_name("bUILT-in"), Direction::Input, "k-mic", ""},
        SelectCase{"name_non_ascii_case", DeviceSelector::by_name("écOLE"), Direction::Input, "k-ecole", ""},
        SelectCase{"name_upper_accent_query", DeviceSelector::by_name("ÉCOLE MIC"), Direction::Input, "k-ecole", ""},
        SelectCase{"name_unconfigured_not_matched", DeviceSelector::by_name("Speaker Only"), Direction::Input, "",
                   "No microphone found matching \"Speaker Only\""},
        SelectCase{"name_unreadable_not_matched", DeviceSelector::by_name("Unknown"), Direction::Input, "",
                   "No microphone found matching \"Unknown\""},
        SelectCase{"speaker_not_found_query_kept", DeviceSelector::by_name("Nope\"X"), Direction::Output, "",
                   "No speaker found matching \"Nope\"X\""},
        SelectCase{"empty_name_matches_all", DeviceSelector::by_name(""), Direction::Output, "",
                   "Multiple devices match \"\":\n  [0] Speakers\n  [1] Headphones" + kHint},
        SelectCase{"empty_name_unreadable_name_is_empty", DeviceSelector::by_name(""), Direction::Input, "",
                   "Multiple devices match \"\":\n  [0] Built-in Mic\n  [1] \n  [2] No UID Device\n"
                   "  [3] Broken Format\n  [4] ÉCOLE Microphone" +
                       kHint},
        SelectCase{"several_matches_in_list_order", DeviceSelector::by_name("O"), Direction::Input, "",
                   "Multiple devices match \"O\":\n  [2] No UID Device\n  [3] Broken Format\n"
                   "  [4] ÉCOLE Microphone" +
                       kHint},
        SelectCase{"default_without_configs", DeviceSelector::default_device(), Direction::Output, "",
                   "No speaker found. Check system audio settings."},
        SelectCase{"default_input", DeviceSelector::default_device(), Direction::Input, "k-noname", ""}),
    [](const ::testing::TestParamInfo<SelectCase>& info) { return std::string(info.param.label); });

TEST(DeviceSelectionDefault, UsedEvenWhenNotListed) {
    FakeAudioHost host = mixed_host();
    // k-out-only has no input configurations and is absent from the listing, yet default selection
    // still returns it.
    host.default_key[Direction::Input] = "k-out-only";  // no input configuration
    auto got = select_device(host, Direction::Input, DeviceSelector::default_device());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, "k-out-only");

    host.default_key[Direction::Input] = std::nullopt;
    got = select_device(host, Direction::Input, DeviceSelector::default_device());
    ASSERT_FALSE(got.has_value());
    // The input wording ("audio input settings") differs from the output default message in the
    // table.
    EXPECT_EQ(got.error().message(), "No microphone found. Check system audio input settings.");
}

TEST(DeviceSelectionEnumeration, IndexAndNameReportListingFailure) {
    FakeAudioHost host = mixed_host();
    host.enumeration_error[Direction::Input] = "boom";
    // Both selectors need the listing, so both report its failure; default selection succeeds
    // because it reads the host's default key directly.
    for (const DeviceSelector& s : {DeviceSelector::by_index(0), DeviceSelector::by_name("mic")}) {
        auto got = select_device(host, Direction::Input, s);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "Failed to enumerate devices: A backend-specific error has occurred: boom");
    }
    // Default needs no list.
    EXPECT_TRUE(select_device(host, Direction::Input, DeviceSelector::default_device()).has_value());
}

TEST(UnicodeLower, FullMappingBeyondAscii) {
    EXPECT_EQ(unicode_lower("ÉCOLE"), "école");
    EXPECT_EQ(unicode_lower("ΣΟΦΙΑ"), "σοφια");
    // The result can be longer in bytes than the input, so lowering cannot assume equal length.
    EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");  // grows in length
    // Bytes that are not valid UTF-8 pass through unchanged while the letters around them are
    // still lowered.
    EXPECT_EQ(unicode_lower("A\xFF"
                            "B"),
              "a\xFF"
              "b");  // invalid bytes kept
}

}  // namespace
}  // namespace vorlume
