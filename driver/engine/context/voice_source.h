// The reverb send of one sound. Once per block its user renders the sound's mono signal through
// it: a send filter fills the voice source's own send buffer and a direct filter is applied in
// place to the user's signal (both one-pole low-passes designed from high-frequency levels).
// Later in the block the reverb bus runs it through its connection module and it mixes the send
// buffer into two or four bus channels with gains that follow the sound's reverb level, channel
// volumes and direction, cross-fading over the block whenever those gains change.
//
// It runs at the rate of its sound (11025, 22050 or 44100 Hz) on blocks of rate x 128 / 44100
// frames and does no resampling. Its parameters come from the sound's CReverbParameters.
#pragma once

#include "driver/engine/context/one_pole_design.h"
#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"

class CVoiceSource : public CDspUnknown, public IDspNode {
public:
    enum RenderMode : ULONG { kMono = 1, kStereo = 2 };
    enum Flag : ULONG {
        kRendered = 0x1,
        kRunning = 0x2,
        kLastMixTwo = 0x4,
        kLastMixFour = 0x8,
        kGainsStale = 0x10,
    };
    // A one-pole filter and its state: y = b x + a y (mono uses state 0, stereo both).
    struct FilterRecord {
        OnePoleFilter design;
        float state[2];
    };

    CVoiceSource();
    DSP_DELEGATING_UNKNOWN

    // The engine block, frames per block and render mode; allocates the send buffer. 1, or 0
    // when it cannot be allocated (the voice source must then not be rendered).
    ULONG Init(ULONG rate, ULONG block, ULONG mode);
    // Forgets the settings and takes the first reference.
    void Reset();
    void Free();

    // IDspNode: the consumer is the reverb bus's connection module.
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override;
    // The stereo read: as Process1 into a pair that holds nothing yet, whatever the state.
    NTSTATUS ReadStereo(float* left, float* right, ULONG frames) override;
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG mode) override;
    NTSTATUS Process2(const DspBufferTriple& a, const DspBufferTriple& b, ULONG frames,
                      LONG mode) override;

    // The user's block: mode 1 mono in place (out may be in), mode 2 interleaved stereo.
    void Render(float* out, float* in, ULONG frames);
    void RenderMono(float* out, float* in, ULONG frames);
    void RenderStereo(float* out, float* in, ULONG frames);
    void Start();
    void Stop();

    // The gain laws over two and four outputs.
    void ComputeGains2();
    void ComputeGains4();
    // One output channel from the send buffer: ramp 0 plain, 1 fade out, 2 fade in.
    void MixChannel(ULONG ramp, float* destination, ULONG gainIndex, ULONG frames,
                    ULONG accumulate) const;

    // The operations the reverb parameters push.
    void SetDirectFilter(LONG level, float frequency);
    void SetSendFilter(LONG level, float frequency);
    void SetChannelVolumes(ULONG volume0, ULONG volume1);
    // The send level (at most 1) and the sound's direction (x right, z front); copied, so the
    // parameter object may go before the voice source.
    void SetLevelAndDirection(float level, const float* direction);
    // Operations of the parameter object that have no effect on a send voice.
    ULONG SetFloatB0(float) { return 1; }
    ULONG SetFloatB1(float) { return 1; }
    void SetFloatA0(float) {}
    void SetFloatA1(float) {}
    void SetSecondSendGain(float) {}

    ULONG GetFlags() const { return m_flags; }
    ULONG GetRate() const { return m_rate; }
    ULONG GetBlock() const { return m_block; }
    float GetLevel() const { return m_level; }
    const float* GetGains() const { return m_gains; }
    const float* GetSendBuffer() const { return m_sendBuffer; }
    const FilterRecord& GetDirectFilter() const { return m_directFilter; }
    const FilterRecord& GetSendFilter() const { return m_sendFilter; }

protected:
    ~CVoiceSource() override;

private:
    static void FilterMono(FilterRecord& filter, float* out, const float* in, ULONG frames);
    void MixPair(const DspBufferTriple& a, ULONG frames);
    // The frames of the send buffer a mix of frames may read.
    ULONG Readable(ULONG frames) const { return frames < m_block ? frames : m_block; }

    ULONG m_rate = 0;
    ULONG m_block = 0;
    ULONG m_mode = 0;
    float* m_sendBuffer = nullptr;
    float m_level = 0.0f;
    ULONG m_volumes[2] = {};
    float m_gains[4] = {};
    FilterRecord m_directFilter = {};
    FilterRecord m_sendFilter = {};
    ULONG m_flags = 0;
    float m_direction[3] = {};
    IDspNodeControl* m_output = nullptr;
};
