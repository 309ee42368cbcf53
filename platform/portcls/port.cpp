// The common port of the topology and wave-cyclic ports: binding a miniport, its device's
// properties and registry keys, power notification, unregistration, and the filters and pins of
// open files. Properties are in port_properties.cpp, events in port_events.cpp.
#include "platform/portcls/port.h"

#include <cstring>

namespace plat {

CPortCommon::CPortCommon() : CUnknown(nullptr) {
    KeInitializeMutex(&m_Lock, 0);
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_EventList);
}

CPortCommon::~CPortCommon() {
    // Events are removed while the miniport is still held. ReleaseChildren may have run already
    // through UnregisterSubdevice; it then finds null pointers and releases nothing twice.
    RemoveEventsOf(nullptr);
    ReleaseChildren();
}

NTSTATUS CPortCommon::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(id, IID_IPortEvents))
        *out = static_cast<IPortEvents*>(this);
    else if (IsEqualGUID(id, IID_IUnregisterSubdevice))
        *out = static_cast<IUnregisterSubdevice*>(this);
    else if (IsEqualGUID(id, IID_IUnregisterPhysicalConnection))
        *out = static_cast<IUnregisterPhysicalConnection*>(this);
    else if (IsEqualGUID(id, IID_IPortClsVersion))
        *out = static_cast<IPortClsVersion*>(this);
    else if (IsEqualGUID(id, IID_ISubdevice))
        *out = static_cast<ISubdevice*>(this);
    else
        return CUnknown::NonDelegatingQueryInterface(id, out);
    // Each branch stored a pointer to one interface base, and every such vtable begins with
    // IUnknown's methods, so the untyped pointer can be used for AddRef. The casts above also pick
    // one base, since a plain conversion of this to IUnknown would be ambiguous.
    static_cast<IUnknown*>(*out)->AddRef();
    return STATUS_SUCCESS;
}

// Binds the port to its device and miniport. Either everything is kept and the port is ready for
// CreateFilter, or every member set on the way is put back to null, so a failed call can be
// followed by another.
NTSTATUS CPortCommon::InitCommon(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                                 PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) {
    if (deviceObject == nullptr || unknownMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (PortClassDevice(deviceObject) == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (m_Miniport != nullptr || m_DeviceObject != nullptr)
        return STATUS_INVALID_DEVICE_STATE;  // a port binds one miniport once
    // Set before BindMiniport because the miniport's Init is given this port and may ask it for
    // device properties or registry keys, which are refused while m_DeviceObject is null.
    m_DeviceObject = deviceObject;
    if (unknownAdapter) {
        m_Adapter = unknownAdapter;
        m_Adapter->AddRef();
    }
    PMINIPORT miniport = nullptr;
    // On success the miniport comes back with a reference, which m_Miniport takes over as it is;
    // the failure path below has to release it.
    NTSTATUS status = BindMiniport(unknownMiniport, unknownAdapter, resourceList, &miniport);
    if (NT_SUCCESS(status)) {
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && descriptor == nullptr)
            status = STATUS_INVALID_DEVICE_STATE;
        if (NT_SUCCESS(status)) {
            m_Miniport = miniport;
            m_Descriptor = descriptor;
            // One counter per pin type, indexed by pin id; CreatePin checks the id against the
            // same PinCount before it uses the index.
            m_GlobalPinInstances.assign(descriptor->PinCount, 0);
            // Power notification is optional: a miniport without the interface still binds and
            // m_PowerNotify stays null. The reference from the query is kept until
            // ReleaseChildren.
            PVOID notify = nullptr;
            if (NT_SUCCESS(unknownMiniport->QueryInterface(IID_IPowerNotify, &notify)))
                m_PowerNotify = static_cast<PPOWERNOTIFY>(notify);
            return STATUS_SUCCESS;
        }
        miniport->Release();
    }
    if (m_Adapter) {
        m_Adapter->Release();
        m_Adapter = nullptr;
    }
    m_DeviceObject = nullptr;
    return status;
}

NTSTATUS CPortCommon::GetDevicePropertyCommon(DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                              PVOID buffer, PULONG result) {
    if (m_DeviceObject == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    return PcGetDeviceProperty(m_DeviceObject, property, length, buffer, result);
}

NTSTATUS CPortCommon::NewRegistryKeyCommon(PREGISTRYKEY* out, PUNKNOWN outer, ULONG type,
                                           ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                           ULONG options, PULONG disposition) {
    if (m_DeviceObject == nullptr)
        return STATUS_INVALID_DEVICE_STATE;
    return PcNewRegistryKey(out, outer, type, access, m_DeviceObject,
                            static_cast<ISubdevice*>(this), attributes, options, disposition);
}

DWORD CPortCommon::GetVersion() {
    return PortClsVersion();
}

const PCFILTER_DESCRIPTOR* CPortCommon::GetDescriptor() {
    return m_Descriptor;
}

// Takes the pointers out under the lock, so a second call has nothing left to release. With
// m_Descriptor null, CreateFilter and CreatePin answer STATUS_DEVICE_REMOVED. m_DeviceObject stays
// set, which keeps InitCommon from binding again, and the pin counters stay for the pins that have
// yet to close.
void CPortCommon::ReleaseChildren() {
    PortLockHolder held(m_Lock);
    PMINIPORT miniport = m_Miniport;
    PPOWERNOTIFY notify = m_PowerNotify;
    PUNKNOWN adapter = m_Adapter;
    m_Miniport = nullptr;
    m_PowerNotify = nullptr;
    m_Adapter = nullptr;
    m_Descriptor = nullptr;
    held.Unlock();
    // Released outside the lock: a miniport's destructor may wait for its streams, whose pins
    // need the lock to close.
    if (notify)
        notify->Release();
    if (miniport)
        miniport->Release();
    if (adapter)
        adapter->Release();
}

// The extra reference keeps the notify interface alive if ReleaseChildren runs once the lock is
// dropped. The miniport is then called without the lock, so its handler does not hold up other
// requests on the port.
void CPortCommon::PowerChangeNotify(POWER_STATE state) {
    PortLockHolder held(m_Lock);
    PPOWERNOTIFY notify = m_PowerNotify;
    if (notify)
        notify->AddRef();
    held.Unlock();
    if (notify) {
        notify->PowerChangeNotify(state);
        notify->Release();
    }
}

NTSTATUS CPortCommon::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
    CPortClassDevice* device = PortClassDevice(deviceObject);
    if (device == nullptr || unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    // SubdeviceOf hands out a reference, which is given back at the end whether or not the
    // device's table held the subdevice.
    ISubdevice* subdevice = SubdeviceOf(unknown);
    if (subdevice == nullptr)
        return STATUS_INVALID_PARAMETER;
    KeWaitForSingleObject(&device->lock, Executive, KernelMode, FALSE, nullptr);
    ISubdevice* removed = nullptr;
    for (size_t i = 0; i < device->subdevices.size(); i++) {
        if (device->subdevices[i].subdevice == subdevice) {
            removed = device->RemoveEntry(i);
            break;
        }
    }
    KeReleaseMutex(&device->lock, FALSE);
    // The table's reference now belongs to this call. The children are released after the device
    // lock is free, as that can run miniport code. Open filters hold references of their own, so
    // the port object outlives this Release until the last of them is gone.
    if (removed) {
        removed->ReleaseChildren();
        removed->Release();
    }
    subdevice->Release();
    const NTSTATUS status = removed ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    return status;
}

NTSTATUS CPortCommon::UnregisterPhysicalConnection(PDEVICE_OBJECT deviceObject,
                                                   PUNKNOWN fromUnknown, ULONG fromPin,
                                                   PUNKNOWN toUnknown, ULONG toPin) {
    CPortClassDevice* device = PortClassDevice(deviceObject);
    if (device == nullptr || fromUnknown == nullptr || toUnknown == nullptr)
        return STATUS_INVALID_PARAMETER;
    ISubdevice* from = SubdeviceOf(fromUnknown);
    ISubdevice* to = SubdeviceOf(toUnknown);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (from && to) {
        status = STATUS_NOT_FOUND;
        KeWaitForSingleObject(&device->lock, Executive, KernelMode, FALSE, nullptr);
        for (size_t i = 0; i < device->connections.size(); i++) {
            // A copy, because erase moves the later entries down and the two pointers are still
            // needed for Release. Those releases cannot be the last ones, as from and to hold
            // references until the end of the method. Only the first match is removed, so a
            // connection registered twice needs two calls.
            const CPhysicalConnection c = device->connections[i];
            if (c.from == from && c.fromPin == fromPin && c.to == to && c.toPin == toPin) {
                device->connections.erase(device->connections.begin() + ptrdiff_t(i));
                c.from->Release();
                c.to->Release();
                status = STATUS_SUCCESS;
                break;
            }
        }
        KeReleaseMutex(&device->lock, FALSE);
    }
    // Released one by one, since one side may have resolved to a subdevice when the other did not.
    if (from)
        from->Release();
    if (to)
        to->Release();
    return status;
}

NTSTATUS CPortCommon::UnregisterPhysicalConnectionToExternal(PDEVICE_OBJECT, PUNKNOWN, ULONG,
                                                             PUNICODE_STRING, ULONG) {
    // Connections to filters of other drivers are never registered on this machine.
    return STATUS_NOT_FOUND;
}

NTSTATUS CPortCommon::UnregisterPhysicalConnectionFromExternal(PDEVICE_OBJECT, PUNICODE_STRING,
                                                               ULONG, PUNKNOWN, ULONG) {
    return STATUS_NOT_FOUND;
}

// Filters and pins.

NTSTATUS CPortCommon::CreateFilter(PDEVICE_OBJECT deviceObject, PFILE_OBJECT file) {
    PortLockHolder held(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    CPortFilter* filter = nullptr;
    if (m_Descriptor == nullptr)
        status = STATUS_DEVICE_REMOVED;
    else if ((filter = PoolNew<CPortFilter>(kPcFileTag)) == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        filter->port = this;
        filter->device = deviceObject;
        // The vector allocates and may throw. Caught here, the failure frees the filter and
        // becomes a status for the caller.
        try {
            filter->pinInstances.assign(m_Descriptor->PinCount, 0);
        } catch (const std::bad_alloc&) {
            PoolDelete(filter, kPcFileTag);
            filter = nullptr;
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    if (NT_SUCCESS(status)) {
        // One reference on the port for the filter object as a whole, pins included. CloseFilter
        // or ClosePin gives it back, whichever brings filter->references to 0.
        static_cast<IPortEvents*>(this)->AddRef();
        file->FsContext = filter;
    }
    held.Unlock();
    return status;
}

// The data is a KSPIN_CONNECT followed directly by a format whose FormatSize covers its header and
// whatever follows it. The sizes are checked before the lock is taken; instance limits, data
// ranges and the derived port's NewPinData come after, and the pin is counted and attached to its
// file only when all have passed.
NTSTATUS CPortCommon::CreatePin(PFILE_OBJECT filterFile, PFILE_OBJECT pinFile, const void* data,
                                ULONG dataSize) {
    auto* filter = static_cast<CPortFilter*>(filterFile->FsContext);
    if (dataSize < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return STATUS_BUFFER_TOO_SMALL;
    KSPIN_CONNECT connect;
    std::memcpy(&connect, data, sizeof(connect));
    KSDATAFORMAT header;
    std::memcpy(&header, static_cast<const BYTE*>(data) + sizeof(connect), sizeof(header));
    const ULONG formatSize = header.FormatSize;
    // The check above guarantees that the subtraction does not wrap. With 82 bytes after the
    // connect structure, a FormatSize of 82 passes and 83 is refused.
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > dataSize - sizeof(connect))
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING)
        return STATUS_NO_MATCH;

    PortLockHolder held(m_Lock);
    NTSTATUS status = STATUS_SUCCESS;
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    CPortPin* pin = nullptr;
    if (d == nullptr) {
        status = STATUS_DEVICE_REMOVED;
    } else if (connect.PinId >= d->PinCount) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        const PCPIN_DESCRIPTOR* p = PinDescriptor(d, connect.PinId);
        const KSPIN_DESCRIPTOR& k = p->KsPinDescriptor;
        // A client can open only pins that take connections; other communication types are
        // refused.
        if (k.Communication != KSPIN_COMMUNICATION_SINK &&
            k.Communication != KSPIN_COMMUNICATION_BOTH)
            status = STATUS_INVALID_DEVICE_REQUEST;
        else if (filter->pinInstances[connect.PinId] >= p->MaxFilterInstanceCount ||
                 m_GlobalPinInstances[connect.PinId] >= p->MaxGlobalInstanceCount)
            status = STATUS_DEVICE_BUSY;
        if (NT_SUCCESS(status)) {
            pin = PoolNew<CPortPin>(kPcFileTag);
            PKSDATAFORMAT format = static_cast<PKSDATAFORMAT>(
                ExAllocatePoolWithTag(NonPagedPool, formatSize, kPcFileTag));
            // Both allocations are tried before either is tested, so this branch frees whichever
            // succeeded; PoolDelete accepts null.
            if (pin == nullptr || format == nullptr) {
                if (format)
                    ExFreePoolWithTag(format, kPcFileTag);
                PoolDelete(pin, kPcFileTag);
                pin = nullptr;
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                std::memcpy(format, static_cast<const BYTE*>(data) + sizeof(connect), formatSize);
                pin->format = format;
                pin->formatSize = formatSize;
            }
        }
        if (NT_SUCCESS(status)) {
            bool matched = false;
            // The first range that holds the format ends the search, and a pin without ranges
            // matches nothing.
            for (ULONG i = 0; i < k.DataRangesCount && !matched; i++)
                matched = FormatInRange(pin->format, formatSize, k.DataRanges[i]);
            if (!matched)
                status = STATUS_NO_MATCH;
        }
        if (NT_SUCCESS(status)) {
            // Filled in before NewPinData, which receives the pin and may read these fields. Data
            // flowing out of the filter means a capture pin.
            pin->filter = filter;
            pin->file = pinFile;
            pin->pinId = connect.PinId;
            status = NewPinData(pin, k.DataFlow == KSPIN_DATAFLOW_OUT);
        }
        if (NT_SUCCESS(status)) {
            // Counters and the filter reference change only after the last step that can fail, so
            // the failure branch has just the format and the pin to free.
            filter->pinInstances[pin->pinId]++;
            m_GlobalPinInstances[pin->pinId]++;
            InterlockedIncrement(&filter->references);
            pinFile->FsContext = pin;
        } else if (pin) {
            ExFreePoolWithTag(pin->format, kPcFileTag);
            PoolDelete(pin, kPcFileTag);
        }
    }
    held.Unlock();
    return status;
}

void CPortCommon::ClosePin(CPortPin* pin) {
    // Done before the lock is taken and while the pin still names its file.
    RemoveEventsOf(pin->file);
    PortLockHolder held(m_Lock);
    DeletePinData(pin);
    CPortFilter* filter = pin->filter;
    if (filter->pinInstances.size() > pin->pinId)
        filter->pinInstances[pin->pinId]--;
    if (m_GlobalPinInstances.size() > pin->pinId)
        m_GlobalPinInstances[pin->pinId]--;
    // Unlocked by hand because m_Lock lives in the port, and the Release below may destroy the
    // port before held goes out of scope.
    held.Unlock();
    ExFreePoolWithTag(pin->format, kPcFileTag);
    PoolDelete(pin, kPcFileTag);
    // The filter object can outlive its own file. Opened with two pins it has 3 references;
    // closing the filter's file leaves 2, and the second pin to close brings it to 0 and frees it.
    // The port's Release comes last, as this may be gone afterwards.
    if (InterlockedDecrement(&filter->references) == 0) {
        PoolDelete(filter, kPcFileTag);
        static_cast<IPortEvents*>(this)->Release();
    }
}

void CPortCommon::CloseFilter(CPortFilter* filter, PFILE_OBJECT file) {
    RemoveEventsOf(file);
    if (InterlockedDecrement(&filter->references) == 0) {
        PoolDelete(filter, kPcFileTag);
        static_cast<IPortEvents*>(this)->Release();
    }
}

NTSTATUS PortFileDeviceControl(PFILE_OBJECT file, PIRP irp) {
    auto* context = file ? static_cast<CPortFileContext*>(file->FsContext) : nullptr;
    if (context == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (context->kind == CPortFileContext::kFilter) {
        // The cast relies on context being the first member of both CPortFilter and CPortPin, so
        // kind can be read before the type is known. A null pin tells DeviceControl that the
        // request came in on the filter's file.
        auto* filter = reinterpret_cast<CPortFilter*>(context);
        return filter->port->DeviceControl(irp, filter, nullptr);
    }
    if (context->kind == CPortFileContext::kPin) {
        auto* pin = reinterpret_cast<CPortPin*>(context);
        return pin->filter->port->DeviceControl(irp, pin->filter, pin);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PortFileClose(PFILE_OBJECT file) {
    auto* context = file ? static_cast<CPortFileContext*>(file->FsContext) : nullptr;
    if (context == nullptr)
        return STATUS_SUCCESS;
    // Cleared before the object is freed, so a later request on the file gets
    // STATUS_INVALID_DEVICE_REQUEST and a second close returns success without doing anything.
    file->FsContext = nullptr;
    if (context->kind == CPortFileContext::kFilter) {
        auto* filter = reinterpret_cast<CPortFilter*>(context);
        filter->port->CloseFilter(filter, file);
    } else if (context->kind == CPortFileContext::kPin) {
        auto* pin = reinterpret_cast<CPortPin*>(context);
        pin->filter->port->ClosePin(pin);
    }
    return STATUS_SUCCESS;
}

}  // namespace plat
