// The topology port: a filter of nodes and bridge pins that describes the device's controls.
#pragma once

#include "platform/portcls/port.h"

namespace plat {

// Joins the topology port interface to the shared port code in CPortCommon. It keeps no data of
// its own, and its only port-specific choice is the miniport interface named in BindMiniport.
class CPortTopology : public IPortTopology, public CPortCommon {
public:
    CPortTopology() = default;

    // Also declares NonDelegatingQueryInterface; an interface added to this class must be answered
    // there to be reachable.
    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                  PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                               PVOID PropertyBuffer, PULONG ResultLength) override;
    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                            ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override;

protected:
    // Hands the miniport back through the last parameter.
    NTSTATUS BindMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList, PMINIPORT* Miniport) override;
};

}  // namespace plat
