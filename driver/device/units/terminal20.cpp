/*
 * Layers class 2.0 rules over the class 1.0 terminals. Each constructor sets the flag that the
 * inherited control code consults, Parse hands the descriptor to the shared ParseWith, and later
 * questions about the clock and the connector are answered from the copy in m_Descriptor without a
 * request to the device. Jack queries and status changes pass a check here, on the connector bit
 * or the control selector, before they reach the inherited code.
 */
#include "driver/device/units/terminal20.h"

#include "driver/device/units/terminal_types.h"

namespace {

// Where the descriptors keep bCSourceID and bmControls.
constexpr ULONG kInputClock = 7;
constexpr ULONG kInputControls = 14;
constexpr ULONG kOutputClock = 8;
constexpr ULONG kOutputControls = 9;
// The connector control's readable bit in bmControls.
constexpr USHORT kConnectorPresent = 1u << 2;
constexpr ULONG kConnectorSelector = 2;
constexpr ULONG kTypeSelector = 8;

// The length check covers both bytes of the little-endian field, so an input terminal (offset 14)
// needs 16 bytes and an output terminal (offset 9) needs 11. Bytes 04 00 give 0x0004 and count as
// a connector; 03 00 do not.
bool ControlsHaveConnector(const UCHAR* descriptor, ULONG at) {
    return descriptor && descriptor[0] >= at + 2 &&
           (USHORT(descriptor[at] | descriptor[at + 1] << 8) & kConnectorPresent) != 0;
}

// The byte at the offset must lie inside the descriptor: for offset 7 a length of 7 is refused and
// 8 is enough. Id is written only on success.
NTSTATUS ClockOf(const UCHAR* descriptor, UCHAR subtype, ULONG at, PULONG Id) {
    if (!Id || !descriptor || descriptor[0] <= at || descriptor[1] != kCsInterface ||
        descriptor[2] != subtype)
        return STATUS_INVALID_PARAMETER;
    *Id = descriptor[at];
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Input terminal.

CInputTerminal20::CInputTerminal20(ULONG ProvisionalId) : CInputTerminal10(ProvisionalId) {
    m_Class20 = true;
}

NTSTATUS CInputTerminal20::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    // The cast picks the ITerminalClock base, whose address differs from that of the other bases,
    // and the added reference belongs to the caller. A null Interface is left to the base class.
    if (Interface && IsEqualGUID(InterfaceId, IID_ITerminalClock)) {
        *Interface = static_cast<ITerminalClock*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CInputTerminal10::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CInputTerminal20::GetClockSourceId(PULONG Id) {
    return ClockOf(m_Descriptor, kAcInputTerminal, kInputClock, Id);
}

bool CInputTerminal20::HasConnector() const {
    return ControlsHaveConnector(m_Descriptor, kInputControls);
}

// A USB streaming terminal has no jacks even if its bmControls declare a connector.
bool CInputTerminal20::HasJackControls() const {
    return TerminalType() != kTerminalUsbStreaming && HasConnector();
}

NTSTATUS CInputTerminal20::GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) {
    if (!HasConnector())
        return STATUS_INVALID_PARAMETER;
    return CInputTerminal10::GetJackRecords(Bytes, Records, TypeIndex);
}

// The minimum here is this class's own 16, which hides the inherited 6, so a descriptor that ends
// before bmControls is refused.
NTSTATUS CInputTerminal20::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    return ParseWith(Descriptor, Owner, Hal, kAcInputTerminal, kMinimumLength);
}

NTSTATUS CInputTerminal20::ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) {
    if (ControlSelector != kConnectorSelector || Channel != 0)
        return STATUS_UNSUCCESSFUL;
    return CInputTerminal10::ReadStatusChange(ControlSelector, Channel, NodeId);
}

// ---------------------------------------------------------------------------------------------
// Output terminal.

COutputTerminal20::COutputTerminal20(ULONG ProvisionalId) : COutputTerminal10(ProvisionalId) {
    m_Class20 = true;
}

NTSTATUS COutputTerminal20::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ITerminalClock)) {
        *Interface = static_cast<ITerminalClock*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return COutputTerminal10::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS COutputTerminal20::GetClockSourceId(PULONG Id) {
    return ClockOf(m_Descriptor, kAcOutputTerminal, kOutputClock, Id);
}

bool COutputTerminal20::HasConnector() const {
    return ControlsHaveConnector(m_Descriptor, kOutputControls);
}

bool COutputTerminal20::HasTypeControls() const {
    return TerminalType() != kTerminalUsbStreaming && HasConnector();
}

NTSTATUS COutputTerminal20::GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) {
    if (!HasConnector())
        return STATUS_INVALID_PARAMETER;
    return COutputTerminal10::GetJackRecords(Bytes, Records, TypeIndex);
}

NTSTATUS COutputTerminal20::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    return ParseWith(Descriptor, Owner, Hal, kAcOutputTerminal, kMinimumLength);
}

NTSTATUS COutputTerminal20::ReadStatusChange(ULONG ControlSelector, ULONG, PULONG) {
    if (ControlSelector != kConnectorSelector && ControlSelector != kTypeSelector)
        return STATUS_UNSUCCESSFUL;
    // Both queries only test what the owner supports: each reference is dropped at once and the
    // pointer is not used again. An owner without either interface ends the call before the kind
    // is touched.
    PVOID face = nullptr;
    NTSTATUS status =
        m_Owner ? m_Owner->QueryInterface(IID_IUSBDevice, &face) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        return status;
    static_cast<PUNKNOWN>(face)->Release();
    status = m_Owner->QueryInterface(IID_IAudioHal, &face);
    if (!NT_SUCCESS(status))
        return status;
    static_cast<PUNKNOWN>(face)->Release();
    if (ControlSelector == kTypeSelector) {
        // The type the device switched to is the kind in force, whatever the kind was.
        USHORT type = 0;
        status = ReadCurrentType(&type);
        if (!NT_SUCCESS(status))
            return status;
        // Reached only after a successful read, so a failed one keeps the previous kind both in
        // memory and in the store.
        m_CurrentKind = ReportedOutputTerminalKind(type);
        StoreKind();
    }
    // The refresh returns how many nodes re-read the device; with none, the change counts as not
    // handled.
    return RefreshChoiceAndPins() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
