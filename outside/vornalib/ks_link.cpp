/*
 * Turns property reads and writes on kernel-streaming filters into gateway requests and checks the
 * answers before callers see them. The KsLink helpers each size a buffer, build a request record
 * and go through the virtual Send, so their checks hold for whatever transport a subclass
 * supplies. GatewayKsLink is the transport that makes one client call per operation. A handle from
 * Open is passed to the other calls until Close, and 0 stands for no handle.
 */
#include "outside/vornalib/ks_link.h"

#include <algorithm>
#include <cstring>

namespace vorna {
// A failed call and a class without interfaces both give an empty list, so a caller cannot tell
// them apart.
std::vector<std::u16string> GatewayKsLink::Interfaces(const GUID& interfaceClass) {
    gateway::Request list;
    list.op = gateway::Op::ListInterfaces;
    list.guid = interfaceClass;
    auto answer = client_.Call(list);
    return answer && answer->status == STATUS_SUCCESS ? answer->texts
                                                      : std::vector<std::u16string>{};
}

uint64_t GatewayKsLink::Open(const std::u16string& link) {
    gateway::Request open;
    open.op = gateway::Op::Open;
    open.text = link;
    auto answer = client_.Call(open);
    return answer && NT_SUCCESS(answer->status) ? answer->handle : 0;
}

// Ignores 0, so the result of a failed Open can be passed in; the outcome of the close is not
// reported.
void GatewayKsLink::Close(uint64_t file) {
    if (file == 0)
        return;
    gateway::Request close;
    close.op = gateway::Op::Close;
    close.handle = file;
    client_.Call(close);
}

// The size of `value` on entry is the room offered for the answer, so a caller sizes it even for a
// pure read. When the gateway gives no answer, `value` and `returned` keep what they held.
NTSTATUS GatewayKsLink::Send(uint64_t file, const std::vector<uint8_t>& request,
                             std::vector<uint8_t>* value, uint32_t* returned) {
    gateway::Request ioctl;
    ioctl.op = gateway::Op::Ioctl;
    ioctl.handle = file;
    ioctl.code = IOCTL_KS_PROPERTY;
    ioctl.data = request;
    ioctl.outputBytes = uint32_t(value->size());
    ioctl.value = *value;
    auto answer = client_.Call(ioctl);
    if (!answer)
        return STATUS_UNSUCCESSFUL;
    if (returned)
        *returned = answer->returned;
    // The bytes just sent are cleared first, so a short or failed answer leaves zeros behind it
    // rather than the request's own value.
    std::fill(value->begin(), value->end(), 0);
    std::copy(answer->data.begin(), answer->data.end(), value->begin());
    return answer->status;
}

// `value` is written even on failure, and is 0 when no answer came. The pin count in ReadTopology
// relies on this: it ignores the status and then loops over no pins.
NTSTATUS KsLink::GetUlong(uint64_t file, const std::vector<uint8_t>& request, ULONG* value) {
    std::vector<uint8_t> answer(sizeof(ULONG));
    const NTSTATUS status = Send(file, request, &answer);
    std::memcpy(value, answer.data(), sizeof(ULONG));
    return status;
}

NTSTATUS KsLink::GetList(uint64_t file, const std::vector<uint8_t>& request, size_t itemSize,
                         std::vector<uint8_t>* items, ULONG* count) {
    *count = 0;
    items->clear();
    // Room for the 8-byte header and 255 items of 16 bytes, the size of a GUID.
    std::vector<uint8_t> answer(4096);
    uint32_t returned = 0;
    const NTSTATUS status = Send(file, request, &answer, &returned);
    KSMULTIPLE_ITEM header{};
    if (!NT_SUCCESS(status) || returned < sizeof(header))
        return NT_SUCCESS(status) ? STATUS_INVALID_PARAMETER : status;
    std::memcpy(&header, answer.data(), sizeof(header));
    // The driver's count is checked against what it sent before anything is read.
    if (header.Count > (returned - sizeof(header)) / itemSize)
        return STATUS_INVALID_PARAMETER;
    // With 40 bytes returned and 16-byte items, (40 - 8) / 16 allows a count of 2, and bytes 8 to
    // 39 are copied; a count of 3 has been refused. Dividing keeps a huge count from wrapping
    // round in a multiplication.
    items->assign(answer.begin() + sizeof(header),
                  answer.begin() + ptrdiff_t(sizeof(header) + header.Count * itemSize));
    *count = header.Count;
    return STATUS_SUCCESS;
}

// An answered set also overwrites `value` through Send, so a caller that still needs the record
// keeps its own copy.
NTSTATUS KsLink::Dsp(uint64_t wave, ULONG id, bool set, std::vector<uint8_t>* value) {
    return Send(wave,
                plat::KsPropertyRequest(DspPropertySet, id,
                                        set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET),
                value);
}

NTSTATUS KsLink::QueryNodeRange(uint64_t topology, ULONG node, ULONG property, NodeRange* range) {
    // The description, the members header and one stepped range per channel (at most eight).
    constexpr size_t kHead = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
    std::vector<uint8_t> answer(kHead + 8 * sizeof(KSPROPERTY_STEPPING_LONG));
    uint32_t returned = 0;
    const NTSTATUS status =
        Send(topology,
             plat::KsChannelPropertyRequest(KSPROPSETID_Audio, property,
                                            KSPROPERTY_TYPE_BASICSUPPORT, node, 0),
             &answer, &returned);
    if (!NT_SUCCESS(status) || returned < kHead)
        return STATUS_UNSUCCESSFUL;
    KSPROPERTY_MEMBERSHEADER members{};
    std::memcpy(&members, answer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
    // A header that counts no members is taken as one channel.
    range->channels = members.MembersCount ? members.MembersCount : 1;
    if (range->channels > 8)
        return STATUS_UNSUCCESSFUL;  // more channels than a wave format has
    // Without a stepped range the call still succeeds, and floor, top and step keep the caller's
    // values, zeros in a fresh NodeRange.
    if (members.MembersFlags == KSPROPERTY_MEMBER_STEPPEDRANGES &&
        returned >= kHead + sizeof(KSPROPERTY_STEPPING_LONG)) {
        KSPROPERTY_STEPPING_LONG stepping{};
        std::memcpy(&stepping, answer.data() + kHead, sizeof(stepping));
        range->floor = stepping.Bounds.SignedMinimum;
        range->top = stepping.Bounds.SignedMaximum;
        range->step = LONG(stepping.SteppingDelta);
    }
    return STATUS_SUCCESS;
}

NTSTATUS KsLink::GetNodeChannel(uint64_t topology, ULONG node, ULONG property, LONG channel,
                                LONG* value) {
    std::vector<uint8_t> answer(sizeof(LONG));
    const NTSTATUS status = Send(topology,
                                 plat::KsChannelPropertyRequest(KSPROPSETID_Audio, property,
                                                                KSPROPERTY_TYPE_GET, node, channel),
                                 &answer);
    std::memcpy(value, answer.data(), sizeof(LONG));
    return status;
}

NTSTATUS KsLink::SetNodeChannel(uint64_t topology, ULONG node, ULONG property, LONG channel,
                                LONG value) {
    // Send writes the answer over its buffer, so the value travels in a local copy.
    std::vector<uint8_t> sent(sizeof(LONG));
    std::memcpy(sent.data(), &value, sizeof(value));
    return Send(topology,
                plat::KsChannelPropertyRequest(KSPROPSETID_Audio, property, KSPROPERTY_TYPE_SET,
                                               node, channel),
                &sent);
}

}  // namespace vorna
