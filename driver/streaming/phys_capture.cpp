/*
 * Moves recorded audio from a USB capture stream through a ring to the attached destinations, with
 * microphone processing on the way. Init comes first, then AttachDestination, which fixes the
 * format and the buffers, then StartDestination; the last detach gives the client and the buffers
 * back. ClientCallback fills the ring and moves the transfer position, while TimerDpc runs
 * Service, which asks DueTargetLocked how far to read and passes the bytes through DeliverSpan and
 * ProcessSpan. The destination mutex orders attaching, starting and stopping. The ring spin lock
 * guards the positions and the destination slots against the notifications and the timer.
 */
#include "driver/streaming/phys_capture.h"

#include <algorithm>
#include <cstring>

#include "driver/device/endpoint_kinds.h"
#include "driver/streaming/engine_lock_hold.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug.h"

namespace {

// How long the upstream walk from a selector input may be: the graph comes from the device's
// descriptors, and a loop among them must not hold the walk.
constexpr ULONG kMaxChainLength = 64;

// An extensible format keeps its real tag in the low 16 bits of the subformat GUID, so both
// layouts are reduced to one tag. The test is on the container size: 24 valid bits in a 32-bit
// container fail it.
bool IsPcm16(const WAVEFORMATEXTENSIBLE& Format) {
    const USHORT tag = Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                           ? USHORT(Format.SubFormat.Data1 & 0xFFFF)
                           : Format.Format.wFormatTag;
    return tag == WAVE_FORMAT_PCM && Format.Format.wBitsPerSample == 16;
}

// A link format the microphone processing takes as it is (once mono is duplicated).
bool IsWorkFormat(const WAVEFORMATEXTENSIBLE& Format) {
    // The channel count is not looked at here; AttachDestination checks separately for one or two
    // channels.
    return IsPcm16(Format) &&
           (Format.Format.nSamplesPerSec == 48000 || Format.Format.nSamplesPerSec == 44100);
}

// The link's format with two channels: what mono spans become once duplicated.
WAVEFORMATEXTENSIBLE AsStereo(const WAVEFORMATEXTENSIBLE& Format) {
    WAVEFORMATEXTENSIBLE stereo = Format;
    // The sample size comes from the block alignment, not the bit count, so container padding is
    // kept. Mono with 4-byte samples at 48000 Hz gives a block of 8 and 384000 bytes per second.
    // Zero channels give a size of 0 instead of a division by zero.
    const USHORT sample =
        Format.Format.nChannels ? Format.Format.nBlockAlign / Format.Format.nChannels : 0;
    stereo.Format.nChannels = 2;
    stereo.Format.nBlockAlign = USHORT(sample * 2);
    stereo.Format.nAvgBytesPerSec = stereo.Format.nBlockAlign * Format.Format.nSamplesPerSec;
    // A plain format has no channel mask; in an extensible one the copied mono mask would no
    // longer match two channels.
    if (stereo.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE)
        stereo.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
    return stereo;
}

}  // namespace

CPhysCapture::CPhysCapture(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint)
    : CPhysLink(Miniport, Hal, Endpoint, &CPhysCapture::TimerDpc, &CPhysCapture::ClientCallback,
                this, PHYS_CAPTURE_BUFFER_TAG) {}

CPhysCapture::~CPhysCapture() {
    // No device notification may reach a link being taken apart.
    if (m_HalRegistration && m_Hal)
        m_Hal->UnregisterCallback(m_HalRegistration);
    m_HalRegistration = nullptr;
    // A destination never stopped leaves the timer set.
    CancelTimerForGood();
    // This is the reference Init got from QueryInterface.
    if (m_Selector) {
        m_Selector->Release();
        m_Selector = nullptr;
    }
    ReleaseCaptureEffects();
    if (m_WorkBuffer)
        ExFreePoolWithTag(m_WorkBuffer, PHYS_CAPTURE_SRC_TAG);
    m_WorkBuffer = nullptr;
    // Either pointer may still be null after an Init that ran out of memory; delete accepts that.
    delete m_InputConverter;
    delete m_OutputConverter;
    m_InputConverter = m_OutputConverter = nullptr;
    // Covers a link that goes while a destination is still attached, since the last detach already
    // clears the handle. The handle is dropped even if the stream can no longer be reached.
    if (m_ClientHandle) {
        if (IUsbAudioStream* stream = QueryStream()) {
            stream->UnregisterClient(m_ClientHandle);
            stream->Release();
        }
        m_ClientHandle = nullptr;
        m_ClientRecord = nullptr;
    }
}

NTSTATUS CPhysCapture::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // Both interfaces derive from IUnknown, so the class holds two of them. IUnknown is answered
    // through IPhysCapture each time, which keeps the object's identity pointer the same for every
    // caller.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPhysCapture))
        *Interface = static_cast<IPhysCapture*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPhysCaptureControl))
        *Interface = static_cast<IPhysCaptureControl*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The caller owns this reference and has to release it.
    AddRef();
    return STATUS_SUCCESS;
}

WAVEFORMATEXTENSIBLE CPhysCapture::WorkFormatFor(const WAVEFORMATEXTENSIBLE& Format) {
    WAVEFORMATEXTENSIBLE work = Format;
    const ULONG rate = Format.Format.nSamplesPerSec;
    work.Format.wBitsPerSample = 16;
    // Only whole multiples of 44100 go to 44.1 kHz: 88200 does, while 96000 leaves 7800 and goes
    // to 48 kHz, as does 22050, which leaves itself. A rate of 0 would also divide evenly, so it
    // is excluded first and gets 48 kHz.
    work.Format.nSamplesPerSec = rate && rate % 44100 == 0 ? 44100 : 48000;
    // Two bytes per sample: stereo at 48 kHz gives a block of 4 and 192000 bytes per second.
    work.Format.nBlockAlign = USHORT(Format.Format.nChannels * 2);
    work.Format.nAvgBytesPerSec = work.Format.nBlockAlign * work.Format.nSamplesPerSec;
    // The valid bits must shrink with the container, or a 24-bit source would claim more valid
    // bits than the 16 it now has. A plain format carries its sample type in the tag instead, so
    // the tag is replaced there.
    if (work.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        work.Samples.wValidBitsPerSample = 16;
        work.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    } else {
        work.Format.wFormatTag = WAVE_FORMAT_PCM;
    }
    return work;
}

ULONG CPhysCapture::GetDestinationCount() const {
    ULONG count = 0;
    for (ICaptureDestination* destination : m_Destinations)
        count += destination ? 1 : 0;
    return count;
}

// ---------------------------------------------------------------------------------------------
// Initialisation: converters, selector, microphone input.

NTSTATUS CPhysCapture::Init() {
    if (!m_Endpoint || !m_Hal)
        return STATUS_INVALID_PARAMETER;
    // The converter pointer doubles as the mark that Init has run, so a repeat is also refused
    // after a first call that failed later on.
    if (m_InputConverter)
        return STATUS_INVALID_DEVICE_STATE;  // initialised once
    m_InputConverter = new (NonPagedPool, PHYS_CAPTURE_SRC_TAG) CDspInterleaveSrc;
    m_OutputConverter = new (NonPagedPool, PHYS_CAPTURE_SRC_TAG) CDspInterleaveSrc;
    m_WorkBuffer = static_cast<SHORT*>(
        ExAllocatePoolWithTag(NonPagedPool, kWorkBufferBytes, PHYS_CAPTURE_SRC_TAG));
    // The order of the tests matters: neither converter is initialised unless all three
    // allocations succeeded. Nothing is freed on failure, because the destructor releases whatever
    // was obtained.
    if (!m_InputConverter || !m_OutputConverter || !m_WorkBuffer || !m_InputConverter->Init() ||
        !m_OutputConverter->Init())
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(m_WorkBuffer, kWorkBufferBytes);
    const NTSTATUS effects = CreateCaptureEffects();
    if (!NT_SUCCESS(effects) && effects != STATUS_DEVICE_POWER_FAILURE)
        return effects;

    const ULONG count = m_Endpoint->GetElementCount();
    // The first selector found ends the search. GetElement's pointers are not released here; the
    // reference kept is the one from QueryInterface.
    for (ULONG i = 0; i < count && !m_Selector; ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(m_Endpoint->GetElement(i, &element)) || !element ||
            element->GetType() != kNodeSelector)
            continue;
        PVOID face = nullptr;
        const NTSTATUS status = element->QueryInterface(IID_ISelectorNode, &face);
        // A success without a pointer is turned into a failure, so Init cannot report success with
        // a selector it could not use.
        if (!NT_SUCCESS(status) || !face)
            return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        m_Selector = static_cast<ISelectorNode*>(face);
    }
    // Both lookups read m_Selector, so they come after the search, and they come before the
    // callback is registered.
    m_MicrophoneInput = FindMicrophoneInput();
    m_CurrentInput = SelectedInput();
    // The caller sees a failure status, yet the link stays usable: AttachDestination asks for the
    // converter, not for the registration.
    if (effects == STATUS_DEVICE_POWER_FAILURE)
        return effects;
    return m_Hal->RegisterCallback(&CPhysCapture::AudioHalCallback, this, &m_HalRegistration);
}

ITopologyElement* CPhysCapture::FindElement(ULONG Id) {
    const ULONG count = m_Endpoint->GetElementCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopologyElement* element = nullptr;
        if (NT_SUCCESS(m_Endpoint->GetElement(i, &element)) && element && element->GetId() == Id)
            return element;
    }
    return nullptr;
}

// Follows each selector input upstream and returns the first one that ends at a microphone
// terminal. Inputs count from 1, so 0 stands for no microphone input. Without a selector this and
// SelectedInput both give 1, so the input comparison in Service holds and the other two conditions
// decide.
ULONG CPhysCapture::FindMicrophoneInput() {
    if (!m_Selector)
        return kDefaultInput;
    PVOID face = nullptr;
    if (!NT_SUCCESS(m_Selector->QueryInterface(IID_ITopologyElement, &face)) || !face)
        return 0;
    auto* selector = static_cast<ITopologyElement*>(face);
    ULONG sources[32] = {};
    // Capacity on the way in, number of ids on the way out; the walk below uses GetSourceIds the
    // same way with a capacity of one.
    ULONG count = 32;
    if (!NT_SUCCESS(selector->GetSourceIds(&count, sources)))
        count = 0;
    selector->Release();
    for (ULONG input = 1; input <= count; ++input) {
        ITopologyElement* element = FindElement(sources[input - 1]);
        ULONG kind = ULONG(-1);
        for (ULONG step = 0; element && step < kMaxChainLength; ++step) {
            const ULONG type = element->GetType();
            if (type == kNodeInputTerminal) {
                PVOID terminal = nullptr;
                if (NT_SUCCESS(element->QueryInterface(IID_ITerminal, &terminal)) && terminal) {
                    static_cast<ITerminal*>(terminal)->GetEndpointKind(&kind);
                    static_cast<ITerminal*>(terminal)->Release();
                }
                break;
            }
            // A sum has several sources, but the walk follows just the first. Going on past it
            // could take a mix for a microphone, so the walk ends here.
            if (type == kNodeSum) {
                kind = kKindStereoMix;
                break;
            }
            ULONG next = 0;
            ULONG one = 1;
            if (!NT_SUCCESS(element->GetSourceIds(&one, &next)) || one == 0)
                break;
            element = FindElement(next);
        }
        if (kind == kKindMicrophone || kind == kKindFrontMicrophone)
            return input;
    }
    return 0;
}

// Service calls this with the ring lock held, so the selector's GetSource also runs at
// DISPATCH_LEVEL and must not wait. After a failure the default is set again, because the call may
// have changed the variable.
ULONG CPhysCapture::SelectedInput() {
    ULONG input = kDefaultInput;
    if (m_Selector && !NT_SUCCESS(m_Selector->GetSource(&input)))
        input = kDefaultInput;
    return input;
}

bool CPhysCapture::SetWorkConverters() {
    // The microphone processing takes 16-bit stereo; a mono link's spans are duplicated before
    // the input converter and the left channel taken after the output converter, so both
    // converters work on the stereo form of the link's format.
    const WAVEFORMATEXTENSIBLE link =
        m_Format.Format.nChannels == 1 ? AsStereo(m_Format) : m_Format;
    // More than two channels cannot be brought to the stereo form, so such a link stays without
    // converters.
    if (link.Format.nChannels != 2)
        return false;
    const WAVEFORMATEXTENSIBLE work = WorkFormatFor(link);
    // The second converter is the mirror of the first. If either refuses, m_ConvertersReady
    // becomes false and neither is used.
    return m_InputConverter->SetFormat(&link, &work) && m_OutputConverter->SetFormat(&work, &link);
}

// ---------------------------------------------------------------------------------------------
// Destinations.

LONG CPhysCapture::FindSlot(ICaptureDestination* Destination) const {
    // Empty slots are null, so without the check on the argument a null destination would match
    // the first free slot. The index returned is also the destination's bit in m_RunningMask.
    for (ULONG i = 0; i < kMaxDestinations; ++i)
        if (Destination && m_Destinations[i] == Destination)
            return LONG(i);
    return -1;
}

void CPhysCapture::ResetPositionsLocked() {
    // With equal positions and no last advance, DueTargetLocked returns 0 and Service has nothing
    // to deliver until a transfer completes.
    m_WritePosition = m_ReadPosition = m_TransferPosition = m_LastAdvance = 0;
}

NTSTATUS CPhysCapture::AttachDestination(ICaptureDestination* Destination, PWAVEFORMATEX Format) {
    // A converter is present only after Init, so this also refuses a link that was not
    // initialised.
    if (!Destination || !Format || !m_Endpoint || !m_InputConverter)
        return STATUS_INVALID_PARAMETER;
    KernelMutexHold hold(m_DestinationLock);
    if (FindSlot(Destination) >= 0)
        return STATUS_INVALID_PARAMETER;  // attached already
    LONG slot = -1;
    for (ULONG i = 0; i < kMaxDestinations && slot < 0; ++i)
        if (!m_Destinations[i])
            slot = LONG(i);
    if (slot < 0)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Accepted into a local first: m_Format is what a running link reads its spans with, so it
    // must not change for a destination that is then turned away.
    WAVEFORMATEXTENSIBLE accepted;
    NTSTATUS status = AcceptFormat(Format, &accepted);
    if (!NT_SUCCESS(status))
        return status;

    if (m_ClientHandle) {
        // Destinations share the link's one client and ring: another may join in the same
        // format, but nothing may replace buffers an attached destination is being fed from.
        const WAVEFORMATEX& now = m_Format.Format;
        const WAVEFORMATEX& asked = *Format;
        if (asked.nSamplesPerSec != now.nSamplesPerSec || asked.nChannels != now.nChannels ||
            asked.wBitsPerSample != now.wBitsPerSample || asked.nBlockAlign != now.nBlockAlign)
            return STATUS_INVALID_DEVICE_STATE;
        KIRQL irql;
        // DeliverSpan walks the slots under the ring lock and without the mutex, so a slot is
        // filled under that lock as well.
        KeAcquireSpinLock(&m_RingLock, &irql);
        m_Destinations[slot] = Destination;
        KeReleaseSpinLock(&m_RingLock, irql);
        return STATUS_SUCCESS;
    }

    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    m_Format = accepted;
    const ULONG ringSize = RingSizeFor(m_Format.Format);
    // ProcessSpan writes each mono sample twice, so a span needs twice its ring bytes in staging:
    // a 9600-byte mono span becomes 19200.
    status =
        PrepareBuffers(stream, ringSize, m_Format.Format.nChannels == 1 ? ringSize * 2 : ringSize);
    if (NT_SUCCESS(status)) {
        KIRQL irql;
        KeAcquireSpinLock(&m_RingLock, &irql);
        m_Destinations[slot] = Destination;
        KeReleaseSpinLock(&m_RingLock, irql);
        m_ConvertersReady = SetWorkConverters();
        // A 48 kHz 16-bit stereo link qualifies without converters, a 96 kHz 24-bit one needs
        // them, and a six-channel one never qualifies, because ProcessSpan handles one or two
        // channels.
        m_ProcessingPossible = (m_Format.Format.nChannels == 1 || m_Format.Format.nChannels == 2) &&
                               (IsWorkFormat(m_Format) || m_ConvertersReady);
    } else {
        FreeBuffers();
    }
    stream->Release();
    return status;
}

NTSTATUS CPhysCapture::DetachDestination(ICaptureDestination* Destination) {
    KernelMutexHold hold(m_DestinationLock);
    bool found = false;
    for (ULONG i = 0; i < kMaxDestinations; ++i) {
        if (!Destination || m_Destinations[i] != Destination)
            continue;
        // Has to come before the slot is emptied, since StopDestination finds its running bit
        // through the slot. It takes the mutex a second time, which the holder may do.
        StopDestination(Destination);
        // Emptied under the ring lock: a service delivering right now finishes with the
        // destination before the slot lets go of it.
        KIRQL irql;
        KeAcquireSpinLock(&m_RingLock, &irql);
        m_Destinations[i] = nullptr;
        KeReleaseSpinLock(&m_RingLock, irql);
        found = true;
    }
    if (!found)
        return STATUS_UNSUCCESSFUL;
    // The others still share the client and the ring, so both stay until the last destination
    // leaves.
    if (GetDestinationCount() != 0)
        return STATUS_SUCCESS;
    // The client goes before the buffers, because its notifications copy into the ring. Clearing
    // the record then makes ClientCallback return at once.
    if (m_ClientHandle) {
        if (IUsbAudioStream* stream = QueryStream()) {
            stream->UnregisterClient(m_ClientHandle);
            stream->Release();
        }
    }
    m_ClientHandle = nullptr;
    m_ClientRecord = nullptr;
    FreeBuffers();
    return STATUS_SUCCESS;
}

NTSTATUS CPhysCapture::BroadcastToDestinations(ULONG) {
    KernelMutexHold hold(m_DestinationLock);
    if (!IsStreaming())
        return STATUS_SUCCESS;
    // A destination re-attaches itself, which may change the slots: the list is taken first.
    ICaptureDestination* destinations[kMaxDestinations];
    std::memcpy(destinations, m_Destinations, sizeof(destinations));
    // An earlier FormatChange may have detached a destination further down the copy. Looking the
    // slot up again avoids calling one that has left and may no longer exist.
    for (ICaptureDestination* destination : destinations)
        if (destination && FindSlot(destination) >= 0)
            destination->FormatChange();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping.

NTSTATUS CPhysCapture::StartDestination(ICaptureDestination* Destination) {
    KernelMutexHold hold(m_DestinationLock);
    const LONG slot = FindSlot(Destination);
    if (slot < 0)
        return STATUS_INVALID_PARAMETER;
    // One bit per slot: slot 2 sets 4. The first running destination starts the stream, and later
    // ones just add their bit. A failed start takes the bit back, so the next attempt tries the
    // stream again.
    m_RunningMask |= 1u << slot;
    NTSTATUS status = STATUS_SUCCESS;
    if (!IsStreaming() && m_RunningMask) {
        status = StartStreaming();
        // Set after the start has succeeded; until then TimerDpc sees the link as not streaming
        // and skips the service.
        if (NT_SUCCESS(status))
            InterlockedExchange(&m_Streaming, 1);
        else
            m_RunningMask &= ~(1u << slot);
    }
    return status;
}

NTSTATUS CPhysCapture::StopDestination(ICaptureDestination* Destination) {
    KernelMutexHold hold(m_DestinationLock);
    const LONG slot = FindSlot(Destination);
    if (slot < 0)
        return STATUS_INVALID_PARAMETER;
    // With slots 0 and 2 running the mask is 5; stopping slot 0 leaves 4 and the stream runs on,
    // stopping slot 2 leaves 0 and ends it. If the stop fails the link still counts as streaming,
    // so another StopDestination tries again.
    m_RunningMask &= ~(1u << slot);
    NTSTATUS status = STATUS_SUCCESS;
    if (IsStreaming() && !m_RunningMask) {
        status = StopStreaming();
        if (NT_SUCCESS(status))
            InterlockedExchange(&m_Streaming, 0);
    }
    return status;
}

NTSTATUS CPhysCapture::StartStreaming() {
    m_CurrentInput = SelectedInput();
    // Samples left in the converters belong to the previous run and must not open the new
    // recording.
    if (m_ConvertersReady) {
        m_InputConverter->Reset();
        m_OutputConverter->Reset();
    }
    const NTSTATUS status = StartClient(true);
    if (!NT_SUCCESS(status) && !m_ClientRecord) {
        // The registration is given up; the link runs again once a destination attaches anew.
        m_ClientHandle = nullptr;
    } else if (NT_SUCCESS(status)) {
        KIRQL irql;
        KeAcquireSpinLock(&m_RingLock, &irql);
        // The pacing clock starts now; otherwise the first service would measure from a completion
        // of an earlier run.
        m_CompletionTime = KeQueryInterruptTime();
        KeReleaseSpinLock(&m_RingLock, irql);
    }
    return status;
}

NTSTATUS CPhysCapture::StopStreaming() {
    // A service already queued finishes before the destinations may go.
    return StopClient(true);
}

NTSTATUS CPhysCapture::OnDeviceStateChange(ULONG State) {
    KernelMutexHold hold(m_DestinationLock);
    // The mutex keeps a start or stop from crossing the power change. An idle link ignores the
    // state and still reports success.
    if (IsStreaming())
        ChangePowerState(State);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// The USB stream's notifications.

VOID CPhysCapture::ClientCallback(PVOID Context, PVOID Argument1, PVOID) {
    auto* link = static_cast<CPhysCapture*>(Context);
    const auto* n = static_cast<const CyclicControlNotification*>(Argument1);
    // Until the link has a client record there is nothing to compare a notification with, so it is
    // dropped.
    if (!link || !n || !link->m_ClientRecord || !n->Client)
        return;
    const WAVEFORMATEX& active = n->Client->Format.Format;
    // Ownership is decided by the record itself, not by the format: another client may well use
    // the same format.
    const bool own = n->Client == link->m_ClientRecord;
    KIRQL irql;
    switch (n->Kind) {
        case kNotifyTransferDone:
            if (!link->m_ClientRecord->Started)
                return;
            KeAcquireSpinLock(&link->m_RingLock, &irql);
            link->OnTransferComplete(n->Payload.Value.Low, active, own);
            KeReleaseSpinLock(&link->m_RingLock, irql);
            return;
        case kNotifyClientChange:
            // A restart (first start, hand-over, recovery): what the ring holds is gone with the
            // old transfers, and delivery starts again with the new ones.
            link->OnClientChange(*n);
            return;
        case kNotifyCaptureData:
            // Only the link's own client's bytes are its format; another client's transfers
            // become silence of their duration when they complete.
            if (!link->m_ClientRecord->Started || !own || !n->Payload.Buffer)
                return;
            KeAcquireSpinLock(&link->m_RingLock, &irql);
            // Data as long as the ring is dropped, because it would bring the write position back
            // to where it started and look like no data. With a ring size of 0 no length passes,
            // so the modulo in OnCaptureData never divides by zero.
            if (n->Bytes < link->m_RingSize)
                link->OnCaptureData(n->Payload.Buffer, n->Bytes);
            KeReleaseSpinLock(&link->m_RingLock, irql);
            return;
        default:
            return;
    }
}

void CPhysCapture::OnTransferComplete(ULONG Bytes, const WAVEFORMATEX& Active, bool Own) {
    if (!m_RingSize || !m_Ring)
        return;
    // Equal byte rates mean equal durations for equal byte counts, so no conversion is needed.
    const bool sameRate = Active.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec;
    ULONG advance = sameRate ? Bytes : m_Crossing.ToLinkBytes(Bytes);
    // The link's own bytes were already copied by OnCaptureData, so for them just the transfer
    // position moves. For another client nothing was copied, and the write position has to advance
    // here.
    if (!Own) {
        // Whole frames of silence where the other client's audio went.
        const ULONG align = m_Format.Format.nBlockAlign;
        // Capped one frame short of the ring, since a full turn would leave the position
        // unchanged, then cut to whole frames: with 4-byte frames, 963 becomes 960.
        advance = std::min(advance, m_RingSize - align) / align * align;
        for (ULONG done = 0; done < advance;) {
            // Splits at the ring's end: in a ring of 1000 with the position at 900, 240 bytes are
            // cleared as 100 and then 140 from the start.
            const ULONG piece = std::min(advance - done, m_RingSize - m_WritePosition);
            RtlZeroMemory(m_Ring + m_WritePosition, piece);
            m_WritePosition = (m_WritePosition + piece) % m_RingSize;
            done += piece;
        }
    }
    // The advance and the completion time belong together: DueTargetLocked uses them to release
    // this transfer bit by bit.
    m_LastAdvance = advance;
    m_TransferPosition = ULONG((ULONGLONG(m_TransferPosition) + advance) % m_RingSize);
    m_CompletionTime = KeQueryInterruptTime();
}

void CPhysCapture::OnCaptureData(const UCHAR* Buffer, ULONG Count) {
    CopyIntoRing(m_Ring, m_RingSize, m_WritePosition, Buffer, Count);
    // The transfer position stays where it is: captured bytes become deliverable when their
    // transfer is reported done.
    m_WritePosition = (m_WritePosition + Count) % m_RingSize;
}

// ---------------------------------------------------------------------------------------------
// The 2 ms service.

VOID CPhysCapture::TimerDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* link = static_cast<CPhysCapture*>(Context);
    if (link && link->IsStreaming())
        link->Service();
}

// Returns the ring position up to which Service may deliver. At 192000 bytes per second, 3 ms
// after a transfer of 1920 bytes, elapsed is 30 and due is 576; 1344 bytes are held back, so the
// target lies 1344 behind the transfer position.
ULONG CPhysCapture::DueTargetLocked() const {
    // The part of the last transfer the clock has not reached yet is held back. 64-bit, so a
    // long stall cannot wrap the product below the cap.
    const ULONGLONG elapsed = (KeQueryInterruptTime() - m_CompletionTime) / 1000;  // 100 us
    const ULONGLONG due = elapsed * m_Format.Format.nAvgBytesPerSec / 10000;
    const ULONG e = ULONG(std::min<ULONGLONG>(due, m_LastAdvance));
    const ULONG align = m_Format.Format.nBlockAlign;
    // Rounded down to whole frames, so the target never splits a frame the transfer position does
    // not split.
    const ULONG held = (m_LastAdvance - e) / align * align;
    // The ring size is added before subtracting, so the unsigned result cannot go below zero:
    // position 100 with 400 held in a ring of 1000 gives 700.
    return ULONG((ULONGLONG(m_TransferPosition) + m_RingSize - held % m_RingSize) % m_RingSize);
}

NTSTATUS CPhysCapture::Service() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (!m_Ring || !m_RingSize) {
        KeReleaseSpinLock(&m_RingLock, irql);
        return STATUS_SUCCESS;
    }
    const ULONG target = DueTargetLocked();
    const ULONG input = SelectedInput();
    // What the converters still hold came from the old input and must not run into the new one.
    if (input != m_CurrentInput) {
        m_CurrentInput = input;
        if (m_ConvertersReady) {
            m_InputConverter->Reset();
            m_OutputConverter->Reset();
        }
    }
    // Formats the work converters cannot carry pass through unprocessed.
    const bool active =
        m_CurrentInput == m_MicrophoneInput && m_ProcessingPossible && HasMicrophoneProcessing();
    const ULONG read = m_ReadPosition;
    m_ReadPosition = target;
    // Equal positions mean nothing is due.
    if (read < target) {
        DeliverSpan(read, target - read, active);
    } else if (read > target) {
        // The due part wraps, so the ring's tail goes out before its start to keep the audio in
        // order: read 900 and target 140 in a ring of 1000 give spans of 100 and 140.
        DeliverSpan(read, m_RingSize - read, active);
        DeliverSpan(0, target, active);
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}

void CPhysCapture::DeliverSpan(ULONG Start, ULONG Bytes, bool MicrophoneActive) {
    if (!Bytes)
        return;
    const ULONG align = m_Format.Format.nBlockAlign;
    // The processing runs once, in the ring itself, before the loop, so each destination receives
    // the same result.
    if (MicrophoneActive && align && Bytes >= align)
        ProcessSpan(m_Ring + Start, Bytes / align);
    for (ICaptureDestination* destination : m_Destinations)
        if (destination)
            destination->WriteCaptureData(m_Ring + Start, Bytes);
}

void CPhysCapture::ProcessSpan(PUCHAR Span, ULONG Frames) {
    const WAVEFORMATEX& f = m_Format.Format;
    const ULONG channels = f.nChannels;
    // Stored bytes per sample, padding included, because the copies below move whole containers.
    const ULONG sample = f.nBlockAlign / channels;
    // The span in stereo form in the staging buffer (a mono sample twice).
    const ULONG stereoBytes = Frames * sample * 2;
    // A span too large for staging is left as captured, and DeliverSpan still hands it out.
    if (stereoBytes > m_StagingSize)
        return;
    if (channels == 1) {
        for (ULONG i = 0; i < Frames; ++i) {
            std::memcpy(m_Staging + i * sample * 2, Span + i * sample, sample);
            std::memcpy(m_Staging + i * sample * 2 + sample, Span + i * sample, sample);
        }
    } else {
        std::memcpy(m_Staging, Span, stereoBytes);
    }

    // Stays at the span's frame count in the work format; otherwise it tells the output converter
    // how much room there is and comes back as what it wrote.
    ULONG produced = Frames;
    if (IsWorkFormat(m_Format)) {
        ProcessMicrophone(reinterpret_cast<SHORT*>(m_Staging), Frames);
    } else {
        // Ten milliseconds in the link's rate: 960 frames at 96 kHz, which become 480 at 48 kHz
        // and just fill the work buffer. A longer span would not fit, so it is counted and left as
        // captured.
        const ULONG limit = f.nSamplesPerSec / 100;
        if (Frames > limit) {
            DbgPrint("CPhysCapture::Service samps(%d) > 10ms(%d)\n", Frames, limit);
            ++m_UnprocessedSpans;
            return;
        }
        ULONG taken = Frames;
        ULONG work = kWorkFrames;
        m_InputConverter->Process(m_Staging, &taken, reinterpret_cast<BYTE*>(m_WorkBuffer), &work);
        ProcessMicrophone(m_WorkBuffer, work);
        // No more comes back than the span holds; the rest waits in the converter for the next
        // span, and a span that comes back short at the start keeps its captured tail.
        ULONG back = work;
        m_OutputConverter->Process(reinterpret_cast<const BYTE*>(m_WorkBuffer), &back, m_Staging,
                                   &produced);
    }

    // Both channels began as the same sample, and the left one goes back. Writing into the span
    // changes the ring, which is what the destinations then read.
    if (channels == 1) {
        for (ULONG i = 0; i < produced; ++i)
            std::memcpy(Span + i * sample, m_Staging + i * sample * 2, sample);
    } else {
        std::memcpy(Span, m_Staging, produced * sample * 2);
    }
}
