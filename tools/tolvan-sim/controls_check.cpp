/*
 * Drives the headset's controls as a client of the simulated machine and compares what the driver
 * reads back, what the bus capture shows, what the feature units hold and what the registry keeps.
 * SetAndReport has to run first: it fills driverSet_ from the gateway calls and set_ from the
 * capture, and ReportRestored and PutBack work from those lists. Capture and registry are judged
 * by difference, each read before the first set and again afterwards. The later passes open their
 * own topology handle, since the endpoint handles are closed when SetAndReport ends.
 */
#include "tools/tolvan-sim/controls_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "outside/vornalib/endpoint_list.h"
#include "platform/common/utf.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/registry.h"
#include "platform/ks/ksmedia.h"
#include "platform/usb/audio_descriptors.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/audio_device20.h"
#include "sim/machine/machine_ks_link.h"
#include "tools/tolvan-sim/output_files.h"
#include "tools/tolvan-sim/usb_pcap.h"

namespace sim {
namespace {

// FeatureRequests compares the whole bmRequestType byte with this, so class requests to an
// endpoint and reads from the device are passed over.
constexpr UCHAR kClassInterfaceOut = 0x21;  // class request, host to device, to an interface

}  // namespace

// *value is written in every case, 0 when there is no headset or no such control, so callers can
// print it without looking at the result first.
bool ControlsCheck::HeadsetValue(AudioDevice10* headset, const Control& c, LONG* value) {
    const std::optional<LONG> held =
        headset ? headset->ControlValue(c.unit, c.selector, c.channel) : std::nullopt;
    *value = held.value_or(0);
    return held.has_value();
}

// Gives 0 when the interface is not found or does not open, and the callers test for that. A
// handle other than 0 belongs to the caller, who closes it through the gateway.
uint64_t ControlsCheck::OpenTopology() {
    const std::u16string link = machine_.FindInterface(KSCATEGORY_TOPOLOGY, u"GlobalTopo");
    uint64_t handle = 0;
    if (link.empty() || !NT_SUCCESS(machine_.ClientGateway().CreateFile(link, &handle)))
        return 0;
    return handle;
}

// One call serves both directions: flags says get or set, and value is the data buffer either way.
// Callers that go on after a failed get start their variable at 0 and rely on that.
NTSTATUS ControlsCheck::Property(uint64_t filter, ULONG id, ULONG flags, ULONG node, LONG channel,
                                 LONG* value) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = KSPROPSETID_Audio;
    request.NodeProperty.Property.Id = id;
    // The topology flag marks the request as addressed to a node of the filter, which is what
    // makes NodeId count.
    request.NodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = node;
    request.Channel = channel;
    ULONG bytes = 0;
    return machine_.ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY, &request,
                                                    sizeof(request), value, sizeof(*value), &bytes);
}

bool ControlsCheck::SetAndReadBack(uint64_t filter, ULONG id, ULONG node, LONG channel, LONG value,
                                   std::string* outcome) {
    const NTSTATUS status = Property(filter, id, KSPROPERTY_TYPE_SET, node, channel, &value);
    // Read back whether the set was taken or not: a refused set leaves what the driver held.
    LONG readBack = 0;
    const NTSTATUS read = Property(filter, id, KSPROPERTY_TYPE_GET, node, channel, &readBack);
    *outcome = StatusText(status) + ", " +
               (NT_SUCCESS(read) ? "reads back " + std::to_string(readBack)
                                 : "cannot be read back (" + StatusText(read) + ")");
    // A set that succeeds but leaves another value, such as one clamped or rounded by the driver,
    // counts as not taken.
    return NT_SUCCESS(status) && NT_SUCCESS(read) && readBack == value;
}

// Asks for the property's basic support and takes the member count of the first members header,
// which follows the description, as the number of channels. A failed or too short answer gives 0,
// which SetAndReport turns into a single set on channel 0.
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
    // Copied out rather than read through a cast pointer, so the byte buffer's alignment does not
    // matter.
    std::memcpy(&members, answer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
    return members.MembersCount;
}

// Returns the name and raw bytes of each value it enumerates. No device object, or a key that does
// not open, gives an empty list, not an error, so a caller cannot tell it from a key without
// values.
std::vector<std::pair<std::u16string, std::vector<uint8_t>>> ControlsCheck::StoredSettings() {
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> values;
    HANDLE driverKey = nullptr;
    if (!machine_.Pdo() || !NT_SUCCESS(IoOpenDeviceRegistryKey(
                               machine_.Pdo(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &driverKey)))
        return values;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Settings");
    OBJECT_ATTRIBUTES attributes;
    // The name is relative to driverKey, so that handle has to stay open until the Settings key
    // has been opened.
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
            // NameLength counts bytes and the name has no terminator, hence the division and the
            // explicit length. DataOffset counts from the start of the structure, not from the end
            // of the name.
            values.emplace_back(std::u16string(info->Name, info->NameLength / sizeof(WCHAR)),
                                std::vector<uint8_t>(base + info->DataOffset,
                                                     base + info->DataOffset + info->DataLength));
        }
        ZwClose(settings);
    }
    ZwClose(driverKey);
    return values;
}

// Both from and *total count all the control requests in the capture, not just the ones returned,
// so a total taken earlier can be passed as from later. When the capture cannot be used, *total is
// 0 and the list is empty.
std::vector<ControlsCheck::Control> ControlsCheck::FeatureRequests(size_t from, size_t* total) {
    std::vector<CapturedRequest> requests;
    std::string error;
    std::vector<Control> controls;
    *total = 0;
    // With the capture stopped the totals no longer grow, so each set would look as if it had sent
    // nothing. captureLost_ keeps SetAndReport from calling such a control a software one, and
    // keeps this message to a single printing.
    if (capture_.Error() != 0) {
        if (!captureLost_)
            std::printf(
                "tolvan-sim: controls: the bus capture %s stopped (%s): what reached the wire is "
                "not known\n",
                capturePath_.c_str(), SystemReason(capture_.Error()).c_str());
        captureLost_ = true;
        return controls;
    }
    if (!ReadControlRequests(capturePath_, &requests, &error)) {
        std::printf("tolvan-sim: controls: %s\n", error.c_str());
        return controls;
    }
    *total = requests.size();
    for (size_t i = from; i < requests.size(); ++i) {
        const CapturedRequest& r = requests[i];
        // Only payloads of one or two bytes are kept, the two sizes the decoding below can turn
        // into a value.
        if (r.setup.bmRequestType != kClassInterfaceOut || r.setup.bRequest != USB_AUDIO_SET_CUR ||
            r.data.empty() || r.data.size() > 2)
            continue;
        Control c;
        // The high byte of wIndex is the unit; wValue has the selector above the channel. A wValue
        // of 0x0201 is selector 2, channel 1.
        c.unit = UCHAR(r.setup.wIndex >> 8);
        c.selector = UCHAR(r.setup.wValue >> 8);
        c.channel = UCHAR(r.setup.wValue);
        // One byte is taken as unsigned, two as a little-endian signed number. The bytes 00 F4
        // make 0xF400, which is -3072, or -12 dB in the 1/256 dB steps of a class 1.0 volume.
        c.wire = r.data.size() == 1 ? LONG(r.data[0]) : LONG(int16_t(r.data[0] | r.data[1] << 8));
        controls.push_back(c);
    }
    return controls;
}

// The result is gathered in ok, so a control that fails does not keep the others from being set
// and reported. A set that sends no class request does not make it false by itself.
bool ControlsCheck::SetAndReport() {
    // The controls a configuration client finds for the endpoints: the speaker's volume nearest
    // its stream, the microphone's mute nearest its stream.
    MachineKsLink ks(machine_);
    std::vector<vorna::Endpoint> endpoints = vorna::DiscoverEndpoints(ks);
    const vorna::Endpoint* speaker = nullptr;
    const vorna::Endpoint* microphone = nullptr;
    for (const vorna::Endpoint& e : endpoints) {
        // The first endpoint of each type that has the wanted node wins. The emptiness test is
        // what allows front() further down, and the pointers lead into the vector, so it must not
        // change while they are in use.
        if (!speaker && e.identity.endpointType == vorna::kTypeSpeaker && !e.volumeNodes.empty())
            speaker = &e;
        if (!microphone && e.identity.endpointType == vorna::kTypeMicrophone &&
            !e.muteNodes.empty())
            microphone = &e;
    }
    if (!speaker && !microphone) {
        std::printf(
            "tolvan-sim: controls: the headset has no speaker volume and no microphone mute to "
            "set\n");
        vorna::CloseEndpoints(ks, &endpoints);
        return false;
    }
    // Registry values and request count are taken before the first set; taken later, they would
    // already include the changes they are meant to show.
    const auto storedBefore = StoredSettings();
    size_t requestsBefore = 0;
    FeatureRequests(0, &requestsBefore);
    bool ok = true;
    driverSet_.clear();
    auto set = [&](const char* what, uint64_t filter, ULONG id, ULONG node, LONG channel,
                   LONG value) {
        // The order matters: the request count and the old value come first, then the set, then
        // the second count. Reading found after the set would make PutBack restore the new value.
        // The entry is recorded even when the set fails, so PutBack covers that control too.
        size_t before = 0, after = 0;
        FeatureRequests(0, &before);
        LONG found = 0;
        const bool read =
            NT_SUCCESS(Property(filter, id, KSPROPERTY_TYPE_GET, node, channel, &found));
        std::string outcome;
        const bool taken = SetAndReadBack(filter, id, node, channel, value, &outcome);
        std::printf(
            "tolvan-sim: controls: %s %ld set on node %lu channel %ld through the gateway: %s\n",
            what, static_cast<long>(value), static_cast<unsigned long>(node),
            static_cast<long>(channel), outcome.c_str());
        ok = ok && taken;
        FeatureRequests(before, &after);
        driverSet_.push_back({what, id, node, channel, value, after > before, read, found});
    };
    if (speaker) {
        const ULONG node = speaker->volumeNodes.front();
        LONG current = 0;
        Property(speaker->topology, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, node, 0,
                 &current);
        // The level has to differ from the current one, or the set would show no change. At
        // -786432 (-12 dB) already, it becomes -786432 - 131072 = -917504 (-14 dB). Channel 0
        // alone decides, and a failed read leaves 0, which selects -12 dB.
        const LONG level =
            current == kSpeakerVolume ? kSpeakerVolume + kVolumeStep : kSpeakerVolume;
        // Each side of the speaker (a surround speaker's first two; a master-only volume once).
        const ULONG channels =
            std::min<ULONG>(2, ChannelCount(speaker->topology, node, KSPROPERTY_AUDIO_VOLUMELEVEL));
        // Eight members give two sets, on channels 0 and 1; a count of 0 still gives one, on
        // channel 0.
        for (ULONG channel = 0; channel < std::max<ULONG>(channels, 1); ++channel)
            set("speaker volume (16.16 dB)", speaker->topology, KSPROPERTY_AUDIO_VOLUMELEVEL, node,
                LONG(channel), level);
    } else {
        std::printf(
            "tolvan-sim: controls: speaker volume skipped: the headset has no speaker "
            "endpoint with a volume\n");
    }
    if (microphone) {
        const ULONG node = microphone->muteNodes.front();
        // If the read fails this stays 0, and the microphone is then muted.
        LONG muted = 0;
        Property(microphone->topology, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, node, 0, &muted);
        set("microphone mute", microphone->topology, KSPROPERTY_AUDIO_MUTE, node, 0, muted ? 0 : 1);
    } else {
        std::printf(
            "tolvan-sim: controls: microphone mute skipped: the headset has no microphone "
            "endpoint with a mute\n");
    }
    // The handles in speaker->topology and microphone->topology are not used past this point.
    vorna::CloseEndpoints(ks, &endpoints);

    // On the wire and on the device: the class requests the change sent, and the feature units
    // holding what they carried.
    size_t total = 0;
    // Starting at the earlier count leaves out the requests sent before this check, such as those
    // of the device's start.
    set_ = FeatureRequests(requestsBefore, &total);
    auto* headset = machine_.Bus().DeviceAs<AudioDevice10>();
    for (const Control& c : set_) {
        LONG held = 0;
        // The wire value is in the device's own units, not the 16.16 dB of the property, so it is
        // compared with the feature unit and not with the value that was set.
        const bool holds = HeadsetValue(headset, c, &held) && held == c.wire;
        std::printf(
            "tolvan-sim: controls: on the wire SET_CUR %s of feature unit %u channel %u "
            "= %ld; the headset holds %ld\n",
            c.selector == USB_AUDIO_MUTE_CONTROL ? "mute" : "volume", c.unit, c.channel,
            static_cast<long>(c.wire), static_cast<long>(held));
        ok = ok && holds;
    }
    // A control the driver applies in software (a chip whose own stays where it is) sends no
    // class request; the driver's read-back above and after the replug is what shows it.
    for (const DriverValue& v : driverSet_)
        if (!v.onTheWire && !captureLost_)
            std::printf(
                "tolvan-sim: controls: the %s on node %lu channel %ld sent no class request: the "
                "driver applies it in software\n",
                v.what, static_cast<unsigned long>(v.node), static_cast<long>(v.channel));

    // The driver keeps them in its settings, for the next start.
    for (const auto& value : StoredSettings()) {
        // A value counts as changed unless an earlier one had the same name and the same bytes, so
        // new and altered values are printed and removed ones are not. This part only informs; it
        // does not touch ok.
        bool changed = true;
        for (const auto& old : storedBefore)
            changed = changed && !(old.first == value.first && old.second == value.second);
        if (!changed)
            continue;
        std::string bytes;
        for (uint8_t b : value.second) {
            // Two digits, a space and the terminator fill the four characters exactly.
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%02X ", b);
            bytes += hex;
        }
        std::printf("tolvan-sim: controls: stored in the registry: Settings\\%s = %s\n",
                    plat::Utf16ToUtf8(value.first).c_str(), bytes.c_str());
    }
    return ok;
}

// Makes two passes: the captured requests against the feature units, in wire units, then the
// values set through the gateway against what the driver now reads.
bool ControlsCheck::ReportValues(const char* when) {
    auto* headset = machine_.Bus().DeviceAs<AudioDevice10>();
    // Without a headset or without earlier sets the answer is false from the start, but the lines
    // are still printed.
    bool ok = headset != nullptr && !driverSet_.empty();
    for (const Control& c : set_) {
        LONG value = 0;
        const bool same = HeadsetValue(headset, c, &value) && value == c.wire;
        std::printf(
            "tolvan-sim: controls: %s the headset's feature unit %u %s channel %u is %ld (%s)\n",
            when, c.unit, c.selector == USB_AUDIO_MUTE_CONTROL ? "mute" : "volume", c.channel,
            static_cast<long>(value), same ? "restored" : "NOT restored");
        ok = ok && same;
    }
    // What the driver holds, software controls among them, read as a client reads it.
    const uint64_t filter = OpenTopology();
    for (const DriverValue& v : driverSet_) {
        LONG value = 0;
        // Without a filter each value is reported as not found, with a reading of 0, instead of
        // the pass being skipped.
        const NTSTATUS status =
            filter ? Property(filter, v.id, KSPROPERTY_TYPE_GET, v.node, v.channel, &value)
                   : STATUS_NOT_FOUND;
        const bool same = NT_SUCCESS(status) && value == v.value;
        // A control the driver applies in software starts afresh with the device; the values
        // the driver stores are those the device holds.
        std::printf(
            "tolvan-sim: controls: %s the driver's %s on node %lu channel %ld reads %ld "
            "(%s)\n",
            when, v.what, static_cast<unsigned long>(v.node), static_cast<long>(v.channel),
            static_cast<long>(value),
            same          ? "restored"
            : v.onTheWire ? "NOT restored"
                          : "a software control, started afresh");
        // Only a control whose set reached the wire can fail here; for the others a different
        // reading is expected.
        ok = ok && (same || !v.onTheWire);
    }
    if (filter)
        machine_.ClientGateway().CloseHandle(filter);
    return ok;
}

// For a class 2.0 headset a failed first report is not final: the values are reported again after
// the power cycle, and that second result is the one returned.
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
    // Sleep has to come before wake, as the return to D0 is what the second report examines. If
    // either transition fails, nothing more is reported.
    if (!NT_SUCCESS(machine_.SetDevicePower(PowerDeviceD3)) ||
        !NT_SUCCESS(machine_.SetDevicePower(PowerDeviceD0)))
        return false;
    return ReportValues("after the return to full power");
}

// Works through driverSet_ in the order the sets were made and goes on after a failure, so one
// stuck control does not leave the rest changed. With nothing set, the result is true.
bool ControlsCheck::PutBack() {
    const uint64_t filter = OpenTopology();
    bool ok = true;
    for (const DriverValue& v : driverSet_) {
        // An unread control has 0 in found, which is also a real setting (0 dB, or not muted), so
        // writing it back could change the headset to something it never held.
        if (!v.read) {
            std::printf(
                "tolvan-sim: controls: the %s on node %lu channel %ld stays at %ld: what it held "
                "before could not be read\n",
                v.what, static_cast<unsigned long>(v.node), static_cast<long>(v.channel),
                static_cast<long>(v.value));
            ok = false;
            continue;
        }
        // This text stands when no filter could be opened, because SetAndReadBack is then not
        // called and outcome is not replaced.
        std::string outcome = StatusText(STATUS_NOT_FOUND);
        const bool taken =
            filter && SetAndReadBack(filter, v.id, v.node, v.channel, v.found, &outcome);
        std::printf(
            "tolvan-sim: controls: the %s on node %lu channel %ld put back to %ld, as found: %s\n",
            v.what, static_cast<unsigned long>(v.node), static_cast<long>(v.channel),
            static_cast<long>(v.found), outcome.c_str());
        ok = ok && taken;
    }
    if (filter)
        machine_.ClientGateway().CloseHandle(filter);
    return ok;
}

}  // namespace sim
