// Fuzz target: property requests a user-mode client sends a wave filter of the started default
// headset through the device-interface gateway, as the configuration library and the audio stack
// do: the driver's private set (every id, the items' records, the item requests of the
// microphone array and the effect parameters), the standard audio set, the component id and the
// 3D, EAX and I3DL2 sets, at the filter or at a node, with arbitrary ids, verbs, instance data
// and values of any size. Whatever the bytes, the driver answers with a status, reports no more
// than the client's buffer holds, and the filters go on answering.
//
// Input: [0] filter (bit 0: playback or recording), [1] set, [2..5] id (for the private set an
// index into its ids when below 64), [6] verb and topology bit, [7] node, [8] instance length,
// then the instance bytes and the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/device/device_interfaces.h"
#include "driver/device/driver_entry.h"
#include "driver/streaming/dsp_property_set.h"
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
    {0x437B3411, 0xD060, 0x11D0, {0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}},  // DS3D buffer
    {0x437B3414, 0xD060, 0x11D0, {0x85, 0x83, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}},  // listener
    {0x0306A6A8, 0xB224, 0x11D2, {0x99, 0xE5, 0x00, 0x00, 0xE8, 0xD8, 0xC7, 0x22}},  // EAX 2.0
    {0xDA0F0520, 0x300A, 0x11D3, {0x8A, 0x2B, 0x00, 0x60, 0x97, 0x0D, 0xB0, 0x11}},  // I3DL2
};

struct Filters {
    uint64_t handles[2] = {};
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
        return f;
    }();
    if (size < 9)
        return 0;
    const uint64_t filter = filters.handles[data[0] & 1];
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
    // The filter still answers its feature record.
    KSPROPERTY capabilities{DspPropertySet, kDspPropCapabilities, KSPROPERTY_TYPE_GET};
    uint8_t record[32];
    Check(NT_SUCCESS(machine.ClientGateway().DeviceIoControl(filter, IOCTL_KS_PROPERTY,
                                                             &capabilities, sizeof(capabilities),
                                                             record, sizeof(record), &returned)));
    return 0;
}
