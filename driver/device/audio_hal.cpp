/*
 * Builds the node and endpoint lists that model the device and answers lookups from them. Init
 * drives it: it makes the lists and the callback object, has the derived CreateTopology fill the
 * lists through AddNode and AddEndpoint, then walks the finished node graph to tie selectors to
 * the nodes feeding them. Selector linking, lookups by id and the restore on return to full power
 * walk the same node list, so none of them may overlap its filling or freeing.
 */
#include "driver/device/audio_hal.h"

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/stream_engine.h"

namespace {

// The out value is nulled before any test, so a missing list or a bad index leaves null and
// callers can cast the result without checking the status. With three entries, indexes 0 to 2
// succeed and 3 is refused.
NTSTATUS LendEntry(CPointerList* list, ULONG index, PVOID* out) {
    *out = nullptr;
    if (!list)
        return STATUS_UNSUCCESSFUL;
    if (index >= list->GetCount())
        return STATUS_INVALID_PARAMETER;
    return list->GetAt(index, out) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  // namespace

CAudioHal::CAudioHal(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

CAudioHal::~CAudioHal() {
    // Inside a destructor this call resolves to this class's own FreeLists, so a derived class
    // whose override does more must run it from its own destructor.
    FreeLists();
    ReleasePermanentCallback(&m_CallbackObject);
}

// Nulling the pointers makes the counts read 0 and the lookups fail, and lets a repeated Init
// create fresh lists.
void CAudioHal::FreeLists() {
    ReleasePointerList(m_NodeList, AUDIO_HAL_TAG);
    m_NodeList = nullptr;
    ReleasePointerList(m_EndpointList, AUDIO_HAL_TAG);
    m_EndpointList = nullptr;
}

NTSTATUS CAudioHal::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // IUnknown is inherited through several bases, so one face, IAudioHal, is fixed as the answer;
    // COM identity needs the same pointer for every IUnknown query.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IAudioHal)) {
        *Interface = static_cast<IAudioHal*>(this);
    } else if (IsEqualGUID(InterfaceId, IID_IAdapterPowerManagement)) {
        *Interface = static_cast<IAdapterPowerManagement*>(this);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*Interface)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// IAudioHal.

NTSTATUS CAudioHal::GetDeviceInfo(ULONG, DeviceFeatureInfo* Info) {
    // The endpoint index is ignored: one record serves the whole object.
    if (!Info)
        return STATUS_INVALID_PARAMETER;
    *Info = m_FeatureInfo;
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::GetComponentId(PKSCOMPONENTID) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

ULONG CAudioHal::GetEndpointCount() {
    return m_EndpointList ? m_EndpointList->GetCount() : 0;
}

NTSTATUS CAudioHal::GetEndpoint(ULONG Index, IStreamEngine** Endpoint) {
    if (!Endpoint)
        return STATUS_INVALID_PARAMETER;
    PVOID payload = nullptr;
    const NTSTATUS status = LendEntry(m_EndpointList, Index, &payload);
    *Endpoint = static_cast<IStreamEngine*>(payload);
    return status;
}

ULONG CAudioHal::GetNodeCount() {
    return m_NodeList ? m_NodeList->GetCount() : 0;
}

NTSTATUS CAudioHal::GetNode(ULONG Index, ITopologyElement** Node) {
    if (!Node)
        return STATUS_INVALID_PARAMETER;
    PVOID payload = nullptr;
    const NTSTATUS status = LendEntry(m_NodeList, Index, &payload);
    *Node = static_cast<ITopologyElement*>(payload);
    return status;
}

PDEVICE_OBJECT CAudioHal::GetDeviceObject() {
    return m_FunctionalDeviceObject;
}

NTSTATUS CAudioHal::CreateCallbackObject() {
    if (m_CallbackObject)
        return STATUS_SUCCESS;
    // The cast fixes which base's address goes into the name, so the name can be formed again from
    // the IAudioHal pointer alone.
    return CreateNamedCallback(u"\\Callback\\AudioHalAddr%p", static_cast<IAudioHal*>(this),
                               &m_CallbackObject);
}

NTSTATUS CAudioHal::Init(PVOID, PDEVICE_OBJECT FunctionalDeviceObject,
                         PDEVICE_OBJECT LowerDeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    NTSTATUS status = STATUS_SUCCESS;
    if (!m_NodeList)
        m_NodeList = NewPointerList(AUDIO_HAL_TAG);
    if (!m_EndpointList)
        m_EndpointList = NewPointerList(AUDIO_HAL_TAG);
    if (!m_NodeList || !m_EndpointList)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = CreateCallbackObject();
    if (NT_SUCCESS(status)) {
        m_FunctionalDeviceObject = FunctionalDeviceObject;
        m_LowerDeviceObject = LowerDeviceObject;
        m_PhysicalDeviceObject = PhysicalDeviceObject;
        // Set ahead of any power callback, so a first change to D0 counts as no change and writes
        // nothing to the nodes.
        m_PowerState = PowerDeviceD0;
        status = CreateTopology();
    }
    if (!NT_SUCCESS(status)) {
        // Here the virtual call does reach a derived override. The callback object is kept, and
        // CreateCallbackObject reuses it if Init runs again.
        FreeLists();
        return status;
    }
    // Linking waits for the complete list because sources are looked up by id and may have been
    // added after their selector.
    LinkSelectors();
    return status;
}

void CAudioHal::LinkSelectors() {
    // This object's own nodes (a derived object may answer GetNode with another's).
    PointerListNode* position = m_NodeList->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_NodeList->GetNext(&position, &payload)) {
        auto* node = static_cast<ITopologyElement*>(payload);
        if (node->GetType() != kNodeSelector)
            continue;
        ULONG sources[kMaxLinkedSelectorSources] = {};
        ULONG n = kMaxLinkedSelectorSources;
        // The count is tested before the ids are fetched, so larger selectors never reach the
        // fixed array. n goes in as its capacity, and the loop below uses the value left there.
        if (node->GetSourceCount() >= kMaxLinkedSelectorSources ||
            !NT_SUCCESS(node->GetSourceIds(&n, sources)))
            continue;
        PVOID face = nullptr;
        if (!NT_SUCCESS(node->QueryInterface(IID_ISelectorNode, &face)))
            continue;
        auto* selector = static_cast<ISelectorNode*>(face);
        // Inputs count from 1, the array from 0: ids {5, 9} link input 1 to node 5 and input 2 to
        // node 9.
        for (ULONG k = 1; k <= n; ++k)
            LinkSelectorSources(k, selector, sources[k - 1]);
        selector->Release();
    }
}

NTSTATUS CAudioHal::LinkSelectorSources(ULONG Input, ISelectorNode* Selector, ULONG SourceId) {
    // The chain is walked from the selector upward; its far end is handled first. Descriptors
    // come from the device, so a chain that loops back on itself ends after as many steps as the
    // device has nodes instead of recursing without end.
    ITopologyElement* chain[64];
    ULONG length = 0;
    const ULONG nodes = m_NodeList ? m_NodeList->GetCount() : 0;
    const ULONG limit = nodes < 64 ? nodes : 64;
    ULONG id = SourceId;
    NTSTATUS status = STATUS_SUCCESS;
    // Only nodes with exactly one source join the chain. If node 6 is fed by 3, and 3 by a
    // sourceless terminal 1, starting at 6 gives chain {6, 3} and stops at 1.
    while (length < limit) {
        ITopologyElement* node = nullptr;
        status = FindNode(id, &node);
        if (!NT_SUCCESS(status))
            break;
        if (node->GetSourceCount() != 1)
            break;
        chain[length++] = node;
        ULONG one = 1;
        node->GetSourceIds(&one, &id);
    }
    // With nothing collected, the status is the lookup's failure if the id was unknown, or success
    // if the first node lacks a single source.
    if (length == 0)
        return status;
    ULONG current = 0;
    Selector->GetSource(&current);
    // Counting down an unsigned index needs the test before the decrement: length 2 visits 1, then
    // 0, and ends without wrapping. Nodes without the listener interface are passed over.
    for (ULONG i = length; i-- > 0;) {
        PVOID face = nullptr;
        if (!NT_SUCCESS(chain[i]->QueryInterface(IID_ISelectorListener, &face)))
            continue;
        auto* listener = static_cast<ISelectorListener*>(face);
        Selector->AddListener(listener);
        listener->SetInputIndex(Input);
        listener->SetSelectedInput(current);
        listener->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::StartInterruptThread() {
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::StopInterruptThread() {
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                     PVOID* Registration) {
    return RegisterOnCallback(m_CallbackObject, Callback, Context, Registration);
}

NTSTATUS CAudioHal::UnregisterCallback(PVOID Registration) {
    if (Registration)
        ExUnregisterCallback(Registration);
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::WakeDevice() {
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::CreateTopology() {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CAudioHal::GetDeviceInfoEx(ULONG, ULONG, DeviceFeatureInfo* Info) {
    if (!Info)
        return STATUS_INVALID_PARAMETER;
    *Info = m_FeatureInfo;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Lists.

NTSTATUS CAudioHal::AddNode(ITopologyElement* Node) {
    return AppendReferenced(m_NodeList, Node);
}

NTSTATUS CAudioHal::AddEndpoint(IStreamEngine* Endpoint) {
    return AppendReferenced(m_EndpointList, Endpoint);
}

NTSTATUS CAudioHal::FindNode(ULONG ElementId, ITopologyElement** Node) {
    if (!Node)
        return STATUS_INVALID_PARAMETER;
    *Node = nullptr;
    if (!m_NodeList)
        return STATUS_UNSUCCESSFUL;
    PointerListNode* position = m_NodeList->GetHeadPosition();
    PVOID payload = nullptr;
    // The scan goes on after a match, so ids {4, 7, 4} yield the third entry for 4; leaving early
    // would change which node wins.
    while (m_NodeList->GetNext(&position, &payload)) {
        auto* element = static_cast<ITopologyElement*>(payload);
        if (element->GetId() == ElementId)
            *Node = element;
    }
    return *Node ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CAudioHal::RestoreNodeStates() {
    if (!m_NodeList || m_NodeList->IsEmpty())
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PointerListNode* position = m_NodeList->GetHeadPosition();
    PVOID payload = nullptr;
    // The status is tested before GetNext, so a failure ends the walk without touching another
    // node.
    while (NT_SUCCESS(status) && m_NodeList->GetNext(&position, &payload))
        status = static_cast<ITopologyElement*>(payload)->RestoreState();
    return status;
}

// ---------------------------------------------------------------------------------------------
// IAdapterPowerManagement.

void CAudioHal::PowerChangeState(POWER_STATE NewState) {
    const ULONG state = NewState.DeviceState;
    if (state == m_PowerState)
        return;
    if (state == PowerDeviceD0) {
        // Restoring comes before the new state is recorded, so GetPowerState still gives the old
        // state meanwhile. The low-power states are only recorded, and a value outside D0 to D3
        // changes nothing.
        RestoreNodeStates();
        m_PowerState = state;
    } else if (state >= PowerDeviceD1 && state <= PowerDeviceD3) {
        m_PowerState = state;
    }
}

NTSTATUS CAudioHal::QueryPowerChangeState(POWER_STATE) {
    return STATUS_SUCCESS;
}

NTSTATUS CAudioHal::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    // Tells the plug and play manager that the device may be unplugged without warning, as USB
    // devices are.
    if (PowerDeviceCaps)
        PowerDeviceCaps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}
