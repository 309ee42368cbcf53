/*
 * Drives a kernel driver and one USB device through the steps Windows would take, writing the
 * results to a log. Plug builds the device node from the device's own descriptor, hands the device
 * to the bus and runs AddAndStart, which needs a driver that StartDriver has already brought in.
 * pdo_, added_ and started_ record how far that got, and the removal, stop and power paths test
 * them before sending requests. Filters and pins opened here stay in open_ until Close or CloseAll
 * takes them out, and pin requests check that list first. Restart tears all this down and rebuilds
 * it from the remembered entry point and service name.
 */
#include "sim/machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/common/wide_case.h"

#include "platform/portcls/pin_client.h"
#include "platform/registry/registry_store.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/driver_package.h"

namespace sim {

namespace {

// The bus port the machine's devices are plugged into: the instance id the USB hub gives them.
constexpr char16_t kInstanceId[] = u"6&2e7a0c1&0&0000";

// A USHORT always prints as exactly four digits under %04X, so copying four characters takes the
// whole number without its terminator: 0x5AC gives 05AC.
std::u16string Hex4(USHORT value) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", value);
    return std::u16string(text, text + 4);
}

// The device node the plug-and-play manager makes from the device's descriptor: the audio
// function of a composite device, interface 0.
NTSTATUS DeviceNodeOf(plat::UsbDevice& device, plat::DeviceNodeInfo* info) {
    // A standard device-to-host request addressed to the device itself. The braces leave wIndex
    // zero, as no language is involved.
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    setup.bmRequestType = 0x80;
    setup.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    // The descriptor type goes in the high byte and the index in the low one: type 1, index 0
    // gives 0x0100.
    setup.wValue = USHORT(USB_DEVICE_DESCRIPTOR_TYPE << 8);
    setup.wLength = sizeof(USB_DEVICE_DESCRIPTOR);
    const plat::ControlResult answer = device.Control(setup, {});
    // A short answer counts as a failure, because the copy below reads a whole descriptor from the
    // data.
    if (answer.stalled || answer.data.size() < sizeof(USB_DEVICE_DESCRIPTOR))
        return STATUS_DEVICE_DATA_ERROR;
    USB_DEVICE_DESCRIPTOR descriptor;
    std::memcpy(&descriptor, answer.data.data(), sizeof(descriptor));
    const std::u16string ids =
        u"USB\\VID_" + Hex4(descriptor.idVendor) + u"&PID_" + Hex4(descriptor.idProduct);
    // Vendor 0x1234 and product 0x0001 give USB\VID_1234&PID_0001&MI_00\6&2e7a0c1&0&0000. The last
    // part is constant, so a device plugged in again with the same ids gets the same path.
    info->instancePath = ids + u"&MI_00\\" + kInstanceId;
    // This list and the next run from the most specific id to the least; the compatible ids are
    // fixed text for the audio control interface.
    info->hardwareIds = {ids + u"&REV_" + Hex4(descriptor.bcdDevice) + u"&MI_00", ids + u"&MI_00"};
    info->compatibleIds = {u"USB\\Class_01&SubClass_01&Prot_00", u"USB\\Class_01&SubClass_01",
                           u"USB\\Class_01"};
    info->service = u"TOLVANMZ4";
    info->description = u"USB Audio Device";
    return STATUS_SUCCESS;
}

}  // namespace

// Builds the hexadecimal text first and appends a name only when the table has one, so an unlisted
// status still shows its number.
std::string StatusText(NTSTATUS status) {
    struct Name {
        NTSTATUS status;
        const char* name;
    };
    static const Name kNames[] = {
        {STATUS_SUCCESS, "STATUS_SUCCESS"},
        {STATUS_PENDING, "STATUS_PENDING"},
        {STATUS_BUFFER_OVERFLOW, "STATUS_BUFFER_OVERFLOW"},
        {STATUS_UNSUCCESSFUL, "STATUS_UNSUCCESSFUL"},
        {STATUS_NOT_IMPLEMENTED, "STATUS_NOT_IMPLEMENTED"},
        {STATUS_INVALID_HANDLE, "STATUS_INVALID_HANDLE"},
        {STATUS_INVALID_PARAMETER, "STATUS_INVALID_PARAMETER"},
        {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
        {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
        {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
        {STATUS_OBJECT_NAME_NOT_FOUND, "STATUS_OBJECT_NAME_NOT_FOUND"},
        {STATUS_INSUFFICIENT_RESOURCES, "STATUS_INSUFFICIENT_RESOURCES"},
        {STATUS_DEVICE_NOT_CONNECTED, "STATUS_DEVICE_NOT_CONNECTED"},
        {STATUS_NOT_SUPPORTED, "STATUS_NOT_SUPPORTED"},
        {STATUS_DEVICE_CONFIGURATION_ERROR, "STATUS_DEVICE_CONFIGURATION_ERROR"},
        {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
        {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
        {STATUS_NO_MATCH, "STATUS_NO_MATCH"},
        // The effects engine's results, which a stream's open passes up unchanged.
        {NTSTATUS(E_INVALIDARG), "E_INVALIDARG"},
        {NTSTATUS(E_FAIL), "E_FAIL"},
        {NTSTATUS(E_OUTOFMEMORY), "E_OUTOFMEMORY"},
        {NTSTATUS(E_NOTIMPL), "E_NOTIMPL"},
    };
    // Ten characters and the terminator fit in the buffer. The cast is there because NTSTATUS is
    // signed and %X takes an unsigned value.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(status));
    for (const Name& name : kNames)
        if (name.status == status)
            return std::string(text) + " " + name.name;
    return text;
}

// Members are initialised in the order they are declared, and hid_ is built on *bus_, so bus_ must
// stay declared before hid_.
Machine::Machine()
    : bus_(std::make_unique<plat::UsbBus>()),
      hid_(std::make_unique<HidClass>(*bus_)),
      gateway_(std::make_unique<Gateway>()) {}

// The order matters: the driver's device is removed while the bus still exists, hid_ goes before
// the bus it refers to, and the driver is unloaded last, when its devices are gone.
Machine::~Machine() {
    if (pdo_ != nullptr && added_)
        RemoveDevice();
    gateway_.reset();
    hid_.reset();
    bus_.reset();
    UnloadDriver();
}

NTSTATUS Machine::LoadDriver(PDRIVER_INITIALIZE entry, const std::u16string& service) {
    // Tested before the install, so that the files of a driver already loaded are not replaced
    // under it.
    if (driver_ != nullptr)
        return STATUS_DEVICE_BUSY;
    std::vector<std::string> installed;
    // An incomplete install does not stop the load; the result is only kept for PackageInstalled.
    packageInstalled_ = InstallPackage(DriverPackage(service), &installed);
    for (const std::string& line : installed)
        Note(line);
    return StartDriver(entry, service);
}

// Shared by LoadDriver and Restart; it makes the driver object and calls the entry point, without
// touching the driver's files.
NTSTATUS Machine::StartDriver(PDRIVER_INITIALIZE entry, const std::u16string& service) {
    if (driver_ != nullptr)
        return STATUS_DEVICE_BUSY;
    NTSTATUS status = plat::CreateDriverObject((u"\\Driver\\" + service).c_str(), &driver_);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string path = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + service;
    UNICODE_STRING registryPath;
    registryPath.Buffer = path.data();
    // Length is in bytes and leaves out the terminator. The string borrows the buffer of path, so
    // it is valid only until this method returns, and a driver that needs it later must copy it.
    registryPath.Length = registryPath.MaximumLength = USHORT(path.size() * sizeof(WCHAR));
    status = entry(driver_, &registryPath);
    Note("DriverEntry: " + StatusText(status));
    // A driver whose entry fails is discarded without a call to its unload routine, and driver_
    // returns to null so that another load can be tried.
    if (!NT_SUCCESS(status)) {
        plat::DeleteDriverObject(driver_);
        driver_ = nullptr;
        return status;
    }
    // Remembered only after a successful entry. UnloadDriver leaves both set, because Restart
    // reads them after it has unloaded the driver.
    entry_ = entry;
    service_ = service;
    return status;
}

void Machine::UnloadDriver() {
    if (driver_ == nullptr)
        return;
    // The unload routine is optional. The driver object is deleted after it, since the routine
    // receives that object.
    if (driver_->DriverUnload)
        driver_->DriverUnload(driver_);
    plat::DeleteDriverObject(driver_);
    driver_ = nullptr;
    Note("driver unloaded");
}

// IoGetAttachedDevice returns the device it was given when nothing is attached above it, so a
// result equal to pdo_ means there is no driver device.
PDEVICE_OBJECT Machine::Fdo() const {
    if (pdo_ == nullptr || !added_)
        return nullptr;
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo_);
    return top == pdo_ ? nullptr : top;
}

// Sends to pdo_ without testing it, so callers must have made sure that there is a device.
NTSTATUS Machine::SendPnp(UCHAR minor, const char* what) {
    const NTSTATUS status = plat::SendPnpRequest(pdo_, minor, nullptr);
    Note(std::string(what) + ": " + StatusText(status));
    return status;
}

NTSTATUS Machine::Plug(std::unique_ptr<plat::UsbDevice> device) {
    if (device == nullptr)
        return STATUS_INVALID_PARAMETER;
    plat::DeviceNodeInfo info;
    // The descriptor is read while the device is still owned here; the bus takes ownership in the
    // next step.
    NTSTATUS status = DeviceNodeOf(*device, &info);
    if (NT_SUCCESS(status))
        status = bus_->Plug(std::move(device));
    Note("device plugged in: " + StatusText(status));
    if (!NT_SUCCESS(status))
        return status;
    // From here a failure leaves pdo_ set, so AddAndStart can be tried again and Unplug can take
    // the device off.
    pdo_ = bus_->Pdo();
    status = plat::SetDeviceNode(pdo_, info);
    if (!NT_SUCCESS(status))
        return status;
    return AddAndStart();
}

NTSTATUS Machine::PlugDefaultHeadset() {
    return Plug(MakeDefaultHeadset());
}

NTSTATUS Machine::AddAndStart() {
    if (driver_ == nullptr || driver_->DriverExtension->AddDevice == nullptr || pdo_ == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = driver_->DriverExtension->AddDevice(driver_, pdo_);
    Note("AddDevice: " + StatusText(status));
    // Read from the stack and not from the status, because a failed AddDevice can still have
    // attached something.
    added_ = IoGetAttachedDevice(pdo_) != pdo_;
    if (!NT_SUCCESS(status)) {
        // A failed AddDevice may leave its device attached; the plug-and-play manager tears
        // the half-built stack down with a removal request.
        if (added_)
            SendPnp(IRP_MN_REMOVE_DEVICE, "remove");
        // The removal request may have detached the driver's device, so the stack is looked at
        // again.
        added_ = IoGetAttachedDevice(pdo_) != pdo_;
        return status;
    }
    status = SendPnp(IRP_MN_START_DEVICE, "start");
    started_ = NT_SUCCESS(status);
    if (!started_) {
        // A device that fails to start is removed by the plug-and-play manager: its driver
        // takes down what the start had set up.
        SendPnp(IRP_MN_REMOVE_DEVICE, "remove");
        added_ = IoGetAttachedDevice(pdo_) != pdo_;
    }
    // After a failed start this is still the start's status; the removal's own result only reaches
    // the log.
    return status;
}

// Files are closed newest first, so a pin goes before the filter it was opened on. An entry leaves
// open_ before its file is closed, so HoldsOpen does not accept a file that is being closed.
void Machine::CloseAll() {
    ++fileGeneration_;
    gateway_->CloseAll();
    while (!open_.empty()) {
        PFILE_OBJECT file = open_.back();
        open_.pop_back();
        plat::CloseDeviceFile(file);
    }
}

NTSTATUS Machine::Unplug() {
    if (pdo_ == nullptr)
        return STATUS_NO_SUCH_DEVICE;
    // The bus loses the device first, so the driver handles the surprise removal with its device
    // already gone.
    bus_->Unplug();
    Note("device unplugged");
    NTSTATUS status = STATUS_SUCCESS;
    if (added_) {
        status = SendPnp(IRP_MN_SURPRISE_REMOVAL, "surprise removal");
        CloseAll();
        const NTSTATUS removed = SendPnp(IRP_MN_REMOVE_DEVICE, "remove");
        // The first failure is kept: the removal's status counts only if the surprise removal
        // succeeded.
        if (NT_SUCCESS(status))
            status = removed;
    }
    added_ = started_ = false;
    // Cleared before the bus deletes its gone device objects, so that no pointer to one of them
    // stays here.
    pdo_ = nullptr;
    bus_->DeleteGonePdos();
    return status;
}

// Keeps pdo_, so AddAndStart can bring the driver back on the same device. The query's answer is
// only logged; the removal follows either way.
NTSTATUS Machine::RemoveDevice() {
    if (pdo_ == nullptr || !added_)
        return STATUS_NO_SUCH_DEVICE;
    CloseAll();
    SendPnp(IRP_MN_QUERY_REMOVE_DEVICE, "query remove");
    const NTSTATUS status = SendPnp(IRP_MN_REMOVE_DEVICE, "remove");
    added_ = started_ = false;
    return status;
}

NTSTATUS Machine::StopAndStart() {
    if (!started_)
        return STATUS_INVALID_DEVICE_STATE;
    CloseAll();
    SendPnp(IRP_MN_QUERY_STOP_DEVICE, "query stop");
    NTSTATUS status = SendPnp(IRP_MN_STOP_DEVICE, "stop");
    if (NT_SUCCESS(status))
        status = SendPnp(IRP_MN_START_DEVICE, "start");
    // A failed stop arrives here too, with its status unchanged and no start sent, and leads to
    // the same removal.
    started_ = NT_SUCCESS(status);
    if (!started_) {
        // A device that fails to start is removed by the plug-and-play manager: its driver
        // takes down what the start had set up.
        SendPnp(IRP_MN_REMOVE_DEVICE, "remove");
        added_ = IoGetAttachedDevice(pdo_) != pdo_;
    }
    return status;
}

namespace {

// Lives on the stack of the method that sent the request, which must not return while a completion
// can still write to it.
struct PowerWait {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
};

VOID PowerDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
    auto* wait = static_cast<PowerWait*>(context);
    // Stored before the event is set, because the waiting method reads it as soon as it wakes.
    wait->status = io->Status;
    KeSetEvent(&wait->done, IO_NO_INCREMENT, FALSE);
}

}  // namespace

NTSTATUS Machine::SetDevicePower(DEVICE_POWER_STATE state) {
    if (pdo_ == nullptr || !added_)
        return STATUS_NO_SUCH_DEVICE;
    PowerWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = PoRequestPowerIrp(pdo_, IRP_MN_SET_POWER, power, PowerDone, &wait, nullptr);
    // STATUS_PENDING means the request was sent and its result will come through PowerDone. Any
    // other value means no callback will come, so waiting would never end.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
        status = wait.status;
    }
    // The enumeration starts with an unspecified state at 0, so D0 has the value 1: PowerDeviceD3
    // is 4 and prints as D3.
    Note("device power D" + std::to_string(int(state) - 1) + ": " + StatusText(status));
    return status;
}

NTSTATUS Machine::SetSystemPower(SYSTEM_POWER_STATE state) {
    if (pdo_ == nullptr || !added_)
        return STATUS_NO_SUCH_DEVICE;
    // The system power request goes to the stack like the power manager's own.
    PIRP irp = IoAllocateIrp(CCHAR(IoGetAttachedDevice(pdo_)->StackSize + 1), FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PowerWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    // Steps into the extra location allocated above, which is the machine's own; the next one
    // belongs to the top driver. For a stack of two devices, three locations are allocated.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION top = IoGetCurrentIrpStackLocation(irp);
    top->MajorFunction = IRP_MJ_POWER;
    top->MinorFunction = IRP_MN_SET_POWER;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = IRP_MN_SET_POWER;
    next->Parameters.Power.Type = SystemPowerState;
    next->Parameters.Power.State.SystemState = state;
    // Power requests start out with this status, so one that no driver handles reports that it was
    // not supported.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // Called on success, error and cancellation alike, so the wait below ends in each case.
    // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion there and leaves the request for
    // this method to free.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP done, PVOID context) -> NTSTATUS {
            auto* w = static_cast<PowerWait*>(context);
            w->status = done->IoStatus.Status;
            KeSetEvent(&w->done, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &wait, TRUE, TRUE, TRUE);
    // The reference keeps the top device object alive for the length of the call.
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(pdo_);
    PoCallDriver(target, irp);
    ObDereferenceObject(target);
    // PoCallDriver's return value is not needed, as the completion routine delivers the final
    // status whether the drivers finish at once or later. The request may be freed only after
    // this.
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    Note("system power S" + std::to_string(int(state) - 1) + ": " + StatusText(wait.status));
    return wait.status;
}

NTSTATUS Machine::Restart(std::unique_ptr<plat::UsbDevice> replug) {
    Note("restart");
    // Read now, because Unplug clears pdo_.
    const bool hadDevice = pdo_ != nullptr;
    if (hadDevice)
        Unplug();
    UnloadDriver();
    // A reference obtained earlier from ClientGateway is no longer valid after this, and the same
    // holds for Hid and Bus below; callers must fetch them again.
    gateway_ = std::make_unique<Gateway>();
    hid_.reset();
    bus_.reset();  // the new bus takes the old one's name
    bus_ = std::make_unique<plat::UsbBus>();
    hid_ = std::make_unique<HidClass>(*bus_);
    plat::ResetDeviceInterfaceStates();
    plat::SetRegistryStore(nullptr);  // the next use opens the store in the root again
    // With no driver ever loaded there is nothing to start, and that counts as success.
    NTSTATUS status = entry_ ? StartDriver(entry_, service_) : STATUS_SUCCESS;
    // A replacement is used only if a device was present before; otherwise it is destroyed with
    // the parameter.
    if (NT_SUCCESS(status) && hadDevice && replug)
        status = Plug(std::move(replug));
    return status;
}

std::vector<std::u16string> Machine::Interfaces(const GUID& interfaceClass) const {
    std::vector<std::u16string> links;
    PWSTR list = nullptr;
    if (!NT_SUCCESS(IoGetDeviceInterfaces(&interfaceClass, nullptr, 0, &list)))
        return links;
    // The list is a run of terminated strings closed by an empty one, so stepping by length plus
    // one reaches the next link, and an empty list ends the loop at once.
    for (PWSTR entry = list; *entry; entry += std::char_traits<char16_t>::length(entry) + 1)
        links.emplace_back(entry);
    // IoGetDeviceInterfaces allocates the list and leaves it to the caller to free.
    ExFreePool(list);
    return links;
}

// Compares what follows the last backslash of a link, ignoring case, and returns the first match:
// a link ending in \Wave is found by wave. A link with nothing after its last backslash is
// skipped.
std::u16string Machine::FindInterface(const GUID& interfaceClass,
                                      const std::u16string& reference) const {
    for (const std::u16string& link : Interfaces(interfaceClass)) {
        const size_t slash = link.rfind(u'\\');
        if (slash != std::u16string::npos && slash + 1 < link.size() &&
            plat::EqualNoCase(std::u16string_view(link).substr(slash + 1), reference))
            return link;
    }
    return {};
}

NTSTATUS Machine::OpenFilter(const std::u16string& link, PFILE_OBJECT* filter) {
    const NTSTATUS status =
        plat::OpenDeviceFile(link.c_str(), GENERIC_READ | GENERIC_WRITE, filter);
    // Only a successful open is recorded, so open_ holds no handle that was never valid.
    if (NT_SUCCESS(status))
        open_.push_back(*filter);
    return status;
}

NTSTATUS Machine::OpenPin(PFILE_OBJECT filter, ULONG pinId, const void* format, ULONG size,
                          PFILE_OBJECT* pin) {
    const NTSTATUS status = plat::KsOpenPin(filter, pinId, format, size, pin);
    if (NT_SUCCESS(status))
        open_.push_back(*pin);
    return status;
}

// Compares addresses without reading the file object, so it can be asked about a handle that has
// already been closed.
bool Machine::HoldsOpen(PFILE_OBJECT file) const {
    return file != nullptr && std::find(open_.begin(), open_.end(), file) != open_.end();
}

NTSTATUS Machine::SetPinState(PFILE_OBJECT pin, KSSTATE state) {
    if (!HoldsOpen(pin))
        return STATUS_INVALID_HANDLE;
    return plat::KsSetValue(
        pin,
        plat::KsPropertyRequest(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE,
                                KSPROPERTY_TYPE_SET),
        state);
}

NTSTATUS Machine::GetPinPosition(PFILE_OBJECT pin, KSAUDIO_POSITION* position) {
    if (!HoldsOpen(pin))
        return STATUS_INVALID_HANDLE;
    return plat::KsGetValue(
        pin,
        plat::KsPropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET),
        position);
}

// The machine keeps no record of the stream, so its lifetime remains the caller's concern.
NTSTATUS Machine::AttachStream(PFILE_OBJECT pin, AppStream* stream) {
    if (!HoldsOpen(pin))
        return STATUS_INVALID_HANDLE;
    return plat::PcAttachPinClient(pin, stream);
}

NTSTATUS Machine::ServicePin(PFILE_OBJECT pin) {
    if (!HoldsOpen(pin))
        return STATUS_INVALID_HANDLE;
    return plat::PcServicePin(pin);
}

// A second close of the same file finds no entry and does nothing. Closing a filter leaves its
// pins listed in open_, to be closed on their own.
void Machine::Close(PFILE_OBJECT file) {
    const auto it = std::find(open_.begin(), open_.end(), file);
    if (it == open_.end())
        return;
    open_.erase(it);
    plat::CloseDeviceFile(file);
}

}  // namespace sim
