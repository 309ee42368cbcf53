/*
 * Implements the common part of a wave stream: interface lookup, notification framing, silencing,
 * format checks and position reports. The framing and the silence both follow the stored format,
 * which a format change replaces only after the check here has passed. The stream's spin lock
 * guards silencing and position reads.
 */
#include "driver/streaming/miniport_wave_stream.h"

#include <algorithm>
#include <cstring>

#include "driver/streaming/kernel_lib_wave_cyclic.h"

CMiniportWaveStream::CMiniportWaveStream(PUNKNOWN OuterUnknown, ULONG BufferTag)
    : CSoftwareDmaChannel(BufferTag), CUnknown(OuterUnknown) {}

NTSTATUS CMiniportWaveStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // Several bases derive from IUnknown, so the cast goes through one fixed base. This avoids
    // ambiguity and gives the same identity pointer each time.
    if (IsEqualGUID(InterfaceId, IID_IUnknown))
        *Interface = static_cast<PUNKNOWN>(static_cast<IMiniportWaveCyclicStream*>(this));
    else if (IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclicStream))
        *Interface = static_cast<IMiniportWaveCyclicStream*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDmaChannel))
        *Interface = static_cast<IDmaChannel*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDrmAudioStream))
        *Interface = static_cast<IDrmAudioStream*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG CMiniportWaveStream::SetNotificationFreq(ULONG, PULONG FramingSize) {
    const WAVEFORMATEX& f = m_Format.Format;
    // At 48000 Hz, 16-bit stereo: 48000 * 10 / 1000 = 480 frames, times 2 bytes, times 2 channels,
    // gives 1920 bytes. Dividing before the sample size keeps whole frames: 11025 Hz gives 110.
    if (FramingSize)
        *FramingSize = f.nSamplesPerSec * m_Interval / 1000 * (f.wBitsPerSample / 8) * f.nChannels;
    return m_Interval;
}

void CMiniportWaveStream::Silence(PVOID Buffer, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    SilenceIn(m_Format.Format, Buffer, ByteCount);
    KeReleaseSpinLock(&m_Lock, irql);
}

NTSTATUS CMiniportWaveStream::CheckFormatChange(CKernelLibWaveCyclic* Miniport,
                                                PKSDATAFORMAT DataFormat, PWAVEFORMATEX* Wave) {
    *Wave = nullptr;
    // Only a running stream refuses; a paused one may still change format.
    if (m_State == KSSTATE_RUN)
        return STATUS_UNSUCCESSFUL;
    if (!Miniport)
        return STATUS_INVALID_DEVICE_STATE;
    return Miniport->ValidateFormat(DataFormat, Wave);
}

WAVEFORMATEXTENSIBLE CMiniportWaveStream::CopyFormat(const WAVEFORMATEX* Wave) {
    WAVEFORMATEXTENSIBLE format{};
    // With cbSize 0 only 18 bytes are copied and the rest stays zero; with 32 the copy stops at 22
    // extra bytes, filling the structure exactly.
    const ULONG extra =
        std::min<ULONG>(Wave->cbSize, sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX));
    std::memcpy(&format, Wave, sizeof(WAVEFORMATEX) + extra);
    return format;
}

// Offset comes by reference so that its value is read inside the lock; passed by value, it would
// be read before the lock is taken.
NTSTATUS CMiniportWaveStream::ReportOffset(const ULONG& Offset, PULONG Position) {
    if (!Position)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    *Position = Offset;
    KeReleaseSpinLock(&m_Lock, irql);
    return STATUS_SUCCESS;
}
