// CMiniportWaveStreamDsp: the pin stream of playback pin 0, one per application stream (up to 65
// per endpoint). The port writes the application's audio into the stream's cyclic buffer, which
// the stream keeps in software (IDmaChannel); the stream moves no data itself. It is a sound
// source of the endpoint's effects engine: the engine pulls whole frames out of the cyclic buffer
// through ReadData on every render period, at DISPATCH_LEVEL, going round at the buffer size the
// port set, and the read offset is the position the stream reports to the port, which refills the
// buffer behind it.
//
// The first DSP stream of a miniport opens the engine's stream manager at the miniport's
// CurrentFormat and the last one closes it. The stream's sound buffer is made when it first runs
// (or its rate is first set) and lives as long as the stream. Every call into the engine runs
// under the miniport's engine lock, so the render period never meets a half-made change.
#pragma once

#include "driver/engine/context/sound_buffer_interface.h"
#include "driver/engine/core/engine_host_interface.h"
#include "driver/streaming/miniport_wave_stream.h"

// {1A0F1178-D969-4222-A360-D6379339B37D}
inline constexpr GUID IID_IWaveStreamVolume = {
    0x1A0F1178, 0xD969, 0x4222, {0xA3, 0x60, 0xD6, 0x37, 0x93, 0x39, 0xB3, 0x7D}};

// A playback pin stream's volume face: per-channel volume (node 0) and level (node 3) as 16.16 dB
// attenuations, and the stream's rate. Verb 1 reads, 2 writes; a negative channel means all.
struct IWaveStreamVolume : public IUnknown {
    virtual NTSTATUS SetChannelVolume(ULONG Verb, LONG Channel, PLONG Value,
                                      LONGLONG Scale) = 0;                        // 3
    virtual NTSTATUS SetChannelLevel(ULONG Verb, LONG Channel, PLONG Value) = 0;  // 4
    virtual NTSTATUS SamplingRate(ULONG Verb, PULONG Rate) = 0;                   // 5
};

// {1A0F1179-D969-4222-A360-D6379339B37D}
inline constexpr GUID IID_IWaveStream3D = {
    0x1A0F1179, 0xD969, 0x4222, {0xA3, 0x60, 0xD6, 0x37, 0x93, 0x39, 0xB3, 0x7D}};

// A playback pin stream's 3D face (miniport_wave_stream_dsp_3d.cpp): the 3D node's property
// requests reach the stream's sound buffer through it. Set3DEnable: verb 1 reads, 2 writes the
// stream's 3D flag (a non-zero flag makes a 3D sound buffer when the stream has none yet).
struct IWaveStream3D : public IUnknown {
    virtual NTSTATUS Set3DEnable(ULONG Verb, PULONG Enable) = 0;              // 3
    virtual NTSTATUS Ds3dBufferProperty(PPCPROPERTY_REQUEST Request) = 0;     // 4
    virtual NTSTATUS Ds3dListenerProperty(PPCPROPERTY_REQUEST Request) = 0;   // 5
    virtual NTSTATUS StreamProperty(PPCPROPERTY_REQUEST Request) = 0;         // 6
    virtual NTSTATUS StreamPropertySupport(PPCPROPERTY_REQUEST Request) = 0;  // 7
};

// Pool tags of the stream ("KLDS") and its cyclic buffer ("KLDB").
#define WAVE_STREAM_DSP_TAG ((ULONG)0x53444C4B)
#define WAVE_STREAM_DSP_BUFFER_TAG ((ULONG)0x42444C4B)

class CKernelLibWaveCyclic;

class CMiniportWaveStreamDsp : public CMiniportWaveStream,
                               public IWaveStreamVolume,
                               public IWaveStream3D,
                               public IVoiceDataSource {
public:
    // Unity scale of a channel volume, 16.16.
    static constexpr LONGLONG kUnityScale = 0x10000;
    static constexpr ULONG kChannels = 8;

    explicit CMiniportWaveStreamDsp(PUNKNOWN OuterUnknown);
    ~CMiniportWaveStreamDsp() override;

    // The wave stream's faces, and the volume and 3D faces.
    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(CKernelLibWaveCyclic* Miniport, PKSDATAFORMAT DataFormat);

    // IMiniportWaveCyclicStream.
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    NTSTATUS SetState(KSSTATE State) override;
    // The read offset.
    NTSTATUS GetPosition(PULONG Position) override { return ReportOffset(m_ReadOffset, Position); }

    // IDmaChannel (software_dma_channel.h): the size the port sets, in whole frames within the
    // block, under the lock; the read offset stays inside it.
    void SetBufferSize(ULONG Size) override;

    // IDrmAudioStream: the content identifier goes to the endpoint's USB stream, which hands it
    // to the USB stack below.
    NTSTATUS SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    // IWaveStreamVolume.
    NTSTATUS SetChannelVolume(ULONG Verb, LONG Channel, PLONG Value, LONGLONG Scale) override;
    NTSTATUS SetChannelLevel(ULONG Verb, LONG Channel, PLONG Value) override;
    NTSTATUS SamplingRate(ULONG Verb, PULONG Rate) override;

    // IWaveStream3D (miniport_wave_stream_dsp_3d.cpp).
    NTSTATUS Set3DEnable(ULONG Verb, PULONG Enable) override;
    NTSTATUS Ds3dBufferProperty(PPCPROPERTY_REQUEST Request) override;
    NTSTATUS Ds3dListenerProperty(PPCPROPERTY_REQUEST Request) override;
    NTSTATUS StreamProperty(PPCPROPERTY_REQUEST Request) override;
    NTSTATUS StreamPropertySupport(PPCPROPERTY_REQUEST Request) override;

    // IVoiceDataSource: the engine's pull, at DISPATCH_LEVEL.
    NTSTATUS ReadData(PVOID Destination, ULONG Frames) override;
    NTSTATUS SetSink(IUnknown* Sink) override;

    // Makes the engine's sound buffer when there is none (under the engine lock).
    NTSTATUS CreateEngineSource();

    ULONG GetBytesRead() const { return m_BytesRead; }
    CKernelLibWaveCyclic* GetMiniport() const { return m_Miniport; }
    IDspSoundBuffer* GetSoundBuffer() const { return m_SoundBuffer; }

private:
    void ResetOffsetLocked() override { m_ReadOffset = 0; }
    NTSTATUS CreateEngineSourceLocked();
    // Computes every channel's gain from its volume, level and scale and hands it to the sound
    // buffer (under the engine lock).
    void UpdateGainsLocked();
    // The channel layout follows the front pair: surround and back channels copy it.
    template <class T>
    void FollowFrontPair(T* Values) const;
    ULONG ChannelCount() const;
    // Reads or writes one channel's value (or all, for a negative channel) of Values, and of
    // Scales when given; a write hands every gain to the sound buffer.
    NTSTATUS AccessChannelValue(ULONG Verb, LONG Channel, PLONG Value, LONG* Values,
                                LONGLONG* Scales, LONGLONG Scale);
    // A DirectSound 3D request (buffer or listener) for the engine's set EngineSet.
    NTSTATUS Ds3dProperty(PPCPROPERTY_REQUEST Request, const GUID& EngineSet);
    // The sound buffer's property-set interface, with a reference; null without a 3D buffer.
    struct IDspPropertySet* PropertySetOfSource();

    CKernelLibWaveCyclic* m_Miniport = nullptr;  // counted
    IDspSoundBuffer* m_SoundBuffer = nullptr;
    IUnknown* m_Sink = nullptr;
    ULONG m_3DFlag = 0;
    ULONG m_EngineFrequency = 0;
    LONGLONG m_Scale[kChannels] = {};
    ULONG m_GainFloor = 0;
    ULONG m_GainCeiling = 65535;
    LONG m_Volume[kChannels] = {};
    LONG m_Level[kChannels] = {};
    ULONG m_BytesRead = 0;
    ULONG m_ReadOffset = 0;  // under m_Lock
    bool m_CountedDsp = false;
    bool m_CountedOpen = false;
};
