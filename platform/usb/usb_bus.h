// The simulated USB host controller with one root-hub port, and the physical device object (PDO)
// of the device plugged into it: the bottom of a USB client driver's stack.
//
// The PDO serves IRP_MJ_INTERNAL_DEVICE_CONTROL (submit URB, port status, reset port, cycle port,
// idle notification), IRP_MN_QUERY_INTERFACE for the bus interface and the other plug-and-play
// and power requests a bus driver answers.
//
// Timing. Bus time is the host controller's frame clock: 1 ms frames (125 us microframes at high
// speed), frame 0 at the bus's creation. That clock is a crystal of its own: against the kernel's
// clock (interrupt time, which the system's timers and so the audio engine's periods follow) it
// may run fast or slow by a set number of ppm, as the two clocks of a real machine never agree
// exactly; by default they agree. Nothing runs per frame: every queued transfer has the
// microframe at which it finishes, and one kernel timer is set for the earliest of them, so an
// idle bus costs nothing and a stream costs one timer expiry per URB. When the timer's DPC runs
// (DISPATCH_LEVEL) every transfer that is due is carried out against the device in order of due
// time and submission, then completed:
// - control requests (descriptors, configuration and interface selection, class and vendor
//   requests, status and features) finish at the next frame boundary;
// - interrupt and bulk IN transfers poll the endpoint at its interval and stay pending while it
//   NAKs; OUT transfers finish at the next frame;
// - isochronous transfers occupy frames StartFrame .. StartFrame + packets / packets-per-frame
//   - 1 (USBD_START_ISO_TRANSFER_ASAP: right after the pipe's previous transfer, or the next
//   frame when the pipe is idle) and finish at the end of their last frame; each packet reaches
//   the device with its own frame and microframe, and before anything the bus does after that
//   frame (a selection, an abort, a cancel, an unplug). Packets whose frame had passed at
//   submission are not sent (USBD_STATUS_ISO_NOT_ACCESSED_LATE), nor are those whose frames
//   had not come when their transfer was cancelled, aborted, reset or unplugged
//   (USBD_STATUS_ISO_NOT_ACCESSED_BY_HW).
// Pipe aborts and resets, the frame number request and every request the bus refuses complete
// at once.
//
// The machine and its host. A real host controller counts frames in hardware while the system's
// DPCs run within microseconds of its interrupts. Here the frame DPC is a thread of the host
// running the simulation, which a busy host may hold off the processor for milliseconds; a frame
// clock that went on meanwhile would find the stream's next transfers, which the completions in
// that DPC send, handed in after their frames, and fail them as no real machine's would be. So
// the frame clock keeps time with the machine: when its DPC runs more than kDpcLatency after the
// microframe it was set for, bus time goes on from that microframe plus kDpcLatency (never back
// from a frame anyone has read), and the time the machine lost is the clock's lag behind the
// kernel's clock; on the host's clock, while the DPC runs, the clock goes no further than
// kDpcLatency past the microframe it started at, however long the host holds it up before its
// completions have sent the next transfers. While the DPCs run on time the clock gives the lag
// back, faster than the kernel's clock by 1/kCatchUpShare, so that the frames keep real time over a
// run. On virtual time the DPC runs when it is due and the clock never lags.
// A request on the default pipe (control requests, configuration and interface selection) keeps
// its time, lag or no lag: its client waits for it on the kernel's clock, and a real machine's
// host controller would have answered it in its frame. It is done by the interrupt time its
// frame had when it was queued: the frame timer is never set past that time, a frame DPC that
// runs after it goes on from the request's frame (the lag shrinks by that, a frame at most), and
// a DPC the host held up past it carries the request out before it ends. A request the device
// never answers still waits until it is cancelled, and a stall still comes back as one.
//
// Malformed requests (null URB, a header length too small for the function or for its packets
// or interfaces, an unknown function, a stale pipe handle, a missing buffer, packet offsets out
// of order or past the buffer) get the USBD_STATUS and NTSTATUS a host controller gives and never
// reach the device.
//
// Faults a test can inject: a STALL of matching transfers, a transfer that never finishes until
// it is cancelled (its cancel routine completes it with STATUS_CANCELLED), an error on chosen
// isochronous packets, port-status queries that fail with STATUS_NO_SUCH_DEVICE, a refused idle
// notification, and a device that disappears (Unplug: pending URBs fail with
// STATUS_DEVICE_NOT_CONNECTED and so does everything sent later).
//
// A cycle of the port re-enumerates the device after kReenumerationDelay: the old PDO is left
// behind as gone (its device instance is over) and a new PDO appears; a listener hears of it so
// the plug-and-play side can build the new stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/kernel/io.h"
#include "platform/kernel/timer.h"
#include "platform/kernel/work_queue.h"
#include "platform/usb/usb.h"
#include "platform/usb/usb_capture.h"
#include "platform/usb/usb_device.h"

namespace plat {

struct UsbFault {
    enum class Kind {
        Stall,           // the device answers STALL (an isochronous pipe halts until reset)
        NeverComplete,   // the transfer stays pending until cancelled
        IsoPacketError,  // an isochronous packet fails (USBD_STATUS_ISO_TD_ERROR), no data moves
    };
    Kind kind = Kind::Stall;
    int endpoint = -1;  // endpoint address (0: the default pipe); -1: any
    int request = -1;   // bRequest of a control transfer; -1: any
    ULONG skip = 0;     // matching transfers (isochronous: packets) let through first
    ULONG count = 1;    // matching transfers (packets) hit after that
};

class UsbBus {
public:
    // What the bus keeps in each PDO's device extension (the bus interface's context).
    struct PdoExtension;

    // Delay between a port cycle and the device's reappearance.
    static constexpr ULONGLONG kReenumerationDelay = 100 * 10000;  // 100 ms
    // Isochronous start frames further than this from the current frame are refused.
    static constexpr ULONG kStartFrameRange = USBD_ISO_START_FRAME_RANGE;
    // How late, in microframes, the frame DPC may run before the frame clock waits for it, and
    // the share of the time running on time by which the clock then catches up.
    static constexpr uint64_t kDpcLatency = 4;
    static constexpr ULONGLONG kCatchUpShare = 16;

    // Called at PASSIVE_LEVEL from a system worker when a port cycle brought the device back on a
    // new PDO (old: the PDO left behind).
    using ArrivalListener = std::function<void(PDEVICE_OBJECT newPdo, PDEVICE_OBJECT oldPdo)>;

    explicit UsbBus(UCHAR busNumber = 1);
    // Deletes the PDOs; the stacks above them must be gone and no request may be pending.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Connects a device to the port and enumerates it (reset, address, descriptors) at once.
    // STATUS_DEVICE_BUSY when a device is plugged in; the enumeration's failure (no PDO then).
    NTSTATUS Plug(std::unique_ptr<UsbDevice> device);
    // Surprise removal: the device disappears from the port.
    void Unplug();

    // The PDO of the device now on the port (null when none).
    PDEVICE_OBJECT Pdo() const;
    // Every PDO the bus created, oldest first (kept until the bus goes).
    std::vector<PDEVICE_OBJECT> Pdos() const;
    void SetArrivalListener(ArrivalListener listener);
    // Deletes the PDOs of device instances that are over (unplugged or cycled away) once no
    // driver is attached to them any more, as the plug-and-play manager does after removal.
    // Returns how many went.
    size_t DeleteGonePdos();

    // The device (still there after an unplug, for inspection). Tests touch it only while the
    // bus is idle, or through WithDevice, which holds the bus lock.
    UsbDevice* Device() const { return device_.get(); }
    template <class T>
    T* DeviceAs() const {
        return dynamic_cast<T*>(device_.get());
    }
    void WithDevice(const std::function<void(UsbDevice&)>& action);

    bool IsHighSpeed() const { return highSpeed_; }
    bool IsConnected() const;
    ULONG CurrentFrame() const;
    BusTime Now() const;
    // The frame clock's drift against the kernel's clock (positive: frames come faster). Bus time
    // carries on from where it is. STATUS_INVALID_PARAMETER (and nothing changes) beyond
    // +-kMaxFrameClockDriftPpm, which no crystal strays.
    static constexpr double kMaxFrameClockDriftPpm = 10000;
    NTSTATUS SetFrameClockDriftPpm(double ppm);
    double FrameClockDriftPpm() const;
    // The interrupt time at which a microframe of bus time begins (the first tick at or after it).
    ULONGLONG InterruptTimeOf(uint64_t microframe) const;
    // How far (100 ns units) the frame clock is behind the kernel's clock for the time the
    // machine's frame DPC could not run.
    ULONGLONG FrameClockLag() const;
    UCHAR DeviceAddress() const { return address_; }

    void InjectFault(const UsbFault& fault);
    void ClearFaults();
    // Transfers (isochronous: packets) the injected faults have hit so far, cleared faults' hits
    // among them: a test that injects a fault learns whether the fault was reached at all.
    uint64_t FaultsHit() const { return faultsHit_.load(); }
    // The next `times` port-status queries fail with STATUS_NO_SUCH_DEVICE.
    void FailPortStatus(ULONG times);
    // Idle notifications are refused with STATUS_NOT_SUPPORTED while set.
    void RefuseIdleNotification(bool refuse);
    // The device resumes (it signals remote wake-up, say for a button pressed while suspended):
    // a pending idle notification completes with STATUS_SUCCESS.
    bool ResumeFromIdle();
    bool IdleNotificationPending() const;
    // The port is suspended while its device's driver has it outside D0: interrupt and bulk
    // transfers wait (as for a NAK) until the device is back in D0.
    bool IsSuspended() const;

    // Writes all traffic to a usbmon capture (null: stop).
    void SetCapture(UsbCapture* capture);

    // Counters for tests.
    ULONG PortResets() const { return portResets_; }
    ULONG PortCycles() const { return portCycles_; }
    ULONG Enumerations() const { return enumerations_; }
    size_t PendingTransfers() const;

private:
    struct Pipe;
    struct Transfer;
    struct Completion;
    struct Submission;   // a URB being decoded
    struct UrbDecoders;  // one decoder per URB family and the table that routes to them

    // PDO dispatch (usb_bus_pdo.cpp).
    static NTSTATUS DispatchInternal(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp);
    static NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS QueryInterface(PdoExtension* pdo, PIRP irp);

    // Port operations (usb_bus_port.cpp).
    NTSTATUS Enumerate();
    NTSTATUS PortStatus(PdoExtension* pdo, PIRP irp);
    NTSTATUS ResetPort(PdoExtension* pdo);
    NTSTATUS CyclePort(PdoExtension* pdo);
    NTSTATUS SubmitIdle(PdoExtension* pdo, PIRP irp);
    static VOID CancelIdle(PDEVICE_OBJECT device, PIRP irp);
    static VOID IdleWorker(PVOID context);
    static VOID CycleWorker(PVOID context);
    // With lock_ held.
    void EndDeviceInstance(std::vector<Completion>& done);
    bool EndIdle(NTSTATUS status, std::vector<Completion>& done);

    // URB decoding (usb_bus_urb.cpp).
    NTSTATUS SubmitUrb(PdoExtension* pdo, PIRP irp, PURB urb);

    // Scheduling (usb_bus_scheduler.cpp). With lock_ held, but CompleteAll, which runs the
    // collected completions after the lock is released.
    NTSTATUS Enqueue(std::unique_ptr<Transfer> transfer, std::vector<Completion>& done);
    void ArmTimer();
    static VOID TimerDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    // One pass of the frame DPC over what is due; true when a request on the default pipe fell
    // past its deadline while it ran, for another pass before the DPC ends.
    bool RunDueTransfers();
    void Execute(Transfer& t, std::vector<Completion>& done);
    void Finish(std::unique_ptr<Transfer> t, NTSTATUS status, USBD_STATUS usbd,
                std::vector<Completion>& done);
    void TellUnsentOutPackets(const Transfer& t);
    void FailAll(NTSTATUS status, USBD_STATUS usbd, std::vector<Completion>& done,
                 const std::function<bool(const Transfer&)>& which);
    static VOID CancelTransfer(PDEVICE_OBJECT device, PIRP irp);
    static void CompleteAll(std::vector<Completion>& done);

    // Transfers against the device (usb_bus_transfers.cpp). With lock_ held; each leaves its
    // result in the URB header and the IRP's status.
    void ExecuteControl(Transfer& t);
    void ExecuteSelectConfiguration(Transfer& t);
    void ExecuteSelectInterface(Transfer& t);
    void FillInterface(PUSBD_INTERFACE_INFORMATION info, const USB_INTERFACE_DESCRIPTOR* id,
                       const std::vector<const USB_ENDPOINT_DESCRIPTOR*>& endpoints);
    // False when the endpoint NAKed: the transfer is polled again at its next interval.
    bool PollBulkOrInterrupt(Transfer& t);
    // Carries out every packet of an isochronous transfer; the transfer's result.
    void ExecuteIso(Transfer& t);
    // Carries out the packets whose frames have ended by microframe `now`, each with its own
    // frame's time. The bus does this whenever it acts (its frame timer, a selection, an abort,
    // a cancel, an unplug) rather than at every frame: the device has taken every packet whose
    // frame is past before anything that happens after it, and a transfer that ends early (the
    // device gone, the pipe aborted) has delivered the packets its frames already carried.
    void RunIsoPackets(Transfer& t, uint64_t now);
    // The same for every queued isochronous transfer that `which` picks, up to the present.
    void CatchUpIso(const std::function<bool(const Transfer&)>& which);

    // Capture (usb_bus_capture.cpp). With lock_ held.
    UsbCapture::Event EventFor(const Transfer& t, char type) const;
    void CaptureSubmit(const Transfer& t);
    void CaptureComplete(const Transfer& t, NTSTATUS status);
    void CaptureRefused(const Transfer& t, NTSTATUS status, USBD_STATUS usbd);
    void CaptureRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint64_t id,
                        ULONGLONG time) const;
    void CaptureAnswer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const ControlResult& answer,
                       uint64_t id, ULONGLONG time) const;

    // State and device access (usb_bus.cpp). With lock_ held.
    bool PdoIsLive(const PdoExtension* pdo) const;
    ULONG FrameLocked() const;
    uint64_t MicroframeLocked() const;
    // Bus time at a time of the frame clock (interrupt time less the lag), and back (the first
    // tick at or after the microframe).
    uint64_t MicroframeAtLocked(ULONGLONG time) const;
    ULONGLONG InterruptTimeOfLocked(uint64_t microframe) const;
    // The frame clock's time at an interrupt time: the interrupt time less the lag.
    ULONGLONG ClockTimeLocked(ULONGLONG now) const;
    // At the frame DPC, which was set for microframe `due` and runs at interrupt time `now`: the
    // clock waits for a DPC that runs late, and catches up with one that runs on time.
    void KeepTimeWithTheDpc(uint64_t due, ULONGLONG now);
    // The latest due microframe of the requests on the default pipe still queued whose deadline
    // is at or before interrupt time `now` (0: none), and bus time moved on to it at `now`.
    uint64_t OverdueMicroframeLocked(ULONGLONG now) const;
    void KeepDeadlines(ULONGLONG now);
    // While the frame DPC carries out and completes what is due at microframe `now` (the
    // completions send the streams' next transfers), the clock goes no further than kDpcLatency
    // past it; afterwards, time the host held the DPC up beyond that, until its completions
    // ended (interrupt time `ended`), is the clock's lag.
    void HoldClockForTheDpc(uint64_t now);
    // True when a request on the default pipe is overdue by `ended`.
    bool ReleaseClockAfterTheDpc(ULONGLONG ended);
    void ResumeClockAt(uint64_t resume, ULONGLONG now);
    // A request the bus makes of its own accord (enumeration, configuration, clearing a halt):
    // no data stage out, captured like the client's requests.
    ControlResult DeviceRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    Pipe* FindPipe(USBD_PIPE_HANDLE handle);
    const UsbFault* MatchFault(UsbFault::Kind kind, int endpoint, int request);

    PDRIVER_OBJECT driver_ = nullptr;
    UCHAR busNumber_ = 1;
    mutable KSPIN_LOCK lock_;
    KTIMER timer_;
    KDPC dpc_;
    // The frame clock: microframe anchorMicroframe_ began at interrupt time anchorTime_, and the
    // frames run frameDriftPpb_ parts per billion fast from there.
    ULONGLONG anchorTime_ = 0;
    uint64_t anchorMicroframe_ = 0;
    int64_t frameDriftPpb_ = 0;
    // The clock's lag behind interrupt time, the latest microframe read (bus time never goes
    // back from it) and the interrupt time at which the lag last changed.
    ULONGLONG lag_ = 0;
    mutable uint64_t latestRead_ = 0;
    ULONGLONG lagChanged_ = 0;
    uint64_t dpcCeiling_ = UINT64_MAX;  // while the frame DPC runs
    bool timerSet_ = false;
    uint64_t timerDue_ = 0;

    std::unique_ptr<UsbDevice> device_;
    bool connected_ = false;
    bool highSpeed_ = false;
    bool reenumerating_ = false;
    UCHAR address_ = 0;
    UCHAR nextAddress_ = 1;
    std::vector<PDEVICE_OBJECT> pdos_;
    PdoExtension* current_ = nullptr;
    ArrivalListener listener_;

    // Configuration in force: a copy of the descriptor the client selected with.
    std::vector<uint8_t> configuration_;
    UCHAR configurationValue_ = 0;
    ULONG configurationToken_ = 0;
    std::map<UCHAR, UCHAR> alternates_;  // interface number -> setting in force
    std::map<uintptr_t, Pipe> pipes_;
    uintptr_t nextPipeHandle_ = 0x1000;

    std::deque<std::unique_ptr<Transfer>> queue_;
    uint64_t nextSeq_ = 1;
    std::vector<UsbFault> faults_;
    std::atomic<uint64_t> faultsHit_{0};
    ULONG failPortStatus_ = 0;
    bool refuseIdle_ = false;
    bool suspended_ = false;
    PIRP idleIrp_ = nullptr;
    WORK_QUEUE_ITEM idleItem_;
    WORK_QUEUE_ITEM cycleItem_;
    KEVENT workersIdle_;
    bool idleWorkerQueued_ = false;
    USB_IDLE_CALLBACK_INFO idleInfo_{};
    PdoExtension* cycledPdo_ = nullptr;
    LONG workers_ = 0;
    UsbCapture* capture_ = nullptr;

    ULONG portResets_ = 0;
    ULONG portCycles_ = 0;
    ULONG enumerations_ = 0;
};

}  // namespace plat
