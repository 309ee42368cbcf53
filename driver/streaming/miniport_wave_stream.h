// CMiniportWaveStream: what every pin stream of the wave miniport shares (the S/PDIF
// pass-through render stream, the recording stream and the effects engine's playback stream).
// Each is one COM object with the port's stream face, a software cyclic buffer as its DMA channel
// and a content-identifier face; each keeps its state, its format and the port's notification
// interval, and frames its notifications alike. A stream class answers its own further faces in
// its NonDelegatingQueryInterface and falls back to this one.
#pragma once

#include "driver/streaming/software_dma_channel.h"
#include "platform/portcls/portcls.h"

class CKernelLibWaveCyclic;

class CMiniportWaveStream : public IMiniportWaveCyclicStream,
                            public CSoftwareDmaChannel,
                            public IDrmAudioStream,
                            public CUnknown {
public:
    // The port's framing: notifications every 10 ms, whatever is asked.
    static constexpr ULONG kNotificationInterval = 10;

    ~CMiniportWaveStream() override = default;

    // IUnknown, IMiniportWaveCyclicStream, IDmaChannel and IDrmAudioStream.
    DECLARE_STD_UNKNOWN()

    // IMiniportWaveCyclicStream: the framing is the interval's worth of the stream's format.
    ULONG SetNotificationFreq(ULONG Interval, PULONG FramingSize) override;
    NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override {
        return NormalizeIn(m_Format.Format, PhysicalPosition);
    }
    // Under the stream's lock, as the stream's own reads of the block are: the port silences
    // ahead of a client that ran dry while the engine or the USB stream may be reading there.
    void Silence(PVOID Buffer, ULONG ByteCount) override;

    KSSTATE GetState() const { return m_State; }
    const WAVEFORMATEX& GetFormat() const { return m_Format.Format; }

protected:
    // The cyclic buffer's blocks are allocated with `BufferTag`.
    CMiniportWaveStream(PUNKNOWN OuterUnknown, ULONG BufferTag);

    // The first steps of SetFormat: refused while the stream runs and without a miniport, then
    // checked by the miniport, which gives the wave format in *Wave.
    NTSTATUS CheckFormatChange(CKernelLibWaveCyclic* Miniport, PKSDATAFORMAT DataFormat,
                               PWAVEFORMATEX* Wave);
    // A format of the stream's rate, channels and sample size: nothing to change.
    bool PlaysAsNow(const WAVEFORMATEX& Wave) const {
        const WAVEFORMATEX& now = m_Format.Format;
        return Wave.nSamplesPerSec == now.nSamplesPerSec && Wave.nChannels == now.nChannels &&
               Wave.wBitsPerSample == now.wBitsPerSample;
    }
    // A wave format into a 40-byte area: 18 bytes and its extra bytes (at most 22).
    static WAVEFORMATEXTENSIBLE CopyFormat(const WAVEFORMATEX* Wave);
    // GetPosition of a stream whose position is its own offset into the buffer, read under m_Lock.
    NTSTATUS ReportOffset(const ULONG& Offset, PULONG Position);

    KSSTATE m_State = KSSTATE_STOP;
    ULONG m_Interval = kNotificationInterval;
    WAVEFORMATEXTENSIBLE m_Format{};
};
