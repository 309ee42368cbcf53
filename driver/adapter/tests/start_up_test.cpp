// The start-up's view of a device: which audio function the factory picks (and which devices it
// refuses), how endpoints are named and counted per kind and direction, the names the device's
// audio interfaces take from its product string, the component id the filters report, and a
// recording selector switched through the topology filter.
#include <algorithm>
#include <cstring>

#include "contract/project_version.h"
#include "driver/device/nodes/node_interfaces.h"
#include "headset_shapes.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ksmedia.h"

namespace mtest {
namespace {

using sim::DescriptorBuilder;
using StartUpTest = ShapedHeadsetTest;

// The audio interfaces of the device but the topology filter's.
std::vector<std::u16string> WaveLinks(sim::Machine& machine) {
    std::vector<std::u16string> links;
    for (const std::u16string& link : machine.Interfaces(KSCATEGORY_AUDIO))
        if (link.find(u"GlobalTopo") == std::u16string::npos)
            links.push_back(link);
    return links;
}

HANDLE OpenInterfaceKey(const std::u16string& link) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, link.c_str());
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceInterfaceRegistryKey(&name, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
    return key;
}

std::u16string FriendlyName(const std::u16string& link) {
    HANDLE key = OpenInterfaceKey(link);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"FriendlyName");
    UCHAR block[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 512] = {};
    ULONG result = 0;
    std::u16string text;
    if (NT_SUCCESS(ZwQueryValueKey(key, &value, KeyValuePartialInformation, block, sizeof(block),
                                   &result))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(block);
        text.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
        while (!text.empty() && text.back() == 0)
            text.pop_back();
    }
    ZwClose(key);
    return text;
}

void SetFriendlyName(const std::u16string& link, const std::u16string& text) {
    HANDLE key = OpenInterfaceKey(link);
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, u"FriendlyName");
    ZwSetValueKey(key, &value, 0, REG_SZ, const_cast<char16_t*>(text.c_str()),
                  ULONG((text.size() + 1) * sizeof(char16_t)));
    ZwClose(key);
}

TEST_F(StartUpTest, TheFactoryRefusesDevicesItHasNoFunctionFor) {
    const struct {
        const char* name;
        UCHAR subClass;
        UCHAR protocol;
    } cases[] = {
        {"no AudioControl interface", USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0},
        {"an unknown protocol", USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0x30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorBuilder b;
        b.Device(0x1234, 0x5678).String(kVendorStringIndex, kChipString).Configuration();
        b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, c.subClass, c.protocol);
        EXPECT_EQ(Start(b), STATUS_UNSUCCESSFUL);
        EXPECT_TRUE(References(KSCATEGORY_AUDIO).empty());
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        EXPECT_EQ(plat::PoolLeakReport(loaded_), "");
    }
}

TEST_F(StartUpTest, EndpointsAreCountedPerKindAndDirection) {
    // Two microphones and a line input, each on its own recording interface.
    const Units units = [](DescriptorBuilder& b) {
        PlaybackPath(b);
        b.InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
            .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 4)
            .InputTerminal(7, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
            .OutputTerminal(8, USB_AUDIO_TERMINAL_USB_STREAMING, 7)
            .InputTerminal(9, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 2, 0x3)
            .OutputTerminal(10, USB_AUDIO_TERMINAL_USB_STREAMING, 9);
    };
    ASSERT_EQ(Start(Shape(units, {kPlayback, {6, 1, {48000}}, {8, 1, {48000}}, {10, 2, {48000}}})),
              STATUS_SUCCESS);
    EXPECT_EQ(EndpointNames(),
              (std::vector<std::u16string>{u"HPOut00", u"MicIn00", u"MicIn01", u"LineIn00"}));
    std::vector<std::u16string> capture = References(KSCATEGORY_CAPTURE);
    std::sort(capture.begin(), capture.end());
    EXPECT_EQ(capture,
              (std::vector<std::u16string>{u"LineIn00Wave", u"MicIn00Wave", u"MicIn01Wave"}));
}

TEST_F(StartUpTest, AudioInterfacesTakeTheProductsName) {
    const Units units = [](DescriptorBuilder& b) {
        PlaybackPath(b);
        RecordingPath(b);
    };
    // The interfaces exist from the first start on; the next start names them.
    ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording})), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(Start(Shape(units, {kPlayback, kRecording})), STATUS_SUCCESS);
    const std::vector<std::u16string> links = WaveLinks(*machine_);
    ASSERT_FALSE(links.empty());
    for (const std::u16string& link : links)
        EXPECT_EQ(FriendlyName(link), u"Test Headset");
    const std::u16string topology = machine_->FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
    EXPECT_NE(FriendlyName(topology), u"Test Headset");
}

TEST_F(StartUpTest, WithTwoPlaybackEndpointsEachInterfaceNamesTheProductOnce) {
    const Units units = [](DescriptorBuilder& b) {
        PlaybackPath(b);
        b.InputTerminal(7, USB_AUDIO_TERMINAL_USB_STREAMING, 2, 0x3)
            .OutputTerminal(8, USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 7);
    };
    const std::vector<StreamSpec> streams = {kPlayback, {7, 2, {48000}}};
    ASSERT_EQ(Start(Shape(units, streams)), STATUS_SUCCESS);
    for (const std::u16string& link : WaveLinks(*machine_))
        SetFriendlyName(link, u"Speakers");
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_EQ(Start(Shape(units, streams)), STATUS_SUCCESS);
        const std::vector<std::u16string> links = WaveLinks(*machine_);
        ASSERT_EQ(links.size(), 2u);
        for (const std::u16string& link : links)
            EXPECT_EQ(FriendlyName(link), u"Speakers(Test Headset)");
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

TEST_F(StartUpTest, TheComponentIdFollowsTheDevicesIds) {
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback})), STATUS_SUCCESS);
    KSCOMPONENTID id{};
    ASSERT_EQ(Adapter()->GetComponentId(&id), STATUS_SUCCESS);
    EXPECT_EQ(id.Manufacturer.Data1, 0x4E1CECD2u + 0x1234u);
    EXPECT_EQ(id.Product.Data1, 0xABCC5A5Eu + 0x5678u);
    EXPECT_EQ(id.Component.Data1, 0x8F1275F0u);
    // The version a client reads as the driver's: the project's.
    EXPECT_EQ(id.Version, project_version::kMajor);
    EXPECT_EQ(id.Revision, project_version::kMinor);
    EXPECT_NE(id.Version + id.Revision, 0u);
}

// Every wave filter answers the device's component id, as the adapter has it; the id is read
// only, and a buffer too small for it gets nothing.
TEST_F(StartUpTest, EveryWaveFilterAnswersTheDevicesComponentId) {
    ASSERT_EQ(Start(Shape(
                  [](sim::DescriptorBuilder& b) {
                      PlaybackPath(b);
                      RecordingPath(b);
                  },
                  {kPlayback, kRecording})),
              STATUS_SUCCESS);
    KSCOMPONENTID device{};
    ASSERT_EQ(Adapter()->GetComponentId(&device), STATUS_SUCCESS);
    const std::vector<std::u16string> links = WaveLinks(*machine_);
    ASSERT_GE(links.size(), 2u);
    for (const std::u16string& link : links) {
        uint64_t filter = 0;
        ASSERT_EQ(machine_->ClientGateway().CreateFile(link, &filter), STATUS_SUCCESS);
        KSPROPERTY request{KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                           KSPROPERTY_TYPE_GET};
        KSCOMPONENTID id{};
        ULONG bytes = 0;
        ASSERT_EQ(
            machine_->ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request,
                                                      sizeof(request), &id, sizeof(id), &bytes),
            STATUS_SUCCESS);
        EXPECT_EQ(bytes, sizeof(KSCOMPONENTID));
        EXPECT_EQ(std::memcmp(&id, &device, sizeof(id)), 0);
        UCHAR small[8] = {};
        EXPECT_FALSE(NT_SUCCESS(machine_->ClientGateway().DeviceIoControl(
            filter, IOCTL_KS_PROPERTY, &request, sizeof(request), small, sizeof(small), &bytes)));
        request.Flags = KSPROPERTY_TYPE_SET;
        EXPECT_FALSE(NT_SUCCESS(machine_->ClientGateway().DeviceIoControl(
            filter, IOCTL_KS_PROPERTY, &request, sizeof(request), &id, sizeof(id), &bytes)));
        machine_->ClientGateway().CloseHandle(filter);
    }
}

// The device lock that the wave miniports hold while they are taken apart lives in the driver's
// part of the device's extension, made with the device; it is free between the parts' teardowns,
// and a removal (which takes every miniport apart) leaves it free.
TEST_F(StartUpTest, TheDeviceLockIsTheExtensions) {
    ASSERT_EQ(Start(Shape(PlaybackPath, {kPlayback})), STATUS_SUCCESS);
    AdapterExtension* extension = GetAdapterExtension(machine_->Fdo());
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(CAudioHal::FromInterface(Adapter())->GetDeviceLock(), &extension->deviceLock);
    EXPECT_EQ(KeReadStateMutex(&extension->deviceLock), 1);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

TEST_F(StartUpTest, TheRecordingSelectorSwitchesThroughTheTopologyFilter) {
    // IT 4 (microphone) and IT 7 (line) -> SU 9 -> OT 6 (streaming).
    const Units units = [](DescriptorBuilder& b) {
        b.InputTerminal(4, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
            .InputTerminal(7, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 1, 0)
            .SelectorUnit(9, {4, 7})
            .OutputTerminal(6, USB_AUDIO_TERMINAL_USB_STREAMING, 9);
    };
    ASSERT_EQ(Start(Shape(units, {kRecording})), STATUS_SUCCESS);
    const uint64_t filter = OpenTopology();
    ULONG node = 0;
    LONG source = 0;
    for (;; ++node) {
        ASSERT_LT(node, 8u);
        if (NT_SUCCESS(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                    KSPROPERTY_TYPE_GET, node, 0, &source, sizeof(source))))
            break;
    }
    EXPECT_EQ(source, 1);
    LONG line = 2;
    ASSERT_EQ(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                           KSPROPERTY_TYPE_SET, node, 0, &line, sizeof(line)),
              STATUS_SUCCESS);
    EXPECT_EQ(Headset().SelectorInput(9), 2);
    // Inputs are numbered from 1 to the unit's input count; others never reach the device.
    for (LONG bad : {0, 3, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter, KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                             KSPROPERTY_TYPE_SET, node, 0, &bad, sizeof(bad))));
        EXPECT_EQ(Headset().SelectorInput(9), 2);
    }
}

}  // namespace
}  // namespace mtest
