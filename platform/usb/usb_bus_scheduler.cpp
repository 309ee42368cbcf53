// The frame scheduler. Every queued transfer carries the microframe at which it is due; one
// kernel timer is set for the earliest, and its DPC carries out whatever is due, in order of due
// time and submission. Completions are collected under the bus lock and run after it is
// released, at DISPATCH_LEVEL as a host controller's DPC runs them (CompleteAll); cancellation
// and the failures that end many transfers at once (unplug, abort, reset) go the same way.
#include <algorithm>

#include "platform/kernel/clock.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

void UsbBus::ArmTimer() {
    uint64_t earliest = UINT64_MAX;
    ULONGLONG deadline = ~0ULL;
    for (const auto& t : queue_)
        if (!t->hung && !t->cancelling) {
            earliest = std::min(earliest, t->due);
            deadline = std::min(deadline, t->deadline);
        }
    if (earliest == UINT64_MAX) {
        if (timerSet_)
            KeCancelTimer(&timer_);
        timerSet_ = false;
        return;
    }
    if (timerSet_ && timerDue_ == earliest)
        return;
    const ULONGLONG dueTime = std::min(InterruptTimeOfLocked(earliest) + lag_, deadline);
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER relative;
    relative.QuadPart = dueTime > now ? -LONGLONG(dueTime - now) : 0;
    KeSetTimer(&timer_, relative, &dpc_);
    timerSet_ = true;
    timerDue_ = earliest;
}

// A decoded transfer joins the queue, cancellable from here on; one whose request was
// cancelled before the cancel routine was set ends at once.
NTSTATUS UsbBus::Enqueue(std::unique_ptr<Transfer> transfer, std::vector<Completion>& done) {
    PIRP irp = transfer->irp;
    transfer->urb->UrbHeader.Status = USBD_STATUS_PENDING;
    // The cancel routine is set before the request becomes visible to the frame DPC.
    IoSetCancelRoutine(irp, &UsbBus::CancelTransfer);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        transfer->seq = nextSeq_++;
        CaptureSubmit(*transfer);
        Finish(std::move(transfer), STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
        return STATUS_CANCELLED;
    }
    transfer->seq = nextSeq_++;
    CaptureSubmit(*transfer);
    IoMarkIrpPending(irp);
    if (transfer->pipe == 0)
        transfer->deadline = InterruptTimeOfLocked(transfer->due) + lag_;
    queue_.push_back(std::move(transfer));
    ArmTimer();
    return STATUS_PENDING;
}

VOID UsbBus::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* bus = static_cast<UsbBus*>(context);
    while (bus->RunDueTransfers()) {
    }
}

bool UsbBus::RunDueTransfers() {
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        const ULONGLONG began = KeQueryInterruptTime();
        if (timerSet_)
            KeepTimeWithTheDpc(timerDue_, began);
        timerSet_ = false;
        KeepDeadlines(began);
        const uint64_t now = MicroframeLocked();
        HoldClockForTheDpc(now);
        CatchUpIso([](const Transfer& t) { return !t.cancelling; });
        for (;;) {
            auto best = queue_.end();
            for (auto it = queue_.begin(); it != queue_.end(); ++it) {
                const Transfer& t = **it;
                if (t.hung || t.cancelling || t.due > now)
                    continue;
                if (best == queue_.end() || t.due < (*best)->due ||
                    (t.due == (*best)->due && t.seq < (*best)->seq))
                    best = it;
            }
            if (best == queue_.end())
                break;
            Transfer& t = **best;
            if (!IoSetCancelRoutine(t.irp, nullptr)) {
                t.cancelling = true;  // its cancel routine takes it
                continue;
            }
            Execute(t, done);
        }
        ArmTimer();
    }
    CompleteAll(done);
    // The completions' end, before the lock, for which this thread may wait while others run.
    const ULONGLONG ended = KeQueryInterruptTime();
    SpinGuard guard(&lock_);
    return ReleaseClockAfterTheDpc(ended);
}

// Carries out a due transfer; a bulk or interrupt IN transfer the device NAKed stays queued for
// its next poll, everything else finishes.
void UsbBus::Execute(Transfer& t, std::vector<Completion>& done) {
    bool finished = true;
    switch (t.kind) {
        case Transfer::Kind::Control:
            ExecuteControl(t);
            break;
        case Transfer::Kind::SelectConfiguration:
            ExecuteSelectConfiguration(t);
            break;
        case Transfer::Kind::SelectInterface:
            ExecuteSelectInterface(t);
            break;
        case Transfer::Kind::BulkOrInterrupt:
            finished = PollBulkOrInterrupt(t);
            break;
        case Transfer::Kind::Iso:
            ExecuteIso(t);
            break;
    }
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const std::unique_ptr<Transfer>& p) { return p.get() == &t; });
    if (!finished) {
        // Polled again later; cancellable meanwhile.
        t.due += uint64_t(t.pollFrames) * 8;
        IoSetCancelRoutine(t.irp, &UsbBus::CancelTransfer);
        if (t.irp->Cancel && IoSetCancelRoutine(t.irp, nullptr)) {
            std::unique_ptr<Transfer> owned = std::move(*it);
            queue_.erase(it);
            Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
        }
        return;
    }
    const USBD_STATUS usbd = t.urb->UrbHeader.Status;
    const NTSTATUS status = t.irp->IoStatus.Status;
    std::unique_ptr<Transfer> owned = std::move(*it);
    queue_.erase(it);
    // A select request may have retired pipes: their transfers end as cancelled.
    if (owned->kind == Transfer::Kind::SelectConfiguration ||
        owned->kind == Transfer::Kind::SelectInterface)
        FailAll(STATUS_CANCELLED, USBD_STATUS_CANCELED, done,
                [this](const Transfer& q) { return q.pipe != 0 && pipes_.count(q.pipe) == 0; });
    Finish(std::move(owned), status, usbd, done);
}

void UsbBus::Finish(std::unique_ptr<Transfer> t, NTSTATUS status, USBD_STATUS usbd,
                    std::vector<Completion>& done) {
    t->urb->UrbHeader.Status = usbd;
    if (t->kind == Transfer::Kind::Iso) {
        TellUnsentOutPackets(*t);
        t->MarkUnsentPackets();
    } else if (!NT_SUCCESS(status) && t->lengthField)
        *t->lengthField = 0;
    CaptureComplete(*t, status);
    t->irp->IoStatus.Status = status;
    t->irp->IoStatus.Information = 0;
    done.push_back({t->irp, status});
}

// The OUT packets of a transfer that ended before their frames (cancelled, its pipe aborted or
// reset, the device gone) never reach the device: what it plays goes on without them, as at a
// packet sent too late, and a simulated device is told so that its recording shows the gap.
void UsbBus::TellUnsentOutPackets(const Transfer& t) {
    if (t.In() || !device_ || !FindPipe(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe)))
        return;
    const auto& u = t.urb->UrbIsochronousTransfer;
    for (ULONG k = 0; k < u.NumberOfPackets; ++k)
        if (u.IsoPacket[k].Status == USBD_STATUS_PENDING)
            device_->IsoOutMissed(
                t.endpoint,
                {t.startFrame + k / t.packetsPerFrame,
                 UCHAR(highSpeed_ ? (k % t.packetsPerFrame) * t.microframeStep : 0)},
                IsoSlot(u, k, t.length));
}

void UsbBus::CompleteAll(std::vector<Completion>& done) {
    if (done.empty())
        return;
    // Completion routines run at DISPATCH_LEVEL, as a host controller's DPC calls them.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const Completion& c : done)
        IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
    done.clear();
}

void UsbBus::FailAll(NTSTATUS status, USBD_STATUS usbd, std::vector<Completion>& done,
                     const std::function<bool(const Transfer&)>& which) {
    CatchUpIso([&which](const Transfer& t) { return !t.cancelling && which(t); });
    for (auto it = queue_.begin(); it != queue_.end();) {
        Transfer& t = **it;
        if (t.cancelling || !which(t) || !IoSetCancelRoutine(t.irp, nullptr)) {
            if (which(t))
                t.cancelling = true;
            ++it;
            continue;
        }
        std::unique_ptr<Transfer> owned = std::move(*it);
        it = queue_.erase(it);
        Finish(std::move(owned), status, usbd, done);
    }
}

VOID UsbBus::CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbBus* bus = ExtensionOf(device)->bus;
    std::vector<Completion> done;
    {
        SpinGuard guard(&bus->lock_);
        auto it = std::find_if(bus->queue_.begin(), bus->queue_.end(),
                               [&](const std::unique_ptr<Transfer>& t) { return t->irp == irp; });
        if (it != bus->queue_.end()) {
            if ((*it)->kind == Transfer::Kind::Iso)
                bus->RunIsoPackets(**it, bus->MicroframeLocked());
            std::unique_ptr<Transfer> owned = std::move(*it);
            bus->queue_.erase(it);
            bus->Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
            bus->ArmTimer();
        }
    }
    CompleteAll(done);
}

}  // namespace plat
