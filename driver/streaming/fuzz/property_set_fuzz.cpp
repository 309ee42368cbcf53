// Fuzz target: property requests a user-mode client sends the started default headset through
// the device-interface gateway, as the configuration library and the audio stack do: the
// driver's private set (every id, the items' records, the item requests of the microphone array
// and the effect parameters), the standard audio sets, the component id and the DirectSound 3D,
// EAX, I3DL2, ZoomFX, voice-manager and stream sets of the 3D node, at the filter, at a node or
// at a playback pin (whose stream is the engine's 3D source once a 3D request made it one), with
// arbitrary ids, verbs, instance data and values of any size. Whatever the bytes, the driver
// answers with a status, reports no more than the client's buffer holds, and the filters go on
// answering.
//
// Input: [0] target (bit 0: the recording filter; else bit 1: the playback filter's pin), [1] set,
// [2..5] id (for the private set an index into its ids when below 64), [6] verb and topology bit,
// [7] node, [8] instance length, then the instance bytes and the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "driver/streaming/dsp_property_set.h"
#include "platform/ks/ks_request.h"
#include "platform/ks/ksmedia.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/machine.h"

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

const ULONG kPrivateIds[] = {1,  2,  3,  4,  11, 5,  6,  7,    8,    10,   17,   9,
                             12, 18, 19, 13, 14, 15, 16, 3000, 3001, 3002, 3003, 3004};

// The sets a client may name; the last entry is replaced by 16 bytes of the input.
const GUID kSets[] = {
    DspPropertySet,
    KSPROPSETID_Audio,
    KSPROPSETID_General,
    KSPROPSETID_DirectSound3DBuffer,
    KSPROPSETID_DirectSound3DListener,
    DSPROPSETID_EAX20_ListenerProperties,
    DSPROPSETID_I3DL2_ListenerProperties,
    DSPROPSETID_EAX20_BufferProperties,
    DSPROPSETID_EAX10_ListenerProperties,
    DSPROPSETID_EAX10_BufferProperties,
    DSPROPSETID_I3DL2_BufferProperties,
    DSPROPSETID_ZOOMFX_BufferProperties,
    KSPROPSETID_VoiceManager,
    KSPROPSETID_StreamSet,
    KSPROPSETID_Audio2,
};

struct Filters {
    uint64_t handles[2] = {};
    uint64_t pin = 0;  // on the playback filter: mono 16-bit, a stream that can be a 3D source
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ptest::ScratchMachineRoot& root = *new ptest::ScratchMachineRoot("property-fuzz");
    static sim::Machine& machine = [] {
        (void)root;
        auto* m = new sim::Machine;
        Check(NT_SUCCESS(m->LoadDriver(DriverEntry)));
        Check(NT_SUCCESS(m->PlugDefaultHeadset()));
        return std::ref(*m);
    }();
    static Filters filters = [] {
        Filters f;
        const char16_t* names[2] = {u"HPOut00Wave", u"MicIn00Wave"};
        for (int i = 0; i < 2; ++i) {
            const std::u16string link = machine.FindInterface(GUID_EnumPrivateInterface, names[i]);
            Check(!link.empty());
            Check(NT_SUCCESS(machine.ClientGateway().CreateFile(link, &f.handles[i])));
        }
        const auto format = plat::KsPcmFormat(1, 48000, 16);
        Check(NT_SUCCESS(
            machine.ClientGateway().OpenPin(f.handles[0], 0, &format, sizeof(format), &f.pin)));
        return f;
    }();
    if (size < 9)
        return 0;
    const uint64_t filter = (data[0] & 1)   ? filters.handles[1]
                            : (data[0] & 2) ? filters.pin
                                            : filters.handles[0];
    KSNODEPROPERTY request{};
    const size_t setIndex = data[1] % (std::size(kSets) + 1);
    ULONG id;
    std::memcpy(&id, data + 2, 4);
    size_t at = 9;
    if (setIndex < std::size(kSets)) {
        request.Property.Set = kSets[setIndex];
    } else if (size >= at + sizeof(GUID)) {
        std::memcpy(&request.Property.Set, data + at, sizeof(GUID));
        at += sizeof(GUID);
    }
    if (setIndex == 0 && id < 64)
        id = kPrivateIds[id % std::size(kPrivateIds)];
    request.Property.Id = id;
    static const ULONG kVerbs[] = {KSPROPERTY_TYPE_GET, KSPROPERTY_TYPE_SET,
                                   KSPROPERTY_TYPE_BASICSUPPORT, 0, 0x7};
    request.Property.Flags =
        kVerbs[data[6] % std::size(kVerbs)] | ((data[6] & 0x80) ? KSPROPERTY_TYPE_TOPOLOGY : 0);
    request.NodeId = data[7] == 0xFF ? ULONG(-1) : data[7] % 12;
    const size_t instance = std::min<size_t>(data[8] % 64, size - std::min(size, at));
    std::vector<uint8_t> input(sizeof(request) + instance);
    std::memcpy(input.data(), &request, sizeof(request));
    if (instance)
        std::memcpy(input.data() + sizeof(request), data + at, instance);
    at += instance;
    // A node request carries the node after the property; a filter request only the property.
    const ULONG inputSize = (request.Property.Flags & KSPROPERTY_TYPE_TOPOLOGY)
                                ? ULONG(input.size())
                                : ULONG(input.size() - sizeof(ULONG) * 2);
    if (!(request.Property.Flags & KSPROPERTY_TYPE_TOPOLOGY) && instance)
        std::memmove(input.data() + sizeof(KSPROPERTY), input.data() + sizeof(request), instance);
    std::vector<uint8_t> value(data + at, data + size);
    const ULONG valueSize = ULONG(value.size());
    ULONG returned = 0;
    const NTSTATUS status = machine.ClientGateway().DeviceIoControl(
        filter, IOCTL_KS_PROPERTY, input.data(), inputSize, value.empty() ? nullptr : value.data(),
        valueSize, &returned);
    if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        Check(returned <= valueSize);
    // The filters still answer their feature records.
    KSPROPERTY capabilities{DspPropertySet, kDspPropCapabilities, KSPROPERTY_TYPE_GET};
    uint8_t record[32];
    for (uint64_t answering : filters.handles)
        Check(NT_SUCCESS(machine.ClientGateway().DeviceIoControl(
            answering, IOCTL_KS_PROPERTY, &capabilities, sizeof(capabilities), record,
            sizeof(record), &returned)));
    return 0;
}
