/*
 * Reads a terminal's jacks, plug state and type from the device and adds its pin nodes to the
 * topology. The base class picks class 1.0 vendor requests or class 2.0 ones by m_Class20 and does
 * the jack parsing; the derived classes have one fixed kind or a choice of kinds. BuildNodes must
 * run first, since the later jack queries answer from the records it saved. For an output terminal
 * m_Types, m_Kinds and m_Jacks share one index, and m_CurrentKind names the kind in force.
 * SelectType changes that kind on request, ReadStatusChange when the device reports another.
 */
#include "driver/device/units/terminal10.h"

#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/unit_terminal_node.h"
#include "driver/device/settings_store.h"
#include "driver/device/units/feature_unit10.h"
#include "driver/device/units/terminal_types.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"

namespace {

// The vendor answers: a jack description is 8 bytes, the type list 2 + 6 per type.
constexpr ULONG kJackEntryBytes = 8;
constexpr ULONG kTypeEntryBytes = 6;
// The count byte and one whole entry, 1 + 8. ReadJackDescriptions uses only the count from this
// first read.
constexpr ULONG kJackHeaderRead = 9;
// QueryPresence asks for all six bytes but looks only at byte 1.
constexpr ULONG kPresenceBytes = 6;

// The caller puts its default in *value. It is replaced only when the setting was read, so a
// missing setting or a null device leaves the default in force.
bool ReadSetting(PDEVICE_OBJECT device, PCWSTR name, PULONG value) {
    ULONG stored = *value;
    if (!device || !NT_SUCCESS(AccessSettingsValue(device, kSettingsRead, nullptr, name, REG_BINARY,
                                                   &stored, sizeof(stored))))
        return false;
    *value = stored;
    return true;
}

}  // namespace

CTerminal10::CTerminal10(ULONG ProvisionalId) : CUnit(ProvisionalId) {}

NTSTATUS CTerminal10::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ITerminal)) {
        *Interface = static_cast<ITerminal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnit::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CTerminal10::GetTerminalInfo(DeviceFeatureInfo*) {
    return STATUS_NOT_IMPLEMENTED;
}

// The type is little-endian at bytes 4 and 5: 0x01 then 0x03 gives 0x0301. Without a descriptor it
// is 0.
USHORT CTerminal10::TerminalType() const {
    return m_Descriptor ? USHORT(m_Descriptor[4] | m_Descriptor[5] << 8) : 0;
}

// The first argument is true for the class 1.0 vendor request and false for the class 2.0 CUR
// request; SetControl and GetControlList choose in the same way.
NTSTATUS CTerminal10::GetControl(USHORT Value, PVOID Buffer, ULONG Length) {
    return GetExact(!m_Class20, m_Class20 ? kRequestCur20 : kVendorTerminalRequest, Value, Buffer,
                    Length);
}

NTSTATUS CTerminal10::SetControl(USHORT Value, PVOID Buffer, ULONG Length) {
    return SendRequest(!m_Class20, false, m_Class20 ? kRequestCur20 : kVendorTerminalRequest, Value,
                       Buffer, Length);
}

NTSTATUS CTerminal10::GetControlList(USHORT Value, PVOID Buffer, ULONG Length) {
    return GetExact(!m_Class20, m_Class20 ? kRequestRange20 : kVendorListTypesRequest, Value,
                    Buffer, Length);
}

// Needs m_Descriptor, and sets m_ElementId, from which the name of the stored kind is made. It
// therefore has to run before ReadStoredKind.
NTSTATUS CTerminal10::TakeTerminalLinks(UCHAR Subtype) {
    m_ElementId = m_Descriptor[3];
    m_TypeCode = Subtype;
    // An input terminal is where a signal enters the graph, so it has no source. An output
    // terminal has exactly one, named by byte 7.
    if (Subtype != kAcOutputTerminal)
        return SetSourceIds(0, nullptr);
    const ULONG source = m_Descriptor[7];
    return SetSourceIds(1, &source);
}

// Count and pointer are cleared together, so a second call finds nothing to free and the
// destructors can run after any outcome of BuildNodes.
void CTerminal10::FreeJacks(TerminalJacks* Jacks) {
    if (Jacks->records)
        ExFreePoolWithTag(Jacks->records, UAC10_TAG);
    *Jacks = TerminalJacks{};
}

// Works in two reads: a short one for the number of jacks, then one sized for the whole list. Old
// records are freed first, so a failure leaves Jacks empty and not stale.
NTSTATUS CTerminal10::ReadJackDescriptions(TerminalJacks* Jacks) {
    FreeJacks(Jacks);
    UCHAR header[kJackHeaderRead] = {};
    const NTSTATUS read =
        SendRequest(!m_Class20, true, m_Class20 ? kRequestCur20 : kVendorTerminalRequest,
                    kVendorJackDescriptionsValue, header, sizeof(header));
    // For class 2.0 the failure goes back to BuildNodes, which then adds no pins.
    if (!NT_SUCCESS(read))
        return m_Class20 ? read : STATUS_SUCCESS;  // a class 1.0 device without jack descriptions
    const ULONG count = header[0];
    if (count == 0)
        return STATUS_SUCCESS;
    // The count byte comes before the entries: two jacks take 17 bytes. The count is a byte, so
    // the size is at most 2041.
    const ULONG rawBytes = kJackEntryBytes * count + 1;
    auto* raw = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, rawBytes, UAC10_TAG));
    auto* records = static_cast<JackRecord*>(
        ExAllocatePoolWithTag(NonPagedPool, count * sizeof(JackRecord), UAC10_TAG));
    // Either allocation may have failed alone. Both pointers are tested again at the end, so this
    // case needs no cleanup of its own.
    NTSTATUS status = raw && records ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(raw, rawBytes);
        RtlZeroMemory(records, count * sizeof(JackRecord));
        // This answer repeats the count in raw[0], but the loop keeps to the count of the first
        // read, because that one sized both buffers.
        status = GetControl(kVendorJackDescriptionsValue, raw, rawBytes);
    }
    if (NT_SUCCESS(status)) {
        for (ULONG j = 0; j < count; ++j) {
            const UCHAR* e = raw + 1 + kJackEntryBytes * j;
            const ULONG mapping =
                ULONG(e[0]) | ULONG(e[1]) << 8 | ULONG(e[2]) << 16 | ULONG(e[3]) << 24;
            // The second word packs the jack's properties. For 0x12034500, connectionType is 3,
            // geoLocation 2, genLocation 1, and bits 8 to 11 hold 5, which makes the jack one that
            // is always there. JackColor gets the word shifted by 12, with the higher fields still
            // above the colour.
            const ULONG w = ULONG(e[4]) | ULONG(e[5]) << 8 | ULONG(e[6]) << 16 | ULONG(e[7]) << 24;
            JackRecord& r = records[j];
            r.channelMapping = mapping;
            r.color = JackColor(w >> 12);
            r.connectionType = (w >> 16) & 0xFF;
            r.geoLocation = (w >> 24) & 15;
            r.genLocation = w >> 28;
            r.portConnection = 0;
            const bool always = ((w >> 8) & 15) != 0;
            // A jack that is not always there starts as unplugged until QueryPresence asks the
            // device.
            r.connected = always ? 1 : 0;
            // A class 2.0 terminal's presence comes from its connector control, for every jack.
            r.presenceDetect = always || m_Class20 ? 0 : 1;
        }
        Jacks->count = count;
        Jacks->records = records;
        // Jacks owns the records from here on. Clearing the local pointer keeps the cleanup below
        // from freeing them.
        records = nullptr;
    }
    if (raw)
        ExFreePoolWithTag(raw, UAC10_TAG);
    if (records)
        ExFreePoolWithTag(records, UAC10_TAG);
    return status;
}

// Fills Records with one JackRecord per jack, current plug state included, and updates the saved
// records as well. The buffer must hold all jacks; a smaller one is refused before any request is
// sent.
NTSTATUS CTerminal10::QueryPresence(TerminalJacks& Jacks, ULONG Bytes, PVOID Records) {
    if (!Records || Bytes == 0 || TerminalType() == kTerminalUsbStreaming || Jacks.count == 0 ||
        Bytes < Jacks.count * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    UCHAR presence[kPresenceBytes] = {};
    NTSTATUS status = GetControl(kVendorPresenceValue, presence, sizeof(presence));
    // A failed read is treated as an empty channel mask, so the loop still gives each jack a
    // state. The failure itself stays in status.
    if (!NT_SUCCESS(status))
        RtlZeroMemory(presence, sizeof(presence));
    auto* out = static_cast<JackRecord*>(Records);
    // The whole records are copied here, so the loop only has to correct the connected field.
    RtlCopyMemory(out, Jacks.records, Jacks.count * sizeof(JackRecord));
    for (ULONG j = 0; j < Jacks.count; ++j) {
        JackRecord& r = Jacks.records[j];
        // Only the low eight bits of the mapping can match, since presence[1] is one byte. With
        // presence[1] = 0x03, a jack mapped to 0x01 is connected and one mapped to 0x0C is not. A
        // failed read is still returned as a failure here, although the records are filled.
        if (m_Class20) {
            // The connector control names the channels plugged in.
            r.connected = (presence[1] & r.channelMapping) != 0 ? 1 : 0;
        } else if (presence[1] & r.channelMapping) {
            r.connected = 1;
        } else if (r.presenceDetect) {
            r.connected = 0;
        } else {
            // A jack that is always there answers for itself.
            r.connected = 1;
            // One such jack makes the whole call succeed even if the device did not answer; jacks
            // that rely on detection are then reported as unplugged.
            status = STATUS_SUCCESS;
        }
        out[j].connected = r.connected;
    }
    return status;
}

// Creates one pin for one terminal type and registers it. Direction is 1 for the input terminal
// and 0 for the pins of AddKindNodes; TypeIndex is the index the jack queries take.
NTSTATUS CTerminal10::AddPinNode(IAudioHal* Hal, ULONG Code, ULONG TypeIndex, ULONG Direction,
                                 ULONG Kind) {
    DeviceFeatureInfo info{};
    Hal->GetDeviceInfoEx(Direction, Kind, &info);
    auto* pin =
        new (NonPagedPool, UAC10_TAG) CUnitTerminalNode(Hal->GetNodeCount(), Code, TypeIndex);
    if (!pin)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Held across Bind and RegisterNode, and dropped below whether they succeed or not.
    pin->AddRef();
    NTSTATUS status = pin->Bind(static_cast<ITerminal*>(this), &info);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, pin);
    pin->Release();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Terminals of one kind.

COneKindTerminal::COneKindTerminal(ULONG ProvisionalId, NTSTATUS OtherKindRefused)
    : CTerminal10(ProvisionalId), m_OtherKindRefused(OtherKindRefused) {}

NTSTATUS COneKindTerminal::GetEndpointKind(PULONG Kind) {
    if (!Kind)
        return STATUS_INVALID_PARAMETER;
    *Kind = OwnKind();
    return STATUS_SUCCESS;
}

NTSTATUS COneKindTerminal::GetTypeCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = 1;
    return STATUS_SUCCESS;
}

// GetTypeCount says 1, so the list is the terminal's own kind alone and the caller needs room for
// one ULONG.
NTSTATUS COneKindTerminal::GetTypes(PULONG Kinds) {
    return GetEndpointKind(Kinds);
}

// There is nothing to switch, so the own kind succeeds without a request. The refusal status for
// other kinds is chosen by the derived class; the input terminal uses STATUS_INVALID_PARAMETER.
NTSTATUS COneKindTerminal::SelectType(ULONG Kind) {
    return Kind == OwnKind() ? STATUS_SUCCESS : m_OtherKindRefused;
}

// ---------------------------------------------------------------------------------------------
// Input terminal.

CInputTerminal10::CInputTerminal10(ULONG ProvisionalId)
    : COneKindTerminal(ProvisionalId, STATUS_INVALID_PARAMETER) {}

CInputTerminal10::~CInputTerminal10() {
    FreeJacks(&m_Jacks);
}

ULONG CInputTerminal10::OwnKind() const {
    return InputTerminalKind(TerminalType());
}

// The type decides before the saved count does: a type without jacks reports 0 even if
// descriptions were read. The type index is ignored, as there is only one type.
NTSTATUS CInputTerminal10::GetJackCount(PULONG Count, ULONG) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = InputTerminalHasJacks(TerminalType()) ? m_Jacks.count : 0;
    return STATUS_SUCCESS;
}

NTSTATUS CInputTerminal10::GetJackRecords(ULONG Bytes, PVOID Records, ULONG) {
    return QueryPresence(m_Jacks, Bytes, Records);
}

NTSTATUS CInputTerminal10::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    return ParseWith(Descriptor, Owner, Hal, kAcInputTerminal, kMinimumLength);
}

bool CInputTerminal10::HasJackControls() const {
    return TerminalType() != kTerminalUsbStreaming;
}

// The jacks are read before the pin is added, so they are in place when the pin is bound to this
// terminal. A USB streaming terminal skips the jack request.
NTSTATUS CInputTerminal10::BuildNodes(IAudioHal* Hal) {
    NTSTATUS status = TakeTerminalLinks(kAcInputTerminal);
    if (NT_SUCCESS(status) && HasJackControls())
        status = ReadJackDescriptions(&m_Jacks);
    if (NT_SUCCESS(status))
        status = AddPinNode(Hal, kNodeInputTerminal, 0, 1, InputTerminalTypeToKind(TerminalType()));
    return status;
}

// Refreshes the first input terminal node and reports its id if the caller wants it. Without such
// a node it returns STATUS_UNSUCCESSFUL and leaves *NodeId alone.
NTSTATUS CInputTerminal10::ReadStatusChange(ULONG, ULONG, PULONG NodeId) {
    for (ULONG i = 0; i < NodeCount(); ++i) {
        ITopologyElement* node = NodeAt(i);
        if (node->GetType() != kNodeInputTerminal)
            continue;
        if (NodeId)
            *NodeId = node->GetId();
        node->SaveState();
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------
// A terminal with a choice of kinds.

CKindChoiceTerminal::CKindChoiceTerminal(ULONG ProvisionalId) : CTerminal10(ProvisionalId) {}

// Returns m_TypeCount when no type has this kind, so callers must compare before they index. If
// two types share a kind, the first one is found.
ULONG CKindChoiceTerminal::IndexOfKind(ULONG Kind) const {
    for (ULONG i = 0; i < m_TypeCount; ++i)
        if (m_Kinds[i] == Kind)
            return i;
    return m_TypeCount;
}

NTSTATUS CKindChoiceTerminal::GetEndpointKind(PULONG Kind) {
    if (!Kind)
        return STATUS_INVALID_PARAMETER;
    *Kind = m_CurrentKind;
    return STATUS_SUCCESS;
}

NTSTATUS CKindChoiceTerminal::GetTypeCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = m_TypeCount;
    return STATUS_SUCCESS;
}

// The caller must have room for m_TypeCount entries, the number GetTypeCount gives.
NTSTATUS CKindChoiceTerminal::GetTypes(PULONG Kinds) {
    if (!Kinds)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_TypeCount; ++i)
        Kinds[i] = m_Kinds[i];
    return STATUS_SUCCESS;
}

// Saves the kind under a name made from the element id: id 7 gives UACUnit07. Ids come from one
// descriptor byte, so even UACUnit255 fits the 16 characters. A failed write is ignored, and the
// kind then holds only for as long as this object lives.
void CKindChoiceTerminal::StoreKind() {
    WCHAR name[16];
    PDEVICE_OBJECT device = m_Owner ? m_Owner->GetDeviceObject() : nullptr;
    if (device &&
        NT_SUCCESS(RtlStringCbPrintfW(name, sizeof(name), u"%s%02d", u"UACUnit", m_ElementId)))
        AccessSettingsValue(device, kSettingsWrite, nullptr, name, REG_BINARY, &m_CurrentKind,
                            sizeof(m_CurrentKind));
}

// The name must be formed exactly as in StoreKind, or the saved choice is not found. *Kind stays
// as it was when nothing is stored.
bool CKindChoiceTerminal::ReadStoredKind(PDEVICE_OBJECT Device, PULONG Kind) const {
    WCHAR name[16];
    return NT_SUCCESS(RtlStringCbPrintfW(name, sizeof(name), u"%s%02d", u"UACUnit", m_ElementId)) &&
           ReadSetting(Device, name, Kind);
}

NTSTATUS CKindChoiceTerminal::AddKindNodes(IAudioHal* Hal, PDEVICE_OBJECT Device) {
    for (ULONG i = 0; i < m_TypeCount; ++i) {
        const NTSTATUS status = AddPinNode(Hal, kNodeOutputTerminal, i, 0, m_Kinds[i]);
        if (!NT_SUCCESS(status))
            return status;
    }
    // With a single type there is nothing to choose, so the pins stand without a choice node.
    if (m_TypeCount < 2)
        return STATUS_SUCCESS;
    auto* choice = new (NonPagedPool, UAC10_TAG) CUnitProcessingNode(Hal->GetNodeCount());
    if (!choice)
        return STATUS_INSUFFICIENT_RESOURCES;
    choice->AddRef();
    NTSTATUS status = choice->Bind(static_cast<ITerminal*>(this), Device, Hal);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, choice);
    choice->Release();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Output terminal.

COutputTerminal10::COutputTerminal10(ULONG ProvisionalId) : CKindChoiceTerminal(ProvisionalId) {}

COutputTerminal10::~COutputTerminal10() {
    for (TerminalJacks& jacks : m_Jacks)
        FreeJacks(&jacks);
}

bool COutputTerminal10::HasTypeControls() const {
    return TerminalType() != kTerminalUsbStreaming;
}

// *Type is written only on success; the two bytes are little-endian, as in SetDeviceType.
NTSTATUS COutputTerminal10::ReadCurrentType(PUSHORT Type) {
    UCHAR bytes[2] = {};
    const NTSTATUS status = GetControl(kVendorTerminalTypeValue, bytes, sizeof(bytes));
    if (NT_SUCCESS(status))
        *Type = USHORT(bytes[0] | bytes[1] << 8);
    return status;
}

NTSTATUS COutputTerminal10::SetDeviceType(USHORT Type) {
    UCHAR bytes[2] = {UCHAR(Type), UCHAR(Type >> 8)};
    return SetControl(kVendorTerminalTypeValue, bytes, sizeof(bytes));
}

ULONG COutputTerminal10::RefreshNodes(ULONG Code) {
    ULONG refreshed = 0;
    for (ULONG i = 0; i < NodeCount(); ++i) {
        ITopologyElement* node = NodeAt(i);
        if (node->GetType() == Code) {
            node->SaveState();
            ++refreshed;
        }
    }
    return refreshed;
}

// Moves the terminal to another kind. The device is told first; only after it accepts do
// m_CurrentKind, the stored setting and the pins follow. Choosing the kind already in force sends
// nothing.
NTSTATUS COutputTerminal10::SelectType(ULONG Kind) {
    if (Kind == m_CurrentKind)
        return STATUS_SUCCESS;
    PVOID usb = nullptr;
    NTSTATUS status = m_Owner ? m_Owner->QueryInterface(IID_IUSBDevice, &usb) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        return status;
    // The interface was asked for only to learn that the owner is a USB device; the pointer is not
    // used, so its reference is returned at once.
    static_cast<PUSBDEVICE>(usb)->Release();
    const ULONG index = IndexOfKind(Kind);
    if (index == m_TypeCount)
        return STATUS_UNSUCCESSFUL;
    // A type the device refuses is not taken: the driver would otherwise name and store a role
    // the headset is not in, and the choice could never be undone.
    status = SetDeviceType(m_Types[index]);
    if (!NT_SUCCESS(status))
        return status;
    // This has to come before StoreKind, which writes the field's value to the settings.
    m_CurrentKind = Kind;
    StoreKind();
    RefreshNodes(kNodeOutputTerminal);
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminal10::GetJackCount(PULONG Count, ULONG TypeIndex) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    // Tested before the index, so a streaming terminal answers 0 for any TypeIndex.
    if (!HasTypeControls()) {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    if (TypeIndex >= m_TypeCount)
        return STATUS_INVALID_PARAMETER;
    *Count = m_Jacks[TypeIndex].count;
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminal10::GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) {
    if (TypeIndex >= m_TypeCount)
        return STATUS_INVALID_PARAMETER;
    TerminalJacks& jacks = m_Jacks[TypeIndex];
    // An unknown current kind gives m_TypeCount here, which no TypeIndex past the check above can
    // equal.
    if (TypeIndex == IndexOfKind(m_CurrentKind))
        return QueryPresence(jacks, Bytes, Records);
    // A type not in force cannot be asked; the settings say how its jacks are reported.
    if (!Records || Bytes == 0 || jacks.count == 0 || Bytes < jacks.count * sizeof(JackRecord))
        return STATUS_INVALID_PARAMETER;
    ULONG connected = 0;
    // One setting answers for all jacks of the type. Without it they are reported as unplugged,
    // and the saved records keep their own state.
    ReadSetting(m_Owner ? m_Owner->GetDeviceObject() : nullptr, u"SetJackConnect", &connected);
    auto* out = static_cast<JackRecord*>(Records);
    RtlCopyMemory(out, jacks.records, jacks.count * sizeof(JackRecord));
    for (ULONG j = 0; j < jacks.count; ++j)
        out[j].connected = connected ? 1 : 0;
    return STATUS_SUCCESS;
}

NTSTATUS COutputTerminal10::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    return ParseWith(Descriptor, Owner, Hal, kAcOutputTerminal, kMinimumLength);
}

// Fills m_Types and m_Kinds. The first request fetches only the two-byte count; if it fails or
// names fewer than two types, the descriptor's own type is the single entry.
NTSTATUS COutputTerminal10::ListTypes() {
    // A device with the list names every type it can take (in use: at most kMaxTerminalTypes).
    UCHAR head[2] = {};
    ULONG count = 0;
    if (NT_SUCCESS(GetControlList(kVendorTerminalTypeValue, head, 2)))
        count = ULONG(head[0] | head[1] << 8);
    if (count < 2) {
        m_TypeCount = 1;
        m_Types[0] = TerminalType();
        m_Kinds[0] = OutputTerminalKind(m_Types[0]);
        return STATUS_SUCCESS;
    }
    // The list is a two-byte count and six bytes per type: three types take 20 bytes, and the
    // second entry starts at offset 8. Only the first two bytes of an entry, its type, are used.
    const ULONG bytes = kTypeEntryBytes * count + 2;
    auto* list = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, UAC10_TAG));
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(list, bytes);
    NTSTATUS status = GetControlList(kVendorTerminalTypeValue, list, bytes);
    if (NT_SUCCESS(status)) {
        // Types beyond kMaxTerminalTypes are left out.
        m_TypeCount = count < kMaxTerminalTypes ? count : kMaxTerminalTypes;
        for (ULONG i = 0; i < m_TypeCount; ++i) {
            const UCHAR* entry = list + 2 + kTypeEntryBytes * i;
            m_Types[i] = USHORT(entry[0] | entry[1] << 8);
            m_Kinds[i] = OutputTerminalKind(m_Types[i]);
        }
    }
    ExFreePoolWithTag(list, UAC10_TAG);
    return status;
}

NTSTATUS COutputTerminal10::BuildNodes(IAudioHal* Hal) {
    NTSTATUS status = TakeTerminalLinks(kAcOutputTerminal);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT device = Hal->GetDeviceObject();

    // The kind last chosen for this terminal, unless the device's own type is to be kept.
    ULONG stored = OutputTerminalKind(TerminalType());
    ULONG kind = stored;
    // A stored number outside the known kinds is ignored, and the kind of the descriptor's type
    // stays.
    if (ReadStoredKind(device, &kind) && kind < kEndpointKindCount)
        stored = kind;
    ULONG keepDeviceType = 0;
    ReadSetting(device, u"INITOTTYPEBYSEL", &keepDeviceType);

    if (!HasTypeControls()) {
        m_TypeCount = 1;
        m_Types[0] = TerminalType();
        m_Kinds[0] = stored;
        m_CurrentKind = stored;
    } else {
        USHORT type = 0;
        const bool known = NT_SUCCESS(ReadCurrentType(&type));
        // The device's present type wins only if the setting asks for it and the device answered.
        // In all other cases the stored kind, or the descriptor's, is taken.
        m_CurrentKind = known && keepDeviceType ? OutputTerminalKind(type) : stored;
        status = ListTypes();
        for (ULONG i = 0; i < m_TypeCount && NT_SUCCESS(status); ++i) {
            // The jack request names no type, so the device is switched to each type in turn
            // before its jacks are read. A single type needs no switch.
            if (m_TypeCount >= 2)
                SetDeviceType(m_Types[i]);
            status = ReadJackDescriptions(&m_Jacks[i]);
        }
        // The device ends on the type in force, whatever happened above.
        const ULONG current = IndexOfKind(m_CurrentKind);
        // If the kind is not among the listed types, current equals m_TypeCount and no type is
        // sent.
        if (m_TypeCount >= 2 && current < m_TypeCount)
            SetDeviceType(m_Types[current]);
        if (!NT_SUCCESS(status))
            return status;
    }
    return AddKindNodes(Hal, device);
}

// Takes over a type the device changed by itself. Nothing is sent back to it; the new kind is
// stored and the nodes are refreshed. A type of the same kind ends the call without a refresh.
NTSTATUS COutputTerminal10::ReadStatusChange(ULONG, ULONG, PULONG) {
    PVOID usb = nullptr;
    NTSTATUS status = m_Owner ? m_Owner->QueryInterface(IID_IUSBDevice, &usb) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        return status;
    static_cast<PUSBDEVICE>(usb)->Release();
    USHORT type = 0;
    status = ReadCurrentType(&type);
    if (NT_SUCCESS(status)) {
        const ULONG kind = ReportedOutputTerminalKind(type);
        if (kind == m_CurrentKind)
            return STATUS_SUCCESS;
        m_CurrentKind = kind;
        StoreKind();
    }
    // A failed type read also comes here: the nodes are refreshed with the old kind, and the
    // failure is returned only if there was no node to refresh.
    return RefreshChoiceAndPins() ? STATUS_SUCCESS : status;
}

ULONG COutputTerminal10::RefreshChoiceAndPins() {
    // The type choice takes the new kind over (and re-evaluates the endpoints); the pins re-read
    // their jacks.
    ULONG refreshed = 0;
    // AddKindNodes adds at most one choice node, so the search stops at the first. It is refreshed
    // before the pins, and the sum tells the caller whether any node was reached.
    for (ULONG i = 0; i < NodeCount(); ++i) {
        ITopologyElement* node = NodeAt(i);
        if (node->GetType() == kNodeProcessing) {
            node->SaveState();
            ++refreshed;
            break;
        }
    }
    return refreshed + RefreshNodes(kNodeOutputTerminal);
}
