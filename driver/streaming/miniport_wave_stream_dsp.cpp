/*
 * Plays one application stream through the effects engine, using a software cyclic buffer that the
 * port fills and the engine drains. Init takes the miniport reference, allocates the buffer and
 * counts the stream in; the first run, or a first rate change, creates the sound buffer, through
 * which the engine then calls ReadData. Volume, level and scale are kept per channel and turned
 * into linear gains whenever one is written or a sound buffer appears. Two locks divide the work:
 * the miniport's engine lock covers calls into the sound buffer, while m_Lock covers the buffer
 * size and read offset shared with the port.
 */
#include "driver/streaming/miniport_wave_stream_dsp.h"

#include <algorithm>
#include <cstring>

#include "driver/device/attenuation_to_linear_gain.h"
#include "driver/streaming/content_forwarding.h"
#include "driver/streaming/engine_lock_hold.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/usb_audio_stream_interface.h"

namespace {

// The two verbs the volume, level and rate requests accept here; another value gets
// STATUS_INVALID_PARAMETER.
constexpr ULONG kVerbGet = 1;
constexpr ULONG kVerbSet = 2;

}  // namespace

CMiniportWaveStreamDsp::CMiniportWaveStreamDsp(PUNKNOWN OuterUnknown)
    : CMiniportWaveStream(OuterUnknown, WAVE_STREAM_DSP_BUFFER_TAG) {
    // The header zero-fills the scales, and UpdateGainsLocked turns a zero scale into a gain of 0,
    // so they must start at unity for the stream to be heard.
    for (LONGLONG& scale : m_Scale)
        scale = kUnityScale;
}

CMiniportWaveStreamDsp::~CMiniportWaveStreamDsp() {
    if (m_Miniport) {
        // The sound buffer goes before the cyclic buffer it reads, and both under the engine
        // lock, so no render period can pull from memory that is gone.
        EngineLockHold hold(m_Miniport->GetEngineLock());
        if (m_SoundBuffer) {
            m_SoundBuffer->Stop();
            m_SoundBuffer->Release();
            m_SoundBuffer = nullptr;
        }
        if (m_Sink) {
            m_Sink->Release();
            m_Sink = nullptr;
        }
        // The two counted flags record how far Init got, so a stream whose Init failed halfway
        // does not take back a count it never added.
        if (m_CountedDsp)
            m_Miniport->RemoveDspStreamLocked();
    }
    FreeBuffer();
    if (m_Miniport) {
        if (m_CountedOpen)
            m_Miniport->CountStreamOut();
        // The miniport reference goes last because the engine lock and both counters used above
        // belong to the miniport.
        m_Miniport->Release();
        m_Miniport = nullptr;
    }
}

// Answers for the two faces this class adds and leaves the rest to the base class. The casts
// matter: each interface base has its own vtable pointer, so a plain this would hand out the wrong
// one. AddRef here counts only the faces given out by this method.
NTSTATUS CMiniportWaveStreamDsp::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IWaveStreamVolume))
        *Interface = static_cast<IWaveStreamVolume*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IWaveStream3D))
        *Interface = static_cast<IWaveStream3D*>(this);
    else
        return CMiniportWaveStream::NonDelegatingQueryInterface(InterfaceId, Interface);
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamDsp::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return ForwardContentId(m_Miniport ? m_Miniport->GetEndpoint() : nullptr, ContentId, DrmRights);
}

NTSTATUS CMiniportWaveStreamDsp::Init(CKernelLibWaveCyclic* Miniport, PKSDATAFORMAT DataFormat) {
    if (!Miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    Miniport->AddRef();
    m_Miniport = Miniport;
    m_State = KSSTATE_STOP;
    m_EngineFrequency = 0;
    m_3DFlag = 0;
    m_GainFloor = 0;
    m_GainCeiling = 65535;
    for (LONGLONG& scale : m_Scale)
        scale = kUnityScale;

    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = Miniport->ValidateFormat(DataFormat, &wave);
    if (NT_SUCCESS(status)) {
        m_Format = CopyFormat(wave);
        // A twentieth of a second of audio: 48 kHz stereo at 16 bits is 192000 bytes per second,
        // which gives 9600 bytes.
        status = AllocateBuffer(m_Format.Format.nAvgBytesPerSec / 20, nullptr);
    }
    if (NT_SUCCESS(status)) {
        EngineLockHold hold(Miniport->GetEngineLock());
        status = Miniport->AddDspStreamLocked();
        m_CountedDsp = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        Miniport->CountStreamIn();
        m_CountedOpen = true;
    }
    // A failed stream is released by its creator; the destructor gives back what it holds.
    return status;
}

// ---------------------------------------------------------------------------------------------
// IMiniportWaveCyclicStream.

NTSTATUS CMiniportWaveStreamDsp::SetFormat(PKSDATAFORMAT DataFormat) {
    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = CheckFormatChange(m_Miniport, DataFormat, &wave);
    // A failed check and a format that already plays as the current one both leave here; in the
    // second case status is still a success and nothing is touched.
    if (!NT_SUCCESS(status) || PlaysAsNow(*wave))
        return status;
    // The sound buffer is asked first. If it refuses the format, the cyclic buffer and m_Format
    // still describe the old one and agree with each other.
    if (m_SoundBuffer) {
        EngineLockHold hold(m_Miniport->GetEngineLock());
        PVOID face = nullptr;
        if (!NT_SUCCESS(m_SoundBuffer->QueryInterface(IID_IDspBufferSource, &face)) || !face)
            return STATUS_UNSUCCESSFUL;
        auto* source = static_cast<IDspBufferSource*>(face);
        const HRESULT result = source->SetFormat(wave);
        source->Release();
        if (result != 0)
            return STATUS_UNSUCCESSFUL;
    }
    if (m_Buffer)
        Silence(m_Buffer, m_AllocatedSize);
    status = AllocateBuffer(wave->nAvgBytesPerSec / 20, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // Stored only once the new buffer exists, since ReadData and SetBufferSize derive their frame
    // size from m_Format.
    m_Format = CopyFormat(wave);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamDsp::SetState(KSSTATE State) {
    // ACQUIRE is folded into PAUSE before the comparison, so m_State never holds ACQUIRE and a
    // PAUSE that follows it returns at once.
    if (State == KSSTATE_ACQUIRE)
        State = KSSTATE_PAUSE;
    if (State == m_State)
        return STATUS_SUCCESS;
    switch (State) {
        case KSSTATE_STOP:
            m_State = State;
            return STATUS_SUCCESS;
        case KSSTATE_PAUSE:
            if (m_State == KSSTATE_RUN) {
                if (m_SoundBuffer) {
                    EngineLockHold hold(m_Miniport->GetEngineLock());
                    m_SoundBuffer->Stop();
                }
                KIRQL irql;
                KeAcquireSpinLock(&m_Lock, &irql);
                // Only the byte count restarts. The read offset stays where it is, so a later run
                // goes on from the same place in the buffer.
                m_BytesRead = 0;
                KeReleaseSpinLock(&m_Lock, irql);
            }
            m_State = State;
            return STATUS_SUCCESS;
        case KSSTATE_RUN: {
            if (!m_Buffer)
                return STATUS_UNSUCCESSFUL;
            NTSTATUS status;
            {
                // Creation and start share one hold of the engine lock, so no other holder can get
                // in between them. CreateEngineSourceLocked keeps an existing sound buffer, which
                // makes this path serve the first run and each resume alike.
                EngineLockHold hold(m_Miniport->GetEngineLock());
                status = CreateEngineSourceLocked();
                if (NT_SUCCESS(status))
                    status = m_SoundBuffer->Start();
            }
            if (!NT_SUCCESS(status))
                return status;
            // Reached only after a successful start; a failed run keeps the old state, so the same
            // request can be made again without being taken for a repeat.
            m_State = State;
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

// ---------------------------------------------------------------------------------------------
// IDmaChannel.

void CMiniportWaveStreamDsp::SetBufferSize(ULONG Size) {
    // The port may size the buffer while its service and the engine's reads run on the timer's
    // thread, which wrap at that size under the lock. Whole frames only, so a read never
    // straddles the end in the middle of one.
    const ULONG align = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
    // Rounds down to whole frames: with 4-byte frames, 1003 becomes 1000.
    Size = Size / align * align;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // A size of zero or beyond the allocated block is ignored and the previous size stays in
    // force. Otherwise the offset is folded into the new size, so offset 1200 with a size of 1000
    // continues at 200; without that, the subtraction in ReadData would underflow.
    if (Size && Size <= m_AllocatedSize) {
        m_BufferSize = Size;
        m_ReadOffset %= Size;
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

// ---------------------------------------------------------------------------------------------
// The engine's side.

NTSTATUS CMiniportWaveStreamDsp::ReadData(PVOID Destination, ULONG Frames) {
    auto* out = static_cast<PUCHAR>(Destination);
    const ULONG bytes = ULONG(m_Format.Format.nBlockAlign) * Frames;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    // The port writes the application's audio round the buffer size it set, which may be less
    // than the block: the reads go round at the same place, or they would play what lies past
    // the port's end and report positions the port has no buffer for.
    const ULONG size = m_BufferSize ? m_BufferSize : m_AllocatedSize;
    if (m_Buffer && size && out) {
        // Whatever the buffer holds is read, filled or not: the port keeps ahead of the offset.
        // A read longer than the buffer (a very low rate) goes round it as often as it needs.
        for (ULONG done = 0; done < bytes;) {
            // Each piece ends at the request's end or the buffer's end, whichever comes first.
            // With size 1000, offset 900 and 400 bytes wanted, it copies 100, wraps to 0, copies
            // 300 and leaves the offset at 300.
            const ULONG piece = std::min(bytes - done, size - m_ReadOffset);
            std::memcpy(out + done, m_Buffer + m_ReadOffset, piece);
            done += piece;
            m_ReadOffset = (m_ReadOffset + piece) % size;
        }
        m_BytesRead += bytes;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamDsp::SetSink(IUnknown* Sink) {
    // The new sink is referenced before the old one is released, so passing the same sink again
    // cannot drop its last reference in between. A null sink just clears the field.
    if (Sink)
        Sink->AddRef();
    IUnknown* previous = m_Sink;
    m_Sink = Sink;
    if (previous)
        previous->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamDsp::CreateEngineSource() {
    // For callers that do not hold the engine lock; SetState and SamplingRate already hold it and
    // call the Locked form directly.
    EngineLockHold hold(m_Miniport->GetEngineLock());
    return CreateEngineSourceLocked();
}

NTSTATUS CMiniportWaveStreamDsp::CreateEngineSourceLocked() {
    if (m_SoundBuffer)
        return STATUS_SUCCESS;
    IWdmDriverContext* engine = m_Miniport->GetEngine();
    if (!engine)
        return STATUS_UNSUCCESSFUL;
    IUnknown* object = nullptr;
    const HRESULT result = engine->CreateSoundBuffer(&object, static_cast<IVoiceDataSource*>(this),
                                                     &m_Format.Format, m_3DFlag, 0, nullptr);
    if (result != 0)
        return NTSTATUS(result);
    if (!object)
        return STATUS_UNSUCCESSFUL;
    PVOID face = nullptr;
    const NTSTATUS status = object->QueryInterface(IID_IDspSoundBuffer, &face);
    // The query took its own reference, so the creation reference is given back on success and
    // failure alike. On success the one kept in m_SoundBuffer is released by the destructor.
    object->Release();
    if (!NT_SUCCESS(status) || !face)
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    m_SoundBuffer = static_cast<IDspSoundBuffer*>(face);
    // Volumes and levels set before this point were only stored, because UpdateGainsLocked does
    // nothing without a sound buffer; they reach the engine now.
    UpdateGainsLocked();
    return STATUS_SUCCESS;
}

// Held between 2 and kChannels, so a mono stream is handled as a pair and loops over the result
// stay inside the eight-entry arrays.
ULONG CMiniportWaveStreamDsp::ChannelCount() const {
    return std::min<ULONG>(std::max<ULONG>(m_Format.Format.nChannels, 2), kChannels);
}

void CMiniportWaveStreamDsp::UpdateGainsLocked() {
    if (!m_SoundBuffer)
        return;
    const ULONG channels = ChannelCount();
    for (ULONG c = 0; c < channels; ++c) {
        ULONGLONG gain = AttenuationToLinearGain(m_Volume[c], m_Level[c]);
        // Scales are 16.16, so 0x8000 halves: 65535 becomes 32767. Zero or a negative scale gives
        // 0 before the clamp. Clamping comes after scaling, so a gain of 40000 doubled to 80000 is
        // still held to the ceiling of 65535.
        if (m_Scale[c] != kUnityScale)
            gain = m_Scale[c] > 0 ? (gain * ULONGLONG(m_Scale[c])) >> 16 : 0;
        gain = std::clamp<ULONGLONG>(gain, m_GainFloor, m_GainCeiling);
        m_SoundBuffer->SetChannelVolume(LONG(c), ULONG(gain));
    }
}

template <class T>
void CMiniportWaveStreamDsp::FollowFrontPair(T* Values) const {
    // Copies channels 0 and 1 outward according to the layout; other channel counts are left as
    // they are. With six channels and fronts of -6 dB and 0 dB, 4 gets -6, 5 gets 0, and 2 and 3
    // both get 0, the higher value. A value written to one of the copied channels is therefore
    // replaced by the front pair's.
    switch (ChannelCount()) {
        case 4:
            Values[2] = Values[0];
            Values[3] = Values[1];
            break;
        case 6:
            Values[4] = Values[0];
            Values[5] = Values[1];
            Values[2] = Values[3] = std::max(Values[0], Values[1]);
            break;
        case 8:
            Values[4] = Values[6] = Values[0];
            Values[5] = Values[7] = Values[1];
            Values[2] = Values[3] = std::max(Values[0], Values[1]);
            break;
        default:
            break;
    }
}

NTSTATUS CMiniportWaveStreamDsp::AccessChannelValue(ULONG Verb, LONG Channel, PLONG Value,
                                                    LONG* Values, LONGLONG* Scales,
                                                    LONGLONG Scale) {
    if (!Value)
        return STATUS_INVALID_PARAMETER;
    const ULONG channels = ChannelCount();
    if (Verb == kVerbGet) {
        // The count is cast to LONG to keep the comparison signed; unsigned, a negative channel
        // would look huge and be refused instead of reading channel 0.
        if (Channel >= LONG(channels))
            return STATUS_INVALID_PARAMETER;
        *Value = Values[Channel < 0 ? 0 : Channel];
        return STATUS_SUCCESS;
    }
    if (Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    // A channel the stream does not have is refused as a read of it is, so the caller learns
    // that nothing was set.
    if (Channel >= LONG(channels))
        return STATUS_INVALID_PARAMETER;
    EngineLockHold hold(m_Miniport->GetEngineLock());
    if (Channel < 0) {
        // Fills all eight entries, not just the stream's channels, so the spare ones hold the same
        // value if a later format has more channels.
        for (ULONG c = 0; c < kChannels; ++c) {
            Values[c] = *Value;
            if (Scales)
                Scales[c] = Scale;
        }
    } else {
        Values[Channel] = *Value;
        FollowFrontPair(Values);
        if (Scales) {
            Scales[Channel] = Scale;
            // Scales follow the same layout, but 2 and 3 copy a side rather than the louder one.
            const ULONG fromLeft[] = {2, 4, 6};
            const ULONG fromRight[] = {3, 5, 7};
            // Counts the left and right pairs to copy: eight channels fill 2 to 7, six fill 2 to
            // 5, four fill 2 and 3, and other layouts none.
            const ULONG copies = channels == 8 ? 3 : channels == 6 ? 2 : channels == 4 ? 1 : 0;
            for (ULONG i = 0; i < copies; ++i) {
                Scales[fromLeft[i]] = Scales[0];
                Scales[fromRight[i]] = Scales[1];
            }
        }
    }
    UpdateGainsLocked();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamDsp::SetChannelVolume(ULONG Verb, LONG Channel, PLONG Value,
                                                  LONGLONG Scale) {
    return AccessChannelValue(Verb, Channel, Value, m_Volume, m_Scale, Scale);
}

NTSTATUS CMiniportWaveStreamDsp::SetChannelLevel(ULONG Verb, LONG Channel, PLONG Value) {
    // Levels carry no scale; the null array leaves the scales set through SetChannelVolume
    // untouched.
    return AccessChannelValue(Verb, Channel, Value, m_Level, nullptr, 0);
}

NTSTATUS CMiniportWaveStreamDsp::SamplingRate(ULONG Verb, PULONG Rate) {
    if (!Rate)
        return STATUS_INVALID_PARAMETER;
    if (Verb == kVerbGet) {
        // Zero means no rate has been set or read yet, so the first read adopts the format's own
        // rate, such as 48000, and keeps it.
        if (m_EngineFrequency == 0)
            m_EngineFrequency = m_Format.Format.nSamplesPerSec;
        *Rate = m_EngineFrequency;
        return STATUS_SUCCESS;
    }
    if (Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    EngineLockHold hold(m_Miniport->GetEngineLock());
    // A rate may arrive before the first run, so the sound buffer is made here to receive it.
    // m_EngineFrequency changes only when there is one, which keeps the reported rate in line with
    // what the engine was given.
    CreateEngineSourceLocked();
    if (m_SoundBuffer) {
        m_EngineFrequency = *Rate;
        m_SoundBuffer->SetFrequency(*Rate);
    }
    return STATUS_SUCCESS;
}
