// The adapter's power policy: device power changes, the timer resolution, and selective suspend
// through the hub's idle notification.
#include "driver/adapter/usb_adapter.h"

#include "platform/kernel/debug.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/work_queue.h"

namespace {

// Suspends the device when it is idle and brings it back. A periodic timer's DPC queues a work
// item, which sends the idle request down the stack; IdleCallback then asks for D3, and the
// request's completion asks for D0 and arms the timer again. idlePending admits one request at a
// time, while idleRequest and idleReferences settle who frees it. Three events stay signalled
// while nothing is outstanding, so that WakeDevice and StopPowerManagement can wait on them.
// InitPowerManagement must run before the rest.
constexpr ULONG kTimerResolution = 10000;  // 1 ms, in 100 ns units

// What the idle timer's DPC hands to its work item.
struct IdleWorkContext {
    // Freed by IdleWorkItem together with this context.
    PIO_WORKITEM item;
    // Borrowed without a reference; StopPowerManagement waits on workItemDoneEvent so that the
    // pointer stays good.
    CUSBAdapter* adapter;
};

// The request's status is ignored: the event says that the request ended, not that the device
// reached the state.
VOID SignalPowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK) {
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}

// Kernel timeouts are in 100 ns units, and a negative one counts from now: 10000 becomes -10000,
// which is 1 ms ahead.
LARGE_INTEGER Relative(LONGLONG ticks) {
    LARGE_INTEGER value;
    value.QuadPart = -ticks;
    return value;
}

}  // namespace

void CUSBAdapter::InitPowerManagement() {
    KeInitializeSpinLock(&idleLock);
    // The events start signalled because nothing is outstanding yet; a wait before the first
    // request returns at once.
    KeInitializeEvent(&idleDoneEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&powerUpEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&workItemDoneEvent, NotificationEvent, TRUE);
    KeInitializeTimerEx(&idleTimer, NotificationTimer);
    KeInitializeDpc(&idleDpc, &CUSBAdapter::IdleTimerDpc, this);
    ExSetTimerResolution(kTimerResolution, TRUE);
    // Pairs each raise of the resolution with one release, whether PowerChangeState or
    // StopPowerManagement does it.
    timerResolutionHeld = true;
}

void CUSBAdapter::ArmIdleTimer() {
    // Due time in 100 ns units, period in milliseconds: for a period of 1000 ms the first is
    // 10,000,000. Setting a timer that is already running restarts it.
    if (!ReadAcquire(&stopping))
        KeSetTimerEx(&idleTimer, Relative(kIdlePeriodMs * 10000), LONG(kIdlePeriodMs), &idleDpc);
}

// No timer, work item, idle request or power-up of ours may outlive the adapter.
void CUSBAdapter::StopPowerManagement() {
    // Set first, so that a completion arriving during the shutdown finds ArmIdleTimer doing
    // nothing.
    InterlockedExchange(&stopping, TRUE);
    KeCancelTimer(&idleTimer);
    // Cancelling the timer does not recall a DPC already queued. Once those have run, no new work
    // item can be counted, and the wait below covers the last one.
    KeFlushQueuedDpcs();
    KeWaitForSingleObject(&workItemDoneEvent, Executive, KernelMode, FALSE, nullptr);
    // Raised before CancelIdleRequest, which takes the request only when IsIdle() is false, and
    // held until the waits are over.
    InterlockedIncrement(&busyCount);
    CancelIdleRequest();
    KeWaitForSingleObject(&idleDoneEvent, Executive, KernelMode, FALSE, nullptr);
    // Must follow the wait for idleDoneEvent: the completion clears powerUpEvent before it signals
    // idleDoneEvent, so in this order a power-up it started is not missed.
    KeWaitForSingleObject(&powerUpEvent, Executive, KernelMode, FALSE, nullptr);
    InterlockedDecrement(&busyCount);
    if (timerResolutionHeld) {
        ExSetTimerResolution(0, FALSE);
        timerResolutionHeld = false;
    }
}

// Returns before the state has changed. The caller passes Done unsignalled and keeps it alive
// until it is set, which happens on failure too.
NTSTATUS CUSBAdapter::RequestDevicePower(DEVICE_POWER_STATE State, PKEVENT Done) {
    POWER_STATE state;
    state.DeviceState = State;
    const NTSTATUS status = PoRequestPowerIrp(m_PhysicalDeviceObject, IRP_MN_SET_POWER, state,
                                              &SignalPowerDone, Done, nullptr);
    // Without a request its completion never runs.
    if (status != STATUS_PENDING && !NT_SUCCESS(status))
        KeSetEvent(Done, IO_NO_INCREMENT, FALSE);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Device power changes.

void CUSBAdapter::PowerChangeState(POWER_STATE NewState) {
    const ULONG state = NewState.DeviceState;
    // Repeats are dropped, so the steps below run once per change.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    stateMutex.Lock();
    if (state != PowerDeviceD0) {
        // ASIO streaming stops with the device and restarts when it is back.
        AsioPowerDown();
        // A device that is gone has nothing to save.
        if (functionPower && !CheckPortConnected())
            functionPower->PowerChangeState(NewState);
        // Outside D0 nothing needs the streaming timers' 1 ms resolution.
        if (timerResolutionHeld) {
            ExSetTimerResolution(0, FALSE);
            timerResolutionHeld = false;
        }
    } else {
        // The function comes back first; AsioPowerUp runs after it and after m_PowerState says D0,
        // still under the mutex.
        if (functionPower)
            functionPower->PowerChangeState(NewState);
        if (!timerResolutionHeld) {
            ExSetTimerResolution(kTimerResolution, TRUE);
            timerResolutionHeld = true;
        }
    }
    m_PowerState = state;
    if (state == PowerDeviceD0)
        AsioPowerUp();
    stateMutex.Unlock();
}

// ---------------------------------------------------------------------------------------------
// Selective suspend.

VOID CUSBAdapter::IdleTimerDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* self = static_cast<CUSBAdapter*>(Context);
    // A DPC runs at DISPATCH_LEVEL, hence nonpaged pool. A failed allocation costs one period
    // only, as the timer fires again.
    auto* work = static_cast<IdleWorkContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IdleWorkContext), USB_ADAPTER_URB_TAG));
    if (!work)
        return;
    // Counted before the item is queued; otherwise the item could finish and count down first.
    if (InterlockedIncrement(&self->workItemsQueued) == 1)
        KeClearEvent(&self->workItemDoneEvent);
    work->adapter = self;
    work->item = self->IsIdle() ? IoAllocateWorkItem(self->m_FunctionalDeviceObject) : nullptr;
    if (work->item) {
        IoQueueWorkItem(work->item, &CUSBAdapter::IdleWorkItem, DelayedWorkQueue, work);
        return;
    }
    // Reached when the adapter is busy or no work item could be had: the count is taken back here
    // because IdleWorkItem will not run.
    ExFreePoolWithTag(work, USB_ADAPTER_URB_TAG);
    if (InterlockedDecrement(&self->workItemsQueued) == 0)
        KeSetEvent(&self->workItemDoneEvent, IO_NO_INCREMENT, FALSE);
}

VOID CUSBAdapter::IdleWorkItem(PDEVICE_OBJECT, PVOID Context) {
    auto* work = static_cast<IdleWorkContext*>(Context);
    CUSBAdapter* self = work->adapter;
    // Asked again because the adapter may have become busy since the DPC.
    if (self->IsIdle())
        self->SubmitIdleRequest();
    IoFreeWorkItem(work->item);
    ExFreePoolWithTag(work, USB_ADAPTER_URB_TAG);
    // The last touch of the adapter: its destructor may be waiting for this.
    if (InterlockedDecrement(&self->workItemsQueued) == 0)
        KeSetEvent(&self->workItemDoneEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS CUSBAdapter::SubmitIdleRequest() {
    if (m_PowerState != PowerDeviceD0)
        return STATUS_POWER_STATE_INVALID;
    KIRQL irql;
    KeAcquireSpinLock(&idleLock, &irql);
    // The exchange returns the former value, so a second caller sees 1 and leaves the request in
    // progress alone.
    if (InterlockedExchange(&idlePending, 1) != 0) {
        KeReleaseSpinLock(&idleLock, irql);
        return STATUS_DEVICE_BUSY;
    }
    KeClearEvent(&idleDoneEvent);
    KeReleaseSpinLock(&idleLock, irql);

    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), USB_ADAPTER_URB_TAG));
    PIRP irp = AllocateIrp();
    if (!info || !irp) {
        if (info)
            ExFreePoolWithTag(info, USB_ADAPTER_URB_TAG);
        if (irp)
            IoFreeIrp(irp);
        // Nothing was sent, so no completion will signal the event or clear idlePending.
        KeSetEvent(&idleDoneEvent, IO_NO_INCREMENT, FALSE);
        InterlockedExchange(&idlePending, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = &CUSBAdapter::IdleCallback;
    info->IdleContext = this;
    // The first location is the adapter's own; the next one is the bus driver's.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    next->Parameters.Others.Argument1 = info;
    // The three TRUEs call the routine on success, error and cancellation alike, so cleanup of a
    // sent request has one place.
    IoSetCompletionRoutine(irp, &CUSBAdapter::IdleRequestComplete, this, TRUE, TRUE, TRUE);
    KeAcquireSpinLock(&idleLock, &irql);
    idleRequest = irp;
    idleCallbackInfo = info;
    // One reference for the completion, one for a canceller. They are counted down only if a
    // canceller takes the request.
    InterlockedExchange(&idleReferences, 2);
    KeReleaseSpinLock(&idleLock, irql);

    // Tested again after the request became visible: a WakeDevice that came earlier found nothing
    // to cancel.
    if (IsIdle() && m_PowerState == PowerDeviceD0) {
        // While the request is out the timer rests; the completion arms it again.
        if (selectiveSuspend)
            KeCancelTimer(&idleTimer);
        // From here the completion owns the request and may have freed it by the time the call
        // returns, so it is not touched again.
        return IoCallDriver(m_LowerDeviceObject, irp);
    }
    KeAcquireSpinLock(&idleLock, &irql);
    idleRequest = nullptr;
    idleCallbackInfo = nullptr;
    KeReleaseSpinLock(&idleLock, irql);
    KeSetEvent(&idleDoneEvent, IO_NO_INCREMENT, FALSE);
    InterlockedExchange(&idlePending, 0);
    ExFreePoolWithTag(info, USB_ADAPTER_URB_TAG);
    IoFreeIrp(irp);
    return STATUS_UNSUCCESSFUL;
}

VOID CUSBAdapter::IdleCallback(PVOID Context) {
    auto* self = static_cast<CUSBAdapter*>(Context);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    self->RequestDevicePower(PowerDeviceD3, &done);
    // The event lives on this stack, so the wait must not end before it is set; the device's power
    // request is also finished when the callback returns.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS CUSBAdapter::IdleRequestComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* self = static_cast<CUSBAdapter*>(Context);
    const NTSTATUS status = Irp->IoStatus.Status;
    // However the request ended (woken, cancelled, resumed by the device), a suspended device
    // comes back to D0; only a hub that cannot suspend leaves nothing to undo.
    if (status != STATUS_NOT_SUPPORTED && self->m_PowerState != PowerDeviceD0) {
        KeClearEvent(&self->powerUpEvent);
        self->RequestDevicePower(PowerDeviceD0, &self->powerUpEvent);
    }
    KIRQL irql;
    KeAcquireSpinLock(&self->idleLock, &irql);
    PUSB_IDLE_CALLBACK_INFO info = self->idleCallbackInfo;
    self->idleCallbackInfo = nullptr;
    // Still equal means that no canceller took the request, and it is freed here directly.
    // Otherwise the count goes from 2 to 1 to 0, and whoever comes second frees it.
    const bool mine = self->idleRequest == Irp;
    if (mine)
        self->idleRequest = nullptr;
    InterlockedExchange(&self->idlePending, 0);
    KeReleaseSpinLock(&self->idleLock, irql);
    if (info)
        ExFreePoolWithTag(info, USB_ADAPTER_URB_TAG);
    if (self->selectiveSuspend)
        self->ArmIdleTimer();
    if (mine) {
        IoFreeIrp(Irp);
        KeSetEvent(&self->idleDoneEvent, IO_NO_INCREMENT, FALSE);
    } else {
        // A canceller holds the request; the last of the two lets it go.
        self->ReleaseIdleReference(Irp);
    }
    // Keeps the I/O manager from touching the request, which may already be freed.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUSBAdapter::ReleaseIdleReference(PIRP Irp) {
    if (InterlockedDecrement(&idleReferences) == 0) {
        IoFreeIrp(Irp);
        KeSetEvent(&idleDoneEvent, IO_NO_INCREMENT, FALSE);
    }
}

// Clearing idleRequest under the lock is what tells the completion that a canceller holds the
// request.
void CUSBAdapter::CancelIdleRequest() {
    PIRP irp = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&idleLock, &irql);
    if (!IsIdle()) {
        irp = idleRequest;
        idleRequest = nullptr;
    }
    KeReleaseSpinLock(&idleLock, irql);
    if (irp) {
        // Called without the lock because the completion may run inside this call and takes
        // idleLock itself. The canceller's reference keeps the request allocated meanwhile.
        IoCancelIrp(irp);
        ReleaseIdleReference(irp);
    }
}

// Each of the two waits is limited by kWakeWait, so the caller may be held for twice that.
// STATUS_SUCCESS is returned even when a wait runs out.
NTSTATUS CUSBAdapter::WakeDevice() {
    InterlockedIncrement(&busyCount);
    CancelIdleRequest();
    LARGE_INTEGER wait = Relative(kWakeWait);
    KeWaitForSingleObject(&idleDoneEvent, Executive, KernelMode, FALSE, &wait);
    wait = Relative(kWakeWait);
    KeWaitForSingleObject(&powerUpEvent, Executive, KernelMode, FALSE, &wait);
    InterlockedDecrement(&busyCount);
    return STATUS_SUCCESS;
}
