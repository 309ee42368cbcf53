// What the topology and wave-cyclic ports share: binding a miniport, the filter and pin objects
// of open files, property and event dispatch into the miniport's automation tables, the event
// list, and unregistration (port.cpp, port_properties.cpp, port_events.cpp).
#pragma once

#include <new>
#include <vector>

#include "platform/portcls/port_internal.h"

namespace plat {

// Calls a miniport's handler. A handler that runs out of memory on its way (the C++ it is written
// in throws std::bad_alloc) fails its request with STATUS_INSUFFICIENT_RESOURCES, as one that
// found no memory returns: an exception would unwind through the I/O manager, which keeps the
// request counted inside its file and the file's close waiting for it.
template <class Handler, class Request>
NTSTATUS CallMiniportHandler(Handler handler, Request* request) {
    try {
        return handler(request);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
}

// Holds a port's lock until Unlock or the end of the scope, however the scope ends: a request
// that fails by an exception on its way (a handler's, or memory refused) leaves the lock free for
// the requests after it.
class PortLockHolder {
public:
    explicit PortLockHolder(KMUTEX& lock) : m_Lock(lock) {
        KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    }
    PortLockHolder(const PortLockHolder&) = delete;
    PortLockHolder& operator=(const PortLockHolder&) = delete;
    ~PortLockHolder() { Unlock(); }
    void Unlock() {
        if (m_Held)
            KeReleaseMutex(&m_Lock, FALSE);
        m_Held = false;
    }

private:
    KMUTEX& m_Lock;
    bool m_Held = true;
};

// An open filter of a subdevice (FsContext of its file).
class CPortFilter {
public:
    CPortFileContext context{CPortFileContext::kFilter};
    class CPortCommon* port = nullptr;  // referenced
    PDEVICE_OBJECT device = nullptr;
    std::vector<ULONG> pinInstances;  // per pin type: pins of this filter
    LONG references = 1;              // the file, and one per open pin
};

// An open pin (FsContext of its file).
class CPortPin {
public:
    CPortFileContext context{CPortFileContext::kPin};
    CPortFilter* filter = nullptr;
    PFILE_OBJECT file = nullptr;
    ULONG pinId = 0;
    KSSTATE state = KSSTATE_STOP;
    PKSDATAFORMAT format = nullptr;  // pool copy
    ULONG formatSize = 0;
    PVOID portData = nullptr;  // what the port keeps for the pin
};

class CPortCommon : public IPortEvents,
                    public IUnregisterSubdevice,
                    public IUnregisterPhysicalConnection,
                    public IPortClsVersion,
                    public ISubdevice,
                    public CUnknown {
public:
    CPortCommon();
    ~CPortCommon() override;

    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;

    // IPortEvents
    void AddEventToEventList(PKSEVENT_ENTRY EventEntry) override;
    void GenerateEventList(GUID* Set, ULONG EventId, BOOL PinEvent, ULONG PinId, BOOL NodeEvent,
                           ULONG NodeId) override;
    // IUnregisterSubdevice
    NTSTATUS UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;
    // IUnregisterPhysicalConnection
    NTSTATUS UnregisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                          ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) override;
    NTSTATUS UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT DeviceObject,
                                                    PUNKNOWN FromUnknown, ULONG FromPin,
                                                    PUNICODE_STRING ToString, ULONG ToPin) override;
    NTSTATUS UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT DeviceObject,
                                                      PUNICODE_STRING FromString, ULONG FromPin,
                                                      PUNKNOWN ToUnknown, ULONG ToPin) override;
    // IPortClsVersion
    DWORD GetVersion() override;
    // ISubdevice
    const PCFILTER_DESCRIPTOR* GetDescriptor() override;
    void ReleaseChildren() override;
    void PowerChangeNotify(POWER_STATE State) override;
    NTSTATUS CreateFilter(PDEVICE_OBJECT DeviceObject, PFILE_OBJECT FileObject) override;
    NTSTATUS CreatePin(PFILE_OBJECT FilterFile, PFILE_OBJECT PinFile, const void* Data,
                       ULONG DataSize) override;

    // Requests on the files of this port's filters and pins.
    NTSTATUS DeviceControl(PIRP Irp, CPortFilter* Filter, CPortPin* Pin);
    void CloseFilter(CPortFilter* Filter, PFILE_OBJECT File);
    void ClosePin(CPortPin* Pin);

    PDEVICE_OBJECT DeviceObject() const { return m_DeviceObject; }

protected:
    // Binds the miniport (its interface query, its Init) and keeps it; the derived port's work.
    virtual NTSTATUS BindMiniport(PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                                  PRESOURCELIST ResourceList, PMINIPORT* Miniport) = 0;
    // The port's own pin work (wave-cyclic: the miniport stream). Null data: a pin the port
    // cannot instantiate.
    virtual NTSTATUS NewPinData(CPortPin* Pin, BOOLEAN Capture) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    virtual void DeletePinData(CPortPin* Pin) {}
    // Pin properties the port answers itself (connection state, format, position).
    // STATUS_NOT_FOUND when it does not know the property.
    virtual NTSTATUS PinProperty(CPortPin* Pin, const KSPROPERTY& Property, PVOID Value,
                                 ULONG ValueSize, ULONG* Written) {
        return STATUS_NOT_FOUND;
    }
    // The miniport stream a pin's property requests name as their minor target.
    virtual PUNKNOWN PinStream(CPortPin* Pin) { return nullptr; }

    NTSTATUS InitCommon(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                        PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList);
    NTSTATUS GetDevicePropertyCommon(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                     PVOID PropertyBuffer, PULONG ResultLength);
    NTSTATUS NewRegistryKeyCommon(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                  ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                  POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                  PULONG Disposition);

    PDEVICE_OBJECT m_DeviceObject = nullptr;
    PMINIPORT m_Miniport = nullptr;  // referenced until ReleaseChildren
    PPOWERNOTIFY m_PowerNotify = nullptr;
    PUNKNOWN m_Adapter = nullptr;  // referenced until ReleaseChildren
    PPCFILTER_DESCRIPTOR m_Descriptor = nullptr;
    KMUTEX m_Lock;  // serialises requests against ReleaseChildren
    std::vector<ULONG> m_GlobalPinInstances;

private:
    NTSTATUS Property(PIRP Irp, CPortFilter* Filter, CPortPin* Pin, PVOID Input, ULONG InputSize,
                      PVOID Value, ULONG ValueSize, ULONG* Written);
    NTSTATUS FilterProperty(CPortFilter* Filter, const KSPROPERTY& Property, PVOID Input,
                            ULONG InputSize, PVOID Value, ULONG ValueSize, ULONG* Written);
    NTSTATUS PinFactoryProperty(CPortFilter* Filter, const KSPROPERTY& Property, PVOID Input,
                                ULONG InputSize, PVOID Value, ULONG ValueSize, ULONG* Written);
    NTSTATUS PhysicalConnection(ULONG PinId, PVOID Value, ULONG ValueSize, ULONG* Written);
    NTSTATUS DataIntersection(ULONG PinId, PVOID Input, ULONG InputSize, PVOID Value,
                              ULONG ValueSize, ULONG* Written);
    NTSTATUS EnableEvent(PIRP Irp, CPortFilter* Filter, CPortPin* Pin);
    NTSTATUS DisableEvent(PIRP Irp, CPortFilter* Filter, CPortPin* Pin);
    void RemoveEventsOf(PFILE_OBJECT File);
    NTSTATUS Intersect(ULONG PinId, PKSDATARANGE ClientRange, ULONG ClientSize, PVOID Out,
                       ULONG OutSize, ULONG* Written);

    KSPIN_LOCK m_EventLock;
    LIST_ENTRY m_EventList;
};

// Queries a miniport for its port-specific interface and initialises it with the port.
template <class TMiniport, class TPort>
NTSTATUS BindMiniportAs(PUNKNOWN unknown, REFIID iid, PUNKNOWN adapter, PRESOURCELIST resources,
                        TPort* port, PMINIPORT* out) {
    PVOID face = nullptr;
    NTSTATUS status = unknown->QueryInterface(iid, &face);
    if (!NT_SUCCESS(status))
        return status;
    auto* miniport = static_cast<TMiniport*>(face);
    status = miniport->Init(adapter, resources, port);
    if (!NT_SUCCESS(status)) {
        miniport->Release();
        return status;
    }
    *out = miniport;
    return STATUS_SUCCESS;
}

// A pin or node descriptor of a miniport's table, by the stride the table declares.
inline const PCPIN_DESCRIPTOR* PinDescriptor(const PCFILTER_DESCRIPTOR* d, ULONG pin) {
    const ULONG stride = d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Pins) +
                                                     size_t(stride) * pin);
}

inline const PCNODE_DESCRIPTOR* NodeDescriptor(const PCFILTER_DESCRIPTOR* d, ULONG node) {
    const ULONG stride = d->NodeSize ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Nodes) +
                                                      size_t(stride) * node);
}

// Framework objects in non-paged pool under a tag of their own.
template <class T, class... Args>
T* PoolNew(ULONG tag, Args&&... args) {
    void* block = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), tag);
    return block ? new (block) T(static_cast<Args&&>(args)...) : nullptr;
}

template <class T>
void PoolDelete(T* object, ULONG tag) {
    if (object) {
        object->~T();
        ExFreePoolWithTag(object, tag);
    }
}

// Runs the request on the file's filter or pin; completes nothing.
NTSTATUS PortFileDeviceControl(PFILE_OBJECT File, PIRP Irp);
NTSTATUS PortFileClose(PFILE_OBJECT File);

// Finds an automation-table item.
const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id);
const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* Table, const GUID& Set, ULONG Id);

// Data-range matching: the format lies in the range (audio ranges by channels, bits and rate).
bool FormatInRange(const KSDATAFORMAT* Format, ULONG FormatSize, const KSDATARANGE* Range);
// The framework's own intersection of two audio ranges into a KSDATAFORMAT_WAVEFORMATEX:
// STATUS_NO_MATCH when they do not overlap.
NTSTATUS DefaultIntersection(const KSDATARANGE* ClientRange, ULONG ClientSize,
                             const KSDATARANGE* PinRange, ULONG OutSize, PVOID Out, ULONG* Written);

}  // namespace plat
