// The bus object itself: construction and teardown, the state tests and the plug-and-play side
// read, injected faults, and the few ways the other parts reach the device and its pipes.
// The rest of the bus is split by concern; usb_bus_internal.h lists the files.
#include "platform/usb/usb_bus.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

UsbBus::UsbBus(UCHAR busNumber) : busNumber_(busNumber) {
    KeInitializeSpinLock(&lock_);
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, &UsbBus::TimerDpc, this);
    KeInitializeEvent(&workersIdle_, NotificationEvent, TRUE);
    anchorTime_ = KeQueryInterruptTime();
    std::u16string name = u"\\Driver\\usbhub";
    for (char c : std::to_string(unsigned(busNumber)))
        name += char16_t(c);
    NTSTATUS status = CreateDriverObject(name.c_str(), &driver_);
    if (!NT_SUCCESS(status))
        BugCheck("usb bus: cannot create the hub's driver object");
    for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj)
        driver_->MajorFunction[mj] = &UsbBus::DispatchOther;
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &UsbBus::DispatchInternal;
    driver_->MajorFunction[IRP_MJ_PNP] = &UsbBus::DispatchPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = &UsbBus::DispatchPower;
}

UsbBus::~UsbBus() {
    KeWaitForSingleObject(&workersIdle_, Executive, KernelMode, FALSE, nullptr);
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        connected_ = false;
        EndDeviceInstance(done);
        KeCancelTimer(&timer_);
        timerSet_ = false;
    }
    CompleteAll(done);
    KeRemoveQueueDpc(&dpc_);
    // A frame DPC that completed the last request takes the lock again after its completions to
    // let its clock go: it ends before the bus does.
    KeFlushQueuedDpcs();
    for (PDEVICE_OBJECT pdo : pdos_) {
        ExtensionOf(pdo)->~PdoExtension();
        IoDeleteDevice(pdo);
    }
    DeleteDriverObject(driver_);
}

PDEVICE_OBJECT UsbBus::Pdo() const {
    SpinGuard guard(&lock_);
    return current_ ? current_->self : nullptr;
}

std::vector<PDEVICE_OBJECT> UsbBus::Pdos() const {
    SpinGuard guard(&lock_);
    return pdos_;
}

void UsbBus::SetArrivalListener(ArrivalListener listener) {
    SpinGuard guard(&lock_);
    listener_ = std::move(listener);
}

void UsbBus::WithDevice(const std::function<void(UsbDevice&)>& action) {
    SpinGuard guard(&lock_);
    if (device_)
        action(*device_);
}

bool UsbBus::IsConnected() const {
    SpinGuard guard(&lock_);
    return connected_;
}

namespace {

constexpr int64_t kBillion = 1000000000;
constexpr uint64_t kTicksPerMicroframe = 1250;  // 100 ns units

}  // namespace

uint64_t UsbBus::MicroframeAtLocked(ULONGLONG time) const {
    if (time <= anchorTime_)
        return anchorMicroframe_;
    using u128 = unsigned __int128;
    const u128 scaled = u128(time - anchorTime_) * uint64_t(kBillion + frameDriftPpb_);
    return anchorMicroframe_ + uint64_t(scaled / (u128(kTicksPerMicroframe) * kBillion));
}

ULONGLONG UsbBus::InterruptTimeOfLocked(uint64_t microframe) const {
    if (microframe <= anchorMicroframe_)
        return anchorTime_;
    using u128 = unsigned __int128;
    const u128 scaled = u128(microframe - anchorMicroframe_) * kTicksPerMicroframe * kBillion;
    const u128 rate = uint64_t(kBillion + frameDriftPpb_);
    return anchorTime_ + ULONGLONG((scaled + rate - 1) / rate);
}

ULONG UsbBus::FrameLocked() const {
    return ULONG(MicroframeLocked() / 8);
}

ULONGLONG UsbBus::ClockTimeLocked(ULONGLONG now) const {
    return now > lag_ ? now - lag_ : 0;
}

uint64_t UsbBus::MicroframeLocked() const {
    const uint64_t running =
        std::min(MicroframeAtLocked(ClockTimeLocked(KeQueryInterruptTime())), dpcCeiling_);
    latestRead_ = std::max(latestRead_, running);
    return latestRead_;
}

// Bus time goes on from microframe `resume` at interrupt time `now`: the time the machine lost
// before it joins the lag (the lag never shrinks here), and the timer follows.
void UsbBus::ResumeClockAt(uint64_t resume, ULONGLONG now) {
    resume = std::max(resume, latestRead_);
    if (resume >= MicroframeAtLocked(ClockTimeLocked(now)))
        return;
    lag_ = std::max(lag_, now - InterruptTimeOfLocked(resume));
    lagChanged_ = now;
}

void UsbBus::HoldClockForTheDpc(uint64_t now) {
    // On virtual time the DPC takes no time of its own: the clock moves during it only for
    // another thread that lets time run, and bus time goes on with it.
    if (GetTimeMode() == TimeMode::Real)
        dpcCeiling_ = now + kDpcLatency;
}

bool UsbBus::ReleaseClockAfterTheDpc(ULONGLONG ended) {
    const uint64_t ceiling = dpcCeiling_;
    dpcCeiling_ = UINT64_MAX;
    const ULONGLONG lag = lag_;
    if (ceiling != UINT64_MAX)
        ResumeClockAt(ceiling, ended);
    KeepDeadlines(ended);
    if (lag_ != lag) {
        timerSet_ = false;  // the due transfers' times moved: the timer is set again
        ArmTimer();
    }
    return OverdueMicroframeLocked(ended) != 0;
}

uint64_t UsbBus::OverdueMicroframeLocked(ULONGLONG now) const {
    uint64_t latest = 0;
    for (const auto& t : queue_)
        if (!t->hung && !t->cancelling && t->deadline <= now)
            latest = std::max(latest, t->due);
    return latest;
}

void UsbBus::KeepDeadlines(ULONGLONG now) {
    const uint64_t overdue = OverdueMicroframeLocked(now);
    if (overdue <= MicroframeAtLocked(ClockTimeLocked(now)))
        return;
    const ULONGLONG at = InterruptTimeOfLocked(overdue);
    lag_ = now > at ? std::min(lag_, now - at) : 0;
    lagChanged_ = now;
}

void UsbBus::KeepTimeWithTheDpc(uint64_t due, ULONGLONG now) {
    const uint64_t microframe = MicroframeAtLocked(ClockTimeLocked(now));
    if (microframe > due + kDpcLatency) {
        // The machine was held off: its clock goes on from where the DPC should have run.
        ResumeClockAt(due + kDpcLatency, now);
    } else if (lag_ > 0) {
        // At most a frame's share at a time, however long the bus was idle.
        const ULONGLONG since = std::min<ULONGLONG>(now - lagChanged_, 8 * kTicksPerMicroframe);
        lag_ -= std::min(lag_, since / kCatchUpShare);
        lagChanged_ = now;
    } else {
        lagChanged_ = now;
    }
}

ULONGLONG UsbBus::FrameClockLag() const {
    SpinGuard guard(&lock_);
    return lag_;
}

ULONG UsbBus::CurrentFrame() const {
    SpinGuard guard(&lock_);
    return FrameLocked();
}

BusTime UsbBus::Now() const {
    SpinGuard guard(&lock_);
    const uint64_t mf = MicroframeLocked();
    return {ULONG(mf / 8), highSpeed_ ? UCHAR(mf % 8) : UCHAR(0)};
}

ULONGLONG UsbBus::InterruptTimeOf(uint64_t microframe) const {
    SpinGuard guard(&lock_);
    return InterruptTimeOfLocked(microframe) + lag_;
}

NTSTATUS UsbBus::SetFrameClockDriftPpm(double ppm) {
    if (!(ppm >= -kMaxFrameClockDriftPpm && ppm <= kMaxFrameClockDriftPpm))
        return STATUS_INVALID_PARAMETER;
    SpinGuard guard(&lock_);
    // From now on at the new rate: the frame in progress stays where it is.
    const ULONGLONG now = ClockTimeLocked(KeQueryInterruptTime());
    anchorMicroframe_ = MicroframeAtLocked(now);
    anchorTime_ = InterruptTimeOfLocked(anchorMicroframe_);
    frameDriftPpb_ = std::llround(ppm * 1000.0);
    timerSet_ = false;  // the due transfers' times moved: the timer is set again
    ArmTimer();
    return STATUS_SUCCESS;
}

double UsbBus::FrameClockDriftPpm() const {
    SpinGuard guard(&lock_);
    return double(frameDriftPpb_) / 1000.0;
}

void UsbBus::InjectFault(const UsbFault& fault) {
    SpinGuard guard(&lock_);
    faults_.push_back(fault);
}

void UsbBus::ClearFaults() {
    SpinGuard guard(&lock_);
    faults_.clear();
    failPortStatus_ = 0;
    refuseIdle_ = false;
}

void UsbBus::FailPortStatus(ULONG times) {
    SpinGuard guard(&lock_);
    failPortStatus_ = times;
}

void UsbBus::RefuseIdleNotification(bool refuse) {
    SpinGuard guard(&lock_);
    refuseIdle_ = refuse;
}

bool UsbBus::IdleNotificationPending() const {
    SpinGuard guard(&lock_);
    return idleIrp_ != nullptr;
}

bool UsbBus::IsSuspended() const {
    SpinGuard guard(&lock_);
    return suspended_;
}

void UsbBus::SetCapture(UsbCapture* capture) {
    SpinGuard guard(&lock_);
    capture_ = capture;
}

size_t UsbBus::PendingTransfers() const {
    SpinGuard guard(&lock_);
    return queue_.size();
}

bool UsbBus::PdoIsLive(const PdoExtension* pdo) const {
    return connected_ && pdo == current_ && !pdo->gone;
}

const UsbFault* UsbBus::MatchFault(UsbFault::Kind kind, int endpoint, int request) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        UsbFault& f = *it;
        if (f.kind != kind || (f.endpoint >= 0 && f.endpoint != endpoint) ||
            (f.request >= 0 && f.request != request) || f.count == 0)
            continue;
        if (f.skip > 0) {
            --f.skip;
            return nullptr;
        }
        --f.count;
        ++faultsHit_;
        return &f;
    }
    return nullptr;
}

UsbBus::Pipe* UsbBus::FindPipe(USBD_PIPE_HANDLE handle) {
    auto it = pipes_.find(reinterpret_cast<uintptr_t>(handle));
    return it == pipes_.end() ? nullptr : &it->second;
}

ControlResult UsbBus::DeviceRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    const uint64_t id = nextSeq_++;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    CaptureRequest(setup, id, ULONGLONG(now.QuadPart));
    ControlResult r = device_->Control(setup, {});
    CaptureAnswer(setup, r, id, ULONGLONG(now.QuadPart));
    return r;
}

}  // namespace plat
