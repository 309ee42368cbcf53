/*
 * Brings a USB audio device from its raw descriptors to a selected configuration with an audio
 * function on top, and carries synchronous requests to the bus driver. CreateTopology runs the
 * chain: the descriptors read first feed the selection, whose handle and interface records are
 * kept as members, then the bus interface is fetched and the function object created and
 * initialised. From then on the device-model calls are forwarded to that function. URBs pass
 * through SubmitUrbSync, which, like the port checks, clears the shared connected flag when the
 * device turns out to be gone; once it is clear, further URBs are refused.
 */
#include "driver/adapter/usb_adapter.h"

#include "driver/adapter/driver_entry.h"

#include "driver/device/device_refusal.h"
#include "driver/device/ini_import.h"
#include "driver/device/stream_engine.h"

#include "platform/kernel/debug.h"
#include "platform/kernel/pnp_power.h"
#include "platform/kernel/timer.h"
#include "platform/portcls/portcls.h"

namespace {

// Stops completion of the adapter's own requests so the adapter can read and free them.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
    // The event lies on the waiter's stack and the waiter frees the IRP once it wakes, so nothing
    // here may touch either after this call.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// For IRPs made by IoBuildDeviceIoControlRequest: the I/O manager fills ioStatus and sets the
// event when the IRP completes, and frees the IRP itself. ioStatus is read only after a pending
// request; otherwise the status the call returned is already final.
NTSTATUS WaitForRequest(NTSTATUS status, PKEVENT event, PIO_STATUS_BLOCK ioStatus) {
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus->Status;
    }
    return status;
}

// A configuration value of 0 is the one that leaves a device unconfigured: selecting it would
// leave the device refusing every class request of the start.
bool ConfigurationValueIsSet(const USB_CONFIGURATION_DESCRIPTOR* cd) {
    if (cd->bConfigurationValue != 0)
        return true;
    DbgPrint(TOLVAN_REFUSED
             "the configuration's bConfigurationValue is 0, the value that leaves a device "
             "unconfigured\n");
    return false;
}

// When the bus refuses the selection, the descriptors a host's stack checks are named: an
// interface setting described twice, and an interface whose endpoint count differs from the
// endpoint descriptors that follow it. The chain itself was checked when it was read.
void SayWhyTheSelectionFailed(const USB_CONFIGURATION_DESCRIPTOR* cd) {
    // Runs only after a failed selection and changes nothing; its findings go to the debug output
    // alone. It relies on the chain check in ReadDescriptors, since it steps by each descriptor's
    // own length.
    const auto* bytes = reinterpret_cast<const UCHAR*>(cd);
    const ULONG total = cd->wTotalLength;
    const USB_INTERFACE_DESCRIPTOR* current = nullptr;
    ULONG endpoints = 0;
    // An interface's endpoint count is known only when the next interface descriptor or the end of
    // the chain is reached, so this runs at both places. With bNumEndpoints 1 and two endpoint
    // descriptors following, it reports 1 declared and 2 found. Before the first interface,
    // current is null and nothing is said.
    auto sayEndpointCount = [&]() {
        if (current && endpoints != current->bNumEndpoints)
            DbgPrint(TOLVAN_REFUSED
                     "interface %u (alternate setting %u) declares %u endpoint(s) and is "
                     "followed by %lu endpoint descriptor(s)\n",
                     current->bInterfaceNumber, current->bAlternateSetting, current->bNumEndpoints,
                     endpoints);
    };
    // The length test keeps a shorter descriptor of interface type from being read through the
    // full structure.
    auto isInterface = [&](ULONG at) {
        return bytes[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE &&
               bytes[at] >= sizeof(USB_INTERFACE_DESCRIPTOR);
    };
    // At least two bytes must remain because length and type are both read; a length below 2 ends
    // the walk, and a length of 0 would otherwise repeat the same offset forever.
    for (ULONG at = cd->bLength; at + 2 <= total && bytes[at] >= 2; at += bytes[at]) {
        if (bytes[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE)
            ++endpoints;
        if (!isInterface(at))
            continue;
        sayEndpointCount();
        current = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes + at);
        endpoints = 0;
        // The second walk takes the same steps from the first descriptor and stops before the
        // current one, so a duplicated pair is reported once, at its later member. A third copy is
        // reported twice, against each of the earlier two.
        for (ULONG before = cd->bLength; before < at; before += bytes[before]) {
            const auto* other = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(bytes + before);
            if (isInterface(before) && other->bInterfaceNumber == current->bInterfaceNumber &&
                other->bAlternateSetting == current->bAlternateSetting)
                DbgPrint(TOLVAN_REFUSED
                         "interface %u's alternate setting %u is described twice (bytes %lu "
                         "and %lu)\n",
                         current->bInterfaceNumber, current->bAlternateSetting, before, at);
        }
    }
    sayEndpointCount();
}

}  // namespace

CUSBAdapter::CUSBAdapter(PUNKNOWN UnknownOuter) : CAudioHal(UnknownOuter) {
    InitPowerManagement();
    InitAsio();
}

// The order matters: the idle machinery stops first, the ASIO clients let go of their buffers
// while the function and its streams still exist, then the function goes, and the descriptor
// copies are freed last.
CUSBAdapter::~CUSBAdapter() {
    StopPowerManagement();
    CloseAsioClients();
    ReleaseFunction();
    FreeConfiguration();
}

void CUSBAdapter::ReleaseFunction() {
    // The three faces carry no reference of their own, so they are cleared before the release that
    // may destroy the object behind them. From here the forwarding methods fall back to CAudioHal.
    functionHal = nullptr;
    functionPower = nullptr;
    functionInterface = nullptr;
    if (function) {
        // The function's nodes and streams go with it.
        PUNKNOWN inner = function;
        // The member is cleared before Release, so a call that comes back in during the teardown
        // finds no function to release a second time.
        function = nullptr;
        inner->Release();
    }
}

NTSTATUS CUSBAdapter::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUSBDevice)) {
        *Interface = static_cast<PUSBDEVICE>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(InterfaceId, IID_IAsioPrivate)) {
        *Interface = static_cast<PASIOPRIVATE>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(InterfaceId, IID_IUSBAudioFunction)) {
        // The function's own face (chip variants B and C have none).
        *Interface = functionInterface;
        if (!functionInterface)
            return STATUS_INVALID_PARAMETER;
        // The reference is counted on the adapter, the outer object of the aggregated function, so
        // the caller's pointer keeps the adapter alive and the function with it.
        AddRef();
        return STATUS_SUCCESS;
    }
    return CAudioHal::NonDelegatingQueryInterface(InterfaceId, Interface);
}

void CUSBAdapter::SetDeviceObjects(PDEVICE_OBJECT FunctionalDeviceObject,
                                   PDEVICE_OBJECT LowerDeviceObject,
                                   PDEVICE_OBJECT PhysicalDeviceObject) {
    m_FunctionalDeviceObject = FunctionalDeviceObject;
    m_LowerDeviceObject = LowerDeviceObject;
    m_PhysicalDeviceObject = PhysicalDeviceObject;
    // The extra location is for the adapter itself: SubmitUrbSync and QueryBusInterface step into
    // the first location before filling the next. A device object with StackSize 8 gives IRPs of 9
    // locations.
    irpStackSize = UCHAR(FunctionalDeviceObject->StackSize + 1);
    InterlockedExchange(&connected, TRUE);
}

// Returns the adapter to the state before any descriptor was read; a second call finds nothing to
// free. Pointers lent by GetConfigurationDescriptor and GetInterfaceInfo are dead afterwards.
void CUSBAdapter::FreeConfiguration() {
    if (interfaceInfos) {
        // Entries can be null when SelectConfiguration ran out of memory partway through copying
        // the records.
        for (ULONG i = 0; i < interfaceCount; ++i)
            if (interfaceInfos[i])
                ExFreePoolWithTag(interfaceInfos[i], USB_ADAPTER_URB_TAG);
        ExFreePoolWithTag(interfaceInfos, USB_ADAPTER_URB_TAG);
        interfaceInfos = nullptr;
    }
    interfaceCount = 0;
    if (configurationDescriptor) {
        ExFreePoolWithTag(configurationDescriptor, USB_ADAPTER_URB_TAG);
        configurationDescriptor = nullptr;
    }
    configurationHandle = nullptr;
}

// ---------------------------------------------------------------------------------------------
// IAudioHal.

NTSTATUS CUSBAdapter::Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                           PDEVICE_OBJECT LowerDeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    // Must come before anything that sends a URB, because SubmitUrbSync refuses while the flag is
    // clear.
    InterlockedExchange(&connected, TRUE);
    ImportIniSettings(FunctionalDeviceObject);
    const NTSTATUS status = CAudioHal::Init(ResourceList, FunctionalDeviceObject, LowerDeviceObject,
                                            PhysicalDeviceObject);
    // The status of the read is not looked at; a value that stays 0 means selective suspend is
    // off.
    ULONG enabled = 0;
    ReadDeviceParameter(&enabled);
    selectiveSuspend = enabled != 0;
    // The resting value is 1, not 0, and IsIdle compares with it. SubmitUrbSync adds one for its
    // duration, so a single URB in flight gives 2 and the adapter does not count as idle.
    InterlockedExchange(&busyCount, 1);
    InterlockedExchange(&activityCount, 0);
    // With the device model built, an idle headset may be suspended.
    if (NT_SUCCESS(status) && selectiveSuspend)
        ArmIdleTimer();
    return status;
}

// Each step needs the results of those before it, and the first failure skips the rest and is
// returned. Nothing is undone here: what earlier steps stored stays until FreeConfiguration and
// ReleaseFunction run.
NTSTATUS CUSBAdapter::CreateTopology() {
    irpStackSize = UCHAR(m_FunctionalDeviceObject->StackSize + 1);
    NTSTATUS status = ReadDescriptors();
    if (NT_SUCCESS(status))
        status = SelectConfiguration();
    if (NT_SUCCESS(status))
        status = QueryBusInterface();
    if (NT_SUCCESS(status))
        status = CreateDeviceFunction();
    if (NT_SUCCESS(status))
        status = functionHal->Init(nullptr, m_FunctionalDeviceObject, m_LowerDeviceObject,
                                   m_PhysicalDeviceObject);
    if (NT_SUCCESS(status))
        status = UpdateFriendlyNames();
    if (NT_SUCCESS(status))
        LoadAsioSettings();
    return status;
}

// This and the forwarding methods below ask the function object once it exists; before its
// creation and after ReleaseFunction the base class answers, so callers need not know which stage
// the adapter is in.
NTSTATUS CUSBAdapter::GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) {
    return functionHal ? functionHal->GetDeviceInfo(EndpointIndex, Info)
                       : CAudioHal::GetDeviceInfo(EndpointIndex, Info);
}

ULONG CUSBAdapter::GetEndpointCount() {
    return functionHal ? functionHal->GetEndpointCount() : CAudioHal::GetEndpointCount();
}

NTSTATUS CUSBAdapter::GetEndpoint(ULONG Index, IStreamEngine** Endpoint) {
    return functionHal ? functionHal->GetEndpoint(Index, Endpoint)
                       : CAudioHal::GetEndpoint(Index, Endpoint);
}

ULONG CUSBAdapter::GetNodeCount() {
    return functionHal ? functionHal->GetNodeCount() : CAudioHal::GetNodeCount();
}

NTSTATUS CUSBAdapter::GetNode(ULONG Index, ITopologyElement** Node) {
    return functionHal ? functionHal->GetNode(Index, Node) : CAudioHal::GetNode(Index, Node);
}

NTSTATUS CUSBAdapter::StartInterruptThread() {
    return functionHal ? functionHal->StartInterruptThread() : CAudioHal::StartInterruptThread();
}

NTSTATUS CUSBAdapter::StopInterruptThread() {
    return functionHal ? functionHal->StopInterruptThread() : CAudioHal::StopInterruptThread();
}

NTSTATUS CUSBAdapter::RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                       PVOID* Registration) {
    return functionHal ? functionHal->RegisterCallback(Callback, Context, Registration)
                       : CAudioHal::RegisterCallback(Callback, Context, Registration);
}

// The registration must go back to the object that gave it out, so it has to be undone while the
// same one, function or base class, is still answering.
NTSTATUS CUSBAdapter::UnregisterCallback(PVOID Registration) {
    return functionHal ? functionHal->UnregisterCallback(Registration)
                       : CAudioHal::UnregisterCallback(Registration);
}

PKMUTEX CUSBAdapter::GetDeviceLock() {
    AdapterExtension* extension = GetAdapterExtension(m_FunctionalDeviceObject);
    // Null when the device object has no adapter extension, so a caller has to test the result
    // before waiting on it.
    return extension ? &extension->deviceLock : nullptr;
}

// ---------------------------------------------------------------------------------------------
// IUSBDevice.

PUSB_CONFIGURATION_DESCRIPTOR CUSBAdapter::GetConfigurationDescriptor() {
    return configurationDescriptor;
}

USBD_CONFIGURATION_HANDLE CUSBAdapter::GetConfigurationHandle() {
    return configurationHandle;
}

UCHAR CUSBAdapter::GetControlInterfaceNumber() {
    return controlInterfaceNumber;
}

NTSTATUS CUSBAdapter::SetDeviceConnected(BOOLEAN Connected) {
    InterlockedExchange(&connected, Connected ? TRUE : FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAdapter::CallLowerDriver(PIRP Irp) {
    return IoCallDriver(m_LowerDeviceObject, Irp);
}

// Sends the URB and returns its final status, blocking the caller, so it must run where waiting is
// allowed. The URB and its buffers stay the caller's and are no longer in use by the bus on
// return. A disconnected device gives STATUS_UNSUCCESSFUL without anything being sent.
NTSTATUS CUSBAdapter::SubmitUrbSync(PURB Urb) {
    if (!IsConnected())
        return STATUS_UNSUCCESSFUL;
    PIRP irp = AllocateIrp();
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The first location is the adapter's own; the next one is the bus driver's.
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    // The three TRUE values ask for the routine on success, error and cancellation alike, so the
    // event is signalled however the request ends.
    IoSetCompletionRoutine(irp, &SignalCompletion, &done, TRUE, TRUE, TRUE);
    // Raised before the request goes down, so the idle check cannot see a quiet device while this
    // URB is on its way.
    InterlockedIncrement(&busyCount);

    NTSTATUS status = CallLowerDriver(irp);
    if (status == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        // A negative value is a relative time: 5,000,000 units of 100 ns are half a second from
        // now.
        timeout.QuadPart = -kUrbTimeout;
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) ==
            STATUS_TIMEOUT) {
            // Cancelling only asks for completion. The second wait has no limit because the IRP
            // and the event on this stack must outlive the completion routine; leaving earlier
            // would let it write into a dead stack frame. A request that finished just before the
            // cancel still reports its own status.
            IoCancelIrp(irp);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            DbgPrint("SubmitUrbSync: URB function %x unanswered after 0.5 s, cancelled: %x\n",
                     unsigned(Urb->UrbHeader.Function), unsigned(irp->IoStatus.Status));
        }
    }
    // The IRP holds the final status for immediate and pending completion alike, and it still
    // exists because SignalCompletion kept it from the I/O manager.
    status = irp->IoStatus.Status;
    if (status == STATUS_DEVICE_NOT_CONNECTED)
        InterlockedExchange(&connected, FALSE);
    FreeIrp(irp);
    InterlockedDecrement(&busyCount);
    return status;
}

// The out value is 0 when there is no bus interface or its query fails. QueryBusInterface clears
// BusContext on failure, which is what the test below relies on.
NTSTATUS CUSBAdapter::GetCurrentFrameNumber(PULONG FrameNumber) {
    if (!FrameNumber)
        return STATUS_INVALID_PARAMETER;
    *FrameNumber = 0;
    ULONG frame = 0;
    if (busInterface.BusContext && busInterface.QueryBusTime &&
        NT_SUCCESS(busInterface.QueryBusTime(busInterface.BusContext, &frame)))
        *FrameNumber = frame;
    // Callers have always read only the out value; the status stays as they know it.
    return STATUS_INVALID_PARAMETER;
}

PIRP CUSBAdapter::AllocateIrp() {
    return IoAllocateIrp(CCHAR(irpStackSize), FALSE);
}

// For IRPs whose completion routine held them back, as SignalCompletion does. The IRP built in
// SendInternalRequest must not come here, since the I/O manager frees it.
NTSTATUS CUSBAdapter::FreeIrp(PIRP Irp) {
    IoFreeIrp(Irp);
    return STATUS_SUCCESS;
}

BOOLEAN CUSBAdapter::IsHighSpeed() {
    return highSpeed;
}

// Unlike SubmitUrbSync it has no time limit, does not look at the connected flag and does not
// count as busy, so port queries still go out when the device itself has stopped answering.
NTSTATUS CUSBAdapter::SendInternalRequest(ULONG IoControlCode, PVOID Argument1) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(IoControlCode, m_LowerDeviceObject, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &ioStatus);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The builder has no parameter for Argument1, so it is written into the next location, the one
    // the lower driver reads, before the IRP is sent.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Argument1;
    return WaitForRequest(IoCallDriver(m_LowerDeviceObject, irp), &event, &ioStatus);
}

// The result reads the other way round from the name: TRUE means the device is gone, FALSE that it
// is still there. It can block for about a second while the port is retried, so it needs a thread
// that may wait.
BOOLEAN CUSBAdapter::CheckPortConnected() {
    if (!IsConnected())
        return TRUE;
    // One check at a time: the retries, the port reset and the power steps of two threads must not
    // interleave. Both exits below release the mutex.
    portMutex.Lock();
    ULONG portStatus = 0;
    NTSTATUS status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
    bool present = false;
    if (NT_SUCCESS(status)) {
        present = (portStatus & USBD_PORT_CONNECTED) != 0;
    } else if (status == STATUS_NO_SUCH_DEVICE) {
        // The port is being re-enumerated: ask again for about a second, then cycle it.
        bool answered = false;
        // Ten attempts with 100 ms before each make the second. Only STATUS_NO_SUCH_DEVICE keeps
        // the loop going; another failure ends it as an answer, with present still false.
        for (ULONG attempt = 0; attempt < kPortRetries && !answered; ++attempt) {
            LARGE_INTEGER delay;
            delay.QuadPart = -kPortRetryDelay;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            portStatus = 0;
            status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus);
            if (status == STATUS_NO_SUCH_DEVICE)
                continue;
            answered = true;
            if (NT_SUCCESS(status) && (portStatus & USBD_PORT_CONNECTED)) {
                // A reset loses the device's state, so the function is taken through D3 and back
                // to D0 as if power had been cycled. The status of the reset is not examined.
                SendInternalRequest(IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
                if (functionPower) {
                    POWER_STATE state;
                    state.DeviceState = PowerDeviceD3;
                    functionPower->PowerChangeState(state);
                    state.DeviceState = PowerDeviceD0;
                    functionPower->PowerChangeState(state);
                }
                present = true;
            }
        }
        if (!answered) {
            const BOOLEAN gone = CyclePort();
            portMutex.Unlock();
            return gone;
        }
    }
    // A first query that failed with some status other than STATUS_NO_SUCH_DEVICE also arrives
    // here with present false and counts as a disconnection, without retries.
    if (!present)
        InterlockedExchange(&connected, FALSE);
    portMutex.Unlock();
    // The flag is read again instead of using present, because a URB on another thread may have
    // cleared it in the meantime.
    return !IsConnected();
}

// The exchange lets only the caller that finds the flag at 0 send the request, so concurrent
// callers do not cycle the port twice. The device counts as gone whatever the request returned;
// TRUE has the same meaning as in CheckPortConnected.
BOOLEAN CUSBAdapter::CyclePort() {
    if (InterlockedExchange(&portCycled, 1) == 0)
        SendInternalRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    InterlockedExchange(&connected, FALSE);
    return TRUE;
}

PDEVICE_OBJECT CUSBAdapter::GetLowerDeviceObject() {
    return m_LowerDeviceObject;
}

// Each call needs a matching ReleaseActivity; while the count is not 0, IsIdle is false and the
// device is not taken as idle. Both return the new count.
LONG CUSBAdapter::AddActivity() {
    return InterlockedIncrement(&activityCount);
}

LONG CUSBAdapter::ReleaseActivity() {
    return InterlockedDecrement(&activityCount);
}

// ---------------------------------------------------------------------------------------------
// Topology creation: the USB steps.

NTSTATUS CUSBAdapter::GetDescriptor(UCHAR DescriptorType, PVOID Buffer, ULONG Length,
                                    PULONG Received) {
    *Received = 0;
    const USHORT size = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, USB_ADAPTER_URB_TAG));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, size);
    // Index 0 and language 0 are fixed, so a configuration request always reads the device's first
    // configuration.
    UsbBuildGetDescriptorRequest(urb, size, DescriptorType, 0, 0, Buffer, nullptr, Length, nullptr);
    NTSTATUS status = SubmitUrbSync(urb);
    // On completion the bus driver has replaced the requested length in the URB with the number of
    // bytes actually transferred.
    if (NT_SUCCESS(status))
        *Received = urb->UrbControlDescriptorRequest.TransferBufferLength;
    ExFreePoolWithTag(urb, USB_ADAPTER_URB_TAG);
    return status;
}

// The configuration is read twice: its fixed head first, for wTotalLength, then the whole. If the
// head says 200, a 200-byte buffer is requested; 190 bytes received, or a second wTotalLength of
// 210, fails the start.
NTSTATUS CUSBAdapter::ReadDescriptors() {
    FreeConfiguration();
    USB_DEVICE_DESCRIPTOR device{};
    ULONG received = 0;
    NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, &device, sizeof(device), &received);
    if (!NT_SUCCESS(status)) {
        DbgPrint(TOLVAN_REFUSED "the device did not give its device descriptor (0x%08X)\n",
                 unsigned(status));
        return status;
    }
    if (received < sizeof(device) || device.bLength < sizeof(device) ||
        device.bDescriptorType != USB_DEVICE_DESCRIPTOR_TYPE) {
        DbgPrint(TOLVAN_REFUSED
                 "the device descriptor is malformed (%lu bytes received, bLength "
                 "%u, type 0x%02X)\n",
                 received, device.bLength, device.bDescriptorType);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    vendorId = device.idVendor;
    productId = device.idProduct;
    manufacturerIndex = device.iManufacturer;
    productIndex = device.iProduct;

    USB_CONFIGURATION_DESCRIPTOR head{};
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof(head), &received);
    if (!NT_SUCCESS(status)) {
        DbgPrint(TOLVAN_REFUSED "the device did not give its configuration descriptor (0x%08X)\n",
                 unsigned(status));
        return status;
    }
    // A wTotalLength below the head's own size would give a buffer too small for the fields read
    // from it afterwards.
    if (received < sizeof(head) || head.bLength < sizeof(head) ||
        head.bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        head.wTotalLength < sizeof(head)) {
        DbgPrint(TOLVAN_REFUSED
                 "the configuration descriptor is malformed (%lu bytes received, "
                 "bLength %u, type 0x%02X, wTotalLength %u)\n",
                 received, head.bLength, head.bDescriptorType, head.wTotalLength);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // The field is 16 bits wide, so a device can make this allocation at most 65,535 bytes.
    const ULONG total = head.wTotalLength;
    auto* cd = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(NonPagedPool, total, USB_ADAPTER_URB_TAG));
    if (!cd)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(cd, total);
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, cd, total, &received);
    // What the device sent is checked as received: the whole chain, ending exactly where both
    // answers said it would.
    if (!NT_SUCCESS(status)) {
        DbgPrint(TOLVAN_REFUSED "the device did not give its %lu-byte configuration (0x%08X)\n",
                 total, unsigned(status));
    } else if (received != total || cd->wTotalLength != total) {
        DbgPrint(TOLVAN_REFUSED
                 "the configuration came as %lu bytes with wTotalLength %u, where "
                 "its head said %lu\n",
                 received, cd->wTotalLength, total);
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    } else if (!plat::IsConfigurationDescriptorValid(cd, received)) {
        const ULONG at = plat::MalformedDescriptorOffset(cd, received);
        const PUCHAR bytes = reinterpret_cast<PUCHAR>(cd);
        // Both the length and the type byte are printed, so the offset must leave two received
        // bytes; otherwise only the total is reported.
        if (at + 1 < received)
            DbgPrint(TOLVAN_REFUSED
                     "the configuration's descriptor at byte %lu (bLength %u, type "
                     "0x%02X) does not fit its %lu bytes or its type's size\n",
                     at, bytes[at], bytes[at + 1], received);
        else
            DbgPrint(TOLVAN_REFUSED
                     "the configuration's %lu bytes end in a broken descriptor or "
                     "its head changed between reads\n",
                     received);
        status = STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(cd, USB_ADAPTER_URB_TAG);
        return status;
    }
    // Only a copy that passed the checks is published; the adapter owns it until
    // FreeConfiguration. On the failure path above it is freed and the member stays null.
    configurationDescriptor = cd;
    return STATUS_SUCCESS;
}

PUSBD_INTERFACE_INFORMATION CUSBAdapter::GetInterfaceInfo(ULONG Index) const {
    return interfaceInfos && Index < interfaceCount ? interfaceInfos[Index] : nullptr;
}

// ReadDescriptors must have run first: it supplies the descriptor and clears the records of an
// earlier selection, which this method would simply overwrite.
NTSTATUS CUSBAdapter::SelectConfiguration() {
    PUSB_CONFIGURATION_DESCRIPTOR cd = configurationDescriptor;
    if (!cd)
        return STATUS_UNSUCCESSFUL;
    if (!ConfigurationValueIsSet(cd))
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    const ULONG wanted = cd->bNumInterfaces;
    // The additional entry stays zeroed; its null InterfaceDescriptor marks the end of the list
    // for USBD_CreateConfigurationRequestEx.
    const SIZE_T listSize = (wanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(PagedPool, listSize, USB_ADAPTER_URB_TAG));
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(list, listSize);
    // Interface numbers need not be contiguous: count upward until every interface has been
    // found; the numbers are 8-bit, so the search ends.
    ULONG found = 0;
    for (ULONG number = 0; number <= 0xFF && found < wanted; ++number) {
        // Asks for alternate setting 0 of this number, with -1 matching any class, subclass and
        // protocol. For interfaces 0, 2 and 3 with three wanted, number 1 finds nothing and the
        // search stops after 3.
        PUSB_INTERFACE_DESCRIPTOR id =
            USBD_ParseConfigurationDescriptorEx(cd, cd, LONG(number), 0, -1, -1, -1);
        if (id)
            list[found++].InterfaceDescriptor = id;
    }
    // The test for 0 catches a configuration that declares no interfaces, where found < wanted
    // would be 0 < 0 and let it through; list[0] is used below.
    if (found == 0 || found < wanted) {
        DbgPrint(TOLVAN_REFUSED
                 "the configuration declares %lu interface(s) and holds %lu with an "
                 "alternate setting 0\n",
                 wanted, found);
        ExFreePoolWithTag(list, USB_ADAPTER_URB_TAG);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    if (!urb) {
        ExFreePoolWithTag(list, USB_ADAPTER_URB_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
    for (ULONG p = 0; p < first->NumberOfPipes; ++p) {
        first->Pipes[p].MaximumTransferSize = 0xFFFFFFFF;
        first->Pipes[p].PipeFlags = 0;
        first->Pipes[p].PipeHandle = nullptr;
    }
    NTSTATUS status = SubmitUrbSync(urb);
    if (!NT_SUCCESS(status)) {
        DbgPrint(TOLVAN_REFUSED "the device did not take its configuration (0x%08X)\n",
                 unsigned(status));
        SayWhyTheSelectionFailed(cd);
    }
    if (NT_SUCCESS(status)) {
        // The records the bus filled in belong to the URB, which is freed below, so each is
        // copied. Length differs between records because it covers the pipes that follow the fixed
        // part.
        auto* infos = static_cast<PUSBD_INTERFACE_INFORMATION*>(ExAllocatePoolWithTag(
            NonPagedPool, found * sizeof(PUSBD_INTERFACE_INFORMATION), USB_ADAPTER_URB_TAG));
        if (infos) {
            RtlZeroMemory(infos, found * sizeof(PUSBD_INTERFACE_INFORMATION));
            for (ULONG i = 0; i < found && NT_SUCCESS(status); ++i) {
                const USHORT length = list[i].Interface->Length;
                infos[i] = static_cast<PUSBD_INTERFACE_INFORMATION>(
                    ExAllocatePoolWithTag(NonPagedPool, length, USB_ADAPTER_URB_TAG));
                if (infos[i])
                    RtlCopyMemory(infos[i], list[i].Interface, length);
                else
                    status = STATUS_INSUFFICIENT_RESOURCES;
            }
            // The list is stored even when a copy failed, so that FreeConfiguration can free the
            // part that was made; zeroing left the rest null. The handle is set only when every
            // record was copied.
            interfaceInfos = infos;
            interfaceCount = found;
            if (NT_SUCCESS(status))
                configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    // The URB was allocated by the USB library under a tag of its own, hence the free without the
    // adapter's tag.
    ExFreePool(urb);
    ExFreePoolWithTag(list, USB_ADAPTER_URB_TAG);
    return status;
}

// Fetches the bus driver's direct-call table into busInterface and learns the device's speed from
// it. Any failure is returned as STATUS_UNSUCCESSFUL and stops CreateTopology before the function
// is created.
NTSTATUS CUSBAdapter::QueryBusInterface() {
    PIRP irp = AllocateIrp();
    if (!irp)
        return STATUS_UNSUCCESSFUL;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetNextIrpStackLocation(irp);
    // A PnP request has to start with this status: a driver that does not know the interface
    // passes it on unchanged, and the untouched value then reads as a failure.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&busInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, &SignalCompletion, &done, TRUE, TRUE, TRUE);
    if (CallLowerDriver(irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    FreeIrp(irp);
    if (!NT_SUCCESS(status) || !busInterface.BusContext) {
        // Clearing the context keeps GetCurrentFrameNumber from calling through a table that was
        // not properly filled.
        busInterface.BusContext = nullptr;
        return STATUS_UNSUCCESSFUL;
    }
    // Without the speed routine in the table the device is treated as not high speed.
    highSpeed = busInterface.IsDeviceHighSpeed
                    ? busInterface.IsDeviceHighSpeed(busInterface.BusContext)
                    : FALSE;
    return STATUS_SUCCESS;
}
