#include "tools/tolvan-sim/controls_check.h"

#include <cstdio>
#include <cstring>

#include "platform/common/utf.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ksmedia.h"
#include "platform/usb/audio_descriptors.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/audio_device20.h"
#include "tools/tolvan-sim/usb_pcap.h"

namespace sim {
namespace {

constexpr UCHAR kClassInterfaceOut = 0x21;  // class request, host to device, to an interface

}  // namespace

bool ControlsCheck::HeadsetValue(AudioDevice10* headset, const Control& c, LONG* value) {
    const std::optional<LONG> held =
        headset ? headset->ControlValue(c.unit, c.selector, c.channel) : std::nullopt;
    *value = held.value_or(0);
    return held.has_value();
}

uint64_t ControlsCheck::OpenTopology() {
    const std::u16string link = machine_.FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
    uint64_t handle = 0;
    if (link.empty() || !NT_SUCCESS(machine_.ClientGateway().CreateFile(link, &handle)))
        return 0;
    return handle;
}

std::vector<GUID> ControlsCheck::NodeTypes(uint64_t filter) {
    KSPROPERTY request{KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES, KSPROPERTY_TYPE_GET};
    std::vector<uint8_t> answer(4096);
    ULONG bytes = 0;
    std::vector<GUID> types;
    KSMULTIPLE_ITEM header{};
    if (!NT_SUCCESS(machine_.ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request,
                                                             sizeof(request), answer.data(),
                                                             ULONG(answer.size()), &bytes)) ||
        bytes < sizeof(header))
        return types;
    std::memcpy(&header, answer.data(), sizeof(header));
    if (header.Count > (bytes - sizeof(header)) / sizeof(GUID))
        return types;
    types.resize(header.Count);
    std::memcpy(types.data(), answer.data() + sizeof(header), header.Count * sizeof(GUID));
    return types;
}

NTSTATUS ControlsCheck::Property(uint64_t filter, ULONG id, ULONG flags, ULONG node, LONG channel,
                                 LONG* value) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = node;
    request.Channel = channel;
    ULONG bytes = 0;
    return machine_.ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request,
                                                    sizeof(request), value, sizeof(*value), &bytes);
}

ULONG ControlsCheck::ChannelCount(uint64_t filter, ULONG node, ULONG id) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = node;
    std::vector<uint8_t> answer(256);
    ULONG bytes = 0;
    KSPROPERTY_MEMBERSHEADER members{};
    if (!NT_SUCCESS(machine_.ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request,
                                                             sizeof(request), answer.data(),
                                                             ULONG(answer.size()), &bytes)) ||
        bytes < sizeof(KSPROPERTY_DESCRIPTION) + sizeof(members))
        return 0;
    std::memcpy(&members, answer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
    return members.MembersCount;
}

std::optional<ULONG> ControlsCheck::NodeWithChannels(uint64_t filter,
                                                     const std::vector<GUID>& types,
                                                     const GUID& type, ULONG id, ULONG channels,
                                                     bool widest) {
    std::optional<ULONG> found;
    ULONG most = 0;
    for (ULONG node = 0; node < types.size(); ++node) {
        if (!IsEqualGUID(types[node], type))
            continue;
        const ULONG count = ChannelCount(filter, node, id);
        if (count < channels || (found && (!widest || count <= most)))
            continue;
        found = node;
        most = count;
    }
    return found;
}

std::vector<std::pair<std::u16string, std::vector<uint8_t>>> ControlsCheck::StoredSettings() {
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> values;
    HANDLE driverKey = nullptr;
    if (!machine_.Pdo() || !NT_SUCCESS(IoOpenDeviceRegistryKey(
                               machine_.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &driverKey)))
        return values;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Settings");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               driverKey, nullptr);
    HANDLE settings = nullptr;
    if (NT_SUCCESS(ZwOpenKey(&settings, KEY_READ, &attributes))) {
        std::vector<uint8_t> buffer(1024);
        ULONG length = 0;
        for (ULONG index = 0;
             NT_SUCCESS(ZwEnumerateValueKey(settings, index, KeyValueFullInformation, buffer.data(),
                                            ULONG(buffer.size()), &length));
             ++index) {
            const auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
            const auto* base = buffer.data();
            values.emplace_back(std::u16string(info->Name, info->NameLength / sizeof(WCHAR)),
                                std::vector<uint8_t>(base + info->DataOffset,
                                                     base + info->DataOffset + info->DataLength));
        }
        ZwClose(settings);
    }
    ZwClose(driverKey);
    return values;
}

std::vector<ControlsCheck::Control> ControlsCheck::FeatureRequests(size_t from, size_t* total) {
    std::vector<CapturedRequest> requests;
    std::string error;
    std::vector<Control> controls;
    *total = 0;
    if (!ReadControlRequests(capturePath_, &requests, &error)) {
        std::printf("tolvan-sim: controls: %s\n", error.c_str());
        return controls;
    }
    *total = requests.size();
    for (size_t i = from; i < requests.size(); ++i) {
        const CapturedRequest& r = requests[i];
        if (r.setup.bmRequestType != kClassInterfaceOut || r.setup.bRequest != USB_AUDIO_SET_CUR ||
            r.data.empty() || r.data.size() > 2)
            continue;
        Control c;
        c.unit = UCHAR(r.setup.wIndex >> 8);
        c.selector = UCHAR(r.setup.wValue >> 8);
        c.channel = UCHAR(r.setup.wValue);
        c.wire = r.data.size() == 1 ? LONG(r.data[0]) : LONG(int16_t(r.data[0] | r.data[1] << 8));
        controls.push_back(c);
    }
    return controls;
}

bool ControlsCheck::SetAndReport() {
    const uint64_t filter = OpenTopology();
    if (!filter) {
        std::printf("tolvan-sim: controls: no topology filter to open\n");
        return false;
    }
    const std::vector<GUID> types = NodeTypes(filter);
    // The speaker's volume has a channel each side (a surround speaker more, of which the first
    // two are set), and no volume has more (a stereo microphone's may come first); the
    // microphone's mute is a single one.
    const auto volume =
        NodeWithChannels(filter, types, KSNODETYPE_VOLUME, KSPROPERTY_AUDIO_VOLUMELEVEL, 2, true);
    const auto mute =
        NodeWithChannels(filter, types, KSNODETYPE_MUTE, KSPROPERTY_AUDIO_MUTE, 1, false);
    if (!volume || !mute) {
        std::printf(
            "tolvan-sim: controls: the topology filter has no volume of two channels or more or no "
            "one-channel mute to set\n");
        machine_.ClientGateway().CloseHandle(filter);
        return false;
    }
    const auto storedBefore = StoredSettings();
    size_t requestsBefore = 0;
    FeatureRequests(0, &requestsBefore);
    bool ok = true;
    auto set = [&](const char* what, ULONG id, ULONG node, LONG channel, LONG value) {
        NTSTATUS status = Property(filter, id, KSPROPERTY_TYPE_SET, node, channel, &value);
        LONG read = 0;
        if (NT_SUCCESS(status))
            status = Property(filter, id, KSPROPERTY_TYPE_GET, node, channel, &read);
        std::printf(
            "tolvan-sim: controls: %s %ld set on node %lu channel %ld through the "
            "gateway: %s, reads back %ld\n",
            what, static_cast<long>(value), static_cast<unsigned long>(node),
            static_cast<long>(channel), StatusText(status).c_str(), static_cast<long>(read));
        ok = ok && NT_SUCCESS(status) && read == value;
    };
    LONG current = 0;
    Property(filter, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, *volume, 0, &current);
    const LONG level = current == kSpeakerVolume ? kSpeakerVolume + kVolumeStep : kSpeakerVolume;
    set("speaker volume (16.16 dB)", KSPROPERTY_AUDIO_VOLUMELEVEL, *volume, 0, level);
    set("speaker volume (16.16 dB)", KSPROPERTY_AUDIO_VOLUMELEVEL, *volume, 1, level);
    LONG muted = 0;
    Property(filter, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, *mute, 0, &muted);
    set("microphone mute", KSPROPERTY_AUDIO_MUTE, *mute, 0, muted ? 0 : 1);
    machine_.ClientGateway().CloseHandle(filter);

    // On the wire and on the device: the class requests the change sent, and the feature units
    // holding what they carried.
    size_t total = 0;
    set_ = FeatureRequests(requestsBefore, &total);
    auto* headset = machine_.Bus().DeviceAs<AudioDevice10>();
    for (const Control& c : set_) {
        LONG held = 0;
        const bool holds = HeadsetValue(headset, c, &held) && held == c.wire;
        std::printf(
            "tolvan-sim: controls: on the wire SET_CUR %s of feature unit %u channel %u "
            "= %ld; the headset holds %ld\n",
            c.selector == USB_AUDIO_MUTE_CONTROL ? "mute" : "volume", c.unit, c.channel,
            static_cast<long>(c.wire), static_cast<long>(held));
        ok = ok && holds;
    }
    ok = ok && set_.size() == 3;

    // The driver keeps them in its settings, for the next start.
    for (const auto& value : StoredSettings()) {
        bool changed = true;
        for (const auto& old : storedBefore)
            changed = changed && !(old.first == value.first && old.second == value.second);
        if (!changed)
            continue;
        std::string bytes;
        for (uint8_t b : value.second) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02X ", b);
            bytes += hex;
        }
        std::printf("tolvan-sim: controls: stored in the registry: Settings\\%s = %s\n",
                    plat::Utf16ToUtf8(value.first).c_str(), bytes.c_str());
    }
    return ok;
}

bool ControlsCheck::ReportValues(const char* when) {
    auto* headset = machine_.Bus().DeviceAs<AudioDevice10>();
    bool ok = headset != nullptr && !set_.empty();
    for (const Control& c : set_) {
        LONG value = 0;
        const bool same = HeadsetValue(headset, c, &value) && value == c.wire;
        std::printf(
            "tolvan-sim: controls: %s the headset's feature unit %u %s channel %u is %ld (%s)\n",
            when, c.unit, c.selector == USB_AUDIO_MUTE_CONTROL ? "mute" : "volume", c.channel,
            static_cast<long>(value), same ? "restored" : "NOT restored");
        ok = ok && same;
    }
    return ok;
}

bool ControlsCheck::ReportRestored() {
    if (ReportValues("after the replug"))
        return true;
    if (!machine_.Bus().DeviceAs<AudioDevice20>())
        return false;
    // A class 2.0 function keeps the device's own values when it starts; the stored ones come
    // back when the device returns to full power.
    std::printf(
        "tolvan-sim: controls: a class 2.0 headset keeps its own values when it starts; "
        "it goes to sleep and wakes\n");
    if (!NT_SUCCESS(machine_.SetDevicePower(PowerDeviceD3)) ||
        !NT_SUCCESS(machine_.SetDevicePower(PowerDeviceD0)))
        return false;
    return ReportValues("after the return to full power");
}

}  // namespace sim
