// Terminals on the driver's start path: the endpoint kind each terminal type gives (it names the
// endpoint and picks its feature record), output terminals that the device lets the host switch
// between several types (listed, each one's jacks read, the choice kept across a replug), and
// jacks with presence detection deciding whether an endpoint's filter is offered.
#include <algorithm>

#include "contract/device_feature_info.h"
#include "contract/topology_property_sets.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "headset_shapes.h"
#include "platform/ks/ksmedia.h"

namespace mtest {
namespace {

using TerminalTest = ShapedHeadsetTest;

struct KindCase {
    USHORT type;
    const char16_t* render;   // the endpoint's name with an output terminal of this type
    const char16_t* capture;  // with an input terminal of this type
};

const KindCase kKinds[] = {
    {USB_AUDIO_TERMINAL_SPEAKER, u"SPKOut00", u"AuxIn00"},
    {USB_AUDIO_TERMINAL_HEADPHONES, u"HPOut00", u"AuxIn00"},
    {USB_AUDIO_TERMINAL_MICROPHONE, u"SPKOut00", u"MicIn00"},
    {USB_AUDIO_TERMINAL_DESKTOP_MICROPHONE, u"SPKOut00", u"MicIn00"},
    {USB_AUDIO_TERMINAL_MICROPHONE_ARRAY, u"SPKOut00", u"MicIn00"},
    {USB_AUDIO_TERMINAL_HANDSET, u"HandSetOut00", u"HandSetIn00"},
    {USB_AUDIO_TERMINAL_HEADSET, u"HeadSetOut00", u"HeadSetIn00"},
    {USB_AUDIO_TERMINAL_SPEAKERPHONE, u"SPKOut00", u"SpeakerphoneIn00"},
    {USB_AUDIO_TERMINAL_ANALOG_CONNECTOR, u"LineOut00", u"AuxIn00"},
    {USB_AUDIO_TERMINAL_LINE_CONNECTOR, u"LineOut00", u"LineIn00"},
    {USB_AUDIO_TERMINAL_SPDIF_INTERFACE, u"SPDIFOut00", u"SPDIFIn00"},
    {0x0712, u"SPKOut00", u"AuxIn00"},  // a type no table names
};

TEST_F(TerminalTest, TerminalTypesNameTheirEndpoints) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(testing::Message() << std::hex << c.type);
        const Units units = [&](sim::DescriptorBuilder& b) {
            PlaybackPathTo(b, c.type);
            RecordingPathFrom(b, c.type);
        };
        ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording})), STATUS_SUCCESS);
        EXPECT_EQ(EndpointNames(), (std::vector<std::u16string>{c.render, c.capture}));
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

TEST_F(TerminalTest, SpdifEndpointsGetNoEffectFeatures) {
    const Units units = [](sim::DescriptorBuilder& b) {
        PlaybackPath(b);
        b.InputTerminal(7, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
            .OutputTerminal(8, USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 7);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback, {7, 2, {48000}}})), STATUS_SUCCESS);
    ASSERT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"SPDIFOut00"}));
    // The chip's full record on the headphones, nothing on S/PDIF; beyond the last endpoint the
    // last one answers.
    const struct {
        ULONG index;
        ULONG mask;
        ULONG flags;
    } expected[] = {{0, 0x3E10A4, 0x41}, {1, 0, 0}, {7, 0, 0}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.index);
        DeviceFeatureInfo info{};
        ASSERT_EQ(Adapter()->GetDeviceInfo(e.index, &info), STATUS_SUCCESS);
        EXPECT_EQ(info.featureMask, e.mask);
        EXPECT_EQ(info.flags, e.flags);
        EXPECT_EQ(info.decoderMask, 0u);
    }
}

// Headphones, speaker and S/PDIF on one output terminal (3), headphones in force.
void ThreeTypes(sim::AudioDevice10& device) {
    sim::Jack jack{0x3, 1, 1, 0, 0, true};
    device.DeclareVendorTerminal(3,
                                 {{USB_AUDIO_TERMINAL_HEADPHONES, {jack}},
                                  {USB_AUDIO_TERMINAL_SPEAKER, {jack, jack}},
                                  {USB_AUDIO_TERMINAL_SPDIF_INTERFACE, {jack}}},
                                 0x3);
}

TEST_F(TerminalTest, AnOutputTerminalWithSeveralTypesOffersThemAll) {
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback}), ThreeTypes), STATUS_SUCCESS);
    EXPECT_EQ(EndpointNames(), std::vector<std::u16string>{u"HPOut00"});
    // One pin node per type and the choice between them.
    EXPECT_EQ(NodesOfType(kNodeOutputTerminal).size(), 3u);
    ASSERT_EQ(NodesOfType(kNodeProcessing).size(), 1u);
    // The device went through every type for its jacks and was set back to headphones.
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_HEADPHONES);
    auto* choice = static_cast<ITerminalTypeSelector*>(nullptr);
    PVOID face = nullptr;
    ASSERT_EQ(NodesOfType(kNodeProcessing)[0]->QueryInterface(IID_ITerminalTypeSelector, &face),
              STATUS_SUCCESS);
    choice = static_cast<ITerminalTypeSelector*>(face);
    ULONG kinds[3] = {};
    ULONG count = 0;
    ASSERT_EQ(choice->GetKindCount(&count), STATUS_SUCCESS);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(choice->GetKinds(kinds), STATUS_SUCCESS);
    EXPECT_EQ(kinds[0], ULONG(kKindHeadphones));
    EXPECT_EQ(kinds[1], ULONG(kKindSpeaker));
    EXPECT_EQ(kinds[2], ULONG(kKindSpdif));
    choice->Release();
}

TEST_F(TerminalTest, TheChosenOutputTypeRenamesTheEndpointAndOutlivesAReplug) {
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback}), ThreeTypes), STATUS_SUCCESS);
    const uint64_t filter = OpenTopology();
    // The choice is the filter's processing node: the one that lists kinds.
    ULONG node = 0;
    for (;; ++node) {
        ASSERT_LT(node, 16u);
        ULONG current = 0;
        if (NT_SUCCESS(NodeProperty(filter, ProcessingNodePropertySet, kProcessingCurrent,
                                    KSPROPERTY_TYPE_GET, node, 0, &current, sizeof(current))))
            break;
    }
    LONG spdif = kKindSpdif;
    ASSERT_EQ(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                           KSPROPERTY_TYPE_SET, node, 0, &spdif, sizeof(spdif)),
              STATUS_SUCCESS);
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_SPDIF_INTERFACE);
    EXPECT_EQ(EndpointNames(), std::vector<std::u16string>{u"SPDIFOut00"});
    // A kind the terminal does not offer.
    LONG line = kKindLine;
    EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                         KSPROPERTY_TYPE_SET, node, 0, &line, sizeof(line))));
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_SPDIF_INTERFACE);

    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    // The new headset comes up in headphones; the driver sets it to the stored choice.
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback}), ThreeTypes), STATUS_SUCCESS);
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_SPDIF_INTERFACE);
    EXPECT_EQ(EndpointNames(), std::vector<std::u16string>{u"SPDIFOut00"});
}

// The playback path with the AudioControl interface's status endpoint, through which the headset
// tells of changes it makes itself.
void PlaybackPathWithStatus(sim::DescriptorBuilder& b) {
    PlaybackPath(b);
    b.AudioEndpoint(0x87, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32);
}

class TypeChoiceTest : public ShapedHeadsetTest {
protected:
    // The filter's node that chooses the output terminal's type: the one that tells its kind.
    ULONG ChoiceNode(uint64_t filter) {
        for (ULONG node = 0; node < 16; ++node) {
            ULONG current = 0;
            if (NT_SUCCESS(NodeProperty(filter, ProcessingNodePropertySet, kProcessingCurrent,
                                        KSPROPERTY_TYPE_GET, node, 0, &current, sizeof(current))))
                return node;
        }
        ADD_FAILURE() << "no type choice";
        return 0;
    }
    ULONG CurrentKind(uint64_t filter, ULONG node) {
        ULONG current = 0;
        EXPECT_EQ(NodeProperty(filter, ProcessingNodePropertySet, kProcessingCurrent,
                               KSPROPERTY_TYPE_GET, node, 0, &current, sizeof(current)),
                  STATUS_SUCCESS);
        return current;
    }
};

// The choice node lists its kinds (asked for by size, then filled) and has the identity of its
// code. The headset then switches its output terminal to the speaker on its own: the status
// interrupt tells the driver, whose interrupt thread takes the new kind over: the endpoint is
// renamed and the choice reports the speaker.
TEST_F(TypeChoiceTest, ATypeTheHeadsetChoosesItselfIsTakenOver) {
    ASSERT_EQ(Start(Shape(PlaybackPathWithStatus, {kPlayback}), ThreeTypes), STATUS_SUCCESS);
    const uint64_t filter = OpenTopology();
    const ULONG node = ChoiceNode(filter);
    ULONG needed = 0;
    EXPECT_EQ(NodeProperty(filter, ProcessingNodePropertySet, kProcessingValues,
                           KSPROPERTY_TYPE_GET, node, 0, nullptr, 0, &needed),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(needed, 8u + 4 * 3);
    ULONG values[5] = {};
    EXPECT_EQ(NodeProperty(filter, ProcessingNodePropertySet, kProcessingValues,
                           KSPROPERTY_TYPE_GET, node, 0, values, 8 + 4 * 2),
              STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(NodeProperty(filter, ProcessingNodePropertySet, kProcessingValues,
                           KSPROPERTY_TYPE_GET, node, 0, values, sizeof(values)),
              STATUS_SUCCESS);
    const ULONG listed[5] = {8 + 4 * 3, 3, kKindHeadphones, kKindSpeaker, kKindSpdif};
    EXPECT_TRUE(std::equal(values, values + 5, listed));
    GUID identity{};
    ASSERT_EQ(NodeProperty(filter, NodeIdentityPropertySet, kNodeIdentity, KSPROPERTY_TYPE_GET,
                           node, 0, &identity, sizeof(identity)),
              STATUS_SUCCESS);
    const GUID processing = {
        0x0D18F5A4, 0x5721, 0x4A07, {0x92, 0xE5, 0x84, 0x30, 0x99, 0xFA, 0x8F, 0xDB}};
    EXPECT_TRUE(IsEqualGUID(identity, processing));

    EXPECT_EQ(CurrentKind(filter, node), ULONG(kKindHeadphones));
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        EXPECT_TRUE(
            static_cast<sim::AudioDevice10&>(d).SwitchTerminalType(3, USB_AUDIO_TERMINAL_SPEAKER));
    });
    plat::AdvanceTime(80 * plat::kTicksPerMs);  // the status endpoint is polled every 32 ms
    EXPECT_EQ(EndpointNames(), std::vector<std::u16string>{u"SPKOut00"});
    EXPECT_EQ(CurrentKind(filter, node), ULONG(kKindSpeaker));
}

// A type choice the headset refuses is undone: the headset stays in the type in force, the
// endpoint keeps its name, the choice reports the old kind, and nothing is stored for the next
// plug.
TEST_F(TypeChoiceTest, ARefusedTypeChoiceIsUndone) {
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback}), ThreeTypes), STATUS_SUCCESS);
    const uint64_t filter = OpenTopology();
    const ULONG node = ChoiceNode(filter);
    const uint64_t hits = machine_->Bus().FaultsHit();
    machine_->Bus().InjectFault(
        {plat::UsbFault::Kind::Stall, 0, sim::kVendorGetOrSetTerminal, 0, 1});
    LONG spdif = kKindSpdif;
    EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                         KSPROPERTY_TYPE_SET, node, 0, &spdif, sizeof(spdif))));
    EXPECT_EQ(machine_->Bus().FaultsHit(), hits + 1);
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_HEADPHONES);
    EXPECT_EQ(EndpointNames(), std::vector<std::u16string>{u"HPOut00"});
    EXPECT_EQ(CurrentKind(filter, node), ULONG(kKindHeadphones));
    // The headset takes the same choice once it accepts it.
    ASSERT_EQ(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                           KSPROPERTY_TYPE_SET, node, 0, &spdif, sizeof(spdif)),
              STATUS_SUCCESS);
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_SPDIF_INTERFACE);
    LONG headphones = kKindHeadphones;
    machine_->Bus().InjectFault(
        {plat::UsbFault::Kind::Stall, 0, sim::kVendorGetOrSetTerminal, 0, 1});
    EXPECT_FALSE(
        NT_SUCCESS(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                KSPROPERTY_TYPE_SET, node, 0, &headphones, sizeof(headphones))));
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback}), ThreeTypes), STATUS_SUCCESS);
    EXPECT_EQ(Headset().CurrentTerminalType(3), USB_AUDIO_TERMINAL_SPDIF_INTERFACE);
    EXPECT_EQ(EndpointNames(), std::vector<std::u16string>{u"SPDIFOut00"});
}

// Two playback endpoints whose output terminals (3 and 8) each switch between headphones and
// speaker, both in headphones.
void TwoSwitchablePlaybacks(sim::AudioDevice10& device) {
    sim::Jack jack{0x3, 1, 1, 0, 0, true};
    for (UCHAR terminal : {3, 8})
        device.DeclareVendorTerminal(
            terminal,
            {{USB_AUDIO_TERMINAL_HEADPHONES, {jack}}, {USB_AUDIO_TERMINAL_SPEAKER, {jack}}}, 0x3);
}

TEST_F(TerminalTest, EndpointsOfOneKindKeepNamesOfTheirOwnAcrossTypeChanges) {
    const Units units = [](sim::DescriptorBuilder& b) {
        PlaybackPath(b);
        b.InputTerminal(7, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
            .OutputTerminal(8, USB_AUDIO_TERMINAL_HEADPHONES, 7);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback, {7, 2, {48000}}}), TwoSwitchablePlaybacks),
              STATUS_SUCCESS);
    ASSERT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"HPOut01"}));
    // The two terminal-type choices of the topology filter.
    const uint64_t filter = OpenTopology();
    std::vector<ULONG> choices;
    for (ULONG node = 0; node < 32; ++node) {
        ULONG current = 0;
        if (NT_SUCCESS(NodeProperty(filter, ProcessingNodePropertySet, kProcessingCurrent,
                                    KSPROPERTY_TYPE_GET, node, 0, &current, sizeof(current))))
            choices.push_back(node);
    }
    ASSERT_EQ(choices.size(), 2u);
    auto choose = [&](ULONG node, LONG kind) {
        return NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                            KSPROPERTY_TYPE_SET, node, 0, &kind, sizeof(kind));
    };
    // Which endpoint each choice switches: the one whose name follows it.
    ASSERT_EQ(choose(choices[0], kKindSpeaker), STATUS_SUCCESS);
    const bool firstIsSecond = EndpointNames()[1].rfind(u"SPK", 0) == 0;
    const ULONG choiceOf[2] = {choices[firstIsSecond ? 1 : 0], choices[firstIsSecond ? 0 : 1]};
    ASSERT_EQ(choose(choices[0], kKindHeadphones), STATUS_SUCCESS);
    ASSERT_EQ(EndpointNames(), (std::vector<std::u16string>{u"HPOut00", u"HPOut01"}));

    // Each step switches one endpoint's terminal; every endpoint keeps a filter of its own under
    // a name no other endpoint of its kind holds, the start-up counter's last number when that
    // one is free.
    struct Step {
        ULONG endpoint;
        LONG kind;
        std::vector<std::u16string> names;
    };
    const Step steps[] = {
        {0, kKindSpeaker, {u"SPKOut00", u"HPOut01"}},
        // The headphones' last number is the other endpoint's: the lowest free one is taken.
        {0, kKindHeadphones, {u"HPOut00", u"HPOut01"}},
        {1, kKindSpeaker, {u"HPOut00", u"SPKOut00"}},
        // The speakers' only number is the other endpoint's.
        {0, kKindSpeaker, {u"SPKOut01", u"SPKOut00"}},
        {1, kKindHeadphones, {u"SPKOut01", u"HPOut01"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "endpoint " << step.endpoint << " kind " << step.kind);
        ASSERT_EQ(choose(choiceOf[step.endpoint], step.kind), STATUS_SUCCESS);
        EXPECT_EQ(EndpointNames(), step.names);
        std::vector<std::u16string> filters;
        for (const std::u16string& reference : References(KSCATEGORY_RENDER))
            filters.push_back(reference.substr(0, reference.find(u"Wave")));
        std::sort(filters.begin(), filters.end());
        std::vector<std::u16string> names = step.names;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(filters, names);
    }
    machine_->ClientGateway().CloseHandle(filter);
}

TEST_F(TerminalTest, AnUnpluggedMicrophoneHasNoFilterUntilItIsPluggedIn) {
    const auto boom = [](bool plugged) {
        return [plugged](sim::AudioDevice10& device) {
            sim::Jack jack{0x1, 1, 1, 0, 0, false};
            device.DeclareVendorTerminal(4, {{USB_AUDIO_TERMINAL_MICROPHONE, {jack}}},
                                         plugged ? 0x1 : 0x0);
        };
    };
    const Units units = [](sim::DescriptorBuilder& b) {
        PlaybackPath(b);
        RecordingPath(b);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording}), boom(false)), STATUS_SUCCESS);
    EXPECT_EQ(References(KSCATEGORY_RENDER), std::vector<std::u16string>{u"HPOut00Wave"});
    EXPECT_TRUE(References(KSCATEGORY_CAPTURE).empty());
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);

    ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording}), boom(true)), STATUS_SUCCESS);
    EXPECT_EQ(References(KSCATEGORY_CAPTURE), std::vector<std::u16string>{u"MicIn00Wave"});
}

}  // namespace
}  // namespace mtest
