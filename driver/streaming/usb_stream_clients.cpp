// The client operations of CUSBStream: registration, the prepared and started lists sorted by
// priority, and which client's format the stream is open in and which client's transfers it runs.
#include "driver/streaming/usb_stream.h"

#include "driver/device/reference_list.h"
#include "driver/streaming/engine_lock_hold.h"

// ---------------------------------------------------------------------------------------------
// The lists, one operation at a time under the list spin lock.

NTSTATUS CUSBStream::InsertSorted(CPointerList* List, CUsbStreamClient* Client) {
    if (!List)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClientListLock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    PointerListNode* position = List->GetHeadPosition();
    PointerListNode* before = nullptr;
    while (position) {
        auto* other = static_cast<CUsbStreamClient*>(position->payload);
        if (other->ClientId == Client->ClientId) {
            status = STATUS_INVALID_PARAMETER;  // one client per priority
            break;
        }
        if (other->ClientId < Client->ClientId) {
            before = position;
            break;
        }
        position = position->next;
    }
    if (NT_SUCCESS(status)) {
        PointerListNode* node = before ? List->InsertBefore(before, Client) : List->AddTail(Client);
        if (!node)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    KeReleaseSpinLock(&m_ClientListLock, irql);
    return status;
}

CUsbStreamClient* CUSBStream::FindClient(CPointerList* List, PVOID ClientHandle) {
    if (!List || !ClientHandle)
        return nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClientListLock, &irql);
    CUsbStreamClient* found = nullptr;
    for (PointerListNode* p = List->GetHeadPosition(); p && !found; p = p->next) {
        auto* client = static_cast<CUsbStreamClient*>(p->payload);
        if (client->ClientHandle == ClientHandle)
            found = client;
    }
    KeReleaseSpinLock(&m_ClientListLock, irql);
    return found;
}

bool CUSBStream::RemoveClient(CPointerList* List, CUsbStreamClient* Client) {
    if (!List || !Client)
        return false;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClientListLock, &irql);
    bool removed = false;
    for (PointerListNode* p = List->GetHeadPosition(); p; p = p->next) {
        if (p->payload == Client) {
            List->RemoveAt(p);
            removed = true;
            break;
        }
    }
    KeReleaseSpinLock(&m_ClientListLock, irql);
    return removed;
}

CUsbStreamClient* CUSBStream::TopOf(CPointerList* List) {
    if (!List)
        return nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClientListLock, &irql);
    PVOID top = nullptr;
    List->GetHead(&top);
    KeReleaseSpinLock(&m_ClientListLock, irql);
    return static_cast<CUsbStreamClient*>(top);
}

void CUSBStream::SetActive(CUsbStreamClient* Client) {
    m_ActiveClient = Client;
    if (Client)
        m_CurrentWaveFormat = Client->Format;
}

void CUSBStream::FreeClient(CUsbStreamClient* Client) {
    if (Client->ClientHandle)
        ExUnregisterCallback(Client->ClientHandle);
    ExFreePoolWithTag(Client, USB_CLIENT_TAG);
}

void CUSBStream::FreeAllClients() {
    // A started client is also on the prepared list; registered and prepared do not overlap.
    PVOID payload = nullptr;
    if (StartedList())
        while (StartedList()->RemoveHead(&payload)) {
        }
    for (CPointerList* list : {Prepared(), Registered()}) {
        if (!list)
            continue;
        while (list->RemoveHead(&payload))
            FreeClient(static_cast<CUsbStreamClient*>(payload));
    }
    m_ActiveClient = nullptr;
    m_OpenClient = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The operations.

NTSTATUS CUSBStream::RegisterClient(ULONG ClientId, PWAVEFORMATEXTENSIBLE Format, ULONG Period,
                                    ULONG UrbCount, PCALLBACK_FUNCTION Callback, PVOID Context,
                                    CUsbStreamClient** Record) {
    if (!Record)
        return STATUS_INVALID_PARAMETER;
    *Record = nullptr;
    // A client's geometry must fit the stream: at least one frame per URB and no more than a
    // host controller takes in one transfer, at least one URB and no more than the contexts.
    if (!Format || !Callback || Period == 0 || Period > kStreamMaxPeriod || UrbCount == 0 ||
        UrbCount > kStreamUrbContexts)
        return STATUS_INVALID_PARAMETER;
    KernelMutexHold hold(m_StreamMutex);
    NTSTATUS status = FindFormat(&Format->Format);
    if (!NT_SUCCESS(status))
        return status;
    auto* client = static_cast<CUsbStreamClient*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(CUsbStreamClient), USB_CLIENT_TAG));
    if (!client)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(client, sizeof(*client));
    client->ClientId = ClientId;
    client->Period = Period;
    client->UrbCount = UrbCount;
    RtlCopyMemory(&client->Format, Format, sizeof(WAVEFORMATEXTENSIBLE));
    client->Started = 0;
    PVOID handle = nullptr;
    if (!NT_SUCCESS(RegisterOnCallback(m_StreamCallback, Callback, Context, &handle)) || !handle) {
        ExFreePoolWithTag(client, USB_CLIENT_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    client->ClientHandle = handle;
    KIRQL irql;
    KeAcquireSpinLock(&m_ClientListLock, &irql);
    const bool added = Registered() && Registered()->AddTail(client) != nullptr;
    KeReleaseSpinLock(&m_ClientListLock, irql);
    if (!added) {
        FreeClient(client);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Record = client;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::UnregisterClient(PVOID ClientHandle) {
    KernelMutexHold hold(m_StreamMutex);
    CUsbStreamClient* client = FindClient(Registered(), ClientHandle);
    if (!client)
        return STATUS_UNSUCCESSFUL;
    RemoveClient(Registered(), client);
    FreeClient(client);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::PrepareClient(PVOID ClientHandle, PULONG Period, PULONG StartFrame) {
    if (!Period || !StartFrame)
        return STATUS_INVALID_PARAMETER;
    KernelMutexHold hold(m_StreamMutex);
    CUsbStreamClient* client = FindClient(Registered(), ClientHandle);
    if (!client)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = InsertSorted(Prepared(), client);
    if (!NT_SUCCESS(status))
        return status;
    CUsbStreamClient* top = TopOf(Prepared());
    ULONG frame = 0;
    if (top != m_OpenClient) {
        if (m_OpenClient) {
            if (GetState() == kRunning)
                StopStream();
            CloseStream();
        }
        status = OpenStream(top, &frame);
        if (!NT_SUCCESS(status)) {
            RemoveClient(Prepared(), top);
            return status;
        }
        m_OpenClient = top;
        m_CurrentWaveFormat = top->Format;
    }
    *Period = m_OpenClient->Period;
    *StartFrame = frame;
    RemoveClient(Registered(), client);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StartClient(PVOID ClientHandle, ULONG StartFrame, PULONG Period) {
    if (!Period)
        return STATUS_INVALID_PARAMETER;
    KernelMutexHold hold(m_StreamMutex);
    CUsbStreamClient* client = FindClient(Prepared(), ClientHandle);
    if (!client || (GetState() != kOpen && GetState() != kRunning))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = InsertSorted(StartedList(), client);
    if (!NT_SUCCESS(status))
        return status;
    CUsbStreamClient* top = TopOf(StartedList());
    CUsbStreamClient* previous = m_ActiveClient;
    if (top == previous) {
        // A lower priority joined: the active client keeps the stream and hears so again.
        NotifyClientChange(previous, false);
        client->Started = 1;
    } else {
        SetActive(top);
        NotifyClientChange(top, previous == nullptr);
        client->Started = 1;
        status = StartStream(StartFrame, TRUE);
        if (!NT_SUCCESS(status)) {
            CloseStream();
            RemoveClient(StartedList(), top);
            top->Started = 0;
            SetActive(previous);
            if (previous)
                NotifyClientChange(previous, false);
            return status;
        }
    }
    *Period = m_ActiveClient->Period;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StopClient(PVOID ClientHandle) {
    KernelMutexHold hold(m_StreamMutex);
    CUsbStreamClient* client = FindClient(StartedList(), ClientHandle);
    if (!client)
        return STATUS_INVALID_PARAMETER;
    RemoveClient(StartedList(), client);
    CUsbStreamClient* next = TopOf(StartedList());
    if (!next) {
        StopStream();
        client->Started = 0;
        m_ActiveClient = nullptr;
        return STATUS_SUCCESS;
    }
    client->Started = 0;
    if (next == m_ActiveClient)
        return STATUS_SUCCESS;  // a client that was not playing stopped
    // The active client stopped: the next started one takes the stream over in its format.
    StopStream();
    CloseStream();
    m_ActiveClient = next;
    ULONG frame = 0;
    NTSTATUS status = OpenStream(next, &frame);
    if (!NT_SUCCESS(status)) {
        CloseStream();
        return status;
    }
    // The stream is open in next's format now; keeping the stopped client as the open one would
    // leave a pointer to a record its owner is about to free.
    m_OpenClient = next;
    m_CurrentWaveFormat = next->Format;
    NotifyClientChange(next, true);
    if (!NT_SUCCESS(StartStream(frame + 5, TRUE)))
        CloseStream();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::ReleaseClient(PVOID ClientHandle) {
    KernelMutexHold hold(m_StreamMutex);
    CUsbStreamClient* client = FindClient(Prepared(), ClientHandle);
    // A started client stops before it is released; releasing it while it plays would leave the
    // stream running for a client that is gone.
    if (!client || client->Started)
        return STATUS_INVALID_PARAMETER;
    RemoveClient(Prepared(), client);
    CUsbStreamClient* next = TopOf(Prepared());
    NTSTATUS status = STATUS_SUCCESS;
    if (!next) {
        CloseStream();
        m_OpenClient = nullptr;
    } else if (next != m_OpenClient && GetState() == kOpen) {
        CloseStream();
        m_OpenClient = next;
        ULONG frame = 0;
        status = OpenStream(next, &frame);
        if (NT_SUCCESS(status)) {
            m_CurrentWaveFormat = next->Format;
            // Preparing the released client had stopped the active one's transfers; when the
            // stream is back in the active client's format, that client plays again.
            if (next == m_ActiveClient && next->Started) {
                NotifyClientChange(next, true);
                if (!NT_SUCCESS(StartStream(frame + 5, TRUE)))
                    CloseStream();
            }
        } else {
            CloseStream();
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_ClientListLock, &irql);
    const bool back = Registered() && Registered()->AddTail(client) != nullptr;
    KeReleaseSpinLock(&m_ClientListLock, irql);
    if (!back) {
        FreeClient(client);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return status;
}
