// The wave-cyclic port: pins whose miniport streams run a cyclic buffer, served through service
// groups; the port moves the application's audio between the pin's client and that buffer and
// reports the stream's position.
#pragma once

#include "platform/portcls/pin_client.h"
#include "platform/portcls/port.h"

namespace plat {

// Joins the wave-cyclic port interface to the shared port code in CPortCommon. The class holds no
// data of its own: what belongs to a pin hangs from the pin's portData, made by NewPinData and
// taken down by DeletePinData.
class CPortWaveCyclic : public IPortWaveCyclic, public CPortCommon {
public:
    CPortWaveCyclic() = default;

    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                  PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                               PVOID PropertyBuffer, PULONG ResultLength) override;
    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                            ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override;
    // Called with the service group to be served, and leads to a service of the pins that joined
    // it.
    void Notify(PSERVICEGROUP ServiceGroup) override;
    // Forwards to NewMasterDmaChannel, so both kinds of channel share one set of rules.
    NTSTATUS NewSlaveDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                PRESOURCELIST ResourceList, ULONG DmaIndex, ULONG MaximumLength,
                                BOOLEAN DemandMode, ULONG DmaSpeed) override;
    // Fails on a null output pointer or a zero length. On success the caller owns one reference;
    // the resource list, address flags, width and speed are not used.
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                 PRESOURCELIST ResourceList, ULONG MaximumLength,
                                 BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                 ULONG DmaWidth, ULONG DmaSpeed) override;

protected:
    NTSTATUS BindMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                          PRESOURCELIST ResourceList, PMINIPORT* Miniport) override;
    // On failure nothing is left attached to the pin.
    NTSTATUS NewPinData(CPortPin* Pin, BOOLEAN Capture) override;
    // Does nothing if the pin has no wave data.
    void DeletePinData(CPortPin* Pin) override;
    // Answers connection state, data format and audio position; other properties get
    // STATUS_NOT_FOUND.
    NTSTATUS PinProperty(CPortPin* Pin, const KSPROPERTY& Property, PVOID Value, ULONG ValueSize,
                         ULONG* Written) override;
    PUNKNOWN PinStream(CPortPin* Pin) override;
};

}  // namespace plat
