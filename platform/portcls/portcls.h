// The port-class audio framework: adapter drivers, ports and miniports, subdevices and their
// filters and pins, property and event dispatch into miniport automation tables, service groups,
// software DMA channels, power management, and registry access for adapter drivers.
//
// An adapter driver calls PcInitializeAdapterDriver from DriverEntry and PcAddAdapterDevice from
// its AddDevice; the framework then owns the functional device object's requests (PcDispatchIrp)
// and calls the driver's start routine on IRP_MN_START_DEVICE. The start routine makes ports
// (PcNewPort), binds miniports to them (IPort::Init) and registers each port as a subdevice
// (PcRegisterSubdevice): clients then open the subdevice's filter through the device interfaces
// of the categories its filter descriptor names, create pins on it and send kernel-streaming
// property and event requests, which the framework checks and hands to the miniport's handlers.
#pragma once

#include "platform/kernel/ntddk.h"
#include "platform/ks/ksmedia.h"
#include "platform/portcls/unknown.h"

#ifndef STDMETHODIMP
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define STDMETHOD(method) virtual HRESULT method
#define STDMETHOD_(type, method) virtual type method
#endif

using PPHYSICAL_ADDRESS = PHYSICAL_ADDRESS*;
using PLONGLONG = LONGLONG*;

#define DEFINE_PC_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// The part of a functional device object's extension that the framework keeps; the adapter
// driver's own part follows it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))

// Class and interface identifiers.
DEFINE_PC_GUID(CLSID_PortTopology, 0xB4C90A32, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
               0xB5, 0x44);
DEFINE_PC_GUID(CLSID_PortWaveCyclic, 0xB4C90A2A, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
               0xB5, 0x44);
DEFINE_PC_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
               0x44);
DEFINE_PC_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5,
               0x44);
DEFINE_PC_GUID(IID_IPortWaveCyclic, 0xB4C90A26, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
               0xB5, 0x44);
DEFINE_PC_GUID(IID_IMiniportWaveCyclic, 0xB4C90A27, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
               0x11, 0xB5, 0x44);
DEFINE_PC_GUID(IID_IMiniportWaveCyclicStream, 0xB4C90A28, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0,
               0xC9, 0x11, 0xB5, 0x44);
DEFINE_PC_GUID(IID_IPortTopology, 0xB4C90A30, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11,
               0xB5, 0x44);
DEFINE_PC_GUID(IID_IMiniportTopology, 0xB4C90A31, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9,
               0x11, 0xB5, 0x44);
DEFINE_PC_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
               0xAC, 0xFE);
DEFINE_PC_GUID(IID_IDmaChannel, 0x22C6AC61, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
               0xAC, 0xFE);
DEFINE_PC_GUID(IID_IServiceSink, 0x22C6AC64, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
               0xAC, 0xFE);
DEFINE_PC_GUID(IID_IServiceGroup, 0x22C6AC65, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38,
               0xAC, 0xFE);
DEFINE_PC_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0xAA, 0x00, 0xC0, 0x4F, 0xB9,
               0x25, 0xD3);
DEFINE_PC_GUID(IID_IPortEvents, 0xA80F29C4, 0x5498, 0x11D2, 0x95, 0xD9, 0x00, 0xC0, 0x4F, 0xB9,
               0x25, 0xD3);
DEFINE_PC_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0,
               0xC9, 0x0A, 0xB1, 0xB0);
DEFINE_PC_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9,
               0x25, 0xD3);
DEFINE_PC_GUID(IID_IPortClsVersion, 0x7D89A7BB, 0x869B, 0x4567, 0x8D, 0xBE, 0x1E, 0x16, 0x8C, 0xC8,
               0x53, 0xDE);
DEFINE_PC_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xEA, 0xB1, 0x7D,
               0x2A, 0xF7, 0xC4);
DEFINE_PC_GUID(IID_IUnregisterPhysicalConnection, 0x6C38E231, 0x2A0D, 0x428D, 0x81, 0xF8, 0x07,
               0xCC, 0x42, 0x8B, 0xB4, 0x6D);
DEFINE_PC_GUID(IID_IDrmAudioStream, 0x1915C967, 0x3299, 0x48CB, 0xA3, 0xE4, 0x69, 0xFD, 0x1D, 0x1B,
               0x30, 0x6E);

// The rights that come with protected content: a pin stream hands them down with the content's
// identifier.
typedef struct {
    ULONG CopyProtect;
    ULONG Reserved;
    BOOL DigitalOutputDisable;
} DRMRIGHTS, *PDRMRIGHTS;
typedef const DRMRIGHTS* PCDRMRIGHTS;

// A pin stream's content-protection face: the port tells it the content identifier of what it
// streams.
struct IDrmAudioStream : public IUnknown {
    virtual NTSTATUS SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) = 0;
};

// The version IPortClsVersion reports by default: a framework of the Windows 7 generation.
// plat::SetPortClsVersion plays another one.
#define PORTCLS_VERSION_REPORTED 15

// Automation tables of filters, pins and nodes.
typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PPCPROPERTY_REQUEST PropertyRequest);
using PCPFNEVENT_HANDLER = NTSTATUS (*)(PPCEVENT_REQUEST EventRequest);
using PCPFNMETHOD_HANDLER = NTSTATUS (*)(PPCMETHOD_REQUEST MethodRequest);

#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES KSPROPERTY_TYPE_DEFAULTVALUES
#define PCPROPERTY_ITEM_FLAG_SERIALIZERAW KSPROPERTY_TYPE_SERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_UNSERIALIZERAW KSPROPERTY_TYPE_UNSERIALIZERAW
#define PCPROPERTY_ITEM_FLAG_SERIALIZESIZE KSPROPERTY_TYPE_SERIALIZESIZE

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

#define PCEVENT_ITEM_FLAG_ENABLE KSEVENT_TYPE_ENABLE
#define PCEVENT_ITEM_FLAG_ONESHOT KSEVENT_TYPE_ONESHOT
#define PCEVENT_ITEM_FLAG_BASICSUPPORT KSEVENT_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

// An automation table from arrays of items.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable) \
    const PCAUTOMATION_TABLE AutomationTable = {                       \
        sizeof(PropertyTable[0]),                                      \
        ULONG(sizeof(PropertyTable) / sizeof(PropertyTable[0])),       \
        (const PCPROPERTY_ITEM*)PropertyTable,                         \
        0,                                                             \
        0,                                                             \
        nullptr,                                                       \
        0,                                                             \
        0,                                                             \
        nullptr,                                                       \
        0}
#define DEFINE_PCAUTOMATION_TABLE_PROP_EVENT(AutomationTable, PropertyTable, EventTable) \
    const PCAUTOMATION_TABLE AutomationTable = {                                         \
        sizeof(PropertyTable[0]),                                                        \
        ULONG(sizeof(PropertyTable) / sizeof(PropertyTable[0])),                         \
        (const PCPROPERTY_ITEM*)PropertyTable,                                           \
        0,                                                                               \
        0,                                                                               \
        nullptr,                                                                         \
        sizeof(EventTable[0]),                                                           \
        ULONG(sizeof(EventTable) / sizeof(EventTable[0])),                               \
        (const PCEVENT_ITEM*)EventTable,                                                 \
        0}

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;
static_assert(sizeof(PCPIN_DESCRIPTOR) == 112);

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;
static_assert(sizeof(PCNODE_DESCRIPTOR) == 32);

typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
#define PCFILTER_NODE KSFILTER_NODE

typedef struct {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
} PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

// What a property handler is given. Instance points just after the request's KSPROPERTY (or its
// KSNODEPROPERTY for a node request): the pin id of a pin request, the channel of a per-channel
// request. Value is the caller's value buffer (already copied into system memory).
struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the pin's stream for a request on a pin, else null
    ULONG Node;            // ULONG(-1) when the request is not for a node
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;  // on return: the bytes written or needed
    PVOID Value;
    PIRP Irp;
};

// The framework's record of an enabled event: the kernel-streaming entry and where it belongs.
typedef struct {
    KSEVENT_ENTRY EventEntry;
    const PCEVENT_ITEM* EventItem;
    PUNKNOWN Port;
    ULONG PinId;   // ULONG(-1): not a pin event
    ULONG NodeId;  // ULONG(-1): not a node event
    BOOLEAN PinEvent;
    BOOLEAN NodeEvent;
} PCEVENT_ENTRY, *PPCEVENT_ENTRY;

#define PCEVENT_VERB_NONE 0
#define PCEVENT_VERB_ADD 1
#define PCEVENT_VERB_REMOVE 2
#define PCEVENT_VERB_SUPPORT 4

struct _PCEVENT_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCEVENT_ITEM* EventItem;
    PPCEVENT_ENTRY EventEntry;
    ULONG Verb;
    PIRP Irp;
};

struct _PCMETHOD_REQUEST {
    PUNKNOWN MajorTarget;
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCMETHOD_ITEM* MethodItem;
    ULONG Verb;
};

// Resource lists: a USB audio device has no hardware resources, so the framework hands the start
// routine an empty list.
struct IResourceList : public IUnknown {
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(UCHAR Type) = 0;
    virtual PVOID TranslatedList() = 0;
    virtual PVOID UntranslatedList() = 0;
};
using PRESOURCELIST = IResourceList*;

// Registry keys.
typedef enum {
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey
} PORT_CLASS_REGISTRY_KEY;

struct IRegistryKey : public IUnknown {
    virtual NTSTATUS QueryKey(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                              ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateKey(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                  PVOID KeyInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS QueryValueKey(PUNICODE_STRING ValueName,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length,
                                   PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateValueKey(ULONG Index,
                                       KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length,
                                       PULONG ResultLength) = 0;
    virtual NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data,
                                 ULONG DataSize) = 0;
    virtual NTSTATUS QueryRegistryValues(PVOID QueryTable, PVOID Context) = 0;
    virtual NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                               ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
                               ULONG CreateOptions, PULONG Disposition) = 0;
    virtual NTSTATUS DeleteKey() = 0;
};
using PREGISTRYKEY = IRegistryKey*;

// Ports and miniports.
struct IPort : public IUnknown {
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                          PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                       PVOID PropertyBuffer, PULONG ResultLength) = 0;
    virtual NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                    ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                    PULONG Disposition) = 0;
};
using PPORT = IPort*;

struct IMiniport : public IUnknown {
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    // STATUS_NOT_IMPLEMENTED lets the port intersect the ranges itself.
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                           PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                           PVOID ResultantFormat, PULONG ResultantFormatLength) = 0;
};
using PMINIPORT = IMiniport*;

struct IPortTopology : public IPort {};
using PPORTTOPOLOGY = IPortTopology*;

struct IMiniportTopology : public IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PPORTTOPOLOGY Port) = 0;
};
using PMINIPORTTOPOLOGY = IMiniportTopology*;

// Service groups: a port's pins are sinks of the group a miniport stream hands back; the miniport
// asks for service (IPortWaveCyclic::Notify) whenever its cyclic buffer has moved on.
struct IServiceSink : public IUnknown {
    virtual void RequestService() = 0;
};
using PSERVICESINK = IServiceSink*;

struct IServiceGroup : public IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK pServiceSink) = 0;
    virtual void RemoveMember(PSERVICESINK pServiceSink) = 0;
    virtual void SupportDelayedService() = 0;
    // Delay in 100 ns units, negative for a relative time (as for KeSetTimer).
    virtual void RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void CancelDelayedService() = 0;
};
using PSERVICEGROUP = IServiceGroup*;

typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;
typedef struct {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN Dma32BitAddresses;
    ULONG MaximumLength;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

// A cyclic buffer that a port and its miniport stream share.
struct IDmaChannel : public IUnknown {
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize,
                                    PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PADAPTER_OBJECT GetAdapterObject() = 0;
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};
using PDMACHANNEL = IDmaChannel*;

struct IMiniportWaveCyclicStream : public IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual ULONG SetNotificationFreq(ULONG Interval, PULONG FramingSize) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    // The byte offset in the cyclic buffer that the device has reached.
    virtual NTSTATUS GetPosition(PULONG Position) = 0;
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    virtual void Silence(PVOID Buffer, ULONG ByteCount) = 0;
};
using PMINIPORTWAVECYCLICSTREAM = IMiniportWaveCyclicStream*;

struct IPortWaveCyclic : public IPort {
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
    virtual NTSTATUS NewSlaveDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                        PRESOURCELIST ResourceList, ULONG DmaIndex,
                                        ULONG MaximumLength, BOOLEAN DemandMode,
                                        ULONG DmaSpeed) = 0;
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* DmaChannel, PUNKNOWN OuterUnknown,
                                         PRESOURCELIST ResourceList, ULONG MaximumLength,
                                         BOOLEAN Dma32BitAddresses, BOOLEAN Dma64BitAddresses,
                                         ULONG DmaWidth, ULONG DmaSpeed) = 0;
};
using PPORTWAVECYCLIC = IPortWaveCyclic*;

struct IMiniportWaveCyclic : public IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PPORTWAVECYCLIC Port) = 0;
    virtual NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                               POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                               PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                               PSERVICEGROUP* ServiceGroup) = 0;
};
using PMINIPORTWAVECYCLIC = IMiniportWaveCyclic*;

// Events a miniport raises through its port.
struct IPortEvents : public IUnknown {
    virtual void AddEventToEventList(PKSEVENT_ENTRY EventEntry) = 0;
    virtual void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId,
                                   BOOL NodeEvent, ULONG NodeId) = 0;
};
using PPORTEVENTS = IPortEvents*;

struct IUnregisterSubdevice : public IUnknown {
    virtual NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) = 0;
};
using PUNREGISTERSUBDEVICE = IUnregisterSubdevice*;

struct IUnregisterPhysicalConnection : public IUnknown {
    virtual NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                                  ULONG FromPin, PUNKNOWN ToUnknown,
                                                  ULONG ToPin) = 0;
    virtual NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                            PUNKNOWN FromUnknown, ULONG FromPin,
                                                            PUNICODE_STRING ToString,
                                                            ULONG ToPin) = 0;
    virtual NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                              PUNICODE_STRING FromString,
                                                              ULONG FromPin, PUNKNOWN ToUnknown,
                                                              ULONG ToPin) = 0;
};
using PUNREGISTERPHYSICALCONNECTION = IUnregisterPhysicalConnection*;

// Power.
struct IAdapterPowerManagement : public IUnknown {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;

struct IPowerNotify : public IUnknown {
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};
using PPOWERNOTIFY = IPowerNotify*;

struct IPortClsVersion : public IUnknown {
    virtual DWORD GetVersion() = 0;
};
using PPORTCLSVERSION = IPortClsVersion*;

// Adapter drivers.
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                      PRESOURCELIST ResourceList);

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize);
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                      ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                          ULONG RegistryKeyType, ACCESS_MASK DesiredAccess, PVOID DeviceObject,
                          PVOID SubDevice, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition);
NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
// Requests that the device power up (D0) through the power manager, as a miniport does before
// touching sleeping hardware.
NTSTATUS PcRequestNewPowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE RequestedNewState);

// Content protection: a stream that hands protected content to a lower driver vouches for that
// driver with the content's id. The record names the lower device and the file object and
// context under which the content travels there.
typedef struct tagDRMFORWARD {
    DWORD Flags;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID Context;
} DRMFORWARD, *PDRMFORWARD;
typedef const DRMFORWARD* PCDRMFORWARD;

// STATUS_INVALID_PARAMETER without a record or a device object; otherwise the id is accepted for
// that device (the machine keeps no rights management, so every device is trusted).
NTSTATUS PcForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved, PCDRMFORWARD DrmForward);

namespace plat {
// The last content id forwarded and the record it came with (for tests).
struct ContentForward {
    ULONG contentId = 0;
    DRMFORWARD forward{};
    ULONG count = 0;  // forwards so far
};
ContentForward LastContentForward();
}  // namespace plat
