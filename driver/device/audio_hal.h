// IAudioHal, the device-level interface through which the driver reaches the device model, and
// CAudioHal, the base of every object that stands for the whole USB audio device: the adapter
// (usb_adapter.h) and the audio function objects it creates.
//
// A CAudioHal keeps the kernel-streaming nodes built from the device's units and terminals, one
// stream engine per endpoint, the device objects, a feature record, and a named callback object
// ("\Callback\AudioHalAddr%p") on which control changes are announced. The lists are filled once,
// at passive level, while IAudioHal::Init builds the device model (the virtual CreateTopology of
// the concrete class), and are only read afterwards; they have no lock.
//
// Lookups by index lend the pointer: a caller that keeps it takes its own reference. Every
// implementation of IAudioHal in the driver is a CAudioHal (CAudioHal::FromInterface relies on
// it).
#pragma once

#include "contract/device_feature_info.h"
#include "driver/device/reference_list.h"
#include "platform/kernel/callback.h"
#include "platform/ks/ks.h"
#include "platform/portcls/portcls.h"

struct ITopologyElement;
struct IStreamEngine;
struct ISelectorNode;

// {7284B608-74F9-4B95-A5BB-EC6DDD0B6F58}
inline constexpr GUID IID_IAudioHal = {
    0x7284B608, 0x74F9, 0x4B95, {0xA5, 0xBB, 0xEC, 0x6D, 0xDD, 0x0B, 0x6F, 0x58}};

struct IAudioHal : public IUnknown {
    // A copy of the endpoint's feature record; STATUS_INVALID_PARAMETER for a null pointer.
    virtual NTSTATUS GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) = 0;
    virtual NTSTATUS GetComponentId(PKSCOMPONENTID ComponentId) = 0;
    virtual ULONG GetEndpointCount() = 0;
    // Lent, not referenced. STATUS_UNSUCCESSFUL without a list, STATUS_INVALID_PARAMETER for an
    // index not below the count; the out value is null then.
    virtual NTSTATUS GetEndpoint(ULONG Index, IStreamEngine** Endpoint) = 0;
    virtual ULONG GetNodeCount() = 0;
    virtual NTSTATUS GetNode(ULONG Index, ITopologyElement** Node) = 0;
    // The functional device object: the context of every settings access of the device model.
    virtual PDEVICE_OBJECT GetDeviceObject() = 0;
    virtual NTSTATUS Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                          PDEVICE_OBJECT LowerDeviceObject,
                          PDEVICE_OBJECT PhysicalDeviceObject) = 0;
    virtual NTSTATUS StartInterruptThread() = 0;
    virtual NTSTATUS StopInterruptThread() = 0;
    virtual NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                                      PVOID* Registration) = 0;
    virtual NTSTATUS UnregisterCallback(PVOID Registration) = 0;
    // Returns once the device is back at full power or its wait limits have passed.
    virtual NTSTATUS WakeDevice() = 0;
    virtual NTSTATUS CreateTopology() = 0;
    virtual NTSTATUS GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind,
                                     DeviceFeatureInfo* Info) = 0;
};
using PAUDIOHAL = IAudioHal*;

// Pool tag of the device-level object's list headers ("HALB").
#define AUDIO_HAL_TAG ((ULONG)0x424C4148)

class CAudioHal : public IAudioHal, public IAdapterPowerManagement, public CUnknown {
public:
    // Selectors with this many sources or more are not linked to their listeners.
    static constexpr ULONG kMaxLinkedSelectorSources = 11;

    explicit CAudioHal(PUNKNOWN UnknownOuter);
    ~CAudioHal() override;

    DECLARE_STD_UNKNOWN()

    // IAudioHal.
    NTSTATUS GetDeviceInfo(ULONG EndpointIndex, DeviceFeatureInfo* Info) override;
    // STATUS_INVALID_DEVICE_REQUEST: the adapter answers it.
    NTSTATUS GetComponentId(PKSCOMPONENTID ComponentId) override;
    ULONG GetEndpointCount() override;
    NTSTATUS GetEndpoint(ULONG Index, IStreamEngine** Endpoint) override;
    ULONG GetNodeCount() override;
    NTSTATUS GetNode(ULONG Index, ITopologyElement** Node) override;
    PDEVICE_OBJECT GetDeviceObject() override;
    // Creates the lists and the callback object, keeps the device objects, builds the device
    // model (CreateTopology) and links every selector's inputs to their listeners. On a failure
    // the lists are gone again; the callback object stays until destruction.
    NTSTATUS Init(PVOID ResourceList, PDEVICE_OBJECT FunctionalDeviceObject,
                  PDEVICE_OBJECT LowerDeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) override;
    NTSTATUS StartInterruptThread() override;
    NTSTATUS StopInterruptThread() override;
    NTSTATUS RegisterCallback(PCALLBACK_FUNCTION Callback, PVOID Context,
                              PVOID* Registration) override;
    NTSTATUS UnregisterCallback(PVOID Registration) override;
    NTSTATUS WakeDevice() override;
    // STATUS_NOT_IMPLEMENTED: every concrete class builds its device model here.
    NTSTATUS CreateTopology() override;
    NTSTATUS GetDeviceInfoEx(ULONG Direction, ULONG EndpointKind, DeviceFeatureInfo* Info) override;

    // IAdapterPowerManagement: a return to D0 restores every node's value on the device.
    void PowerChangeState(POWER_STATE NewState) override;
    NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // The list takes a reference; STATUS_INVALID_PARAMETER for null, STATUS_INSUFFICIENT_RESOURCES
    // when it cannot be linked (STATUS_UNSUCCESSFUL before Init made the lists).
    NTSTATUS AddNode(ITopologyElement* Node);
    NTSTATUS AddEndpoint(IStreamEngine* Endpoint);
    // The node with the element id (the last one in list order wins), lent; STATUS_UNSUCCESSFUL
    // when there is none.
    NTSTATUS FindNode(ULONG ElementId, ITopologyElement** Node);
    // Every node writes its values back to the device, in list order, up to the first failure.
    NTSTATUS RestoreNodeStates();
    // Registers the nodes of the single-source chain upstream of input Input of the selector as
    // listeners of that input.
    NTSTATUS LinkSelectorSources(ULONG Input, ISelectorNode* Selector, ULONG SourceId);

    // The device's callback object (null before Init).
    PCALLBACK_OBJECT GetCallbackObject() const { return m_CallbackObject; }
    // The device lock: a kernel mutex that the parts of the device hold while they are taken
    // apart (the wave miniports' destructors). It lives with the device object, in the driver's
    // part of its extension, so the adapter answers it; null where there is none.
    virtual PKMUTEX GetDeviceLock() { return nullptr; }
    ULONG GetPowerState() const { return m_PowerState; }
    // The object behind an IAudioHal of the driver.
    static CAudioHal* FromInterface(IAudioHal* Hal) { return static_cast<CAudioHal*>(Hal); }

protected:
    NTSTATUS CreateCallbackObject();
    // Lets the node and endpoint lists go (at a failed Init and at destruction). A device model
    // whose endpoints run threads ends them here first: once the list has let an endpoint go,
    // nothing else would.
    virtual void FreeLists();
    void LinkSelectors();

    PDEVICE_OBJECT m_FunctionalDeviceObject = nullptr;
    PDEVICE_OBJECT m_LowerDeviceObject = nullptr;
    PDEVICE_OBJECT m_PhysicalDeviceObject = nullptr;
    ULONG m_PowerState = 0;
    PCALLBACK_OBJECT m_CallbackObject = nullptr;
    CPointerList* m_NodeList = nullptr;      // ITopologyElement, one reference each
    CPointerList* m_EndpointList = nullptr;  // IStreamEngine, one reference each
    DeviceFeatureInfo m_FeatureInfo{};
};
