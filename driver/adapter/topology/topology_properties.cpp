/*
 * Answers the property and event requests that PortCls passes on for a topology filter and its
 * nodes, and supplies the descriptor each node is published with. DescribeTopologyNode maps an
 * element's code to a type, a name and an automation table, and that table decides which handler a
 * node request reaches; filter requests arrive through TopologyFilterAutomation. A typical handler
 * finds its element through the miniport in MajorTarget, queries it for one interface, lets that
 * interface do the work and releases it. Answers go back in the request itself, data in Value and
 * the byte count written or needed in ValueSize. Nothing is remembered here between requests.
 */
#include "driver/adapter/topology/topology_properties.h"

#include <cstring>

#include "contract/topology_property_sets.h"
#include "driver/adapter/topology/device_topology.h"
#include "driver/device/nodes/node_interfaces.h"

namespace {

// The verb bits serve twice: the handlers test them in request->Verb, and the item tables and
// basic-support answers list them as access flags. They are bits, so they are tested with & and
// not compared.
constexpr ULONG kGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kBasic = KSPROPERTY_TYPE_BASICSUPPORT;
// Each allocation made with this tag must be freed with the same tag, because ExFreePoolWithTag
// checks it.
constexpr ULONG kTempTag = 0x706D6554;  // "Temp"
// A description with one range of one member: what a buffer too small for a flag is told.
constexpr ULONG kRangeDescriptionBytes = sizeof(KSPROPERTY_DESCRIPTION) +
                                         sizeof(KSPROPERTY_MEMBERSHEADER) +
                                         sizeof(KSPROPERTY_BOUNDS_LONG);

// The identities of the device-specific node codes (also their names).
constexpr GUID kIdentity8 = {
    0xBAE3AD68, 0x0CB6, 0x4A9A, {0x94, 0xB5, 0x0B, 0xB6, 0x28, 0xC4, 0x1D, 0x7A}};
constexpr GUID kIdentity13 = {
    0x0D18F5A4, 0x5721, 0x4A07, {0x92, 0xE5, 0x84, 0x30, 0x99, 0xFA, 0x8F, 0xDB}};
constexpr GUID kIdentity16 = {
    0x97491449, 0xE534, 0x4A7E, {0xB1, 0x4F, 0x94, 0x1B, 0x20, 0x7D, 0x58, 0x6D}};
constexpr GUID kIdentity18 = {
    0xA63DF7EA, 0x8A37, 0x450D, {0x83, 0x2C, 0x5B, 0x90, 0x64, 0x23, 0x58, 0x51}};
constexpr GUID kIdentity19 = {
    0xFDA49636, 0xC86D, 0x4E91, {0xA7, 0x07, 0xA1, 0x25, 0x2E, 0x3F, 0x19, 0xE6}};
constexpr GUID kIdentity20 = {
    0xDB357A6F, 0xC4B1, 0x4390, {0x8C, 0x07, 0xCB, 0xDF, 0xA9, 0xD5, 0xC0, 0x47}};
// This name and the next are used only in the rows of DescribeTopologyNode. They are not
// identities, so IdentityOf does not return them.
constexpr GUID kMidName = {
    0xA2CBE478, 0xAE84, 0x49A1, {0x8B, 0x72, 0x4A, 0xD0, 0x9B, 0x78, 0xED, 0x34}};
constexpr GUID kVolume17Name = {
    0x2BC31D6A, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};

// Covers the codes whose table carries kNodeIdentity. A new device-specific code needs a case here
// as well as a row in DescribeTopologyNode, or IdentityHandler refuses it with
// STATUS_INVALID_PARAMETER. The pointers refer to constants and stay valid.
const GUID* IdentityOf(ULONG code) {
    switch (code) {
        case kNodeDeviceLevel:
            return &kIdentity8;
        case kNodeProcessing:
            return &kIdentity13;
        case 16:
            return &kIdentity16;
        case kNodeDeviceRange:
            return &kIdentity18;
        case kNodeDeviceSwitch:
            return &kIdentity19;
        case kNodeDeviceSwitch2:
            return &kIdentity20;
        default:
            return nullptr;
    }
}

// MajorTarget is an IUnknown pointer, so the cast goes through IMiniportTopology, the interface it
// is taken to belong to, before going down to the class. ControlChangeHandler repeats the same two
// steps for event requests.
CDeviceTopology* MiniportOf(PPCPROPERTY_REQUEST request) {
    return static_cast<CDeviceTopology*>(static_cast<IMiniportTopology*>(request->MajorTarget));
}

// Queries an element for one interface. T must be the type that id stands for, because the PVOID
// is cast with no check. On success the caller holds a reference and must Release it on every
// path; on failure the result is null and status holds the code to return.
template <class T>
T* Face(ITopologyElement* element, REFIID id, NTSTATUS* status) {
    PVOID face = nullptr;
    *status = element->QueryInterface(id, &face);
    return NT_SUCCESS(*status) ? static_cast<T*>(face) : nullptr;
}

// The node a request names; STATUS_INVALID_PARAMETER for a number past the filter's nodes.
ITopologyElement* RequestNode(PPCPROPERTY_REQUEST request) {
    // The handlers treat the element as borrowed: they release the interface they get from Face,
    // but not this pointer.
    return MiniportOf(request)->NodeElement(request->Node);
}

// Reads the first ULONG of the instance data, which is a channel for node requests and a pin
// number for filter requests (see RequestPin). A longer instance is accepted and its remaining
// bytes are ignored. The number is not range-checked here.
bool ReadChannel(PPCPROPERTY_REQUEST request, PULONG channel) {
    if (!request->Instance || request->InstanceSize < sizeof(ULONG))
        return false;
    std::memcpy(channel, request->Instance, sizeof(ULONG));
    return true;
}

// Must pass before Value is read or written. It accepts a larger buffer than asked for, so the
// handlers set ValueSize to the bytes really used afterwards.
bool HasValue(PPCPROPERTY_REQUEST request, ULONG bytes) {
    return request->Value && request->ValueSize >= bytes;
}

// The caller must already know that Value holds at least four bytes. Copying bytes means the
// buffer needs no particular alignment, and ValueSize shrinks to 4 even if the buffer was larger.
void WriteUlong(PPCPROPERTY_REQUEST request, ULONG value) {
    std::memcpy(request->Value, &value, sizeof(value));
    request->ValueSize = sizeof(value);
}

// A basic-support answer of N bytes: the description, a members header and the members. The size
// rule: below 4 bytes the size needed (`told`), 4 to 39 the access flags, 40 up to N the
// description, N or more the whole answer.
NTSTATUS AnswerBasicSupport(PPCPROPERTY_REQUEST request, ULONG access, ULONG variant,
                            const KSPROPERTY_MEMBERSHEADER* header, const void* members,
                            ULONG memberBytes, ULONG told) {
    // The description takes 40 bytes and the members header 16. Two stepped ranges of 16 bytes
    // each therefore give 40 + 16 + 32 = 88, and an answer without a header is just 40.
    const ULONG total = sizeof(KSPROPERTY_DESCRIPTION) +
                        (header ? sizeof(KSPROPERTY_MEMBERSHEADER) + memberBytes : 0);
    // The size reported here comes from the caller and not from total, so each caller has to pass
    // a value that matches the answer it builds.
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = told;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        WriteUlong(request, access);
        return STATUS_SUCCESS;
    }
    // Zero-initialised so that the reserved field and the type flags go out as zero and not as
    // stack contents.
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = access;
    // Holds the full size even when only the description fits. With a total of 88 and a buffer of
    // 50, the caller gets 40 bytes whose DescriptionSize says 88, and can ask again with enough
    // room.
    description.DescriptionSize = total;
    description.PropTypeSet.Set = KSPROPTYPESETID_General;
    description.PropTypeSet.Id = variant;
    description.MembersListCount = header ? 1 : 0;
    auto* out = static_cast<PUCHAR>(request->Value);
    std::memcpy(out, &description, sizeof(description));
    // The test on header is needed separately: without a header total is 40, so a 40-byte buffer
    // is not too small, and the copies below would read from null.
    if (request->ValueSize < total || !header) {
        request->ValueSize = sizeof(description);
        return STATUS_SUCCESS;
    }
    // The three parts lie back to back: description at offset 0, header at 40, members at 56.
    std::memcpy(out + sizeof(description), header, sizeof(*header));
    std::memcpy(out + sizeof(description) + sizeof(*header), members, memberBytes);
    request->ValueSize = total;
    return STATUS_SUCCESS;
}

// One stepped range per channel, all alike.
NTSTATUS AnswerSteppedRanges(PPCPROPERTY_REQUEST request, ULONG variant, ULONG channels,
                             KSPROPERTY_STEPPING_LONG range) {
    // With two channels memberBytes is 32 and total is 88. This total has to agree with the one
    // AnswerBasicSupport computes, because it decides whether members exists by the time that
    // function copies from it.
    const ULONG memberBytes = channels * sizeof(KSPROPERTY_STEPPING_LONG);
    const ULONG total =
        sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) + memberBytes;
    // The members are only built when they will be written.
    KSPROPERTY_STEPPING_LONG* members = nullptr;
    // For a shorter buffer members stays null, which is fine because AnswerBasicSupport returns
    // before it reaches the members. The pool is paged, so this must run below DISPATCH_LEVEL.
    if (request->ValueSize >= total && channels > 0) {
        members = static_cast<KSPROPERTY_STEPPING_LONG*>(
            ExAllocatePoolWithTag(PagedPool, memberBytes, kTempTag));
        if (!members)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG c = 0; c < channels; ++c)
            members[c] = range;
    }
    // The multichannel flag tells the client that the members are one range per channel, in
    // channel order, and not alternative ranges for one control.
    const KSPROPERTY_MEMBERSHEADER header{KSPROPERTY_MEMBER_STEPPEDRANGES,
                                          sizeof(KSPROPERTY_STEPPING_LONG), channels,
                                          KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL};
    // The answer is copied into the request's buffer during this call, so the temporary array can
    // be freed straight after it.
    const NTSTATUS status = AnswerBasicSupport(request, kGet | kSet | kBasic, variant, &header,
                                               members, memberBytes, total);
    if (members)
        ExFreePoolWithTag(members, kTempTag);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Node handlers.

NTSTATUS SwitchHandler(PPCPROPERTY_REQUEST request) {
    const ULONG id = request->PropertyItem->Id;
    if (id != KSPROPERTY_AUDIO_MUTE && id != KSPROPERTY_AUDIO_AGC &&
        id != KSPROPERTY_AUDIO_LOUDNESS)
        return STATUS_INVALID_PARAMETER;
    ITopologyElement* node = RequestNode(request);
    if (!node)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* sw = Face<ISwitchNode>(node, IID_ISwitchNode, &status);
    if (!sw)
        return status;
    ULONG channel = 0;
    // Basic support is tested first because it describes all channels at once and needs neither a
    // channel in the instance nor a full ULONG in the buffer. What is neither basic support nor a
    // get is handled as a set.
    if (request->Verb & kBasic) {
        ULONG channels = 0;
        sw->GetChannelCount(&channels);
        // A step of 1 between 0 and 1, reported once for each channel.
        status = AnswerSteppedRanges(request, VT_BOOL, channels, {1, 0, {{0, 1}}});
    } else if (!ReadChannel(request, &channel) || !HasValue(request, sizeof(ULONG))) {
        status = STATUS_INVALID_PARAMETER;
    } else if (request->Verb & kGet) {
        UCHAR value = 0;
        status = sw->GetValue(channel, &value);
        if (NT_SUCCESS(status))
            WriteUlong(request, value);
    } else {
        ULONG value = 0;
        std::memcpy(&value, request->Value, sizeof(value));
        // Any nonzero ULONG switches on, so 2 and 0xFFFFFFFF both arrive at the node as true.
        status = sw->SetValue(channel, value != 0);
        if (NT_SUCCESS(status))
            request->ValueSize = sizeof(ULONG);
    }
    sw->Release();
    return status;
}

// Get and set of a level on the request's channel (no event).
NTSTATUS LevelGetSet(PPCPROPERTY_REQUEST request, ILevelNode* level) {
    ULONG channel = 0;
    if (!ReadChannel(request, &channel) || !HasValue(request, sizeof(LONG)))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (request->Verb & kGet) {
        LONG value = 0;
        status = level->GetLevel(channel, &value);
        // The level is signed; the cast keeps its bits, so the client reads the same LONG back.
        if (NT_SUCCESS(status))
            WriteUlong(request, ULONG(value));
    } else {
        LONG value = 0;
        std::memcpy(&value, request->Value, sizeof(value));
        status = level->SetLevel(channel, value);
        if (NT_SUCCESS(status))
            request->ValueSize = sizeof(LONG);
    }
    return status;
}

// Serves the volume and tone nodes under two property sets. In the audio set the id must match the
// kind of node; in TopologyPropertySet one id works for each node whose table lists it, and a
// successful set also raises the control-change event.
NTSTATUS LevelHandler(PPCPROPERTY_REQUEST request) {
    ITopologyElement* node = RequestNode(request);
    if (!node)
        return STATUS_INVALID_PARAMETER;
    const ULONG code = node->GetType();
    const ULONG id = request->PropertyItem->Id;
    const bool withEvent = IsEqualGUID(*request->PropertyItem->Set, TopologyPropertySet);
    if (!withEvent) {
        // Bass, mid and treble share one item table, so the table alone would let a bass request
        // through to a treble node. This check refuses it. Code 17 counts as a volume node.
        const bool fits =
            (id == KSPROPERTY_AUDIO_VOLUMELEVEL && (code == kNodeVolume || code == 17)) ||
            (id == KSPROPERTY_AUDIO_BASS && code == kNodeBass) ||
            (id == KSPROPERTY_AUDIO_MID && code == kNodeMid) ||
            (id == KSPROPERTY_AUDIO_TREBLE && code == kNodeTreble);
        if (!fits)
            return STATUS_INVALID_PARAMETER;
    } else if (id != kTopologyLevelWithEvent) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    auto* level = Face<ILevelNode>(node, IID_ILevelNode, &status);
    if (!level)
        return status;
    if (request->Verb & kBasic) {
        ULONG channels = 0;
        LONG max = 0, min = 0, res = 0;
        level->GetChannelCount(&channels);
        // GetRange delivers maximum, minimum and resolution in that order, while the range below
        // takes the step first and then minimum before maximum. Swapping them would still compile.
        level->GetRange(&max, &min, &res);
        status = AnswerSteppedRanges(request, VT_I4, channels, {ULONG(res), 0, {{min, max}}});
    } else {
        status = LevelGetSet(request, level);
        // The event is raised only after the node has accepted the value, so listeners are not
        // woken for a refused set. The same level set through the audio property set raises
        // nothing here.
        if (NT_SUCCESS(status) && withEvent && (request->Verb & kSet))
            MiniportOf(request)->GenerateControlChange(request->Node);
    }
    level->Release();
    return status;
}

// Needs no basic-support branch, because kMuxItems lists only get and set. Only a selector with
// two or more inputs gets that table. The chosen input is passed on as it came, and whether it is
// valid is left to SetSource.
NTSTATUS MuxHandler(PPCPROPERTY_REQUEST request) {
    if (request->PropertyItem->Id != KSPROPERTY_AUDIO_MUX_SOURCE)
        return STATUS_INVALID_PARAMETER;
    ITopologyElement* node = RequestNode(request);
    if (!node || !HasValue(request, sizeof(ULONG)))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    auto* selector = Face<ISelectorNode>(node, IID_ISelectorNode, &status);
    if (!selector)
        return status;
    ULONG input = 0;
    if (request->Verb & kGet) {
        status = selector->GetSource(&input);
        if (NT_SUCCESS(status))
            WriteUlong(request, input);
    } else if (request->Verb & kSet) {
        std::memcpy(&input, request->Value, sizeof(input));
        status = selector->SetSource(input);
        if (NT_SUCCESS(status))
            request->ValueSize = sizeof(ULONG);
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    selector->Release();
    return status;
}

// One "values" member after the description: what a device-specific node shows.
NTSTATUS AnswerValue(PPCPROPERTY_REQUEST request, ULONG access, const void* member, ULONG bytes) {
    const KSPROPERTY_MEMBERSHEADER header{KSPROPERTY_MEMBER_VALUES, bytes, 1, 0};
    const ULONG total = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(header) + bytes;
    return AnswerBasicSupport(request, access, VT_I4, &header, member, bytes, total);
}

// Like LevelHandler it gets and sets per channel, but its basic support returns a single private
// structure, the same for all channels, in place of stepped ranges.
NTSTATUS DeviceLevelHandler(PPCPROPERTY_REQUEST request, ITopologyElement* node) {
    NTSTATUS status;
    auto* level = Face<ILevelNode>(node, IID_ILevelNode, &status);
    if (!level)
        return status;
    if (request->Verb & kBasic) {
        // The layout is what the client parses: 4 bytes of size, 16 of identity, 4 of range size
        // and three LONGs, 36 in all. The 12 in rangeSize counts those three LONGs. Changing a
        // field means changing both constants and the assert.
        struct {
            ULONG size;
            GUID identity;
            ULONG rangeSize;
            LONG max, min, res;
        } member{36, kIdentity8, 12, 0, 0, 0};
        static_assert(sizeof(member) == 36);
        level->GetRange(&member.max, &member.min, &member.res);
        status = AnswerValue(request, kGet | kSet | kBasic, &member, sizeof(member));
    } else {
        status = LevelGetSet(request, level);
    }
    level->Release();
    return status;
}

// Handles three of the four items in kProcessingItems: choosing a kind under the audio set, and
// reading the list of kinds or the current one under ProcessingNodePropertySet. Other combinations
// of set, id and verb end in STATUS_INVALID_PARAMETER.
NTSTATUS ProcessingHandler(PPCPROPERTY_REQUEST request, ITopologyElement* node) {
    const GUID& set = *request->PropertyItem->Set;
    const ULONG id = request->PropertyItem->Id;
    NTSTATUS status;
    auto* choice = Face<ITerminalTypeSelector>(node, IID_ITerminalTypeSelector, &status);
    if (!choice)
        return status;
    if (IsEqualGUID(set, KSPROPSETID_Audio) && id == KSPROPERTY_AUDIO_DEV_SPECIFIC) {
        if (request->Verb & kBasic) {
            // 4 + 16 + 4 bytes make the 24 stored in size. The access flags passed with it leave
            // out get, matching the item table, since this property can only be set.
            struct {
                ULONG size;
                GUID identity;
                ULONG zero;
            } member{24, kIdentity13, 0};
            status = AnswerValue(request, kSet | kBasic, &member, sizeof(member));
        } else if ((request->Verb & kSet) && HasValue(request, sizeof(ULONG))) {
            ULONG kind = 0;
            std::memcpy(&kind, request->Value, sizeof(kind));
            status = choice->SelectKind(kind);
            if (NT_SUCCESS(status))
                request->ValueSize = sizeof(ULONG);
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    } else if (IsEqualGUID(set, ProcessingNodePropertySet) && (request->Verb & kGet) &&
               (id == kProcessingValues || id == kProcessingCurrent)) {
        ULONG count = 0;
        ULONG kinds[kMaxTerminalTypes] = {};
        if (id == kProcessingValues) {
            choice->GetKindCount(&count);
            // Keeps the copy out of kinds within its kMaxTerminalTypes entries, and the reported
            // size in step with what is copied.
            count = count < kMaxTerminalTypes ? count : kMaxTerminalTypes;
            choice->GetKinds(kinds);
        }
        // The list starts with two ULONGs, its size in bytes and its count. Three kinds need 8 + 4
        // * 3 = 20 bytes, so the answer begins with 20 and 3. The current kind is a bare ULONG.
        const ULONG needed = id == kProcessingValues ? 8 + 4 * count : sizeof(ULONG);
        // A zero-length buffer is a question about size, and both refusals put the needed size in
        // ValueSize. STATUS_BUFFER_OVERFLOW is a warning code but still fails NT_SUCCESS.
        if (request->ValueSize == 0 || !request->Value) {
            request->ValueSize = needed;
            status = STATUS_BUFFER_OVERFLOW;
        } else if (request->ValueSize < needed) {
            request->ValueSize = needed;
            status = STATUS_BUFFER_TOO_SMALL;
        } else if (id == kProcessingValues) {
            auto* out = static_cast<PULONG>(request->Value);
            out[0] = needed;
            out[1] = count;
            std::memcpy(out + 2, kinds, count * sizeof(ULONG));
            request->ValueSize = needed;
            status = STATUS_SUCCESS;
        } else {
            ULONG kind = 0;
            status = choice->GetEndpointKind(&kind);
            if (NT_SUCCESS(status))
                WriteUlong(request, kind);
        }
    } else {
        status = STATUS_INVALID_PARAMETER;
    }
    choice->Release();
    return status;
}

// Differs from SwitchHandler in taking no channel from the instance: it works on channel 0 only.
// Its basic support is the bare 40-byte description, with no members.
NTSTATUS DeviceSwitchHandler(PPCPROPERTY_REQUEST request, ITopologyElement* node) {
    NTSTATUS status;
    auto* sw = Face<ISwitchNode>(node, IID_ISwitchNode, &status);
    if (!sw)
        return status;
    if (request->Verb & kBasic) {
        status = AnswerBasicSupport(request, kGet | kSet | kBasic, VT_BOOL, nullptr, nullptr, 0,
                                    sizeof(KSPROPERTY_DESCRIPTION));
    } else if (!HasValue(request, sizeof(ULONG))) {
        status = STATUS_INVALID_PARAMETER;
    } else if (request->Verb & kGet) {
        UCHAR value = 0;
        status = sw->GetValue(0, &value);
        if (NT_SUCCESS(status))
            WriteUlong(request, value);
    } else {
        ULONG value = 0;
        std::memcpy(&value, request->Value, sizeof(value));
        status = sw->SetValue(0, value != 0);
        if (NT_SUCCESS(status))
            request->ValueSize = sizeof(ULONG);
    }
    sw->Release();
    return status;
}

// The value is one unsigned number for the whole node, so no channel is read. Limits are fetched
// from the node on each basic-support request, and a failure there is returned before anything is
// written.
NTSTATUS DeviceRangeHandler(PPCPROPERTY_REQUEST request, ITopologyElement* node) {
    NTSTATUS status;
    auto* range = Face<INodeRange>(node, IID_INodeRange, &status);
    if (!range)
        return status;
    if (request->Verb & kBasic) {
        ULONG minimum = 0, maximum = 0;
        status = range->GetRange(&minimum, &maximum);
        if (NT_SUCCESS(status)) {
            KSPROPERTY_BOUNDS_LONG bounds{};
            bounds.UnsignedMinimum = minimum;
            bounds.UnsignedMaximum = maximum;
            const KSPROPERTY_MEMBERSHEADER header{KSPROPERTY_MEMBER_RANGES, sizeof(bounds), 1, 0};
            // The size told to a very small buffer is 40 + 16 + 8 = 64, the same as the full
            // answer with its single range.
            status = AnswerBasicSupport(request, kGet | kSet | kBasic, VT_UI4, &header, &bounds,
                                        sizeof(bounds), kRangeDescriptionBytes);
        }
    } else if (!HasValue(request, sizeof(ULONG))) {
        status = STATUS_INVALID_PARAMETER;
    } else if (request->Verb & kGet) {
        ULONG value = 0;
        status = range->GetValue(&value);
        if (NT_SUCCESS(status))
            WriteUlong(request, value);
    } else {
        ULONG value = 0;
        std::memcpy(&value, request->Value, sizeof(value));
        status = range->SetValue(value);
        if (NT_SUCCESS(status))
            request->ValueSize = sizeof(ULONG);
    }
    range->Release();
    return status;
}

// Several tables share this entry point, so the node's code picks the real handler. The node is
// looked up once here and handed on.
NTSTATUS DeviceSpecificHandler(PPCPROPERTY_REQUEST request) {
    ITopologyElement* node = RequestNode(request);
    if (!node)
        return STATUS_INVALID_PARAMETER;
    switch (node->GetType()) {
        case kNodeDeviceLevel:
            return DeviceLevelHandler(request, node);
        case kNodeProcessing:
            return ProcessingHandler(request, node);
        case 16:
        case kNodeDeviceSwitch:
        case kNodeDeviceSwitch2:
            return DeviceSwitchHandler(request, node);
        case kNodeDeviceRange:
            return DeviceRangeHandler(request, node);
        // Reached by a selector with fewer than two inputs, which DescribeTopologyNode gives
        // kSingleInputTable. A new device-specific code without a case of its own would land here
        // too, and its sets would be accepted and dropped.
        default: {
            // A selector with a single input: nothing to choose.
            if (request->Verb & kBasic) {
                // The bounds are a union of signed and unsigned pairs. The second value is -1 as a
                // LONG and 0xFFFFFFFF when read as unsigned, which is how VT_UI4 has it read, so
                // the range spans every ULONG.
                const KSPROPERTY_BOUNDS_LONG range{{{0, LONG(0xFFFFFFFF)}}};
                const KSPROPERTY_MEMBERSHEADER header{KSPROPERTY_MEMBER_RANGES, sizeof(range), 1,
                                                      0};
                return AnswerBasicSupport(request, kSet | kBasic, VT_UI4, &header, &range,
                                          sizeof(range), kRangeDescriptionBytes);
            }
            if (request->Verb & kGet)
                return STATUS_UNSUCCESSFUL;
            if (!HasValue(request, sizeof(ULONG)))
                return STATUS_INVALID_PARAMETER;
            // Reports the value as taken without passing it to the node.
            request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
    }
}

// Returns the 16-byte GUID that tells device-specific nodes apart, since they all share the type
// KSNODETYPE_DEV_SPECIFIC. A buffer that is too small gets STATUS_INVALID_PARAMETER and no size
// hint.
NTSTATUS IdentityHandler(PPCPROPERTY_REQUEST request) {
    ITopologyElement* node = RequestNode(request);
    if (!node || !(request->Verb & kGet) || !HasValue(request, sizeof(GUID)))
        return STATUS_INVALID_PARAMETER;
    const GUID* identity = IdentityOf(node->GetType());
    if (!identity)
        return STATUS_INVALID_PARAMETER;
    std::memcpy(request->Value, identity, sizeof(GUID));
    request->ValueSize = sizeof(GUID);
    return STATUS_SUCCESS;
}

// Puts listeners for control changes on the port's event list. The same handler serves each node
// table that has events, so the node number is checked against the miniport before anything else.
NTSTATUS ControlChangeHandler(PPCEVENT_REQUEST request) {
    auto* miniport =
        static_cast<CDeviceTopology*>(static_cast<IMiniportTopology*>(request->MajorTarget));
    if (request->Node >= miniport->NodeCount())
        return STATUS_INVALID_PARAMETER;
    switch (request->Verb) {
        case PCEVENT_VERB_ADD:
            // PortEvents can be null, and then there is no list to join, so the add fails and the
            // listener is not left waiting for events that cannot come.
            if (!request->EventEntry || !miniport->PortEvents())
                return STATUS_UNSUCCESSFUL;
            miniport->PortEvents()->AddEventToEventList(&request->EventEntry->EventEntry);
            return STATUS_SUCCESS;
        // Neither verb needs work here: this handler holds no record of its listeners, and support
        // is answered by the status alone.
        case PCEVENT_VERB_REMOVE:
        case PCEVENT_VERB_SUPPORT:
            return STATUS_SUCCESS;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// ---------------------------------------------------------------------------------------------
// Filter handlers.

// The pin a filter request names (its instance), or null.
ITopologyElement* RequestPin(PPCPROPERTY_REQUEST request) {
    ULONG pin = 0;
    if (!ReadChannel(request, &pin))
        return nullptr;
    return MiniportOf(request)->TerminalElement(pin);
}

// Shared by the two pin properties. Unlike the node answers it gives no value type and no members,
// only the access flags, and a buffer under 4 bytes gets a size of 0 in place of a hint.
NTSTATUS AnswerPinBasicSupport(PPCPROPERTY_REQUEST request) {
    if (request->ValueSize < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        WriteUlong(request, kGet | kBasic);
        return STATUS_SUCCESS;
    }
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = kGet | kBasic;
    std::memcpy(request->Value, &description, sizeof(description));
    request->ValueSize = sizeof(description);
    return STATUS_SUCCESS;
}

// A variable answer: a zero-length buffer asks for the size, a short one is refused.
NTSTATUS CheckAnswerSpace(PPCPROPERTY_REQUEST request, ULONG needed) {
    if (request->ValueSize == 0 || !request->Value) {
        request->ValueSize = needed;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < needed) {
        request->ValueSize = needed;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Returns a size, a count and one 28-byte description for each jack of the pin. The steps below
// share one status: each runs only while it is still STATUS_SUCCESS, so every path from here on
// reaches the single Release at the end.
NTSTATUS JackHandler(PPCPROPERTY_REQUEST request) {
    ITopologyElement* pin = RequestPin(request);
    if (!pin)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (request->Verb & kBasic)
        return AnswerPinBasicSupport(request);
    if (!(request->Verb & kGet))
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status;
    auto* terminal = Face<ITerminal>(pin, IID_ITerminal, &status);
    if (!terminal) {
        request->ValueSize = 0;
        return status;
    }
    // Starts at zero, so a count that is never filled in reads as a pin without jacks and the
    // request is refused.
    ULONG jacks = 0;
    terminal->GetJackCount(&jacks, 0);
    // The kernel-streaming jack description: the first six fields and the connected flag.
    constexpr ULONG kDescriptionBytes = 28;
    // Two jacks need 8 + 28 * 2 = 64 bytes.
    const ULONG needed = 8 + kDescriptionBytes * jacks;
    if (jacks == 0)
        status = STATUS_INVALID_DEVICE_REQUEST;
    else
        status = CheckAnswerSpace(request, needed);
    JackRecord* records = nullptr;
    if (status == STATUS_SUCCESS) {
        records = static_cast<JackRecord*>(
            ExAllocatePoolWithTag(PagedPool, jacks * sizeof(JackRecord), kTempTag));
        if (!records)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status == STATUS_SUCCESS) {
        // Cleared first, so a field that GetJackRecords leaves alone goes to the client as zero
        // and not as old pool contents.
        RtlZeroMemory(records, jacks * sizeof(JackRecord));
        terminal->GetJackRecords(jacks * sizeof(JackRecord), records, 0);
        auto* out = static_cast<PUCHAR>(request->Value);
        const ULONG header[2] = {needed, jacks};
        std::memcpy(out, header, sizeof(header));
        for (ULONG j = 0; j < jacks; ++j) {
            const JackRecord& r = records[j];
            // Copied field by field because JackRecord is the driver's own layout and need not
            // match what the client reads. Seven ULONGs make the 28 bytes, and their order is part
            // of the answer.
            const ULONG description[7] = {r.channelMapping, r.color,       r.connectionType,
                                          r.geoLocation,    r.genLocation, r.portConnection,
                                          r.connected};
            std::memcpy(out + 8 + kDescriptionBytes * j, description, kDescriptionBytes);
        }
        request->ValueSize = needed;
        // Freeing inside this block is enough: records is non-null only when status is still
        // success.
        ExFreePoolWithTag(records, kTempTag);
    }
    terminal->Release();
    return status;
}

NTSTATUS TerminalInfoHandler(PPCPROPERTY_REQUEST request) {
    ITopologyElement* pin = RequestPin(request);
    if (!pin)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (request->Verb & kBasic)
        return AnswerPinBasicSupport(request);
    if (!(request->Verb & kGet))
        return STATUS_INVALID_DEVICE_REQUEST;
    // Checked before the pin is queried, so a request for the size is answered without calling the
    // terminal.
    NTSTATUS status = CheckAnswerSpace(request, sizeof(DeviceFeatureInfo));
    if (status != STATUS_SUCCESS)
        return status;
    auto* terminal = Face<ITerminal>(pin, IID_ITerminal, &status);
    if (!terminal)
        return status;
    // Filled in a local copy and moved to the client's buffer only on success, so a failed call
    // leaves Value unchanged.
    DeviceFeatureInfo info{};
    status = terminal->GetTerminalInfo(&info);
    terminal->Release();
    if (NT_SUCCESS(status)) {
        std::memcpy(request->Value, &info, sizeof(info));
        request->ValueSize = sizeof(info);
    }
    return status;
}

// Tests no verb, since its item lists only get.
NTSTATUS FixedValueHandler(PPCPROPERTY_REQUEST request) {
    if (!HasValue(request, sizeof(ULONG)))
        return STATUS_INVALID_PARAMETER;
    WriteUlong(request, kTopologyFixedAnswer);
    return STATUS_SUCCESS;
}

// Filter requests reach the handler of their own item only.
NTSTATUS FilterHandler(PPCPROPERTY_REQUEST request) {
    const GUID& set = *request->PropertyItem->Set;
    const ULONG id = request->PropertyItem->Id;
    if (IsEqualGUID(set, TopologyPropertySet) && id == kTopologyFixedValue)
        return FixedValueHandler(request);
    if (IsEqualGUID(set, TopologyPropertySet) && id == kTopologyJackDescriptions)
        return JackHandler(request);
    if (IsEqualGUID(set, TerminalInfoPropertySet) && id == kTerminalInfo)
        return TerminalInfoHandler(request);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// ---------------------------------------------------------------------------------------------
// Tables.

const PCEVENT_ITEM kControlChange[] = {{&KSEVENTSETID_AudioControlChange, KSEVENT_CONTROL_CHANGE,
                                        PCEVENT_ITEM_FLAG_ENABLE | PCEVENT_ITEM_FLAG_BASICSUPPORT,
                                        ControlChangeHandler}};

const PCPROPERTY_ITEM kMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kGet | kSet | kBasic, SwitchHandler}};
// The second item accepts only sets: reading the level and basic support go through the audio set.
// kToneItems follows the same pattern.
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet | kSet | kBasic, LevelHandler},
    {&TopologyPropertySet, kTopologyLevelWithEvent, kSet, LevelHandler}};
const PCPROPERTY_ITEM kToneItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_BASS, kGet | kSet | kBasic, LevelHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MID, kGet | kSet | kBasic, LevelHandler},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_TREBLE, kGet | kSet | kBasic, LevelHandler},
    {&TopologyPropertySet, kTopologyLevelWithEvent, kSet, LevelHandler}};
const PCPROPERTY_ITEM kAgcItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_AGC, kGet | kSet | kBasic, SwitchHandler}};
const PCPROPERTY_ITEM kLoudnessItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_LOUDNESS, kGet | kSet | kBasic, SwitchHandler}};
const PCPROPERTY_ITEM kMuxItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kGet | kSet, MuxHandler}};
const PCPROPERTY_ITEM kSingleInputItems[] = {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC,
                                              kGet | kSet | kBasic, DeviceSpecificHandler}};
const PCPROPERTY_ITEM kDeviceSpecificItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kGet | kSet | kBasic,
     DeviceSpecificHandler},
    {&NodeIdentityPropertySet, kNodeIdentity, kGet, IdentityHandler}};
// Has its own list because the audio property is write-only on this node, and because two
// read-only items are added for the kinds.
const PCPROPERTY_ITEM kProcessingItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_DEV_SPECIFIC, kSet | kBasic, DeviceSpecificHandler},
    {&NodeIdentityPropertySet, kNodeIdentity, kGet, IdentityHandler},
    {&ProcessingNodePropertySet, kProcessingValues, kGet, DeviceSpecificHandler},
    {&ProcessingNodePropertySet, kProcessingCurrent, kGet, DeviceSpecificHandler}};
const PCPROPERTY_ITEM kFilterItems[] = {
    {&TopologyPropertySet, kTopologyFixedValue, kGet, FilterHandler},
    {&TopologyPropertySet, kTopologyJackDescriptions, kGet | kBasic, FilterHandler},
    {&TerminalInfoPropertySet, kTerminalInfo, kGet | kBasic, FilterHandler}};

DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kMuteTable, kMuteItems, kControlChange);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kVolumeTable, kVolumeItems, kControlChange);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kToneTable, kToneItems, kControlChange);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kAgcTable, kAgcItems, kControlChange);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kLoudnessTable, kLoudnessItems, kControlChange);
DEFINE_PCAUTOMATION_TABLE_PROP(kMuxTable, kMuxItems);
DEFINE_PCAUTOMATION_TABLE_PROP(kSingleInputTable, kSingleInputItems);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kDeviceSpecificTable, kDeviceSpecificItems, kControlChange);
DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(kProcessingTable, kProcessingItems, kControlChange);

}  // namespace

// Defined outside the unnamed namespace, unlike the node tables, which leave this file only
// through the descriptors.
DEFINE_PCAUTOMATION_TABLE_PROP(TopologyFilterAutomation, kFilterItems);

// Fills the descriptor for one node from its code. The pointers stored in it refer to tables and
// GUIDs with static storage, so it may outlive this call. An unknown code returns
// STATUS_INVALID_PARAMETER and leaves the descriptor zeroed.
NTSTATUS DescribeTopologyNode(ITopologyElement* Node, PCNODE_DESCRIPTOR* Descriptor) {
    struct Row {
        ULONG code;
        const GUID* type;
        const PCAUTOMATION_TABLE* table;
        const GUID* name;
    };
    // Each code appears once. A null table means the node takes no requests, as for the sum, and a
    // null name means it has none of its own. Selectors are missing on purpose, because their row
    // would depend on the number of inputs.
    static const Row kRows[] = {
        {kNodeMute, &KSNODETYPE_MUTE, &kMuteTable, nullptr},
        {kNodeVolume, &KSNODETYPE_VOLUME, &kVolumeTable, nullptr},
        {kNodeSum, &KSNODETYPE_SUM, nullptr, nullptr},
        {kNodeAutomaticGain, &KSNODETYPE_AGC, &kAgcTable, nullptr},
        {kNodeLoudness, &KSNODETYPE_LOUDNESS, &kLoudnessTable, nullptr},
        {kNodeDeviceLevel, &KSNODETYPE_DEV_SPECIFIC, &kDeviceSpecificTable, &kIdentity8},
        {kNodeBass, &KSNODETYPE_TONE, &kToneTable, &KSAUDFNAME_BASS},
        {kNodeMid, &KSNODETYPE_TONE, &kToneTable, &kMidName},
        {kNodeTreble, &KSNODETYPE_TONE, &kToneTable, &KSAUDFNAME_TREBLE},
        {kNodeProcessing, &KSNODETYPE_DEV_SPECIFIC, &kProcessingTable, &kIdentity13},
        {16, &KSNODETYPE_DEV_SPECIFIC, &kDeviceSpecificTable, &kIdentity16},
        {17, &KSNODETYPE_VOLUME, &kVolumeTable, &kVolume17Name},
        {kNodeDeviceRange, &KSNODETYPE_DEV_SPECIFIC, &kDeviceSpecificTable, &kIdentity18},
        {kNodeDeviceSwitch, &KSNODETYPE_DEV_SPECIFIC, &kDeviceSpecificTable, &kIdentity19},
        {kNodeDeviceSwitch2, &KSNODETYPE_DEV_SPECIFIC, &kDeviceSpecificTable, &kIdentity20},
    };
    const ULONG code = Node->GetType();
    *Descriptor = {};
    // One input gives the device-specific type with kSingleInputTable, two or more give a mux with
    // kMuxTable. The count is taken now, so the sources must be connected before the node is
    // described.
    if (code == kNodeSelector) {
        // A selector needs two inputs to be one; with fewer it is a device-specific node.
        const bool mux = Node->GetSourceCount() >= 2;
        *Descriptor = {0, mux ? &kMuxTable : &kSingleInputTable,
                       mux ? &KSNODETYPE_MUX : &KSNODETYPE_DEV_SPECIFIC, nullptr};
        return STATUS_SUCCESS;
    }
    for (const Row& row : kRows) {
        if (row.code == code) {
            *Descriptor = {0, row.table, row.type, row.name};
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}
