// The variant D chip's configuration cut down by the registry switches: every switch alone (and
// the combinations whose effects meet) gives exactly the configuration of a chip built without
// those parts, which a descriptor parser accepts; a configuration that is not the chip's layout,
// or that would keep no playback layout the chip's channels fit, is refused unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "driver/adapter/functions/variant_d_configuration.h"
#include "platform/usb/usbd.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/variant_d_headset.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Switches = UCHAR[kVariantDSwitchCount];

Bytes Configuration(const sim::VariantDShape& shape = {}) {
    return sim::VariantDHeadsetDescriptors(shape).Build().configurations.at(0);
}

struct Case {
    const char* name;
    std::vector<VariantDSwitch> set;  // from all switches clear
    sim::VariantDShape expected;
};

sim::VariantDShape Shape(void (*change)(sim::VariantDShape&)) {
    sim::VariantDShape shape;
    shape.firstRecordingRate = 96000;  // the chip records at 96 kHz whatever its setting says
    if (change)
        change(shape);
    return shape;
}

void NoStereoMix(sim::VariantDShape& s) {
    s.stereoMix = s.stereoMixMixer = false;
}

const Case kCases[] = {
    {"nothing", {}, Shape(nullptr)},
    {"DisableMicInTerminal", {kDisableMicInTerminal}, Shape([](sim::VariantDShape& s) {
         s.micTerminal = s.micRecording = s.micMonitor = false;
         NoStereoMix(s);
     })},
    {"DisableLineInTerminal", {kDisableLineInTerminal}, Shape([](sim::VariantDShape& s) {
         s.lineTerminal = s.lineRecording = s.lineMonitor = false;
         NoStereoMix(s);
     })},
    {"DisableSpdifInTerminal", {kDisableSpdifInTerminal}, Shape([](sim::VariantDShape& s) {
         s.spdifIn = false;
     })},
    {"DisableMicInAAUnit", {kDisableMicInAAUnit}, Shape([](sim::VariantDShape& s) {
         s.micMonitor = false;
         NoStereoMix(s);
     })},
    {"DisableLineInAAUnit", {kDisableLineInAAUnit}, Shape([](sim::VariantDShape& s) {
         s.lineMonitor = false;
         NoStereoMix(s);
     })},
    {"DisableMicInRecUnit", {kDisableMicInRecUnit}, Shape([](sim::VariantDShape& s) {
         s.micRecording = false;
     })},
    {"DisableLineInRecUnit", {kDisableLineInRecUnit}, Shape([](sim::VariantDShape& s) {
         s.lineRecording = false;
     })},
    {"DisableStereoMixRecUnit", {kDisableStereoMixRecUnit}, Shape(NoStereoMix)},
    // The output choices are the speaker terminal's business: the configuration stays whole.
    {"SupportHPOut", {kSupportHPOut}, Shape(nullptr)},
    {"SupportSpdifOut", {kSupportSpdifOut}, Shape(nullptr)},
    {"Disable2ChOutSupported", {kDisable2ChOutSupported}, Shape([](sim::VariantDShape& s) {
         s.playbackSettings[1] = false;
     })},
    {"Disable4ChOutSupported", {kDisable4ChOutSupported}, Shape([](sim::VariantDShape& s) {
         s.playbackSettings[2] = false;
     })},
    {"Disable6ChOutSupported", {kDisable6ChOutSupported}, Shape([](sim::VariantDShape& s) {
         s.playbackSettings[3] = false;
     })},
    {"Disable8ChOutSupported", {kDisable8ChOutSupported}, Shape([](sim::VariantDShape& s) {
         s.playbackSettings[0] = false;
         s.playbackChannels = 6;
     })},
    // The defaults: the stereo mix is off, so the selector keeps three sources.
    {"defaults", {kDisableStereoMixRecUnit, kSupportHPOut, kSupportSpdifOut}, Shape(NoStereoMix)},
    // No monitor left: no mixer, the playback unit takes the streaming terminal; one recording
    // source left: no selector, the recording terminal takes it.
    {"microphone and line terminals",
     {kDisableMicInTerminal, kDisableLineInTerminal},
     Shape([](sim::VariantDShape& s) {
         s.micTerminal = s.micRecording = s.micMonitor = false;
         s.lineTerminal = s.lineRecording = s.lineMonitor = false;
         NoStereoMix(s);
     })},
    // Nothing to record: the recording terminal and every recording setting but the first go.
    {"every input terminal",
     {kDisableMicInTerminal, kDisableLineInTerminal, kDisableSpdifInTerminal},
     Shape([](sim::VariantDShape& s) {
         s.micTerminal = s.micRecording = s.micMonitor = false;
         s.lineTerminal = s.lineRecording = s.lineMonitor = false;
         s.spdifIn = s.recordingTerminal = false;
         NoStereoMix(s);
     })},
    // The stereo mix alone records: the recording terminal takes it directly.
    {"stereo mix alone",
     {kDisableMicInRecUnit, kDisableLineInRecUnit, kDisableSpdifInTerminal},
     Shape([](sim::VariantDShape& s) { s.micRecording = s.lineRecording = s.spdifIn = false; })},
    {"6 and 4 channels",
     {kDisable6ChOutSupported, kDisable4ChOutSupported, kDisable2ChOutSupported},
     Shape([](sim::VariantDShape& s) {
         s.playbackSettings[1] = s.playbackSettings[2] = s.playbackSettings[3] = false;
     })},
};

TEST(VariantDConfiguration, TheSimulatedChipHasTheFixedLayoutAndItsHidInterfaceAfterIt) {
    const Bytes config = Configuration();
    ASSERT_EQ(config.size(), kVariantDLayoutLength + 18);
    EXPECT_EQ(CheckVariantDLayout(config.data(), ULONG(config.size())), STATUS_SUCCESS);
    EXPECT_EQ(config[kVariantDLayoutLength + 1], USB_INTERFACE_DESCRIPTOR_TYPE);
    EXPECT_EQ(config[kVariantDLayoutLength + 2], sim::variant_d_headset::kHidInterface);
}

TEST(VariantDConfiguration, EachSwitchRewritesTheConfigurationIntoTheSmallerChip) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Switches switches = {};
        for (VariantDSwitch s : c.set)
            switches[s] = 1;
        Bytes config = Configuration();
        ULONG length = 0;
        ASSERT_EQ(
            RewriteVariantDConfiguration(switches, config.data(), ULONG(config.size()), &length),
            STATUS_SUCCESS);
        ASSERT_LE(length, config.size());
        config.resize(length);
        EXPECT_EQ(config, Configuration(c.expected));
        EXPECT_TRUE(plat::IsConfigurationDescriptorValid(config.data(), length));
    }
}

// The figures of the usual case, byte by byte: the default switches drop the stereo-mix units,
// the selector keeps sources 8, 15 and 16 and the mixer both monitors.
TEST(VariantDConfiguration, TheDefaultSwitchesKeepBothMonitorsAndThreeRecordingSources) {
    Switches switches = {};
    for (ULONG i = 0; i < kVariantDSwitchCount; ++i)
        switches[i] = kVariantDSwitches[i].absent;
    Bytes config = Configuration();
    ULONG length = 0;
    ASSERT_EQ(RewriteVariantDConfiguration(switches, config.data(), ULONG(config.size()), &length),
              STATUS_SUCCESS);
    // The AudioControl part: 200 bytes less the two stereo-mix units (13 and 10) and one source.
    EXPECT_EQ(config[18 + 5] | config[18 + 6] << 8, 200 - 13 - 10 - 1);
    EXPECT_EQ(length, config[2] | config[3] << 8);
    EXPECT_EQ(length, kVariantDLayoutLength + 18 - 24);
    const UCHAR kMixer[] = {25, 0x24, 4, 12, 3, 1, 9, 11, 8, 0x3F, 0x06, 0};
    EXPECT_TRUE(std::equal(std::begin(kMixer), std::end(kMixer), config.begin() + 0x48));
    // The selector comes after the playback path and the recording terminal.
    const UCHAR kSelector[] = {9, 0x24, 5, 17, 3, 8, 15, 16, 0};
    EXPECT_TRUE(std::equal(std::begin(kSelector), std::end(kSelector),
                           config.begin() + 0x48 + 25 + 16 + 9 + 9));
}

TEST(VariantDConfiguration, DerivedSwitchesAreSetOnTheSwitches) {
    Switches switches = {};
    switches[kDisableLineInTerminal] = 1;
    Bytes config = Configuration();
    ULONG length = 0;
    ASSERT_EQ(RewriteVariantDConfiguration(switches, config.data(), ULONG(config.size()), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(switches[kDisableLineInAAUnit], 1);
    EXPECT_EQ(switches[kDisableLineInRecUnit], 1);
    EXPECT_EQ(switches[kDisableStereoMixRecUnit], 1);
    EXPECT_EQ(switches[kDisableMicInAAUnit], 0);
}

// Refusals change nothing: no 6- or 8-channel layout, or any configuration that is not the
// chip's (another headset's, a shifted section, a length that does not hold the layout).
TEST(VariantDConfiguration, ARefusedConfigurationIsLeftAsItWas) {
    struct Refusal {
        const char* name;
        Bytes config;
        std::vector<VariantDSwitch> set;
        NTSTATUS status;
    };
    auto changed = [](size_t at, uint8_t value) {
        Bytes config = Configuration();
        config[at] = value;
        return config;
    };
    Bytes shortened = Configuration();
    shortened.resize(kVariantDLayoutLength - 1);
    Bytes claimsMore = Configuration();
    claimsMore[2] = 0xFF;
    const Refusal kRefusals[] = {
        {"no 6- or 8-channel layout",
         Configuration(),
         {kDisable6ChOutSupported, kDisable8ChOutSupported},
         STATUS_UNSUCCESSFUL},
        {"the default headset",
         sim::DefaultHeadsetDescriptors().Build().configurations.at(0),
         {},
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a unit with another id", changed(0x3E + 3, 19), {}, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a section of another length", changed(0x34, 9), {}, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"another interface", changed(0x111 + 2, 2), {}, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"an AudioControl total that differs",
         changed(18 + 5, 201),
         {},
         STATUS_DEVICE_CONFIGURATION_ERROR},
        {"shorter than the layout", shortened, {}, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"a total past the bytes", claimsMore, {}, STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.name);
        Switches switches = {};
        for (VariantDSwitch s : r.set)
            switches[s] = 1;
        Bytes config = r.config;
        ULONG length = 12345;
        EXPECT_EQ(
            RewriteVariantDConfiguration(switches, config.data(), ULONG(config.size()), &length),
            r.status);
        EXPECT_EQ(config, r.config);
        EXPECT_EQ(length, 12345u);
    }
}

}  // namespace
