// CUSBAdapter's ASIO clients: one context per open file, the adapter-wide choices (sample type,
// latency, rate) kept in the settings store, and what the ASIO endpoints offer.
//
// Everything a client sends is checked before it is kept: a sample type outside the PCM codes and
// a latency index outside the table are refused (and a stored one that is out of range is left
// for the default), because buffer sizes and frame sizes are computed from them later.
#include "contract/known_headsets.h"
#include "driver/adapter/functions/device_strings.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/dsd_format.h"
#include "driver/device/settings_store.h"
#include "driver/device/stream_engine.h"
#include "platform/kernel/rtl_string.h"
#include "platform/ks/ksmedia.h"

namespace {

// Pool tag of the ASIO client contexts ("ASIO").
constexpr ULONG kAsioTag = 0x4F495341;
// A product string longer than this is cut.
constexpr ULONG kProductChars = 127;

// The other makers' headsets that expect another first sample type and a vendor request
// around streaming.
struct AsioDeviceRow {
    const char* name;
    USHORT vendorId;
    USHORT productId;
    // Used by LoadAsioSettings only where no sample type could be read from the settings. It is
    // kept without a range check, so a row must carry a PCM code that PcmSampleBytes can size.
    LONG firstSampleType;
};
constexpr USHORT kOtherMaker = headset_id::kOtherMakerVendor;
// A row has two effects: it sets the first sample type in LoadAsioSettings and makes
// IsAsioVendorSwitchDevice answer true. Adding a device for one of them brings the other as well.
const AsioDeviceRow kAsioDevices[] = {
    {"other maker's 24-bit interface", kOtherMaker, headset_id::kOtherAsio24Bit, asio::kInt24LSB},
    {"other maker's studio headset 1", kOtherMaker, headset_id::kOtherAsioStudio1,
     asio::kInt32LSB24},
    {"other maker's studio headset 2", kOtherMaker, headset_id::kOtherAsioStudio2,
     asio::kInt32LSB24},
    {"other maker's studio headset 3", kOtherMaker, headset_id::kOtherAsioStudio3,
     asio::kInt32LSB24},
    {"other maker's studio headset 4", kOtherMaker, headset_id::kOtherAsioStudio4,
     asio::kInt32LSB24},
};

// Both ids must match. The result points into the static table, so nobody frees it; null means the
// device has no special treatment.
const AsioDeviceRow* FindAsioDevice(USHORT vendor, USHORT product) {
    for (const AsioDeviceRow& row : kAsioDevices)
        if (row.vendorId == vendor && row.productId == product)
            return &row;
    return nullptr;
}

// PcmSampleBytes doubles as the list of valid codes: a size of 0 means that no frame size could be
// computed from the code.
bool IsPcmSampleType(LONG type) {
    return asio::PcmSampleBytes(type) != 0;
}

// Users of the index read kLatenciesMs[index] with no test of their own, so every index has to
// pass here before it is kept.
bool IsLatencyIndex(LONG index) {
    return index >= 0 && ULONG(index) < asio::kLatencyCount;
}

// PCM comes in two shapes, the plain tag or the extensible one with a PCM subformat. SubFormat is
// looked at only after the tag says extensible, because a plain format does not carry that field.
bool IsPcmFormat(const WAVEFORMATEXTENSIBLE& f) {
    return f.Format.wFormatTag == WAVE_FORMAT_PCM ||
           (f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
            IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
}

// A DSD stream is registered on its endpoint as 64-bit samples (the stream's bits 64 at a time)
// at the bit rate / 64, in the endpoint's DSD channels: only such formats count for the DSD mode,
// its channels and its rates, so that no mode or rate is offered that cannot stream.
bool IsDsdFormat(const WAVEFORMATEXTENSIBLE& f) {
    return f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
           IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_DSD) &&
           f.Format.wBitsPerSample == asio::kDsdSampleBits &&
           f.Samples.wValidBitsPerSample == asio::kDsdSampleBits;
}

// Any mode other than DSD is taken as PCM, so an unknown mode has to be refused before it gets
// here; CheckAsioMode does that.
bool IsModeFormat(const WAVEFORMATEXTENSIBLE& f, LONG mode) {
    return mode == LONG(asio::kModeDsd) ? IsDsdFormat(f) : IsPcmFormat(f);
}

// Calls action(format) for every format of the endpoint.
template <class Action>
void ForEachFormat(IStreamEngine* endpoint, Action action) {
    // A format that cannot be read is skipped and the walk goes on. The action has no way to end
    // the walk early, which is why the callers accumulate with "found = found || ...".
    const ULONG count = endpoint->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format{};
        if (NT_SUCCESS(endpoint->GetFormat(i, &format)))
            action(format);
    }
}

// The sample type an endpoint format gives.
LONG SampleTypeOf(const WAVEFORMATEXTENSIBLE& f) {
    // The container width picks the case, and only 32-bit containers need the valid bits as well.
    // A width with no case, such as 8, gives 0.
    switch (f.Format.wBitsPerSample) {
        case 16:
            return asio::kInt16LSB;
        case 24:
            return asio::kInt24LSB;
        case 32: {
            // Only the extensible form has a valid-bits field; a plain 32-bit format counts as
            // fully used.
            const WORD valid = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                                   ? f.Samples.wValidBitsPerSample
                                   : WORD(32);
            // 24 valid bits in a 32-bit container give kInt32LSB24. A count other than 16 or 24,
            // for example 20, is treated as full 32-bit.
            return valid == 16   ? asio::kInt32LSB16
                   : valid == 24 ? asio::kInt32LSB24
                                 : asio::kInt32LSB;
        }
        default:
            return 0;
    }
}

// In PCM mode one PCM format at the rate is enough, whatever its channels or width. In DSD mode
// the rate is a bit rate and is compared after division by 64: 2822400 looks for a format
// registered at 44100.
bool SupportsRate(IStreamEngine* endpoint, LONG mode, ULONG rate) {
    bool found = false;
    if (mode != LONG(asio::kModeDsd)) {
        ForEachFormat(endpoint, [&](const WAVEFORMATEXTENSIBLE& f) {
            found = found || (IsPcmFormat(f) && f.Format.nSamplesPerSec == rate);
        });
        return found;
    }
    // The format the stream would be registered with: the endpoint's DSD channels at rate / 64.
    if (rate % asio::kDsdSampleBits != 0)
        return false;
    // The stream uses the endpoint's largest DSD channel count, so a rate offered only with fewer
    // channels does not count. With DSD formats of 2 and 4 channels, just the 4-channel ones are
    // compared.
    const ULONG channels = AsioEndpointChannels(endpoint, mode);
    ForEachFormat(endpoint, [&](const WAVEFORMATEXTENSIBLE& f) {
        found = found || (IsDsdFormat(f) && f.Format.nChannels == channels &&
                          f.Format.nSamplesPerSec == rate / asio::kDsdSampleBits);
    });
    return found;
}

// One matching format is enough; its rate and channels are not looked at.
bool SupportsMode(IStreamEngine* endpoint, LONG mode) {
    bool found = false;
    ForEachFormat(endpoint,
                  [&](const WAVEFORMATEXTENSIBLE& f) { found = found || IsModeFormat(f, mode); });
    return found;
}

}  // namespace

// The widest format of the mode decides: PCM formats with 2 and 8 channels give 8. An endpoint
// without a format in this mode gives 0, and callers add that up as no channels.
ULONG AsioEndpointChannels(IStreamEngine* endpoint, LONG mode) {
    ULONG channels = 0;
    ForEachFormat(endpoint, [&](const WAVEFORMATEXTENSIBLE& f) {
        if (IsModeFormat(f, mode) && f.Format.nChannels > channels)
            channels = f.Format.nChannels;
    });
    return channels;
}

// ---------------------------------------------------------------------------------------------
// State.

void CUSBAdapter::InitAsio() {
    // Has to run before the first Open, which inserts into this list, and before LoadAsioSettings,
    // which replaces the defaults below only where a usable value is stored.
    InitializeListHead(&asioState.clients);
    KeInitializeSpinLock(&asioState.ringLock);
    KeInitializeSpinLock(&asioState.parkLock);
    asioState.sampleType = asio::kDefaultSampleType;
    asioState.latencyIndex = asio::kDefaultLatencyIndex;
    asioState.sampleRate = asio::kDefaultSampleRate;
}

// The three values are read independently, so a missing or unusable one leaves its default and
// does not affect the others. The per-device first sample type comes last and depends on whether a
// stored type was found.
void CUSBAdapter::LoadAsioSettings() {
    LONG value = 0;
    bool haveType = false;
    if (NT_SUCCESS(AccessSettingsValue(m_FunctionalDeviceObject, kSettingsRead, nullptr,
                                       asio::kSettingSampleType, REG_BINARY, &value,
                                       sizeof(value)))) {
        // Set as soon as the read succeeds, even if the code is then refused. A device with an
        // unusable stored type therefore stays on the general default and does not get its table
        // row.
        haveType = true;
        // A stored code the buffers cannot be sized for keeps the default.
        if (IsPcmSampleType(value))
            asioState.sampleType = value;
    }
    // Cleared between reads so that nothing of the previous setting can be taken for the next one.
    value = 0;
    if (NT_SUCCESS(AccessSettingsValue(m_FunctionalDeviceObject, kSettingsRead, nullptr,
                                       asio::kSettingLatency, REG_BINARY, &value, sizeof(value))) &&
        IsLatencyIndex(value))
        asioState.latencyIndex = value;
    value = 0;
    // Zero and negative rates are dropped because the rate is later cast to ULONG and buffer sizes
    // are computed from it.
    if (NT_SUCCESS(AccessSettingsValue(m_FunctionalDeviceObject, kSettingsRead, nullptr,
                                       asio::kSettingSampleRate, REG_BINARY, &value,
                                       sizeof(value))) &&
        value > 0)
        asioState.sampleRate = value;
    if (haveType)
        return;
    // Some other makers' devices start from another sample type, which is then stored.
    IStreamEngine* endpoints[kMaxAsioEndpoints];
    // Without an ASIO endpoint there is nothing to choose a type for, and nothing is written to
    // the settings.
    if (GetAsioEndpoints(endpoints, kMaxAsioEndpoints) == 0)
        return;
    if (const AsioDeviceRow* row = FindAsioDevice(vendorId, productId)) {
        asioState.sampleType = row->firstSampleType;
        // Once stored, the type is found by the next load, so the row applies only the first time
        // and a client's later choice is not overwritten.
        WriteAsioSetting(asio::kSettingSampleType, row->firstSampleType);
    }
}

bool IsAsioVendorSwitchDevice(USHORT vendor, USHORT product) {
    return FindAsioDevice(vendor, product) != nullptr;
}

// Fills the array in endpoint index order and returns how many entries are valid; the rest stay
// untouched. GetChannelInfo numbers channels across endpoints in this order, so changing it would
// renumber the clients' channels.
ULONG CUSBAdapter::GetAsioEndpoints(IStreamEngine** Endpoints, ULONG Capacity) {
    ULONG found = 0;
    const ULONG count = GetEndpointCount();
    for (ULONG i = 0; i < count && found < Capacity; ++i) {
        DeviceFeatureInfo info{};
        IStreamEngine* endpoint = nullptr;
        if (NT_SUCCESS(GetDeviceInfo(i, &info)) && IsAsioCapable(info) &&
            NT_SUCCESS(GetEndpoint(i, &endpoint)) && endpoint)
            Endpoints[found++] = endpoint;
    }
    return found;
}

// Turns "no ASIO endpoint" into an error, so callers that go on after success have at least one
// item.
NTSTATUS CUSBAdapter::ListAsioEndpoints(AsioEndpointList* List) {
    List->count = GetAsioEndpoints(List->items, kMaxAsioEndpoints);
    return List->count ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Translates a position among the ASIO endpoints, counted from 0, into the adapter's endpoint
// index. If only endpoints 1 and 3 are capable, Nth 1 gives 3; a position past the last gives
// ULONG(-1).
ULONG CUSBAdapter::GetAsioEndpointIndex(ULONG Nth) {
    ULONG found = 0;
    const ULONG count = GetEndpointCount();
    for (ULONG i = 0; i < count; ++i) {
        DeviceFeatureInfo info{};
        // The increment stands last in the condition, so short-circuiting lets only capable
        // endpoints be counted.
        if (NT_SUCCESS(GetDeviceInfo(i, &info)) && IsAsioCapable(info) && found++ == Nth)
            return i;
    }
    return ULONG(-1);
}

// The file object is the key of a client. The list is changed under stateMutex in Open, Close and
// CloseAsioClients, so a walk needs that lock too, and so does use of the returned pointer, since
// Close frees the context.
AsioClientContext* CUSBAdapter::FindAsioClient(PFILE_OBJECT FileObject) {
    for (PLIST_ENTRY e = asioState.clients.Flink; e != &asioState.clients; e = e->Flink) {
        auto* client = CONTAINING_RECORD(e, AsioClientContext, links);
        if (client->fileObject == FileObject)
            return client;
    }
    return nullptr;
}

void CUSBAdapter::NotifyAsioClients() {
    for (PLIST_ENTRY e = asioState.clients.Flink; e != &asioState.clients; e = e->Flink) {
        auto* client = CONTAINING_RECORD(e, AsioClientContext, links);
        // The event is used through the object pointer referenced in SetNotifyEvent, not through
        // the client's handle. 8 is the priority boost for the woken thread; FALSE says that no
        // wait call follows directly.
        if (client->notifyEvent)
            KeSetEvent(client->notifyEvent, 8, FALSE);
    }
}

// The result of the write is not passed on. A choice that cannot be stored still holds in memory,
// but the next load will not find it.
void CUSBAdapter::WriteAsioSetting(PCWSTR Name, LONG Value) {
    AccessSettingsValue(m_FunctionalDeviceObject, kSettingsWrite, nullptr, Name, REG_BINARY, &Value,
                        sizeof(Value));
}

// ---------------------------------------------------------------------------------------------
// Opening and closing.

NTSTATUS CUSBAdapter::Open(PFILE_OBJECT FileObject) {
    StateLock lock(stateMutex);
    // The zeroed allocation matters: null events and a zero state are what ForgetAsioClient tests
    // to see what there is to release.
    auto* client = static_cast<AsioClientContext*>(
        ExAllocatePoolZero(NonPagedPool, sizeof(AsioClientContext), kAsioTag));
    if (!client)
        return STATUS_UNSUCCESSFUL;
    client->fileObject = FileObject;
    // A new client starts from a copy of the adapter-wide choices. The copies can fall behind when
    // another client changes something; the query methods bring the sample type and latency up to
    // date again.
    client->sampleType = asioState.sampleType;
    client->latencyIndex = asioState.latencyIndex;
    client->sampleRate = asioState.sampleRate;
    // The data mode belongs to the client alone: it is neither shared nor stored, and each open
    // starts in PCM.
    client->dataMode = LONG(asio::kModePcm);
    InsertHeadList(&asioState.clients, &client->links);
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAdapter::Reserved(PFILE_OBJECT) {
    return STATUS_UNSUCCESSFUL;
}

// Stops what the client streams, frees its buffers and events and forgets it (lock held).
void CUSBAdapter::ForgetAsioClient(AsioClientContext* client) {
    // Streaming stops before the buffers go, and both happen before the buffer switch event is
    // released below, so that the stream is not left running on what has been freed.
    if (client->state == 1 || asioState.owner == client) {
        if (asioState.streaming)
            StopAsioStreaming();
        // Cleared along with the buffers, since there is nothing left to restart for this client.
        asioState.restartOnD0 = 0;
        DisposeAsioBuffers(client);
    }
    if (client->bufferSwitchEvent) {
        ObDereferenceObject(client->bufferSwitchEvent);
        client->bufferSwitchEvent = nullptr;
    }
    // Must happen before the context is freed; otherwise the adapter would keep a dangling owner
    // pointer.
    if (asioState.owner == client) {
        asioState.owner = nullptr;
        asioState.owned = 0;
    }
    if (client->notifyEvent) {
        ObDereferenceObject(client->notifyEvent);
        client->notifyEvent = nullptr;
    }
    // The list entry lives inside the context, so it has to be unlinked before the memory is
    // released.
    RemoveEntryList(&client->links);
    ExFreePoolWithTag(client, kAsioTag);
}

NTSTATUS CUSBAdapter::Close(PFILE_OBJECT FileObject) {
    StateLock lock(stateMutex);
    // A stop of the file that waits for D0 ends with it.
    if (PIRP irp = TakeParkedStop(FileObject, nullptr))
        CompleteParkedStop(irp, STATUS_CANCELLED);
    // Looked up only after the parked stop is completed, so a waiting request ends even if the
    // file has no client context.
    AsioClientContext* client = FindAsioClient(FileObject);
    if (!client)
        return STATUS_UNSUCCESSFUL;
    ForgetAsioClient(client);
    return STATUS_SUCCESS;
}

void CUSBAdapter::CloseAsioClients() {
    StateLock lock(stateMutex);
    if (PIRP irp = TakeParkedStop(nullptr, nullptr))
        CompleteParkedStop(irp, STATUS_DELETE_PENDING);
    // The head is read afresh on each pass because ForgetAsioClient unlinks and frees the entry;
    // stepping on through Flink would read freed memory.
    while (!IsListEmpty(&asioState.clients))
        ForgetAsioClient(CONTAINING_RECORD(asioState.clients.Flink, AsioClientContext, links));
}

// ---------------------------------------------------------------------------------------------
// Questions and settings.

NTSTATUS CUSBAdapter::GetDriverName(PFILE_OBJECT FileObject, PCHAR Name, PULONG Length) {
    // Length is dereferenced below without another test; the condition passed here is what keeps a
    // null pointer out. The other requests pass their pointer checks in the same way.
    return WithAsioClient(FileObject, Length != nullptr, [&](AsioClientContext*) {
        // Index 0 in a USB device descriptor means that there is no product string; the default
        // name is used then.
        if (productIndex != 0) {
            WCHAR product[kProductChars + 1] = {};
            ULONG chars = 0;
            const NTSTATUS status =
                ReadStringDescriptor(this, productIndex, kLanguageEnglishUs, 256, product,
                                     ULONG(std::size(product)), &chars);
            if (!NT_SUCCESS(status))
                return status;
            // Trailing spaces are not part of the name. A string of nothing but spaces ends with 0
            // characters and is answered as an empty name.
            while (chars > 0 && product[chars - 1] == u' ')
                --chars;
            // Room for the terminator is included: a 7-character product name needs 8 bytes.
            const ULONG needed = chars + 1;
            // A length of 0 asks for the size. A buffer that is merely too short gets a different
            // status, but the needed length is reported in both cases and Name is left alone.
            if (*Length == 0) {
                *Length = needed;
                return STATUS_BUFFER_OVERFLOW;
            }
            if (!Name || *Length < needed) {
                *Length = needed;
                return STATUS_BUFFER_TOO_SMALL;
            }
            // Each UTF-16 unit becomes exactly one byte, with '?' for anything outside ASCII, so
            // the length computed above stays right.
            for (ULONG i = 0; i < chars; ++i)
                Name[i] = product[i] < 0x80 ? char(product[i]) : '?';
            Name[chars] = 0;
            *Length = needed;
            return STATUS_SUCCESS;
        }
        const ULONG textChars = ULONG(sizeof(asio::kDefaultDriverName) - 1);
        if (*Length == 0 || !Name) {
            *Length = textChars + 1;
            return STATUS_BUFFER_OVERFLOW;
        }
        // Unlike the product string, the default name is cut to fit. A Length of 5 gives at most 4
        // characters and the terminator. Length is not 0 here, so the subtraction cannot wrap.
        const ULONG written = *Length - 1 < textChars ? *Length - 1 : textChars;
        RtlCopyMemory(Name, asio::kDefaultDriverName, written);
        Name[written] = 0;
        *Length = written + 1;
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::GetChannelCounts(PFILE_OBJECT FileObject, asio::ChannelCounts* Counts) {
    return WithAsioClient(FileObject, Counts != nullptr, [&](AsioClientContext* client) {
        *Counts = {};
        AsioEndpointList endpoints;
        if (const NTSTATUS status = ListAsioEndpoints(&endpoints); !NT_SUCCESS(status))
            return status;
        for (ULONG i = 0; i < endpoints.count; ++i) {
            IStreamEngine* endpoint = endpoints.items[i];
            // The counts follow the client's data mode, so they can change after SetDataMode. An
            // endpoint with no format in that mode adds 0 channels but is still counted as an
            // endpoint.
            const ULONG channels = AsioEndpointChannels(endpoint, client->dataMode);
            (endpoint->IsCapture() ? Counts->inputs : Counts->outputs) += channels;
            Counts->endpoints++;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::GetChannelInfo(PFILE_OBJECT FileObject, asio::ChannelInfo* Info) {
    return WithAsioClient(FileObject, Info != nullptr, [&](AsioClientContext* client) {
        Info->channelGroup = 0;
        IStreamEngine* endpoints[kMaxAsioEndpoints];
        const ULONG count = GetAsioEndpoints(endpoints, kMaxAsioEndpoints);
        const bool input = Info->isInput != 0;
        LONG first = 0;
        for (ULONG i = 0; i < count; ++i) {
            // IsCapture is reduced to a bool before the comparison, so any nonzero answer counts
            // as capture.
            if ((endpoints[i]->IsCapture() != 0) != input)
                continue;
            const LONG channels = LONG(AsioEndpointChannels(endpoints[i], client->dataMode));
            // Channels are numbered through all endpoints of one direction, and first is the
            // number at which this endpoint starts. With outputs of 2 and 8 channels, channel 3
            // falls in the second endpoint (first is 2) and its name ends in "_01 ch".
            if (Info->channel >= first && Info->channel < first + channels) {
                WCHAR endpointName[kEndpointNameBuffer] = {};
                endpoints[i]->GetName(endpointName);
                // Guarantees a terminator for the print below even if the name fills the whole
                // buffer.
                endpointName[kEndpointNameBuffer - 1] = 0;
                WCHAR name[kEndpointNameBuffer + 16] = {};
                RtlStringCchPrintfW(name, std::size(name), u"%s_%02d ch", endpointName,
                                    Info->channel - first);
                // The copy stops one byte short of the field, which leaves room for the
                // terminator; a longer name is cut.
                ULONG n = 0;
                for (; n + 1 < asio::kChannelNameBytes && name[n]; ++n)
                    Info->name[n] = name[n] < 0x80 ? char(name[n]) : '?';
                // Fills the whole rest of the field, which ends the string and leaves no earlier
                // bytes in the answer.
                for (; n < asio::kChannelNameBytes; ++n)
                    Info->name[n] = 0;
                // Tells whether some client owns the buffers, not whether this client or this
                // channel is in use.
                Info->isActive = asioState.owner ? 1 : 0;
                // In PCM mode the type is the adapter-wide one, not the client's copy, which may
                // be older.
                Info->type = client->dataMode == LONG(asio::kModeDsd) ? asio::kDsdInt8MSB1
                                                                      : asioState.sampleType;
                return STATUS_SUCCESS;
            }
            first += channels;
        }
        // A channel the interface does not have.
        return STATUS_INVALID_PARAMETER;
    });
}

NTSTATUS CUSBAdapter::SetNotifyEvent(PFILE_OBJECT FileObject, PHANDLE Event) {
    return WithAsioClient(FileObject, Event != nullptr, [&](AsioClientContext* client) {
        // One event per client: a second one is refused until ReleaseNotifyEvent has dropped the
        // first, so a reference is never overwritten and lost.
        if (client->notifyEvent)
            return STATUS_INVALID_PARAMETER;
        PVOID object = nullptr;
        // The handle is looked up in the requesting process's own table.
        const NTSTATUS status = ObReferenceObjectByHandle(
            *Event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
        // The reference taken here is held until ReleaseNotifyEvent or ForgetAsioClient drops it,
        // so the event outlives the client's own handle.
        if (NT_SUCCESS(status))
            client->notifyEvent = static_cast<PKEVENT>(object);
        return status;
    });
}

NTSTATUS CUSBAdapter::ReleaseNotifyEvent(PFILE_OBJECT FileObject) {
    return WithAsioClient(FileObject, true, [&](AsioClientContext* client) {
        if (!client->notifyEvent)
            return STATUS_INVALID_PARAMETER;
        ObDereferenceObject(client->notifyEvent);
        // Cleared so that NotifyAsioClients skips this client and ForgetAsioClient does not drop
        // the reference a second time.
        client->notifyEvent = nullptr;
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::IsBufferOwned(PFILE_OBJECT FileObject, PULONG Owned) {
    return WithAsioClient(FileObject, Owned != nullptr, [&](AsioClientContext*) {
        *Owned = asioState.owned;
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::GetSampleTypes(PFILE_OBJECT FileObject, PVOID Buffer, PULONG Length) {
    // Offers only the sample types that every ASIO endpoint has. If one endpoint gives 16 and 24
    // bits and another 24 and 32, only kInt24LSB is listed.
    return WithAsioClient(FileObject, Length != nullptr, [&](AsioClientContext* client) {
        AsioEndpointList endpoints;
        if (const NTSTATUS status = ListAsioEndpoints(&endpoints); !NT_SUCCESS(status))
            return status;
        static constexpr LONG kOrder[asio::kMaxSampleTypes] = {asio::kInt16LSB, asio::kInt24LSB,
                                                               asio::kInt32LSB16, asio::kInt32LSB24,
                                                               asio::kInt32LSB};
        // Has as many entries as kOrder, and each type is added at most once, so n cannot run past
        // the end.
        LONG common[asio::kMaxSampleTypes];
        ULONG n = 0;
        for (LONG type : kOrder) {
            bool everywhere = true;
            for (ULONG i = 0; i < endpoints.count && everywhere; ++i) {
                bool offered = false;
                ForEachFormat(endpoints.items[i], [&](const WAVEFORMATEXTENSIBLE& f) {
                    offered = offered || (IsPcmFormat(f) && SampleTypeOf(f) == type);
                });
                everywhere = offered;
            }
            if (everywhere)
                common[n++] = type;
        }
        // Each entry is one LONG of 4 bytes, so three common types need the header plus 12 bytes.
        const ULONG needed = asio::kSampleTypesHeaderBytes + 4 * n;
        // A size query needs both a null buffer and a length of 0; a null buffer with a length is
        // refused as contradictory.
        if (!Buffer) {
            if (*Length != 0)
                return STATUS_INVALID_PARAMETER;
            *Length = needed;
            return STATUS_BUFFER_OVERFLOW;
        }
        // The answer is written only where it fits.
        if (*Length < needed) {
            *Length = needed;
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* out = static_cast<LONG*>(Buffer);
        // The query also updates the client's copy, since another client may have changed the type
        // in the meantime.
        client->sampleType = asioState.sampleType;
        // Layout of the answer: the current type, the number of types, then the types in kOrder's
        // order.
        out[0] = asioState.sampleType;
        out[1] = LONG(n);
        for (ULONG i = 0; i < n; ++i)
            out[2 + i] = common[i];
        *Length = needed;
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::GetLatencyTable(PFILE_OBJECT FileObject, PVOID Buffer, PULONG Length) {
    return WithAsioClient(FileObject, Length != nullptr, [&](AsioClientContext* client) {
        if (!Buffer && *Length == 0) {
            *Length = sizeof(asio::LatencyTable);
            return STATUS_BUFFER_OVERFLOW;
        }
        // Here the needed size is not written back; a client learns it from the query with no
        // buffer and length 0.
        if (!Buffer || *Length < sizeof(asio::LatencyTable))
            return STATUS_BUFFER_TOO_SMALL;
        // Built in a zeroed local and copied in one piece, so no uninitialised bytes reach the
        // caller.
        asio::LatencyTable table{};
        client->latencyIndex = asioState.latencyIndex;
        table.current = asioState.latencyIndex;
        table.count = asio::kLatencyCount;
        for (ULONG i = 0; i < asio::kLatencyCount; ++i)
            table.ms[i] = asio::kLatenciesMs[i];
        RtlCopyMemory(Buffer, &table, sizeof(table));
        *Length = sizeof(table);
        return STATUS_SUCCESS;
    });
}

// Keeps a client's choice in its context, the adapter and the settings, and tells every client.
NTSTATUS CUSBAdapter::StoreAsioChoice(PFILE_OBJECT FileObject, LONG Value, bool Valid,
                                      LONG AsioClientContext::*Field,
                                      LONG AsioAdapterState::*Shared, PCWSTR Name) {
    return WithAsioClient(FileObject, Valid, [&](AsioClientContext* client) {
        // The member pointers select which setting is kept, so the sample type and the latency
        // share one path. Other clients' copies are not touched; those clients learn of the change
        // through their event.
        client->*Field = Value;
        asioState.*Shared = Value;
        WriteAsioSetting(Name, Value);
        // Comes after the new value is in place, so a client that wakes and asks gets the new
        // choice. The client that made the choice is signalled too if it has an event.
        NotifyAsioClients();
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::SetSampleType(PFILE_OBJECT FileObject, LONG SampleType) {
    return StoreAsioChoice(FileObject, SampleType, IsPcmSampleType(SampleType),
                           &AsioClientContext::sampleType, &AsioAdapterState::sampleType,
                           asio::kSettingSampleType);
}

NTSTATUS CUSBAdapter::SetLatency(PFILE_OBJECT FileObject, LONG LatencyIndex) {
    return StoreAsioChoice(FileObject, LatencyIndex, IsLatencyIndex(LatencyIndex),
                           &AsioClientContext::latencyIndex, &AsioAdapterState::latencyIndex,
                           asio::kSettingLatency);
}

NTSTATUS CUSBAdapter::GetBufferSizes(PFILE_OBJECT FileObject, asio::BufferSizes* Sizes) {
    return WithAsioClient(FileObject, Sizes != nullptr, [&](AsioClientContext* client) {
        // Refreshed first, so the table is read with the adapter's current index and not with an
        // older copy.
        client->latencyIndex = asioState.latencyIndex;
        const ULONG ms = asio::kLatenciesMs[client->latencyIndex];
        // The client's own rate is used, which can differ from the adapter's while the client
        // holds the buffers.
        const ULONG rate = ULONG(client->sampleRate);
        if (client->dataMode != LONG(asio::kModeDsd)) {
            // The division drops the fraction: 44100 gives 44 frames per millisecond, so 10 ms is
            // 440 frames and not 441.
            Sizes->frames = ms * (rate / 1000);
            Sizes->twice = Sizes->frames * 2;
        } else if (rate < asio::kLowestDsdRate) {
            // Reached when the client is in DSD mode but its rate is still a PCM one, as after
            // SetDataMode without a new rate. 2816 is 64 * 44, the frames per millisecond that the
            // branch below gives for 2822400.
            Sizes->frames = ms * 2816;
            Sizes->twice = ms * 5632;
        } else if (rate % 44100 == 0) {
            // q is the multiple of 44100. For 2822400 it is 64, so 10 ms gives 10 * 64 * 44 =
            // 28160 frames, and twice is 56320.
            const ULONG q = rate / 44100;
            Sizes->frames = ms * q * 44;
            Sizes->twice = ms * q * 88;
        } else {
            // For 3072000 q is 64 and 10 ms gives 30720 frames. A rate that is no multiple of
            // 48000 is rounded down here, whereas GetBufferSizeRange refuses it.
            const ULONG q = rate / 48000;
            Sizes->frames = ms * q * 48;
            Sizes->twice = ms * q * 96;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::GetSampleRate(PFILE_OBJECT FileObject, PULONG Rate) {
    // Answers with the adapter's rate, which may already be ahead of the one at which a client
    // holding buffers still runs.
    return WithAsioClient(FileObject, Rate != nullptr, [&](AsioClientContext*) {
        *Rate = ULONG(asioState.sampleRate);
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::CheckAsioRate(AsioClientContext* Client, ULONG Rate) {
    // The rate is judged in the client's current data mode, so the same number can pass for one
    // client and fail for another.
    return EveryAsioEndpoint(
        [&](IStreamEngine* endpoint) { return SupportsRate(endpoint, Client->dataMode, Rate); });
}

NTSTATUS CUSBAdapter::CanSampleRate(PFILE_OBJECT FileObject, ULONG Rate) {
    return WithAsioClient(FileObject, true,
                          [&](AsioClientContext* client) { return CheckAsioRate(client, Rate); });
}

NTSTATUS CUSBAdapter::SetSampleRate(PFILE_OBJECT FileObject, ULONG Rate) {
    return WithAsioClient(FileObject, true, [&](AsioClientContext* client) {
        const bool dsd = client->dataMode == LONG(asio::kModeDsd);
        // kLowestDsdRate divides the two modes: a PCM client must stay below it and a DSD client
        // must reach it. A client changing both therefore sets the data mode first and the rate
        // second.
        if (Rate == 0 || (dsd ? Rate < asio::kLowestDsdRate : Rate >= asio::kLowestDsdRate))
            return STATUS_INVALID_PARAMETER;
        const NTSTATUS status = CheckAsioRate(client, Rate);
        if (!NT_SUCCESS(status))
            return status;
        // A client in state 1 has buffers sized from its present rate, so its own copy stays as it
        // is while the adapter-wide and stored rates move on.
        if (client->state != 1)
            client->sampleRate = LONG(Rate);
        asioState.sampleRate = LONG(Rate);
        WriteAsioSetting(asio::kSettingSampleRate, LONG(Rate));
        // The client that holds the buffers runs at its old rate until it resets.
        if (client->state == 1)
            NotifyAsioClients();
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::GetBufferSizeRange(PFILE_OBJECT FileObject, asio::BufferSizeRange* Range) {
    return WithAsioClient(FileObject, Range != nullptr, [&](AsioClientContext* client) {
        client->latencyIndex = asioState.latencyIndex;
        const ULONG rate = ULONG(client->sampleRate);
        const ULONG ms = asio::kLatenciesMs[client->latencyIndex];
        if (client->dataMode != LONG(asio::kModeDsd)) {
            const ULONG perMs = rate / 1000;
            // Relies on kLatenciesMs rising from the first entry to the last. At 48000 each
            // millisecond is 48 frames.
            Range->minimum = asio::kLatenciesMs[0] * perMs;
            Range->maximum = asio::kLatenciesMs[asio::kLatencyCount - 1] * perMs;
            Range->preferred = ms * perMs;
            Range->granularity = 1;
            return STATUS_SUCCESS;
        }
        ULONG q = 0, f = 0;
        if (rate >= asio::kLowestDsdRate && rate % 44100 == 0) {
            q = rate / 44100;
            f = 44;
        } else if (rate >= asio::kLowestDsdRate && rate % 48000 == 0) {
            q = rate / 48000;
            f = 48;
        } else {
            // A DSD client whose rate is still a PCM one, or fits neither family, gets an error
            // here, while GetBufferSizes still computes a size for it.
            return STATUS_INVALID_PARAMETER;
        }
        // In DSD mode the preferred size does not go below the second latency of the table, even
        // if the first one is chosen.
        const ULONG preferredMs = ms < asio::kLatenciesMs[1] ? asio::kLatenciesMs[1] : ms;
        // The DSD limits are fixed at 4 and 50 ms and do not come from the latency table. For
        // 5644800, q is 128 and f is 44, so the range runs from 22528 to 281600 frames in steps of
        // 128.
        Range->minimum = 4 * q * f;
        Range->maximum = 50 * q * f;
        Range->preferred = preferredMs * q * f;
        Range->granularity = q;
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::CanSetDataMode(PFILE_OBJECT FileObject, ULONG Mode) {
    return WithAsioClient(FileObject, true,
                          [&](AsioClientContext*) { return CheckAsioMode(Mode); });
}

NTSTATUS CUSBAdapter::CheckAsioMode(ULONG Mode) {
    // Other values must stop here, because SupportsMode would treat them as PCM and could accept
    // them.
    if (Mode != asio::kModePcm && Mode != asio::kModeDsd)
        return STATUS_INVALID_PARAMETER;
    // The mode has to be available on all ASIO endpoints; a single one without a DSD format rules
    // DSD out.
    return EveryAsioEndpoint(
        [&](IStreamEngine* endpoint) { return SupportsMode(endpoint, LONG(Mode)); });
}

NTSTATUS CUSBAdapter::SetDataMode(PFILE_OBJECT FileObject, ULONG Mode) {
    return WithAsioClient(FileObject, true, [&](AsioClientContext* client) {
        const NTSTATUS status = CheckAsioMode(Mode);
        // Only the mode changes. The client's rate stays, so after a switch to DSD it may lie
        // below kLowestDsdRate until SetSampleRate is called. Nothing is stored and no other
        // client is told.
        if (NT_SUCCESS(status))
            client->dataMode = LONG(Mode);
        return status;
    });
}

NTSTATUS CUSBAdapter::GetDataMode(PFILE_OBJECT FileObject, PULONG Mode) {
    return WithAsioClient(FileObject, Mode != nullptr, [&](AsioClientContext* client) {
        *Mode = ULONG(client->dataMode);
        return STATUS_SUCCESS;
    });
}
