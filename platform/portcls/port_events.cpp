// Events of a port's filters and pins: the list of enabled events, enabling and disabling them
// through the miniport's automation tables, and firing them (IPortEvents).
#include <cstring>

#include "platform/portcls/port.h"

namespace plat {

namespace {

// Tells the miniport's handler (if the event has one) that an event it took is going away.
void NotifyRemoved(PMINIPORT miniport, PPCEVENT_ENTRY entry, PIRP irp) {
    // Items without a handler are legal: EnableEvent lists their entries itself, so nobody needs
    // telling when such an entry goes.
    if (miniport == nullptr || entry->EventItem == nullptr || entry->EventItem->Handler == nullptr)
        return;
    // MinorTarget stays null here, unlike in EnableEvent, which passes the pin's stream. A handler
    // has to find what it needs for the removal in the entry.
    PCEVENT_REQUEST request{};
    request.MajorTarget = miniport;
    request.Node = entry->NodeId;
    request.EventItem = entry->EventItem;
    request.EventEntry = entry;
    request.Verb = PCEVENT_VERB_REMOVE;
    request.Irp = irp;
    entry->EventItem->Handler(&request);
}

// Lets go of the client's event object and frees the entry.
void FreeEntry(PPCEVENT_ENTRY entry) {
    // This gives back the reference EnableEvent took on the client's event. The entry must be off
    // m_EventList by now, or GenerateEventList would walk into freed memory.
    if (entry->EventEntry.Object)
        ObDereferenceObject(entry->EventEntry.Object);
    ExFreePoolWithTag(entry, kPcEventTag);
}

}  // namespace

// Steps through the array by the table's own item size, so items that are longer than PCEVENT_ITEM
// still work. With a size of 40, item 2 is read at byte 80; a size of 0 means the plain structure.
// The first match wins, and null means that the table, its array or the item is absent.
const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (table == nullptr || table->Events == nullptr)
        return nullptr;
    const ULONG stride = table->EventItemSize ? table->EventItemSize : sizeof(PCEVENT_ITEM);
    for (ULONG i = 0; i < table->EventCount; i++) {
        auto* item = reinterpret_cast<const PCEVENT_ITEM*>(
            reinterpret_cast<const BYTE*>(table->Events) + size_t(stride) * i);
        // Items with a null Set are passed over here, which is why GenerateEventList can
        // dereference the Set of an entry's item without testing it.
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

// The entry must be the EventEntry inside a PCEVENT_ENTRY, since the code that walks the list
// recovers the outer record from the link. It must not be listed yet, as a second insertion would
// break the links. EnableEvent reads Reserved to learn whether a handler has already listed its
// entry.
void CPortCommon::AddEventToEventList(PKSEVENT_ENTRY entry) {
    if (entry == nullptr)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    InsertTailList(&m_EventList, &entry->ListEntry);
    entry->Reserved = 1;  // listed
    KeReleaseSpinLock(&m_EventLock, irql);
}

// Signals the listed entries that pass all the filters. A null set matches any set, but the id is
// compared regardless. With pinEvent true, pinId 2 and nodeEvent false, entries of pin 2 fire
// whatever their node, while a filter's entries, stored with pin -1, do not.
void CPortCommon::GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId,
                                    BOOL nodeEvent, ULONG nodeId) {
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, PCEVENT_ENTRY, EventEntry.ListEntry);
        const PCEVENT_ITEM* item = entry->EventItem;
        if (item == nullptr || (set != nullptr && !IsEqualGUID(*item->Set, *set)) ||
            item->Id != eventId)
            continue;
        if (pinEvent && entry->PinId != pinId)
            continue;
        if (nodeEvent && entry->NodeId != nodeId)
            continue;
        // A one-shot event fires once and stays listed until its client disables it.
        if ((entry->EventEntry.Flags & KSEVENT_TYPE_ONESHOT) &&
            entry->EventEntry.SemaphoreAdjustment)
            continue;
        entry->EventEntry.SemaphoreAdjustment = 1;  // fired at least once
        // Signalling under the spin lock keeps the entry and its object reference alive, because
        // both removal paths must take the same lock to unlink an entry before they free it.
        if (entry->EventEntry.Object)
            KeSetEvent(static_cast<PRKEVENT>(entry->EventEntry.Object), IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_EventLock, irql);
}

// Works in two passes: matching entries move to a local list under the spin lock, then are
// notified and freed without it. Handlers thus do not run at the raised IRQL, and one that calls
// back into the event list does not deadlock on m_EventLock.
void CPortCommon::RemoveEventsOf(PFILE_OBJECT file) {
    LIST_ENTRY removed;
    InitializeListHead(&removed);
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList;) {
        // The successor is saved first because InsertTailList rewrites the link's pointers;
        // following them afterwards would lead into the local list.
        PLIST_ENTRY next = link->Flink;
        auto* entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        if (file == nullptr || entry->FileObject == file) {
            RemoveEntryList(link);
            InsertTailList(&removed, link);
        }
        link = next;
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    while (!IsListEmpty(&removed)) {
        PLIST_ENTRY link = RemoveHeadList(&removed);
        auto* entry = CONTAINING_RECORD(link, PCEVENT_ENTRY, EventEntry.ListEntry);
        // A null file empties the whole list, and in that case the miniport's handlers are not
        // told.
        if (file != nullptr)
            NotifyRemoved(m_Miniport, entry, nullptr);
        FreeEntry(entry);
    }
}

// Finds the event in the table of the node, pin or filter, then either asks about support or
// builds an entry and offers it to the item's handler. From the table lookup on, the work is done
// under m_Lock, with m_EventLock taken inside it only for list changes.
NTSTATUS CPortCommon::EnableEvent(PIRP irp, CPortFilter* filter, CPortPin* pin) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const PVOID out = irp->UserBuffer;
    if (in == nullptr || inSize < sizeof(KSEVENT))
        return STATUS_BUFFER_TOO_SMALL;
    if (inSize > kMaxPropertyRequestSize)
        return STATUS_INVALID_PARAMETER;
    KSE_NODE request{};
    // Only what the client sent is copied, so a plain KSEVENT leaves NodeId at zero. The size test
    // below refuses a node request that is too short to carry a node id.
    std::memcpy(&request, in, inSize < sizeof(request) ? inSize : sizeof(request));
    const bool node = (request.Event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    const ULONG verb = request.Event.Flags & ~KSEVENT_TYPE_TOPOLOGY;
    if (node && inSize < sizeof(KSE_NODE))
        return STATUS_BUFFER_TOO_SMALL;

    PortLockHolder held(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    const PCAUTOMATION_TABLE* table = nullptr;
    if (d == nullptr)
        status = STATUS_DEVICE_REMOVED;
    else if (node && request.NodeId >= d->NodeCount)
        status = STATUS_INVALID_PARAMETER;
    else if (node)
        table = NodeDescriptor(d, request.NodeId)->AutomationTable;
    else
        table = pin ? PinDescriptor(d, pin->pinId)->AutomationTable : d->AutomationTable;
    const PCEVENT_ITEM* item =
        NT_SUCCESS(status) ? FindEventItem(table, request.Event.Set, request.Event.Id) : nullptr;
    if (NT_SUCCESS(status) && item == nullptr)
        status = STATUS_NOT_FOUND;
    PCEVENT_REQUEST eventRequest{};
    eventRequest.MajorTarget = m_Miniport;
    eventRequest.MinorTarget = pin ? PinStream(pin) : nullptr;
    eventRequest.Node = node ? request.NodeId : ULONG(-1);
    eventRequest.EventItem = item;
    eventRequest.Irp = irp;
    if (NT_SUCCESS(status) && verb == KSEVENT_TYPE_BASICSUPPORT) {
        eventRequest.Verb = PCEVENT_VERB_SUPPORT;
        // An item that does not claim basic support, or has no handler, still answers with
        // success: finding the item is enough.
        if ((item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT) && item->Handler)
            status = CallMiniportHandler(item->Handler, &eventRequest);
    } else if (NT_SUCCESS(status) &&
               (verb == KSEVENT_TYPE_ENABLE || verb == KSEVENT_TYPE_ONESHOT)) {
        KSEVENTDATA data{};
        PVOID object = nullptr;
        if (out == nullptr || outSize < sizeof(KSEVENTDATA))
            status = STATUS_BUFFER_TOO_SMALL;
        else if ((item->Flags & verb) == 0)
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (NT_SUCCESS(status)) {
            // The client's data is copied once, so the type that is checked is also the type
            // stored in the entry.
            std::memcpy(&data, out, sizeof(data));
            if (data.NotificationType != KSEVENTF_EVENT_HANDLE)
                status = STATUS_INVALID_PARAMETER;
            else
                status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE,
                                                   *ExEventObjectType, UserMode, &object, nullptr);
        }
        PPCEVENT_ENTRY entry = nullptr;
        if (NT_SUCCESS(status)) {
            entry = static_cast<PPCEVENT_ENTRY>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(PCEVENT_ENTRY), kPcEventTag));
            // No entry owns the object yet, so its reference has to be dropped by hand.
            if (entry == nullptr) {
                ObDereferenceObject(object);
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (NT_SUCCESS(status)) {
            // Clearing matters beyond tidiness: Reserved at 0 means not listed, and
            // SemaphoreAdjustment at 0 means a one-shot event has not fired.
            std::memset(entry, 0, sizeof(*entry));
            entry->EventEntry.Object = object;
            // The client's address serves as the entry's identity: DisableEvent finds the entry by
            // comparing this pointer together with the file object.
            entry->EventEntry.EventData = static_cast<PKSEVENTDATA>(out);
            entry->EventEntry.NotificationType = data.NotificationType;
            entry->EventEntry.Flags = verb;
            entry->EventEntry.FileObject = stack->FileObject;
            entry->EventItem = item;
            entry->Port = static_cast<IPortEvents*>(this);
            entry->PinId = pin ? pin->pinId : ULONG(-1);
            entry->NodeId = node ? request.NodeId : ULONG(-1);
            entry->PinEvent = pin != nullptr;
            entry->NodeEvent = node;
            eventRequest.EventEntry = entry;
            eventRequest.Verb = PCEVENT_VERB_ADD;
            if (item->Handler)
                status = CallMiniportHandler(item->Handler, &eventRequest);
            else
                AddEventToEventList(&entry->EventEntry);
            if (NT_SUCCESS(status) && entry->EventEntry.Reserved == 0)
                AddEventToEventList(&entry->EventEntry);  // a handler that only said yes
            if (!NT_SUCCESS(status)) {
                // A handler may have listed the entry before failing. It must be unlinked before
                // it is freed, and unlinking one that was never listed would follow null links.
                if (entry->EventEntry.Reserved) {
                    KIRQL irql;
                    KeAcquireSpinLock(&m_EventLock, &irql);
                    RemoveEntryList(&entry->EventEntry.ListEntry);
                    KeReleaseSpinLock(&m_EventLock, irql);
                }
                ObDereferenceObject(object);
                ExFreePoolWithTag(entry, kPcEventTag);
            }
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_INVALID_PARAMETER;
    }
    held.Unlock();
    irp->IoStatus.Information = 0;
    return status;
}

// Unlinks the entry first and only then takes m_Lock to notify the miniport. EnableEvent takes the
// two locks in the order m_Lock, m_EventLock, so the spin lock must be released before m_Lock is
// requested.
NTSTATUS CPortCommon::DisableEvent(PIRP irp, CPortFilter*, CPortPin*) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    if (in == nullptr || inSize < sizeof(KSEVENTDATA))
        return STATUS_BUFFER_TOO_SMALL;
    PPCEVENT_ENTRY found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, PCEVENT_ENTRY, EventEntry.ListEntry);
        // Both must match: the address alone could equal one that another file used for its own
        // event.
        if (entry->EventEntry.EventData == in &&
            entry->EventEntry.FileObject == stack->FileObject) {
            RemoveEntryList(link);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    // Disabling the same event twice ends here, since the first call has already taken the entry
    // off the list.
    if (found == nullptr)
        return STATUS_UNSUCCESSFUL;
    PortLockHolder held(m_Lock);
    NotifyRemoved(m_Miniport, found, irp);
    held.Unlock();
    FreeEntry(found);
    return STATUS_SUCCESS;
}

}  // namespace plat
