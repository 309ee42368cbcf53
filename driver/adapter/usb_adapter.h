// CUSBAdapter: the one object per started device between the port-class driver and the USB audio
// function. This unit holds its USB side: reading the device and configuration descriptors,
// selecting the configuration, the bus's direct-call interface, synchronous URBs with their
// half-second limit, port checks and the port cycle, all offered through IUSBDevice.
//
// Descriptors come from the device and are checked before anything reads them: a device
// descriptor shorter than 18 bytes, or a configuration whose received bytes do not hold a whole,
// well-formed descriptor chain of exactly wTotalLength bytes (a descriptor of length 0, one that
// runs past the end, totals that disagree) fails the start with
// STATUS_DEVICE_CONFIGURATION_ERROR and keeps nothing.
#pragma once

#include "driver/adapter/asio_client_state.h"
#include "driver/device/asio_private_interface.h"
#include "driver/device/audio_hal.h"
#include "driver/device/kernel_mutex.h"
#include "driver/device/usb_audio_function_interface.h"
#include "driver/device/usb_device_interface.h"
#include "platform/kernel/timer.h"
#include "platform/usb/ioctl.h"

// Pool tag of the adapter's URBs, descriptor copies and interface records ("URB ").
#define USB_ADAPTER_URB_TAG ((ULONG)0x20425255)
// Pool tag of the adapter object.
#define USB_ADAPTER_TAG ((ULONG)0x424C4148)  // "HALB"

// The adapter is the device-level object of the device (it derives from CAudioHal and answers
// IAudioHal, IUnknown included); it also answers IAsioPrivate, the ASIO client's interface.
class CUSBAdapter : public IUSBDevice, public IAsioPrivate, public CAudioHal {
public:
    // A synchronous URB waits this long (100 ns units) before it is cancelled.
    static constexpr LONGLONG kUrbTimeout = 5000000;
    // Port status queries answered STATUS_NO_SUCH_DEVICE are retried this often, 100 ms apart.
    static constexpr ULONG kPortRetries = 10;
    static constexpr LONGLONG kPortRetryDelay = 1000000;

    // Requests a 1 ms timer resolution for the adapter's lifetime.
    explicit CUSBAdapter(PUNKNOWN UnknownOuter);
    ~CUSBAdapter() override;

    DECLARE_STD_UNKNOWN()

    // IUSBDevice.
    PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override;
    USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override;
    UCHAR GetControlInterfaceNumber() override;
    NTSTATUS SetDeviceConnected(BOOLEAN Connected) override;
    NTSTATUS CallLowerDriver(PIRP Irp) override;
    NTSTATUS SubmitUrbSync(PURB Urb) override;
    NTSTATUS GetCurrentFrameNumber(PULONG FrameNumber) override;
    PIRP AllocateIrp() override;
    NTSTATUS FreeIrp(PIRP Irp) override;
    BOOLEAN IsHighSpeed() override;
    BOOLEAN CheckPortConnected() override;
    BOOLEAN CyclePort() override;
    PDEVICE_OBJECT GetLowerDeviceObject() override;
    LONG AddActivity() override;
    LONG ReleaseActivity() override;
    NTSTATUS CreateDeviceFunction() override;

    // IAudioHal: the adapter's own operations; the device model's ones go to the function.
    NTSTATUS Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                  PDEVICE_OBJECT LowerDeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) override;
    NTSTATUS CreateTopology() override;
    NTSTATUS GetComponentId(PKSCOMPONENTID ComponentId) override;
    NTSTATUS GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) override;
    ULONG GetEndpointCount() override;
    NTSTATUS GetEndpoint(ULONG Index, IStreamEngine** Endpoint) override;
    ULONG GetNodeCount() override;
    NTSTATUS GetNode(ULONG Index, ITopologyElement** Node) override;
    NTSTATUS StartInterruptThread() override;
    NTSTATUS StopInterruptThread() override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                              PVOID* Registration) override;
    NTSTATUS UnregisterCallback(PVOID Registration) override;
    // The lock in the driver's part of the functional device object's extension.
    PKMUTEX GetDeviceLock() override;

    // Power (usb_adapter_power.cpp). The adapter owns the device's power policy: it passes
    // power changes on to the function, gives back the 1 ms timer resolution outside D0, and
    // with "SelectiveSuspendEnabled" suspends an idle headset through the hub's idle
    // notification. Every request that reaches the driver first wakes the device.
    //
    // Idle means no synchronous request in flight (busyCount 1) and no client activity. The idle
    // timer (5 s, then every 5 s) queues a work item that sends the idle request; the hub calls
    // IdleCallback when it may suspend the device, which then asks for D3; the request completes
    // when the device resumes or is woken (WakeDevice cancels it), and a device outside D0 then
    // asks for D0. WakeDevice waits at most 0.5 s for the request to be back and 0.5 s more for
    // D0, so a request never waits longer than a second for a suspended headset.
    static constexpr LONGLONG kIdlePeriodMs = 5000;
    static constexpr LONGLONG kWakeWait = 5000000;  // 0.5 s, in 100 ns units

    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS WakeDevice() override;
    NTSTATUS SubmitIdleRequest();
    void CancelIdleRequest();
    ULONG GetPowerState() const { return m_PowerState; }
    bool IsIdleRequestPending() const { return ReadAcquire(&idlePending) != 0; }
    bool HoldsTimerResolution() const { return timerResolutionHeld; }

    // The device's names in its registry keys and in its audio interfaces' friendly names;
    // failures are silent.
    NTSTATUS UpdateFriendlyNames();
    // Writes a text value (0 "DeviceDesc", 8 "Mfg", 9 "FriendlyName") into the device's
    // hardware key; STATUS_INVALID_PARAMETER for another code.
    NTSTATUS WriteEnumValue(ULONG Code, ULONG Bytes, PCWSTR Text);
    // Reads "SelectiveSuspendEnabled" from the device's "Device Parameters" (at most 4 bytes).
    NTSTATUS ReadDeviceParameter(PULONG Value);
    // The function object's IAudioHal (null before it exists); lent.
    IAudioHal* GetFunction() const { return functionHal; }
    BOOLEAN IsSelectiveSuspendEnabled() const { return selectiveSuspend; }

    // The device objects of the stack and the connected flag, as the adapter's initialisation
    // sets them before the topology is created.
    void SetDeviceObjects(PDEVICE_OBJECT FunctionalDeviceObject, PDEVICE_OBJECT LowerDeviceObject,
                          PDEVICE_OBJECT PhysicalDeviceObject);

    // The USB steps of creating the topology, in order: the request stack size, the device and
    // configuration descriptors, the configuration selection, the bus interface.
    NTSTATUS ReadDescriptors();
    NTSTATUS SelectConfiguration();
    NTSTATUS QueryBusInterface();

    // The device's removal has begun: a stop waiting for D0 is answered now and none waits
    // from here on, since D0 will not come and the removal waits for every request inside.
    void EndStopWaits();

    // IAsioPrivate (usb_adapter_asio.cpp: the clients and their settings;
    // usb_adapter_asio_buffers.cpp: the shared buffers and streaming).
    NTSTATUS Open(PFILE_OBJECT FileObject) override;
    NTSTATUS Reserved(PFILE_OBJECT FileObject) override;
    NTSTATUS Close(PFILE_OBJECT FileObject) override;
    NTSTATUS GetDriverName(PFILE_OBJECT FileObject, PCHAR Name, PULONG Length) override;
    NTSTATUS GetChannelCounts(PFILE_OBJECT FileObject, asio::ChannelCounts* Counts) override;
    NTSTATUS GetChannelInfo(PFILE_OBJECT FileObject, asio::ChannelInfo* Info) override;
    NTSTATUS SetNotifyEvent(PFILE_OBJECT FileObject, PHANDLE Event) override;
    NTSTATUS ReleaseNotifyEvent(PFILE_OBJECT FileObject) override;
    NTSTATUS IsBufferOwned(PFILE_OBJECT FileObject, PULONG Owned) override;
    NTSTATUS GetSampleTypes(PFILE_OBJECT FileObject, PVOID Buffer, PULONG Length) override;
    NTSTATUS GetLatencyTable(PFILE_OBJECT FileObject, PVOID Buffer, PULONG Length) override;
    NTSTATUS SetSampleType(PFILE_OBJECT FileObject, LONG SampleType) override;
    NTSTATUS SetLatency(PFILE_OBJECT FileObject, LONG LatencyIndex) override;
    NTSTATUS GetBufferSizes(PFILE_OBJECT FileObject, asio::BufferSizes* Sizes) override;
    NTSTATUS GetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) override;
    NTSTATUS CanSampleRate(PFILE_OBJECT FileObject, ULONG Rate) override;
    NTSTATUS SetSampleRate(PFILE_OBJECT FileObject, ULONG Rate) override;
    NTSTATUS GetBufferSizeRange(PFILE_OBJECT FileObject, asio::BufferSizeRange* Range) override;
    NTSTATUS CreateBuffers(PFILE_OBJECT FileObject, const VOID* Request, PVOID Reply,
                           ULONG InputLength, ULONG ReplyLength) override;
    NTSTATUS DisposeBuffers(PFILE_OBJECT FileObject) override;
    NTSTATUS Start(PFILE_OBJECT FileObject, PHANDLE BufferSwitchEvent) override;
    NTSTATUS Stop(PFILE_OBJECT FileObject, PIRP Irp) override;
    NTSTATUS CanSetDataMode(PFILE_OBJECT FileObject, ULONG Mode) override;
    NTSTATUS SetDataMode(PFILE_OBJECT FileObject, ULONG Mode) override;
    NTSTATUS GetDataMode(PFILE_OBJECT FileObject, PULONG Mode) override;

    // The ASIO streams (usb_adapter_asio_buffers.cpp).
    NTSTATUS PrepareAsioStreams();
    NTSTATUS StartAsioStreaming();
    NTSTATUS StopAsioStreaming();
    NTSTATUS BuildAsioFormat(ULONG Record, PWAVEFORMATEXTENSIBLE Format);
    void BeginAsioNotification(PKEVENT BufferSwitchEvent);
    static VOID AsioStreamCallback(PVOID Context, PVOID Argument1, PVOID Argument2);
    // The adapter's ASIO state, for tests and the power path.
    const AsioAdapterState& GetAsioState() const { return asioState; }

    USHORT GetVendorId() const { return vendorId; }
    USHORT GetProductId() const { return productId; }
    UCHAR GetManufacturerIndex() const { return manufacturerIndex; }
    UCHAR GetProductIndex() const { return productIndex; }
    ULONG GetInterfaceCount() const { return interfaceCount; }
    // Copy of the i-th interface record the configuration selection returned (null past the
    // count).
    PUSBD_INTERFACE_INFORMATION GetInterfaceInfo(ULONG Index) const;
    LONG GetBusyCount() const { return ReadAcquire(&busyCount); }
    BOOLEAN IsConnected() const { return ReadAcquire(&connected) != 0; }

protected:
    // Sends an internal device-control request with Argument1 down the stack and waits for it.
    NTSTATUS SendInternalRequest(ULONG IoControlCode, PVOID Argument1);
    // Submits a GET_DESCRIPTOR request; *Received gets the bytes the device returned.
    NTSTATUS GetDescriptor(UCHAR DescriptorType, PVOID Buffer, ULONG Length, PULONG Received);
    void FreeConfiguration();
    void ReleaseFunction();
    // ASIO (usb_adapter_asio.cpp): the start-up values, the client of a file (state mutex held),
    // the ASIO endpoints, what a client's mode offers, and the power path's part.
    void InitAsio();
    // The adapter is going: every client's buffers and events are let go.
    void CloseAsioClients();
    void LoadAsioSettings();
    AsioClientContext* FindAsioClient(PFILE_OBJECT FileObject);
    // The checks every ASIO request starts with, under the state mutex: the file is an open
    // client's, and what the request itself needs holds (Valid: its records are there); then
    // Operation(client) runs with the mutex still held. STATUS_INVALID_PARAMETER when a check
    // fails, and nothing else runs.
    template <class Operation>
    NTSTATUS WithAsioClient(PFILE_OBJECT FileObject, bool Valid, Operation operation) {
        StateLock lock(stateMutex);
        AsioClientContext* client = FindAsioClient(FileObject);
        if (!client || !Valid)
            return STATUS_INVALID_PARAMETER;
        return operation(client);
    }
    void ForgetAsioClient(AsioClientContext* Client);
    NTSTATUS CheckAsioRate(AsioClientContext* Client, ULONG Rate);
    NTSTATUS CheckAsioMode(ULONG Mode);
    // The adapter's endpoint index of the Nth ASIO endpoint; ULONG(-1) past the last.
    ULONG GetAsioEndpointIndex(ULONG Nth);
    // The ASIO endpoints in endpoint order (lent); the count.
    ULONG GetAsioEndpoints(IStreamEngine** Endpoints, ULONG Capacity);
    struct AsioEndpointList {
        IStreamEngine* items[kMaxAsioEndpoints];
        ULONG count = 0;
    };
    // The ASIO endpoints as GetAsioEndpoints lists them; STATUS_INVALID_PARAMETER when the device
    // has none, so that a request about them is refused.
    NTSTATUS ListAsioEndpoints(AsioEndpointList* List);
    // Whether every ASIO endpoint passes Test: as ListAsioEndpoints without any, else
    // STATUS_UNSUCCESSFUL at the first that does not.
    template <class Test>
    NTSTATUS EveryAsioEndpoint(Test test) {
        AsioEndpointList endpoints;
        if (const NTSTATUS status = ListAsioEndpoints(&endpoints); !NT_SUCCESS(status))
            return status;
        for (ULONG i = 0; i < endpoints.count; ++i)
            if (!test(endpoints.items[i]))
                return STATUS_UNSUCCESSFUL;
        return STATUS_SUCCESS;
    }
    void NotifyAsioClients();
    void WriteAsioSetting(PCWSTR Name, LONG Value);
    NTSTATUS StoreAsioChoice(PFILE_OBJECT FileObject, LONG Value, bool Valid,
                             LONG AsioClientContext::*Field, LONG AsioAdapterState::*Shared,
                             PCWSTR Name);
    void AsioPowerDown();
    void AsioPowerUp();
    // A stop asked for outside D0 waits for D0 (usb_adapter_asio_buffers.cpp): parked with a
    // cancel routine, so that a client that ends, or its request cancelled, does not leave it to
    // be answered later for a file that may be gone. TakeParkedStop takes the parked request (of
    // `Only` when given) out of its cancel routine's reach: null when there is none or its cancel
    // is under way (the routine completes it).
    // A parked stop holds the device's remove lock from its dispatch on (driver_entry.cpp):
    // CompleteParkedStop completes it and lets the lock go.
    NTSTATUS ParkStop(PFILE_OBJECT FileObject, PIRP Irp);
    PIRP TakeParkedStop(PFILE_OBJECT Only, PFILE_OBJECT* File);
    void CompleteParkedStop(PIRP Irp, NTSTATUS Status);
    static VOID CancelParkedStop(PDEVICE_OBJECT DeviceObject, PIRP Irp);
    // Shared buffers (usb_adapter_asio_buffers.cpp), state mutex held.
    NTSTATUS CreateAsioBuffers(AsioClientContext* Client, const VOID* Request, PVOID Reply,
                               ULONG InputLength, ULONG ReplyLength);
    NTSTATUS DisposeAsioBuffers(AsioClientContext* Client);
    // Tells the headsets that want it that ASIO streaming starts (1) or stops (0).
    void SendAsioSwitch(USHORT On);
    void FreeAsioRecords();
    // The counts change by interlocked operations on other threads; they are read the same way.
    bool IsIdle() const { return ReadAcquire(&busyCount) == 1 && ReadAcquire(&activityCount) == 0; }
    // Power: the idle machinery's set-up, timer, and teardown (usb_adapter_power.cpp).
    void InitPowerManagement();
    void ArmIdleTimer();
    void StopPowerManagement();
    // Asks the stack for a device power state; the completion signals `done` when given.
    NTSTATUS RequestDevicePower(DEVICE_POWER_STATE State, PKEVENT Done);
    static VOID IdleTimerDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2);
    static VOID IdleWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context);
    static NTSTATUS IdleRequestComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
    static VOID IdleCallback(PVOID Context);
    // Drops one of the idle request's two references; the last one frees it.
    void ReleaseIdleReference(PIRP Irp);
    // Opens the device's hardware key under each hardware id (with Subkey below it, or none) and
    // calls Action on every key found; the status of the last attempt.
    template <class Action>
    NTSTATUS ForEachHardwareKey(PCWSTR Subkey, Action action);

    PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor = nullptr;
    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    PUSBD_INTERFACE_INFORMATION* interfaceInfos = nullptr;
    ULONG interfaceCount = 0;
    // The USB audio function object, aggregated: its non-delegating face holds the one real
    // reference; the faces below are kept without one (they would hold the adapter itself).
    PUNKNOWN function = nullptr;
    IAudioHal* functionHal = nullptr;
    IAdapterPowerManagement* functionPower = nullptr;
    IUSBAudioFunction* functionInterface = nullptr;
    BOOLEAN selectiveSuspend = FALSE;
    USHORT vendorId = 0;
    USHORT productId = 0;
    UCHAR manufacturerIndex = 0;
    UCHAR productIndex = 0;
    // Cleared by whichever thread first learns the device is gone (a request's status, a port
    // check, a cycle): read and written only by interlocked operations.
    volatile LONG connected = FALSE;
    UCHAR controlInterfaceNumber = 0;
    BOOLEAN highSpeed = FALSE;
    USB_BUS_INTERFACE_USBDI_V1 busInterface{};
    UCHAR irpStackSize = 1;
    CKernelMutex stateMutex;
    CKernelMutex portMutex;
    volatile LONG portCycled = 0;
    // Selective suspend's counts: requests in flight and client activity.
    volatile LONG busyCount = 0;
    volatile LONG activityCount = 0;
    // Selective suspend's request and its protocol: idleLock guards the request, its callback
    // record and the pending flag; the request carries two references (its completion routine
    // and a canceller), the last of which frees it.
    KTIMER idleTimer{};
    KDPC idleDpc{};
    PIRP idleRequest = nullptr;
    PUSB_IDLE_CALLBACK_INFO idleCallbackInfo = nullptr;
    volatile LONG idlePending = 0;
    volatile LONG idleReferences = 0;
    KSPIN_LOCK idleLock = 0;
    KEVENT idleDoneEvent{};      // no idle request outstanding
    KEVENT powerUpEvent{};       // no power-up of the adapter's own outstanding
    KEVENT workItemDoneEvent{};  // no idle work item queued
    volatile LONG workItemsQueued = 0;
    volatile LONG stopping = FALSE;  // the adapter is going: the idle timer stays off
    bool timerResolutionHeld = false;
    AsioAdapterState asioState{};
};
