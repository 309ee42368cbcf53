/*
 * Creates port objects by class id and implements the topology port as a thin layer over
 * CPortCommon. PcNewPort is the way in: it builds either kind of port and hands back one
 * reference. Interface queries are answered here first and fall back to the common class, while
 * Init, device property and registry calls go straight to shared helpers. BindMiniport supplies
 * what differs per port, namely the miniport interface to bind.
 */
#include "platform/portcls/port_topology.h"

#include "platform/portcls/port_wave_cyclic.h"

namespace plat {

NTSTATUS CPortTopology::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && (IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortTopology))) {
        *out = static_cast<IPortTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // IUnknown yields the same pointer as IID_IPortTopology, so a client comparing identities gets
    // one answer.
    if (out && IsEqualGUID(id, IID_IUnknown)) {
        *out = static_cast<IPortTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CPortCommon::NonDelegatingQueryInterface(id, out);
}

NTSTATUS CPortTopology::Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN miniport,
                             PUNKNOWN adapter, PRESOURCELIST resources) {
    return InitCommon(deviceObject, irp, miniport, adapter, resources);
}

NTSTATUS CPortTopology::BindMiniport(PUNKNOWN unknown, PUNKNOWN adapter, PRESOURCELIST resources,
                                     PMINIPORT* out) {
    // The template type and the IID must name the same interface, so change them together.
    return BindMiniportAs<IMiniportTopology>(unknown, IID_IMiniportTopology, adapter, resources,
                                             static_cast<IPortTopology*>(this), out);
}

NTSTATUS CPortTopology::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                          PVOID buffer, PULONG result) {
    return GetDevicePropertyCommon(property, length, buffer, result);
}

NTSTATUS CPortTopology::NewRegistryKey(PREGISTRYKEY* out, PUNKNOWN outer, ULONG type,
                                       ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                       ULONG options, PULONG disposition) {
    return NewRegistryKeyCommon(out, outer, type, access, attributes, options, disposition);
}

}  // namespace plat

using namespace plat;

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (OutPort == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    // The caller's pointer is already null here, so an unknown class id or a failed allocation
    // leaves it null.
    PPORT port = nullptr;
    if (IsEqualGUID(ClassId, CLSID_PortTopology)) {
        auto* topology = new (NonPagedPool, kPcTag) CPortTopology();
        port = topology;
    } else if (IsEqualGUID(ClassId, CLSID_PortWaveCyclic)) {
        auto* wave = new (NonPagedPool, kPcTag) CPortWaveCyclic();
        port = wave;
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // One check serves both branches, since a null derived pointer stays null when converted to
    // PPORT.
    if (port == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference belongs to the caller, who drops it with Release.
    port->AddRef();
    *OutPort = port;
    return STATUS_SUCCESS;
}
