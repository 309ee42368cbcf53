/*
 * Adapts the class 1.0 feature unit to class 2.0 descriptors and requests, and adds controls
 * described by a map read from the device. Parse stores the descriptor, reads the map, builds the
 * nodes and then links them. Access is the central lookup: it picks the descriptor or the map by
 * the selector's vendor flag and returns the read and write bits, on which EntryHas, ReadControl
 * and WriteControl depend. The base class's channel resolution and node building thus work for
 * both tables.
 */
#include "driver/device/units/feature_unit20.h"

#include "driver/device/nodes/unit_level_node.h"

namespace {

// Each control has a two-bit field in its entry: the low bit permits reading, the high bit
// writing.
constexpr ULONG kReadable = 1;
constexpr ULONG kWritable = 2;
constexpr ULONG kSubrangeCountBytes = 2;
// Where the memory request reads the map's length, and how long that length is.
constexpr USHORT kMapLengthValue = 0x0010;
constexpr ULONG kMapLengthBytes = 2;

// The node code a reported control stands for; 0 for a control no node mirrors.
ULONG NodeCodeOfSelector(ULONG selector) {
    // The standard and the vendor volume share one node code, so a change of either is looked up
    // as a volume node.
    switch (selector) {
        case kControlMute:
            return kNodeMute;
        case kControlVolume:
        case CFeatureUnit20::kVendorVolume:
            return kNodeVolume;
        case kControlBass:
            return kNodeBass;
        case kControlMid:
            return kNodeMid;
        case kControlTreble:
            return kNodeTreble;
        case kControlAutomaticGain:
            return kNodeAutomaticGain;
        case kControlLoudness:
            return kNodeLoudness;
        default:
            return 0;
    }
}

}  // namespace

CFeatureUnit20::CFeatureUnit20(ULONG ProvisionalId) : CFeatureUnit10(ProvisionalId) {
    // Nodes made by the inherited AddControlNode are allocated with m_PoolTag, so changing it here
    // gives them the class 2.0 tag.
    m_PoolTag = UAC20_TAG;
}

CFeatureUnit20::~CFeatureUnit20() {
    if (m_VendorMap)
        ExFreePoolWithTag(m_VendorMap, UAC20_TAG);
}

bool CFeatureUnit20::IsFeatureDescriptor20() const {
    return m_Descriptor && m_Descriptor[1] == kCsInterface && m_Descriptor[2] == kAcFeatureUnit &&
           m_Descriptor[0] >= kFixedLength + kBitmapBytes;
}

// False means that the selector has no table at all, which EntryCount reports as 0 entries. The
// map length cannot fall below kMapBitmaps here, because ReadVendorMap refuses shorter maps.
bool CFeatureUnit20::Bitmaps(ULONG Selector, const UCHAR** Base, ULONG* Count) const {
    if (Selector & kVendorSelector) {
        if (!m_VendorMap)
            return false;
        *Base = m_VendorMap + kMapBitmaps;
        *Count = (m_VendorMapLength - kMapBitmaps) / kBitmapBytes;
        return true;
    }
    if (!IsFeatureDescriptor20())
        return false;
    *Base = m_Descriptor + 5;
    *Count = (m_Descriptor[0] - kFixedLength) / kBitmapBytes;
    return true;
}

ULONG CFeatureUnit20::Access(ULONG Selector, ULONG Index) const {
    const ULONG control = Selector & ~kVendorSelector;
    const UCHAR* base = nullptr;
    ULONG count = 0;
    // Sixteen two-bit fields fill the 32-bit entry, so limiting control to 1 to 16 keeps the shift
    // at 30 or less.
    if (control < 1 || control > 16 || !Bitmaps(Selector, &base, &count) || Index >= count)
        return 0;
    const UCHAR* entry = base + kBitmapBytes * Index;
    const ULONG bits =
        ULONG(entry[0]) | ULONG(entry[1]) << 8 | ULONG(entry[2]) << 16 | ULONG(entry[3]) << 24;
    // Mute (1) uses bits 0 and 1, volume (2) bits 2 and 3. An entry of 0x07 gives mute 3, readable
    // and writable, and volume 1, readable only.
    return (bits >> (2 * (control - 1))) & (kReadable | kWritable);
}

ULONG CFeatureUnit20::EntryCount(ULONG Selector) const {
    const UCHAR* base = nullptr;
    ULONG count = 0;
    return Bitmaps(Selector, &base, &count) ? count : 0;
}

// A control with read access alone still counts as present and gets a node; WriteControl then
// refuses to set it.
bool CFeatureUnit20::EntryHas(ULONG Index, ULONG Selector) const {
    return Access(Selector, Index) != 0;
}

bool CFeatureUnit20::FallsBackToChannelOne(ULONG Selector) const {
    // A vendor control is where its map says or nowhere.
    return (Selector & kVendorSelector) == 0;
}

// The access bits are checked before anything is sent, so a read the table does not permit costs
// no request. The logical channel goes out as it is, without the exchange the base class applies.
NTSTATUS CFeatureUnit20::ReadControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width) {
    if (!(Access(Selector, Logical) & kReadable))
        return STATUS_INVALID_PARAMETER;
    return GetExact(false, kRequestCur20, USHORT(Selector << 8 | Logical), Buffer, Width);
}

NTSTATUS CFeatureUnit20::WriteControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width) {
    if (!(Access(Selector, Logical) & kWritable))
        return STATUS_INVALID_PARAMETER;
    return SendRequest(false, false, kRequestCur20, USHORT(Selector << 8 | Logical), Buffer, Width);
}

NTSTATUS CFeatureUnit20::ReadRange(ULONG Selector, ULONG Logical, PLONG Maximum, PLONG Minimum,
                                   PLONG Resolution) {
    // The subrange count, then MIN, MAX and RES in the control's width.
    const ULONG width = LevelWidth(Selector);
    // The buffer fits the wider case, 2 + 3 * 2 = 8 bytes; a tone control asks for only 2 + 3 * 1
    // = 5.
    UCHAR answer[kSubrangeCountBytes + 3 * 2] = {};
    const NTSTATUS status = GetExact(false, kRequestRange20, USHORT(Selector << 8 | Logical),
                                     answer, kSubrangeCountBytes + 3 * width);
    if (!NT_SUCCESS(status))
        return status;
    // The caller can take only one minimum, maximum and resolution, so an answer with any other
    // number of subranges is refused and the outputs stay untouched.
    if ((answer[0] | answer[1] << 8) != 1)
        return STATUS_UNSUCCESSFUL;
    const UCHAR* triple = answer + kSubrangeCountBytes;
    *Minimum = LevelFromWire(Selector, triple);
    *Maximum = LevelFromWire(Selector, triple + width);
    *Resolution = LevelFromWire(Selector, triple + 2 * width);
    return STATUS_SUCCESS;
}

// The map is optional: every failure returns quietly with m_VendorMap null, and vendor selectors
// then count as absent. The length is read first, to size the buffer for the whole map.
void CFeatureUnit20::ReadVendorMap() {
    UCHAR length[kMapLengthBytes] = {};
    if (!NT_SUCCESS(GetExact(false, kRequestMem20, kMapLengthValue, length, sizeof(length))))
        return;
    const ULONG bytes = ULONG(length[0] | length[1] << 8);
    // A map shorter than its own header, or longer than one for every channel, is none.
    if (bytes < kMapBitmaps || bytes > kMaxMapLength)
        return;
    auto* map = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, UAC20_TAG));
    if (!map)
        return;
    if (!NT_SUCCESS(GetExact(false, kRequestMem20, 0, map, bytes))) {
        ExFreePoolWithTag(map, UAC20_TAG);
        return;
    }
    // Pointer and length are set together, and only after the full read, so Bitmaps never sees a
    // partly read map. A map of just kMapBitmaps bytes is kept but has no entries.
    m_VendorMap = map;
    m_VendorMapLength = bytes;
}

NTSTATUS CFeatureUnit20::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    if (!Descriptor || !Owner || !Hal)
        return STATUS_INVALID_PARAMETER;
    if (Descriptor[0] < kFixedLength + kBitmapBytes || Descriptor[1] != kCsInterface ||
        Descriptor[2] != kAcFeatureUnit)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = SetDescriptor(Descriptor, Owner);
    if (!NT_SUCCESS(status))
        return status;
    // The map must be in place before BuildNodes, whose HasControl calls for vendor selectors look
    // into it.
    ReadVendorMap();
    status = BuildNodes(Hal);
    if (NT_SUCCESS(status))
        status = LinkNodes();
    return status;
}

// Unlike the other optional nodes, this one is not skipped when allocation fails: the error is
// returned and the unit's Parse fails with it.
NTSTATUS CFeatureUnit20::AddSoftwareVolume(IAudioHal* Hal) {
    auto* volume = new (NonPagedPool, UAC20_TAG) CSoftwareVolumeNode(Hal->GetNodeCount());
    if (!volume)
        return STATUS_INSUFFICIENT_RESOURCES;
    volume->AddRef();
    NTSTATUS status = volume->Bind(static_cast<IFeatureLevelControl*>(this), kVendorVolume,
                                   Hal->GetDeviceObject());
    // The node processes audio with its gains; one without them is not registered.
    if (NT_SUCCESS(status))
        status = volume->InitGains();
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, volume);
    volume->Release();
    return status;
}

NTSTATUS CFeatureUnit20::BuildNodes(IAudioHal* Hal) {
    m_ElementId = m_Descriptor[3];
    m_TypeCode = kAcFeatureUnit;
    const ULONG source = m_Descriptor[4];
    NTSTATUS status = SetSourceIds(1, &source);
    if (NT_SUCCESS(status))
        status = BuildStandardNodes(Hal);
    bool made = false;
    if (NT_SUCCESS(status) && HasControl(kInputGainPad)) {
        // Only a failed allocation is forgiven below; a node that was created but could not be
        // bound or registered still fails the unit.
        status = AddControlNode(Hal, kNodeDeviceLevel, kInputGainPad, true, &made);
        if (!made)
            status = STATUS_SUCCESS;  // a node that cannot be had is left out
    }
    if (NT_SUCCESS(status) && HasControl(kVendorSwitch)) {
        status = AddControlNode(Hal, kNodeDeviceSwitch, kVendorSwitch, false, &made);
        if (!made)
            status = STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status) && HasControl(kVendorVolume))
        status = AddSoftwareVolume(Hal);
    return status;
}

// Translates a reported control change into the first node with the matching code and calls its
// SaveState to read the device's values again. Controls the unit lacks, or that no node mirrors,
// are unsuccessful.
NTSTATUS CFeatureUnit20::ReadStatusChange(ULONG ControlSelector, ULONG, PULONG NodeId) {
    const ULONG code = NodeCodeOfSelector(ControlSelector);
    if (!HasControl(ControlSelector) || code == 0)
        return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < NodeCount(); ++i) {
        ITopologyElement* node = NodeAt(i);
        if (node->GetType() != code)
            continue;
        if (NodeId)
            *NodeId = node->GetId();
        node->SaveState();
        return STATUS_SUCCESS;
    }
    // The unit has the control but no node carries its code, for instance because the node was
    // left out. This is not an error, and *NodeId is not written.
    return STATUS_SUCCESS;
}
