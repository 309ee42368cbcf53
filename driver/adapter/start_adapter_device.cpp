// The adapter start-up: the start-device routine the port-class driver calls when the headset's
// USB audio function starts. It makes the adapter (which reads the device and builds the device
// model), registers it for power management, installs the one topology subdevice, registers a
// wave subdevice for every endpoint whose jack is connected (naming the endpoints after their
// kinds), and last enables the private device interfaces.
#include "driver/adapter/driver_entry.h"
#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/adapter/topology/device_topology.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/device_refusal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/rtl_string.h"

namespace {

constexpr SIZE_T kNameBytes = (kEndpointNameMax + 1) * sizeof(WCHAR);
constexpr ULONG kNameTag = 0x6D4E7453;  // "StNm"
// The lowest port-class version the driver starts on.
constexpr DWORD kPortClassVersionNeeded = 11;

using PTOPOLOGY_MINIPORT_FACTORY = NTSTATUS (*)(PUNKNOWN*, REFCLSID, PUNKNOWN, POOL_TYPE);

// Names an endpoint from its kind and direction: "SPKOut00", "MicIn01".
NTSTATUS NameEndpoint(AdapterExtension* extension, IStreamEngine* endpoint, PWSTR name) {
    const ULONG kind = endpoint->GetEndpointKind();
    const bool capture = endpoint->IsCapture() != 0;
    UCHAR counter = 0;
    if (kind < kEndpointKindSlots) {
        UCHAR& slot =
            capture ? extension->captureNameCount[kind] : extension->renderNameCount[kind];
        counter = slot++;
    }
    return RtlStringCbPrintfW(name, kNameBytes, capture ? u"%sIn%02d" : u"%sOut%02d",
                              EndpointKindName(kind), counter);
}

// Stops the interrupt thread, unregisters every endpoint's wave subdevice and disables the
// ASIO interface again.
void UndoStart(PDEVICE_OBJECT DeviceObject, AdapterExtension* extension, IAudioHal* hal) {
    hal->StopInterruptThread();
    const ULONG endpoints = hal->GetEndpointCount();
    for (ULONG index = 0; index < endpoints; ++index) {
        IStreamEngine* endpoint = nullptr;
        if (NT_SUCCESS(hal->GetEndpoint(index, &endpoint)))
            endpoint->UnregisterSubdevice(DeviceObject);
    }
    if (extension->asioInterfaceEnabled) {
        IoSetDeviceInterfaceState(&extension->asioInterfaceLink, FALSE);
        extension->asioInterfaceEnabled = FALSE;
    }
}

}  // namespace

NTSTATUS InstallDeviceTopology(PDEVICE_OBJECT DeviceObject, PIRP Irp, REFCLSID PortClassId,
                               REFCLSID MiniportClassId, PTOPOLOGY_MINIPORT_FACTORY Factory,
                               PUNKNOWN Adapter, PUNKNOWN* TopologyPort,
                               PUNKNOWN* TopologyMiniport) {
    PVOID face = nullptr;
    NTSTATUS status = Adapter->QueryInterface(IID_IAudioHal, &face);
    if (!NT_SUCCESS(status))
        return status;
    auto* hal = static_cast<IAudioHal*>(face);
    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    IMiniportPrivate* identity = nullptr;
    status = PcNewPort(&port, PortClassId);
    if (NT_SUCCESS(status))
        status = Factory ? Factory(&miniport, MiniportClassId, nullptr, NonPagedPool)
                         : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = port->Init(DeviceObject, Irp, miniport, Adapter, nullptr);
    if (NT_SUCCESS(status)) {
        status = miniport->QueryInterface(IID_IMiniportPrivate, &face);
        identity = NT_SUCCESS(status) ? static_cast<IMiniportPrivate*>(face) : nullptr;
    }
    PWSTR name = nullptr;
    if (NT_SUCCESS(status))
        status = identity->GetSubdeviceName(&name);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(DeviceObject, name, port);
    if (NT_SUCCESS(status) && TopologyPort)
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(TopologyPort));
    if (NT_SUCCESS(status))
        *TopologyMiniport = miniport;  // the port holds it
    if (identity)
        identity->Release();
    if (miniport)
        miniport->Release();
    if (port)
        port->Release();
    hal->Release();
    return status;
}

NTSTATUS StartAdapterDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList) {
    // 1. The port-class driver must be of version 11 or later.
    PPORT probe = nullptr;
    NTSTATUS status = PcNewPort(&probe, CLSID_PortWaveCyclic);
    if (!NT_SUCCESS(status))
        return status;
    PVOID face = nullptr;
    DWORD version = 0;
    const bool answered = NT_SUCCESS(probe->QueryInterface(IID_IPortClsVersion, &face));
    if (answered) {
        version = static_cast<PPORTCLSVERSION>(face)->GetVersion();
        static_cast<PPORTCLSVERSION>(face)->Release();
    }
    probe->Release();
    if (!answered || version < kPortClassVersionNeeded)
        return STATUS_UNSUCCESSFUL;

    AdapterExtension* extension = GetAdapterExtension(DeviceObject);
    if (!extension)
        return STATUS_INVALID_PARAMETER;

    // 2. The adapter object, with its creation reference; 3. its device-level interface.
    auto* adapter = new (NonPagedPool, USB_ADAPTER_TAG) CUSBAdapter(nullptr);
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    adapter->NonDelegatingAddRef();
    status = adapter->NonDelegatingQueryInterface(IID_IAudioHal, &face);
    if (!NT_SUCCESS(status)) {
        adapter->NonDelegatingRelease();
        return status;
    }
    auto* hal = static_cast<IAudioHal*>(face);
    PUNKNOWN unknown = hal;
    PUNKNOWN topologyPort = nullptr;
    PUNKNOWN topologyMiniport = nullptr;
    PWSTR name = nullptr;
    bool asio = false;

    // 4. The device model; 5. power management; 6. the name buffer; 7. the topology filter.
    status = hal->Init(ResourceList, DeviceObject, extension->lowerDeviceObject,
                       extension->physicalDeviceObject);
    if (NT_SUCCESS(status))
        status = PcRegisterAdapterPowerManagement(unknown, DeviceObject);
    if (NT_SUCCESS(status)) {
        name = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, kNameTag));
        if (!name)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        status = InstallDeviceTopology(DeviceObject, Irp, CLSID_PortTopology, CLSID_PortTopology,
                                       CDeviceTopology::Create, unknown, &topologyPort,
                                       &topologyMiniport);
        if (!NT_SUCCESS(status))
            DbgPrint(TOLVAN_REFUSED "the device's topology filter could not be made (0x%08X)\n",
                     unsigned(status));
    }

    // 8. Every endpoint: its name, its wave miniport, its place in the topology, its subdevice.
    // The names count from 00 at every start, so that a stop and start offers the same filters
    // under the same names (and so the same device interfaces) as before.
    RtlZeroMemory(extension->renderNameCount, sizeof(extension->renderNameCount));
    RtlZeroMemory(extension->captureNameCount, sizeof(extension->captureNameCount));
    const ULONG endpoints = NT_SUCCESS(status) ? hal->GetEndpointCount() : 0;
    for (ULONG index = 0; index < endpoints && NT_SUCCESS(status); ++index) {
        IStreamEngine* endpoint = nullptr;
        status = hal->GetEndpoint(index, &endpoint);
        if (NT_SUCCESS(status))
            status = NameEndpoint(extension, endpoint, name);
        if (NT_SUCCESS(status))
            status = endpoint->SetName(name);
        // Without the wave miniport class the driver cannot offer the endpoint.
        const PWAVE_MINIPORT_FACTORY wave = GetEndpointClasses().CreateWaveMiniport;
        if (NT_SUCCESS(status))
            status = wave ? endpoint->SetWaveMiniportFactory(wave, &CLSID_PortWaveCyclic)
                          : STATUS_NOT_IMPLEMENTED;
        if (NT_SUCCESS(status))
            status = endpoint->SetTopologyPort(topologyPort, topologyMiniport);
        if (NT_SUCCESS(status))
            status = endpoint->RegisterSubdevice(DeviceObject, Irp, unknown);
        if (NT_SUCCESS(status)) {
            DeviceFeatureInfo info{};
            hal->GetDeviceInfo(index, &info);
            asio = asio || IsAsioCapable(info);
        } else {
            DbgPrint(TOLVAN_REFUSED "endpoint %lu could not be offered as a filter (0x%08X)\n",
                     index, unsigned(status));
        }
    }

    // 9. The status-interrupt thread; 10. the ASIO interface when an endpoint can serve it;
    // 11. the enumeration interface, after which the device counts as started.
    if (NT_SUCCESS(status))
        status = hal->StartInterruptThread();
    if (NT_SUCCESS(status) && asio && extension->asioInterfaceRegistered &&
        NT_SUCCESS(IoSetDeviceInterfaceState(&extension->asioInterfaceLink, TRUE)))
        extension->asioInterfaceEnabled = TRUE;
    if (NT_SUCCESS(status))
        status = extension->enumInterfaceRegistered
                     ? IoSetDeviceInterfaceState(&extension->enumInterfaceLink, TRUE)
                     : STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
        extension->enumInterfaceEnabled = TRUE;
        hal->AddRef();
        PublishAdapter(extension, hal);
    } else {
        // A start that fails halfway takes back what it set up. The endpoints hold the wave
        // ports they registered, and those ports hold the adapter: left registered, the device
        // model would never be freed, since no adapter is kept for the removal to stop.
        UndoStart(DeviceObject, extension, hal);
    }

    // 12. What this routine held.
    hal->Release();
    adapter->NonDelegatingRelease();
    if (topologyPort)
        topologyPort->Release();
    if (name)
        ExFreePoolWithTag(name, kNameTag);
    return status;
}
