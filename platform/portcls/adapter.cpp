// Adapter devices: driver and device set-up, the framework's request dispatch (plug and play,
// power, create and close of filters and pins, kernel-streaming requests), subdevice and
// physical-connection registration, power-management registration and device properties.
#include <cstring>
#include <new>

#include "platform/common/wide_case.h"
#include "platform/portcls/port.h"

namespace plat {

namespace {

// The version handed out by PortClsVersion until SetPortClsVersion replaces it.
DWORD g_portClsVersion = PORTCLS_VERSION_REPORTED;

// The empty resource list a USB adapter is started with.
class CResourceList : public IResourceList, public CUnknown {
public:
    // There is no outer object, so the list answers QueryInterface itself; its lifetime is bounded
    // by the AddRef and Release in the start request.
    CResourceList() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    ULONG NumberOfEntries() override { return 0; }
    ULONG NumberOfEntriesOfType(UCHAR) override { return 0; }
    PVOID TranslatedList() override { return nullptr; }
    PVOID UntranslatedList() override { return nullptr; }
};

// Hands out its own interface with a reference added for the caller. Other ids, and a null out
// pointer, fall through to the base class.
NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IResourceList)) {
        *out = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// Finishes a request that goes no further down the stack. The status is stored first because the
// request may be gone once IoCompleteRequest is called, and the return value comes from the
// parameter for the same reason.
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completion routine of ForwardAndWait: wakes the waiting thread and stops completion at this
// level, so the request stays alive for the dispatcher, which must complete it a second time.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down the stack and waits until the devices below have completed it; the
// request is ours again afterwards.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Copied rather than skipped, because the completion routine is stored in the next stack
    // location and needs one separate from ours.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE values run the routine on success, on error and on cancel. Without one of
    // them such a request would complete past us and be touched again after its end.
    IoSetCompletionRoutine(irp, SignalCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        // The event lives on this stack, so the wait is kernel mode, not alertable and has no
        // timeout: the function may not return before the routine has set it.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        // STATUS_PENDING was just the answer of the call; the final result is in the request
        // itself.
        status = irp->IoStatus.Status;
    }
    return status;
}

// Passes the request on without a completion routine. It belongs to the lower devices afterwards,
// so callers set IoStatus before the call and leave the request alone after it.
NTSTATUS ForwardAndForget(PDEVICE_OBJECT lower, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// Takes the mutex that guards the subdevice and connection lists. It is a blocking wait, so the
// caller must run at a level where waiting is allowed; the owning thread may take it again.
void Lock(CPortClassDevice* device) {
    KeWaitForSingleObject(&device->lock, Executive, KernelMode, FALSE, nullptr);
}
void Unlock(CPortClassDevice* device) {
    KeReleaseMutex(&device->lock, FALSE);
}

// Every registered port hears of a device power change.
void NotifyPorts(CPortClassDevice* device, POWER_STATE state) {
    // The ports are copied with a reference each and called after the unlock. A port can then take
    // its time or call back into registration, and one removed meanwhile stays alive until its
    // notification is over.
    Lock(device);
    std::vector<ISubdevice*> ports;
    for (auto& entry : device->subdevices) {
        entry.subdevice->AddRef();
        ports.push_back(entry.subdevice);
    }
    Unlock(device);
    for (ISubdevice* port : ports) {
        port->PowerChangeNotify(state);
        port->Release();
    }
}

// Moves the device to a device power state: on the way down the miniports hear first and the
// adapter last, on the way up the other way round.
void ChangeDevicePower(CPortClassDevice* device, DEVICE_POWER_STATE target) {
    // Asking for the current state, or for a value outside D0 to D3, changes nothing and notifies
    // nobody.
    if (target == device->devicePower || target <= PowerDeviceUnspecified ||
        target >= PowerDeviceMaximum)
        return;
    POWER_STATE state;
    state.DeviceState = target;
    // Device states grow as power falls: D0 is 1 and D3 is 4, so going from D0 to D3 gives 4 > 1,
    // which is down. The direction is settled here, before devicePower is overwritten.
    const bool down = target > device->devicePower;
    if (down)
        NotifyPorts(device, state);
    if (device->powerManagement)
        device->powerManagement->PowerChangeState(state);
    if (!down)
        NotifyPorts(device, state);
    // Updated after the notifications, so during them devicePower still holds the state being
    // left.
    device->devicePower = target;
    PoSetPowerState(device->fdo, ::DevicePowerState, state);
}

// The adapter can refuse a device power query; other power requests are marked successful and
// passed down once a set request has been carried out here.
NTSTATUS DispatchPower(CPortClassDevice* device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_QUERY_POWER &&
        stack->Parameters.Power.Type == ::DevicePowerState && device->powerManagement) {
        const NTSTATUS status =
            device->powerManagement->QueryPowerChangeState(stack->Parameters.Power.State);
        if (!NT_SUCCESS(status)) {
            // The power manager holds back the next power request until this call, so it is needed
            // on the refusal path too, and before completion.
            PoStartNextPowerIrp(irp);
            return CompleteRequest(irp, status);
        }
    } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == ::DevicePowerState) {
            ChangeDevicePower(device, stack->Parameters.Power.State.DeviceState);
        } else if (device->started) {
            // The system's sleep states take the device to D3, working brings it back.
            const SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
            // For example, a change to PowerSystemSleeping3 asks for D3, and so does shutdown;
            // PowerSystemWorking asks for D0. If the device is already in that state,
            // ChangeDevicePower returns at once.
            ChangeDevicePower(device, system == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3);
        }
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Must come while our stack location is still the current one, so before the skip below. Power
    // requests then travel with PoCallDriver instead of IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device->lower, irp);
}

// Drops the reference taken at registration and clears the pointer, so a stop followed by a remove
// releases it once.
void ReleasePower(CPortClassDevice* device) {
    if (device->powerManagement) {
        device->powerManagement->Release();
        device->powerManagement = nullptr;
    }
}

NTSTATUS DispatchPnp(CPortClassDevice* device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The devices below must be started before the adapter can talk to its hardware, so
            // the request goes down first and is completed here afterwards.
            NTSTATUS status = ForwardAndWait(device->lower, irp);
            if (NT_SUCCESS(status)) {
                auto* resources = new (NonPagedPool, kPcTag) CResourceList();
                if (resources == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                } else {
                    // This reference covers the start routine. An adapter that wants the list for
                    // longer has to add its own.
                    resources->AddRef();
                    // Set directly rather than through ChangeDevicePower: the start begins in D0
                    // and is not a transition to report to ports or adapter.
                    device->devicePower = PowerDeviceD0;
                    POWER_STATE d0;
                    d0.DeviceState = PowerDeviceD0;
                    PoSetPowerState(device->fdo, ::DevicePowerState, d0);
                    status = device->startDevice(device->fdo, irp, resources);
                    resources->Release();
                    // Set after the start routine has returned, so an open that arrives while the
                    // adapter is still registering its subdevices is refused by DispatchCreate.
                    device->started = NT_SUCCESS(status);
                }
            }
            return CompleteRequest(irp, status);
        }
        case IRP_MN_STOP_DEVICE:
            // A stopped device is started again from scratch: its subdevices go now.
            device->started = false;
            device->RemoveAllSubdevices();
            ReleasePower(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardAndForget(device->lower, irp);
        // Stop and remove queries are agreed to without changing any state, which is why the
        // matching cancels have nothing to undo.
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardAndForget(device->lower, irp);
        case IRP_MN_SURPRISE_REMOVAL:
            // Just a mark that makes DispatchCreate refuse new opens; the subdevices and the
            // device go with the remove request that follows.
            device->surpriseRemoved = true;
            irp->IoStatus.Status = STATUS_SUCCESS;
            return ForwardAndForget(device->lower, irp);
        case IRP_MN_QUERY_CAPABILITIES: {
            // The lower devices fill in the capabilities first and the adapter then amends them.
            // The stack pointer is still good because the request has come back to us.
            NTSTATUS status = ForwardAndWait(device->lower, irp);
            if (NT_SUCCESS(status) && device->powerManagement &&
                stack->Parameters.DeviceCapabilities.Capabilities)
                status = device->powerManagement->QueryDeviceCapabilities(
                    stack->Parameters.DeviceCapabilities.Capabilities);
            return CompleteRequest(irp, status);
        }
        case IRP_MN_REMOVE_DEVICE: {
            device->started = false;
            device->removed = true;
            device->RemoveAllSubdevices();
            ReleasePower(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The device block is freed before the last use of the device object, so both pointers
            // are copied out. The order is fixed: pass the request down, detach, cut the
            // extension's link, free the block, delete the device object.
            PDEVICE_OBJECT lower = device->lower;
            PDEVICE_OBJECT fdo = device->fdo;
            const NTSTATUS status = ForwardAndForget(lower, irp);
            IoDetachDevice(lower);
            auto* extension = static_cast<CPortClassExtension*>(fdo->DeviceExtension);
            // From here PortClassDevice returns null for this device object, so late requests are
            // rejected instead of reaching freed memory.
            extension->device = nullptr;
            extension->magic = 0;
            // The block came from pool with placement new, so the destructor and the free are two
            // separate steps.
            device->~CPortClassDevice();
            ExFreePoolWithTag(device, kPcTag);
            IoDeleteDevice(fdo);
            return status;
        }
        default:
            return ForwardAndForget(device->lower, irp);
    }
}

NTSTATUS DispatchCreate(CPortClassDevice* device, PDEVICE_OBJECT deviceObject, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    if (file == nullptr)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    // Covers pins as well as filters: nothing new is opened before a successful start, after a
    // stop or after a surprise removal.
    if (!device->started || device->surpriseRemoved)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_STATE);
    PFILE_OBJECT related = file->RelatedFileObject;
    auto* relatedContext = related ? static_cast<CPortFileContext*>(related->FsContext) : nullptr;
    NTSTATUS status;
    if (relatedContext != nullptr) {
        // A pin of an open filter: KSSTRING_Pin, '\', then the connection as binary data.
        const std::u16string_view prefix = KSSTRING_Pin u"\\";
        // Length counts bytes, and what follows the prefix is binary that may contain zeros, so
        // the name is handled by length. If the prefix has 39 characters, that is 78 bytes, and a
        // name of 142 bytes passes 64 bytes of connection data to the port.
        const size_t nameBytes = file->FileName.Length;
        const size_t prefixBytes = prefix.size() * sizeof(WCHAR);
        // The length test comes before the comparison, which reads a full prefix from the buffer.
        if (relatedContext->kind != CPortFileContext::kFilter || nameBytes < prefixBytes ||
            !plat::EqualNoCase(std::u16string_view(file->FileName.Buffer, prefix.size()), prefix)) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            // The kind check above is what permits this cast; a pin's context must not get here.
            auto* filter = reinterpret_cast<CPortFilter*>(relatedContext);
            status = filter->port->CreatePin(
                related, file, reinterpret_cast<const BYTE*>(file->FileName.Buffer) + prefixBytes,
                ULONG(nameBytes - prefixBytes));
        }
        return CompleteRequest(irp, status);
    }
    // A filter: the file name is "\" and the subdevice's name.
    std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"",
                        file->FileName.Length / sizeof(WCHAR));
    // One leading backslash is dropped: "\Wave" has a Length of 10 bytes, so 5 characters, and is
    // looked up as "Wave". An empty remainder is not looked up and ends as name not found.
    if (!name.empty() && name[0] == u'\\')
        name.erase(0, 1);
    Lock(device);
    CSubdeviceEntry* entry = name.empty() ? nullptr : device->FindByName(name);
    ISubdevice* subdevice = entry ? entry->subdevice : nullptr;
    // The reference is taken under the lock, so a removal between the unlock and CreateFilter
    // cannot destroy the subdevice. The entry pointer itself is not used after the unlock.
    if (subdevice)
        subdevice->AddRef();
    Unlock(device);
    if (subdevice == nullptr)
        return CompleteRequest(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    status = subdevice->CreateFilter(deviceObject, file);
    subdevice->Release();
    return CompleteRequest(irp, status);
}

}  // namespace

DWORD PortClsVersion() {
    return g_portClsVersion;
}

void SetPortClsVersion(DWORD version) {
    g_portClsVersion = version;
}

// Finds our device behind a device object. The result is null before set-up has finished, after
// removal, and for an extension without the magic, and the callers treat that as an invalid
// device.
CPortClassDevice* PortClassDevice(PDEVICE_OBJECT deviceObject) {
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr)
        return nullptr;
    auto* extension = static_cast<CPortClassExtension*>(deviceObject->DeviceExtension);
    return extension->magic == kPortClassMagic ? extension->device : nullptr;
}

// The returned interface carries a reference from QueryInterface, which the caller must release or
// hand over to a list.
ISubdevice* SubdeviceOf(PUNKNOWN unknown) {
    PVOID out = nullptr;
    if (unknown == nullptr || !NT_SUCCESS(unknown->QueryInterface(IID_ISubdevice, &out)))
        return nullptr;
    return static_cast<ISubdevice*>(out);
}

// Names match without regard to case. The result points into the vector, so the caller holds the
// lock and drops the pointer before the list changes.
CSubdeviceEntry* CPortClassDevice::FindByName(const std::u16string& name) {
    for (auto& entry : subdevices)
        if (plat::EqualNoCase(entry.name, name))
            return &entry;
    return nullptr;
}

CSubdeviceEntry* CPortClassDevice::FindBySubdevice(ISubdevice* subdevice) {
    for (auto& entry : subdevices)
        if (entry.subdevice == subdevice)
            return &entry;
    return nullptr;
}

// Copies the first link, the one registered for the descriptor's first category; a port that is
// unknown or has no category gives an empty string.
std::u16string CPortClassDevice::LinkOf(ISubdevice* subdevice) {
    CSubdeviceEntry* entry = FindBySubdevice(subdevice);
    if (entry == nullptr || entry->links.empty())
        return {};
    return std::u16string(entry->links[0].Buffer, entry->links[0].Length / sizeof(WCHAR));
}

// Takes one entry out of the list; the caller holds the lock and passes a valid index. The list's
// reference moves to the caller, who must release it once the lock is gone.
ISubdevice* CPortClassDevice::RemoveEntry(size_t index) {
    CSubdeviceEntry entry = std::move(subdevices[index]);
    subdevices.erase(subdevices.begin() + ptrdiff_t(index));
    for (UNICODE_STRING& link : entry.links) {
        // The interface is disabled while the link string is still there to name it, then the
        // string is freed.
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }
    // Physical connections of the subdevice go with it.
    for (size_t i = connections.size(); i-- > 0;) {
        // Copied because erase overwrites the slot. Walking from the end means an erase does not
        // shift connections yet to be visited: with three, the indexes are 2, 1, 0. Both ends are
        // released since the connection held a reference to each.
        const CPhysicalConnection c = connections[i];
        if (c.from == entry.subdevice || c.to == entry.subdevice) {
            connections.erase(connections.begin() + ptrdiff_t(i));
            c.from->Release();
            c.to->Release();
        }
    }
    return entry.subdevice;
}

void CPortClassDevice::RemoveAllSubdevices() {
    Lock(this);
    std::vector<ISubdevice*> removed;
    while (!subdevices.empty())
        removed.push_back(RemoveEntry(subdevices.size() - 1));
    // Connections may name ports that were not registered as subdevices, so some can be left after
    // the entries are gone.
    while (!connections.empty()) {
        const CPhysicalConnection c = connections.back();
        connections.pop_back();
        c.from->Release();
        c.to->Release();
    }
    Unlock(this);
    // Done outside the lock, because letting children go can run miniport code. Children go before
    // the port's own reference, which breaks the cycle of a miniport that holds its port. With
    // empty lists the method does nothing, so a remove after a stop is harmless.
    for (ISubdevice* subdevice : removed) {
        subdevice->ReleaseChildren();
        subdevice->Release();
    }
}

}  // namespace plat

using namespace plat;

namespace {

// Empty because each device is torn down by its own remove request; a driver without an unload
// routine could not be unloaded.
VOID PcUnload(PDRIVER_OBJECT) {}

}  // namespace

// Routes the listed request types to PcDispatchIrp; the others keep the system's default handler.
// Reads, writes and flushes arrive there as well and are answered as invalid.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    if (DriverObject == nullptr || AddDevice == nullptr || DriverObject->DriverExtension == nullptr)
        return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->DriverUnload = PcUnload;
    for (UCHAR major :
         {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP,
          IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS})
        DriverObject->MajorFunction[major] = PcDispatchIrp;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize) {
    if (DriverObject == nullptr || PhysicalDeviceObject == nullptr || StartDevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Zero asks for the minimum. A smaller size is refused because the extension begins with the
    // record that leads back to the device.
    if (DeviceExtensionSize == 0)
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    // Nonpaged, since the block contains the mutex that threads wait on. Until the extension owns
    // the block, each failure path below destroys and frees it by hand.
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(CPortClassDevice), kPcTag);
    if (block == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* device = new (block) CPortClassDevice();
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                       FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        device->~CPortClassDevice();
        ExFreePoolWithTag(device, kPcTag);
        return status;
    }
    // A zero magic keeps PortClassDevice returning null until the fields are filled in.
    std::memset(fdo->DeviceExtension, 0, DeviceExtensionSize);
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (lower == nullptr) {
        device->~CPortClassDevice();
        ExFreePoolWithTag(device, kPcTag);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->fdo = fdo;
    device->pdo = PhysicalDeviceObject;
    device->lower = lower;
    device->startDevice = StartDevice;
    device->maxObjects = MaxObjects;
    // The lock is made ready before the magic is written, so whoever finds the device through its
    // extension can lock it.
    KeInitializeMutex(&device->lock, 0);
    auto* extension = static_cast<CPortClassExtension*>(fdo->DeviceExtension);
    extension->magic = kPortClassMagic;
    extension->device = device;
    // One location more than the stack below, for our own use: with 3 below, a request needs 4.
    fdo->StackSize = CCHAR(lower->StackSize + 1);
    // DO_POWER_PAGABLE has power requests delivered at passive level, which the blocking lock in
    // NotifyPorts relies on.
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Cleared last, as the system refuses opens while the flag is set.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // A file's close needs only the file, whose context holds its port: one that comes after
    // the device's removal still lets the context go.
    if (stack->MajorFunction == IRP_MJ_CLOSE)
        return CompleteRequest(Irp, PortFileClose(stack->FileObject));
    CPortClassDevice* device = PortClassDevice(DeviceObject);
    if (device == nullptr) {
        // Even a rejected power request has to let the next one start.
        if (stack->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            return DispatchPnp(device, Irp);
        case IRP_MJ_POWER:
            return DispatchPower(device, Irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return ForwardAndForget(device->lower, Irp);
        case IRP_MJ_CREATE:
            return DispatchCreate(device, DeviceObject, Irp);
        case IRP_MJ_CLEANUP:
            return CompleteRequest(Irp, STATUS_SUCCESS);
        case IRP_MJ_DEVICE_CONTROL: {
            // The request is completed here whatever comes back, so the call must return a final
            // status.
            const NTSTATUS status = PortFileDeviceControl(stack->FileObject, Irp);
            Irp->IoStatus.Status = status;
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            return status;
        }
        default:
            return CompleteRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    if (Irp == nullptr)
        return STATUS_INVALID_PARAMETER;
    return CompleteRequest(Irp, Status);
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    CPortClassDevice* device = PortClassDevice(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (Unknown == nullptr || device == nullptr)
        return STATUS_INVALID_PARAMETER;
    PVOID out = nullptr;
    const NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, &out);
    if (!NT_SUCCESS(status))
        return status;
    // The new interface is held before the old one is released, so registering the same object
    // twice works, and a failed query above leaves the earlier registration in place.
    ReleasePower(device);
    device->powerManagement = static_cast<PADAPTERPOWERMANAGEMENT>(out);
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    CPortClassDevice* device = PortClassDevice(DeviceObject);
    if (device == nullptr || Name == nullptr || Name[0] == 0 || Unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    ISubdevice* subdevice = SubdeviceOf(Unknown);
    if (subdevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* descriptor = subdevice->GetDescriptor();
    if (descriptor == nullptr) {
        subdevice->Release();
        return STATUS_INVALID_DEVICE_STATE;  // a port without a bound miniport
    }
    Lock(device);
    NTSTATUS status = STATUS_SUCCESS;
    const std::u16string name(Name);
    const bool registered = device->FindBySubdevice(subdevice) != nullptr;
    // Neither the same port nor the same name in another case may appear twice. A full list is
    // refused too: with maxObjects 2, the third registration fails.
    if (registered || device->FindByName(name))
        status = STATUS_OBJECT_NAME_COLLISION;
    else if (device->subdevices.size() >= device->maxObjects)
        status = STATUS_INSUFFICIENT_RESOURCES;
    CSubdeviceEntry entry{name, subdevice, Unknown, {}};
    // One interface per category, with the subdevice name as reference string; that name comes
    // back as the file name when the link is opened. An earlier failure skips the loop, and no
    // categories means an entry without links.
    for (ULONG i = 0; NT_SUCCESS(status) && i < descriptor->CategoryCount; i++) {
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, Name);
        UNICODE_STRING link{};
        status =
            IoRegisterDeviceInterface(device->pdo, &descriptor->Categories[i], &reference, &link);
        if (!NT_SUCCESS(status))
            break;
        // The link can be opened from this moment, before the entry is in the list;
        // DispatchCreate's lookup waits for the lock held here.
        status = IoSetDeviceInterfaceState(&link, TRUE);
        if (!NT_SUCCESS(status)) {
            // This link is not yet in the entry, so the clean-up below would miss it.
            RtlFreeUnicodeString(&link);
            break;
        }
        entry.links.push_back(link);
    }
    if (NT_SUCCESS(status)) {
        // The list takes over the link strings and the subdevice reference.
        device->subdevices.push_back(std::move(entry));
    } else {
        // If the third category fails, the two links already enabled are withdrawn here.
        for (UNICODE_STRING& link : entry.links) {
            IoSetDeviceInterfaceState(&link, FALSE);
            RtlFreeUnicodeString(&link);
        }
    }
    Unlock(device);
    if (!NT_SUCCESS(status)) {
        // A port that never became a subdevice lets its miniport go, as an unregistered one
        // does: a miniport that holds its port would otherwise keep both alive for good once
        // the caller releases the port.
        if (!registered)
            subdevice->ReleaseChildren();
        // Returns the reference from SubdeviceOf. A port that was already registered keeps its
        // children and the list's own reference.
        subdevice->Release();
    }
    return status;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                      ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) {
    CPortClassDevice* device = PortClassDevice(DeviceObject);
    if (device == nullptr || FromUnknown == nullptr || ToUnknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    ISubdevice* from = SubdeviceOf(FromUnknown);
    ISubdevice* to = SubdeviceOf(ToUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (from && to) {
        const PCFILTER_DESCRIPTOR* fromDescriptor = from->GetDescriptor();
        const PCFILTER_DESCRIPTOR* toDescriptor = to->GetDescriptor();
        // Pin numbers count from zero: a PinCount of 4 accepts 0 to 3.
        if (fromDescriptor && toDescriptor && FromPin < fromDescriptor->PinCount &&
            ToPin < toDescriptor->PinCount) {
            Lock(device);
            device->connections.push_back({from, FromPin, to, ToPin});
            Unlock(device);
            return STATUS_SUCCESS;  // the list keeps both references
        }
    }
    // On failure either side may be null, so each is released separately.
    if (from)
        from->Release();
    if (to)
        to->Release();
    return status;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    CPortClassDevice* device = PortClassDevice(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The property belongs to the physical device object; the system call does not accept ours.
    return IoGetDeviceProperty(device->pdo, DeviceProperty, BufferLength, PropertyBuffer,
                               ResultLength);
}

NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedNewState) {
    CPortClassDevice* device = PortClassDevice(DeviceObject);
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Changes the state directly in the caller's thread, without sending a power request down the
    // stack.
    ChangeDevicePower(device, RequestedNewState);
    return STATUS_SUCCESS;
}
