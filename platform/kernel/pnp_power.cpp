/*
 * Ties physical device objects to their registry records and carries plug-and-play and power
 * requests to the top of device stacks. SetDeviceNode writes the registry values, hangs a
 * heap-allocated node on the device extension and enters the device in a map of live nodes; the
 * property and key functions later find their registry paths through that node. ReleaseDeviceNode
 * undoes the node and the map entry but leaves the registry alone. Plug-and-play requests are
 * synchronous, while a power request lives in its own pool block until its completion routine
 * frees it.
 */
#include "platform/kernel/pnp_power.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/common/wide_case.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/registry/registry_store.h"

namespace {

// Allocation and both frees of a PowerRequest must use this same tag.
constexpr ULONG kPowerTag = plat::PoolTag("PoRq");

// What a physical device object knows of its node (DEVOBJ_EXTENSION::DeviceNode).
struct DeviceNode {
    // Kept in the caller's spelling; only the key in LiveNodes is folded to upper case.
    std::u16string instancePath;
    std::u16string driverKey;  // "{class}\NNNN"
};

// Null stands for "not a physical device object": callers turn it into an error status, an empty
// path or an early return, so a missing device, extension or node needs no separate handling.
DeviceNode* NodeOf(PDEVICE_OBJECT device) {
    if (device == nullptr || device->DeviceObjectExtension == nullptr)
        return nullptr;
    return static_cast<DeviceNode*>(device->DeviceObjectExtension->DeviceNode);
}

// Builds a REG_MULTI_SZ body: each item with its terminator, then one more to end the list. {"A",
// "B"} becomes A,0,B,0,0, which is 5 characters or 10 bytes; an empty list becomes a single 0.
std::u16string MultiSz(const std::vector<std::u16string>& items) {
    std::u16string text;
    for (const auto& item : items) {
        text += item;
        text.push_back(0);
    }
    text.push_back(0);
    return text;
}

plat::RegResult SetString(plat::CRegistryStore& store, plat::RegKeyId key, std::u16string_view name,
                          ULONG type, const std::u16string& text) {
    // The size is in bytes. REG_SZ counts the terminator that the string keeps after its last
    // character, so "USB" is stored as (3 + 1) * 2 = 8 bytes; a REG_MULTI_SZ text from MultiSz
    // already contains its terminators and gets nothing extra.
    return store.SetValue(key, name, type, text.data(),
                          (text.size() + (type == REG_SZ ? 1 : 0)) * sizeof(WCHAR));
}

// Store results without a case of their own fall through to STATUS_UNSUCCESSFUL, so a newly added
// result needs a case here if drivers are to tell it apart.
NTSTATUS ToStatus(plat::RegResult result) {
    switch (result) {
        case plat::RegResult::Ok:
            return STATUS_SUCCESS;
        case plat::RegResult::NotFound:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case plat::RegResult::InvalidName:
            return STATUS_OBJECT_NAME_INVALID;
        case plat::RegResult::InvalidParameter:
            return STATUS_INVALID_PARAMETER;
        case plat::RegResult::AccessDenied:
            return STATUS_ACCESS_DENIED;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// Guards the LiveNodes map; hold it for every lookup or change. As function-local statics, the
// lock and the map are built on first use and do not depend on static initialization order across
// source files.
std::mutex& NodesLock() {
    static std::mutex lock;
    return lock;
}
// Live device nodes by folded instance path.
std::map<std::u16string, PDEVICE_OBJECT>& LiveNodes() {
    static std::map<std::u16string, PDEVICE_OBJECT> nodes;
    return nodes;
}

// The name borrows the buffer of the local string, so it is valid only during the call. Its length
// is in bytes and leaves out the terminator, as a UNICODE_STRING requires.
NTSTATUS CreateMachineKey(const std::u16string& path, ACCESS_MASK access, PHANDLE handle) {
    std::u16string full = u"\\Registry\\Machine\\" + path;
    UNICODE_STRING name;
    name.Buffer = full.data();
    name.Length = static_cast<USHORT>(full.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    return plat::CreateRegistryKeyPath(&name, access, OBJ_KERNEL_HANDLE, handle);
}

NTSTATUS CopyOut(const void* data, ULONG bytes, ULONG bufferLength, PVOID buffer,
                 PULONG resultLength) {
    *resultLength = bytes;
    // The needed size has already been reported, so a caller can probe with a short buffer and
    // retry. For a 10-byte value and an 8-byte buffer, *resultLength is 10, the status is
    // STATUS_BUFFER_TOO_SMALL and nothing is copied.
    if (bufferLength < bytes || (bytes != 0 && buffer == nullptr))
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, bytes);
    return STATUS_SUCCESS;
}

// State of one power request, owned by the request itself: PoRequestPowerIrp allocates it and
// PowerRequestComplete frees it. It comes from nonpaged pool because it can be filled in and
// queued at DISPATCH_LEVEL.
struct PowerRequest {
    WORK_QUEUE_ITEM item;  // delivery at PASSIVE_LEVEL when requested from above it
    PIRP irp;
    PDEVICE_OBJECT target;  // referenced top of the stack
    // Handed back to the requester's routine; it differs from target whenever other devices are
    // attached above it.
    PDEVICE_OBJECT device;  // the device the request was made for
    UCHAR minorFunction;
    POWER_STATE state;
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
};

VOID DeliverPowerRequest(PVOID Context) {
    auto* request = static_cast<PowerRequest*>(Context);
    // The request may complete and be freed inside this call, so nothing may touch it afterwards.
    // The returned status is dropped because the requester learns the outcome from its completion
    // function.
    PoCallDriver(request->target, request->irp);
}

// Ends the life of a power request. The order matters: the requester's routine runs first because
// it is given a pointer into the IRP, and the target reference is dropped before the block that
// holds the pointer is freed.
NTSTATUS PowerRequestComplete(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* request = static_cast<PowerRequest*>(Context);
    // The requester may pass no completion function; the cleanup below still has to run.
    if (request->completion != nullptr) {
        request->completion(request->device, request->minorFunction, request->state,
                            request->context, &Irp->IoStatus);
    }
    ObDereferenceObject(request->target);
    ExFreePoolWithTag(request, kPowerTag);
    IoFreeIrp(Irp);
    // The IRP is already freed, so this status is needed to stop the I/O manager from processing
    // it any further.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

namespace plat {

std::u16string GuidText(const GUID& guid) {
    // The text is 38 characters: 32 hex digits, 4 hyphens and 2 braces. With the terminator it
    // takes 39 of the 40 bytes, and being plain ASCII it can be widened character by character.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

std::u16string EnumKeyPath(const std::u16string& instancePath) {
    return u"SYSTEM\\CurrentControlSet\\Enum\\" + instancePath;
}

// Registry work comes first and the node is attached last, so a failure on the way leaves the
// device's earlier node in place, though values already written to the registry stay there.
NTSTATUS SetDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "SetDeviceNode");
    std::vector<std::u16string_view> parts;
    // The path needs at least two components, a device id and an instance id: "USB\X\1" passes and
    // "USB" does not. A '#' is refused anywhere in the path.
    if (info.instancePath.empty() || info.hardwareIds.empty() ||
        !SplitKeyPath(info.instancePath, &parts) || parts.size() < 2 ||
        info.instancePath.find(u'#') != std::u16string::npos) {
        return STATUS_INVALID_PARAMETER;
    }
    auto store = GetRegistryStore();
    if (!store)
        return STATUS_UNSUCCESSFUL;
    RegKeyId machine = CRegistryStore::HiveRoot(RegHive::Machine);
    RegKeyId key;
    bool created;
    RegResult result =
        store->CreateKey(machine, EnumKeyPath(info.instancePath), true, u"", &key, &created);
    if (result != RegResult::Ok)
        return ToStatus(result);
    std::u16string classText = GuidText(info.classGuid);
    SetString(*store, key, u"HardwareID", REG_MULTI_SZ, MultiSz(info.hardwareIds));
    SetString(*store, key, u"CompatibleIDs", REG_MULTI_SZ, MultiSz(info.compatibleIds));
    SetString(*store, key, u"ClassGUID", REG_SZ, classText);
    // An empty service or description writes nothing, so a value stored by an earlier start
    // remains.
    if (!info.service.empty())
        SetString(*store, key, u"Service", REG_SZ, info.service);
    if (!info.description.empty())
        SetString(*store, key, u"DeviceDesc", REG_SZ, info.description);
    if (!info.manufacturer.empty()) {
        RegValue existing;
        // Unlike the values above, a manufacturer already in the registry wins over the one
        // supplied here.
        if (store->QueryValue(key, u"Mfg", &existing) != RegResult::Ok) {
            SetString(*store, key, u"Mfg", REG_SZ, info.manufacturer);
        }
    }
    // The driver key: the one this instance had before, else the first free number of its class.
    std::u16string driverKey;
    RegValue driver;
    // A "Driver" value of another type is treated as absent, and a new number is then chosen
    // below.
    if (store->QueryValue(key, u"Driver", &driver) == RegResult::Ok && driver.type == REG_SZ) {
        driverKey.assign(reinterpret_cast<const char16_t*>(driver.data.data()),
                         driver.data.size() / 2);
        // The stored bytes include the terminator, which would otherwise become part of the key
        // path built from this text. A value holding nothing but terminators ends up empty and
        // counts as missing.
        while (!driverKey.empty() && driverKey.back() == 0)
            driverKey.pop_back();
    }
    std::u16string classPath = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + classText;
    if (driverKey.empty()) {
        // Tries 0000 to 9999, which is as far as four digits go. With 0000 and 0001 present, the
        // loop stops at "{class}\0002".
        for (int n = 0; n < 10000 && driverKey.empty(); ++n) {
            char number[16];
            std::snprintf(number, sizeof(number), "%04d", n);
            std::u16string candidate = classText + u"\\" + std::u16string(number, number + 4);
            RegKeyId existing;
            // Only NotFound marks a number as free; a key that fails to open for another reason is
            // passed over. This merely probes, and the number is not taken until the key is
            // created below.
            if (store->OpenKey(machine, classPath + u"\\" + std::u16string(number, number + 4),
                               &existing) == RegResult::NotFound) {
                driverKey = candidate;
            }
        }
        if (driverKey.empty())
            return STATUS_INSUFFICIENT_RESOURCES;
        SetString(*store, key, u"Driver", REG_SZ, driverKey);
    }
    RegKeyId driverKeyId;
    // Runs for a remembered driver key too, so a key that has since been deleted is created again
    // under its old number.
    result = store->CreateKey(machine, u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey,
                              true, u"", &driverKeyId, &created);
    if (result != RegResult::Ok)
        return ToStatus(result);
    auto* node = new (std::nothrow) DeviceNode{info.instancePath, driverKey};
    if (node == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Frees any node the device already had and removes its map entry. It must run before the new
    // pointer is stored, or the old node would leak and the new one would be deleted instead.
    ReleaseDeviceNode(pdo);
    pdo->DeviceObjectExtension->DeviceNode = node;
    {
        std::lock_guard<std::mutex> lock(NodesLock());
        // Replaces the entry of any earlier device with the same instance path; the newest one is
        // what FindDeviceByInstancePath returns.
        LiveNodes()[ToUpper(info.instancePath)] = pdo;
    }
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    return STATUS_SUCCESS;
}

// The event and status block live on this stack frame, so the function must not return before the
// IRP has completed. An IRP from IoBuildSynchronousFsdRequest is released by the I/O manager,
// which is why it is not freed here.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT device, UCHAR minorFunction,
                        const IO_STACK_LOCATION* parameters, ULONG_PTR* information) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "SendPnpRequest");
    if (information != nullptr)
        *information = 0;
    // The reference keeps the top device alive while the request is out, and each path after this
    // point has to drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &ioStatus);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Drivers that do not handle the request pass it on with its status unchanged, so this initial
    // value tells the caller that nobody answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Copies only the Parameters union; the function codes are set afterwards from the arguments,
    // so the caller need not fill them in.
    if (parameters != nullptr)
        next->Parameters = parameters->Parameters;
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minorFunction;
    NTSTATUS status = CallDriverAndWait(top, irp, &event, &ioStatus);
    ObDereferenceObject(top);
    if (information != nullptr)
        *information = ioStatus.Information;
    return status;
}

NTSTATUS QueryDeviceCapabilities(PDEVICE_OBJECT device, PDEVICE_CAPABILITIES capabilities) {
    // Clears all capability bits first, so whatever the stack leaves alone reads as not supported.
    std::memset(capabilities, 0, sizeof(*capabilities));
    capabilities->Size = sizeof(DEVICE_CAPABILITIES);
    capabilities->Version = 1;
    // All ones means "not reported" for these two fields, since 0 could be a real address or slot
    // number.
    capabilities->Address = 0xFFFFFFFF;
    capabilities->UINumber = 0xFFFFFFFF;
    IO_STACK_LOCATION parameters = {};
    parameters.Parameters.DeviceCapabilities.Capabilities = capabilities;
    return SendPnpRequest(device, IRP_MN_QUERY_CAPABILITIES, &parameters);
}

std::u16string DeviceInstancePath(PDEVICE_OBJECT device) {
    DeviceNode* node = NodeOf(device);
    return node != nullptr ? node->instancePath : std::u16string();
}

DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT device) {
    // Reads what PoSetPowerState last stored. Unlike NodeOf, it expects a device with a valid
    // extension.
    return device->DeviceObjectExtension->PowerState;
}

// Does nothing for a device without a node, so it can be called for any device object and more
// than once.
void ReleaseDeviceNode(PDEVICE_OBJECT device) {
    DeviceNode* node = NodeOf(device);
    if (node == nullptr)
        return;
    device->DeviceObjectExtension->DeviceNode = nullptr;
    {
        std::lock_guard<std::mutex> lock(NodesLock());
        auto it = LiveNodes().find(ToUpper(node->instancePath));
        // Another device may have taken over this instance path since. Erasing only an entry that
        // still points here keeps the newer device findable.
        if (it != LiveNodes().end() && it->second == device)
            LiveNodes().erase(it);
    }
    delete node;
}

// Matches without regard to case, because both the stored key and the argument go through ToUpper.
// The lock covers the lookup only, so the caller must make sure the returned device stays alive.
PDEVICE_OBJECT FindDeviceByInstancePath(const std::u16string& instancePath) {
    std::lock_guard<std::mutex> lock(NodesLock());
    auto it = LiveNodes().find(ToUpper(instancePath));
    return it != LiveNodes().end() ? it->second : nullptr;
}

NTSTATUS CreateMachineKeyHandle(const std::u16string& path, ACCESS_MASK access, PHANDLE handle) {
    return CreateMachineKey(path, access, handle);
}

}  // namespace plat

// Maps the property to a value name in the device key and returns the stored bytes as they are, so
// string sizes include their terminators. ResultLength must not be null, since it is written
// before anything is checked.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    *ResultLength = 0;
    DeviceNode* node = NodeOf(DeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    auto store = plat::GetRegistryStore();
    if (!store)
        return STATUS_UNSUCCESSFUL;
    plat::RegKeyId key;
    plat::RegResult result = store->OpenKey(plat::CRegistryStore::HiveRoot(plat::RegHive::Machine),
                                            plat::EnumKeyPath(node->instancePath), &key);
    if (result != plat::RegResult::Ok)
        return ToStatus(result);
    const char16_t* valueName = nullptr;
    switch (DeviceProperty) {
        case DevicePropertyDeviceDescription:
            valueName = u"DeviceDesc";
            break;
        case DevicePropertyHardwareID:
            valueName = u"HardwareID";
            break;
        case DevicePropertyCompatibleIDs:
            valueName = u"CompatibleIDs";
            break;
        case DevicePropertyClassGuid:
            valueName = u"ClassGUID";
            break;
        case DevicePropertyDriverKeyName:
            valueName = u"Driver";
            break;
        case DevicePropertyManufacturer:
            valueName = u"Mfg";
            break;
        // SetDeviceNode does not write this value, so the query fails with
        // STATUS_OBJECT_NAME_NOT_FOUND until something else stores it.
        case DevicePropertyFriendlyName:
            valueName = u"FriendlyName";
            break;
        // Comes from the instance path, not from a registry value: "USB\X\1" gives "USB", returned
        // as 4 characters with the terminator, or 8 bytes.
        case DevicePropertyEnumeratorName: {
            std::u16string enumerator =
                node->instancePath.substr(0, node->instancePath.find(u'\\'));
            enumerator.push_back(0);
            return CopyOut(enumerator.data(), static_cast<ULONG>(enumerator.size() * sizeof(WCHAR)),
                           BufferLength, PropertyBuffer, ResultLength);
        }
        default:
            return STATUS_INVALID_PARAMETER_2;
    }
    plat::RegValue value;
    result = store->QueryValue(key, valueName, &value);
    if (result != plat::RegResult::Ok)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return CopyOut(value.data.data(), static_cast<ULONG>(value.data.size()), BufferLength,
                   PropertyBuffer, ResultLength);
}

// The key type is a bit set, but only four values are accepted: 1 and 2 for the device and driver
// keys, and 5 and 6 for their hardware-profile counterparts. The profile flag alone (4) is
// refused, and the handle stays null on every failure found here.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    *DeviceRegKey = nullptr;
    DeviceNode* node = NodeOf(DeviceObject);
    if (node == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path = plat::EnumKeyPath(node->instancePath) + u"\\Device Parameters";
    } else if (DevInstKeyType == (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE)) {
        path =
            u"SYSTEM\\CurrentControlSet\\Hardware "
            u"Profiles\\Current\\System\\CurrentControlSet\\Enum\\" +
            node->instancePath;
    } else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER) {
        path = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + node->driverKey;
    } else if (DevInstKeyType == (PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE)) {
        path =
            u"SYSTEM\\CurrentControlSet\\Hardware "
            u"Profiles\\Current\\System\\CurrentControlSet\\Control\\Class\\" +
            node->driverKey;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    return CreateMachineKey(path, DesiredAccess, DeviceRegKey);
}

// Once the IRP is sent, the request block and the IRP belong to PowerRequestComplete. Failures
// before that point are returned directly and never reach the completion function.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    plat::CheckIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (Irp != nullptr)
        *Irp = nullptr;
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    auto* request = static_cast<PowerRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), kPowerTag));
    if (request == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(DeviceObject);
    // One location of our own above the stack carries the completion back to the requester.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(target->StackSize + 1), FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(target);
        ExFreePoolWithTag(request, kPowerTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *request = {{},     irp, target, DeviceObject, MinorFunction, PowerState, CompletionFunction,
                Context};
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Makes the extra top location current. With a stack of 3 devices the IRP has 4 locations:
    // this one, and 3 for the drivers. Its DeviceObject is what the completion routine receives as
    // its device argument.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(irp);
    own->DeviceObject = DeviceObject;
    own->MajorFunction = IRP_MJ_POWER;
    own->MinorFunction = MinorFunction;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // Wait/wake has its own parameter layout and takes the system-state member of the union; set
    // and query requests are marked as device power and take the whole union.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    // The three TRUE flags ask for the routine on success, error and cancellation; skipping any of
    // them would leak the request, the IRP and the target reference.
    IoSetCompletionRoutine(irp, PowerRequestComplete, request, TRUE, TRUE, TRUE);
    // Must be stored before the send, because the IRP may already be completed and freed when the
    // send returns.
    if (Irp != nullptr)
        *Irp = irp;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // Power requests reach drivers at PASSIVE_LEVEL (their handlers take mutexes and wait);
        // one made from a DPC or a completion routine goes through a system worker.
        ExInitializeWorkItem(&request->item, DeliverPowerRequest, request);
        ExQueueWorkItem(&request->item, CriticalWorkQueue);
    } else {
        PoCallDriver(target, irp);
    }
    // Returned even if the request has already completed during the call; the final status goes
    // only to the completion function.
    return STATUS_PENDING;
}

// Records the new state in the extension and returns the previous one; it sends nothing to the
// stack. Only the union member that matches Type is read and filled in.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE old;
    PDEVOBJ_EXTENSION extension = DeviceObject->DeviceObjectExtension;
    if (Type == DevicePowerState) {
        old.DeviceState = extension->PowerState;
        extension->PowerState = State.DeviceState;
    } else {
        old.SystemState = extension->SystemPowerState;
        extension->SystemPowerState = State.SystemState;
    }
    return old;
}

// Nothing to start: PoCallDriver passes each power IRP on at once and holds none back in a queue.
VOID PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IoCallDriver(DeviceObject, Irp);
}
