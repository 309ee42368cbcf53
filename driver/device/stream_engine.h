// IStreamEngine: one endpoint of the device model: its direction, kind and name, its formats and
// topology elements, and the registration of its wave subdevice with the port-class driver.
#pragma once

#include "platform/kernel/ntddk.h"
#include "platform/portcls/unknown.h"

struct ITopologyElement;

// {3D64C291-9F42-43E5-A468-2C5DC9BB2353}
inline constexpr GUID IID_IStreamEngine = {
    0x3D64C291, 0x9F42, 0x43E5, {0xA4, 0x68, 0x2C, 0x5D, 0xC9, 0xBB, 0x23, 0x53}};

// The wave miniport factory: (out unknown, class id, outer unknown, pool type, endpoint index).
using PWAVE_MINIPORT_FACTORY = NTSTATUS (*)(PUNKNOWN* Unknown, REFCLSID ClassId,
                                            PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                                            ULONG EndpointIndex);

struct IStreamEngine : public IUnknown {
    virtual ULONG IsCapture() = 0;
    virtual ULONG GetEndpointKind() = 0;
    virtual NTSTATUS SetName(PCWSTR Name) = 0;
    virtual NTSTATUS GetName(PWSTR Name) = 0;
    virtual ULONG GetFormatCount() = 0;
    virtual NTSTATUS GetFormat(ULONG Index, PVOID Format) = 0;
    virtual ULONG GetElementCount() = 0;
    virtual NTSTATUS GetElement(ULONG Index, ITopologyElement** Element) = 0;
    virtual NTSTATUS SetWaveMiniportFactory(PWAVE_MINIPORT_FACTORY Factory,
                                            const GUID* PortClassId) = 0;
    virtual NTSTATUS SetTopologyPort(PUNKNOWN TopologyPort, PUNKNOWN TopologyMiniport) = 0;
    virtual NTSTATUS RegisterSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN Adapter) = 0;
    // Success when nothing is registered.
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject) = 0;
    virtual NTSTATUS FindFormat(PWAVEFORMATEX Format) = 0;
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                      PVOID* Registration) = 0;
    virtual NTSTATUS UnregisterCallback(PVOID Registration) = 0;
    virtual NTSTATUS PowerChangeNotify(ULONG NewState) = 0;
    virtual NTSTATUS ProcessBuffer(PVOID Buffer, ULONG Bytes) = 0;
    virtual NTSTATUS Init(ULONG Capture) = 0;
};
using PSTREAMENGINE = IStreamEngine*;
