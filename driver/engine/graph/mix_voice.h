// A sound source's input to a mixing bus. The voice pulls one block at a time from its data
// source at the source's own rate and mixes it into the channel pairs of the bus's rate group
// for that rate: plain (each source channel onto its own output with its own gain) or 3D (a
// mono signal placed by two interaural delays and four gains onto the front and rear pairs,
// with a centre and a back feed). Every change of gains or delays is cross-faded over the
// first half block of the next call.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/core/engine_host_interface.h"

class CMixBus;

// {53B9525F-4312-4206-898B-4D52AE0CD543}
inline constexpr GUID IID_IDspBufferDataSource = {
    0x53B9525F, 0x4312, 0x4206, {0x89, 0x8B, 0x4D, 0x52, 0xAE, 0x0C, 0xD5, 0x43}};
// {B9FF62A3-C1BC-11D2-8E38-00A0C99CFEB4}
inline constexpr GUID IID_IMixVoice3D = {
    0xB9FF62A3, 0xC1BC, 0x11D2, {0x8E, 0x38, 0x00, 0xA0, 0xC9, 0x9C, 0xFE, 0xB4}};

// The data source a voice pulls from: a sound buffer's data source or the source splitter.
// The stream's two entries keep their places (ReadData's destination is the float block itself
// for a one-channel source, else a table of one float block per work channel in engine order;
// SetSink hands in the voice's IDspVolumeControl, null takes it back); ReadStereo follows three
// entries that are not implemented. 11 entries.
struct IDspBufferDataSource : IVoiceDataSource {
    virtual NTSTATUS DataSourceReserved5() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS DataSourceReserved6() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS DataSourceReserved7() { return STATUS_NOT_IMPLEMENTED; }
    // A direct two-channel source: the mono mix (left + right) x 0.5, left and right.
    virtual NTSTATUS ReadStereo(float* mono, float* left, float* right, ULONG frames) = 0;
    virtual NTSTATUS DataSourceReserved9() { return STATUS_NOT_IMPLEMENTED; }
    virtual NTSTATUS DataSourceReserved10() { return STATUS_NOT_IMPLEMENTED; }
};

// The 3D control of a voice, driven by the 3D source computation of its sound buffer.
struct IMixVoice3D : IUnknown {
    // Azimuth and elevation in degrees; the left-ear and right-ear delays in samples (at most
    // 64); left and right volumes 0 .. 65535; front and rear gains in 16.16.
    virtual NTSTATUS Set3DPan(LONG azimuth, LONG elevation, ULONG leftDelay, ULONG rightDelay,
                              ULONG leftVolume, ULONG rightVolume, ULONG frontGain,
                              ULONG rearGain) = 0;
};

// The format, volumes, 3D state and control operations of a voice; CMixVoice adds the samples
// and the processing.
class CMixVoiceBase : public CDspUnknown,
                      public IDspVolumeControl,
                      public IDspNode,
                      public IMixVoice3D {
public:
    // Output slots of the volume tables.
    enum Slot : ULONG {
        kFrontLeft,
        kFrontRight,
        kRearLeft,
        kRearRight,
        kCentre,
        kSixth,
        kBackLeft,
        kBackRight,
        kSlots,
    };
    static constexpr ULONG kUnity = 65535;
    static constexpr ULONG kMaxDelay = 64;

    explicit CMixVoiceBase(IUnknown* outer);
    DSP_DELEGATING_UNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IDspNodeControl / IDspVolumeControl (the main table).
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override { return 0; }
    NTSTATUS SetFrequency(ULONG) override { return E_NOTIMPL; }
    // Pending front-left and front-right volumes.
    NTSTATUS SetParameterPair(const ULONG* pair) override;
    // The owning bus's position.
    NTSTATUS GetPosition(PULONG position) override;
    NTSTATUS SetPosition(ULONG) override { return E_NOTIMPL; }
    // Set and clear the held flag, which nothing in the voice reads.
    NTSTATUS ControlReserved10() override;
    NTSTATUS ControlReserved11() override;
    NTSTATUS IsSpaceAvailable(ULONG) override { return 1; }
    // One pending volume, or those of every source channel with -1; E_INVALIDARG for a channel
    // outside the eight slots.
    NTSTATUS SetChannelVolume(LONG channel, ULONG volume) override;

    // IDspNode: the output link is the rate group's connection module.
    NTSTATUS ConnectOutput(IDspNodeControl* link) override;

    // IMixVoice3D.
    NTSTATUS Set3DPan(LONG azimuth, LONG elevation, ULONG leftDelay, ULONG rightDelay,
                      ULONG leftVolume, ULONG rightVolume, ULONG frontGain,
                      ULONG rearGain) override;

    // The interfaces by name (no reference taken).
    IDspVolumeControl* Control() { return this; }
    IDspNode* Node() { return this; }
    IMixVoice3D* Voice3D() { return this; }

    ULONG IsPlaying() const { return m_playing; }
    ULONG Is3D() const { return m_is3D; }
    ULONG IsSplit() const { return m_split; }
    ULONG HasRearOutputs() const { return m_rearOutputs; }
    ULONG IsHeld() const { return m_held; }
    ULONG GetOutputCount() const { return m_outputCount; }
    ULONG GetChannels() const { return m_channels; }
    ULONG GetRate() const { return m_rate; }
    ULONG GetBlock() const { return m_block; }
    ULONG GetHalfBlock() const { return m_halfBlock; }
    ULONG GetUpdateState() const { return m_updateState; }
    const ULONG* GetVolumes() const { return m_volumes; }
    const ULONG* GetPendingVolumes() const { return m_pendingVolumes; }
    const USHORT* GetDelays() const { return m_delays; }
    const USHORT* GetPendingDelays() const { return m_pendingDelays; }
    IDspNodeControl* GetOutputLink() const { return m_outputLink; }

protected:
    ~CMixVoiceBase() override;

    // The base part of Init: keeps the source, bus and format and sets the tables to their start.
    NTSTATUS InitBase(CMixBus* bus, IDspBufferDataSource* source, const WAVEFORMATEX* format,
                      ULONG is3D, ULONG panMode, ULONG outputCount);
    // Called by Stop before the output link stops.
    virtual void ClearSamples() {}
    // Takes the pending values when they differ enough from the current ones (see .cpp).
    void ApplyChangeTest();
    float GainOf(ULONG volume) const;

    IDspBufferDataSource* m_source = nullptr;  // the source holds the voice, not the other way
    IDspNodeControl* m_outputLink = nullptr;
    CMixBus* m_bus = nullptr;
    WAVEFORMATEX m_format = {};
    ULONG m_playing = 0;
    ULONG m_is3D = 0;
    ULONG m_split = 0;
    ULONG m_rearOutputs = 0;
    ULONG m_outputCount = 0;
    ULONG m_gainScale = 1;
    ULONG m_channels = 0;
    ULONG m_rate = 0;
    ULONG m_block = 0;
    ULONG m_halfBlock = 0;
    ULONG m_updateState = 0;
    ULONG m_volumes[kSlots] = {};
    ULONG m_pendingVolumes[kSlots] = {};
    USHORT m_delays[2] = {};
    USHORT m_pendingDelays[2] = {};
    ULONG m_held = 0;
};

class CMixVoice final : public CMixVoiceBase {
public:
    static constexpr ULONG kHistory = 64;

    explicit CMixVoice(IUnknown* outer);

    // Takes the source's format and sizes the sample buffer for the largest block of its rate,
    // hands the voice out through result (no reference), hands it to the source's SetSink and
    // connects it to the rate group of its rate on the bus. E_INVALIDARG for a format the voice
    // cannot mix, E_OUTOFMEMORY, or the source's or the bus's failure (the source then has the
    // voice taken back).
    NTSTATUS Init(CMixBus* bus, IDspVolumeControl** result, IDspBufferDataSource* source,
                  const WAVEFORMATEX* format, ULONG is3D, ULONG panMode, const float* fadeIn,
                  const float* fadeOut, ULONG outputCount);

    // Render into one to four output pairs: front; front, rear; front, centre, rear; front,
    // centre, rear, back. Pass 1 is the rate group's 3D pass, any other its plain passes.
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG pass) override;
    NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                      LONG pass) override;
    NTSTATUS Process3(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      ULONG frames, LONG pass) override;
    NTSTATUS Process4(const DspBufferTriple& a, const DspBufferTriple& b, const DspBufferTriple& c,
                      const DspBufferTriple& d, ULONG frames, LONG pass) override;

    // One 3D state: the two ear delays and the front-left, front-right, rear-left and
    // rear-right gains.
    struct Record3D {
        ULONG leftDelay;
        ULONG rightDelay;
        float gains[4];
    };
    const Record3D& GetCurrentRecord() const { return m_records[m_current]; }
    const float* GetCurrentGains() const { return m_gains; }

protected:
    ~CMixVoice() override;
    void ClearSamples() override;

private:
    // The output pairs of one call, absent where the voice's output count does not reach.
    struct Outputs {
        const DspBufferTriple* front;
        const DspBufferTriple* centre;
        const DspBufferTriple* rear;
        const DspBufferTriple* back;
    };
    // The pairs are handed by reference: a 32-byte record passed by value is copied through the
    // stack in 16-byte loads of 8-byte stores, which stalls every voice of every block.
    NTSTATUS Render(const Outputs& requested, ULONG frames, LONG pass);
    void Pull(ULONG frames);
    void Render3D(const Outputs& outputs, ULONG frames);
    void RenderPlain(const Outputs& outputs, ULONG frames);
    // The cross-fade length for a call of frames and the ramp step that covers it.
    ULONG FadeLength(ULONG frames) const;

    const float* m_fadeIn = nullptr;
    const float* m_fadeOut = nullptr;
    Record3D m_records[2] = {};
    ULONG m_current = 0;
    float m_gains[kSlots] = {};
    float m_nextGains[kSlots] = {};
    ULONG m_initBlock = 0;
    float* m_samples = nullptr;  // history, mono block, one block per channel, a spare block
    float* m_mono = nullptr;
    float* m_channelTable[8] = {};
};
