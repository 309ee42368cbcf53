// The class 1.0 function's status interrupt: the thread that keeps a transfer pending on the
// AudioControl interface's status pipe and turns each status word into a unit refresh.
#include "driver/adapter/functions/usb_audio10_function.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/pointer_list.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/thread.h"
#include "platform/usb/usbd.h"

namespace {

constexpr UCHAR kStatusWordBytes = 2;
// The status pipe's packets are two bytes; the buffer is larger so that a device that sends more
// is seen doing so (and ignored) instead of having its message cut to a plausible word.
constexpr ULONG kStatusBufferBytes = 8;
constexpr UCHAR kOriginatorMask = 0x0F;
constexpr UCHAR kOriginatorAudioControl = 0;
constexpr KPRIORITY kInterruptThreadPriority = 16;
// More endpoints than an interface can have is a broken descriptor.
constexpr UCHAR kMaxInterfaceEndpoints = 30;

// The adapter's USB face, referenced (null when it does not answer).
IUSBDevice* UsbDeviceOf(IAudioHal* hal) {
    PVOID face = nullptr;
    return NT_SUCCESS(hal->QueryInterface(IID_IUSBDevice, &face)) ? static_cast<IUSBDevice*>(face)
                                                                  : nullptr;
}

NTSTATUS SignalUrbDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CUSBAudio10Function::SelectControlInterface(IUSBDevice* Usb) {
    PUSB_CONFIGURATION_DESCRIPTOR cd = Usb->GetConfigurationDescriptor();
    PUSB_INTERFACE_DESCRIPTOR id =
        cd ? USBD_ParseConfigurationDescriptorEx(cd, cd, m_ControlInterfaceNumber, 0,
                                                 USB_DEVICE_CLASS_AUDIO, 1, -1)
           : nullptr;
    if (!id || id->bNumEndpoints == 0)
        return STATUS_SUCCESS;
    if (id->bNumEndpoints > kMaxInterfaceEndpoints)
        return STATUS_INVALID_PARAMETER;
    const USHORT size = GET_SELECT_INTERFACE_REQUEST_SIZE(id->bNumEndpoints);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, UAC1_FUNCTION_TAG));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    UsbBuildSelectInterfaceRequest(urb, size, Usb->GetConfigurationHandle(),
                                   m_ControlInterfaceNumber, 0);
    NTSTATUS status = Usb->SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        auto& request = *reinterpret_cast<struct _URB_SELECT_INTERFACE*>(urb);
        const USHORT length = request.Interface.Length;
        const USHORT header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        // The bus writes the record back; its length must stay inside what was sent.
        if (length < header || length > size - offsetof(struct _URB_SELECT_INTERFACE, Interface)) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            m_InterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(
                ExAllocatePoolWithTag(NonPagedPool, length, UAC1_FUNCTION_TAG));
            if (m_InterfaceInfo)
                RtlCopyMemory(m_InterfaceInfo, &request.Interface, length);
            else
                status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    ExFreePoolWithTag(urb, UAC1_FUNCTION_TAG);
    return status;
}

ULONG CUSBAudio10Function::ControlPipeCount() const {
    if (!m_InterfaceInfo)
        return 0;
    const ULONG room = (m_InterfaceInfo->Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) /
                       sizeof(USBD_PIPE_INFORMATION);
    return m_InterfaceInfo->NumberOfPipes < room ? m_InterfaceInfo->NumberOfPipes : room;
}

void CUSBAudio10Function::FreeControlInterfaceInfo() {
    if (m_InterfaceInfo) {
        ExFreePoolWithTag(m_InterfaceInfo, UAC1_FUNCTION_TAG);
        m_InterfaceInfo = nullptr;
    }
}

NTSTATUS CUSBAudio10Function::FindStatusPipe(IUSBDevice* Usb) {
    const NTSTATUS status = SelectControlInterface(Usb);
    if (!m_InterfaceInfo)
        return status;
    const ULONG pipes = ControlPipeCount();
    for (ULONG p = 0; p < pipes; ++p) {
        const USBD_PIPE_INFORMATION& pipe = m_InterfaceInfo->Pipes[p];
        if (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) &&
            pipe.PipeType == UsbdPipeTypeInterrupt && pipe.MaximumPacketSize == kStatusWordBytes) {
            m_StatusPipeIndex = UCHAR(p);
            return STATUS_SUCCESS;
        }
    }
    FreeControlInterfaceInfo();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudio10Function::StartInterruptThread() {
    // The device's start and its first D0 both start the thread; one is enough.
    if (m_StatusPipeIndex != kNoStatusPipe)
        return STATUS_SUCCESS;
    IUSBDevice* usb = UsbDeviceOf(this);
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = FindStatusPipe(usb);
    usb->Release();
    if (!NT_SUCCESS(status) || m_StatusPipeIndex == kNoStatusPipe)
        return status;

    KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_DoneEvent, NotificationEvent, FALSE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                  &CUSBAudio10Function::InterruptThread, this);
    if (NT_SUCCESS(status)) {
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                           &m_InterruptThread, nullptr);
        if (NT_SUCCESS(status))
            KeSetPriorityThread(static_cast<PKTHREAD>(m_InterruptThread), kInterruptThreadPriority);
        else
            // The thread runs without a handle to wait for it: let it go and wait for its end.
            KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
        ZwClose(handle);
        if (!NT_SUCCESS(status))
            KeWaitForSingleObject(&m_DoneEvent, Executive, KernelMode, FALSE, nullptr);
    }
    if (!NT_SUCCESS(status)) {
        FreeControlInterfaceInfo();
        m_StatusPipeIndex = kNoStatusPipe;
    }
    return status;
}

NTSTATUS CUSBAudio10Function::StopInterruptThread() {
    if (m_StatusPipeIndex == kNoStatusPipe)
        return STATUS_SUCCESS;
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_DoneEvent, Executive, KernelMode, FALSE, nullptr);
    if (m_InterruptThread) {
        // Past its done event the thread only ends; waiting for that keeps it from outliving
        // the driver's code.
        KeWaitForSingleObject(m_InterruptThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(m_InterruptThread);
        m_InterruptThread = nullptr;
    }
    FreeControlInterfaceInfo();
    m_StatusPipeIndex = kNoStatusPipe;
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_DoneEvent);
    return STATUS_SUCCESS;
}

VOID CUSBAudio10Function::InterruptThread(PVOID Context) {
    auto* self = static_cast<CUSBAudio10Function*>(Context);
    if (IUSBDevice* usb = UsbDeviceOf(self)) {
        self->RunInterrupt(usb);
        usb->Release();
    }
    KeSetEvent(&self->m_DoneEvent, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void CUSBAudio10Function::RunInterrupt(IUSBDevice* Usb) {
    PIRP irp = Usb->AllocateIrp();
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), UAC1_FUNCTION_TAG));
    if (irp && urb)
        RunInterruptLoop(Usb, irp, urb);
    if (urb)
        ExFreePoolWithTag(urb, UAC1_FUNCTION_TAG);
    if (irp)
        Usb->FreeIrp(irp);
}

void CUSBAudio10Function::RunInterruptLoop(IUSBDevice* Usb, PIRP Irp, PURB Urb) {
    // Signalled whenever the request is not with the bus, so the exit wait never hangs.
    KEVENT urbDone;
    KeInitializeEvent(&urbDone, NotificationEvent, TRUE);
    UCHAR buffer[kStatusBufferBytes] = {};
    const USBD_PIPE_HANDLE pipe = m_InterfaceInfo->Pipes[m_StatusPipeIndex].PipeHandle;

    auto submit = [&]() {
        RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        UsbBuildInterruptOrBulkTransferRequest(
            Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
            sizeof(buffer), USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = Urb;
        IoSetCompletionRoutine(Irp, &SignalUrbDone, &urbDone, TRUE, TRUE, TRUE);
        KeClearEvent(&urbDone);
        return Usb->CallLowerDriver(Irp);
    };

    NTSTATUS status = submit();
    if (NT_SUCCESS(status)) {
        // What changed while nobody listened: every unit reads its state once.
        PointerListNode* position = m_Units ? m_Units->GetHeadPosition() : nullptr;
        PVOID payload = nullptr;
        while (m_Units && m_Units->GetNext(&position, &payload))
            HandleEntityChange(static_cast<CUnit*>(payload)->GetId());
    }
    while (NT_SUCCESS(status)) {
        PVOID objects[2] = {&urbDone, &m_StopEvent};
        KWAIT_BLOCK blocks[2];
        const NTSTATUS woke = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode,
                                                       FALSE, nullptr, blocks);
        if (woke != STATUS_WAIT_0) {
            IoCancelIrp(Irp);
            break;
        }
        // A stalled or failed status pipe is not polled again until the next D0.
        if (!NT_SUCCESS(Irp->IoStatus.Status)) {
            DbgPrint("CUSBAudio10Function::InterruptThread status transfer failed %x\n",
                     Irp->IoStatus.Status);
            break;
        }
        const ULONG received = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        if (received != kStatusWordBytes)
            DbgPrint("CUSBAudio10Function::InterruptThread ignored a %u-byte status message\n",
                     received);
        else if ((buffer[0] & kOriginatorMask) == kOriginatorAudioControl) {
            AdoptDeviceChange(buffer[1]);
            HandleEntityChange(buffer[1]);
        }
        IoReuseIrp(Irp, STATUS_NOT_SUPPORTED);
        status = submit();
    }
    KeWaitForSingleObject(&urbDone, Executive, KernelMode, FALSE, nullptr);
}

void CUSBAudio10Function::AdoptDeviceChange(ULONG EntityId) {
    CUnit* unit = nullptr;
    if (!NT_SUCCESS(FindUnit(EntityId, &unit)))
        return;
    // Terminals refresh their jacks as they report; a unit's controls (a volume or mute changed
    // on the headset) are read into the nodes here, so that whoever the change is reported to
    // reads the new value rather than the one the driver last wrote.
    const ULONG type = unit->GetType();
    if (type == kAcInputTerminal || type == kAcOutputTerminal)
        return;
    for (ULONG i = 0; i < unit->NodeCount(); ++i)
        unit->NodeAt(i)->SaveState();
}

NTSTATUS CUSBAudio10Function::HandleEntityChange(ULONG EntityId) {
    CUnit* unit = nullptr;
    NTSTATUS status = FindUnit(EntityId, &unit);
    if (!NT_SUCCESS(status)) {
        DbgPrint("CUSBAudio10Function::HandleEntityChange no unit %u\n", EntityId);
        return status;
    }
    const ULONG type = unit->GetType();
    ULONG node = 0;
    status = unit->ReadStatusChange(0, 0, &node);
    if (type == kAcInputTerminal || type == kAcOutputTerminal) {
        if (!NT_SUCCESS(status))
            return status;
        // An endpoint registers only while one of its terminals reports a connected jack, so a
        // pass over every endpoint adds the filters of plugged jacks and removes the others.
        const ULONG count = GetEndpointCount();
        for (ULONG i = 0; i < count; ++i) {
            IStreamEngine* endpoint = nullptr;
            status = GetEndpoint(i, &endpoint);
            if (NT_SUCCESS(status))
                status = endpoint->RegisterSubdevice(GetDeviceObject(), nullptr,
                                                     static_cast<IAudioHal*>(this));
            if (!NT_SUCCESS(status))
                return status;
        }
        return STATUS_SUCCESS;
    }
    if (NT_SUCCESS(status)) {
        NotifyControlChange(GetCallbackObject(), node);
        return STATUS_SUCCESS;
    }
    // A class 1.0 status word does not say which control of the unit changed: a unit with
    // several controls (volume and mute of a feature unit) reports each of its nodes, so a
    // change made on the headset reaches the system either way.
    const ULONG nodes = unit->NodeCount();
    for (ULONG i = 0; i < nodes; ++i)
        NotifyControlChange(GetCallbackObject(), unit->NodeAt(i)->GetId());
    return nodes ? STATUS_SUCCESS : status;
}
