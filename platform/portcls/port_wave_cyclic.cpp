/*
 * Runs wave pins by copying audio in bounded chunks between a client and a cyclic DMA buffer.
 * NewPinData has the miniport create a stream, a DMA channel and perhaps a service group, then
 * joins the pin to that group. Service requests, PcServicePin and position queries all lead to
 * CWavePin::Service, which turns the device's offset into running byte totals and moves what the
 * client can give or take. PinProperty steps the state and restarts those totals on leaving STOP.
 * The pin's spin lock guards state, client and totals, and DeletePinData steps back to STOP before
 * letting go.
 */
#include "platform/portcls/port_wave_cyclic.h"

#include <cstring>

#include "platform/portcls/dma_channel.h"

namespace plat {

namespace {

// A wave pin's streaming state; it is the service sink the miniport's service group serves.
class CWavePin : public IServiceSink, public CUnknown {
public:
    CWavePin() : CUnknown(nullptr) { KeInitializeSpinLock(&lock); }
    // Each pointer is tested because a pin whose creation failed is destroyed with some of them
    // still null.
    ~CWavePin() override {
        if (group)
            group->Release();
        if (dma)
            dma->Release();
        if (stream)
            stream->Release();
    }

    DECLARE_STD_UNKNOWN()

    void RequestService() override { Service(); }

    // Moves audio between the client and the cyclic buffer, up to where the device now is.
    void Service();
    // The transition into ACQUIRE from STOP: positions restart at the device's offset.
    void Restart();

    // The stream, channel and group come from the miniport's NewStream and are released in the
    // destructor. Only the group may be null on a working pin.
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    BOOLEAN capture = FALSE;
    // Guards client, state, the offsets and both totals. It is held while the client's callbacks
    // run, so a client must not call PcServicePin or PcAttachPinClient for the same pin from
    // inside one: a spin lock cannot be taken again by its holder.
    KSPIN_LOCK lock;
    // A plain pointer with no reference taken, so the client must outlive its attachment.
    IPinDataClient* client = nullptr;
    // The state Service goes by, written under the lock; pin->state is the one reported to
    // clients.
    KSSTATE state = KSSTATE_STOP;
    ULONG baseOffset = 0;  // buffer offset of stream byte 0
    ULONG lastOffset = 0;  // the device's offset at the last service
    ULONGLONG device = 0;  // stream bytes the device has played or recorded
    ULONGLONG moved = 0;   // stream bytes the client has given or taken
    // Where a render client writes before its bytes go into the cyclic buffer, and where a
    // capture client reads recorded bytes taken out of it: the client never touches the buffer
    // that the stream may be reading or writing on another thread.
    BYTE stage[4096];
};

NTSTATUS CWavePin::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

void CWavePin::Restart() {
    // An empty buffer or a failed position query falls back to offset 0, and testing the size
    // first keeps the modulo from dividing by zero.
    ULONG offset = 0;
    const ULONG size = dma->BufferSize();
    if (size && NT_SUCCESS(stream->GetPosition(&offset)))
        offset %= size;
    else
        offset = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    // Stream byte 0 is tied to the device's present offset, so the next Service counts only
    // movement from here on.
    baseOffset = lastOffset = offset;
    device = moved = 0;
    KeReleaseSpinLock(&lock, irql);
}

void CWavePin::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    const ULONG size = dma->BufferSize();
    auto* base = static_cast<BYTE*>(dma->SystemAddress());
    ULONG offset = 0;
    // Below PAUSE nothing moves. The test is made under the lock, so once a state change has
    // stored a lower state, no later service touches the buffer.
    if (state < KSSTATE_PAUSE || size == 0 || base == nullptr ||
        !NT_SUCCESS(stream->GetPosition(&offset))) {
        KeReleaseSpinLock(&lock, irql);
        return;
    }
    offset %= size;
    // Adding size before subtracting handles the wrap: with size 8192, lastOffset 8000 and offset
    // 100, the step is 8292 - 8000 = 292. The step is always below size, so the count holds only
    // if a service runs before the device completes a full turn.
    device += (offset + size - lastOffset) % size;
    lastOffset = offset;
    if (!capture) {
        // Also true on the first fill after a restart, when both totals are 0, so a client can get
        // this call before it has given anything.
        if (moved <= device && client)
            client->AllPlayed();
        if (moved < device)
            moved = device;  // the device ran dry: what it played is gone
        // Bytes given but not yet played must not be overwritten. With size 8192, device 3000 and
        // moved 9000, 6000 bytes are pending and 2192 are free. The step above keeps moved at or
        // past device, so the subtraction cannot wrap.
        ULONG room = ULONG(size - (moved - device));
        // Each pass stops at the end of the buffer or of stage, whichever is nearer. With size
        // 8192, all of it free and a write position of 6000, the chunks are 2192, then 4096 from
        // offset 0, then 1904.
        while (room > 0) {
            const ULONG at = ULONG((baseOffset + moved) % size);
            const ULONG span = room < size - at ? room : size - at;
            const ULONG chunk = span < sizeof(stage) ? span : ULONG(sizeof(stage));
            // The client writes into the pin's own block; the stream's copy puts it into the
            // cyclic buffer under the stream's lock, as the stream reads it.
            ULONG given = client ? client->RenderData(stage, chunk) : 0;
            // A larger count would make CopyTo read past stage and push moved beyond the free
            // room.
            if (given > chunk)
                given = chunk;
            if (given)
                dma->CopyTo(base + at, stage, given);
            moved += given;
            // A short answer ends the fill. With span 6000, chunk 4096 and given 1000, the 5000
            // bytes after the data are silenced. The silence is not counted in moved, so the next
            // data from the client overwrites it.
            if (given < chunk) {
                // Silence ahead of the device until the application catches up.
                stream->Silence(base + at + given, span - given);
                break;
            }
            room -= chunk;
        }
    } else {
        // Older bytes have been recorded over. With size 8192, device 10000 and moved 1000, moved
        // becomes 1808 and 808 bytes are dropped.
        if (device - moved > size)
            moved = device - size;  // the application fell a whole buffer behind
        ULONG available = ULONG(device - moved);
        while (available > 0) {
            const ULONG at = ULONG((baseOffset + moved) % size);
            const ULONG span = available < size - at ? available : size - at;
            const ULONG chunk = span < sizeof(stage) ? span : ULONG(sizeof(stage));
            // Taken out under the stream's lock, as the stream writes the buffer: the client
            // reads the pin's own block.
            if (client) {
                dma->CopyFrom(stage, base + at, chunk);
                client->CaptureData(stage, chunk);
            }
            // Advances even with no client attached, so recorded audio is discarded then rather
            // than kept for a later client.
            moved += chunk;
            available -= chunk;
        }
    }
    KeReleaseSpinLock(&lock, irql);
}

CWavePin* WavePinOf(CPortPin* pin) {
    return static_cast<CWavePin*>(pin->portData);
}

// Finds the wave pin behind a file object, or null if the file is not a pin or has no wave data.
// The kind test must come before the cast, and the cast adjusts no address, so the file context
// has to sit at the very start of CPortPin.
CPortPin* PinOfFile(PFILE_OBJECT file) {
    auto* context = file ? static_cast<CPortFileContext*>(file->FsContext) : nullptr;
    if (context == nullptr || context->kind != CPortFileContext::kPin)
        return nullptr;
    auto* pin = reinterpret_cast<CPortPin*>(context);
    return pin->portData ? pin : nullptr;
}

}  // namespace

NTSTATUS CPortWaveCyclic::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && (IsEqualGUID(id, IID_IPort) || IsEqualGUID(id, IID_IPortWaveCyclic))) {
        *out = static_cast<IPortWaveCyclic*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CPortCommon::NonDelegatingQueryInterface(id, out);
}

NTSTATUS CPortWaveCyclic::Init(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN miniport,
                               PUNKNOWN adapter, PRESOURCELIST resources) {
    return InitCommon(deviceObject, irp, miniport, adapter, resources);
}

NTSTATUS CPortWaveCyclic::BindMiniport(PUNKNOWN unknown, PUNKNOWN adapter, PRESOURCELIST resources,
                                       PMINIPORT* out) {
    return BindMiniportAs<IMiniportWaveCyclic>(unknown, IID_IMiniportWaveCyclic, adapter, resources,
                                               static_cast<IPortWaveCyclic*>(this), out);
}

NTSTATUS CPortWaveCyclic::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY property, ULONG length,
                                            PVOID buffer, PULONG result) {
    return GetDevicePropertyCommon(property, length, buffer, result);
}

NTSTATUS CPortWaveCyclic::NewRegistryKey(PREGISTRYKEY* out, PUNKNOWN outer, ULONG type,
                                         ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                         ULONG options, PULONG disposition) {
    return NewRegistryKeyCommon(out, outer, type, access, attributes, options, disposition);
}

// Passes the miniport's notification to the group, whose members are then asked for service; a
// null group is ignored.
void CPortWaveCyclic::Notify(PSERVICEGROUP group) {
    if (group)
        group->RequestService();
}

// Slave channels are made the same way as master ones: only the length and the outer object count,
// and the DMA index, demand mode and speed are ignored.
NTSTATUS CPortWaveCyclic::NewSlaveDmaChannel(PDMACHANNEL* out, PUNKNOWN outer, PRESOURCELIST, ULONG,
                                             ULONG maximumLength, BOOLEAN, ULONG) {
    return NewMasterDmaChannel(out, outer, nullptr, maximumLength, TRUE, FALSE, 0, 0);
}

NTSTATUS CPortWaveCyclic::NewMasterDmaChannel(PDMACHANNEL* out, PUNKNOWN outer, PRESOURCELIST,
                                              ULONG maximumLength, BOOLEAN, BOOLEAN, ULONG, ULONG) {
    if (out == nullptr || maximumLength == 0)
        return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    auto* channel = new (NonPagedPool, kPcTag) CDmaChannel(outer, maximumLength);
    if (channel == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The non-delegating count is the channel's own; a plain AddRef could go to the outer object
    // when one is given.
    channel->NonDelegatingAddRef();
    *out = channel;
    return STATUS_SUCCESS;
}

NTSTATUS CPortWaveCyclic::NewPinData(CPortPin* pin, BOOLEAN capture) {
    auto* miniport = static_cast<PMINIPORTWAVECYCLIC>(m_Miniport);
    auto* wave = new (NonPagedPool, kPcTag) CWavePin();
    if (wave == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // With this reference held, the single Release on the failure path destroys the pin and
    // whatever NewStream had already filled in.
    wave->AddRef();
    wave->capture = capture;
    NTSTATUS status = miniport->NewStream(&wave->stream, nullptr, NonPagedPool, pin->pinId, capture,
                                          pin->format, &wave->dma, &wave->group);
    if (NT_SUCCESS(status) && (wave->stream == nullptr || wave->dma == nullptr))
        status = STATUS_INVALID_DEVICE_STATE;  // a miniport that gave no stream or buffer
    // Joined only after the stream and buffer are known to exist, because a service request may
    // arrive at once and Service uses the channel before it looks at the state.
    if (NT_SUCCESS(status) && wave->group)
        status = wave->group->AddMember(wave);
    if (!NT_SUCCESS(status)) {
        wave->Release();
        return status;
    }
    // Set last, so PinOfFile does not find a pin that is only half built.
    pin->portData = wave;
    return STATUS_SUCCESS;
}

void CPortWaveCyclic::DeletePinData(CPortPin* pin) {
    CWavePin* wave = WavePinOf(pin);
    if (wave == nullptr)
        return;
    // A closing pin walks down to STOP as a client would. The service reads the state under the
    // pin's lock, so it is lowered under it, as a state request lowers it.
    while (wave->state > KSSTATE_STOP) {
        // A running pin passes through PAUSE and ACQUIRE to STOP, three SetState calls in all. The
        // walk goes on whatever the stream returns.
        const KSSTATE next = KSSTATE(wave->state - 1);
        wave->stream->SetState(next);
        KIRQL irql;
        KeAcquireSpinLock(&wave->lock, &irql);
        wave->state = next;
        KeReleaseSpinLock(&wave->lock, irql);
    }
    pin->state = KSSTATE_STOP;
    // The pin leaves the group before its reference is dropped, as a member can still be asked for
    // service.
    if (wave->group)
        wave->group->RemoveMember(wave);
    pin->portData = nullptr;
    wave->Release();
}

// The stream is returned without an added reference, so it is good only while the pin lives.
PUNKNOWN CPortWaveCyclic::PinStream(CPortPin* pin) {
    CWavePin* wave = WavePinOf(pin);
    return wave ? wave->stream : nullptr;
}

NTSTATUS CPortWaveCyclic::PinProperty(CPortPin* pin, const KSPROPERTY& property, PVOID value,
                                      ULONG valueSize, ULONG* written) {
    CWavePin* wave = WavePinOf(pin);
    if (wave == nullptr)
        return STATUS_NOT_FOUND;
    const ULONG verb = property.Flags;
    if (IsEqualGUID(property.Set, KSPROPSETID_Connection)) {
        if (property.Id == KSPROPERTY_CONNECTION_STATE) {
            // A zero-length buffer is a size query: it gets STATUS_BUFFER_OVERFLOW with the needed
            // size in written, while a buffer that is merely short gets STATUS_BUFFER_TOO_SMALL.
            if (verb == KSPROPERTY_TYPE_GET) {
                *written = sizeof(KSSTATE);
                if (valueSize < sizeof(KSSTATE))
                    return valueSize ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
                *static_cast<KSSTATE*>(value) = pin->state;
                return STATUS_SUCCESS;
            }
            if (verb != KSPROPERTY_TYPE_SET)
                return STATUS_INVALID_DEVICE_REQUEST;
            if (valueSize != sizeof(KSSTATE))
                return valueSize < sizeof(KSSTATE) ? STATUS_BUFFER_TOO_SMALL
                                                   : STATUS_INVALID_PARAMETER;
            // The client's number is checked before it becomes a state.
            ULONG number;
            std::memcpy(&number, value, sizeof(number));
            // The number is unsigned, so a negative value from the client shows up as a huge one
            // and is refused too.
            if (number > KSSTATE_RUN)
                return STATUS_INVALID_PARAMETER;
            const KSSTATE target = static_cast<KSSTATE>(number);
            // One step at a time, as the miniport expects.
            while (pin->state != target) {
                // A request for RUN from STOP goes through ACQUIRE, PAUSE and RUN. If the stream
                // refuses a step, the pin stays in the last state it reached.
                const KSSTATE next = KSSTATE(pin->state + (target > pin->state ? 1 : -1));
                const NTSTATUS status = wave->stream->SetState(next);
                if (!NT_SUCCESS(status))
                    return status;
                // Done while wave->state is still STOP, so no service can move the totals before
                // they are reset.
                if (pin->state == KSSTATE_STOP && next == KSSTATE_ACQUIRE)
                    wave->Restart();
                KIRQL irql;
                KeAcquireSpinLock(&wave->lock, &irql);
                wave->state = next;
                KeReleaseSpinLock(&wave->lock, irql);
                pin->state = next;
                // Has to follow the store of PAUSE above, since Service does nothing in a lower
                // state.
                if (next == KSSTATE_PAUSE && target == KSSTATE_RUN && !wave->capture)
                    wave->Service();  // fill the buffer before the device starts
            }
            *written = 0;
            return STATUS_SUCCESS;
        }
        if (property.Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
            if (verb == KSPROPERTY_TYPE_GET) {
                *written = pin->formatSize;
                if (valueSize < pin->formatSize)
                    return valueSize ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
                std::memcpy(value, pin->format, pin->formatSize);
                return STATUS_SUCCESS;
            }
            if (verb != KSPROPERTY_TYPE_SET)
                return STATUS_INVALID_DEVICE_REQUEST;
            // The size stated inside the format must equal the bytes supplied, so the later copy
            // and range checks work on one agreed length.
            if (valueSize < sizeof(KSDATAFORMAT) ||
                static_cast<KSDATAFORMAT*>(value)->FormatSize != valueSize)
                return STATUS_INVALID_PARAMETER;
            // Descriptors are stepped in bytes because a miniport may use entries larger than
            // PCPIN_DESCRIPTOR; a PinSize of 0 means the standard size.
            const PCPIN_DESCRIPTOR* p = reinterpret_cast<const PCPIN_DESCRIPTOR*>(
                reinterpret_cast<const BYTE*>(m_Descriptor->Pins) +
                size_t(m_Descriptor->PinSize ? m_Descriptor->PinSize : sizeof(PCPIN_DESCRIPTOR)) *
                    pin->pinId);
            bool matched = false;
            for (ULONG i = 0; i < p->KsPinDescriptor.DataRangesCount && !matched; i++)
                matched = FormatInRange(static_cast<KSDATAFORMAT*>(value), valueSize,
                                        p->KsPinDescriptor.DataRanges[i]);
            if (!matched)
                return STATUS_NO_MATCH;
            PKSDATAFORMAT copy = static_cast<PKSDATAFORMAT>(
                ExAllocatePoolWithTag(NonPagedPool, valueSize, kPcFileTag));
            if (copy == nullptr)
                return STATUS_INSUFFICIENT_RESOURCES;
            std::memcpy(copy, value, valueSize);
            // The stream is asked before the pin's old format is freed, so a refusal leaves the
            // pin as it was.
            const NTSTATUS status = wave->stream->SetFormat(copy);
            if (!NT_SUCCESS(status)) {
                ExFreePoolWithTag(copy, kPcFileTag);
                return status;
            }
            // The pin owns its format block, and the tag must match the one used to allocate it.
            ExFreePoolWithTag(pin->format, kPcFileTag);
            pin->format = copy;
            pin->formatSize = valueSize;
            *written = 0;
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_FOUND;
    }
    if (IsEqualGUID(property.Set, KSPROPSETID_Audio) && property.Id == KSPROPERTY_AUDIO_POSITION) {
        if (verb != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        wave->Service();  // the position a client reads is the device's latest
        KSAUDIO_POSITION position;
        KIRQL irql;
        KeAcquireSpinLock(&wave->lock, &irql);
        // Both totals are read under one hold of the lock so that they belong together. They count
        // bytes since the last restart and grow past the buffer size.
        position.PlayOffset = wave->device;
        position.WriteOffset = wave->moved;
        KeReleaseSpinLock(&wave->lock, irql);
        std::memcpy(value, &position, sizeof(position));
        *written = sizeof(position);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

// Replaces the pin's client; null detaches it. Callbacks run under the same lock, so when this
// returns the former client is not being called and will not be again.
NTSTATUS PcAttachPinClient(PFILE_OBJECT pinFile, IPinDataClient* client) {
    CPortPin* pin = PinOfFile(pinFile);
    if (pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    CWavePin* wave = WavePinOf(pin);
    KIRQL irql;
    KeAcquireSpinLock(&wave->lock, &irql);
    wave->client = client;
    KeReleaseSpinLock(&wave->lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS PcServicePin(PFILE_OBJECT pinFile) {
    CPortPin* pin = PinOfFile(pinFile);
    if (pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    WavePinOf(pin)->Service();
    return STATUS_SUCCESS;
}

// Lends out the stream with no added reference; null means the file is not a wave pin.
PMINIPORTWAVECYCLICSTREAM PcPinStream(PFILE_OBJECT pinFile) {
    CPortPin* pin = PinOfFile(pinFile);
    return pin ? WavePinOf(pin)->stream : nullptr;
}

}  // namespace plat
