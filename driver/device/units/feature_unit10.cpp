/*
 * Answers mute, gain and level requests from nodes by turning them into class 1.0 GET and SET
 * requests, and builds those nodes from the descriptor. A node's channel index passes through
 * ResolveChannel, which checks it against the descriptor's entries and yields a logical channel, 0
 * being the master. ReadControl and WriteControl then put selector and channel into the request,
 * while levels are converted between 16.16 dB and the wire format. Entry lookup, channel numbering
 * and the transfers are virtual, so a derived class can reuse the node building and channel logic
 * with another descriptor layout.
 */
#include "driver/device/units/feature_unit10.h"

#include "driver/device/device_refusal.h"

#include "driver/device/nodes/unit_level_node.h"
#include "driver/device/nodes/unit_switch_node.h"

namespace {

// The device numbers its channels 5 to 8 in another order than the node channels run.
ULONG ExchangeChannel(ULONG channel) {
    // The exchange is its own inverse: 5 becomes 7 and 7 becomes 5, so the same function would
    // translate in either direction.
    switch (channel) {
        case 5:
            return 7;
        case 6:
            return 8;
        case 7:
            return 5;
        case 8:
            return 6;
        default:
            return channel;
    }
}

// Tone controls differ from volume in both width and scale, so reading, writing and range
// conversion all have to ask this same question.
bool IsToneSelector(ULONG selector) {
    return selector == kControlBass || selector == kControlMid || selector == kControlTreble;
}

// The nodes after the mute, in creation order: code and selector.
struct LevelOrSwitch {
    ULONG code;
    ULONG selector;
    bool level;
};
// BuildStandardNodes walks this table from the top, so the order here is the order in which the
// nodes are created and registered.
constexpr LevelOrSwitch kOptionalNodes[] = {
    {kNodeVolume, kControlVolume, true},
    {kNodeBass, kControlBass, true},
    {kNodeMid, kControlMid, true},
    {kNodeTreble, kControlTreble, true},
    {kNodeAutomaticGain, kControlAutomaticGain, false},
    {kNodeLoudness, kControlLoudness, false},
};

}  // namespace

CFeatureUnit10::CFeatureUnit10(ULONG ProvisionalId) : CUnit(ProvisionalId) {}

NTSTATUS CFeatureUnit10::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // The unit has several interface bases at different offsets, so each id needs its own cast.
    // Ids not known here go on to CUnit.
    if (IsEqualGUID(InterfaceId, IID_IFeatureSwitchControl))
        *Interface = static_cast<IFeatureSwitchControl*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IFeatureLevelControl))
        *Interface = static_cast<IFeatureLevelControl*>(this);
    else
        return CUnit::NonDelegatingQueryInterface(InterfaceId, Interface);
    AddRef();
    return STATUS_SUCCESS;
}

// Besides the type, this checks that the master entry fits and that the entry size is not 0, which
// EntryCount divides by.
bool CFeatureUnit10::IsFeatureDescriptor() const {
    return m_Descriptor && m_Descriptor[1] == kCsInterface && m_Descriptor[2] == kAcFeatureUnit &&
           m_Descriptor[5] != 0 && m_Descriptor[0] >= kFixedLength + m_Descriptor[5];
}

// A descriptor of 13 bytes with 2-byte entries gives (13 - 7) / 2 = 3 entries: the master and
// channels 1 and 2. The selector plays no part here, but an override may choose its table by it.
ULONG CFeatureUnit10::EntryCount(ULONG) const {
    return IsFeatureDescriptor() ? (m_Descriptor[0] - kFixedLength) / m_Descriptor[5] : 0;
}

// There is no bounds check, so callers compare Index with EntryCount first, as EntryHas does. For
// entries wider than two bytes only the low 16 bits are read, which covers the selectors EntryHas
// accepts.
ULONG CFeatureUnit10::Entry(ULONG Index) const {
    if (m_Descriptor[5] == 1)
        return m_Descriptor[6 + Index];
    return ULONG(m_Descriptor[6 + 2 * Index]) | ULONG(m_Descriptor[7 + 2 * Index]) << 8;
}

bool CFeatureUnit10::EntryHas(ULONG Index, ULONG Selector) const {
    if (Selector < 1 || Selector > 16 || Index >= EntryCount(Selector))
        return false;
    // Selector 1 is bit 0, so an entry of 0x0003 has mute (1) and volume (2), and automatic gain
    // (7) needs bit 6, 0x40.
    return (Entry(Index) >> (Selector - 1) & 1) != 0;
}

ULONG CFeatureUnit10::DeviceChannel(ULONG Logical) const {
    return ExchangeChannel(Logical);
}

bool CFeatureUnit10::HasControl(ULONG Selector) const {
    for (ULONG i = 0; i < EntryCount(Selector); ++i)
        if (EntryHas(i, Selector))
            return true;
    return false;
}

NTSTATUS CFeatureUnit10::GetChannelCount(ULONG Selector, PULONG Count) {
    const ULONG entries = EntryCount(Selector);
    if (!Count || entries == 0)
        return STATUS_INVALID_PARAMETER;
    // The master is left out of the count while any real channel has the control. Volume on the
    // master and on channels 1 and 2 counts as 2; volume on the master alone counts as 1.
    ULONG count = 0;
    for (ULONG i = 1; i < entries; ++i)
        if (EntryHas(i, Selector))
            ++count;
    if (count == 0 && EntryHas(0, Selector))
        count = 1;
    *Count = count;
    return count ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CFeatureUnit10::ResolveChannel(ULONG Selector, ULONG Index, PULONG Logical) {
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status))
        return status;
    if (Index >= count)
        return STATUS_INVALID_PARAMETER;
    // With several channels, node index 0 means logical channel 1, since the master is not among
    // those counted. With a single one, index 0 first tries the master, logical channel 0.
    ULONG logical = count > 1 ? Index + 1 : Index;
    if (!EntryHas(logical, Selector)) {
        // One channel with the control: the master lacks it, so channel 1 is meant.
        if (count != 1 || !FallsBackToChannelOne(Selector) || !EntryHas(logical + 1, Selector))
            return STATUS_INVALID_PARAMETER;
        ++logical;
    }
    *Logical = logical;
    return STATUS_SUCCESS;
}

// Selector and device channel share one 16-bit value, selector in the high byte: volume on logical
// channel 5 is asked for as 0x0207, because DeviceChannel turns 5 into 7.
NTSTATUS CFeatureUnit10::ReadControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width) {
    return GetExact(false, kRequestGetCur, USHORT(Selector << 8 | DeviceChannel(Logical)), Buffer,
                    Width);
}

NTSTATUS CFeatureUnit10::WriteControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width) {
    return SendRequest(false, false, kRequestSetCur, USHORT(Selector << 8 | DeviceChannel(Logical)),
                       Buffer, Width);
}

NTSTATUS CFeatureUnit10::GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) {
    ULONG logical = 0;
    NTSTATUS status = ResolveChannel(Selector, Channel, &logical);
    if (NT_SUCCESS(status) && !Value)
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        return status;
    // The byte is read into a local, so *Value keeps its old content when the request fails.
    UCHAR byte = 0;
    status = ReadControl(Selector, logical, &byte, 1);
    if (NT_SUCCESS(status))
        *Value = byte;
    return status;
}

NTSTATUS CFeatureUnit10::SetControl(ULONG Selector, ULONG Channel, UCHAR Value) {
    ULONG logical = 0;
    NTSTATUS status = ResolveChannel(Selector, Channel, &logical);
    if (!NT_SUCCESS(status))
        return status;
    return WriteControl(Selector, logical, &Value, 1);
}

ULONG CFeatureUnit10::LevelWidth(ULONG Selector) {
    return IsToneSelector(Selector) ? 1 : 2;
}

// Both scales are shifted up to 16 fraction bits with the sign kept. A tone byte of 0xFC is -4
// quarter dB and becomes -65536, or -1 dB; a volume word of 0xFF00 is -256 and gives the same
// -65536. The shift is done unsigned because left-shifting a negative signed value is not
// portable.
LONG CFeatureUnit10::LevelFromWire(ULONG Selector, const UCHAR* Bytes) {
    if (IsToneSelector(Selector))
        return LONG(ULONG(LONG(int8_t(Bytes[0]))) << 14);
    const SHORT word = SHORT(USHORT(Bytes[0] | Bytes[1] << 8));
    return LONG(ULONG(LONG(word)) << 8);
}

NTSTATUS CFeatureUnit10::GetControl(ULONG Selector, ULONG Channel, PLONG Level) {
    ULONG logical = 0;
    NTSTATUS status = ResolveChannel(Selector, Channel, &logical);
    if (NT_SUCCESS(status) && !Level)
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status))
        return status;
    UCHAR bytes[2] = {};
    status = ReadControl(Selector, logical, bytes, LevelWidth(Selector));
    if (NT_SUCCESS(status))
        *Level = LevelFromWire(Selector, bytes);
    return status;
}

NTSTATUS CFeatureUnit10::SetControl(ULONG Selector, ULONG Channel, LONG Level) {
    ULONG logical = 0;
    NTSTATUS status = ResolveChannel(Selector, Channel, &logical);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR bytes[2];
    if (IsToneSelector(Selector)) {
        // The steps finer than 1/4 dB are dropped: 0.5 dB is 0x8000 and becomes 2. The second byte
        // stays unset, as LevelWidth sends just one for tone controls.
        bytes[0] = UCHAR(Level >> 14);
    } else {
        // Minus infinity is compared before the shift, because the cast keeps only 16 bits and
        // need not yield the silence code by itself. An ordinary level of -65536 becomes 0xFF00
        // and is sent as 00 FF.
        const USHORT word = Level == kLevelMinusInfinity ? USHORT(0x8000) : USHORT(Level >> 8);
        bytes[0] = UCHAR(word);
        bytes[1] = UCHAR(word >> 8);
    }
    return WriteControl(Selector, logical, bytes, LevelWidth(Selector));
}

NTSTATUS CFeatureUnit10::GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    if (!Maximum || !Minimum || !Resolution || EntryCount(Selector) == 0)
        return STATUS_INVALID_PARAMETER;
    ULONG count = 0;
    NTSTATUS status = GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status))
        return status;
    // One range stands for the whole control. It is taken from the first channel found with the
    // control, or from the master when the loop finds none.
    ULONG channel = 0;
    for (ULONG c = 1; c <= count; ++c) {
        if (EntryHas(c, Selector)) {
            channel = c;
            break;
        }
    }
    return ReadRange(Selector, channel, Maximum, Minimum, Resolution);
}

NTSTATUS CFeatureUnit10::ReadRange(ULONG Selector, ULONG Logical, PLONG Maximum, PLONG Minimum,
                                   PLONG Resolution) {
    const USHORT value = USHORT(Selector << 8 | Logical);
    const ULONG width = LevelWidth(Selector);
    UCHAR max[2] = {}, min[2] = {}, res[2] = {};
    // The three values come from separate requests, and the outputs are written only after all of
    // them succeed, so a caller never sees a half-filled range.
    NTSTATUS status = GetExact(false, kRequestGetMax, value, max, width);
    if (NT_SUCCESS(status))
        status = GetExact(false, kRequestGetMin, value, min, width);
    if (NT_SUCCESS(status))
        status = GetExact(false, kRequestGetRes, value, res, width);
    if (!NT_SUCCESS(status))
        return status;
    *Maximum = LevelFromWire(Selector, max);
    *Minimum = LevelFromWire(Selector, min);
    *Resolution = LevelFromWire(Selector, res);
    return STATUS_SUCCESS;
}

NTSTATUS CFeatureUnit10::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    // A control size of 0 would divide by zero; a descriptor shorter than its master entry has
    // no controls to read.
    if (Descriptor && (Descriptor[0] < kFixedLength || Descriptor[5] == 0 ||
                       Descriptor[0] < kFixedLength + Descriptor[5]))
        return STATUS_INVALID_PARAMETER;
    return ParseWith(Descriptor, Owner, Hal, kAcFeatureUnit, kFixedLength);
}

NTSTATUS CFeatureUnit10::BuildNodes(IAudioHal* Hal) {
    // The id from the descriptor replaces the provisional one given to the constructor. A feature
    // unit has exactly one input, whose id is the next byte.
    m_ElementId = m_Descriptor[3];
    m_TypeCode = kAcFeatureUnit;
    const ULONG source = m_Descriptor[4];
    const NTSTATUS status = SetSourceIds(1, &source);
    if (!NT_SUCCESS(status))
        return status;
    return BuildStandardNodes(Hal);
}

// *Made is false only when the node object could not be allocated. A node that exists but fails to
// bind or register returns its error with *Made true, and callers treat the two cases differently.
NTSTATUS CFeatureUnit10::AddControlNode(IAudioHal* Hal, ULONG Code, ULONG Selector, bool Level,
                                        bool* Made) {
    ITopologyElement* element = nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    *Made = false;
    if (Level) {
        auto* level = new (NonPagedPool, m_PoolTag) CUnitLevelNode(Hal->GetNodeCount(), Code);
        if (!level)
            return status;
        level->AddRef();
        status =
            level->Bind(static_cast<IFeatureLevelControl*>(this), Selector, Hal->GetDeviceObject());
        element = level;
    } else {
        auto* sw = new (NonPagedPool, m_PoolTag) CUnitSwitchNode(Hal->GetNodeCount(), Code);
        if (!sw)
            return status;
        sw->AddRef();
        status =
            sw->Bind(static_cast<IFeatureSwitchControl*>(this), Selector, Hal->GetDeviceObject());
        element = sw;
    }
    *Made = true;
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, element);
    // This gives up the reference taken after creation. If registration did not happen and nobody
    // else holds the node, it is destroyed here.
    element->Release();
    return status;
}

NTSTATUS CFeatureUnit10::BuildStandardNodes(IAudioHal* Hal) {
    // The mute is checked before any node is made, so a unit without one fails with nothing
    // registered.
    if (!HasControl(kControlMute)) {
        DbgPrint(TOLVAN_REFUSED "feature unit %u has %s\n", m_ElementId,
                 HasControl(kControlVolume) ? "a volume control but no mute" : "no mute control");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    bool made = false;
    NTSTATUS status = AddControlNode(Hal, kNodeMute, kControlMute, false, &made);
    if (!NT_SUCCESS(status))
        return status;
    for (const LevelOrSwitch& node : kOptionalNodes) {
        if (!HasControl(node.selector))
            continue;
        status = AddControlNode(Hal, node.code, node.selector, node.level, &made);
        // A node that cannot be had is left out.
        if (!made)
            continue;
        if (!NT_SUCCESS(status))
            return status;
    }
    // Success is returned outright because status may still hold the allocation error of an
    // optional node that was left out.
    return STATUS_SUCCESS;
}
