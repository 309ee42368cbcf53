// The class 2.0 function's status interrupt: the thread that keeps a transfer pending on the
// AudioControl interface's 6-byte status pipe (and a bulk-IN transfer on its data pipe, whose data
// is not used) and turns each class-specific CUR message of the interface into a refresh of the
// entity and control it names.
#include "driver/adapter/functions/usb_audio20_function.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/sync.h"
#include "platform/usb/usbd.h"

namespace {

constexpr USHORT kStatusMessageBytes = 6;
// The status buffer is larger than a message, so that a device that sends more is seen doing so
// (and ignored) instead of having its message cut to a plausible one.
constexpr ULONG kStatusBufferBytes = 16;
constexpr ULONG kConnectorSelector = 2;

NTSTATUS SignalUrbDone(PDEVICE_OBJECT, PIRP, PVOID Context) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One transfer the thread keeps pending: its request, URB, buffer and the event its completion
// sets. The event is signalled whenever the request is not with the bus.
struct PendingTransfer {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    PUCHAR buffer = nullptr;
    ULONG length = 0;
    USBD_PIPE_HANDLE pipe = nullptr;
    KEVENT done;

    bool Allocate(IUSBDevice* usb, ULONG bytes) {
        KeInitializeEvent(&done, NotificationEvent, TRUE);
        irp = usb->AllocateIrp();
        urb = static_cast<PURB>(ExAllocatePoolWithTag(
            NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), UAC2_FUNCTION_TAG));
        buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, UAC2_FUNCTION_TAG));
        length = bytes;
        return irp && urb && buffer;
    }
    void Free(IUSBDevice* usb) {
        if (buffer)
            ExFreePoolWithTag(buffer, UAC2_FUNCTION_TAG);
        if (urb)
            ExFreePoolWithTag(urb, UAC2_FUNCTION_TAG);
        if (irp)
            usb->FreeIrp(irp);
        irp = nullptr;
        urb = nullptr;
        buffer = nullptr;
    }
    NTSTATUS Submit(IUSBDevice* usb) {
        RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
        UsbBuildInterruptOrBulkTransferRequest(
            urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr, length,
            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
        IoSetCompletionRoutine(irp, &SignalUrbDone, &done, TRUE, TRUE, TRUE);
        KeClearEvent(&done);
        const NTSTATUS status = usb->CallLowerDriver(irp);
        if (!NT_SUCCESS(status))
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        return status;
    }
    NTSTATUS Resubmit(IUSBDevice* usb) {
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        return Submit(usb);
    }
};

}  // namespace

NTSTATUS CUSBAudio20Function::FindStatusPipe(IUSBDevice* Usb) {
    const NTSTATUS status = SelectControlInterface(Usb);
    if (!m_InterfaceInfo)
        return status;
    // Over the IN pipes: the first interrupt pipe of 6-byte packets is the status pipe, the first
    // bulk pipe the data pipe; a second pipe of either kind ends the search.
    const ULONG pipes = ControlPipeCount();
    for (ULONG p = 0; p < pipes; ++p) {
        const USBD_PIPE_INFORMATION& pipe = m_InterfaceInfo->Pipes[p];
        if (!USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress))
            continue;
        if (pipe.PipeType == UsbdPipeTypeInterrupt &&
            pipe.MaximumPacketSize == kStatusMessageBytes) {
            if (m_StatusPipeIndex != kNoStatusPipe)
                break;
            m_StatusPipeIndex = UCHAR(p);
        } else if (pipe.PipeType == UsbdPipeTypeBulk) {
            if (m_DataPipeIndex != kNoDataPipe)
                break;
            m_DataPipeIndex = UCHAR(p);
        }
    }
    // Without a status pipe there is no thread, and the data pipe is not read either.
    if (m_StatusPipeIndex == kNoStatusPipe) {
        m_DataPipeIndex = kNoDataPipe;
        FreeControlInterfaceInfo();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudio20Function::StopInterruptThread() {
    const NTSTATUS status = CUSBAudio10Function::StopInterruptThread();
    m_DataPipeIndex = kNoDataPipe;
    return status;
}

void CUSBAudio20Function::RunInterrupt(IUSBDevice* Usb) {
    PendingTransfer status;
    PendingTransfer data;
    const bool withData = m_DataPipeIndex != kNoDataPipe;
    bool ready = status.Allocate(Usb, kStatusBufferBytes);
    if (ready && withData)
        ready = data.Allocate(Usb, kDataTransferBytes);
    if (ready) {
        status.pipe = m_InterfaceInfo->Pipes[m_StatusPipeIndex].PipeHandle;
        if (withData)
            data.pipe = m_InterfaceInfo->Pipes[m_DataPipeIndex].PipeHandle;
        NTSTATUS result = withData ? data.Submit(Usb) : STATUS_SUCCESS;
        if (NT_SUCCESS(result))
            result = status.Submit(Usb);
        while (NT_SUCCESS(result)) {
            PVOID objects[3] = {&status.done, &m_StopEvent, &data.done};
            KWAIT_BLOCK blocks[3];
            const NTSTATUS woke = KeWaitForMultipleObjects(
                withData ? 3 : 2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, blocks);
            if (woke == STATUS_WAIT_1)
                break;
            if (woke == STATUS_WAIT_2) {
                // The data pipe's transfers are kept going; a failed one ends the thread.
                result = NT_SUCCESS(data.irp->IoStatus.Status) ? data.Resubmit(Usb)
                                                               : data.irp->IoStatus.Status;
                continue;
            }
            // A stalled or failed status pipe is not polled again until the next D0.
            if (!NT_SUCCESS(status.irp->IoStatus.Status)) {
                DbgPrint("CUSBAudio20Function::InterruptThread status transfer failed %x\n",
                         status.irp->IoStatus.Status);
                break;
            }
            InterruptMessage20 message;
            const ULONG received = status.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
            if (!DecodeInterruptMessage20(status.buffer, received, &message))
                DbgPrint("CUSBAudio20Function::InterruptThread ignored a %u-byte message\n",
                         received);
            else
                HandleMessage(message);
            result = status.Resubmit(Usb);
        }
        // Every request back from the bus before its buffers go.
        if (!KeReadStateEvent(&status.done))
            IoCancelIrp(status.irp);
        if (withData && !KeReadStateEvent(&data.done))
            IoCancelIrp(data.irp);
        KeWaitForSingleObject(&status.done, Executive, KernelMode, FALSE, nullptr);
        if (withData)
            KeWaitForSingleObject(&data.done, Executive, KernelMode, FALSE, nullptr);
    }
    status.Free(Usb);
    data.Free(Usb);
}

NTSTATUS CUSBAudio20Function::HandleMessage(const InterruptMessage20& Message) {
    // Vendor-specific and endpoint messages, other requests than CUR and other interfaces' are
    // not the function's.
    if (!IsEntityChange20(Message, GetControlInterfaceNumber()))
        return STATUS_SUCCESS;
    CUnit* unit = nullptr;
    NTSTATUS status = FindUnit(Message.entity, &unit);
    if (!NT_SUCCESS(status)) {
        DbgPrint("CUSBAudio20Function::HandleMessage no unit %u\n", Message.entity);
        return status;
    }
    const ULONG type = unit->GetType();
    ULONG node = ULONG(-1);
    status = unit->ReadStatusChange(Message.selector, Message.channel, &node);
    if (type == kAcInputTerminal || type == kAcOutputTerminal) {
        // A jack: an endpoint registers only while one of its terminals reports a connected
        // jack, so a pass over every endpoint adds the filters of plugged jacks and removes the
        // others. The terminal's other controls report nothing.
        if (Message.selector != kConnectorSelector)
            return status;
        for (ULONG i = 0; i < GetEndpointCount(); ++i) {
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
    // A control the unit has no node for is not reported.
    if (NT_SUCCESS(status) && node != ULONG(-1))
        NotifyControlChange(GetCallbackObject(), node);
    return status;
}
