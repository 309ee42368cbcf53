#include "platform/portcls/port.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "platform/ks/ks_request.h"

namespace plat {

namespace {

const PCPIN_DESCRIPTOR* PinDescriptor(const PCFILTER_DESCRIPTOR* d, ULONG pin) {
    const ULONG stride = d->PinSize ? d->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Pins) +
                                                     size_t(stride) * pin);
}

const PCNODE_DESCRIPTOR* NodeDescriptor(const PCFILTER_DESCRIPTOR* d, ULONG node) {
    const ULONG stride = d->NodeSize ? d->NodeSize : sizeof(PCNODE_DESCRIPTOR);
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Nodes) +
                                                      size_t(stride) * node);
}

// Values of the standard audio properties whose size the framework knows: a request whose
// buffers cannot hold them never reaches a handler.
struct KnownValue {
    ULONG id;
    ULONG size;
    bool perChannel;  // a node request carries the channel (KSNODEPROPERTY_AUDIO_CHANNEL)
};
const KnownValue kAudioValues[] = {
    {KSPROPERTY_AUDIO_CHANNEL_CONFIG, sizeof(KSAUDIO_CHANNEL_CONFIG), false},
    {KSPROPERTY_AUDIO_VOLUMELEVEL, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_POSITION, sizeof(KSAUDIO_POSITION), false},
    {KSPROPERTY_AUDIO_SAMPLING_RATE, sizeof(ULONG), false},
    {KSPROPERTY_AUDIO_MUX_SOURCE, sizeof(ULONG), false},
    {KSPROPERTY_AUDIO_MUTE, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_BASS, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_MID, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_TREBLE, sizeof(LONG), true},
    {KSPROPERTY_AUDIO_BASS_BOOST, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_AGC, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_LOUDNESS, sizeof(BOOL), true},
    {KSPROPERTY_AUDIO_CPU_RESOURCES, sizeof(ULONG), false},
    {KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, sizeof(LONG), false},
};

const KnownValue* FindKnownValue(const GUID& set, ULONG id) {
    if (!IsEqualGUID(set, KSPROPSETID_Audio))
        return nullptr;
    for (const KnownValue& v : kAudioValues)
        if (v.id == id)
            return &v;
    return nullptr;
}

// A value of `needed` bytes into the caller's buffer: a zero-length buffer asks for the size.
NTSTATUS CheckValueSpace(ULONG needed, ULONG valueSize, ULONG* written) {
    *written = needed;
    if (valueSize == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (valueSize < needed)
        return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

template <class T>
NTSTATUS WriteValue(const T& value, PVOID out, ULONG valueSize, ULONG* written) {
    const NTSTATUS status = CheckValueSpace(sizeof(T), valueSize, written);
    if (NT_SUCCESS(status))
        std::memcpy(out, &value, sizeof(T));
    return status;
}

// A KSMULTIPLE_ITEM list of `count` items of `itemSize` bytes.
NTSTATUS WriteMultiple(ULONG count, ULONG itemSize, const void* items, PVOID out, ULONG valueSize,
                       ULONG* written) {
    const ULONG needed = sizeof(KSMULTIPLE_ITEM) + count * itemSize;
    const NTSTATUS status = CheckValueSpace(needed, valueSize, written);
    if (!NT_SUCCESS(status))
        return status;
    auto* header = static_cast<KSMULTIPLE_ITEM*>(out);
    header->Size = needed;
    header->Count = count;
    if (count)
        std::memcpy(header + 1, items, size_t(count) * itemSize);
    return STATUS_SUCCESS;
}

bool GuidMatches(const GUID& range, const GUID& format) {
    return IsEqualGUID(range, GUID{}) || IsEqualGUID(range, format);
}

ULONG Align8(ULONG value) {
    return (value + 7) & ~7u;
}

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

// The standard audio property a per-channel node request names needs the channel after the node.
constexpr ULONG kChannelRequestSize = sizeof(KSNODEPROPERTY_AUDIO_CHANNEL);

}  // namespace

const PCPROPERTY_ITEM* FindPropertyItem(const PCAUTOMATION_TABLE* table, const GUID& set,
                                        ULONG id) {
    if (table == nullptr || table->Properties == nullptr)
        return nullptr;
    const ULONG stride =
        table->PropertyItemSize ? table->PropertyItemSize : sizeof(PCPROPERTY_ITEM);
    for (ULONG i = 0; i < table->PropertyCount; i++) {
        auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(
            reinterpret_cast<const BYTE*>(table->Properties) + size_t(stride) * i);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

const PCEVENT_ITEM* FindEventItem(const PCAUTOMATION_TABLE* table, const GUID& set, ULONG id) {
    if (table == nullptr || table->Events == nullptr)
        return nullptr;
    const ULONG stride = table->EventItemSize ? table->EventItemSize : sizeof(PCEVENT_ITEM);
    for (ULONG i = 0; i < table->EventCount; i++) {
        auto* item = reinterpret_cast<const PCEVENT_ITEM*>(
            reinterpret_cast<const BYTE*>(table->Events) + size_t(stride) * i);
        if (item->Set != nullptr && IsEqualGUID(*item->Set, set) && item->Id == id)
            return item;
    }
    return nullptr;
}

bool FormatInRange(const KSDATAFORMAT* format, ULONG formatSize, const KSDATARANGE* range) {
    if (formatSize < sizeof(KSDATAFORMAT))
        return false;
    if (!GuidMatches(range->MajorFormat, format->MajorFormat) ||
        !GuidMatches(range->SubFormat, format->SubFormat) ||
        !GuidMatches(range->Specifier, format->Specifier))
        return false;
    if (!IsEqualGUID(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        range->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return true;
    if (formatSize < sizeof(KSDATAFORMAT_WAVEFORMATEX))
        return false;
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(format + 1);
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (formatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) ||
            wave->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX))
            return false;
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        if (!GuidMatches(range->SubFormat, ext->SubFormat))
            return false;
    }
    return wave->nChannels >= 1 && wave->nChannels <= audio->MaximumChannels &&
           wave->wBitsPerSample >= audio->MinimumBitsPerSample &&
           wave->wBitsPerSample <= audio->MaximumBitsPerSample &&
           wave->nSamplesPerSec >= audio->MinimumSampleFrequency &&
           wave->nSamplesPerSec <= audio->MaximumSampleFrequency &&
           wave->nBlockAlign == wave->nChannels * ((wave->wBitsPerSample + 7) / 8);
}

NTSTATUS DefaultIntersection(const KSDATARANGE* client, ULONG clientSize, const KSDATARANGE* ours,
                             ULONG outSize, PVOID out, ULONG* written) {
    *written = 0;
    if (!IsEqualGUID(ours->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        ours->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    if (!IsEqualGUID(client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
        !IsEqualGUID(client->Specifier, GUID{}))
        return STATUS_NO_MATCH;
    const auto* a = reinterpret_cast<const KSDATARANGE_AUDIO*>(ours);
    ULONG channels = a->MaximumChannels, minBits = a->MinimumBitsPerSample,
          maxBits = a->MaximumBitsPerSample, minRate = a->MinimumSampleFrequency,
          maxRate = a->MaximumSampleFrequency;
    if (clientSize >= sizeof(KSDATARANGE_AUDIO) &&
        IsEqualGUID(client->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        const auto* c = reinterpret_cast<const KSDATARANGE_AUDIO*>(client);
        channels = channels < c->MaximumChannels ? channels : c->MaximumChannels;
        minBits = minBits > c->MinimumBitsPerSample ? minBits : c->MinimumBitsPerSample;
        maxBits = maxBits < c->MaximumBitsPerSample ? maxBits : c->MaximumBitsPerSample;
        minRate = minRate > c->MinimumSampleFrequency ? minRate : c->MinimumSampleFrequency;
        maxRate = maxRate < c->MaximumSampleFrequency ? maxRate : c->MaximumSampleFrequency;
    }
    if (channels == 0 || minBits > maxBits || minRate > maxRate || maxBits == 0 || maxRate == 0 ||
        channels > 0xFFFF || maxBits > 0xFFFF)
        return STATUS_NO_MATCH;
    const NTSTATUS status = CheckValueSpace(sizeof(KSDATAFORMAT_WAVEFORMATEX), outSize, written);
    if (!NT_SUCCESS(status))
        return status;
    KSDATAFORMAT_WAVEFORMATEX format = KsPcmFormat(WORD(channels), maxRate, WORD(maxBits));
    format.DataFormat.SubFormat =
        IsEqualGUID(ours->SubFormat, GUID{}) ? client->SubFormat : ours->SubFormat;
    if (IsEqualGUID(format.DataFormat.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT))
        format.WaveFormatEx.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    std::memcpy(out, &format, sizeof(format));
    return STATUS_SUCCESS;
}

CPortCommon::CPortCommon() : CUnknown(nullptr) {
    KeInitializeMutex(&m_Lock, 0);
    KeInitializeSpinLock(&m_EventLock);
    InitializeListHead(&m_EventList);
}

CPortCommon::~CPortCommon() {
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
    static_cast<IUnknown*>(*out)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CPortCommon::InitCommon(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN unknownMiniport,
                                 PUNKNOWN unknownAdapter, PRESOURCELIST resourceList) {
    if (deviceObject == nullptr || unknownMiniport == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (PortClassDevice(deviceObject) == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (m_Miniport != nullptr || m_DeviceObject != nullptr)
        return STATUS_INVALID_DEVICE_STATE;  // a port binds one miniport once
    m_DeviceObject = deviceObject;
    if (unknownAdapter) {
        m_Adapter = unknownAdapter;
        m_Adapter->AddRef();
    }
    PMINIPORT miniport = nullptr;
    NTSTATUS status = BindMiniport(unknownMiniport, unknownAdapter, resourceList, &miniport);
    if (NT_SUCCESS(status)) {
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && descriptor == nullptr)
            status = STATUS_INVALID_DEVICE_STATE;
        if (NT_SUCCESS(status)) {
            m_Miniport = miniport;
            m_Descriptor = descriptor;
            m_GlobalPinInstances.assign(descriptor->PinCount, 0);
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

void CPortCommon::ReleaseChildren() {
    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    PMINIPORT miniport = m_Miniport;
    PPOWERNOTIFY notify = m_PowerNotify;
    PUNKNOWN adapter = m_Adapter;
    m_Miniport = nullptr;
    m_PowerNotify = nullptr;
    m_Adapter = nullptr;
    m_Descriptor = nullptr;
    KeReleaseMutex(&m_Lock, FALSE);
    // Released outside the lock: a miniport's destructor may wait for its streams, whose pins
    // need the lock to close.
    if (notify)
        notify->Release();
    if (miniport)
        miniport->Release();
    if (adapter)
        adapter->Release();
}

void CPortCommon::PowerChangeNotify(POWER_STATE state) {
    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    PPOWERNOTIFY notify = m_PowerNotify;
    if (notify)
        notify->AddRef();
    KeReleaseMutex(&m_Lock, FALSE);
    if (notify) {
        notify->PowerChangeNotify(state);
        notify->Release();
    }
}

NTSTATUS CPortCommon::UnregisterSubdevice(PDEVICE_OBJECT deviceObject, PUNKNOWN unknown) {
    CPortClassDevice* device = PortClassDevice(deviceObject);
    if (device == nullptr || unknown == nullptr)
        return STATUS_INVALID_PARAMETER;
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

// Events.

void CPortCommon::AddEventToEventList(PKSEVENT_ENTRY entry) {
    if (entry == nullptr)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    InsertTailList(&m_EventList, &entry->ListEntry);
    entry->Reserved = 1;  // listed
    KeReleaseSpinLock(&m_EventLock, irql);
}

void CPortCommon::GenerateEventList(GUID* set, ULONG eventId, BOOL pinEvent, ULONG pinId,
                                    BOOL nodeEvent, ULONG nodeId) {
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, PCEVENT_ENTRY, EventEntry.ListEntry);
        const PCEVENT_ITEM* item = entry->EventItem;
        if (item == nullptr || (set != nullptr && !IsEqualGUID(*item->Set, *set)) ||
            item->Id != eventId)
            continue;
        if (pinEvent && entry->PinId != pinId)
            continue;
        if (nodeEvent && entry->NodeId != nodeId)
            continue;
        // A one-shot event fires once and stays listed until its client disables it.
        if ((entry->EventEntry.Flags & KSEVENT_TYPE_ONESHOT) &&
            entry->EventEntry.SemaphoreAdjustment)
            continue;
        entry->EventEntry.SemaphoreAdjustment = 1;  // fired at least once
        if (entry->EventEntry.Object)
            KeSetEvent(static_cast<PRKEVENT>(entry->EventEntry.Object), IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_EventLock, irql);
}

void CPortCommon::RemoveEventsOf(PFILE_OBJECT file) {
    LIST_ENTRY removed;
    InitializeListHead(&removed);
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList;) {
        PLIST_ENTRY next = link->Flink;
        auto* entry = CONTAINING_RECORD(link, KSEVENT_ENTRY, ListEntry);
        if (file == nullptr || entry->FileObject == file) {
            RemoveEntryList(link);
            InsertTailList(&removed, link);
        }
        link = next;
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    while (!IsListEmpty(&removed)) {
        PLIST_ENTRY link = RemoveHeadList(&removed);
        auto* entry = CONTAINING_RECORD(link, PCEVENT_ENTRY, EventEntry.ListEntry);
        if (file != nullptr && entry->EventItem && entry->EventItem->Handler && m_Miniport) {
            PCEVENT_REQUEST request{};
            request.MajorTarget = m_Miniport;
            request.Node = entry->NodeId;
            request.EventItem = entry->EventItem;
            request.EventEntry = entry;
            request.Verb = PCEVENT_VERB_REMOVE;
            entry->EventItem->Handler(&request);
        }
        if (entry->EventEntry.Object)
            ObDereferenceObject(entry->EventEntry.Object);
        ExFreePoolWithTag(entry, kPcEventTag);
    }
}

NTSTATUS CPortCommon::EnableEvent(PIRP irp, CPortFilter* filter, CPortPin* pin) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const PVOID out = irp->UserBuffer;
    if (in == nullptr || inSize < sizeof(KSEVENT))
        return STATUS_BUFFER_TOO_SMALL;
    if (inSize > kMaxPropertyRequestSize)
        return STATUS_INVALID_PARAMETER;
    KSE_NODE request{};
    std::memcpy(&request, in, inSize < sizeof(request) ? inSize : sizeof(request));
    const bool node = (request.Event.Flags & KSEVENT_TYPE_TOPOLOGY) != 0;
    const ULONG verb = request.Event.Flags & ~KSEVENT_TYPE_TOPOLOGY;
    if (node && inSize < sizeof(KSE_NODE))
        return STATUS_BUFFER_TOO_SMALL;

    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    const PCAUTOMATION_TABLE* table = nullptr;
    if (d == nullptr)
        status = STATUS_DEVICE_REMOVED;
    else if (node && request.NodeId >= d->NodeCount)
        status = STATUS_INVALID_PARAMETER;
    else if (node)
        table = NodeDescriptor(d, request.NodeId)->AutomationTable;
    else
        table = pin ? PinDescriptor(d, pin->pinId)->AutomationTable : d->AutomationTable;
    const PCEVENT_ITEM* item =
        NT_SUCCESS(status) ? FindEventItem(table, request.Event.Set, request.Event.Id) : nullptr;
    if (NT_SUCCESS(status) && item == nullptr)
        status = STATUS_NOT_FOUND;
    PCEVENT_REQUEST eventRequest{};
    eventRequest.MajorTarget = m_Miniport;
    eventRequest.MinorTarget = pin ? PinStream(pin) : nullptr;
    eventRequest.Node = node ? request.NodeId : ULONG(-1);
    eventRequest.EventItem = item;
    eventRequest.Irp = irp;
    if (NT_SUCCESS(status) && verb == KSEVENT_TYPE_BASICSUPPORT) {
        eventRequest.Verb = PCEVENT_VERB_SUPPORT;
        if ((item->Flags & PCEVENT_ITEM_FLAG_BASICSUPPORT) && item->Handler)
            status = item->Handler(&eventRequest);
    } else if (NT_SUCCESS(status) &&
               (verb == KSEVENT_TYPE_ENABLE || verb == KSEVENT_TYPE_ONESHOT)) {
        KSEVENTDATA data{};
        PVOID object = nullptr;
        if (out == nullptr || outSize < sizeof(KSEVENTDATA))
            status = STATUS_BUFFER_TOO_SMALL;
        else if ((item->Flags & verb) == 0)
            status = STATUS_INVALID_DEVICE_REQUEST;
        if (NT_SUCCESS(status)) {
            std::memcpy(&data, out, sizeof(data));
            if (data.NotificationType != KSEVENTF_EVENT_HANDLE)
                status = STATUS_INVALID_PARAMETER;
            else
                status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE,
                                                   *ExEventObjectType, UserMode, &object, nullptr);
        }
        PPCEVENT_ENTRY entry = nullptr;
        if (NT_SUCCESS(status)) {
            entry = static_cast<PPCEVENT_ENTRY>(
                ExAllocatePoolWithTag(NonPagedPool, sizeof(PCEVENT_ENTRY), kPcEventTag));
            if (entry == nullptr) {
                ObDereferenceObject(object);
                status = STATUS_INSUFFICIENT_RESOURCES;
            }
        }
        if (NT_SUCCESS(status)) {
            std::memset(entry, 0, sizeof(*entry));
            entry->EventEntry.Object = object;
            entry->EventEntry.EventData = static_cast<PKSEVENTDATA>(out);
            entry->EventEntry.NotificationType = data.NotificationType;
            entry->EventEntry.Flags = verb;
            entry->EventEntry.FileObject = stack->FileObject;
            entry->EventItem = item;
            entry->Port = static_cast<IPortEvents*>(this);
            entry->PinId = pin ? pin->pinId : ULONG(-1);
            entry->NodeId = node ? request.NodeId : ULONG(-1);
            entry->PinEvent = pin != nullptr;
            entry->NodeEvent = node;
            eventRequest.EventEntry = entry;
            eventRequest.Verb = PCEVENT_VERB_ADD;
            if (item->Handler)
                status = item->Handler(&eventRequest);
            else
                AddEventToEventList(&entry->EventEntry);
            if (NT_SUCCESS(status) && entry->EventEntry.Reserved == 0)
                AddEventToEventList(&entry->EventEntry);  // a handler that only said yes
            if (!NT_SUCCESS(status)) {
                if (entry->EventEntry.Reserved) {
                    KIRQL irql;
                    KeAcquireSpinLock(&m_EventLock, &irql);
                    RemoveEntryList(&entry->EventEntry.ListEntry);
                    KeReleaseSpinLock(&m_EventLock, irql);
                }
                ObDereferenceObject(object);
                ExFreePoolWithTag(entry, kPcEventTag);
            }
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_INVALID_PARAMETER;
    }
    KeReleaseMutex(&m_Lock, FALSE);
    irp->IoStatus.Information = 0;
    return status;
}

NTSTATUS CPortCommon::DisableEvent(PIRP irp, CPortFilter*, CPortPin*) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    if (in == nullptr || inSize < sizeof(KSEVENTDATA))
        return STATUS_BUFFER_TOO_SMALL;
    PPCEVENT_ENTRY found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_EventLock, &irql);
    for (PLIST_ENTRY link = m_EventList.Flink; link != &m_EventList; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, PCEVENT_ENTRY, EventEntry.ListEntry);
        if (entry->EventEntry.EventData == in &&
            entry->EventEntry.FileObject == stack->FileObject) {
            RemoveEntryList(link);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&m_EventLock, irql);
    if (found == nullptr)
        return STATUS_UNSUCCESSFUL;
    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    if (found->EventItem && found->EventItem->Handler && m_Miniport) {
        PCEVENT_REQUEST request{};
        request.MajorTarget = m_Miniport;
        request.Node = found->NodeId;
        request.EventItem = found->EventItem;
        request.EventEntry = found;
        request.Verb = PCEVENT_VERB_REMOVE;
        request.Irp = irp;
        found->EventItem->Handler(&request);
    }
    KeReleaseMutex(&m_Lock, FALSE);
    if (found->EventEntry.Object)
        ObDereferenceObject(found->EventEntry.Object);
    ExFreePoolWithTag(found, kPcEventTag);
    return STATUS_SUCCESS;
}

// Properties.

NTSTATUS CPortCommon::DeviceControl(PIRP irp, CPortFilter* filter, CPortPin* pin) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    irp->IoStatus.Information = 0;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_KS_ENABLE_EVENT:
            return EnableEvent(irp, filter, pin);
        case IOCTL_KS_DISABLE_EVENT:
            return DisableEvent(irp, filter, pin);
        case IOCTL_KS_PROPERTY:
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const PVOID in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    const PVOID out = irp->UserBuffer;
    // Sizes first: nothing of the caller's buffers is read before they are known to be sane.
    if (inSize > kMaxPropertyRequestSize || outSize > kMaxPropertyValueSize)
        return STATUS_INVALID_PARAMETER;
    if (inSize < sizeof(KSPROPERTY))
        return STATUS_BUFFER_TOO_SMALL;
    if (in == nullptr || (outSize != 0 && out == nullptr))
        return STATUS_INVALID_PARAMETER;
    PVOID input = ExAllocatePoolWithTag(NonPagedPool, inSize, kPcBufferTag);
    PVOID value = ExAllocatePoolWithTag(NonPagedPool, outSize ? outSize : 1, kPcBufferTag);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG written = 0;
    if (input && value) {
        std::memcpy(input, in, inSize);
        std::memset(value, 0, outSize ? outSize : 1);
        const ULONG verb = static_cast<KSPROPERTY*>(input)->Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
        if (verb == KSPROPERTY_TYPE_SET && outSize)
            std::memcpy(value, out, outSize);
        status = Property(irp, filter, pin, input, inSize, value, outSize, &written);
        if (NT_SUCCESS(status) && verb != KSPROPERTY_TYPE_SET) {
            if (written > outSize)
                written = outSize;
            if (written)
                std::memcpy(out, value, written);
        } else if (NT_SUCCESS(status)) {
            written = 0;
        }
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW &&
            status != STATUS_BUFFER_TOO_SMALL)
            written = 0;
    }
    if (input)
        ExFreePoolWithTag(input, kPcBufferTag);
    if (value)
        ExFreePoolWithTag(value, kPcBufferTag);
    irp->IoStatus.Information = written;
    return status;
}

NTSTATUS CPortCommon::Property(PIRP irp, CPortFilter* filter, CPortPin* pin, PVOID input,
                               ULONG inSize, PVOID value, ULONG valueSize, ULONG* written) {
    const KSPROPERTY property = *static_cast<KSPROPERTY*>(input);
    const bool node = (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) != 0;
    const ULONG verb = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET &&
        verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return STATUS_INVALID_PARAMETER;
    if (node && inSize < sizeof(KSNODEPROPERTY))
        return STATUS_BUFFER_TOO_SMALL;
    const KnownValue* known = FindKnownValue(property.Set, property.Id);
    if (known && verb != KSPROPERTY_TYPE_BASICSUPPORT) {
        if (node && known->perChannel && inSize < kChannelRequestSize)
            return STATUS_BUFFER_TOO_SMALL;
        if (verb == KSPROPERTY_TYPE_SET) {
            *written = known->size;
            if (valueSize < known->size)
                return STATUS_BUFFER_TOO_SMALL;
            if (valueSize > known->size)
                return STATUS_INVALID_PARAMETER;
            *written = 0;
        } else {
            const NTSTATUS space = CheckValueSpace(known->size, valueSize, written);
            if (!NT_SUCCESS(space) || space == STATUS_BUFFER_OVERFLOW)
                return space;
            *written = 0;
        }
    }

    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    const PCAUTOMATION_TABLE* table = nullptr;
    ULONG nodeId = ULONG(-1);
    ULONG headerSize = sizeof(KSPROPERTY);
    bool done = false;
    if (d == nullptr) {
        status = STATUS_DEVICE_REMOVED;
        done = true;
    } else if (node) {
        nodeId = static_cast<KSNODEPROPERTY*>(input)->NodeId;
        headerSize = sizeof(KSNODEPROPERTY);
        if (nodeId >= d->NodeCount) {
            status = STATUS_INVALID_PARAMETER;
            done = true;
        } else {
            table = NodeDescriptor(d, nodeId)->AutomationTable;
        }
    } else if (pin) {
        status = PinProperty(pin, property, value, valueSize, written);
        done = status != STATUS_NOT_FOUND;
        table = PinDescriptor(d, pin->pinId)->AutomationTable;
    } else {
        status = FilterProperty(filter, property, input, inSize, value, valueSize, written);
        done = status != STATUS_NOT_FOUND;
        table = d->AutomationTable;
    }
    if (!done) {
        const PCPROPERTY_ITEM* item = FindPropertyItem(table, property.Set, property.Id);
        if (item == nullptr) {
            status = STATUS_NOT_FOUND;
        } else if ((item->Flags & verb) == 0 || item->Handler == nullptr) {
            if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
                // The framework answers basic support for items that do not: their access.
                const ULONG access = (item->Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) |
                                     KSPROPERTY_TYPE_BASICSUPPORT;
                if (valueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
                    KSPROPERTY_DESCRIPTION description{};
                    description.AccessFlags = access;
                    description.DescriptionSize = sizeof(description);
                    description.PropTypeSet.Set = KSPROPTYPESETID_General;
                    description.PropTypeSet.Id = VT_ILLEGAL;
                    std::memcpy(value, &description, sizeof(description));
                    *written = sizeof(description);
                    status = STATUS_SUCCESS;
                } else {
                    status = WriteValue(access, value, valueSize, written);
                }
            } else {
                status = STATUS_INVALID_DEVICE_REQUEST;
            }
        } else {
            PCPROPERTY_REQUEST request{};
            request.MajorTarget = m_Miniport;
            request.MinorTarget = pin ? PinStream(pin) : nullptr;
            request.Node = nodeId;
            request.PropertyItem = item;
            request.Verb = verb;
            request.InstanceSize = inSize - headerSize;
            request.Instance =
                request.InstanceSize ? static_cast<BYTE*>(input) + headerSize : nullptr;
            request.ValueSize = valueSize;
            request.Value = valueSize ? value : nullptr;
            request.Irp = irp;
            status = item->Handler(&request);
            // A handler never reports more than the caller's buffer holds unless it asks for
            // a bigger one.
            *written = request.ValueSize;
            if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && *written > valueSize)
                *written = valueSize;
        }
    }
    KeReleaseMutex(&m_Lock, FALSE);
    return status;
}

NTSTATUS CPortCommon::FilterProperty(CPortFilter* filter, const KSPROPERTY& property, PVOID input,
                                     ULONG inSize, PVOID value, ULONG valueSize, ULONG* written) {
    const PCFILTER_DESCRIPTOR* d = m_Descriptor;
    const ULONG verb = property.Flags;
    if (IsEqualGUID(property.Set, KSPROPSETID_Topology)) {
        if (verb != KSPROPERTY_TYPE_GET)
            return verb == KSPROPERTY_TYPE_BASICSUPPORT
                       ? WriteValue(ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT),
                                    value, valueSize, written)
                       : STATUS_INVALID_DEVICE_REQUEST;
        switch (property.Id) {
            case KSPROPERTY_TOPOLOGY_CATEGORIES:
                return WriteMultiple(d->CategoryCount, sizeof(GUID), d->Categories, value,
                                     valueSize, written);
            case KSPROPERTY_TOPOLOGY_NODES: {
                std::vector<GUID> types(d->NodeCount);
                for (ULONG i = 0; i < d->NodeCount; i++) {
                    const GUID* type = NodeDescriptor(d, i)->Type;
                    types[i] = type ? *type : GUID{};
                }
                return WriteMultiple(d->NodeCount, sizeof(GUID), types.data(), value, valueSize,
                                     written);
            }
            case KSPROPERTY_TOPOLOGY_CONNECTIONS:
                return WriteMultiple(d->ConnectionCount, sizeof(KSTOPOLOGY_CONNECTION),
                                     d->Connections, value, valueSize, written);
            default:
                return STATUS_NOT_FOUND;
        }
    }
    if (!IsEqualGUID(property.Set, KSPROPSETID_Pin))
        return STATUS_NOT_FOUND;
    if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
        return WriteValue(ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT), value,
                          valueSize, written);
    if (verb != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (property.Id == KSPROPERTY_PIN_CTYPES)
        return WriteValue(d->PinCount, value, valueSize, written);
    if (property.Id > KSPROPERTY_PIN_PROPOSEDATAFORMAT)
        return STATUS_NOT_FOUND;
    if (inSize < sizeof(KSP_PIN))
        return STATUS_BUFFER_TOO_SMALL;
    const ULONG pinId = static_cast<KSP_PIN*>(input)->PinId;
    if (pinId >= d->PinCount)
        return STATUS_INVALID_PARAMETER;
    const PCPIN_DESCRIPTOR* p = PinDescriptor(d, pinId);
    const KSPIN_DESCRIPTOR& k = p->KsPinDescriptor;
    switch (property.Id) {
        case KSPROPERTY_PIN_CINSTANCES:
            return WriteValue(
                KSPIN_CINSTANCES{p->MaxFilterInstanceCount, filter->pinInstances[pinId]}, value,
                valueSize, written);
        case KSPROPERTY_PIN_GLOBALCINSTANCES:
            return WriteValue(
                KSPIN_CINSTANCES{p->MaxGlobalInstanceCount, m_GlobalPinInstances[pinId]}, value,
                valueSize, written);
        case KSPROPERTY_PIN_NECESSARYINSTANCES:
            return WriteValue(p->MinFilterInstanceCount, value, valueSize, written);
        case KSPROPERTY_PIN_DATAFLOW:
            return WriteValue(k.DataFlow, value, valueSize, written);
        case KSPROPERTY_PIN_COMMUNICATION:
            return WriteValue(k.Communication, value, valueSize, written);
        case KSPROPERTY_PIN_CATEGORY:
            if (k.Category == nullptr)
                return STATUS_NOT_FOUND;
            return WriteValue(*k.Category, value, valueSize, written);
        case KSPROPERTY_PIN_INTERFACES: {
            KSPIN_INTERFACE standard{};
            standard.Set = KSINTERFACESETID_Standard;
            standard.Id = KSINTERFACE_STANDARD_STREAMING;
            return k.InterfacesCount
                       ? WriteMultiple(k.InterfacesCount, sizeof(KSPIN_INTERFACE), k.Interfaces,
                                       value, valueSize, written)
                       : WriteMultiple(1, sizeof(standard), &standard, value, valueSize, written);
        }
        case KSPROPERTY_PIN_MEDIUMS: {
            KSPIN_MEDIUM standard{};
            standard.Set = KSMEDIUMSETID_Standard;
            standard.Id = KSMEDIUM_TYPE_ANYINSTANCE;
            return k.MediumsCount
                       ? WriteMultiple(k.MediumsCount, sizeof(KSPIN_MEDIUM), k.Mediums, value,
                                       valueSize, written)
                       : WriteMultiple(1, sizeof(standard), &standard, value, valueSize, written);
        }
        case KSPROPERTY_PIN_PHYSICALCONNECTION: {
            // The link of the filter at the other end, and its pin.
            CPortClassDevice* device = PortClassDevice(m_DeviceObject);
            if (device == nullptr)
                return STATUS_NOT_FOUND;
            ISubdevice* self = static_cast<ISubdevice*>(this);
            std::u16string link;
            ULONG peerPin = 0;
            KeWaitForSingleObject(&device->lock, Executive, KernelMode, FALSE, nullptr);
            for (const CPhysicalConnection& c : device->connections) {
                ISubdevice* peer = nullptr;
                if (c.to == self && c.toPin == pinId) {
                    peer = c.from;
                    peerPin = c.fromPin;
                } else if (c.from == self && c.fromPin == pinId) {
                    peer = c.to;
                    peerPin = c.toPin;
                }
                if (peer) {
                    link = device->LinkOf(peer);
                    break;
                }
            }
            KeReleaseMutex(&device->lock, FALSE);
            if (link.empty())
                return STATUS_NOT_FOUND;
            const ULONG needed = ULONG(offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName) +
                                       (link.size() + 1) * sizeof(WCHAR));
            const NTSTATUS status = CheckValueSpace(needed, valueSize, written);
            if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
                return status;
            auto* record = static_cast<KSPIN_PHYSICALCONNECTION*>(value);
            record->Size = needed;
            record->Pin = peerPin;
            std::memcpy(record->SymbolicLinkName, link.c_str(), (link.size() + 1) * sizeof(WCHAR));
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_PIN_DATARANGES:
        case KSPROPERTY_PIN_CONSTRAINEDDATARANGES: {
            ULONG needed = sizeof(KSMULTIPLE_ITEM);
            for (ULONG i = 0; i < k.DataRangesCount; i++)
                needed += Align8(k.DataRanges[i]->FormatSize);
            const NTSTATUS status = CheckValueSpace(needed, valueSize, written);
            if (!NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
                return status;
            auto* header = static_cast<KSMULTIPLE_ITEM*>(value);
            header->Size = needed;
            header->Count = k.DataRangesCount;
            BYTE* next = reinterpret_cast<BYTE*>(header + 1);
            for (ULONG i = 0; i < k.DataRangesCount; i++) {
                std::memcpy(next, k.DataRanges[i], k.DataRanges[i]->FormatSize);
                next += Align8(k.DataRanges[i]->FormatSize);
            }
            return STATUS_SUCCESS;
        }
        case KSPROPERTY_PIN_DATAINTERSECTION: {
            // KSP_PIN, then a KSMULTIPLE_ITEM of the client's ranges.
            const ULONG listSize = inSize - sizeof(KSP_PIN);
            if (listSize < sizeof(KSMULTIPLE_ITEM))
                return STATUS_BUFFER_TOO_SMALL;
            const auto* list = reinterpret_cast<const KSMULTIPLE_ITEM*>(static_cast<BYTE*>(input) +
                                                                        sizeof(KSP_PIN));
            if (list->Size < sizeof(KSMULTIPLE_ITEM) || list->Size > listSize)
                return STATUS_INVALID_PARAMETER;
            const BYTE* range = reinterpret_cast<const BYTE*>(list + 1);
            const BYTE* end = reinterpret_cast<const BYTE*>(list) + list->Size;
            for (ULONG i = 0; i < list->Count; i++) {
                if (ULONG(end - range) < sizeof(KSDATARANGE))
                    return STATUS_INVALID_PARAMETER;
                const auto* client = reinterpret_cast<const KSDATARANGE*>(range);
                if (client->FormatSize < sizeof(KSDATARANGE) ||
                    client->FormatSize > ULONG(end - range))
                    return STATUS_INVALID_PARAMETER;
                NTSTATUS status = Intersect(pinId, const_cast<KSDATARANGE*>(client),
                                            client->FormatSize, value, valueSize, written);
                if (status != STATUS_NO_MATCH)
                    return status;
                const ULONG step = Align8(client->FormatSize);
                if (step >= ULONG(end - range))
                    break;
                range += step;
            }
            *written = 0;
            return STATUS_NO_MATCH;
        }
        default:
            return STATUS_NOT_FOUND;
    }
}

NTSTATUS CPortCommon::Intersect(ULONG pinId, PKSDATARANGE client, ULONG clientSize, PVOID out,
                                ULONG outSize, ULONG* written) {
    const KSPIN_DESCRIPTOR& k = PinDescriptor(m_Descriptor, pinId)->KsPinDescriptor;
    for (ULONG i = 0; i < k.DataRangesCount; i++) {
        PKSDATARANGE ours = k.DataRanges[i];
        if (!GuidMatches(ours->MajorFormat, client->MajorFormat) &&
            !GuidMatches(client->MajorFormat, ours->MajorFormat))
            continue;
        if (!GuidMatches(ours->SubFormat, client->SubFormat) &&
            !GuidMatches(client->SubFormat, ours->SubFormat))
            continue;
        if (!GuidMatches(ours->Specifier, client->Specifier) &&
            !GuidMatches(client->Specifier, ours->Specifier))
            continue;
        ULONG length = 0;
        NTSTATUS status = m_Miniport->DataRangeIntersection(pinId, client, ours, outSize,
                                                            outSize ? out : nullptr, &length);
        if (status == STATUS_NOT_IMPLEMENTED)
            status = DefaultIntersection(client, clientSize, ours, outSize, out, &length);
        if (status != STATUS_NO_MATCH) {
            *written = length;
            if (NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && length > outSize)
                return STATUS_BUFFER_TOO_SMALL;
            return status;
        }
    }
    return STATUS_NO_MATCH;
}

// Filters and pins.

NTSTATUS CPortCommon::CreateFilter(PDEVICE_OBJECT deviceObject, PFILE_OBJECT file) {
    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    CPortFilter* filter = nullptr;
    if (m_Descriptor == nullptr)
        status = STATUS_DEVICE_REMOVED;
    else if ((filter = PoolNew<CPortFilter>(kPcFileTag)) == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        filter->port = this;
        filter->device = deviceObject;
        filter->pinInstances.assign(m_Descriptor->PinCount, 0);
        static_cast<IPortEvents*>(this)->AddRef();
        file->FsContext = filter;
    }
    KeReleaseMutex(&m_Lock, FALSE);
    return status;
}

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
    if (formatSize < sizeof(KSDATAFORMAT) || formatSize > dataSize - sizeof(connect))
        return STATUS_INVALID_PARAMETER;
    if (!IsEqualGUID(connect.Interface.Set, KSINTERFACESETID_Standard) ||
        connect.Interface.Id != KSINTERFACE_STANDARD_STREAMING)
        return STATUS_NO_MATCH;

    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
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
            for (ULONG i = 0; i < k.DataRangesCount && !matched; i++)
                matched = FormatInRange(pin->format, formatSize, k.DataRanges[i]);
            if (!matched)
                status = STATUS_NO_MATCH;
        }
        if (NT_SUCCESS(status)) {
            pin->filter = filter;
            pin->file = pinFile;
            pin->pinId = connect.PinId;
            status = NewPinData(pin, k.DataFlow == KSPIN_DATAFLOW_OUT);
        }
        if (NT_SUCCESS(status)) {
            filter->pinInstances[pin->pinId]++;
            m_GlobalPinInstances[pin->pinId]++;
            InterlockedIncrement(&filter->references);
            pinFile->FsContext = pin;
        } else if (pin) {
            ExFreePoolWithTag(pin->format, kPcFileTag);
            PoolDelete(pin, kPcFileTag);
        }
    }
    KeReleaseMutex(&m_Lock, FALSE);
    return status;
}

void CPortCommon::ClosePin(CPortPin* pin) {
    RemoveEventsOf(pin->file);
    KeWaitForSingleObject(&m_Lock, Executive, KernelMode, FALSE, nullptr);
    DeletePinData(pin);
    CPortFilter* filter = pin->filter;
    if (filter->pinInstances.size() > pin->pinId)
        filter->pinInstances[pin->pinId]--;
    if (m_GlobalPinInstances.size() > pin->pinId)
        m_GlobalPinInstances[pin->pinId]--;
    KeReleaseMutex(&m_Lock, FALSE);
    ExFreePoolWithTag(pin->format, kPcFileTag);
    PoolDelete(pin, kPcFileTag);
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
