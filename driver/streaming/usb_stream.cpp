/*
 * Runs the USB half of an audio stream: it ties formats to alternate settings, selects the
 * matching one and keeps isochronous URBs moving on the data endpoint. OpenStreamCommon takes a
 * closed stream to open by building the URB pool, the ring and the interface selection;
 * StartStream sends the first URBs, and StopStream and CloseStream undo those steps in turn. A
 * completed URB leaves a send or recovery request in m_PumpRequest and wakes the worker thread,
 * which acts on it. m_StreamMutex covers state changes and the worker's passes, and spin locks
 * cover the URB pool and sending. Init must come first, as it stores the adapter.
 */
#include "driver/streaming/usb_stream.h"

#include "driver/device/device_refusal.h"

#include "driver/device/audio_hal.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/reference_list.h"
#include "driver/device/software_processing_interface.h"
#include "platform/kernel/debug.h"
#include "platform/usb/ioctl.h"
#include "platform/usb/usbd.h"

namespace {

// Interface class and subclass of an AudioStreaming interface.
constexpr LONG kAudioClass = 1;
constexpr LONG kAudioStreamingSubclass = 2;
// Endpoint attributes: transfer type in bits 0-1, usage type in bits 4-5.
constexpr UCHAR kTransferTypeMask = 0x03;
constexpr UCHAR kUsageTypeMask = 0x30;
constexpr UCHAR kUsageData = 0x00;
// The class 1.0 sampling-frequency control of an endpoint (SET_CUR is class 2.0's CUR).
constexpr UCHAR kSetCur = 0x01;
// The control selector sits in the high byte of the request's value field and the low byte stays
// zero, so selector 1 is written 0x0100.
constexpr USHORT kSamplingFrequencyControl = 0x0100;
// The class 2.0 valid-alternate-settings control of an AudioStreaming interface.
constexpr USHORT kValidAlternateSettingsControl = 0x0200;
// The rate travels as a 24-bit number, so nothing above 16777215 Hz can be expressed.
constexpr ULONG kSamplingFrequencyBytes = 3;
// The longest a select-interface request may be (the most pipes an interface can describe).
constexpr ULONG kMaxEndpoints = 30;

}  // namespace

CUSBStream::CUSBStream(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId)
    : CEndpointStream(UnknownOuter), m_InterfaceNumber(InterfaceNumber), m_ElementId(ElementId) {
    // Starts signalled because no URB is in flight yet; SubmitUrb clears it on the first pending
    // URB and DropPending sets it again on the last.
    KeInitializeEvent(&m_DrainEvent, NotificationEvent, TRUE);
    // A notification event stays set once signalled, so a worker that is busy when the exit is
    // asked for still finds it at its next wait.
    KeInitializeEvent(&m_ExitEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ThreadDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_WorkerEnteredEvent, NotificationEvent, FALSE);
    // A synchronization event resets itself when it releases the worker, so one signal gives one
    // pass of the loop.
    KeInitializeEvent(&m_WorkEvent, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&m_SendLock);
    KeInitializeSpinLock(&m_PoolLock);
}

// Works backwards through the states: StopStream leaves the stream open, which is the state
// CloseStream asks for, so the two checks must stay in this order.
CUSBStream::~CUSBStream() {
    // The owner closes the stream before its last release; one that did not still gets its
    // transfers drained and its resources back.
    if (GetState() == kRunning)
        StopStream();
    if (GetState() == kOpen)
        CloseStream();
    FreeAllClients();
    if (m_FormatRecords) {
        PVOID record = nullptr;
        // The list holds bare pointers to pool blocks, so each record is freed here before the
        // list object itself.
        while (m_FormatRecords->RemoveHead(&record))
            ExFreePoolWithTag(record, USB_FORMAT_RECORD_TAG);
        ExFreePoolWithTag(m_FormatRecords, USB_FORMAT_RECORD_TAG);
        m_FormatRecords = nullptr;
    }
    // The worker can still reach the stream's fields and its callback object, so it has to be gone
    // before the interface record and the callback are released.
    EndWorker();
    if (m_InterfaceInfo) {
        ExFreePoolWithTag(m_InterfaceInfo, USB_INTERFACE_INFO_TAG);
        m_InterfaceInfo = nullptr;
    }
    ReleasePermanentCallback(&m_StreamCallback);
}

// Can be called more than once: after a full wait m_WorkerThread is null and a later call merely
// sets the event again. The caller must not hold m_StreamMutex, because the worker takes that
// mutex on each pass and could then never reach its exit.
void CUSBStream::EndWorker() {
    KeSetEvent(&m_ExitEvent, 0, FALSE);
    // The worker cannot wait for itself; it ends once it is back in its loop.
    if (m_WorkerThread && m_WorkerThread != PsGetCurrentThread()) {
        KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, nullptr);
        // The thread object is signalled once the routine has returned.
        KeWaitForSingleObject(m_WorkerThread, Executive, KernelMode, FALSE, nullptr);
        // Gives back the reference that Init took with ObReferenceObjectByHandle, which kept the
        // thread object valid for the waits above.
        ObDereferenceObject(m_WorkerThread);
        m_WorkerThread = nullptr;
    }
}

// Cuts the stream off from its adapter. The worker is ended before the mutex is taken, since it
// needs the mutex to finish its pass. Once m_Adapter is null, GetUsbDevice returns null and the
// methods that need the device fail or fall back.
void CUSBStream::Detach() {
    if (GetState() == kRunning)
        StopStream();
    if (GetState() == kOpen)
        CloseStream();
    EndWorker();
    m_StreamMutex.Lock();
    m_Adapter = nullptr;
    m_StreamMutex.Unlock();
}

// The casts matter: with several base interfaces each one has its own address inside the object,
// so the pointer must be converted to the face asked for. IUnknown shares the IStreamEngine face,
// which gives callers one stable pointer for identity checks. The caller owns the reference added
// at the end.
NTSTATUS CUSBStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IStreamEngine))
        *Interface = static_cast<IStreamEngine*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IUsbAudioStream))
        *Interface = static_cast<IUsbAudioStream*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IUsbStreamDrm))
        *Interface = static_cast<IUsbStreamDrm*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Set-up.

NTSTATUS CUSBStream::Init(ULONG Capture, PUNKNOWN Adapter) {
    // The base part goes first, then the record list, the callback and the thread. The worker
    // starts using the object at once, so what it waits on must already exist; the events were set
    // up in the constructor.
    NTSTATUS status = CStreamEngine::Init(Capture);
    if (!NT_SUCCESS(status))
        return status;
    if (!m_FormatRecords) {
        m_FormatRecords = NewPointerList(USB_FORMAT_RECORD_TAG);
        if (!m_FormatRecords)
            return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The object's own address in the name keeps the callback objects of two live streams apart.
    status = CreateNamedCallback(u"\\Callback\\CyclicControlAddr%p", this, &m_StreamCallback);
    if (!NT_SUCCESS(status))
        return status;

    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the thread handle out of the handle table of whichever process the
    // call happens to run in.
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                  &CUSBStream::ThreadStart, this);
    if (NT_SUCCESS(status)) {
        PVOID thread = nullptr;
        // The handle is closed below, so a pointer reference is taken to have something to wait on
        // in EndWorker.
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                           &thread, nullptr);
        if (NT_SUCCESS(status)) {
            m_WorkerThread = thread;
            KeSetPriorityThread(&static_cast<PETHREAD>(thread)->Tcb, kWorkerStartPriority);
            KeSetPriorityThread(&static_cast<PETHREAD>(thread)->Tcb, kWorkerPriority);
            // Holds Init back until the worker has entered its routine, so the thread is known to
            // run before the stream is handed on.
            KeWaitForSingleObject(&m_WorkerEnteredEvent, Executive, KernelMode, FALSE, nullptr);
        } else {
            // Without its object the thread cannot be waited for: it is told to end now.
            KeSetEvent(&m_ExitEvent, 0, FALSE);
        }
        // Closing the handle does not end the thread; the object lives on through the reference in
        // m_WorkerThread.
        ZwClose(handle);
    }
    if (!NT_SUCCESS(status)) {
        ReleasePermanentCallback(&m_StreamCallback);
        return status;
    }
    m_Adapter = Adapter;
    // Clears a mark that an earlier recovery may have left, since SendIsoUrb sends nothing while
    // it is set.
    InterlockedExchange(&m_DeviceGone, FALSE);
    return status;
}

// Stores the format in up to three places: the general format list, a second list that takes
// two-channel formats alone, and a record that pairs the format with its alternate setting.
// FindAlternateSetting searches the records, so a format without one cannot be opened. Init must
// have run, as it creates the record list.
NTSTATUS CUSBStream::AddFormat(const WAVEFORMATEXTENSIBLE* Format, UCHAR AlternateSetting) {
    if (!Format)
        return STATUS_INVALID_PARAMETER;
    if (!m_FormatRecords || !m_FormatList || !m_SecondFormatList)
        return STATUS_UNSUCCESSFUL;
    // Records live in paged pool, so code that reads them, FindAlternateSetting included, has to
    // run below DISPATCH_LEVEL. The list entries allocated next are nonpaged.
    auto* record = static_cast<StreamFormatRecord*>(
        ExAllocatePoolWithTag(PagedPool, sizeof(StreamFormatRecord), USB_FORMAT_RECORD_TAG));
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    WAVEFORMATEXTENSIBLE* stereo = nullptr;
    auto* entry = static_cast<WAVEFORMATEXTENSIBLE*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG));
    if (!entry || !m_FormatList->AddTail(entry)) {
        if (entry)
            ExFreePoolWithTag(entry, STREAM_ENGINE_TAG);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlCopyMemory(entry, Format, sizeof(WAVEFORMATEXTENSIBLE));
    }
    if (NT_SUCCESS(status) && Format->Format.nChannels == 2) {
        stereo = static_cast<WAVEFORMATEXTENSIBLE*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(WAVEFORMATEXTENSIBLE), STREAM_ENGINE_TAG));
        if (stereo && m_SecondFormatList->AddTail(stereo)) {
            RtlCopyMemory(stereo, Format, sizeof(WAVEFORMATEXTENSIBLE));
        } else {
            if (stereo)
                ExFreePoolWithTag(stereo, STREAM_ENGINE_TAG);
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        record->AlternateSetting = AlternateSetting;
        RtlCopyMemory(&record->Format, Format, sizeof(WAVEFORMATEXTENSIBLE));
        if (!m_FormatRecords->AddTail(record))
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status))
        ExFreePoolWithTag(record, USB_FORMAT_RECORD_TAG);
    return status;
}

// Returns the setting of the first matching record, so if two settings carry the same format the
// one added earlier wins. An extensible format is compared byte for byte; a plain one by channels,
// rate, sample size and tag.
NTSTATUS CUSBStream::FindAlternateSetting(const WAVEFORMATEX* Format, PULONG AlternateSetting) {
    if (!Format || !AlternateSetting || !m_FormatRecords)
        return STATUS_INVALID_PARAMETER;
    const bool extensible = Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // cbSize counts the bytes after the basic structure: 18 + 22 = 40 covers a whole
    // WAVEFORMATEXTENSIBLE. A larger cbSize, say 30, would give 48 and read past the record, so
    // the length is held to 40.
    SIZE_T compared = sizeof(WAVEFORMATEX) + Format->cbSize;
    if (compared > sizeof(WAVEFORMATEXTENSIBLE))
        compared = sizeof(WAVEFORMATEXTENSIBLE);
    PointerListNode* position = m_FormatRecords->GetHeadPosition();
    PVOID payload = nullptr;
    while (m_FormatRecords->GetNext(&position, &payload)) {
        const auto* record = static_cast<const StreamFormatRecord*>(payload);
        const WAVEFORMATEX& f = record->Format.Format;
        // Wave subformat GUIDs carry the old format tag in the low word of Data1. PCM, tag 1,
        // therefore matches a record whose Data1 is 1, although the record itself is stored in
        // extensible form.
        const bool match =
            extensible
                ? RtlEqualMemory(&record->Format, Format, compared)
                : f.nChannels == Format->nChannels && f.nSamplesPerSec == Format->nSamplesPerSec &&
                      f.wBitsPerSample == Format->wBitsPerSample &&
                      USHORT(record->Format.SubFormat.Data1 & 0xFFFF) == Format->wFormatTag;
        if (match) {
            *AlternateSetting = record->AlternateSetting;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// Hands out a referenced interface, or null when there is no adapter or it has no USB side.
// Callers must release a non-null result on each way out.
IUSBDevice* CUSBStream::GetUsbDevice() {
    PVOID face = nullptr;
    if (!m_Adapter || !NT_SUCCESS(m_Adapter->QueryInterface(IID_IUSBDevice, &face)))
        return nullptr;
    return static_cast<IUSBDevice*>(face);
}

// Walks the descriptors that follow the chosen interface descriptor and returns the next one of
// the given type. Passing the previous hit as After continues behind it, and null starts at the
// beginning. The result points into the device's configuration descriptor, so the caller must not
// free it.
const UCHAR* CUSBStream::FindDescriptor(IUSBDevice* Usb, ULONG AlternateSetting, UCHAR Type,
                                        const UCHAR* After) {
    PUSB_CONFIGURATION_DESCRIPTOR cd = Usb->GetConfigurationDescriptor();
    // The final -1 accepts any interface protocol, while number, setting, class and subclass must
    // all match.
    PUSB_INTERFACE_DESCRIPTOR id = cd ? USBD_ParseConfigurationDescriptorEx(
                                            cd, cd, LONG(m_InterfaceNumber), LONG(AlternateSetting),
                                            kAudioClass, kAudioStreamingSubclass, -1)
                                      : nullptr;
    if (!id)
        return nullptr;
    const UCHAR* end = reinterpret_cast<const UCHAR*>(cd) + cd->wTotalLength;
    const UCHAR* at = reinterpret_cast<const UCHAR*>(id) + id->bLength;
    // Steps over the previous hit by its own length. A pointer outside the range or with a length
    // below 2 is ignored and the walk starts over.
    if (After && After >= at && After < end && After[0] >= 2)
        at = After + After[0];
    // The configuration was checked whole when it was read; the walk still stops at the
    // interface's end and at a descriptor that does not fit.
    for (;
         at + 2 <= end && at[0] >= 2 && at + at[0] <= end && at[1] != USB_INTERFACE_DESCRIPTOR_TYPE;
         at += at[0]) {
        if (at[1] == Type)
            return at;
    }
    return nullptr;
}

// With DataOnly set, an endpoint must be isochronous and have the data usage type, which passes
// over a feedback endpoint that shares the setting. Without it the first endpoint of sufficient
// length is returned.
const USB_ENDPOINT_DESCRIPTOR* CUSBStream::FindEndpoint(IUSBDevice* Usb, ULONG AlternateSetting,
                                                        bool DataOnly) {
    const UCHAR* at = nullptr;
    while ((at = FindDescriptor(Usb, AlternateSetting, USB_ENDPOINT_DESCRIPTOR_TYPE, at))) {
        // Descriptors too short for the structure are skipped, and since at keeps its place the
        // search goes on behind them.
        if (at[0] < sizeof(USB_ENDPOINT_DESCRIPTOR))
            continue;
        const auto* ep = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(at);
        if (!DataOnly || ((ep->bmAttributes & kTransferTypeMask) == USB_ENDPOINT_TYPE_ISOCHRONOUS &&
                          (ep->bmAttributes & kUsageTypeMask) == kUsageData))
            return ep;
    }
    return nullptr;
}

// Full speed gives one packet per millisecond, and so does a high-speed setting without a data
// endpoint. Zero means that there is no USB device, which OpenStreamCommon treats as a failed
// open.
ULONG CUSBStream::GetPacketsPerMillisecond(ULONG AlternateSetting) {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return 0;
    ULONG packets = 1;
    const USB_ENDPOINT_DESCRIPTOR* ep =
        usb->IsHighSpeed() ? FindEndpoint(usb, AlternateSetting, true) : nullptr;
    if (ep) {
        // A high-speed interval is 2^(bInterval-1) microframes; values outside 1..4 (which the
        // device should not send) are held to that range rather than giving no packets or a
        // shift by a negative count.
        UCHAR interval = ep->bInterval;
        interval = interval < 1 ? 1 : (interval > 4 ? 4 : interval);
        // A millisecond has 8 microframes, so intervals 1, 2, 3 and 4 give 8, 4, 2 and 1 packets.
        packets = 8u >> (interval - 1);
    }
    usb->Release();
    return packets;
}

// Answers false only when the endpoint is known and too small; without a device or data endpoint
// there is nothing to measure against and the format passes. PacketsPerMs must not be zero, as it
// is divided by below; OpenStreamCommon checks that before calling.
bool CUSBStream::PacketsHoldTheRate(const WAVEFORMATEX& Format, ULONG AlternateSetting,
                                    ULONG PacketsPerMs) {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return true;
    const USB_ENDPOINT_DESCRIPTOR* ep = FindEndpoint(usb, AlternateSetting, true);
    const bool high = usb->IsHighSpeed() != FALSE;
    usb->Release();
    if (!ep)
        return true;
    // At high speed bits 11 and 12 add transactions to a microframe.
    const ULONG size = ep->wMaxPacketSize & 0x7FF;
    // The low 11 bits are the size of one transaction. At high speed 0x1400 means 1024 bytes with
    // 2 extra transactions, so 3072 bytes fit in a microframe.
    const ULONG room = high ? size * (1 + ((ep->wMaxPacketSize >> 11) & 3)) : size;
    const ULONG perSecond = PacketsPerMs * 1000;
    // Rounds up, because a rate that does not divide evenly needs some packets with one frame
    // more. 44100 Hz at one packet per millisecond gives (44100 + 999) / 1000 = 45 frames, or 180
    // bytes with 4-byte frames.
    const ULONG frames = (Format.nSamplesPerSec + perSecond - 1) / perSecond;
    const ULONG needed = frames * Format.nBlockAlign;
    if (needed <= room)
        return true;
    // The format is the device's: what the endpoint cannot carry is said, not the format blamed.
    DbgPrint(TOLVAN_STREAM_REFUSED
             "%lu Hz on %u channel(s) of %u bytes needs %lu-byte packets; "
             "the endpoint carries %lu at %s speed\n",
             Format.nSamplesPerSec, Format.nChannels,
             Format.nChannels ? Format.nBlockAlign / Format.nChannels : 0, needed, room,
             high ? "high" : "full");
    return false;
}

// Returns 0 without a device, which a caller cannot tell from a real frame number 0.
ULONG CUSBStream::GetCurrentFrame() {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return 0;
    ULONG frame = 0;
    usb->GetCurrentFrameNumber(&frame);  // only the out value counts
    usb->Release();
    return frame;
}

// Accepts every setting without asking the device; the request itself is made by
// QueryValidAlternateSetting.
BOOLEAN CUSBStream::IsAlternateSettingValid(ULONG) {
    return TRUE;
}

// Asks the device which settings it can use at present. Setting 0 carries no data and is accepted
// without a request. A missing device, a failed allocation or a failed request all count as not
// valid, and with four bitmap bytes no setting above 31 can be reported valid.
BOOLEAN CUSBStream::QueryValidAlternateSetting(ULONG AlternateSetting) {
    if (AlternateSetting == 0)
        return TRUE;
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return FALSE;
    // bControlSize, then a bitmap of that many bytes: bit n for alternate setting n.
    constexpr ULONG kAnswerBytes = 5;
    const USHORT requestSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, requestSize, USB_RING20_TAG));
    BOOLEAN valid = FALSE;
    if (urb) {
        UCHAR answer[kAnswerBytes] = {};
        RtlZeroMemory(urb, requestSize);
        UsbBuildVendorRequest(urb, URB_FUNCTION_CLASS_INTERFACE, requestSize,
                              USBD_TRANSFER_DIRECTION_IN, 0, kSetCur,
                              kValidAlternateSettingsControl, USHORT(m_InterfaceNumber), answer,
                              nullptr, kAnswerBytes, nullptr);
        if (NT_SUCCESS(usb->SubmitUrbSync(urb))) {
            const ULONG received = urb->UrbControlVendorClassRequest.TransferBufferLength;
            const ULONG byte = 1 + AlternateSetting / 8;
            // The bit must lie in the bitmap the device says it has and in what it sent.
            valid = AlternateSetting < 8 * ULONG(answer[0]) && byte < received &&
                    byte < kAnswerBytes && (answer[byte] >> (AlternateSetting % 8) & 1) != 0;
        }
        ExFreePoolWithTag(urb, USB_RING20_TAG);
    }
    usb->Release();
    return valid;
}

// Looks the clock up by node id and sets the rate through its IClockSource face. The result is
// STATUS_UNSUCCESSFUL if no node has the id, the query's error if the node is no clock source, and
// otherwise what the clock returns.
NTSTATUS CUSBStream::SetClockSourceRate(ULONG ClockNodeId, ULONG Rate) {
    PVOID face = nullptr;
    if (!m_Adapter || !NT_SUCCESS(m_Adapter->QueryInterface(IID_IAudioHal, &face)))
        return STATUS_UNSUCCESSFUL;
    auto* hal = static_cast<IAudioHal*>(face);
    // The clock's node among the device's nodes (the last with the id, as the device model
    // finds it).
    ITopologyElement* clockNode = nullptr;
    for (ULONG i = 0; i < hal->GetNodeCount(); ++i) {
        ITopologyElement* node = nullptr;
        if (NT_SUCCESS(hal->GetNode(i, &node)) && node && node->GetId() == ClockNodeId)
            clockNode = node;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (clockNode && NT_SUCCESS(status = clockNode->QueryInterface(IID_IClockSource, &face))) {
        auto* clock = static_cast<IClockSource*>(face);
        status = clock->SetCurrentRate(Rate);
        clock->Release();
    }
    hal->Release();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Interface selection.

USBD_PIPE_HANDLE CUSBStream::DataPipeHandle() const {
    // Both conditions are needed: the interface record may exist although none of its pipes ran in
    // the wanted direction, and m_DataPipe has no meaning then.
    return m_InterfaceInfo && m_HasDataPipe ? m_InterfaceInfo->Pipes[m_DataPipe].PipeHandle
                                            : nullptr;
}

UCHAR CUSBStream::DataEndpointAddress() const {
    return m_InterfaceInfo && m_HasDataPipe ? m_InterfaceInfo->Pipes[m_DataPipe].EndpointAddress
                                            : 0;
}

// Selects the setting, keeps a copy of the pipes the bus driver returned, picks the data pipe by
// direction and, if asked, sends the sampling rate to the endpoint. The return value tells about
// the selection alone; the outcome of the rate request goes to RequestStatus, so the caller
// decides whether a refused rate matters.
NTSTATUS CUSBStream::SelectInterface(ULONG AlternateSetting, CUsbStreamClient* Client, bool DataIn,
                                     bool RateRequest, NTSTATUS* RequestStatus) {
    *RequestStatus = STATUS_SUCCESS;
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    // The old pipe handles end with the new selection, so the record is dropped first. After a
    // failure below DataPipeHandle returns null instead of a stale handle.
    if (m_InterfaceInfo) {
        ExFreePoolWithTag(m_InterfaceInfo, USB_INTERFACE_INFO_TAG);
        m_InterfaceInfo = nullptr;
    }
    m_HasDataPipe = false;
    PUSB_CONFIGURATION_DESCRIPTOR cd = usb->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR id = cd ? USBD_ParseConfigurationDescriptorEx(
                                            cd, cd, LONG(m_InterfaceNumber), LONG(AlternateSetting),
                                            kAudioClass, kAudioStreamingSubclass, -1)
                                      : nullptr;
    if (!id || id->bNumEndpoints > kMaxEndpoints) {
        usb->Release();
        return STATUS_INVALID_PARAMETER;
    }
    const USHORT size = SelectInterfaceUrbSize(id->bNumEndpoints);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USB_REQUEST_TAG));
    if (!urb) {
        usb->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, size);
    UsbBuildSelectInterfaceRequest(urb, size, usb->GetConfigurationHandle(),
                                   UCHAR(m_InterfaceNumber), UCHAR(AlternateSetting));
    NTSTATUS status = usb->SubmitUrbSync(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(urb, USB_REQUEST_TAG);
        usb->Release();
        return status;
    }
    auto& request = *reinterpret_cast<struct _URB_SELECT_INTERFACE*>(urb);
    // The length comes back in the URB and sizes both the new block and the copy. It must cover at
    // least the fixed part without pipes, which is all a setting with no endpoints has, and must
    // not reach past the URB that was allocated.
    const USHORT length = request.Interface.Length;
    auto* info = length >= sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) &&
                         length <= size - offsetof(struct _URB_SELECT_INTERFACE, Interface)
                     ? static_cast<PUSBD_INTERFACE_INFORMATION>(
                           ExAllocatePoolWithTag(NonPagedPool, length, USB_INTERFACE_INFO_TAG))
                     : nullptr;
    if (info)
        RtlCopyMemory(info, &request.Interface, length);
    ExFreePoolWithTag(urb, USB_REQUEST_TAG);
    if (!info) {
        // Without the pipes the stream cannot use the setting: the interface goes back to zero
        // bandwidth so it does not hold the bus's time.
        const USHORT zeroSize = SelectInterfaceUrbSize(0);
        auto* zero =
            static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, zeroSize, USB_REQUEST_TAG));
        if (zero) {
            RtlZeroMemory(zero, zeroSize);
            UsbBuildSelectInterfaceRequest(zero, zeroSize, usb->GetConfigurationHandle(),
                                           UCHAR(m_InterfaceNumber), 0);
            usb->SubmitUrbSync(zero);
            ExFreePoolWithTag(zero, USB_REQUEST_TAG);
        }
        usb->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    m_InterfaceInfo = info;
    // A later pipe of the same direction replaces an earlier one. The count is held to what the
    // copied record has room for.
    const ULONG room =
        (length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) / sizeof(USBD_PIPE_INFORMATION);
    const ULONG pipes = info->NumberOfPipes < room ? info->NumberOfPipes : room;
    for (ULONG p = 0; p < pipes; ++p) {
        const bool in = USB_ENDPOINT_DIRECTION_IN(info->Pipes[p].EndpointAddress) != 0;
        if (in == DataIn) {
            m_DataPipe = UCHAR(p);
            m_HasDataPipe = true;
        }
    }

    // The request is addressed to an endpoint, so it needs the data pipe found above. URB and data
    // share one nonpaged block, with the three data bytes right behind the URB, and one free
    // releases both.
    if (Client && RateRequest && m_HasDataPipe) {
        const USHORT requestSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
        auto* rate = static_cast<PUCHAR>(ExAllocatePoolWithTag(
            NonPagedPool, requestSize + kSamplingFrequencyBytes, USB_REQUEST_TAG));
        if (rate) {
            RtlZeroMemory(rate, requestSize + kSamplingFrequencyBytes);
            PUCHAR data = rate + requestSize;
            // Least significant byte first: 44100 is 0xAC44 and goes out as 44 AC 00, 96000 is
            // 0x17700 and goes out as 00 77 01.
            const ULONG hz = Client->Format.Format.nSamplesPerSec;
            data[0] = UCHAR(hz);
            data[1] = UCHAR(hz >> 8);
            data[2] = UCHAR(hz >> 16);
            // Host to device, to the data endpoint, whichever way the data flows.
            UsbBuildVendorRequest(reinterpret_cast<PURB>(rate), URB_FUNCTION_CLASS_ENDPOINT,
                                  requestSize, USBD_TRANSFER_DIRECTION_OUT, 0, kSetCur,
                                  kSamplingFrequencyControl, DataEndpointAddress(), data, nullptr,
                                  kSamplingFrequencyBytes, nullptr);
            *RequestStatus = usb->SubmitUrbSync(reinterpret_cast<PURB>(rate));
            ExFreePoolWithTag(rate, USB_REQUEST_TAG);
        } else {
            *RequestStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // Setting 0 gives the activity back and any other takes it. The failure returns above reach
    // neither call.
    if (AlternateSetting == 0)
        usb->ReleaseActivity();
    else
        usb->AddActivity();
    usb->Release();
    return status;
}

// Refuses every selection. With this version OpenStreamCommon frees what it built and returns the
// stream to closed; SelectInterface holds the steps a working selection can use.
NTSTATUS CUSBStream::SelectAlternateSetting(ULONG, CUsbStreamClient*) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUSBStream::SelectZeroBandwidthSetting() {
    return SelectAlternateSetting(0, nullptr);
}

NTSTATUS CUSBStream::AbortPipe() {
    return PipeRequest(URB_FUNCTION_ABORT_PIPE, DataPipeHandle());
}

// Builds the request on the stack, which relies on the URB being finished with when SubmitUrbSync
// returns.
NTSTATUS CUSBStream::PipeRequest(USHORT Function, USBD_PIPE_HANDLE Pipe) {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    struct _URB_PIPE_REQUEST request {};
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = Function;
    request.PipeHandle = Pipe;
    const NTSTATUS status = usb->SubmitUrbSync(reinterpret_cast<PURB>(&request));
    usb->Release();
    return status;
}

// ---------------------------------------------------------------------------------------------
// URB contexts.

NTSTATUS CUSBStream::AllocateUrbContext(UrbContext** Slot) {
    *Slot = nullptr;
    auto* context = static_cast<UrbContext*>(ExAllocateFromNPagedLookasideList(&m_ContextList));
    if (!context)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing first lets RecycleUrbBuffers tell which parts were obtained when one of the
    // allocations below fails.
    RtlZeroMemory(context, sizeof(*context));
    context->Stream = this;
    context->Buffer = static_cast<PUCHAR>(ExAllocateFromNPagedLookasideList(&m_BufferList));
    context->Urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbList));
    IUSBDevice* usb = GetUsbDevice();
    if (usb) {
        context->Irp = usb->AllocateIrp();
        usb->Release();
    }
    if (!context->Buffer || !context->Urb || !context->Irp) {
        RecycleUrbBuffers(context);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    *Slot = context;
    return STATUS_SUCCESS;
}

UrbContext* CUSBStream::AcquireUrbContext() {
    return AcquireFrom(&m_PoolLock, m_Busy, m_Contexts);
}

// Takes the first free context out of its slot and marks the slot busy, or returns null when none
// is left. An empty slot means that its context is out with a sender or in flight, so a context
// has one user at a time. No more than m_UrbCount slots are used, even though the whole pool is
// allocated.
UrbContext* CUSBStream::AcquireFrom(PKSPIN_LOCK Lock, PVOID volatile* Busy, UrbContext** Slots) {
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    UrbContext* found = nullptr;
    const ULONG count = m_UrbCount < kStreamUrbContexts ? m_UrbCount : kStreamUrbContexts;
    for (ULONG i = 0; i < count && !found; ++i) {
        UrbContext* context = Slots[i];
        if (context && InterlockedCompareExchangePointer(&Busy[i], context, nullptr) == nullptr) {
            Slots[i] = nullptr;
            found = context;
        }
    }
    KeReleaseSpinLock(Lock, irql);
    return found;
}

void CUSBStream::ReleaseUrbContext(UrbContext* Context) {
    ReturnTo(&m_PoolLock, m_Busy, m_Contexts, Context);
}

// Puts a context back into the slot named by its Index. The IRP is made ready for reuse before the
// lock is dropped, so the next taker does not see the state of the last transfer.
void CUSBStream::ReturnTo(PKSPIN_LOCK Lock, PVOID volatile* Busy, UrbContext** Slots,
                          UrbContext* Context) {
    KIRQL irql;
    KeAcquireSpinLock(Lock, &irql);
    Slots[Context->Index] = Context;
    InterlockedExchangePointer(&Busy[Context->Index], nullptr);
    IoReuseIrp(Context->Irp, STATUS_NOT_SUPPORTED);
    KeReleaseSpinLock(Lock, irql);
}

// Stops at the first failure and leaves the contexts made so far in their slots, for the caller to
// release through FreeUrbContexts.
NTSTATUS CUSBStream::AllocateUrbContexts(UrbContext** Slots, PVOID volatile* Busy) {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < kStreamUrbContexts && NT_SUCCESS(status); ++i) {
        status = AllocateUrbContext(&Slots[i]);
        if (NT_SUCCESS(status))
            Slots[i]->Index = i;
        InterlockedExchangePointer(&Busy[i], nullptr);
    }
    return status;
}

// Reaches only contexts that are in their slots. One in flight is not, so the stream has to be
// drained before the pool is released.
void CUSBStream::RecycleUrbContexts(UrbContext** Slots, PVOID volatile* Busy) {
    for (ULONG i = 0; i < kStreamUrbContexts; ++i) {
        if (Slots[i])
            RecycleUrbBuffers(Slots[i]);
        Slots[i] = nullptr;
        InterlockedExchangePointer(&Busy[i], nullptr);
    }
}

// Takes incomplete contexts too, and the context itself goes back last because its fields are read
// until then.
void CUSBStream::RecycleUrbBuffers(UrbContext* Context) {
    if (Context->Buffer)
        ExFreeToNPagedLookasideList(&m_BufferList, Context->Buffer);
    if (Context->Urb)
        ExFreeToNPagedLookasideList(&m_UrbList, Context->Urb);
    if (Context->Irp) {
        IoFreeIrp(Context->Irp);
        Context->Irp = nullptr;
    }
    ExFreeToNPagedLookasideList(&m_ContextList, Context);
}

NTSTATUS CUSBStream::FreeUrbContexts() {
    RecycleUrbContexts(m_Contexts, m_Busy);
    return STATUS_SUCCESS;
}

// Sends the context's IRP down with its URB. The completion routine is registered for success,
// error and cancel, so it runs whatever the lower driver answers, and from the call onwards the
// context belongs to it.
NTSTATUS CUSBStream::SubmitUrb(IUSBDevice* Usb, UrbContext* Context,
                               PIO_COMPLETION_ROUTINE Completion) {
    PIRP irp = Context->Irp;
    // The first location is the stream's own; the next one is the bus driver's.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Context->Urb;
    next->Parameters.Others.Argument2 = nullptr;
    IoSetCompletionRoutine(irp, Completion, Context, TRUE, TRUE, TRUE);
    // Counted before the call, because the completion can run before CallLowerDriver returns and
    // would otherwise drop the count below zero.
    if (InterlockedIncrement(&m_PendingUrbs) == 1)
        KeClearEvent(&m_DrainEvent);
    return Usb->CallLowerDriver(irp);
}

// Prepares the common part of an isochronous URB; the packet offsets and the buffer length stay
// zero for the caller to fill in. With 8 packets per millisecond and 10 frames per URB it
// describes 80 packets. OpenStreamCommon sized the lookaside entries by the same product, so the
// cleared length fits.
struct _URB_ISOCH_TRANSFER& CUSBStream::BeginIsoUrb(UrbContext* Context, ULONG TransferFlags) {
    const ULONG packets = m_PacketsPerMs * m_FramesPerUrb;
    const ULONG urbLength = IsoUrbSize(packets);
    RtlZeroMemory(Context->Urb, urbLength);
    auto& iso = Context->Urb->UrbIsochronousTransfer;
    iso.Hdr.Length = USHORT(urbLength);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = DataPipeHandle();
    // Without explicit start frames the bus driver chooses the next free frame; with them
    // SendIsoUrb writes StartFrame before the URB goes out.
    iso.TransferFlags = TransferFlags | (m_ExplicitStartFrames ? 0 : USBD_START_ISO_TRANSFER_ASAP);
    iso.TransferBuffer = Context->Buffer;
    iso.NumberOfPackets = packets;
    return iso;
}

// Sends one URB. The lock keeps taking a context, numbering it and submitting it together, so URBs
// go down in the order of their start frames. It also raises to DISPATCH_LEVEL, so BeforeIsoUrb
// and FillIsoUrb must neither wait nor touch paged memory.
NTSTATUS CUSBStream::SendIsoUrb() {
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    IUSBDevice* usb = GetUsbDevice();
    if (!usb) {
        KeReleaseSpinLock(&m_SendLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    // Nothing goes while the device is gone or the stream does not run, which is no error.
    NTSTATUS status = STATUS_SUCCESS;
    if (!IsDeviceGone() && GetState() == kRunning) {
        const NTSTATUS before = BeforeIsoUrb(usb);
        UrbContext* context = nullptr;
        if (before == STATUS_DEVICE_NOT_CONNECTED || before == STATUS_NO_SUCH_DEVICE) {
            status = before;  // the device went with the class's request: no data after it
        } else if (!(context = AcquireUrbContext())) {
            // No free context is the normal end of a burst: SendUrbs turns this status into
            // success and the worker's loop stops on it.
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            status = FillIsoUrb(context);
            if (!NT_SUCCESS(status)) {
                // Only a context that was not submitted is returned here. After SubmitUrb the
                // completion has charge of it, even when the submit reports an error.
                ReleaseUrbContext(context);
            } else {
                auto& iso = context->Urb->UrbIsochronousTransfer;
                if (m_ExplicitStartFrames) {
                    // Each URB starts where the previous one ends: from frame 1002 with 10 frames
                    // per URB the starts are 1002, 1012 and 1022.
                    iso.StartFrame = m_NextStartFrame;
                    m_NextStartFrame += m_FramesPerUrb;
                }
                status = SubmitUrb(usb, context);
            }
        }
    }
    usb->Release();
    KeReleaseSpinLock(&m_SendLock, irql);
    return status;
}

NTSTATUS CUSBStream::IoCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    auto* context = static_cast<UrbContext*>(Context);
    context->Stream->CompleteStreamUrb(DeviceObject, Irp, context);
    // Stops the I/O manager from working on the IRP any further. The IRP belongs to the context
    // and may already be freed or reused by now.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUSBStream::DropPending() {
    if (InterlockedDecrement(&m_PendingUrbs) == 0)
        KeSetEvent(&m_DrainEvent, 0, FALSE);
}

// Overwrites a waiting send request, since recovery comes first. The worker is woken only on the
// first request, so a row of failing URBs leads to one recovery.
void CUSBStream::RequestRecovery() {
    if (InterlockedExchange(&m_PumpRequest, kPumpRecover) != kPumpRecover)
        KeSetEvent(&m_WorkEvent, 8, FALSE);
}

NTSTATUS CUSBStream::SendStreamUrb() {
    return STATUS_NOT_IMPLEMENTED;
}

// A transfer counts as good only if both the IRP and the URB report success. Nothing is requested
// once the state has left running, which lets StopStream drain the stream without new URBs
// following.
NTSTATUS CUSBStream::CompleteStreamUrb(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
    if (GetState() == kRunning) {
        const bool ok =
            NT_SUCCESS(Irp->IoStatus.Status) && USBD_SUCCESS(Context->Urb->UrbHeader.Status);
        if (ok) {
            // Replaces an empty request only: a pending recovery is not downgraded to a send, and
            // a send already waiting needs no second wake-up.
            if (InterlockedCompareExchange(&m_PumpRequest, kPumpSend, kPumpNone) == kPumpNone)
                KeSetEvent(&m_WorkEvent, 8, FALSE);
        } else {
            RequestRecovery();
        }
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_PoolLock, &irql);
    InterlockedExchangePointer(&m_Busy[Context->Index], nullptr);
    KeReleaseSpinLock(&m_PoolLock, irql);
    RecycleUrbBuffers(Context);
    // Last: once drained, the stream may free its lookaside lists.
    DropPending();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------------------------
// Open, close, start, stop.

NTSTATUS CUSBStream::OpenStream(CUsbStreamClient*, PULONG) {
    return STATUS_UNSUCCESSFUL;
}

// Releases whatever an open has built so far, so it serves a failed open as well as a close. The
// contexts go first because their parts return to the lookaside lists, which are deleted next.
void CUSBStream::FreeStreamResources() {
    FreeUrbContexts();
    if (m_ListsMade) {
        ExDeleteNPagedLookasideList(&m_UrbList);
        ExDeleteNPagedLookasideList(&m_BufferList);
        ExDeleteNPagedLookasideList(&m_ContextList);
        m_ListsMade = false;
    }
    if (m_CaptureRing) {
        ExFreePoolWithTag(m_CaptureRing, m_CaptureRingTag);
        m_CaptureRing = nullptr;
    }
    if (m_InterfaceInfo) {
        ExFreePoolWithTag(m_InterfaceInfo, USB_INTERFACE_INFO_TAG);
        m_InterfaceInfo = nullptr;
    }
    m_HasDataPipe = false;
}

// Checks the format, claims the stream, builds the buffers and selects the setting last, so the
// bus's time is not taken until everything else is in place. StartFrame receives the current frame
// number, from which the caller can work out the frame for StartStream.
NTSTATUS CUSBStream::OpenStreamCommon(CUsbStreamClient* Client, PULONG StartFrame, ULONG RingTag) {
    if (!Client || !StartFrame)
        return STATUS_INVALID_PARAMETER;
    m_StreamMutex.Lock();
    WAVEFORMATEXTENSIBLE format = Client->Format;
    NTSTATUS status = FindFormat(&format.Format);
    ULONG alternate = 0;
    if (NT_SUCCESS(status))
        status = FindAlternateSetting(&format.Format, &alternate);
    const ULONG block = format.Format.nBlockAlign;
    if (NT_SUCCESS(status) && (block == 0 || format.Format.nSamplesPerSec == 0))
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        m_StreamMutex.Unlock();
        return status;
    }
    // Only a closed stream opens; an open or running one stays exactly as it is.
    if (InterlockedCompareExchange(&m_State, kOpen, kClosed) != kClosed) {
        m_StreamMutex.Unlock();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG packets = GetPacketsPerMillisecond(alternate);
    if (packets != 0 && !PacketsHoldTheRate(format.Format, alternate, packets)) {
        // The state was claimed above, so each failure from here on has to set it back to closed
        // or the stream could not be opened again.
        InterlockedExchange(&m_State, kClosed);
        m_StreamMutex.Unlock();
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    m_FramesPerUrb = Client->Period;
    m_UrbCount = Client->UrbCount;
    // Rounded up to whole frames so that a frame never wraps around the ring's end. 44100 Hz with
    // 4-byte frames has 176400 bytes per second, which gives 7056 bytes or 1764 frames.
    ULONG ringSize = format.Format.nAvgBytesPerSec / 25;  // 40 ms
    ringSize = (ringSize + block - 1) / block * block;
    m_PacketsPerMs = packets;
    if (packets != 0) {
        PrepareGeometry(format);
        m_TransferBufferSize = TransferBufferSize(format);
    }
    if (packets == 0) {
        status = STATUS_UNSUCCESSFUL;  // no USB side to stream on
    } else if (m_TransferBufferSize == 0) {
        // An endpoint whose packets cannot hold one frame of the format.
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    } else {
        m_UrbSize = IsoUrbSize(packets * m_FramesPerUrb);
        ExInitializeNPagedLookasideList(&m_UrbList, nullptr, nullptr, 0, m_UrbSize,
                                        USB_LOOKASIDE_TAG, 0);
        ExInitializeNPagedLookasideList(&m_BufferList, nullptr, nullptr, 0, m_TransferBufferSize,
                                        USB_LOOKASIDE_TAG, 0);
        ExInitializeNPagedLookasideList(&m_ContextList, nullptr, nullptr, 0, sizeof(UrbContext),
                                        USB_LOOKASIDE_TAG, 0);
        m_ListsMade = true;
        status = AllocateUrbContexts(m_Contexts, m_Busy);
    }
    if (NT_SUCCESS(status)) {
        m_CaptureRingTag = RingTag;
        m_CaptureRingSize = ringSize;
        m_CaptureRing = static_cast<PUCHAR>(
            ExAllocatePoolWithTag(NonPagedPool, ringSize ? ringSize : block, RingTag));
        if (!m_CaptureRing)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Runs while the interface still has its old setting, for steps that must come before the new
    // one is selected.
    if (NT_SUCCESS(status))
        status = BeforeSelection(format);
    if (NT_SUCCESS(status))
        status = SelectAlternateSetting(alternate, Client);
    if (!NT_SUCCESS(status)) {
        FreeStreamResources();
        InterlockedExchange(&m_State, kClosed);
        m_StreamMutex.Unlock();
        return status;
    }
    ResetCounters();
    m_RingRead = m_RingWrite = 0;
    // Nothing is in flight on a stream just opened, so the drain event is set; a StopStream or
    // failed start would otherwise wait for a completion that does not come.
    InterlockedExchange(&m_PendingUrbs, 0);
    KeSetEvent(&m_DrainEvent, 0, FALSE);
    *StartFrame = GetCurrentFrame();
    m_StreamMutex.Unlock();
    return status;
}

// Asks for an open stream; a running one has to be stopped first so that no URB is still using the
// pool. The resources are freed even if the zero-bandwidth selection fails, and its error is
// reported afterwards.
NTSTATUS CUSBStream::CloseStream() {
    m_StreamMutex.Lock();
    if (GetState() != kOpen) {
        m_StreamMutex.Unlock();
        return STATUS_INVALID_PARAMETER;
    }
    const NTSTATUS zero = SelectAlternateSetting(0, nullptr);
    FreeUrbContexts();
    InterlockedExchange(&m_State, kClosed);
    FreeStreamResources();
    m_StreamMutex.Unlock();
    // A device that is gone has no bandwidth to give back.
    return !NT_SUCCESS(zero) && !IsDeviceGone() ? zero : STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StartStream(ULONG StartFrame, BOOLEAN ExplicitStartFrames) {
    m_StreamMutex.Lock();
    if (GetState() != kOpen) {
        m_StreamMutex.Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    // A request or wake-up left from an earlier run is cleared before the state changes, so the
    // worker does not act on it in this run.
    m_NextStartFrame = StartFrame;
    m_ExplicitStartFrames = ExplicitStartFrames;
    InterlockedExchange(&m_PumpRequest, kPumpNone);
    KeClearEvent(&m_WorkEvent);
    // The state has to be running before the first send, because SendIsoUrb skips the work in any
    // other state and still reports success.
    InterlockedExchange(&m_State, kRunning);
    const NTSTATUS status = SendUrbs();
    if (!NT_SUCCESS(status)) {
        // Some URBs may have gone out before the one that failed. They are waited for, so an open
        // stream has none in flight.
        KeWaitForSingleObject(&m_DrainEvent, Executive, KernelMode, FALSE, nullptr);
        InterlockedExchange(&m_State, kOpen);
    }
    m_StreamMutex.Unlock();
    return status;
}

NTSTATUS CUSBStream::StopStream() {
    m_StreamMutex.Lock();
    if (GetState() != kRunning) {
        m_StreamMutex.Unlock();
        return STATUS_UNSUCCESSFUL;
    }
    // The state changes before the wait: from then on SendIsoUrb sends nothing and completions ask
    // for nothing, so the pending count can only fall. The wait holds m_StreamMutex, so a
    // completion routine must never take that mutex.
    InterlockedExchange(&m_State, kOpen);
    KeWaitForSingleObject(&m_DrainEvent, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (m_ProcessingList) {
        PointerListNode* position = m_ProcessingList->GetHeadPosition();
        PVOID payload = nullptr;
        // The processing objects forget the stopped run's data here; the first one that fails ends
        // the loop and gives the return value.
        while (NT_SUCCESS(status) && m_ProcessingList->GetNext(&position, &payload))
            status = static_cast<ISoftwareProcessing*>(payload)->Reset();
    }
    m_StreamMutex.Unlock();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Recovery and the worker thread.

NTSTATUS CUSBStream::SendUrbs() {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < m_UrbCount; ++i) {
        status = SendStreamUrb();
        if (status == STATUS_BUFFER_TOO_SMALL)
            return STATUS_SUCCESS;  // every context is already in flight
        if (!NT_SUCCESS(status))
            break;
    }
    return status;
}

// Selects the active client's setting again and starts sending from scratch. It expects the stream
// drained and m_StreamMutex held, as in the worker's recovery, because it resets the pending count
// outright.
NTSTATUS CUSBStream::RestartWith(bool ResetClassCounters) {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    ULONG alternate = 0;
    NTSTATUS status = m_ActiveClient
                          ? FindAlternateSetting(&m_ActiveClient->Format.Format, &alternate)
                          : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = SelectAlternateSetting(alternate, m_ActiveClient);
    if (!NT_SUCCESS(status)) {
        usb->Release();
        return status;
    }
    if (ResetClassCounters)
        ResetCounters();
    m_RingRead = m_RingWrite = 0;
    InterlockedExchange(&m_PendingUrbs, 0);
    // Old wake-ups and requests are cleared before the first send, since completions of the new
    // URBs may set them again at once.
    KeClearEvent(&m_WorkEvent);
    ULONG frame = 0;
    usb->GetCurrentFrameNumber(&frame);
    usb->Release();
    // The first URB is placed two frames ahead, so its frame has not already passed when the
    // request reaches the bus driver. The value is used only with explicit start frames.
    m_NextStartFrame = frame + 2;
    InterlockedExchange(&m_PumpRequest, kPumpNone);
    return SendUrbs();
}

NTSTATUS CUSBStream::RestartStreaming() {
    return RestartWith(false);
}

// Drains the pipe, checks that the device is still there, puts the interface at zero bandwidth and
// restarts the stream. Outcome is written first, so the caller can rely on it on every return;
// Gone also stands for a missing USB interface or a failed wait.
NTSTATUS CUSBStream::RecoverWith(Recovery* Outcome) {
    *Outcome = Recovery::Gone;
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = KeWaitForSingleObject(&m_DrainEvent, Executive, KernelMode, FALSE, nullptr);
    // The request stays at recover during the drain, so other failing URBs do not wake the worker
    // again. It is cleared once they are all back.
    InterlockedExchange(&m_PumpRequest, kPumpNone);
    if (!NT_SUCCESS(status)) {
        usb->Release();
        return status;
    }
    // A nonzero answer is taken as the device being gone, whatever the method's name suggests.
    const BOOLEAN gone = usb->CheckPortConnected();
    InterlockedExchange(&m_DeviceGone, gone ? TRUE : FALSE);
    if (gone) {
        usb->Release();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    status = STATUS_UNSUCCESSFUL;
    for (ULONG tries = 0; tries < kRecoverySelections; ++tries) {
        LARGE_INTEGER delay;
        // A negative due time is relative to now. The delay comes before each attempt, the first
        // one included.
        delay.QuadPart = -kRecoveryDelay;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        // The recovery holds the stream while it waits: a device pulled out meanwhile ends it,
        // so that the removal, which waits for the stream, is not held up for the attempts left.
        if (usb->CheckPortConnected()) {
            InterlockedExchange(&m_DeviceGone, TRUE);
            usb->Release();
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        status = SelectZeroBandwidthSetting();
        if (NT_SUCCESS(status))
            break;
    }
    if (!NT_SUCCESS(status)) {
        // The device no longer takes requests on its interface: it is made to enumerate anew.
        usb->CyclePort();
        *Outcome = Recovery::CycledAfterSelections;
    } else {
        // The client is told before the restart, so listeners learn of the break ahead of the
        // first new transfer.
        NotifyClientChange(m_ActiveClient, true);
        status = RestartStreaming();
        *Outcome = Recovery::Restarted;
        if (!NT_SUCCESS(status)) {
            usb->CyclePort();
            *Outcome = Recovery::CycledAfterRestart;
        }
    }
    usb->Release();
    return status;
}

// Adds debug output around RecoverWith and passes its status on; the worker uses
// STATUS_DEVICE_NOT_CONNECTED to end itself.
NTSTATUS CUSBStream::RecoverFromError() {
    static const char kName[] = "CUSBStream::RecoverFromError";
    DbgPrint("Enter %s\n", kName);
    Recovery outcome;
    const NTSTATUS status = RecoverWith(&outcome);
    switch (outcome) {
        case Recovery::Gone:
            break;
        case Recovery::CycledAfterSelections:
            DbgPrint("%s Capture ReCyclicPort lCount == %d\n", kName, int(kRecoverySelections));
            break;
        case Recovery::Restarted:
        case Recovery::CycledAfterRestart:
            DbgPrint("%s Capture RecoverStart = %x\n", kName, unsigned(status));
            if (outcome == Recovery::CycledAfterRestart)
                DbgPrint("%s Capture ReCyclicPort\n", kName);
            break;
    }
    DbgPrint("Leave %s ntStatus = %x\n", kName, unsigned(status));
    return status;
}

VOID CUSBStream::ThreadStart(PVOID Context) {
    // Through the table, so that a class's own worker runs.
    static_cast<IUsbAudioStream*>(static_cast<CUSBStream*>(Context))->WorkerThread();
}

// Waits for work or exit and handles one request per pass with the mutex held. If both events are
// set the wait reports the work event first, and the exit event, which stays set, is seen on the
// next pass.
VOID CUSBStream::WorkerThread() {
    KeSetEvent(&m_WorkerEnteredEvent, 0, FALSE);
    for (;;) {
        PVOID events[2] = {&m_WorkEvent, &m_ExitEvent};
        KWAIT_BLOCK blocks[2];
        const NTSTATUS woken = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode,
                                                        FALSE, nullptr, blocks);
        m_StreamMutex.Lock();
        // The state is read under the mutex, as the stream may have been stopped between the
        // wake-up and the lock; the wake-up is then dropped.
        if (woken == STATUS_WAIT_0 && GetState() == kRunning) {
            // Takes a send request and clears it in one step. A recovery request is left standing
            // for RecoverWith to clear after the drain.
            const LONG request = InterlockedCompareExchange(&m_PumpRequest, kPumpNone, kPumpSend);
            if (request == kPumpSend) {
                // A gone device makes every send a quiet success: that ends the loop too.
                while (GetState() == kRunning && !IsDeviceGone() && NT_SUCCESS(SendStreamUrb())) {
                }
            } else if (request == kPumpRecover) {
                // With the device gone there is nothing left to pump, so the worker sets its own
                // exit event and leaves on the next pass.
                if (RecoverFromError() == STATUS_DEVICE_NOT_CONNECTED)
                    KeSetEvent(&m_ExitEvent, 0, FALSE);
            }
        }
        m_StreamMutex.Unlock();
        if (woken != STATUS_WAIT_0) {
            // Signalled after the mutex is released, as the last use of the stream by this thread.
            KeSetEvent(&m_ThreadDoneEvent, 0, FALSE);
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Notifications and content protection.

void CUSBStream::Notify(CyclicControlNotification* Record) {
    // The record lives on the sender's stack and the callbacks run inside this call, so a listener
    // must copy what it wants to keep.
    if (m_StreamCallback)
        ExNotifyCallback(m_StreamCallback, Record, nullptr);
}

void CUSBStream::NotifyClientChange(CUsbStreamClient* Client, bool Restarted) {
    if (!Client)
        return;
    CyclicControlNotification record{};
    record.Client = Client;
    record.Kind = kNotifyClientChange;
    // Period and restart flag share one word, so a listener has to mask the flag off before it
    // uses the period.
    record.Payload.Value.Low = Client->Period | (Restarted ? kPeriodStreamRestarted : 0);
    record.Payload.Value.High = Client->UrbCount;
    Notify(&record);
}

void CUSBStream::NotifyTransferDone(ULONG Bytes) {
    CyclicControlNotification record{};
    record.Client = m_ActiveClient;
    record.Kind = kNotifyTransferDone;
    record.Payload.Value.Low = Bytes;
    Notify(&record);
}

// Passes the content's protection on to the device object below, with the data pipe's handle
// naming the stream's destination. The handle is null until a setting with a data pipe is
// selected, so the call belongs after the open.
NTSTATUS CUSBStream::SetContentId(ULONG ContentId, PVOID) {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    DRMFORWARD forward{};
    forward.Flags = 0;
    forward.DeviceObject = usb->GetLowerDeviceObject();
    forward.FileObject = static_cast<PFILE_OBJECT>(DataPipeHandle());
    forward.Context = DataPipeHandle();
    usb->Release();
    return PcForwardContentToDeviceObject(ContentId, nullptr, &forward);
}
