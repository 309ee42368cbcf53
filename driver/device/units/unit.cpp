/*
 * Holds what the units share: a private copy of the descriptor, the list of topology nodes built
 * from it, and control requests to the device. ParseWith drives the setup: it checks the
 * descriptor, stores it with an empty list, lets BuildNodes fill that list, then links the nodes
 * into a chain. New nodes go in at the head, so the list runs from the input side to the output
 * side, and the linking and the source and output lookups all depend on that order.
 */
#include "driver/device/units/unit.h"

#include "driver/device/device_refusal.h"

namespace {

// The smallest descriptor that names an entity: length, type, subtype, id.
constexpr ULONG kEntityHeaderLength = 4;

}  // namespace

// These types take their signal from the preceding node, so linking may overwrite their first
// source. Selector and sum are absent because their inputs come from several places and are set as
// a whole.
bool IsChainedNodeType(ULONG TypeCode) {
    switch (TypeCode) {
        case kNodeOutputTerminal:
        case kNodeMute:
        case kNodeVolume:
        case kNodeAutomaticGain:
        case kNodeLoudness:
        case kNodeDeviceLevel:
        case kNodeBass:
        case kNodeMid:
        case kNodeTreble:
        case kNodeProcessing:
        case kNodeDeviceSwitch:
        case kNodeDeviceSwitch2:
            return true;
        default:
            return false;
    }
}

// Replaces only the first source and keeps the others: with sources 5, 7, 9 and a new id 12 the
// node ends with 12, 7, 9. A node with no source yet gets this one. The temporary list is paged,
// so call this below DISPATCH_LEVEL.
NTSTATUS SetFirstSourceId(ITopologyElement* Node, ULONG SourceId) {
    const ULONG count = Node->GetSourceCount();
    if (count <= 1)
        return Node->SetSourceIds(1, &SourceId);
    const SIZE_T bytes = SIZE_T(count) * sizeof(ULONG);
    auto* ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, bytes, UNIT_TAG));
    if (!ids)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG n = count;
    NTSTATUS status = Node->GetSourceIds(&n, ids);
    if (NT_SUCCESS(status) && n > 0) {
        ids[0] = SourceId;
        status = Node->SetSourceIds(n, ids);
    }
    ExFreePoolWithTag(ids, UNIT_TAG);
    return status;
}

CUnit::CUnit(ULONG ProvisionalId) : CTopologyElement(ProvisionalId, 0) {}

CUnit::~CUnit() {
    if (m_Descriptor)
        ExFreePoolWithTag(m_Descriptor, UNIT_TAG);
    ReleasePointerList(m_NodeList, UNIT_TAG);
}

NTSTATUS CUnit::SetDescriptor(const UCHAR* Descriptor, IAudioHal* Owner) {
    if (!Descriptor || !Owner || Descriptor[0] < kEntityHeaderLength)
        return STATUS_INVALID_PARAMETER;
    const ULONG length = Descriptor[0];
    auto* copy = static_cast<PUCHAR>(ExAllocatePoolWithTag(PagedPool, length, UNIT_TAG));
    CPointerList* list = NewPointerList(UNIT_TAG);
    // Both allocations are settled before any member changes, so running out of memory leaves the
    // unit with its old descriptor and nodes.
    if (!copy || !list) {
        if (copy)
            ExFreePoolWithTag(copy, UNIT_TAG);
        if (list)
            ExFreePoolWithTag(list, UNIT_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Copied before the old buffer is freed, so the unit's own descriptor may be passed in again.
    RtlCopyMemory(copy, Descriptor, length);
    if (m_Descriptor)
        ExFreePoolWithTag(m_Descriptor, UNIT_TAG);
    m_Descriptor = copy;
    ReleasePointerList(m_NodeList, UNIT_TAG);
    m_NodeList = list;
    m_Owner = Owner;
    return STATUS_SUCCESS;
}

// A change can be pinned to a node only when the unit has exactly one; otherwise a derived class
// must decide.
NTSTATUS CUnit::ReadStatusChange(ULONG, ULONG, PULONG NodeId) {
    if (NodeCount() != 1 || !NodeId)
        return STATUS_UNSUCCESSFUL;
    *NodeId = NodeAt(0)->GetId();
    return STATUS_SUCCESS;
}

// A unit that builds nothing still parses, since LinkNodes accepts an empty list.
NTSTATUS CUnit::BuildNodes(IAudioHal*) {
    return STATUS_SUCCESS;
}

NTSTATUS CUnit::ParseWith(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal, UCHAR Subtype,
                          ULONG MinimumLength) {
    if (!Descriptor || !Owner || !Hal)
        return STATUS_INVALID_PARAMETER;
    // The length is tested first, so the type and subtype bytes are read only when the descriptor
    // has them.
    if (Descriptor[0] < kEntityHeaderLength || Descriptor[0] < MinimumLength ||
        Descriptor[1] != kCsInterface || Descriptor[2] != Subtype) {
        DbgPrint(TOLVAN_REFUSED
                 "an audio-control descriptor of subtype 0x%02X has %u bytes where "
                 "its kind needs %lu\n",
                 Subtype, Descriptor[0],
                 MinimumLength > kEntityHeaderLength ? MinimumLength : kEntityHeaderLength);
        return STATUS_INVALID_PARAMETER;
    }
    // SetDescriptor must come first because it creates the list that AddNode needs, and linking
    // must wait until every node is in the list.
    NTSTATUS status = SetDescriptor(Descriptor, Owner);
    if (NT_SUCCESS(status))
        status = BuildNodes(Hal);
    if (NT_SUCCESS(status))
        status = LinkNodes();
    return status;
}

ITopologyElement* CUnit::NodeAt(ULONG Index) const {
    PVOID payload = nullptr;
    if (!m_NodeList || !m_NodeList->GetAt(Index, &payload))
        return nullptr;
    return static_cast<ITopologyElement*>(payload);
}

NTSTATUS CUnit::AddNode(ITopologyElement* Node) {
    if (!Node)
        return STATUS_INVALID_PARAMETER;
    if (!m_NodeList)
        return STATUS_UNSUCCESSFUL;
    // The list entry owns this reference; it is given back when the insertion fails.
    Node->AddRef();
    // Inserting at the head means BuildNodes must add nodes from the output side back to the input
    // side.
    if (!m_NodeList->AddHead(Node)) {
        Node->Release();
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUnit::RegisterNode(IAudioHal* Hal, ITopologyElement* Node) {
    // The HAL comes first, so a node it refuses is not added to the unit's list.
    NTSTATUS status = CAudioHal::FromInterface(Hal)->AddNode(Node);
    if (NT_SUCCESS(status))
        status = AddNode(Node);
    return status;
}

// Walks from the head and gives each chained node the running id as its first source. The head
// itself is skipped, as its source comes from SetInputSources. For volume 5, sum 6, mute 7, the
// sum keeps its sources and the mute gets 6.
NTSTATUS CUnit::LinkNodes() {
    if (!m_NodeList || m_NodeList->IsEmpty())
        return STATUS_SUCCESS;
    PointerListNode* position = m_NodeList->GetHeadPosition();
    PVOID payload = nullptr;
    m_NodeList->GetNext(&position, &payload);
    ULONG running = static_cast<ITopologyElement*>(payload)->GetId();
    while (m_NodeList->GetNext(&position, &payload)) {
        auto* node = static_cast<ITopologyElement*>(payload);
        const ULONG type = node->GetType();
        if (IsChainedNodeType(type)) {
            const NTSTATUS status = SetFirstSourceId(node, running);
            if (!NT_SUCCESS(status))
                return status;
        }
        // Output pins do not advance the running id, so pins that follow one another share a
        // source: after a node 20, pins 11 and 10 both get 20.
        if (type != kNodeOutputTerminal)
            running = node->GetId();
    }
    return STATUS_SUCCESS;
}

// The tail is the node added first, which is the output end of the chain.
NTSTATUS CUnit::GetOutputNodeId(PULONG Id) {
    PVOID payload = nullptr;
    if (!Id || !m_NodeList || !m_NodeList->GetTail(&payload))
        return STATUS_UNSUCCESSFUL;
    *Id = static_cast<ITopologyElement*>(payload)->GetId();
    return STATUS_SUCCESS;
}

NTSTATUS CUnit::SetInputSources(ULONG Count, const ULONG* Ids) {
    PVOID payload = nullptr;
    if (!m_NodeList || !m_NodeList->GetHead(&payload))
        return STATUS_UNSUCCESSFUL;
    auto* head = static_cast<ITopologyElement*>(payload);
    const ULONG type = head->GetType();
    // A selector or sum takes the whole list, and only if the count matches its own; a chained
    // node takes just the first id. In other cases the sources stay as they were and the call
    // still succeeds.
    if ((type == kNodeSelector || type == kNodeSum) && Ids && Count == head->GetSourceCount())
        head->SetSourceIds(Count, Ids);
    else if (IsChainedNodeType(type) && Ids && Count >= 1)
        SetFirstSourceId(head, Ids[0]);
    return STATUS_SUCCESS;
}

NTSTATUS CUnit::SendRequest(bool Vendor, bool In, UCHAR Request, USHORT Value, PVOID Buffer,
                            ULONG Length, PULONG Received) {
    // Cleared up front so that each failing path reports zero bytes.
    if (Received)
        *Received = 0;
    if (!m_Owner || !m_Descriptor)
        return STATUS_UNSUCCESSFUL;
    PVOID face = nullptr;
    NTSTATUS status = m_Owner->QueryInterface(IID_IUSBDevice, &face);
    if (!NT_SUCCESS(status))
        return status;
    auto* device = static_cast<PUSBDEVICE>(face);
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    // The entity id goes in the high byte and the control interface in the low byte: entity 5 on
    // interface 1 gives 0x0501.
    const USHORT index = USHORT(EntityId() << 8 | device->GetControlInterfaceNumber());
    UsbBuildVendorRequest(
        &urb, Vendor ? URB_FUNCTION_VENDOR_INTERFACE : URB_FUNCTION_CLASS_INTERFACE,
        sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), In ? USBD_TRANSFER_DIRECTION_IN : 0, 0,
        Request, Value, index, Buffer, nullptr, Length, nullptr);
    // The URB is on this stack frame, so the request has to be finished before the function
    // returns.
    status = device->SubmitUrbSync(&urb);
    if (NT_SUCCESS(status) && Received)
        *Received = urb.UrbControlVendorClassRequest.TransferBufferLength;
    device->Release();
    return status;
}

// For controls of fixed size: a 2-byte control answered with 1 byte fails. Use Buffer only after
// success, since a short answer may already have been written to it.
NTSTATUS CUnit::GetExact(bool Vendor, UCHAR Request, USHORT Value, PVOID Buffer, ULONG Length) {
    ULONG received = 0;
    NTSTATUS status = SendRequest(Vendor, true, Request, Value, Buffer, Length, &received);
    // A device that answers with fewer bytes than the control has gave no value.
    if (NT_SUCCESS(status) && received != Length)
        status = STATUS_UNSUCCESSFUL;
    return status;
}
