/*
 * Connects pin, processing and clock nodes to the terminal or clock source they represent. Bind
 * comes first: it borrows an interface pointer without keeping a reference and fills the node, so
 * the bound object must outlive the node's use of it. After that the pin node copies jacks and
 * type from the terminal, while the processing node pushes a chosen kind down to the terminal and
 * the function before it tells listeners and stores the choice. The clock node forwards rate and
 * validity calls.
 */
#include "driver/device/nodes/unit_terminal_node.h"

#include "driver/device/nodes/node_settings.h"
#include "driver/device/usb_audio_function_interface.h"

namespace {

// Gives a pointer that is valid only while someone else keeps the object alive. On failure it
// returns null and leaves the reason in *status, STATUS_INVALID_PARAMETER for a null object.
template <class T>
T* BorrowFace(PUNKNOWN object, REFIID id, NTSTATUS* status) {
    PVOID face = nullptr;
    *status = object ? object->QueryInterface(id, &face) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(*status))
        return nullptr;
    // The object holds the node; a reference back would keep both alive for good.
    static_cast<T*>(face)->Release();
    return static_cast<T*>(face);
}

}  // namespace

CUnitTerminalNode::CUnitTerminalNode(ULONG ElementId, ULONG TypeCode, ULONG TypeIndex)
    : CPinNode(ElementId, TypeCode), m_TypeIndex(TypeIndex) {}

NTSTATUS CUnitTerminalNode::RefreshJacks() {
    ULONG count = 0;
    // A terminal that reports no jacks, or cannot report them, empties the node's list instead of
    // leaving old records in it.
    if (!NT_SUCCESS(m_Terminal->GetJackCount(&count, m_TypeIndex)) || count == 0)
        return SetJacks(0, nullptr);
    const SIZE_T bytes = SIZE_T(count) * sizeof(JackRecord);
    auto* jacks =
        static_cast<JackRecord*>(ExAllocatePoolWithTag(PagedPool, bytes, TERMINAL_NODE_TAG));
    if (!jacks) {
        SetJacks(0, nullptr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Records the terminal does not fill in reach the node as zeros, not as leftover pool
    // contents.
    RtlZeroMemory(jacks, bytes);
    // A presence query the device does not answer still leaves the records the terminal has.
    m_Terminal->GetJackRecords(ULONG(bytes), jacks, m_TypeIndex);
    NTSTATUS status = SetJacks(count, jacks);
    if (!NT_SUCCESS(status))
        SetJacks(0, nullptr);
    ExFreePoolWithTag(jacks, TERMINAL_NODE_TAG);
    return status;
}

NTSTATUS CUnitTerminalNode::Bind(PUNKNOWN Terminal, const DeviceFeatureInfo* Info) {
    NTSTATUS status = STATUS_SUCCESS;
    m_Terminal = BorrowFace<ITerminal>(Terminal, IID_ITerminal, &status);
    if (!m_Terminal)
        return status;
    ULONG count = 0;
    // This check must precede GetTypes below: the kinds array there has exactly kMaxTerminalTypes
    // entries and no length is passed with it.
    if (!NT_SUCCESS(m_Terminal->GetTypeCount(&count)) || count < 1 || count > kMaxTerminalTypes)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG kind = 0;
    // An input pin takes the one kind now in force. An output pin stands for a single entry of the
    // terminal's type list, so with 2 types the indexes 0 and 1 bind and 2 is refused.
    if (m_TypeCode == kNodeInputTerminal) {
        m_Terminal->GetEndpointKind(&kind);
        status = InitInput(1, &kind, 0, nullptr, Info);
    } else {
        ULONG kinds[kMaxTerminalTypes] = {};
        m_Terminal->GetTypes(kinds);
        if (m_TypeIndex >= count)
            return STATUS_INVALID_PARAMETER;
        status = InitOutput(0, 1, &kinds[m_TypeIndex], 0, nullptr, Info);
    }
    if (NT_SUCCESS(status))
        status = RefreshJacks();
    return status;
}

NTSTATUS CUnitTerminalNode::SaveState() {
    if (!m_Terminal)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = RefreshJacks();
    // An output pin's type is fixed by its index, so only an input pin follows a changed kind. The
    // returned status is that of the jack refresh alone.
    if (m_TypeCode == kNodeInputTerminal) {
        ULONG kind = 0;
        if (NT_SUCCESS(m_Terminal->GetEndpointKind(&kind)) && kind != m_CurrentType)
            SetTypes(1, &kind);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------

CUnitProcessingNode::CUnitProcessingNode(ULONG ElementId) : CProcessingNode(ElementId) {}

NTSTATUS CUnitProcessingNode::Bind(PUNKNOWN Terminal, PDEVICE_OBJECT DeviceObject,
                                   IUnknown* Function) {
    NTSTATUS status = STATUS_SUCCESS;
    m_Terminal = BorrowFace<ITerminal>(Terminal, IID_ITerminal, &status);
    if (!m_Terminal)
        return status;
    ULONG count = 0;
    ULONG kinds[kMaxTerminalTypes] = {};
    if (!NT_SUCCESS(m_Terminal->GetTypeCount(&count)) || count < 1 || count > kMaxTerminalTypes)
        return STATUS_INVALID_PARAMETER;
    m_Terminal->GetTypes(kinds);
    // The choices are loaded before the Offers checks below, which decide whether the terminal's
    // kind and the stored kind are accepted.
    status = CProcessingNode::Init(0, count, kinds);
    if (!NT_SUCCESS(status))
        return status;
    // Not required for binding: without this interface m_TerminalId stays 0 and Bind still
    // succeeds.
    if (auto* element = BorrowFace<ITopologyElement>(Terminal, IID_ITopologyElement, &status))
        m_TerminalId = element->GetId();
    m_Function = Function;
    m_DeviceObject = DeviceObject;
    ULONG current = m_Current;
    if (NT_SUCCESS(m_Terminal->GetEndpointKind(&current)) && Offers(current))
        m_Current = current;
    ULONG stored = 0;
    // Checked last so that a stored choice overrides the terminal's. It is only recorded here; the
    // terminal itself is switched by RestoreState.
    if (ReadNodeValue(m_DeviceObject, m_ElementId, &stored) && Offers(stored))
        m_Current = stored;
    return STATUS_SUCCESS;
}

NTSTATUS CUnitProcessingNode::GetEndpointKind(PULONG Kind) {
    if (!Kind)
        return STATUS_INVALID_PARAMETER;
    ULONG kind = m_Current;
    // The terminal's answer refreshes the cache; when it cannot answer, the last known kind is
    // reported and the call still succeeds.
    if (m_Terminal && NT_SUCCESS(m_Terminal->GetEndpointKind(&kind)))
        m_Current = kind;
    *Kind = m_Current;
    return STATUS_SUCCESS;
}

NTSTATUS CUnitProcessingNode::SelectKind(ULONG Kind) {
    // Choosing the kind already in force touches neither the terminal nor the endpoints, settings
    // and listeners.
    if (Kind == m_Current)
        return STATUS_SUCCESS;
    if (!m_Terminal)
        return STATUS_UNSUCCESSFUL;
    const ULONG previous = m_Current;
    NTSTATUS status = m_Terminal->SelectType(Kind);
    PCALLBACK_OBJECT callback = nullptr;
    if (NT_SUCCESS(status)) {
        // Set before UpdateEndpoints, so code reached from there that reads this node already
        // finds the new kind.
        m_Current = Kind;
        m_Changed = TRUE;
        PVOID face = nullptr;
        status = m_Function ? m_Function->QueryInterface(IID_IUSBAudioFunction, &face)
                            : STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            auto* function = static_cast<PUSBAUDIOFUNCTION>(face);
            status = function->UpdateEndpoints(m_TerminalId);
            if (NT_SUCCESS(status))
                function->GetNotificationCallback(&callback);
            // Gives back the reference QueryInterface took, whether or not the endpoint update
            // worked.
            function->Release();
        }
    }
    // Shared exit for a refused type, a missing function interface and a failed endpoint update.
    // Listeners and settings have not been touched yet, so only the cached kind and the terminal
    // are put back; the caller gets the first failure, not the result of switching back.
    if (!NT_SUCCESS(status)) {
        // The terminal goes back to what it was.
        m_Current = previous;
        m_Terminal->SelectType(previous);
        return status;
    }
    TellListeners(Kind, callback);
    WriteNodeValue(m_DeviceObject, m_ElementId, Kind);
    return STATUS_SUCCESS;
}

NTSTATUS CUnitProcessingNode::RestoreState() {
    // Goes straight to the terminal: SelectKind would return early, since the kind equals
    // m_Current.
    return m_Terminal ? m_Terminal->SelectType(m_Current) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUnitProcessingNode::SaveState() {
    if (!m_Terminal)
        return STATUS_UNSUCCESSFUL;
    ULONG kind = m_Current;
    NTSTATUS status = m_Terminal->GetEndpointKind(&kind);
    if (NT_SUCCESS(status) && kind != m_Current) {
        // SelectKind stores a kind only when it succeeds; this write remembers the device's own
        // change even if the endpoint update fails.
        WriteNodeValue(m_DeviceObject, m_ElementId, kind);
        // m_Current must still hold the old kind here, or SelectKind would see no change and skip
        // the endpoint update.
        status = SelectKind(kind);
        m_Current = kind;
    }
    return status;
}

// ---------------------------------------------------------------------------------------------

CUnitClockNode::CUnitClockNode(ULONG ElementId) : CClockNode(ElementId) {}

NTSTATUS CUnitClockNode::Bind(PUNKNOWN ClockSource, ULONG Count, const ULONG* Rates) {
    NTSTATUS status = STATUS_SUCCESS;
    m_Clock = BorrowFace<IClockSource>(ClockSource, IID_IClockSource, &status);
    if (!m_Clock)
        return status;
    // The rate list comes from the caller; the clock source is not asked for it here.
    return CClockNode::Init(Count, Rates);
}

NTSTATUS CUnitClockNode::SetCurrentRate(ULONG Rate) {
    if (!m_Clock)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = m_Clock->SetCurrentRate(Rate);
    if (NT_SUCCESS(status))
        m_CurrentRate = Rate;
    return status;
}

NTSTATUS CUnitClockNode::IsClockValid(PULONG Valid) {
    return m_Clock ? m_Clock->IsClockValid(Valid) : STATUS_UNSUCCESSFUL;
}
