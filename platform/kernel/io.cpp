/*
 * Implements device stacks, the requests that travel through them, cancellation, device work items
 * and client files opened on devices. A sender fills the next stack location, IofCallDriver steps
 * down one location per driver, and IofCompleteRequest walks back up through the completion
 * routines until FinishBuiltRequest copies results out, frees the request and signals its event.
 * The client file functions in plat build on that same path and wait for the answer. One mutex
 * guards the attachment links, another the files' request lists, and object references keep
 * devices, drivers and files alive. Closing a file sends cleanup, runs down the requests inside,
 * then sends close.
 */
#include "platform/kernel/io.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/kernel/device_interface.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/work_queue.h"

namespace {

// Each tag is passed both when its memory is allocated and when it is freed, so the two sides have
// to be changed together.
constexpr ULONG kIrpTag = plat::PoolTag("Irp ");
constexpr ULONG kIoBufferTag = plat::PoolTag("IoBf");
constexpr ULONG kIoNameTag = plat::PoolTag("IoNm");

// Raised by IoAllocateIrp and lowered by IoFreeIrp, so it includes the requests that open files
// hold in reserve.
std::atomic<LONG> gOutstandingIrps{0};
// Of those, the ones open files hold for their cleanup and close: part of a file, not requests.
std::atomic<LONG> gReservedIrps{0};

// Guards the attachment links of every device stack.
std::mutex& StackLock() {
    static std::mutex lock;
    return lock;
}

// IoCancelIrp calls a cancel routine with this lock held, and the routine is the one to release
// it.
KSPIN_LOCK gCancelSpinLock = 0;

// Guards every file's list of client requests inside the driver. Recursive: a close that cancels
// a request may see it completed, and taken off its list, on its own thread.
std::recursive_mutex& RequestListLock() {
    static std::recursive_mutex lock;
    return lock;
}

// A client request leaves its file's list before it is freed.
VOID ForgetClientRequest(PIRP Irp) {
    std::lock_guard<std::recursive_mutex> guard(RequestListLock());
    // An entry that points at itself is on no list, which is how IoInitializeIrp leaves it.
    // Restoring that state after the removal makes a second call harmless.
    if (Irp->ThreadListEntry.Flink != &Irp->ThreadListEntry) {
        RemoveEntryList(&Irp->ThreadListEntry);
        Irp->ThreadListEntry.Flink = Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
    }
}

// The file's rundown: requests enter while its close has not begun (the low bit), each counted
// twice over so that the bit stays free.
bool EnterFile(PFILE_OBJECT file) {
    // With two requests inside the count is 4. Once the close begins it is 5, and it falls to 3
    // and then 1 as they leave.
    LONG seen = __atomic_load_n(&file->Rundown, __ATOMIC_SEQ_CST);
    while ((seen & 1) == 0) {
        // A failed exchange reloads the current value into seen, so the loop tests the closing bit
        // again before it retries.
        if (__atomic_compare_exchange_n(&file->Rundown, &seen, seen + 2, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}

VOID LeaveFile(PFILE_OBJECT file) {
    // A result of 1 means the closing bit is set and the last request has just left. A result of 0
    // means the file is merely idle, and nobody is waiting.
    if (__atomic_sub_fetch(&file->Rundown, 2, __ATOMIC_SEQ_CST) == 1)
        KeSetEvent(&file->RundownDone, IO_NO_INCREMENT, FALSE);
}

// No request enters the file from here on; waits until those inside are out, cancelling them
// (cleanup has told the driver to let them go; one it keeps waiting for an event the file's close
// would bring is cancelled by the I/O manager, as for a closing handle on Windows). Every request
// inside is marked, not only those already held with a cancel routine: one still on its way to
// where the driver parks it finds the mark there, as a driver that sets a cancel routine checks.
VOID RunDownFile(PFILE_OBJECT file) {
    // CloseDeviceFile has set this bit already. Setting it again changes nothing, and it keeps
    // this function correct on its own.
    __atomic_fetch_or(&file->Rundown, 1, __ATOMIC_SEQ_CST);
    // With nobody inside there may be no later LeaveFile to set the event, so waiting here could
    // last forever.
    if (__atomic_load_n(&file->Rundown, __ATOMIC_SEQ_CST) == 1)
        return;
    {
        // Holding the list lock keeps a request from being taken off the list and freed by another
        // thread while the walk looks at it.
        std::lock_guard<std::recursive_mutex> guard(RequestListLock());
        bool again = true;
        while (again && file->Requests.Flink != nullptr) {
            again = false;
            for (PLIST_ENTRY link = file->Requests.Flink; link != &file->Requests;
                 link = link->Flink) {
                PIRP irp = CONTAINING_RECORD(link, IRP, ThreadListEntry);
                // The cancel takes the routine, so each routine runs once; one that ran may have
                // completed its request and taken it off the list: walk again.
                if (IoCancelIrp(irp)) {
                    again = true;
                    break;
                }
            }
        }
    }
    // The wait comes after the list lock is released, because a request that completes on another
    // thread needs that lock in ForgetClientRequest. Opens relative to this file are also counted
    // inside but are not on its list, so they are waited for without being cancelled.
    KeWaitForSingleObject(&file->RundownDone, Executive, KernelMode, FALSE, nullptr);
}

// The default dispatch routine of a new driver object. It returns the constant rather than reading
// the status back, since completing the request may free it.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The alignment must be a power of two, or the mask is wrong. With 16, a value of 20 becomes 35
// and is masked to 32, while 32 stays 32.
SIZE_T AlignUp(SIZE_T value, SIZE_T alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// A counted copy of a wide string in pool memory (freed with FreeName).
bool CopyName(PCWSTR text, SIZE_T chars, UNICODE_STRING* name) {
    // Emptied first, so that FreeName can be called on the result even when the copy fails.
    name->Length = 0;
    name->MaximumLength = 0;
    name->Buffer = nullptr;
    // The byte counts are 16 bits wide and have to cover the terminator. 32766 characters need
    // 65534 bytes and fit; 32767 need 65536 and are refused.
    if (chars * sizeof(WCHAR) + sizeof(WCHAR) > 0xFFFF)
        return false;
    auto* buffer = static_cast<PWSTR>(
        ExAllocatePoolWithTag(NonPagedPool, (chars + 1) * sizeof(WCHAR), kIoNameTag));
    if (buffer == nullptr)
        return false;
    // An empty name may come with a null pointer, as from OpenRelatedDeviceFile when it is given
    // no name.
    if (chars != 0)
        std::memcpy(buffer, text, chars * sizeof(WCHAR));
    buffer[chars] = 0;
    name->Buffer = buffer;
    // Length leaves the terminator out and MaximumLength counts it: five characters give 10 and
    // 12.
    name->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    name->MaximumLength = static_cast<USHORT>((chars + 1) * sizeof(WCHAR));
    return true;
}

// The fields are cleared after the free, so calling this twice, or on a name that CopyName could
// not fill, does nothing.
VOID FreeName(UNICODE_STRING* name) {
    if (name->Buffer != nullptr)
        ExFreePoolWithTag(name->Buffer, kIoNameTag);
    name->Buffer = nullptr;
    name->Length = name->MaximumLength = 0;
}

// Frees only the two names. The driver extension lies in the same object body as the driver and
// goes with it.
VOID DeleteDriverBody(PVOID object) {
    auto* driver = static_cast<PDRIVER_OBJECT>(object);
    FreeName(&driver->DriverName);
    FreeName(&driver->DriverExtension->ServiceKeyName);
}

// Runs when the last reference to the file goes. The device's reference is not dropped here:
// CreateFileOn and CloseDeviceFile clear the field and release the device themselves.
VOID DeleteFileBody(PVOID object) {
    auto* file = static_cast<PFILE_OBJECT>(object);
    // SendFileRequest empties a slot when it uses the request, so what is still here belongs to a
    // file whose cleanup or close was not sent, such as one whose open failed.
    for (PIRP& reserved : file->EndingIrps) {
        if (reserved != nullptr) {
            gReservedIrps.fetch_sub(1);
            IoFreeIrp(reserved);
        }
        reserved = nullptr;
    }
    FreeName(&file->FileName);
    // This reference was handed over by SendFileRequest when the create succeeded, so a failed
    // open has none.
    if (file->OpenedOn != nullptr)
        ObDereferenceObject(file->OpenedOn);
    if (file->RelatedFileObject != nullptr)
        ObDereferenceObject(file->RelatedFileObject);
}

// Gives back the driver reference taken in IoCreateDevice. It is this reference that keeps the
// driver object, and with it the dispatch table, in place for as long as the device exists.
VOID DeleteDeviceBody(PVOID object) {
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    if (device->DriverObject != nullptr)
        ObDereferenceObject(device->DriverObject);
    plat::ReleaseDeviceNode(device);
}

// Finishes a request that the I/O manager built, once no completion routine kept it.
VOID FinishBuiltRequest(PIRP Irp, CCHAR PriorityBoost) {
    if ((Irp->Flags & IRP_BUFFERED_IO) != 0) {
        // NT_ERROR is true only for error statuses, so a warning such as STATUS_BUFFER_OVERFLOW
        // still hands its partial data to the caller.
        if ((Irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(Irp->IoStatus.Status) &&
            Irp->UserBuffer != nullptr && Irp->AssociatedIrp.SystemBuffer != nullptr) {
            // Never copy more than the caller's output buffer holds, whatever the driver claims.
            ULONG_PTR length = Irp->IoStatus.Information;
            // IoBuildDeviceIoControlRequest stored the output length in this field. If a driver
            // reports 100 bytes for a 64-byte buffer, 64 are copied.
            ULONG_PTR outputLength = static_cast<ULONG_PTR>(Irp->Overlay.AllocationSize.QuadPart);
            if (length > outputLength)
                length = outputLength;
            std::memcpy(Irp->UserBuffer, Irp->AssociatedIrp.SystemBuffer, length);
        }
        // Direct methods also keep their input copy in the system buffer, so it is freed under its
        // own flag and not under the one for copying out.
        if ((Irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 &&
            Irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(Irp->AssociatedIrp.SystemBuffer, kIoBufferTag);
            Irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    // Each MDL is unlinked before it is freed, since its Next field cannot be read afterwards.
    while (Irp->MdlAddress != nullptr) {
        PMDL mdl = Irp->MdlAddress;
        Irp->MdlAddress = mdl->Next;
        mdl->Next = nullptr;
        IoFreeMdl(mdl);
    }
    if (Irp->UserIosb != nullptr)
        *Irp->UserIosb = Irp->IoStatus;
    // The event pointer is saved because the request is freed before the signal. The signal has to
    // come last: a waiter may own both the event and the status block on its stack, and once woken
    // it may return and take them away.
    PKEVENT event = Irp->UserEvent;
    ForgetClientRequest(Irp);
    IoFreeIrp(Irp);
    if (event != nullptr)
        KeSetEvent(event, PriorityBoost, FALSE);
}

// Makes a request taken earlier a synchronous one of the I/O manager's own.
PIRP PrepareBuiltIrp(PIRP irp, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    // This flag replaces the one set by IoAllocateIrp. It is what lets IofCompleteRequest finish
    // the request at the top instead of stopping the system.
    irp->AllocationFlags = IRP_BUILT_BY_IO_MANAGER;
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->RequestorMode = KernelMode;
    // Assigned, not added, so the flags for buffers and operations have to be set after this call.
    irp->Flags = IRP_SYNCHRONOUS_API;
    return irp;
}

// The device passed here must be the one the request is sent to, normally the top of its stack,
// because its StackSize decides how many locations there are.
PIRP AllocateBuiltIrp(PDEVICE_OBJECT DeviceObject, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    return irp == nullptr ? nullptr : PrepareBuiltIrp(irp, Event, IoStatusBlock);
}

// The I/O status of a built request that could not be sent.
VOID FailBuiltRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // Nobody waits for a request that was never sent, so no event is signalled. The caller's
    // status block, if there is one, still receives the failure.
    irp->UserEvent = nullptr;
    irp->Flags &= ~IRP_INPUT_OPERATION;
    FinishBuiltRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

// --- Device objects -------------------------------------------------------------------------

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, ULONG DeviceType, ULONG DeviceCharacteristics,
                        BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    *DeviceObject = nullptr;
    if (DriverObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The body holds the device object, then the I/O manager's own extension, then padding up to
    // 16 bytes, then the driver's extension.
    const SIZE_T extensionOffset = AlignUp(sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION), 16);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, DeviceName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PVOID body = nullptr;
    NTSTATUS status =
        plat::CreateObject(*IoDeviceObjectType, extensionOffset + DeviceExtensionSize,
                           DeviceName != nullptr ? &attributes : nullptr, &body, DeleteDeviceBody);
    if (!NT_SUCCESS(status))
        return status;
    // AttachedDevice and the extension's AttachedTo are not set below, although the stack walks
    // test them for null, so the body has to arrive zeroed.
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    auto* extension = reinterpret_cast<PDEVOBJ_EXTENSION>(device + 1);
    device->Type = IO_TYPE_DEVICE;
    // Covers the device object and the driver's extension but not the I/O manager's extension or
    // the padding, so it cannot serve to find the end of the body.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // Balanced in DeleteDeviceBody, when the device's last reference goes.
    ObReferenceObject(DriverObject);
    device->Flags = DO_DEVICE_INITIALIZING;
    if (Exclusive)
        device->Flags |= DO_EXCLUSIVE;
    if (DeviceName != nullptr)
        device->Flags |= DO_DEVICE_HAS_NAME;
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    // One location is enough for a device that stands alone. Attaching it above another raises the
    // number.
    device->StackSize = 1;
    device->DeviceExtension =
        DeviceExtensionSize != 0 ? static_cast<UCHAR*>(body) + extensionOffset : nullptr;
    device->DeviceObjectExtension = extension;
    extension->Type = IO_TYPE_DEVICE;
    extension->Size = sizeof(DEVOBJ_EXTENSION);
    extension->DeviceObject = device;
    extension->PowerState = PowerDeviceD0;
    extension->SystemPowerState = PowerSystemWorking;
    {
        std::lock_guard<std::mutex> lock(StackLock());
        // The driver's device list is guarded by the stack lock as well. New devices go in front,
        // so the list runs from newest to oldest.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard<std::mutex> lock(StackLock());
        // Tested and set under one hold of the lock, so of two deletes racing each other one is
        // sure to find the mark.
        if (DeviceObject->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) {
            plat::BugCheck("IoDeleteDevice: device %p deleted twice",
                           static_cast<void*>(DeviceObject));
        }
        DeviceObject->DeviceObjectExtension->ExtensionFlags |= DOE_DELETE_PENDING;
        // Walking the links rather than the devices lets the first device and a later one be
        // removed in the same way.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject)
            link = &(*link)->NextDevice;
        if (*link == DeviceObject)
            *link = DeviceObject->NextDevice;
        DeviceObject->NextDevice = nullptr;
    }
    // The device leaves the machine's interfaces with it.
    plat::DeviceObjectDeleted(DeviceObject);
    // Drops the reference from creation. Open files, attached devices and queued work items hold
    // their own, so the memory may last well beyond this call.
    ObDereferenceObject(DeviceObject);
}

// Attaches to the top of the target's stack and returns the device it really landed on, which may
// not be TargetDevice. If B already sits on A, attaching C to A returns B.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> lock(StackLock());
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr)
        top = top->AttachedDevice;
    // A device being deleted takes no new attachment. The caller gets null and no link has been
    // changed.
    if (top->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING)
        return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // One location more than the device below, so a request sized for the new top reaches the
    // bottom: above a device with 2, this one gets 3.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement) {
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    }
    // The attachment holds the lower device until IoDetachDevice releases it.
    ObReferenceObject(top);
    return top;
}

// Takes the lower device, the one that IoAttachDeviceToDeviceStack returned, and not the one being
// removed from above it. With nothing attached it leaves the reference count alone.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    PDEVICE_OBJECT above;
    {
        std::lock_guard<std::mutex> lock(StackLock());
        above = TargetDevice->AttachedDevice;
        if (above == nullptr)
            return;
        above->DeviceObjectExtension->AttachedTo = nullptr;
        TargetDevice->AttachedDevice = nullptr;
    }
    // Released outside the lock, because the last reference runs DeleteDeviceBody, and the mutex
    // is not recursive should anything there need it.
    ObDereferenceObject(TargetDevice);
}

// The result carries no reference, so the caller must have another reason to know that the device
// stays. Otherwise IoGetAttachedDeviceReference is the one to use.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(StackLock());
    while (DeviceObject->AttachedDevice != nullptr)
        DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(StackLock());
    while (DeviceObject->AttachedDevice != nullptr)
        DeviceObject = DeviceObject->AttachedDevice;
    // Taken before the lock is released, so the device cannot be detached between the walk and the
    // reference. The caller has to drop it.
    ObReferenceObject(DeviceObject);
    return DeviceObject;
}

// Follows AttachedTo down to the device that is attached to nothing, the opposite direction from
// IoGetAttachedDevice. The caller owns the reference.
PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(StackLock());
    while (DeviceObject->DeviceObjectExtension->AttachedTo != nullptr) {
        DeviceObject = DeviceObject->DeviceObjectExtension->AttachedTo;
    }
    ObReferenceObject(DeviceObject);
    return DeviceObject;
}

// Returns null for the lowest device of a stack; otherwise the caller owns a reference to the
// result.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(StackLock());
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower != nullptr)
        ObReferenceObject(lower);
    return lower;
}

// --- Requests -------------------------------------------------------------------------------

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    if (StackSize < 1)
        return nullptr;
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePoolWithTag(NonPagedPool, size, kIrpTag));
    if (irp == nullptr)
        return nullptr;
    IoInitializeIrp(irp, size, StackSize);
    // Set after IoInitializeIrp, which zeroes the whole packet. Requests that the I/O manager is
    // to finish have this replaced in PrepareBuiltIrp.
    irp->AllocationFlags = IRP_ALLOCATED_BY_DRIVER | (ChargeQuota ? IRP_QUOTA_CHARGED : 0);
    gOutstandingIrps.fetch_add(1);
    return irp;
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    std::memset(static_cast<void*>(Irp), 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // Starts one above the highest location, meaning that no driver holds the request yet. With
    // three locations this is 4, and the first IofCallDriver makes it 3.
    Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    Irp->ThreadListEntry.Flink = Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
    // The locations follow the request in memory, so this points just past the last one.
    // PacketSize has to cover the header and all the locations.
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    Irp->Tail.Overlay.Process = PsGetCurrentProcess();
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    // The allocation flags say who owns the packet and have to survive the clearing. Size and
    // StackCount survive because they are passed by value. The event, status block and flags are
    // lost and must be set again.
    UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

VOID IoFreeIrp(PIRP Irp) {
    if (Irp->Type != IO_TYPE_IRP)
        plat::BugCheck("IoFreeIrp: %p is not a request", static_cast<void*>(Irp));
    // A cancel routine still set could be called later on freed memory.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        plat::BugCheck("IoFreeIrp: request %p still has a cancel routine", static_cast<void*>(Irp));
    }
    // Clearing the type lets the checks here, in IofCallDriver and in IofCompleteRequest recognise
    // a request already freed, as long as its memory has not been changed since.
    Irp->Type = 0;
    gOutstandingIrps.fetch_sub(1);
    ExFreePoolWithTag(Irp, kIrpTag);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    if (Irp->Type != IO_TYPE_IRP)
        plat::BugCheck("IoCallDriver: %p is not a request", static_cast<void*>(Irp));
    // Location numbers run downwards to 1. A request with one location goes from 2 to 1 on its
    // first send; a second send would reach 0, below the array, and stops here.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0) {
        plat::BugCheck("NO_MORE_IRP_STACK_LOCATIONS: request %p sent to device %p",
                       static_cast<void*>(Irp), static_cast<void*>(DeviceObject));
    }
    // The caller has filled this location through IoGetNextIrpStackLocation. Only the device is
    // added, and completion later reads it to tell a routine whose request it is.
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH routine = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    // By the time the routine returns the request may be complete and freed, so nothing here may
    // touch it after the call.
    return routine(DeviceObject, Irp);
}

// A request with two locations, completed by the lower driver, starts at 1. The first pass moves
// to 2 and calls the upper driver's routine with its device; the second moves to 3 and calls the
// sender's routine with null. Then the loop ends.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    if (Irp->Type != IO_TYPE_IRP || Irp->CurrentLocation > Irp->StackCount + 1) {
        plat::BugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS: request %p", static_cast<void*>(Irp));
    }
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        plat::BugCheck("IoCompleteRequest: request %p completed with its cancel routine set",
                       static_cast<void*>(Irp));
    }
    // STATUS_PENDING tells a sender to wait for a final status, so it cannot be the final status
    // itself.
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        plat::BugCheck("IoCompleteRequest: request %p completed with STATUS_PENDING",
                       static_cast<void*>(Irp));
    }
    // Walk the locations upwards. The routine in a location was put there by the driver above,
    // which gets its own device object (or null at the top, where the request's owner sits).
    while (Irp->CurrentLocation <= Irp->StackCount) {
        // The position moves up before the routine runs, so that the routine finds its own
        // driver's location as the current one.
        PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        // Read again for each location, since a completion routine further down may have changed
        // the status.
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) &&
                        (stack->Control & SL_INVOKE_ON_CANCEL)));
        // Copied out because the location is cleared before the call. A routine that sends the
        // request down again then starts with no leftover routine or control bits.
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        std::memset(static_cast<void*>(stack), 0, sizeof(*stack));
        if (invoke && routine != nullptr) {
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The routine has taken the request back and may even have freed it, so it is not
            // touched again. A later IoCompleteRequest carries on from the location reached here.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine to do it, the pending mark moves up to the next driver.
            IoMarkIrpPending(Irp);
        }
    }
    if (Irp->AllocationFlags & IRP_BUILT_BY_IO_MANAGER) {
        FinishBuiltRequest(Irp, PriorityBoost);
        return;
    }
    plat::BugCheck(
        "IoCompleteRequest: request %p allocated by a driver reached the top of its "
        "completion; a completion routine must keep it (STATUS_MORE_PROCESSING_REQUIRED)",
        static_cast<void*>(Irp));
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&gCancelSpinLock, Irql);
}
VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&gCancelSpinLock, Irql);
}

// Returns TRUE only if a cancel routine was found and called. On FALSE the cancel mark stays set,
// for a driver that looks at it later.
BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Marked before the routine is taken: a driver that sets its routine and then finds no
    // mark is sure to see its routine taken instead.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    // Exchanging the routine for null lets only one side have it: either the cancel calls it, or a
    // driver clearing it to complete the request gets it back.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount) {
        plat::BugCheck("IoCancelIrp: request %p has a cancel routine but no driver holds it",
                       static_cast<void*>(Irp));
    }
    // The routine must release the cancel lock with this level. Nothing is released or read here
    // after the call, since the routine may have completed and freed the request.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

// Builds the request without sending it. How the buffers travel depends on the transfer method
// held in the low two bits of the control code.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateBuiltIrp(DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
        case METHOD_BUFFERED: {
            // One system buffer carries the input down and the output back, so it takes the larger
            // size. With 8 bytes in and 64 out it has 64, of which the last 56 start as zeros.
            ULONG length =
                InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
            if (length != 0) {
                PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length, kIoBufferTag);
                if (buffer == nullptr) {
                    // Nothing is attached to the request yet, so it can be freed directly, and the
                    // caller's event and status block stay untouched.
                    IoFreeIrp(irp);
                    return nullptr;
                }
                // The whole system buffer is defined: a driver that answers with fewer bytes
                // than it reports hands back zeros, never stale pool contents.
                std::memset(buffer, 0, length);
                if (InputBuffer != nullptr && InputBufferLength != 0) {
                    std::memcpy(buffer, InputBuffer, InputBufferLength);
                }
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                // Without this flag FinishBuiltRequest copies nothing back, so a request with no
                // output leaves the caller's memory alone.
                if (OutputBuffer != nullptr && OutputBufferLength != 0)
                    irp->Flags |= IRP_INPUT_OPERATION;
            }
            irp->UserBuffer = OutputBuffer;
            irp->Overlay.AllocationSize.QuadPart = OutputBufferLength;
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT: {
            // Only the input is copied. The output goes straight to the caller's memory through
            // the MDL, so the flag for copying back is not set.
            if (InputBuffer != nullptr && InputBufferLength != 0) {
                PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, InputBufferLength, kIoBufferTag);
                if (buffer == nullptr) {
                    IoFreeIrp(irp);
                    return nullptr;
                }
                std::memcpy(buffer, InputBuffer, InputBufferLength);
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
            if (OutputBuffer != nullptr && OutputBufferLength != 0) {
                // Passing the request links the MDL to it, which is how FinishBuiltRequest finds
                // and frees it.
                PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
                if (mdl == nullptr) {
                    // The input copy may hang on the request already, so it goes through the full
                    // finish, which also writes the failure to the caller's status block.
                    FailBuiltRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
                    return nullptr;
                }
                MmBuildMdlForNonPagedPool(mdl);
            }
            irp->UserBuffer = OutputBuffer;
            break;
        }
        default:
            // METHOD_NEITHER: the driver receives the caller's own pointers, with no copy and no
            // MDL.
            next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
            irp->UserBuffer = OutputBuffer;
            break;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateBuiltIrp(DeviceObject, Event, IoStatusBlock);
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    // Other major functions get neither the buffer nor the length; for them only the function code
    // is filled in.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        // Reads and writes keep the length and offset in the same places, so the Read view serves
        // both. With no starting offset the field stays zero from IoInitializeIrp.
        next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr)
            next->Parameters.Read.ByteOffset = *StartingOffset;
        irp->UserBuffer = Buffer;
        if (Buffer != nullptr && Length != 0) {
            PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                FailBuiltRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
                return nullptr;
            }
            MmBuildMdlForNonPagedPool(mdl);
        }
    }
    return irp;
}

// Gives the top of the stack as it is now, without a reference. A device attached since the file
// was opened is therefore included.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

// The process is the one that was current when the request was initialised, which matters when a
// driver asks from a worker thread.
PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    return Irp != nullptr ? Irp->Tail.Overlay.Process : PsGetCurrentProcess();
}

BOOLEAN IoIs32bitProcess(PIRP Irp) {
    PEPROCESS process = IoGetRequestorProcess(Irp);
    return process != nullptr && plat::IsProcess32Bit(process) ? TRUE : FALSE;
}

// --- Device work items ----------------------------------------------------------------------

typedef struct _IO_WORKITEM {
    // The one item holds a single routine and context, so it must not be queued again before its
    // routine has started.
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT DeviceObject;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
} IO_WORKITEM;

namespace {

constexpr ULONG kWorkItemTag = plat::PoolTag("IoWI");

VOID RunDeviceWorkItem(PVOID Parameter) {
    auto* item = static_cast<PIO_WORKITEM>(Parameter);
    // The routine may free its item: take what is needed first.
    PDEVICE_OBJECT device = item->DeviceObject;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    routine(device, context);
    // Balances the reference from IoQueueWorkItem. It uses the saved pointer, since the item may
    // be gone by now.
    ObDereferenceObject(device);
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    auto* item = static_cast<PIO_WORKITEM>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
    if (item == nullptr)
        return nullptr;
    std::memset(static_cast<void*>(item), 0, sizeof(*item));
    // No reference is taken here, only when the item is queued. Until then the device has to be
    // kept alive by the item's owner.
    item->DeviceObject = DeviceObject;
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
    // The device must outlive the routine, even when its driver deletes it meanwhile.
    ObReferenceObject(IoWorkItem->DeviceObject);
    // Filled in before the item is queued, because a worker may run it before ExQueueWorkItem
    // returns.
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    ExInitializeWorkItem(&IoWorkItem->Item, RunDeviceWorkItem, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->Item, QueueType);
}

// May be called from inside the item's own routine, since RunDeviceWorkItem no longer reads the
// item by then. An item still waiting in a queue must not be freed.
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    ExFreePoolWithTag(IoWorkItem, kWorkItemTag);
}

namespace plat {

LONG OutstandingIrpCount() {
    // One open file with one request in progress gives 3 minus 2, so 1. The counters are read one
    // after the other, so the result is exact only while no requests come or go.
    return gOutstandingIrps.load() - gReservedIrps.load();
}

NTSTATUS CreateDriverObject(PCWSTR name, PDRIVER_OBJECT* driverObject) {
    *driverObject = nullptr;
    SIZE_T chars = 0;
    while (name[chars] != 0)
        ++chars;
    UNICODE_STRING objectName;
    objectName.Buffer = const_cast<PWSTR>(name);
    objectName.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    objectName.MaximumLength = objectName.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PVOID body = nullptr;
    NTSTATUS status =
        CreateObject(*IoDriverObjectType, sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION),
                     &attributes, &body, DeleteDriverBody);
    if (!NT_SUCCESS(status))
        return status;
    auto* driver = static_cast<PDRIVER_OBJECT>(body);
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    driver->DriverExtension->DriverObject = driver;
    // Filling the whole table means IofCallDriver finds a routine for each function, even one the
    // driver does not set.
    for (auto& routine : driver->MajorFunction)
        routine = InvalidDeviceRequest;
    // The service key name is the last component of the driver's name.
    SIZE_T last = chars;
    // For \Driver\Disk, 12 characters long, this stops at 8 and the key name is Disk. A name
    // without a backslash is used whole.
    while (last > 0 && name[last - 1] != u'\\')
        --last;
    if (!CopyName(name, chars, &driver->DriverName) ||
        !CopyName(name + last, chars - last, &driver->DriverExtension->ServiceKeyName)) {
        // DeleteDriverBody then frees whichever of the two names was copied.
        ObDereferenceObject(driver);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *driverObject = driver;
    return STATUS_SUCCESS;
}

// Drops the reference from creation. Each of the driver's devices holds another, so the object
// stays until the last of them is gone.
VOID DeleteDriverObject(PDRIVER_OBJECT driverObject) {
    ObDereferenceObject(driverObject);
}

// The event and status block must be the ones the request was built with. Both usually lie on the
// caller's stack, so the caller may not return before the request is finished.
NTSTATUS CallDriverAndWait(PDEVICE_OBJECT deviceObject, PIRP irp, PKEVENT event,
                           PIO_STATUS_BLOCK ioStatus) {
    NTSTATUS status = IoCallDriver(deviceObject, irp);
    // Relies on the rule that a driver returning another status has already completed the request.
    // The final status is read from the block, as the request itself is freed by then.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus->Status;
    }
    return status;
}

namespace {

// Sends one request of a client's file (create, cleanup, close) and waits for it; cleanup and
// close go in the requests the open reserved for them.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR majorFunction, ACCESS_MASK desiredAccess) {
    // Cleanup and close go to the device that received the create, even if another has been
    // attached above it since. Before a create this is null, and the current top is used.
    PDEVICE_OBJECT top = file->OpenedOn;
    if (top != nullptr)
        ObReferenceObject(top);
    else
        top = IoGetAttachedDeviceReference(file->DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = nullptr;
    if (majorFunction == IRP_MJ_CLEANUP || majorFunction == IRP_MJ_CLOSE) {
        PIRP& reserved = file->EndingIrps[majorFunction == IRP_MJ_CLOSE ? 1 : 0];
        // The request leaves the reserve whether it is sent or freed, so it is counted as an
        // ordinary one from here.
        if (reserved != nullptr)
            gReservedIrps.fetch_sub(1);
        if (reserved != nullptr && reserved->StackCount >= top->StackSize) {
            irp = reserved;
            // Reuse clears everything, so the event, status block and built mark have to be put
            // back before sending. Without the mark, completion at the top would stop the system.
            IoReuseIrp(irp, STATUS_SUCCESS);
            PrepareBuiltIrp(irp, &event, &ioStatus);
        } else if (reserved != nullptr) {
            IoFreeIrp(reserved);  // the stack grew since the open: too few locations
        }
        // This empties the slot in the file itself. FinishBuiltRequest frees the request once it
        // is sent, and DeleteFileBody would otherwise free it again.
        reserved = nullptr;
    }
    if (irp == nullptr)
        irp = AllocateBuiltIrp(top, &event, &ioStatus);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Replaces the kernel mode set by PrepareBuiltIrp, so that drivers treat the request as coming
    // from a client.
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Flags |= majorFunction == IRP_MJ_CREATE  ? IRP_CREATE_OPERATION
                  : majorFunction == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION
                                                  : 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = majorFunction;
    next->FileObject = file;
    if (majorFunction == IRP_MJ_CREATE)
        next->Parameters.Create.ShareAccess = 0;
    (void)desiredAccess;
    NTSTATUS status = CallDriverAndWait(top, irp, &event, &ioStatus);
    // Only a successful create passes its reference on. Each other outcome gives back the one
    // taken at the start.
    if (majorFunction == IRP_MJ_CREATE && NT_SUCCESS(status))
        file->OpenedOn = top;  // the file keeps the reference
    else
        ObDereferenceObject(top);
    return status;
}

}  // namespace

namespace {

CCHAR TopStackSize(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    // Read while the reference is held, as the device could otherwise be freed once the lock is
    // released.
    const CCHAR stackSize = top->StackSize;
    ObDereferenceObject(top);
    return stackSize;
}

// Makes the file object for `device` (whose reference the file takes over) and sends the create.
NTSTATUS CreateFileOn(PDEVICE_OBJECT device, PCWSTR name, SIZE_T nameChars, PFILE_OBJECT related,
                      ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject) {
    PVOID body = nullptr;
    NTSTATUS status =
        CreateObject(*IoFileObjectType, sizeof(FILE_OBJECT), nullptr, &body, DeleteFileBody);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(device);
        return status;
    }
    auto* file = static_cast<PFILE_OBJECT>(body);
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->Rundown = 0;
    file->OpenedOn = nullptr;
    KeInitializeEvent(&file->RundownDone, NotificationEvent, FALSE);
    InitializeListHead(&file->Requests);
    file->DeviceObject = device;
    file->OwnerProcess = PsGetCurrentProcess();
    // Either the generic right or the specific one is enough.
    file->ReadAccess = (desiredAccess & (GENERIC_READ | FILE_READ_ACCESS)) != 0;
    file->WriteAccess = (desiredAccess & (GENERIC_WRITE | FILE_WRITE_ACCESS)) != 0;
    if (related != nullptr) {
        ObReferenceObject(related);
        file->RelatedFileObject = related;
    }
    const CCHAR stackSize = TopStackSize(device);
    // Cleanup and close are reserved before the create is sent. A shortage of memory then fails
    // the open, where it can be reported, rather than a close that has to go through.
    for (PIRP& reserved : file->EndingIrps) {
        reserved = IoAllocateIrp(stackSize, FALSE);
        if (reserved != nullptr)
            gReservedIrps.fetch_add(1);
    }
    // Any shortage ends the open before the driver has seen the file, so there is nothing to clean
    // up or close in the driver.
    if (file->EndingIrps[0] == nullptr || file->EndingIrps[1] == nullptr ||
        !CopyName(name, nameChars, &file->FileName)) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = SendFileRequest(file, IRP_MJ_CREATE, desiredAccess);
    }
    if (!NT_SUCCESS(status)) {
        // The file goes first and the device after it, so the device is still there while
        // DeleteFileBody runs. CloseDeviceFile keeps the same order.
        file->DeviceObject = nullptr;
        ObDereferenceObject(file);
        ObDereferenceObject(device);
        return status;
    }
    *fileObject = file;
    return status;
}

}  // namespace

NTSTATUS OpenDeviceFile(PCWSTR name, ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "OpenDeviceFile");
    *fileObject = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::u16string fileName;
    NTSTATUS status = ResolveDeviceName(name, &device, &fileName);
    if (!NT_SUCCESS(status))
        return status;
    // CreateFileOn takes over the device reference and releases it if the open fails, so nothing
    // is left to release here.
    return CreateFileOn(device, fileName.data(), fileName.size(), nullptr, desiredAccess,
                        fileObject);
}

NTSTATUS OpenRelatedDeviceFile(PFILE_OBJECT relatedFile, PCUNICODE_STRING name,
                               ACCESS_MASK desiredAccess, PFILE_OBJECT* fileObject) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "OpenRelatedDeviceFile");
    *fileObject = nullptr;
    // CloseDeviceFile clears the device field, so a file that is already closed but still
    // referenced is refused here.
    if (relatedFile == nullptr || relatedFile->DeviceObject == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The open is a request on the related file too: it must not meet that file's close.
    if (!EnterFile(relatedFile))
        return STATUS_FILE_CLOSED;
    // This reference is for the new file and is held apart from the related file's own.
    ObReferenceObject(relatedFile->DeviceObject);
    const NTSTATUS status = CreateFileOn(
        relatedFile->DeviceObject, name != nullptr ? name->Buffer : nullptr,
        name != nullptr ? name->Length / sizeof(WCHAR) : 0, relatedFile, desiredAccess, fileObject);
    // The related file is entered only while the open lasts. Afterwards the new file holds a
    // reference that keeps the object but does not hold up its close.
    LeaveFile(relatedFile);
    return status;
}

NTSTATUS DeviceIoControlFile(PFILE_OBJECT fileObject, ULONG ioControlCode, PVOID inputBuffer,
                             ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                             PIO_STATUS_BLOCK ioStatus) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "DeviceIoControlFile");
    if (ioStatus != nullptr)
        *ioStatus = IO_STATUS_BLOCK{};
    if (!EnterFile(fileObject))
        return STATUS_FILE_CLOSED;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fileObject->DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The request writes to a local block because the caller may pass none. It is copied out at
    // the end.
    IO_STATUS_BLOCK local = {};
    PIRP irp =
        IoBuildDeviceIoControlRequest(ioControlCode, top, inputBuffer, inputBufferLength,
                                      outputBuffer, outputBufferLength, FALSE, &event, &local);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        // Each way out after EnterFile has to leave again, or the file's close would wait forever.
        LeaveFile(fileObject);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = fileObject;
    IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
    if (fileObject->Requests.Flink != nullptr) {
        // Listed before it is sent, so that completion finds it on the list and can take it off.
        // The lock is released before the driver is called.
        std::lock_guard<std::recursive_mutex> guard(RequestListLock());
        InsertTailList(&fileObject->Requests, &irp->ThreadListEntry);
    }
    NTSTATUS status = CallDriverAndWait(top, irp, &event, &local);
    ObDereferenceObject(top);
    // The file is not used after this line: a waiting close may go on at once and free it.
    LeaveFile(fileObject);
    if (ioStatus != nullptr)
        *ioStatus = local;
    return status;
}

NTSTATUS CloseDeviceFile(PFILE_OBJECT fileObject) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "CloseDeviceFile");
    // No request enters once the close has begun, not even between cleanup and close.
    __atomic_fetch_or(&fileObject->Rundown, 1, __ATOMIC_SEQ_CST);
    // Cleanup goes first so that the driver can let go of requests it holds. Its status is
    // ignored, because the close goes ahead in any case.
    SendFileRequest(fileObject, IRP_MJ_CLEANUP, 0);
    RunDownFile(fileObject);
    // Sent only after the rundown, so the driver gets no close while a request of this file is
    // still inside. Its status is what the caller receives.
    NTSTATUS status = SendFileRequest(fileObject, IRP_MJ_CLOSE, 0);
    // Saved first, because dropping the file's reference may free it. If files opened relative to
    // it keep it alive, the cleared field marks it as closed.
    PDEVICE_OBJECT device = fileObject->DeviceObject;
    fileObject->DeviceObject = nullptr;
    ObDereferenceObject(fileObject);
    ObDereferenceObject(device);
    return status;
}

}  // namespace plat
