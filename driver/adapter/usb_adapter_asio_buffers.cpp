// CUSBAdapter's ASIO shared buffers and streaming: one buffer per ASIO endpoint, mapped into the
// owning client's process, fed to and from the endpoint's USB stream by a stream client of the
// highest priority, and the buffer-switch event signalled as the notifying endpoint's transfers
// complete.
//
// A buffer is whole pages of its own, zeroed, so the client's mapping shows nothing but its
// header and audio. The mapping is undone in the process it was made in, whichever process the
// last request on the file comes from.
//
// The header in the pages is the client's to read, and the client can write it too: the driver
// keeps every field in its own record, acts on that alone and copies it out (PublishHeader)
// whenever it changes, so that a client that wrote there reads the driver's values again.
#include "driver/adapter/driver_entry.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/dsd_format.h"
#include "platform/ks/ksmedia.h"
#include "platform/usb/urb.h"

namespace {

// A buffer's data area is at most this large (a 40 ms ring of many channels at a high rate).
constexpr ULONG64 kMaxRingBytes = 4u << 20;
constexpr ULONG kDsdSampleBytes = asio::kDsdSampleBits / 8;
// The vendor request that tells some headsets that ASIO streaming starts (1) or stops (0).
constexpr UCHAR kAsioSwitchRequest = 7;

// The transfer ladder: the transfer period P (ms) and the transfers queued at start N from the
// rate and the client's buffer length.
struct Ladder {
    ULONG framesPerMs;  // f
    ULONG m;            // buffer length in transfer units of 1 ms, at least 2
    ULONG period;       // P
    ULONG c;
    ULONG queued;  // N
};

Ladder ComputeLadder(ULONG rate, ULONG bufferFrames, bool dsd) {
    Ladder l{};
    l.framesPerMs = dsd ? rate / asio::kDsdSampleBits / 1000 : rate / 1000;
    if (l.framesPerMs == 0)
        l.framesPerMs = 1;
    l.m = bufferFrames / l.framesPerMs;
    if (l.m < 2)
        l.m = 2;
    if (l.m >= 20) {
        l.period = 5;
        l.c = l.m / 5 < 5 ? l.m / 5 : 5;
    } else if (l.m >= 16) {
        l.period = 4;
        l.c = l.m / 4;
    } else if (l.m >= 8) {
        l.period = 2;
        l.c = l.m / 2;
    } else {
        l.period = 1;
        l.c = l.m;
    }
    l.queued = l.c > 2 ? l.c - 1 : l.c;
    if (l.m == 2)
        l.queued = 3;
    return l;
}

// Copies `bytes` between a transfer and the ring at *position, wrapping at the ring's end as
// often as needed, and advances the position.
void CopyRing(PUCHAR ring, ULONG size, ULONG* position, PUCHAR transfer, ULONG bytes, bool toRing) {
    if (size == 0)
        return;
    ULONG at = *position % size;
    while (bytes > 0) {
        const ULONG piece = size - at < bytes ? size - at : bytes;
        if (toRing)
            RtlCopyMemory(ring + at, transfer, piece);
        else
            RtlCopyMemory(transfer, ring + at, piece);
        transfer += piece;
        bytes -= piece;
        at = (at + piece) % size;
    }
    *position = at;
}

// Copies the driver's values of a buffer's header into the pages. The client reads the fields
// while the driver writes them, one whole field at a time; they are never read back.
void PublishHeader(AsioEndpointBuffer& record) {
    if (!record.published)
        return;
    auto* to = reinterpret_cast<volatile LONG*>(record.published);
    const auto* from = reinterpret_cast<const LONG*>(&record.header);
    for (size_t i = 0; i < sizeof(asio::SharedBufferHeader) / sizeof(LONG); ++i)
        InterlockedExchange(to + i, from[i]);
}

}  // namespace

// The stream of a record's endpoint, referenced; null when there is none.
static IUsbAudioStream* RecordStream(CUSBAdapter* adapter, const AsioEndpointBuffer& record) {
    IStreamEngine* endpoint = nullptr;
    if (!NT_SUCCESS(adapter->GetEndpoint(record.endpointIndex, &endpoint)) || !endpoint)
        return nullptr;
    PVOID face = nullptr;
    if (!NT_SUCCESS(endpoint->QueryInterface(IID_IUsbAudioStream, &face)) || !face)
        return nullptr;
    return static_cast<IUsbAudioStream*>(face);
}

// ---------------------------------------------------------------------------------------------
// Buffers.

NTSTATUS CUSBAdapter::CreateBuffers(PFILE_OBJECT FileObject, const VOID* Request, PVOID Reply,
                                    ULONG InputLength, ULONG ReplyLength) {
    if (CheckPortConnected())
        return STATUS_INVALID_PARAMETER;
    return WithAsioClient(FileObject, Request && Reply, [&](AsioClientContext* client) {
        return CreateAsioBuffers(client, Request, Reply, InputLength, ReplyLength);
    });
}

NTSTATUS CUSBAdapter::CreateAsioBuffers(AsioClientContext* Client, const VOID* Request, PVOID Reply,
                                        ULONG InputLength, ULONG ReplyLength) {
    // The request is read whole before the reply is written: both may be the one system buffer.
    asio::BufferRequestHeader header{};
    if (InputLength < sizeof(header))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&header, Request, sizeof(header));
    if (header.entries > asio::kMaxBufferRequestEntries ||
        sizeof(header) + ULONG64(header.entries) * sizeof(asio::BufferRequestEntry) > InputLength ||
        header.frames == 0)
        return STATUS_INVALID_PARAMETER;
    asio::BufferRequestEntry entries[asio::kMaxBufferRequestEntries];
    RtlCopyMemory(entries, static_cast<const UCHAR*>(Request) + sizeof(header),
                  header.entries * sizeof(asio::BufferRequestEntry));

    // A second client is refused while the first holds buffers; the owner cannot make a second
    // set over its first.
    if ((asioState.owner && asioState.owner != Client) || Client->state == 1)
        return STATUS_INVALID_PARAMETER;
    const bool dsd = Client->dataMode == LONG(asio::kModeDsd);
    const ULONG rate = ULONG(Client->sampleRate);
    if (rate == 0 || (dsd ? rate < asio::kLowestDsdRate : rate >= asio::kLowestDsdRate))
        return STATUS_INVALID_PARAMETER;
    const ULONG sampleBytes = dsd ? kDsdSampleBytes : asio::PcmSampleBytes(Client->sampleType);
    if (sampleBytes == 0)
        return STATUS_INVALID_PARAMETER;
    AsioEndpointList endpoints;
    if (const NTSTATUS status = ListAsioEndpoints(&endpoints); !NT_SUCCESS(status))
        return status;
    const ULONG count = endpoints.count;
    if (ReplyLength != count * sizeof(ULONG64))
        return STATUS_INVALID_PARAMETER;

    asioState.owner = Client;
    asioState.owned = 1;
    asioState.recordCount = count;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG firstInput = 0, firstOutput = 0;
    const ULONG64 ringRate = dsd ? rate / asio::kDsdSampleBits : rate;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        record = {};
        record.endpointIndex = GetAsioEndpointIndex(i);
        const bool input = endpoints.items[i]->IsCapture() != 0;
        const ULONG channels = AsioEndpointChannels(endpoints.items[i], Client->dataMode);
        const ULONG frameBytes = channels * sampleBytes;
        if (frameBytes == 0) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        const ULONG64 size =
            (ringRate * frameBytes * asio::kSharedBufferMs / 1000) / frameBytes * frameBytes;
        if (size == 0 || size > kMaxRingBytes) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        PHYSICAL_ADDRESS low{}, high{}, skip{};
        high.QuadPart = -1;
        record.mdl =
            MmAllocatePagesForMdl(low, high, skip, SIZE_T(size) + sizeof(asio::SharedBufferHeader));
        if (!record.mdl) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        record.published = static_cast<asio::SharedBufferHeader*>(
            MmGetSystemAddressForMdlSafe(record.mdl, NormalPagePriority));
        record.userAddress = record.published
                                 ? MmMapLockedPagesSpecifyCache(record.mdl, UserMode, MmCached,
                                                                nullptr, FALSE, NormalPagePriority)
                                 : nullptr;
        if (!record.userAddress) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        record.process = PsGetCurrentProcess();
        ObReferenceObject(record.process);
        record.data = reinterpret_cast<PUCHAR>(record.published + 1);
        if (dsd)
            RtlFillMemory(record.data, ULONG(size), asio::kDsdIdleAtCreation);
        record.header.isInput = input ? 1 : 0;
        record.header.channels = channels;
        record.header.firstChannel = input ? firstInput : firstOutput;
        record.header.size = ULONG(size);
        (input ? firstInput : firstOutput) += channels;
    }
    if (NT_SUCCESS(status)) {
        asioState.bufferFrames = header.frames;
        for (ULONG e = 0; e < header.entries; ++e)
            for (ULONG i = 0; i < count; ++i) {
                asio::SharedBufferHeader& h = asioState.records[i].header;
                if ((h.isInput != 0) == (entries[e].isInput != 0) &&
                    entries[e].channel >= h.firstChannel &&
                    entries[e].channel - h.firstChannel < h.channels)
                    h.inUse = 1;
            }
        auto* addresses = static_cast<UCHAR*>(Reply);
        for (ULONG i = 0; i < count; ++i) {
            const ULONG64 address = reinterpret_cast<ULONG_PTR>(asioState.records[i].userAddress);
            RtlCopyMemory(addresses + i * sizeof(ULONG64), &address, sizeof(address));
        }
        // The buffer switch follows the last capture endpoint in use, else the last one in use.
        LONG notifier = -1;
        for (ULONG i = 0; i < count; ++i)
            if (asioState.records[i].header.inUse && asioState.records[i].header.isInput)
                notifier = LONG(i);
        for (ULONG i = 0; notifier < 0 && i < count; ++i)
            if (asioState.records[count - 1 - i].header.inUse)
                notifier = LONG(count - 1 - i);
        if (notifier >= 0)
            asioState.records[notifier].header.notifier = 1;
        for (ULONG i = 0; i < count; ++i)
            PublishHeader(asioState.records[i]);
        status = PrepareAsioStreams();
    }
    if (NT_SUCCESS(status)) {
        Client->state = 1;
        return STATUS_SUCCESS;
    }
    // Nothing of a failed creation stays, nor its ownership: other clients may try.
    FreeAsioRecords();
    asioState.owner = nullptr;
    asioState.owned = 0;
    return status;
}

void CUSBAdapter::FreeAsioRecords() {
    for (ULONG i = 0; i < kMaxAsioEndpoints; ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        if (record.userAddress) {
            // The client's view belongs to the process it was made in.
            KAPC_STATE attach{};
            const bool other = record.process != PsGetCurrentProcess();
            if (other)
                KeStackAttachProcess(record.process, &attach);
            MmUnmapLockedPages(record.userAddress, record.mdl);
            if (other)
                KeUnstackDetachProcess(&attach);
        }
        if (record.process)
            ObDereferenceObject(record.process);
        if (record.mdl) {
            MmFreePagesFromMdl(record.mdl);
            ExFreePool(record.mdl);
        }
        record = {};
    }
    asioState.recordCount = 0;
}

NTSTATUS CUSBAdapter::DisposeAsioBuffers(AsioClientContext* Client) {
    if (asioState.streaming)
        StopAsioStreaming();
    asioState.restartOnD0 = 0;
    KIRQL irql;
    KeAcquireSpinLock(&asioState.ringLock, &irql);
    asioState.switchEvent = nullptr;
    KeReleaseSpinLock(&asioState.ringLock, irql);
    for (ULONG i = 0; i < asioState.recordCount; ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        if (!record.streamClient)
            continue;
        IUsbAudioStream* stream = RecordStream(this, record);
        if (!stream)
            break;
        stream->UnregisterClient(record.streamClient->ClientHandle);
        stream->Release();
        record.streamClient = nullptr;
    }
    FreeAsioRecords();
    // The event a power change held for the restart goes with the buffers.
    if (asioState.savedEvent) {
        ObDereferenceObject(asioState.savedEvent);
        asioState.savedEvent = nullptr;
    }
    Client->state = 0;
    asioState.owned = 0;
    asioState.owner = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAdapter::DisposeBuffers(PFILE_OBJECT FileObject) {
    return WithAsioClient(FileObject, true, [&](AsioClientContext* client) {
        if (asioState.owner != client)
            return STATUS_INVALID_PARAMETER;
        DisposeAsioBuffers(client);
        if (client->bufferSwitchEvent) {
            ObDereferenceObject(client->bufferSwitchEvent);
            client->bufferSwitchEvent = nullptr;
        }
        return STATUS_SUCCESS;
    });
}

// ---------------------------------------------------------------------------------------------
// Stream clients.

NTSTATUS CUSBAdapter::BuildAsioFormat(ULONG Record, PWAVEFORMATEXTENSIBLE Format) {
    AsioClientContext* owner = asioState.owner;
    if (!owner || Record >= asioState.recordCount || !asioState.records[Record].published)
        return STATUS_INVALID_PARAMETER;
    const bool dsd = owner->dataMode == LONG(asio::kModeDsd);
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.cbSize = 22;
    f.Format.nChannels = WORD(asioState.records[Record].header.channels);
    if (dsd) {
        f.SubFormat = KSDATAFORMAT_SUBTYPE_DSD;
        f.Format.wBitsPerSample = asio::kDsdSampleBits;
        f.Samples.wValidBitsPerSample = asio::kDsdSampleBits;
        f.Format.nSamplesPerSec = ULONG(owner->sampleRate) / asio::kDsdSampleBits;
    } else {
        f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        f.Format.nSamplesPerSec = ULONG(owner->sampleRate);
        WORD bits = 32, valid = 32;
        switch (owner->sampleType) {
            case asio::kInt16LSB:
                bits = valid = 16;
                break;
            case asio::kInt24LSB:
                bits = valid = 24;
                break;
            case asio::kInt32LSB16:
                valid = 16;
                break;
            case asio::kInt32LSB18:
                valid = 18;
                break;
            case asio::kInt32LSB20:
                valid = 20;
                break;
            case asio::kInt32LSB24:
                valid = 24;
                break;
            default:
                break;
        }
        f.Format.wBitsPerSample = bits;
        f.Samples.wValidBitsPerSample = valid;
    }
    f.Format.nBlockAlign = WORD(f.Format.nChannels * f.Format.wBitsPerSample / 8);
    f.Format.nAvgBytesPerSec = f.Format.nSamplesPerSec * f.Format.nBlockAlign;
    *Format = f;
    // The endpoint's own entry, when it has one, gives the block alignment, rate and mask.
    IStreamEngine* endpoint = nullptr;
    if (!NT_SUCCESS(GetEndpoint(asioState.records[Record].endpointIndex, &endpoint)) || !endpoint)
        return STATUS_SUCCESS;
    const ULONG formats = endpoint->GetFormatCount();
    for (ULONG i = 0; i < formats; ++i) {
        WAVEFORMATEXTENSIBLE e{};
        if (!NT_SUCCESS(endpoint->GetFormat(i, &e)))
            continue;
        const WORD validBits = e.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                                   ? e.Samples.wValidBitsPerSample
                                   : e.Format.wBitsPerSample;
        const GUID sub =
            e.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? e.SubFormat : KSDATAFORMAT_SUBTYPE_PCM;
        if (e.Format.nChannels == f.Format.nChannels &&
            e.Format.nSamplesPerSec == f.Format.nSamplesPerSec &&
            e.Format.wBitsPerSample == f.Format.wBitsPerSample &&
            validBits == f.Samples.wValidBitsPerSample && IsEqualGUID(sub, f.SubFormat)) {
            *Format = e;
            asioState.bytesPerSample = e.Format.wBitsPerSample / 8;
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAdapter::PrepareAsioStreams() {
    AsioClientContext* owner = asioState.owner;
    const Ladder ladder = ComputeLadder(ULONG(owner->sampleRate), asioState.bufferFrames,
                                        owner->dataMode == LONG(asio::kModeDsd));
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < asioState.recordCount && NT_SUCCESS(status); ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        if (!record.header.inUse)
            continue;
        WAVEFORMATEXTENSIBLE format{};
        status = BuildAsioFormat(i, &format);
        IUsbAudioStream* stream = NT_SUCCESS(status) ? RecordStream(this, record) : nullptr;
        if (NT_SUCCESS(status) && !stream)
            status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status))
            status = stream->RegisterClient(kClientIdAsio, &format, ladder.period, ladder.queued,
                                            &CUSBAdapter::AsioStreamCallback, this,
                                            &record.streamClient);
        if (stream)
            stream->Release();
        if (!NT_SUCCESS(status))
            record.streamClient = nullptr;
    }
    if (NT_SUCCESS(status))
        return status;
    for (ULONG i = 0; i < asioState.recordCount; ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        if (!record.streamClient)
            continue;
        if (IUsbAudioStream* stream = RecordStream(this, record)) {
            stream->UnregisterClient(record.streamClient->ClientHandle);
            stream->Release();
        }
        record.streamClient = nullptr;
    }
    return status;
}

void CUSBAdapter::SendAsioSwitch(USHORT On) {
    if (!IsAsioVendorSwitchDevice(vendorId, productId))
        return;
    URB urb{};
    UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_DEVICE,
                          sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, kAsioSwitchRequest,
                          On, 0, nullptr, nullptr, 0, nullptr);
    SubmitUrbSync(&urb);  // the headset's answer changes nothing
}

NTSTATUS CUSBAdapter::StartAsioStreaming() {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG startFrame = 0;
    ULONG prepared = 0;
    for (ULONG i = 0; i < asioState.recordCount && NT_SUCCESS(status); ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        if (!record.header.inUse || !record.streamClient)
            continue;
        IUsbAudioStream* stream = RecordStream(this, record);
        if (!stream) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        ULONG period = 0, frame = 0;
        status = stream->PrepareClient(record.streamClient->ClientHandle, &period, &frame);
        stream->Release();
        if (NT_SUCCESS(status)) {
            startFrame = frame;
            prepared = i + 1;
        }
    }
    if (!NT_SUCCESS(status)) {
        for (ULONG i = 0; i < prepared; ++i) {
            AsioEndpointBuffer& record = asioState.records[i];
            if (!record.header.inUse || !record.streamClient)
                continue;
            if (IUsbAudioStream* stream = RecordStream(this, record)) {
                stream->StopClient(record.streamClient->ClientHandle);
                stream->ReleaseClient(record.streamClient->ClientHandle);
                stream->Release();
            }
        }
        return status;
    }
    startFrame += 5;
    // Capture first, then render, so that the first buffer switch finds both running.
    for (int pass = 0; pass < 2 && NT_SUCCESS(status); ++pass)
        for (ULONG i = 0; i < asioState.recordCount && NT_SUCCESS(status); ++i) {
            AsioEndpointBuffer& record = asioState.records[i];
            if (!record.header.inUse || !record.streamClient ||
                (record.header.isInput != 0) != (pass == 0))
                continue;
            IUsbAudioStream* stream = RecordStream(this, record);
            if (!stream) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            ULONG period = 0;
            status = stream->StartClient(record.streamClient->ClientHandle, startFrame, &period);
            stream->Release();
        }
    asioState.streaming = 1;
    SendAsioSwitch(1);
    return status;
}

NTSTATUS CUSBAdapter::StopAsioStreaming() {
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < asioState.recordCount && NT_SUCCESS(status); ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        if (!record.header.inUse || !record.streamClient)
            continue;
        IUsbAudioStream* stream = RecordStream(this, record);
        if (!stream) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
        status = stream->StopClient(record.streamClient->ClientHandle);
        if (NT_SUCCESS(status))
            status = stream->ReleaseClient(record.streamClient->ClientHandle);
        stream->Release();
    }
    asioState.streaming = 0;
    SendAsioSwitch(0);
    return status;
}

void CUSBAdapter::BeginAsioNotification(PKEVENT BufferSwitchEvent) {
    AsioClientContext* owner = asioState.owner;
    const bool dsd = owner->dataMode == LONG(asio::kModeDsd);
    const Ladder ladder = ComputeLadder(ULONG(owner->sampleRate), asioState.bufferFrames, dsd);
    KIRQL irql;
    KeAcquireSpinLock(&asioState.ringLock, &irql);
    asioState.bytesPerSample = dsd ? kDsdSampleBytes : asio::PcmSampleBytes(owner->sampleType);
    for (ULONG i = 0; i < asioState.recordCount; ++i) {
        AsioEndpointBuffer& record = asioState.records[i];
        asio::SharedBufferHeader& h = record.header;
        if (!record.published)
            continue;
        h.position = h.startPosition = h.leadBytes = h.transferCount = 0;
        if (!h.isInput) {
            ULONG lead = ladder.c - 1;
            const ULONG unit = h.channels * ladder.framesPerMs * asioState.bytesPerSample;
            const ULONG step = ladder.period * unit;
            if (ladder.m == 2) {
                h.position = h.startPosition = (h.size - (ladder.period + 1) * unit) % h.size;
                lead = 3;
            } else if (lead < 2) {
                h.position = h.startPosition = (h.size - step) % h.size;
                lead = 2;
            }
            h.leadBytes = ladder.m == 2 ? (lead - 1) * step : lead * step;
        }
        PublishHeader(record);
    }
    asioState.switchEvent = BufferSwitchEvent;
    KeReleaseSpinLock(&asioState.ringLock, irql);
    owner->bufferSwitchEvent = BufferSwitchEvent;
}

VOID CUSBAdapter::AsioStreamCallback(PVOID Context, PVOID Argument1, PVOID) {
    auto* self = static_cast<CUSBAdapter*>(Context);
    auto* note = static_cast<CyclicControlNotification*>(Argument1);
    if (!self || !note || !note->Client)
        return;
    AsioAdapterState& state = self->asioState;
    KIRQL irql;
    KeAcquireSpinLock(&state.ringLock, &irql);
    for (ULONG i = 0; i < state.recordCount; ++i) {
        AsioEndpointBuffer& record = state.records[i];
        if (record.streamClient != note->Client || !record.published)
            continue;
        if (!note->Client->Started)
            break;
        asio::SharedBufferHeader& h = record.header;
        if (note->Kind == kNotifyTransferDone) {
            h.transferCount++;
            if (h.notifier && state.switchEvent)
                KeSetEvent(state.switchEvent, 8, FALSE);
        } else if (note->Kind == kNotifyRenderRequest && note->Payload.Buffer) {
            CopyRing(record.data, h.size, &h.position, note->Payload.Buffer, note->Bytes, false);
        } else if (note->Kind == kNotifyCaptureData && note->Payload.Buffer) {
            CopyRing(record.data, h.size, &h.position, note->Payload.Buffer, note->Bytes, true);
        }
        // Every field again: whatever the client wrote over them reads as the driver's.
        PublishHeader(record);
        break;
    }
    KeReleaseSpinLock(&state.ringLock, irql);
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

NTSTATUS CUSBAdapter::Start(PFILE_OBJECT FileObject, PHANDLE BufferSwitchEvent) {
    return WithAsioClient(FileObject, BufferSwitchEvent != nullptr, [&](AsioClientContext* client) {
        // Only the owner of the buffers starts, once, and not while a power change holds its
        // event.
        if (asioState.owner != client || client->state != 1 || client->bufferSwitchEvent ||
            asioState.savedEvent)
            return STATUS_INVALID_PARAMETER;
        PVOID object = nullptr;
        // The handle is looked up in the requesting process's own table.
        NTSTATUS status = ObReferenceObjectByHandle(*BufferSwitchEvent, EVENT_MODIFY_STATE,
                                                    *ExEventObjectType, UserMode, &object, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        status = StartAsioStreaming();
        if (!NT_SUCCESS(status)) {
            if (asioState.streaming)
                StopAsioStreaming();
            ObDereferenceObject(object);
            return status;
        }
        BeginAsioNotification(static_cast<PKEVENT>(object));
        return STATUS_SUCCESS;
    });
}

NTSTATUS CUSBAdapter::Stop(PFILE_OBJECT FileObject, PIRP Irp) {
    StateLock lock(stateMutex);
    AsioClientContext* client = FindAsioClient(FileObject);
    // Only the owner's stop of a start is anything to do. Anyone else's is refused at once, in D0
    // or not: parked, it would hold the one place a stop waits in against the owner's.
    if (!client || asioState.owner != client ||
        (!client->bufferSwitchEvent && !asioState.savedEvent))
        return STATUS_INVALID_PARAMETER;
    if (m_PowerState != PowerDeviceD0 && m_PowerState != 0)
        return Irp ? ParkStop(FileObject, Irp) : STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&asioState.ringLock, &irql);
    asioState.switchEvent = nullptr;
    KeReleaseSpinLock(&asioState.ringLock, irql);
    PKEVENT event = client->bufferSwitchEvent ? client->bufferSwitchEvent : asioState.savedEvent;
    client->bufferSwitchEvent = nullptr;
    asioState.savedEvent = nullptr;
    KeClearEvent(event);
    ObDereferenceObject(event);
    if (asioState.restartOnD0)
        asioState.restartOnD0 = 0;
    else
        StopAsioStreaming();
    const UCHAR silence = client->dataMode == LONG(asio::kModeDsd) ? asio::kDsdIdleAtStop : 0;
    for (ULONG i = 0; i < asioState.recordCount; ++i) {
        const AsioEndpointBuffer& record = asioState.records[i];
        if (record.published && record.header.inUse)
            RtlFillMemory(record.data, record.header.size, silence);
    }
    KeAcquireSpinLock(&asioState.ringLock, &irql);
    for (ULONG i = 0; i < asioState.recordCount; ++i)
        PublishHeader(asioState.records[i]);
    KeReleaseSpinLock(&asioState.ringLock, irql);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Power (state mutex held).

void CUSBAdapter::AsioPowerDown() {
    if (!asioState.streaming)
        return;
    StopAsioStreaming();
    KIRQL irql;
    KeAcquireSpinLock(&asioState.ringLock, &irql);
    asioState.switchEvent = nullptr;
    KeReleaseSpinLock(&asioState.ringLock, irql);
    if (asioState.owner && asioState.owner->bufferSwitchEvent) {
        // Kept, not dropped: streaming restarts with it in D0.
        asioState.savedEvent = asioState.owner->bufferSwitchEvent;
        asioState.owner->bufferSwitchEvent = nullptr;
    }
    asioState.restartOnD0 = 1;
}

void CUSBAdapter::AsioPowerUp() {
    if (asioState.restartOnD0 && asioState.owner && asioState.savedEvent) {
        PKEVENT event = asioState.savedEvent;
        asioState.savedEvent = nullptr;
        StartAsioStreaming();
        BeginAsioNotification(event);
    }
    asioState.restartOnD0 = 0;
    PFILE_OBJECT file = nullptr;
    if (PIRP irp = TakeParkedStop(nullptr, &file))
        CompleteParkedStop(irp, Stop(file, nullptr));
}

// ---------------------------------------------------------------------------------------------
// The stop that waits for D0.

NTSTATUS CUSBAdapter::ParkStop(PFILE_OBJECT FileObject, PIRP Irp) {
    KIRQL irql;
    KeAcquireSpinLock(&asioState.parkLock, &irql);
    if (asioState.parkClosed) {
        KeReleaseSpinLock(&asioState.parkLock, irql);
        return STATUS_DELETE_PENDING;
    }
    if (asioState.parkedStop) {
        KeReleaseSpinLock(&asioState.parkLock, irql);
        return STATUS_INVALID_PARAMETER;
    }
    // The cancel routine finds the adapter through the request.
    Irp->Tail.Overlay.DriverContext[0] = this;
    IoSetCancelRoutine(Irp, &CUSBAdapter::CancelParkedStop);
    // A cancel that came before the routine was set (the file's close marks every request
    // inside) is seen here; one that comes after takes the routine.
    if (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(Irp, nullptr)) {
        // Cancelled before it could wait: it is answered now.
        KeReleaseSpinLock(&asioState.parkLock, irql);
        return STATUS_CANCELLED;
    }
    // A cancel that took the routine meanwhile waits for the lock, and then finds it parked.
    IoMarkIrpPending(Irp);
    asioState.parkedStop = Irp;
    asioState.parkedStopFile = FileObject;
    KeReleaseSpinLock(&asioState.parkLock, irql);
    return STATUS_PENDING;
}

PIRP CUSBAdapter::TakeParkedStop(PFILE_OBJECT Only, PFILE_OBJECT* File) {
    KIRQL irql;
    KeAcquireSpinLock(&asioState.parkLock, &irql);
    PIRP irp = asioState.parkedStop;
    if (irp && Only && asioState.parkedStopFile != Only)
        irp = nullptr;
    if (irp) {
        if (File)
            *File = asioState.parkedStopFile;
        asioState.parkedStop = nullptr;
        asioState.parkedStopFile = nullptr;
        if (!IoSetCancelRoutine(irp, nullptr))
            irp = nullptr;
    }
    KeReleaseSpinLock(&asioState.parkLock, irql);
    return irp;
}

VOID CUSBAdapter::CancelParkedStop(PDEVICE_OBJECT, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    auto* self = static_cast<CUSBAdapter*>(Irp->Tail.Overlay.DriverContext[0]);
    KIRQL irql;
    KeAcquireSpinLock(&self->asioState.parkLock, &irql);
    if (self->asioState.parkedStop == Irp) {
        self->asioState.parkedStop = nullptr;
        self->asioState.parkedStopFile = nullptr;
    }
    KeReleaseSpinLock(&self->asioState.parkLock, irql);
    self->CompleteParkedStop(Irp, STATUS_CANCELLED);
}

void CUSBAdapter::CompleteParkedStop(PIRP Irp, NTSTATUS Status) {
    // Read before the completion: the removal that waits for the lock may follow it at once.
    AdapterExtension* extension = GetAdapterExtension(m_FunctionalDeviceObject);
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Only a request that came through the driver's dispatch holds the lock, and only a device
    // of the driver's own has the extension.
    if (extension != nullptr)
        IoReleaseRemoveLock(&extension->removeLock, Irp);
}

void CUSBAdapter::EndStopWaits() {
    KIRQL irql;
    KeAcquireSpinLock(&asioState.parkLock, &irql);
    asioState.parkClosed = 1;
    KeReleaseSpinLock(&asioState.parkLock, irql);
    if (PIRP irp = TakeParkedStop(nullptr, nullptr))
        CompleteParkedStop(irp, STATUS_DELETE_PENDING);
}
