/*
 * Exercises request dispatch, device stacks, interfaces, power, work items and memory mapping,
 * mainly through one driver whose dispatch routine acts by the role stored in the device
 * extension. The fixture opens a scratch registry, takes baselines of live requests and pool use,
 * creates the driver, and after the devices and driver are gone compares against those baselines.
 * A typical test builds a stack with the fixture's helpers, sends a request or opens a file, and
 * then reads what the routines left in the extensions, a shared log or an Owner. Where a second
 * thread is involved, the dispatch routine publishes the request pointer atomically and the test
 * polls for it before going on. The power and plug-and-play tests replace a single dispatch slot
 * with a routine of their own.
 */
#include "platform/kernel/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/remove_lock.h"
#include "platform/kernel/rtl_string.h"
#include "platform/kernel/work_queue.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/scratch_root.h"
#include "platform/testing/wait_guard.h"

namespace {

// One driver plays every role of the stacks below; a device's role lives in its extension.
enum class Role { Pass, CompleteNow, Pend, HoldThenPend };

// Lives in the raw bytes of the device extension, so NewDevice constructs it in place and
// DeleteDevice destroys it by hand. NewDevice fills it by position, which means the first four
// fields must keep their order.
struct DeviceState {
    Role role = Role::Pass;
    int name = 0;            // what the completion log records for this device
    // Null while nothing is held. Dispatch stores it atomically because a test may poll it from
    // another thread; whoever takes the request for completion clears it first.
    PIRP pending = nullptr;  // a request the device holds
    // Not owned, and null for devices that record nothing. A Pass device needs one before a
    // request goes through it, because LogCompletion dereferences it unchecked.
    std::vector<int>* log = nullptr;
    // Taken from the last create that carried a file object, copied by length so that zeros inside
    // the name survive.
    std::u16string lastFileName;
    bool lastIs32Bit = false;
    // Deliberately independent of the real buffer size: a test may claim 4096 bytes for an output
    // of 8.
    ULONG answerBytes = 0;                      // what a device-control request reports back
    // Counted before the role is looked at, so a request is heard whatever is then done with it.
    int creates = 0, cleanups = 0, closes = 0;  // the requests of files heard
    // HoldThenPend: a device-control request entered (published) and waits on `release` before
    // it parks.
    PIRP entered = nullptr;
    // Not initialised by NewDevice: a test must call KeInitializeEvent on it before giving the
    // device the HoldThenPend role.
    KEVENT release;
};

DeviceState* StateOf(PDEVICE_OBJECT device) {
    return static_cast<DeviceState*>(device->DeviceExtension);
}

// Entered with the cancel spin lock held, so the lock goes first, at the IRQL saved in the
// request. `pending` is cleared before the completion because the owner may free the request as
// soon as it completes, and a later FinishPending must find nothing to finish.
VOID CancelPending(PDEVICE_OBJECT device, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    StateOf(device)->pending = nullptr;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// The context is the extension of the device that passed the request down, so the log names the
// passing device and not the one that completed the request. With device 2 above device 1, a
// completion by device 1 logs 2.
NTSTATUS LogCompletion(PDEVICE_OBJECT device, PIRP Irp, PVOID Context) {
    auto* state = static_cast<DeviceState*>(Context);
    state->log->push_back(state->name);
    // Propagate the pending mark, as a routine that lets completion go on must.
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    return STATUS_CONTINUE_COMPLETION;
}

// Notes what the request says first and acts on the role second, because once the request is
// completed or sent down neither it nor its stack location may be touched here. The role is copied
// to a local so that an override applies to this request alone.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP Irp) {
    DeviceState* state = StateOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_CREATE && stack->FileObject != nullptr) {
        // FileName.Length counts bytes, hence the division: a backslash and 22 characters arrive
        // as 46 bytes and give 23 units.
        state->lastFileName.assign(stack->FileObject->FileName.Buffer,
                                   stack->FileObject->FileName.Length / sizeof(WCHAR));
        state->lastIs32Bit = IoIs32bitProcess(Irp) != FALSE;
    }
    state->creates += stack->MajorFunction == IRP_MJ_CREATE ? 1 : 0;
    state->cleanups += stack->MajorFunction == IRP_MJ_CLEANUP ? 1 : 0;
    state->closes += stack->MajorFunction == IRP_MJ_CLOSE ? 1 : 0;
    Role role = state->role;
    // Cleanup and close are sent while a test closes its file. Parked like the device-control
    // request, they would have nobody to finish them and the close could not return.
    if (role == Role::HoldThenPend && stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        role = Role::CompleteNow;  // the file's own requests go through
    switch (role) {
        case Role::Pass: {
            // The copy must precede the completion routine: it leaves the next location without
            // one, so a routine set earlier would be lost.
            IoCopyCurrentIrpStackLocationToNext(Irp);
            // The three TRUE values ask for the routine on success, error and cancel alike, so a
            // cancelled request is logged too.
            IoSetCompletionRoutine(Irp, LogCompletion, state, TRUE, TRUE, TRUE);
            // The device must already be attached above another one when a request arrives, since
            // this is where the request goes.
            PDEVICE_OBJECT lower = device->DeviceObjectExtension->AttachedTo;
            // The lower driver's result is returned unchanged. When it is STATUS_PENDING,
            // LogCompletion's mark keeps the request's own state in agreement with it.
            return IoCallDriver(lower, Irp);
        }
        case Role::CompleteNow: {
            // Stays zero for requests other than device control and for those without a system
            // buffer.
            ULONG_PTR information = 0;
            if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                Irp->AssociatedIrp.SystemBuffer != nullptr) {
                // Answer: every input byte plus one, and claim `answerBytes`.
                auto* bytes = static_cast<UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
                // Buffered input and output share this one buffer, so the answer is made in place:
                // 1, 2, 3, 4 becomes 2, 3, 4, 5. Bytes beyond the input length are left as they
                // were.
                for (ULONG i = 0; i < stack->Parameters.DeviceIoControl.InputBufferLength; ++i)
                    bytes[i]++;
                information = state->answerBytes;
            }
            Irp->IoStatus.Status = STATUS_SUCCESS;
            Irp->IoStatus.Information = information;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            // A constant is returned instead of reading IoStatus, since the request may be gone
            // after IoCompleteRequest.
            return STATUS_SUCCESS;
        }
        case Role::Pend:
            // The mark goes on before the request becomes cancellable, because from then on
            // another thread may complete it at any moment. It has to be paired with the
            // STATUS_PENDING returned below.
            IoMarkIrpPending(Irp);
            IoSetCancelRoutine(Irp, CancelPending);
            // Published last: another thread may wait to see it held.
            __atomic_store_n(&state->pending, Irp, __ATOMIC_SEQ_CST);
            return STATUS_PENDING;
        case Role::HoldThenPend:
            // A driver that parks a request late: it checks for a cancel that came before its
            // routine was set, as every parking driver must.
            __atomic_store_n(&state->entered, Irp, __ATOMIC_SEQ_CST);
            // Keeps the request inside the driver with no cancel routine set, which is the window
            // the late-parking test needs. The event is signalled by the test, not by the driver.
            KeWaitForSingleObject(&state->release, Executive, KernelMode, FALSE, nullptr);
            // The routine is set before the flag is read. In the opposite order a cancel arriving
            // between the two steps would find no routine, and the flag would already have been
            // read as clear.
            IoSetCancelRoutine(Irp, CancelPending);
            // Taking the routine back decides who completes. A non-null result means CancelPending
            // has not been started and this thread must answer the request; null means the cancel
            // side has it.
            if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) &&
                IoSetCancelRoutine(Irp, nullptr) != nullptr) {
                Irp->IoStatus.Status = STATUS_CANCELLED;
                IoCompleteRequest(Irp, IO_NO_INCREMENT);
                return STATUS_CANCELLED;
            }
            IoMarkIrpPending(Irp);
            __atomic_store_n(&state->pending, Irp, __ATOMIC_SEQ_CST);
            return STATUS_PENDING;
    }
    return STATUS_UNSUCCESSFUL;
}

// Completes the held request normally, unless cancel already took it.
void FinishPending(PDEVICE_OBJECT device, NTSTATUS status) {
    DeviceState* state = StateOf(device);
    // Null covers both a device that never parked anything and one whose request CancelPending has
    // already completed.
    PIRP irp = state->pending;
    if (irp == nullptr)
        return;
    if (IoSetCancelRoutine(irp, nullptr) == nullptr)
        return;  // the cancel routine owns it
    // Cleared ahead of the completion, after which the owner may free the request.
    state->pending = nullptr;
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Gives each test its own registry file, driver and baselines. The scratch folder lasts as long as
// the fixture, so a test can drop the store and call OpenStore again to find the same registry
// contents, which is how a machine restart is imitated.
class IoTest : public ktest::KernelTest {
protected:
    void SetUp() override {
        // Opened ahead of the pool snapshot and let go after the leak report, so pool memory the
        // store takes while opening here is not counted as a leak.
        OpenStore();
        irpsBefore_ = plat::OutstandingIrpCount();
        pool_ = plat::TakePoolSnapshot();
        ASSERT_EQ(plat::CreateDriverObject(u"\\Driver\\IoTest", &driver_), STATUS_SUCCESS);
        // The bound is inclusive because the table has IRP_MJ_MAXIMUM_FUNCTION + 1 slots. A test
        // may overwrite single slots afterwards, as the power and plug-and-play tests do.
        for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj)
            driver_->MajorFunction[mj] = Dispatch;
    }
    void TearDown() override {
        // Takes the head of the driver's device list over and over, so the loop relies on
        // IoDeleteDevice unlinking the device. It also picks up whatever devices a test left
        // behind.
        while (driver_->DeviceObject != nullptr)
            DeleteDevice(driver_->DeviceObject);
        plat::DeleteDriverObject(driver_);
        // Compared only after devices and driver are gone, so a request or pool block still
        // counted here was left behind by the test or by the layer it called.
        EXPECT_EQ(plat::OutstandingIrpCount(), irpsBefore_);
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        // Interface states and the registry store are shared by the whole process, not owned by
        // the fixture, and would otherwise reach into the next test.
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        KernelTest::TearDown();
    }

    void OpenStore() {
        std::shared_ptr<plat::CRegistryStore> store;
        // A failed ASSERT leaves only this helper, so the caller carries on without a store and
        // fails at its first use of the registry.
        ASSERT_EQ(plat::CRegistryStore::Open(root_.Host("registry.db"), &store),
                  plat::RegResult::Ok);
        plat::SetRegistryStore(store);
    }

    // Creates an unnamed device and constructs its state in the extension. A failure is reported
    // by EXPECT, which doesn't stop the test.
    PDEVICE_OBJECT NewDevice(Role role, int name, std::vector<int>* log = nullptr) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(DeviceState), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device),
                  STATUS_SUCCESS);
        new (device->DeviceExtension) DeviceState{role, name, nullptr, log};
        // Cleared last, once the extension is usable: the flag marks a device that isn't ready
        // yet, and a driver that creates devices after its load has to clear it itself.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        return device;
    }
    // Undoes NewDevice in reverse: detach from the device below, destroy the state, then delete
    // the device whose memory holds that state. It detaches downwards only, so a device that is
    // attached above this one should be deleted before it.
    void DeleteDevice(PDEVICE_OBJECT device) {
        if (device->DeviceObjectExtension->AttachedTo != nullptr)
            IoDetachDevice(device->DeviceObjectExtension->AttachedTo);
        StateOf(device)->~DeviceState();
        IoDeleteDevice(device);
    }
    // Makes the bottom device of a stack and gives it a plug-and-play identity, which the
    // interface and property calls demand. Calling it again with the same instance path stands for
    // the same hardware coming back, so what the registry holds for that instance is found again.
    PDEVICE_OBJECT NewPdo(
        const std::u16string& instance = u"USB\\VID_2E7A&PID_0D40&MI_00\\6&1a2b&0&0000") {
        PDEVICE_OBJECT pdo = NewDevice(Role::CompleteNow, 0);
        plat::DeviceNodeInfo info;
        info.instancePath = instance;
        // The order matters: the property test reads the list back and expects the identifier with
        // the revision to be first.
        info.hardwareIds = {u"USB\\VID_2E7A&PID_0D40&REV_0100&MI_00",
                            u"USB\\VID_2E7A&PID_0D40&MI_00"};
        info.service = u"TOLVANMZ4";
        EXPECT_EQ(plat::SetDeviceNode(pdo, info), STATUS_SUCCESS);
        return pdo;
    }

    ptest::ScratchFolder root_{"io-test"};
    PDRIVER_OBJECT driver_ = nullptr;
    LONG irpsBefore_ = 0;
    plat::PoolSnapshot pool_;
};

// The request's owner: one routine above the whole stack.
struct Owner {
    std::vector<int>* log;
    std::vector<PDEVICE_OBJECT> devices;  // what each routine was given, in order
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
};

// Stopping the completion here leaves the request allocated, so the test can still inspect it,
// reuse it and must free it with IoFreeIrp. The value 99 stands for the owner in the log, apart
// from the device names 1 to 3.
NTSTATUS OwnerCompletion(PDEVICE_OBJECT device, PIRP Irp, PVOID Context) {
    auto* owner = static_cast<Owner*>(Context);
    owner->log->push_back(99);
    owner->devices.push_back(device);
    owner->completions++;
    owner->status = Irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request is the owner's
}

TEST_F(IoTest, RequestPassesDownThreeDevicesAndCompletesBottomUp) {
    std::vector<int> log;
    PDEVICE_OBJECT bottom = NewDevice(Role::CompleteNow, 1, &log);
    PDEVICE_OBJECT middle = NewDevice(Role::Pass, 2, &log);
    PDEVICE_OBJECT top = NewDevice(Role::Pass, 3, &log);
    // The call returns the device that was really attached to, which is the top of the stack at
    // that moment. Attaching `top` by naming `bottom` therefore returns `middle`.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(middle, bottom), bottom);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(top, bottom), middle);
    // A device's stack size is one more than that of the device it sits on: 1 for the bottom, 2
    // for the middle, 3 here.
    EXPECT_EQ(top->StackSize, 3);
    EXPECT_EQ(IoGetAttachedDevice(bottom), top);
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(top);
    EXPECT_EQ(base, bottom);
    // The base comes back with a reference added, which the caller has to drop.
    ObDereferenceObject(base);

    // One stack location per device is enough: the owner has no location and places its major
    // function and routine in the top device's, the next one.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    Owner owner{&log};
    IoSetCompletionRoutine(irp, OwnerCompletion, &owner, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

    // The middle device's routine ran first (for the bottom's completion), then the top's,
    // then the owner's, which got no device of its own.
    EXPECT_EQ(log, (std::vector<int>{2, 3, 99}));
    ASSERT_EQ(owner.devices.size(), 1u);
    EXPECT_EQ(owner.devices[0], nullptr);
    EXPECT_EQ(owner.status, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

// Sends one request three times through two devices. Because OwnerCompletion keeps it, a single
// allocation and a single free cover all three rounds.
TEST_F(IoTest, MoreProcessingRequiredKeepsTheRequestForReuse) {
    std::vector<int> log;
    PDEVICE_OBJECT bottom = NewDevice(Role::CompleteNow, 1, &log);
    PDEVICE_OBJECT top = NewDevice(Role::Pass, 2, &log);
    IoAttachDeviceToDeviceStack(top, bottom);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    Owner owner{&log};
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            // Reuse wipes the stack locations, so the major function and the owner's routine are
            // set again in each round.
            IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
            EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
            // One past the last location means no device has the request: with two devices the
            // count is 2 and the position 3.
            EXPECT_EQ(irp->CurrentLocation, irp->StackCount + 1);
            // The allocation flags must survive the reuse, since they describe how the request has
            // to be freed.
            EXPECT_EQ(irp->AllocationFlags & IRP_ALLOCATED_BY_DRIVER, IRP_ALLOCATED_BY_DRIVER);
        }
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, OwnerCompletion, &owner, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);
        EXPECT_EQ(owner.completions, round + 1);
    }
    // Device 1 is absent because it completes the request and sets no completion routine of its
    // own.
    EXPECT_EQ(log, (std::vector<int>{2, 99, 2, 99, 2, 99}));
    IoFreeIrp(irp);
}

// Runs both outcomes of the race between a cancel and the driver's own completion, one after the
// other on a single thread, so each outcome is certain. Either way the owner must be told once.
TEST_F(IoTest, CancelledPendingRequestCompletesOnce) {
    struct Case {
        const char* what;
        bool driverTakesItFirst;  // the driver is about to complete when the cancel comes
        BOOLEAN cancelResult;
        NTSTATUS finalStatus;
    };
    const Case cases[] = {
        {"cancel reaches the pending request", false, TRUE, STATUS_CANCELLED},
        {"the driver had taken it back already", true, FALSE, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        std::vector<int> log;
        PDEVICE_OBJECT bottom = NewDevice(Role::Pend, 1, &log);
        PDEVICE_OBJECT top = NewDevice(Role::Pass, 2, &log);
        IoAttachDeviceToDeviceStack(top, bottom);
        PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        Owner owner{&log};
        IoSetCompletionRoutine(irp, OwnerCompletion, &owner, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(top, irp), STATUS_PENDING) << c.what;

        PDRIVER_CANCEL taken = nullptr;
        // Plays the driver that has begun to complete: with the routine gone, IoCancelIrp sets the
        // flag, finds nothing to call and returns FALSE.
        if (c.driverTakesItFirst)
            taken = IoSetCancelRoutine(irp, nullptr);
        EXPECT_EQ(IoCancelIrp(irp), c.cancelResult) << c.what;
        EXPECT_TRUE(irp->Cancel) << c.what;
        if (c.driverTakesItFirst) {
            ASSERT_NE(taken, nullptr);
            // Makes the FinishPending call below find nothing. In the other case CancelPending has
            // done the same.
            StateOf(bottom)->pending = nullptr;
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        // The driver's own completion path comes too late and must not complete again.
        FinishPending(bottom, STATUS_SUCCESS);
        EXPECT_EQ(owner.completions, 1) << c.what;
        EXPECT_EQ(owner.status, c.finalStatus) << c.what;
        // The bottom device marked the request pending; the mark is still seen at the owner's
        // level because LogCompletion repeated it for the top device.
        EXPECT_TRUE(irp->PendingReturned) << c.what;
        IoFreeIrp(irp);
        // Top first: the bottom device must have nothing attached above it when it is deleted.
        DeleteDevice(top);
        DeleteDevice(bottom);
    }
}

// A request that was never sent has no cancel routine, so the cancel reports FALSE, yet the flag
// stays set for a driver that looks at it later.
TEST_F(IoTest, CancelWithoutRoutineOnlyMarksTheRequest) {
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    IoFreeIrp(irp);
}

TEST_F(IoTest, BuiltDeviceControlRequests) {
    struct Case {
        const char* what;
        ULONG code;
        BOOLEAN internal;
        ULONG claimed;  // bytes the driver reports
        UCHAR expectedMajor;
        ULONG expectedCopied;  // bytes that reach the caller's output buffer
    };
    // Input is 4 bytes and output 8. A claim of 4 copies 4 bytes back; a claim of 4096 is still
    // reported as 4096 but only the 8 that fit are copied; the last case has no system buffer and
    // copies none.
    const Case cases[] = {
        {"buffered", CTL_CODE(FILE_DEVICE_SOUND, 0x801, METHOD_BUFFERED, FILE_READ_ACCESS), FALSE,
         4, IRP_MJ_DEVICE_CONTROL, 4},
        {"buffered, a driver claiming more than the output holds",
         CTL_CODE(FILE_DEVICE_SOUND, 0x802, METHOD_BUFFERED, 0), FALSE, 4096, IRP_MJ_DEVICE_CONTROL,
         8},
        {"internal, neither", CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, 0), TRUE, 0,
         IRP_MJ_INTERNAL_DEVICE_CONTROL, 0},
    };
    PDEVICE_OBJECT device = NewDevice(Role::CompleteNow, 1);
    for (const auto& c : cases) {
        StateOf(device)->answerBytes = c.claimed;
        UCHAR input[4] = {1, 2, 3, 4};
        UCHAR output[8];
        // A filler that the answers don't contain, so a byte that wasn't written can be told from
        // one that was written as zero.
        std::memset(output, 0xEE, sizeof(output));
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus = {};
        PIRP irp = IoBuildDeviceIoControlRequest(c.code, device, input, sizeof(input), output,
                                                 sizeof(output), c.internal, &event, &ioStatus);
        ASSERT_NE(irp, nullptr) << c.what;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        EXPECT_EQ(next->MajorFunction, c.expectedMajor) << c.what;
        EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, c.code) << c.what;
        if (METHOD_FROM_CTL_CODE(c.code) == METHOD_NEITHER) {
            // With METHOD_NEITHER the caller's input pointer travels unchanged, and Argument4
            // occupies the same place as the device-control input pointer.
            EXPECT_EQ(next->Parameters.Others.Argument4, static_cast<PVOID>(input)) << c.what;
        }
        // A request built this way is released by the I/O layer on completion, so from here on the
        // test reads the event and the status block and leaves `irp` alone.
        EXPECT_EQ(IoCallDriver(device, irp), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(KeReadStateEvent(&event), 1) << c.what;
        EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(ioStatus.Information, c.claimed) << c.what;
        for (ULONG i = 0; i < sizeof(output); ++i) {
            UCHAR expected = 0xEE;
            // Worked for the oversized claim: bytes 0 to 3 are 2, 3, 4, 5 and bytes 4 to 7 are
            // zero, from the unused part of the system buffer. For the claim of 4, bytes 4 to 7
            // keep the filler.
            if (i < c.expectedCopied)
                expected = i < sizeof(input) ? static_cast<UCHAR>(input[i] + 1) : 0;
            EXPECT_EQ(output[i], expected) << c.what << " byte " << i;
        }
    }
}

// Follows an interface from registration to use: closed while disabled, then opened by a 32-bit
// and a 64-bit client, with the reference string arriving at both devices of the stack as the file
// name.
TEST_F(IoTest, OpeningAnInterfaceNamesTheFileAfterItsReferenceString) {
    PDEVICE_OBJECT pdo = NewPdo();
    std::vector<int> log;
    PDEVICE_OBJECT fdo = NewDevice(Role::Pass, 2, &log);
    IoAttachDeviceToDeviceStack(fdo, pdo);
    const GUID asioClass = {
        0x405D00C4, 0x25F6, 0x46C5, {0x92, 0x8A, 0xC2, 0x08, 0xD1, 0x9B, 0xA9, 0x5E}};
    UNICODE_STRING reference, link;
    RtlInitUnicodeString(&reference, u"QZASIOPrivateInterface");
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &asioClass, &reference, &link), STATUS_SUCCESS);
    std::u16string linkText(link.Buffer, link.Length / 2);
    // rfind with position 0 is a starts-with test. In the link the backslashes of the instance
    // path appear as '#', followed by the class in braces.
    EXPECT_EQ(linkText.rfind(u"\\??\\USB#VID_2E7A&PID_0D40&MI_00#6&1a2b&0&0000#{405D00C4-25F6-46C5-"
                             u"928A-C208D19BA95E}",
                             0),
              0u);

    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(plat::OpenDeviceFile(linkText.c_str(), GENERIC_READ, &file),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "a disabled interface cannot be opened";
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);

    struct Case {
        bool is32Bit;
        std::u16string openedAs;
    };
    const Case cases[] = {{true, linkText}, {false, u"\\\\?\\" + linkText.substr(4)}};
    for (const auto& c : cases) {
        PEPROCESS process = plat::CreateUserProcess(c.is32Bit);
        {
            // The inner block ends this context before the process is terminated below.
            plat::ScopedProcessContext context(process);
            ASSERT_EQ(plat::OpenDeviceFile(c.openedAs.c_str(), GENERIC_READ | GENERIC_WRITE, &file),
                      STATUS_SUCCESS);
            // Both devices see the same name, because the upper one passes a copy of its stack
            // location down.
            EXPECT_EQ(StateOf(pdo)->lastFileName, u"\\QZASIOPrivateInterface");
            EXPECT_EQ(StateOf(fdo)->lastFileName, u"\\QZASIOPrivateInterface");
            EXPECT_EQ(StateOf(fdo)->lastIs32Bit, c.is32Bit);
            UCHAR in[2] = {7, 8}, out[2] = {};
            IO_STATUS_BLOCK ioStatus;
            StateOf(pdo)->answerBytes = 2;
            EXPECT_EQ(plat::DeviceIoControlFile(
                          file, CTL_CODE(FILE_DEVICE_SOUND, 0x800, METHOD_BUFFERED, 0), in, 2, out,
                          2, &ioStatus),
                      STATUS_SUCCESS);
            EXPECT_EQ(out[0], 8);
            EXPECT_EQ(out[1], 9);
            // A file opened relative to this one: same device, the name byte for byte.
            const char16_t pinName[] = {u'\\', u'P', 0, 7};
            UNICODE_STRING name;
            name.Buffer = const_cast<PWSTR>(pinName);
            name.Length = name.MaximumLength = sizeof(pinName);
            PFILE_OBJECT pin = nullptr;
            ASSERT_EQ(plat::OpenRelatedDeviceFile(file, &name, GENERIC_READ, &pin), STATUS_SUCCESS);
            EXPECT_EQ(StateOf(fdo)->lastFileName, std::u16string(pinName, 4));
            EXPECT_EQ(pin->RelatedFileObject, file);
            EXPECT_EQ(IoGetRelatedDeviceObject(pin), fdo);
            // The related file goes before the file it was opened against.
            EXPECT_EQ(plat::CloseDeviceFile(pin), STATUS_SUCCESS);
            EXPECT_EQ(plat::CloseDeviceFile(file), STATUS_SUCCESS);
        }
        plat::TerminateProcess(process);
        ObDereferenceObject(process);
    }
    // Switching off works once; a second attempt finds no enabled interface and says so.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

// Reads a list of zero-terminated strings that ends with an empty one. For "ab", "cd" the pointer
// moves 3 units twice and then stands on the closing zero; a list that starts with zero gives an
// empty result.
std::vector<std::u16string> SplitList(PWSTR list) {
    std::vector<std::u16string> items;
    for (PWSTR p = list; *p != 0; p += items.back().size() + 1)
        items.emplace_back(p);
    return items;
}

// Copies the list into strings and returns the pool block to the pool, which the fixture's leak
// check depends on. Flags of 0 ask for enabled interfaces, and a null `pdo` asks across devices.
std::vector<std::u16string> Interfaces(const GUID& guid, PDEVICE_OBJECT pdo, ULONG flags) {
    PWSTR list = nullptr;
    EXPECT_EQ(IoGetDeviceInterfaces(&guid, pdo, flags, &list), STATUS_SUCCESS);
    std::vector<std::u16string> items = SplitList(list);
    ExFreePool(list);
    return items;
}

using plat_test::Eventually;

// Registers and enables an interface of a class of these tests' own on `pdo`, by `reference`.
void PublishInterface(PDEVICE_OBJECT pdo, const char16_t* reference, UNICODE_STRING* link) {
    const GUID testClass = {
        0x1C4AF9E0, 0x51B7, 0x4C6A, {0x8E, 0x12, 0x6D, 0x3B, 0x90, 0xA4, 0x2F, 0x11}};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reference);
    // On success the link's buffer belongs to the caller, who frees it with RtlFreeUnicodeString.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &testClass, &name, link), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(link, TRUE), STATUS_SUCCESS);
}

// Publishes an interface of `pdo` by `reference` and opens a file on it, as a client does.
void OpenOnInterface(PDEVICE_OBJECT pdo, const char16_t* reference, UNICODE_STRING* link,
                     PFILE_OBJECT* file) {
    // ASSERT leaves only the function it stands in, so the failure of a helper has to be checked
    // for here and again in the tests that call this one.
    ASSERT_NO_FATAL_FAILURE(PublishInterface(pdo, reference, link));
    ASSERT_EQ(plat::OpenDeviceFile(std::u16string(link->Buffer, link->Length / 2).c_str(),
                                   GENERIC_READ, file),
              STATUS_SUCCESS);
}

// A file's close never meets a request on the same file inside the driver: the request that is
// in is cancelled and waited for before the close goes down, and one that comes after the close
// began is refused without reaching the driver.
TEST_F(IoTest, AClosingFileLetsTheRequestsInsideGoFirstAndTakesNoMore) {
    PDEVICE_OBJECT pdo = NewPdo();
    UNICODE_STRING link{};
    PFILE_OBJECT file = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOnInterface(pdo, u"Held", &link, &file));
    DeviceState* state = StateOf(pdo);
    // Changed only after the open, since a create that was parked would keep the open from
    // finishing.
    state->role = Role::Pend;
    std::atomic<NTSTATUS> held{STATUS_PENDING};
    // DeviceIoControlFile doesn't return while the request is parked, so it needs a thread of its
    // own while the test closes the file.
    std::thread client([&] {
        UCHAR byte = 1;
        held = plat::DeviceIoControlFile(
            file, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), &byte, 1,
            &byte, 1, nullptr);
    });
    // The pointer is published after the cancel routine is in place, so once it is seen the close
    // is sure to meet a request it can cancel.
    ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&state->pending, __ATOMIC_SEQ_CST); }));
    // Lets the cleanup and close requests complete. The parked request has read its role already
    // and isn't affected.
    state->role = Role::CompleteNow;
    // Without this reference the file object could be gone after the close, and the refused call
    // below needs it.
    ObReferenceObject(file);  // a second holder, as a gateway's request in flight is
    EXPECT_EQ(plat::CloseDeviceFile(file), STATUS_SUCCESS);
    client.join();
    EXPECT_EQ(held.load(), STATUS_CANCELLED);
    IO_STATUS_BLOCK io{};
    UCHAR byte = 1;
    // The role would now complete a request at once, so STATUS_FILE_CLOSED with zero bytes shows
    // that this one was turned away.
    EXPECT_EQ(plat::DeviceIoControlFile(
                  file, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS),
                  &byte, 1, &byte, 1, &io),
              STATUS_FILE_CLOSED);
    EXPECT_EQ(io.Information, 0u);
    ObDereferenceObject(file);
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

// A request that the driver parks only after the close walked the file's requests is still
// cancelled: the close marks every request inside, and the driver's own check at its park
// answers it, instead of the close waiting for an event that may never come.
TEST_F(IoTest, AClosingFileCancelsARequestThatParksAfterItsWalk) {
    PDEVICE_OBJECT pdo = NewPdo();
    UNICODE_STRING link{};
    PFILE_OBJECT file = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOnInterface(pdo, u"Late", &link, &file));
    DeviceState* state = StateOf(pdo);
    // Must come before the role is set, as the dispatch routine waits on this event.
    KeInitializeEvent(&state->release, NotificationEvent, FALSE);
    state->role = Role::HoldThenPend;
    std::atomic<NTSTATUS> held{STATUS_PENDING};
    std::thread client([&] {
        held = plat::DeviceIoControlFile(
            file, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS), nullptr, 0,
            nullptr, 0, nullptr);
    });
    // From here the request is inside the driver, blocked on `release`, with no cancel routine for
    // the close to call.
    ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&state->entered, __ATOMIC_SEQ_CST); }));
    PIRP irp = state->entered;
    // The request is between its entry and its park while the file closes.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        plat::CloseDeviceFile(file);
        closed = true;
    });
    // Waiting for the mark before signalling `release` fixes the order: the close has passed over
    // the request first, and the driver's check at its park is what has to answer. Reading the
    // request is possible because the driver still holds it.
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0; }))
        << "the close left the request inside unmarked";
    KeSetEvent(&state->release, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(Eventually([&] { return closed.load(); })) << "the close waits for ever";
    // Should the close be stuck, completing the request by hand lets both threads end, so the
    // joins below return and the failure is reported instead of a hang.
    if (!closed)
        FinishPending(pdo, STATUS_SUCCESS);  // let the test end
    closer.join();
    client.join();
    EXPECT_EQ(held.load(), STATUS_CANCELLED);
    // The cancelled request must not cost the driver its close, nor bring it a second one.
    EXPECT_EQ(state->closes, 1);
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

// The driver hears of a file's cleanup and close however little memory the machine has left by
// then: the requests that tell it were taken when the file was opened, and an open that cannot
// take them fails before the driver hears of the file at all.
TEST_F(IoTest, AFileClosedWhenNoRequestCanBeHadStillTellsTheDriver) {
    PDEVICE_OBJECT pdo = NewPdo();
    UNICODE_STRING link{};
    ASSERT_NO_FATAL_FAILURE(PublishInterface(pdo, u"Short", &link));
    const std::u16string name(link.Buffer, link.Length / 2);
    DeviceState* state = StateOf(pdo);
    plat::ScopedPoolFailures clear;
    constexpr ULONG kIrpTag = plat::PoolTag("Irp ");
    // Fails the first and then the second request allocation of an open. Both make the open fail,
    // so the two must be had before it can succeed.
    for (ULONG nth : {1u, 2u}) {
        plat::FailNthPoolAllocation(kIrpTag, nth);
        PFILE_OBJECT refused = nullptr;
        EXPECT_EQ(plat::OpenDeviceFile(name.c_str(), GENERIC_READ, &refused),
                  STATUS_INSUFFICIENT_RESOURCES)
            << nth;
        EXPECT_EQ(refused, nullptr);
    }
    plat::ClearPoolFailures();
    // Neither refused open got as far as sending its create to the driver.
    EXPECT_EQ(state->creates, 0);

    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(plat::OpenDeviceFile(name.c_str(), GENERIC_READ, &file), STATUS_SUCCESS);
    // From here no request can be allocated, so a cleanup and a close that still arrive must use
    // ones taken during the open.
    plat::FailAllPoolAllocations(kIrpTag);
    EXPECT_EQ(plat::CloseDeviceFile(file), STATUS_SUCCESS);
    plat::ClearPoolFailures();
    EXPECT_EQ(state->creates, 1);
    EXPECT_EQ(state->cleanups, 1);
    EXPECT_EQ(state->closes, 1);
    IoSetDeviceInterfaceState(&link, FALSE);
    RtlFreeUnicodeString(&link);
}

// The remove lock: a removal waits for the acquisitions already made, and one made after the
// removal began is refused with STATUS_DELETE_PENDING.
TEST_F(IoTest, ARemovalWaitsForTheRequestsInsideAndRefusesLaterOnes) {
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0, 0, 0);
    // Only the addresses serve, as tags that tell the two acquisitions apart; the values are not
    // used.
    int request = 0, removal = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &request), STATUS_SUCCESS);
    // The remover holds an acquisition of its own. IoReleaseRemoveLockAndWait gives that one up
    // and waits for the others, here the one tagged `request`.
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &removal), STATUS_SUCCESS);
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        IoReleaseRemoveLockAndWait(&lock, &removal);
        removed = true;
    });
    // Asks until the lock refuses, which shows that the removal has begun. An attempt that
    // succeeds too early is released at once, or the count would stay up and the remover would
    // wait for ever.
    ASSERT_TRUE(Eventually([&] {
        if (IoAcquireRemoveLock(&lock, &request) == STATUS_DELETE_PENDING)
            return true;
        IoReleaseRemoveLock(&lock, &request);
        return false;
    }));
    // The first acquisition is still held at this point, so the wait can't have ended.
    EXPECT_FALSE(removed.load()) << "the removal went on with a request inside";
    IoReleaseRemoveLock(&lock, &request);
    remover.join();
    EXPECT_TRUE(removed.load());
    EXPECT_EQ(IoAcquireRemoveLock(&lock, &request), STATUS_DELETE_PENDING);
}

// Registers an interface at a first start, then looks for it twice more: after its device was
// deleted, and after an imitated restart. Both times it must be known but disabled, with its key
// and link unchanged.
TEST_F(IoTest, InterfacesRegisteredAtOneStartAreFoundDisabledAtTheNext) {
    const GUID enumClass = {
        0x075E194A, 0x0067, 0x4B96, {0x8E, 0x3E, 0xB1, 0xEC, 0x22, 0xB5, 0xA2, 0x5C}};
    const std::u16string instance = u"USB\\VID_2E7A&PID_0D40&MI_00\\6&1a2b&0&0000";
    std::u16string linkText;
    {
        PDEVICE_OBJECT pdo = NewPdo(instance);
        UNICODE_STRING reference, link;
        RtlInitUnicodeString(&reference, u"QZEnumPrivateInterface");
        ASSERT_EQ(IoRegisterDeviceInterface(pdo, &enumClass, &reference, &link), STATUS_SUCCESS);
        linkText.assign(link.Buffer, link.Length / 2);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        EXPECT_EQ(Interfaces(enumClass, pdo, 0), std::vector<std::u16string>{linkText});
        // The interface's own key keeps what the driver writes there.
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key), STATUS_SUCCESS);
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, u"Done");
        ULONG done = 1;
        EXPECT_EQ(ZwSetValueKey(key, &valueName, 0, REG_DWORD, &done, sizeof(done)),
                  STATUS_SUCCESS);
        ZwClose(key);
        RtlFreeUnicodeString(&link);
        DeleteDevice(pdo);  // removal: the interface goes inactive with its device
    }
    // Round 0 removes and recreates only the device, so the in-memory states are still there.
    // Round 1 also drops those and reopens the store from its file.
    for (int restart = 0; restart < 2; ++restart) {
        if (restart == 1) {
            // A restart of the machine: nothing of the running system survives but the registry.
            plat::ResetDeviceInterfaceStates();
            plat::SetRegistryStore(nullptr);
            OpenStore();
        }
        PDEVICE_OBJECT pdo = NewPdo(instance);
        EXPECT_TRUE(Interfaces(enumClass, pdo, 0).empty()) << restart;
        EXPECT_EQ(Interfaces(enumClass, pdo, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
                  std::vector<std::u16string>{linkText})
            << restart;
        EXPECT_EQ(Interfaces(enumClass, nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE),
                  std::vector<std::u16string>{linkText})
            << restart;
        UNICODE_STRING link;
        // Borrows the storage of `linkText`, so this string must not be given to
        // RtlFreeUnicodeString.
        link.Buffer = linkText.data();
        link.Length = link.MaximumLength = static_cast<USHORT>(linkText.size() * 2);
        HANDLE key = nullptr;
        ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_READ, &key), STATUS_SUCCESS);
        UNICODE_STRING valueName;
        RtlInitUnicodeString(&valueName, u"Done");
        UCHAR buffer[64];
        ULONG length = 0;
        EXPECT_EQ(ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer,
                                  sizeof(buffer), &length),
                  STATUS_SUCCESS);
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        EXPECT_EQ(info->Type, static_cast<ULONG>(REG_DWORD));
        ZwClose(key);
        // Registering again finds the same link.
        UNICODE_STRING reference, again;
        RtlInitUnicodeString(&reference, u"QZEnumPrivateInterface");
        ASSERT_EQ(IoRegisterDeviceInterface(pdo, &enumClass, &reference, &again), STATUS_SUCCESS);
        // The link depends on instance, class and reference string, none of which changed, so no
        // second interface appears.
        EXPECT_EQ(std::u16string(again.Buffer, again.Length / 2), linkText);
        RtlFreeUnicodeString(&again);
        DeleteDevice(pdo);
    }
}

// Registers four interfaces over two devices and two classes, then checks that class, device and
// enabled state each narrow the list. The one of the other class must not show up in a result.
TEST_F(IoTest, InterfaceListsKeepToTheirClassAndDevice) {
    const GUID audio = {
        0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID other = {
        0x075E194A, 0x0067, 0x4B96, {0x8E, 0x3E, 0xB1, 0xEC, 0x22, 0xB5, 0xA2, 0x5C}};
    PDEVICE_OBJECT one = NewPdo(u"USB\\VID_2E7A&PID_0D40&MI_00\\6&1&0&0000");
    PDEVICE_OBJECT two = NewPdo(u"USB\\VID_2E7A&PID_0D40&MI_00\\6&2&0&0000");
    // Returns the link as a string of its own, so the pool buffer can be freed right here.
    auto registerOne = [](PDEVICE_OBJECT pdo, const GUID& guid, PCWSTR ref, bool enable) {
        UNICODE_STRING reference, link;
        RtlInitUnicodeString(&reference, ref);
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &guid, &reference, &link), STATUS_SUCCESS);
        std::u16string text(link.Buffer, link.Length / 2);
        if (enable) {
            EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        }
        RtlFreeUnicodeString(&link);
        return text;
    };
    std::u16string oneWave = registerOne(one, audio, u"StreamOut01", true);
    std::u16string oneTopo = registerOne(one, audio, u"GlobalTopo", false);
    std::u16string twoWave = registerOne(two, audio, u"StreamOut01", true);
    registerOne(one, other, u"QZEnumPrivateInterface", true);
    struct Case {
        PDEVICE_OBJECT pdo;
        ULONG flags;
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        {one, 0, {oneWave}},
        {one, DEVICE_INTERFACE_INCLUDE_NONACTIVE, {oneTopo, oneWave}},
        {two, DEVICE_INTERFACE_INCLUDE_NONACTIVE, {twoWave}},
        {nullptr, 0, {oneWave, twoWave}},
    };
    for (const auto& c : cases) {
        std::vector<std::u16string> found = Interfaces(audio, c.pdo, c.flags);
        // Both sides are sorted because the order of the list is not what is being tested.
        std::sort(found.begin(), found.end());
        std::vector<std::u16string> expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
    UNICODE_STRING reference, link;
    // The reference string forms the last component of the link, so a backslash inside it is
    // refused.
    RtlInitUnicodeString(&reference, u"Bad\\Ref");
    EXPECT_EQ(IoRegisterDeviceInterface(one, &audio, &reference, &link), STATUS_INVALID_PARAMETER);
    // This device has no device node, and an interface can only be registered on a physical
    // device.
    PDEVICE_OBJECT fdo = NewDevice(Role::Pass, 1);
    RtlInitUnicodeString(&reference, u"X");
    EXPECT_EQ(IoRegisterDeviceInterface(fdo, &audio, &reference, &link),
              STATUS_INVALID_DEVICE_REQUEST);
}

// What a plug-and-play notification of interface changes was told, in order.
struct InterfaceNews {
    std::vector<std::pair<bool, std::u16string>> seen;  // arrival, link
    GUID interfaceClass{};

    // The notification lends its structure for the length of the call, so the link is copied. An
    // event other than arrival is recorded as false, a removal.
    static NTSTATUS Record(PVOID structure, PVOID context) {
        auto* self = static_cast<InterfaceNews*>(context);
        const auto* n = static_cast<const DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(structure);
        EXPECT_EQ(n->Size, sizeof(*n));
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        self->interfaceClass = n->InterfaceClassGuid;
        self->seen.emplace_back(IsEqualGUID(n->Event, GUID_DEVICE_INTERFACE_ARRIVAL),
                                std::u16string(n->SymbolicLinkName->Buffer,
                                               n->SymbolicLinkName->Length / sizeof(WCHAR)));
        return STATUS_SUCCESS;
    }
    // Empties the record as it hands it over, so each check sees only what came since the one
    // before.
    std::vector<std::pair<bool, std::u16string>> Take() { return std::exchange(seen, {}); }
};

TEST_F(IoTest, InterfaceChangesAreToldToTheNotificationsOfTheirClass) {
    GUID audio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    GUID other = {0x075E194A, 0x0067, 0x4B96, {0x8E, 0x3E, 0xB1, 0xEC, 0x22, 0xB5, 0xA2, 0x5C}};
    PDEVICE_OBJECT pdo = NewPdo();
    auto registered = [&](const GUID& guid, PCWSTR ref) {
        UNICODE_STRING reference, link;
        RtlInitUnicodeString(&reference, ref);
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &guid, &reference, &link), STATUS_SUCCESS);
        std::u16string text(link.Buffer, link.Length / 2);
        RtlFreeUnicodeString(&link);
        return text;
    };
    // Takes the link by value to have a writable buffer for the UNICODE_STRING, whose two lengths
    // are in bytes.
    auto setState = [](std::u16string link, bool enable) {
        UNICODE_STRING name{USHORT(link.size() * 2), USHORT(link.size() * 2), link.data()};
        return IoSetDeviceInterfaceState(&name, enable);
    };
    const std::u16string wave = registered(audio, u"MicIn00Wave");
    const std::u16string topology = registered(audio, u"GlobalTopo");
    // The same reference string under another class, so only the class can keep its changes out of
    // `news`.
    const std::u16string private_ = registered(other, u"MicIn00Wave");
    ASSERT_EQ(setState(topology, true), STATUS_SUCCESS);

    // Refusals change nothing.
    InterfaceNews news;
    PVOID entry = nullptr;
    // Refused in turn for an unsupported category, a missing class and an unknown flag; the
    // unregistration fails because its argument is no registration.
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, &audio, driver_,
                                             &InterfaceNews::Record, &news, &entry),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, nullptr,
                                             driver_, &InterfaceNews::Record, &news, &entry),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0x2, &audio,
                                             driver_, &InterfaceNews::Record, &news, &entry),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(&news), STATUS_INVALID_PARAMETER);

    // With the existing interfaces: the enabled one of the class at once.
    ASSERT_EQ(
        IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                       PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                       &audio, driver_, &InterfaceNews::Record, &news, &entry),
        STATUS_SUCCESS);
    using Seen = std::vector<std::pair<bool, std::u16string>>;
    EXPECT_EQ(news.Take(), (Seen{{true, topology}}));
    EXPECT_TRUE(IsEqualGUID(news.interfaceClass, audio));

    // Each change of the class once, after it is made; another class's and refused ones not.
    ASSERT_EQ(setState(wave, true), STATUS_SUCCESS);
    EXPECT_EQ(setState(wave, true), STATUS_OBJECT_NAME_EXISTS);
    ASSERT_EQ(setState(private_, true), STATUS_SUCCESS);
    ASSERT_EQ(setState(wave, false), STATUS_SUCCESS);
    EXPECT_EQ(setState(wave, false), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(setState(wave, true), STATUS_SUCCESS);
    // Of the six calls, two were refused and one belonged to the other class, which leaves enable,
    // disable, enable.
    EXPECT_EQ(news.Take(), (Seen{{true, wave}, {false, wave}, {true, wave}}));

    // Deleting the device takes its interfaces away, each told as a removal. The device's
    // other stack member goes first, as the fixture would take it.
    InterfaceNews otherNews;
    PVOID otherEntry = nullptr;
    // Registered without the flag for existing interfaces, so the already enabled one is not told
    // now and the removal is the first news.
    ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 0, &other, nullptr,
                                             &InterfaceNews::Record, &otherNews, &otherEntry),
              STATUS_SUCCESS);
    DeleteDevice(pdo);
    Seen removed = news.Take();
    // Sorted because the order in which a device's interfaces are taken away isn't fixed by this
    // test.
    std::sort(removed.begin(), removed.end());
    Seen expected{{false, topology}, {false, wave}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_EQ(otherNews.Take(), (Seen{{false, private_}}));

    // Unregistered, nothing more.
    EXPECT_EQ(IoUnregisterPlugPlayNotification(entry), STATUS_SUCCESS);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(otherEntry), STATUS_SUCCESS);
    PDEVICE_OBJECT again = NewPdo();
    // The new device has the same instance path, so the link kept from the first one is valid
    // again and can be enabled.
    ASSERT_EQ(setState(wave, true), STATUS_SUCCESS);
    EXPECT_TRUE(news.Take().empty());
    DeleteDevice(again);
}

TEST_F(IoTest, DevicePropertiesAndKeysOfAPhysicalDevice) {
    PDEVICE_OBJECT pdo = NewPdo();
    ULONG length = 0;
    // A first call with no buffer yields the size in bytes, from which the vector gets half as
    // many units.
    EXPECT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_BUFFER_TOO_SMALL);
    std::vector<WCHAR> ids(length / 2);
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, length, ids.data(), &length),
              STATUS_SUCCESS);
    // The property is a list of strings; building from the pointer stops at the first zero and so
    // gives the first identifier.
    EXPECT_EQ(std::u16string(ids.data()), u"USB\\VID_2E7A&PID_0D40&REV_0100&MI_00");
    PDEVICE_OBJECT fdo = NewDevice(Role::Pass, 1);
    EXPECT_EQ(IoGetDeviceProperty(fdo, DevicePropertyHardwareID, 0, nullptr, &length),
              STATUS_INVALID_DEVICE_REQUEST);

    // The driver key is the same one at the next start and after a restart.
    ULONG keyLength = 0;
    WCHAR driverKey[64];
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof(driverKey), driverKey,
                                  &keyLength),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(driverKey), u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000");
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    ZwClose(key);
    PDEVICE_OBJECT other = NewPdo(u"USB\\VID_2E7A&PID_0D41&MI_00\\6&ffff&0&0000");
    ASSERT_EQ(IoGetDeviceProperty(other, DevicePropertyDriverKeyName, sizeof(driverKey), driverKey,
                                  &keyLength),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(driverKey), u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0001");
    // The device is recreated over a reopened store while `other` keeps number 0001. Getting 0000
    // again shows that the number is stored with the instance and not handed out anew.
    DeleteDevice(pdo);
    plat::SetRegistryStore(nullptr);
    OpenStore();
    pdo = NewPdo();
    ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyDriverKeyName, sizeof(driverKey), driverKey,
                                  &keyLength),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(driverKey), u"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000");

    // The hardware-profile device key is named after the instance.
    ASSERT_EQ(IoOpenDeviceRegistryKey(
                  pdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key),
              STATUS_SUCCESS);
    UCHAR buffer[256];
    ASSERT_EQ(ZwQueryKey(key, KeyBasicInformation, buffer, sizeof(buffer), &length),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    // NameLength is in bytes and the name is read by length, not up to a terminator. The expected
    // text is the last component of the instance path.
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"6&1a2b&0&0000");
    ZwClose(key);
}

struct PowerResult {
    int calls = 0;
    POWER_STATE state = {};
    NTSTATUS status = STATUS_PENDING;
};

VOID PowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE state, PVOID context,
               PIO_STATUS_BLOCK ioStatus) {
    auto* result = static_cast<PowerResult*>(context);
    result->calls++;
    result->state = state;
    result->status = ioStatus->Status;
}

// Records the IRQL of the last power dispatch. It starts at HIGH_LEVEL so that the first check for
// PASSIVE_LEVEL can't succeed unless the dispatch routine ran.
KIRQL gPowerIrql = HIGH_LEVEL;

// Answers device set-power requests itself and leaves the others to Dispatch.
NTSTATUS PowerDispatch(PDEVICE_OBJECT device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    gPowerIrql = KeGetCurrentIrql();
    if (stack->MajorFunction == IRP_MJ_POWER && stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        // State first, completion last: completing triggers the requester's callback, by which
        // time the new state should be on record, and the request can't be passed to
        // PoStartNextPowerIrp once it is gone.
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        PoStartNextPowerIrp(Irp);
        Irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    return Dispatch(device, Irp);
}

TEST_F(IoTest, PowerRequestReachesTheStackAndCallsBack) {
    driver_->MajorFunction[IRP_MJ_POWER] = PowerDispatch;
    PDEVICE_OBJECT pdo = NewPdo();
    for (DEVICE_POWER_STATE target : {PowerDeviceD3, PowerDeviceD0}) {
        PowerResult result;
        POWER_STATE state;
        state.DeviceState = target;
        // STATUS_PENDING is the success value of this call. At PASSIVE_LEVEL the request has gone
        // through by the time it returns, so the callback count can be checked directly.
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, state, PowerDone, &result, nullptr),
                  STATUS_PENDING);
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.state.DeviceState, target);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(plat::DevicePowerState(pdo), target);
        EXPECT_EQ(gPowerIrql, PASSIVE_LEVEL);
    }
    // Requested from a completion routine at DISPATCH_LEVEL: delivered at PASSIVE_LEVEL by a
    // worker.
    PowerResult result;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    {
        // The block lowers the IRQL again before the queued work is run to its end below.
        plat::ScopedIrql dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, state, PowerDone, &result, nullptr),
                  STATUS_PENDING);
    }
    plat::RunUntilIdle();
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(gPowerIrql, PASSIVE_LEVEL);
    EXPECT_EQ(plat::DevicePowerState(pdo), PowerDeviceD3);
}

NTSTATUS PnpDispatch(PDEVICE_OBJECT device, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        stack->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = 1;
        Irp->IoStatus.Status = STATUS_SUCCESS;
    }
    // Requests the device does not handle keep their status.
    NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

TEST_F(IoTest, PlugAndPlayRequestsGoToTheTopOfTheStack) {
    driver_->MajorFunction[IRP_MJ_PNP] = PnpDispatch;
    PDEVICE_OBJECT pdo = NewPdo();
    DEVICE_CAPABILITIES capabilities;
    EXPECT_EQ(plat::QueryDeviceCapabilities(pdo, &capabilities), STATUS_SUCCESS);
    EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
    ULONG flags;
    // The flag word follows two 16-bit fields, hence offset 4, and SurpriseRemovalOK is its bit 9:
    // the word must be 0x200 with the other flags clear.
    std::memcpy(&flags, reinterpret_cast<UCHAR*>(&capabilities) + 4, 4);
    EXPECT_EQ(flags, 1u << 9);
    // PnpDispatch leaves this minor function's status alone, so the result is the status the
    // sender put in beforehand.
    EXPECT_EQ(plat::SendPnpRequest(pdo, IRP_MN_QUERY_BUS_INFORMATION, nullptr),
              STATUS_NOT_SUPPORTED);
}

struct WorkRecord {
    KEVENT done;
    PDEVICE_OBJECT device = nullptr;
    KIRQL irql = HIGH_LEVEL;
    LONG_PTR references = 0;
};

// Signals the event last, so that a waiter finds the other fields filled. The reference count is
// taken while the routine runs, to show what the queued item holds.
VOID Work(PDEVICE_OBJECT device, PVOID context) {
    auto* record = static_cast<WorkRecord*>(context);
    record->device = device;
    record->irql = KeGetCurrentIrql();
    record->references = plat::GetObjectReferenceCount(device);
    KeSetEvent(&record->done, IO_NO_INCREMENT, FALSE);
}

TEST_F(IoTest, WorkItemRunsAtPassiveLevelHoldingTheDevice) {
    PDEVICE_OBJECT device = NewDevice(Role::Pass, 1);
    LONG_PTR before = plat::GetObjectReferenceCount(device);
    WorkRecord record;
    KeInitializeEvent(&record.done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    {
        // Queued at raised IRQL, so a recorded PASSIVE_LEVEL proves that the routine ran later and
        // not inside this call.
        plat::ScopedIrql dispatch(DISPATCH_LEVEL);
        IoQueueWorkItem(item, Work, DelayedWorkQueue, &record);
    }
    plat::RunUntilIdle();
    KeWaitForSingleObject(&record.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(record.device, device);
    EXPECT_EQ(record.irql, PASSIVE_LEVEL);
    // One reference more than before allocation is held for the item while it runs; after the item
    // is freed the count must be back.
    EXPECT_EQ(record.references, before + 1);
    IoFreeWorkItem(item);
    plat::RunUntilIdle();
    EXPECT_EQ(plat::GetObjectReferenceCount(device), before);
}

TEST_F(IoTest, MappingShowsTheSameBytesAtTwoAddresses) {
    for (bool is32Bit : {true, false}) {
        PHYSICAL_ADDRESS low = {}, high = {}, skip = {};
        // All bits set, so the upper bound excludes no physical address.
        high.QuadPart = -1;
        // 7720 bytes need two pages of 4096, and the offsets 100 and 7000 used below fall one in
        // each.
        PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, 7720, MmCached, 0);
        ASSERT_NE(mdl, nullptr);
        auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        ASSERT_NE(system, nullptr);
        for (int i = 0; i < 7720; ++i)
            EXPECT_EQ(system[i], 0) << "new pages are zeroed";
        for (int i = 0; i < 7720; ++i)
            system[i] = static_cast<UCHAR>(i * 7);
        PEPROCESS process = plat::CreateUserProcess(is32Bit);
        {
            plat::ScopedProcessContext context(process);
            auto* user = static_cast<UCHAR*>(MmMapLockedPagesSpecifyCache(
                mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
            ASSERT_NE(user, nullptr);
            EXPECT_NE(user, system);
            // A 32-bit client can only address the first 4 GiB, so the whole mapping, not just its
            // start, must end below that.
            if (is32Bit) {
                EXPECT_LT(reinterpret_cast<ULONG_PTR>(user) + 7720, 0x100000000ull);
            }
            EXPECT_EQ(std::memcmp(user, system, 7720), 0);
            user[100] = 0xAB;  // the client writes, the kernel sees it
            EXPECT_EQ(system[100], 0xAB);
            system[7000] = 0xCD;
            EXPECT_EQ(user[7000], 0xCD);
            EXPECT_EQ(plat::OutstandingUserMappings(), 1u);
            // Done while the process that owns the mapping is still current, which unmapping
            // requires.
            MmUnmapLockedPages(user, mdl);
        }
        EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
        // Frees the pages but not the list that describes them; that is a pool block and needs the
        // ExFreePool that follows.
        MmFreePagesFromMdl(mdl);
        ExFreePool(mdl);
        plat::TerminateProcess(process);
        ObDereferenceObject(process);
    }
}

TEST_F(IoTest, TheFileOfPagesGivenToAClientCannotBeResized) {
    PHYSICAL_ADDRESS low = {}, high = {}, skip = {};
    high.QuadPart = -1;
    PMDL mdl = MmAllocatePagesForMdlEx(low, high, skip, 7720, MmCached, 0);
    ASSERT_NE(mdl, nullptr);
    auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    PEPROCESS process = plat::CreateUserProcess(false);
    {
        plat::ScopedProcessContext context(process);
        PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                  NormalPagePriority);
        ASSERT_NE(user, nullptr);
        // The descriptor is the test's own and is closed below.
        const int fd = plat::DuplicateUserMappingFile(user);
        ASSERT_GE(fd, 0);
        // Shrinking would pull pages from under the system's view, growing would make the pages
        // seem more than they are, and no further seal (on writing, say) can be added.
        for (off_t bytes : {off_t(0), off_t(4096), off_t(1) << 20}) {
            // Reset so that the EPERM checked below comes from this call. The sizes try emptying,
            // cutting to one page and growing.
            errno = 0;
            EXPECT_EQ(ftruncate(fd, bytes), -1) << bytes;
            EXPECT_EQ(errno, EPERM) << bytes;
        }
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1);
        struct stat info {};
        ASSERT_EQ(fstat(fd, &info), 0);
        // The 7720 bytes asked for are rounded up to two whole pages.
        EXPECT_EQ(info.st_size, 8192);
        system[8191] = 0x5A;  // the system's view is whole
        EXPECT_EQ(static_cast<UCHAR*>(user)[8191], 0x5A);
        close(fd);
        MmUnmapLockedPages(user, mdl);
    }
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
    plat::TerminateProcess(process);
    ObDereferenceObject(process);
}

TEST_F(IoTest, OnlySharablePagesMapIntoAClient) {
    std::vector<UCHAR> ordinary(64);
    // Memory from the ordinary heap has a system address but no file behind it that a client could
    // share, so the user mapping gives null.
    PMDL mdl = IoAllocateMdl(ordinary.data(), 64, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), ordinary.data());
    PEPROCESS process = plat::CreateUserProcess(false);
    {
        plat::ScopedProcessContext context(process);
        EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                               NormalPagePriority),
                  nullptr);
    }
    IoFreeMdl(mdl);
    // A block in sharable pages maps, offset and all.
    auto* pages = static_cast<UCHAR*>(plat::AllocateSharablePages(2 * PAGE_SIZE));
    // Starts 100 bytes into the page, and the client's pointer must show the same offset, since
    // whole pages are mapped.
    mdl = IoAllocateMdl(pages + 100, 200, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    pages[100] = 42;
    {
        plat::ScopedProcessContext context(process);
        auto* user = static_cast<UCHAR*>(
            MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, 0));
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(BYTE_OFFSET(user), 100u);
        EXPECT_EQ(*user, 42);
        MmUnmapLockedPages(user, mdl);
    }
    IoFreeMdl(mdl);
    plat::FreeSharablePages(pages, 2 * PAGE_SIZE);
    plat::TerminateProcess(process);
    ObDereferenceObject(process);
}

using IoDeathTest = IoTest;

// Checks that two misuses end the process with a message. The statements run in a child process,
// so what they allocate doesn't show up in this fixture's leak checks.
TEST_F(IoDeathTest, ProgrammingErrorsStopTheMachine) {
    // This style starts the test binary afresh for the child instead of forking in place, which is
    // needed if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PDEVICE_OBJECT device = NewDevice(Role::CompleteNow, 1);
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoCallDriver(device, irp);  // nobody keeps a driver's own request
        },
        "reached the top");
    EXPECT_DEATH(
        {
            PHYSICAL_ADDRESS a = {};
            PMDL mdl = MmAllocatePagesForMdl(a, a, a, PAGE_SIZE);
            PEPROCESS one = plat::CreateUserProcess(false);
            PEPROCESS two = plat::CreateUserProcess(false);
            PVOID user;
            {
                plat::ScopedProcessContext context(one);
                user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, 0);
            }
            plat::ScopedProcessContext context(two);
            MmUnmapLockedPages(user, mdl);
        },
        "another process");
}

}  // namespace

namespace {

TEST(IoControlCodes, ComposeTypeAccessFunctionAndMethod) {
    struct Case {
        ULONG code;
        ULONG expected;
    };
    // A code is device type << 16 | access << 14 | function << 2 | method. For the second row that
    // is 0x1D0000 + 0xC000 + 0x2008 + 0 = 0x1DE008.
    const Case cases[] = {
        {CTL_CODE(FILE_DEVICE_SOUND, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS), 0x1D6000},
        {CTL_CODE(FILE_DEVICE_SOUND, 0x802, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
         0x1DE008},
        {CTL_CODE(FILE_DEVICE_SOUND, 0x805, METHOD_BUFFERED, FILE_WRITE_ACCESS), 0x1DA014},
        {CTL_CODE(FILE_DEVICE_SOUND, 0x816, METHOD_BUFFERED, FILE_READ_ACCESS), 0x1D6058},
        {CTL_CODE(FILE_DEVICE_USB, 0, METHOD_NEITHER, FILE_ANY_ACCESS), 0x220003},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, c.expected);
        // The device type is the upper 16 bits and the method the lowest two, so both can be taken
        // from the expected number without the macros.
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.code), c.expected >> 16);
        EXPECT_EQ(METHOD_FROM_CTL_CODE(c.code), c.expected & 3);
    }
}

}  // namespace
