// The class 1.0 audio function as the driver's own start path builds it on simulated headsets
// of different shapes: which endpoints a descriptor set gives (named after their kinds), the
// formats of each streaming interface, the nodes on each endpoint's path, the descriptor sets
// the driver refuses with its status, and starts that fail halfway (a failed allocation or a
// stalled request at every step) leaving nothing registered and nothing leaked.
#include <algorithm>

#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/device/nodes/node_interfaces.h"
#include "headset_shapes.h"
#include "platform/kernel/thread.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/headset/variant_headsets.h"

namespace mtest {
namespace {

using sim::DescriptorBuilder;
using sim::kMute;
using sim::kVolume;

class FunctionTest : public ShapedHeadsetTest {
protected:
    // Starts the headset failing at each allocation and each control request in turn.
    void SweepStartFailures(std::unique_ptr<sim::AudioDevice10> headset);
};
// Tests that look into the endpoints' streams (alternate settings, processing objects, terminal
// nodes) make them from the stream double, which keeps what it was given.
class FunctionModelTest : public ShapedHeadsetTest {
protected:
    bool UseEndpointClassDoubles() const override { return true; }
};

// Descriptor sets and what the driver makes of them.
struct ShapeCase {
    const char* name;
    Units units;
    std::vector<StreamSpec> streams;
    NTSTATUS start;
    std::vector<std::u16string> endpoints;
};

const ShapeCase kShapes[] = {
    {"playback and recording",
     [](DescriptorBuilder& b) {
         PlaybackPath(b);
         RecordingPath(b);
     },
     {kPlayback, kRecording},
     STATUS_SUCCESS,
     {u"HPOut00", u"MicIn00"}},
    {"no recording terminal", PlaybackPath, {kPlayback}, STATUS_SUCCESS, {u"HPOut00"}},
    {"no playback terminal", RecordingPath, {kRecording}, STATUS_SUCCESS, {u"MicIn00"}},
    {"no streaming interface", PlaybackPath, {}, STATUS_SUCCESS, {}},
    {"a selector with one input",
     [](DescriptorBuilder& b) {
         b.InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
             .SelectorUnit(7, {4})
             .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 7);
     },
     {kRecording},
     STATUS_SUCCESS,
     {u"MicIn00"}},
    {"a mixer of playback and microphone",
     [](DescriptorBuilder& b) {
         b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
             .InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
             .FeatureUnit(2, 1, {kMute, kVolume, kVolume})
             .MixerUnit(7, {2, 4}, 2, 0x3, {0xFF})
             .OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 7);
     },
     {kPlayback},
     STATUS_SUCCESS,
     {u"SPKOut00"}},
    // Types the tables do not name: an output is a speaker, an input an auxiliary input.
    {"unknown terminal types",
     [](DescriptorBuilder& b) {
         b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
             .FeatureUnit(2, 1, {kMute, 0, 0})
             .OutputTerminal(3, 0x0712, 2)
             .InputTerminal(4, 0x0713, 1, 0)
             .FeatureUnit(5, 4, {kMute, 0})
             .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 5);
     },
     {kPlayback, kRecording},
     STATUS_SUCCESS,
     {u"SPKOut00", u"AuxIn00"}},
    {"a processing unit",
     [](DescriptorBuilder& b) {
         PlaybackPath(b);
         b.CsInterface(USB_AUDIO_AC_PROCESSING_UNIT, {9, 1, 0, 1, 2, 1, 0x3, 0, 0, 1, 0, 0});
     },
     {kPlayback},
     STATUS_UNSUCCESSFUL,
     {}},
    {"a streaming interface linked to a feature unit",
     PlaybackPath,
     {{2, 2, {48000}}},
     STATUS_INVALID_PARAMETER,
     {}},
    {"a streaming interface linked to nothing",
     PlaybackPath,
     {{9, 2, {48000}}},
     STATUS_UNSUCCESSFUL,
     {}},
    {"a unit fed by an id that names nothing",
     [](DescriptorBuilder& b) {
         b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
             .FeatureUnit(2, 8, {kMute, kVolume, kVolume})
             .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2);
     },
     {kPlayback},
     STATUS_UNSUCCESSFUL,
     {}},
    // FU 2 and FU 7 feed each other: the walk from the headphones never reaches IT 1.
    {"units that feed each other",
     [](DescriptorBuilder& b) {
         b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
             .FeatureUnit(2, 7, {kMute, 0, 0})
             .FeatureUnit(7, 2, {kMute, 0, 0})
             .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 2);
     },
     {kPlayback},
     STATUS_INVALID_PARAMETER,
     {}},
    {"a playback stream no physical output reaches",
     [](DescriptorBuilder& b) {
         b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
             .OutputTerminal(3, USB_AUDIO_TERMINAL_USB_STREAMING, 1);
     },
     {kPlayback},
     STATUS_INVALID_PARAMETER,
     {}},
    {"a continuous rate range above 96 kHz",
     PlaybackPath,
     {{1, 2, {}, 8000, 100000}},
     STATUS_INVALID_PARAMETER,
     {}},
    {"a format type II interface",
     PlaybackPath,
     {{1, 2, {48000}, 0, 0, USB_AUDIO_FORMAT_PCM, USB_AUDIO_FORMAT_TYPE_II}},
     STATUS_INVALID_PARAMETER,
     {}},
    {"a format type III without an IEC 61937 tag",
     PlaybackPath,
     {{1, 2, {48000}, 0, 0, 0x1002 /* type II AC-3 */, USB_AUDIO_FORMAT_TYPE_III}},
     STATUS_UNSUCCESSFUL,
     {}},
};

TEST_F(FunctionTest, DescriptorSetsGiveTheirEndpointsOrTheDriversRefusal) {
    for (const ShapeCase& c : kShapes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Start(Shape(c.units, c.streams)), c.start);
        EXPECT_EQ(machine_->DeviceStarted(), NT_SUCCESS(c.start));
        EXPECT_EQ(EndpointNames(), c.endpoints);
        if (!NT_SUCCESS(c.start)) {
            // A refused device offers nothing.
            EXPECT_TRUE(References(KSCATEGORY_AUDIO).empty());
            EXPECT_TRUE(References(GUID_EnumPrivateInterface).empty());
        } else {
            EXPECT_EQ(References(KSCATEGORY_TOPOLOGY), std::vector<std::u16string>{u"GlobalTopo"});
            EXPECT_EQ(References(KSCATEGORY_AUDIO).size(), c.endpoints.size() + 1);
        }
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        EXPECT_EQ(plat::PoolLeakReport(loaded_), "");
    }
}

TEST_F(FunctionModelTest, EndpointPathsHoldTheNodesBetweenTheirTerminals) {
    const Units units = [](DescriptorBuilder& b) {
        PlaybackPath(b);
        RecordingPath(b);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording})), STATUS_SUCCESS);
    // Playback: headphone pin, mute, volume, streaming pin (from the output upward).
    EXPECT_EQ(ElementTypes(0), (std::vector<ULONG>{kNodeOutputTerminal, kNodeMute, kNodeVolume,
                                                   kNodeInputTerminal}));
    // Recording: streaming pin, mute, volume, automatic gain, microphone pin.
    EXPECT_EQ(ElementTypes(1), (std::vector<ULONG>{kNodeOutputTerminal, kNodeMute, kNodeVolume,
                                                   kNodeAutomaticGain, kNodeInputTerminal}));
    EXPECT_EQ(StreamDouble(0)->InterfaceNumber(), 1u);
    EXPECT_EQ(StreamDouble(1)->InterfaceNumber(), 2u);
    EXPECT_FALSE(Endpoint(0)->IsCapture());
    EXPECT_TRUE(Endpoint(1)->IsCapture());
}

TEST_F(FunctionModelTest, ATerminalToTerminalPathGetsASoftwareMute) {
    const Units units = [](DescriptorBuilder& b) {
        b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
            .OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 1);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback})), STATUS_SUCCESS);
    EXPECT_EQ(ElementTypes(0),
              (std::vector<ULONG>{kNodeOutputTerminal, kNodeInputTerminal, kNodeMute}));
    EXPECT_EQ(StreamDouble(0)->ProcessingCount(), 1u);
    // The speaker pin is now fed by the mute node, which the streaming pin feeds.
    std::vector<ITopologyElement*> mutes = NodesOfType(kNodeMute);
    ASSERT_EQ(mutes.size(), 1u);
    std::vector<ITopologyElement*> outputs = NodesOfType(kNodeOutputTerminal);
    ASSERT_EQ(outputs.size(), 1u);
    ULONG source = 0, count = 1;
    ASSERT_EQ(outputs[0]->GetSourceIds(&count, &source), STATUS_SUCCESS);
    EXPECT_EQ(source, mutes[0]->GetId());
}

TEST_F(FunctionModelTest, SelectorsAndMixersBecomeSelectorAndSumNodes) {
    const Units units = [](DescriptorBuilder& b) {
        b.InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
            .InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
            .InputTerminal(8, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 2, 0x3)
            .MixerUnit(7, {1, 4}, 2, 0x3, {0xFF})
            .OutputTerminal(3, USB_AUDIO_TERMINAL_HEADPHONES, 7)
            .SelectorUnit(9, {4, 8})
            .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 9);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording})), STATUS_SUCCESS);
    // A recording endpoint with more than one physical input is a recording mix.
    EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"RecIn00"}));
    std::vector<ITopologyElement*> sums = NodesOfType(kNodeSum);
    std::vector<ITopologyElement*> selectors = NodesOfType(kNodeSelector);
    ASSERT_EQ(sums.size(), 1u);
    ASSERT_EQ(selectors.size(), 1u);
    EXPECT_EQ(sums[0]->GetSourceCount(), 2u);
    EXPECT_EQ(selectors[0]->GetSourceCount(), 2u);
    // The mixer ends the playback path; the selector's inputs are on the recording path.
    EXPECT_EQ(ElementTypes(0), (std::vector<ULONG>{kNodeOutputTerminal, kNodeSum}));
    const std::vector<ULONG> recording = ElementTypes(1);
    EXPECT_EQ(std::count(recording.begin(), recording.end(), kNodeInputTerminal), 2);
    EXPECT_EQ(std::count(recording.begin(), recording.end(), kNodeSelector), 1);
}

// Formats of one streaming interface and what the endpoint offers for them.
struct FormatCase {
    const char* name;
    StreamSpec stream;
    bool capture;
    std::vector<ULONG> rates;      // of the formats in list order
    std::vector<DWORD> masks;      // of the formats in list order
    std::vector<ULONG> subFormat;  // Data1 of the formats' subformat
};

const FormatCase kFormats[] = {
    {"discrete stereo playback", {1, 2, {48000, 44100}}, false, {48000, 44100}, {0x3, 0x3}, {1, 1}},
    {"continuous 44.1 to 48 kHz",
     {1, 2, {}, 44100, 48000},
     false,
     {44100, 48000},
     {0x3, 0x3},
     {1, 1}},
    {"continuous 8 to 47 kHz ends at 48 kHz",
     {1, 2, {}, 8000, 47000},
     false,
     {8000, 11025, 16000, 22050, 32000, 44100, 48000},
     {0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0x3},
     {1, 1, 1, 1, 1, 1, 1}},
    {"mono recording with and without its mask",
     {6, 1, {48000, 16000}},
     true,
     {48000, 16000, 48000, 16000},
     {0x4, 0x4, 0, 0},
     {1, 1, 1, 1}},
    {"six-channel recording without a mask", {6, 6, {48000}}, true, {48000}, {0}, {1}},
    // Headphones are offered their two-channel formats only: with none, the device is refused
    // at its streaming interface, before its filter is tried.
    {"six-channel playback on headphones", {1, 6, {48000}}, false, {}, {}, {}},
    {"IEC 61937 AC-3 and WMA Pro per rate",
     {1, 2, {48000, 44100}, 0, 0, 0x2001, USB_AUDIO_FORMAT_TYPE_III},
     false,
     {48000, 48000, 44100, 44100},
     {0x3, 0x3, 0x3, 0x3},
     {0x92, 0x164, 0x92, 0x164}},
};

TEST_F(FunctionModelTest, StreamingInterfacesOfferTheirFormats) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        const Units units = c.capture ? Units(RecordingPath) : Units(PlaybackPath);
        if (c.rates.empty()) {
            EXPECT_EQ(Start(Shape(units, {c.stream})), STATUS_DEVICE_CONFIGURATION_ERROR);
            ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
            continue;
        }
        ASSERT_EQ(Start(Shape(units, {c.stream})), STATUS_SUCCESS);
        std::vector<ULONG> rates, subFormats;
        std::vector<DWORD> masks;
        for (const WAVEFORMATEXTENSIBLE& f : Formats(0)) {
            rates.push_back(f.Format.nSamplesPerSec);
            masks.push_back(f.dwChannelMask);
            subFormats.push_back(f.SubFormat.Data1);
            EXPECT_EQ(f.Format.nBlockAlign, 2 * f.Format.nChannels);
            EXPECT_EQ(f.Format.nAvgBytesPerSec, f.Format.nBlockAlign * f.Format.nSamplesPerSec);
            EXPECT_EQ(f.Samples.wValidBitsPerSample, 16);
        }
        EXPECT_EQ(rates, c.rates);
        EXPECT_EQ(masks, c.masks);
        EXPECT_EQ(subFormats, c.subFormat);
        // Every format is carried by alternate setting 1.
        const std::vector<UCHAR>& settings = StreamDouble(0)->AlternateSettings();
        EXPECT_FALSE(settings.empty());
        EXPECT_EQ(std::count(settings.begin(), settings.end(), 1), long(settings.size()));
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

TEST_F(FunctionTest, AGenericDeviceWithoutAVendorStringDoesNotStart) {
    EXPECT_FALSE(NT_SUCCESS(Start(Shape(PlaybackPath, {kPlayback}, false))));
    EXPECT_TRUE(References(KSCATEGORY_AUDIO).empty());
}

// A start that fails at any allocation or any USB request leaves nothing behind: no interface
// enabled, no subdevice, and (after the unplug) no pool block. Each chip's function is swept.
TEST_F(FunctionTest, AStartThatFailsHalfwayLeavesNothing) {
    SweepStartFailures(sim::MakeDefaultHeadset());
}

TEST_F(FunctionTest, AVariantBStartThatFailsHalfwayLeavesNothing) {
    SweepStartFailures(sim::MakeVariantBHeadset());
}

TEST_F(FunctionTest, AVariantCStartThatFailsHalfwayLeavesNothing) {
    SweepStartFailures(sim::MakeVariantCHeadset());
}

TEST_F(FunctionTest, AVariantDStartThatFailsHalfwayLeavesNothing) {
    SweepStartFailures(sim::MakeVariantDHeadset());
}

TEST_F(FunctionTest, AClass20StartThatFailsHalfwayLeavesNothing) {
    SweepStartFailures(sim::MakeHeadset20());
}

void FunctionTest::SweepStartFailures(std::unique_ptr<sim::AudioDevice10> headset) {
    // The headset stays on the bus; the driver's device is added and started again each time.
    ASSERT_EQ(machine_->Plug(std::move(headset)), STATUS_SUCCESS);
    ASSERT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
    auto restartAndCheck = [&](const char* what, ULONG step) {
        SCOPED_TRACE(testing::Message() << what << " " << step);
        const plat::PoolSnapshot removed = plat::TakePoolSnapshot();
        const LONG threads = plat::SystemThreadsRunning();
        const ULONGLONG failures = InjectedFailures();
        const NTSTATUS status = machine_->AddAndStart();
        const bool hit = InjectedFailures() != failures;
        plat::ClearPoolFailures();
        machine_->Bus().ClearFaults();
        if (!NT_SUCCESS(status)) {
            // The failed device has been removed: nothing of it is left registered.
            EXPECT_FALSE(machine_->DeviceStarted());
            EXPECT_EQ(machine_->Fdo(), nullptr);
            EXPECT_TRUE(References(KSCATEGORY_AUDIO).empty());
            EXPECT_TRUE(References(GUID_EnumPrivateInterface).empty());
        } else {
            EXPECT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
        }
        EXPECT_EQ(plat::PoolLeakReport(removed), "");
        // The streams made before the failure have ended their worker threads.
        EXPECT_EQ(plat::SystemThreadsRunning(), threads);
        return std::make_pair(status, hit);
    };

    // Every allocation in turn fails, until the start makes fewer allocations than that.
    ULONG failedStarts = 0;
    for (ULONG nth = 1;; ++nth) {
        plat::FailNthPoolAllocation(plat::kAnyPoolTag, nth);
        const auto [status, hit] = restartAndCheck("allocation", nth);
        if (!hit) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        failedStarts += NT_SUCCESS(status) ? 0 : 1;
        ASSERT_LT(nth, 5000u) << "the start never got through";
    }
    EXPECT_GT(failedStarts, 50u);

    // Every control request in turn stalls once, until the start makes fewer requests than that:
    // a stall the bus never had to give leaves a start that goes through.
    ULONG stalledStarts = 0;
    for (ULONG skip = 0;; ++skip) {
        const uint64_t stalls = machine_->Bus().FaultsHit();
        machine_->Bus().InjectFault({plat::UsbFault::Kind::Stall, 0, -1, skip, 1});
        const NTSTATUS status = restartAndCheck("stalled request", skip).first;
        if (machine_->Bus().FaultsHit() == stalls) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            break;
        }
        stalledStarts += NT_SUCCESS(status) ? 0 : 1;
        ASSERT_LT(skip, 1000u) << "the start never got through";
    }
    EXPECT_GT(stalledStarts, 5u);
}

}  // namespace
}  // namespace mtest
