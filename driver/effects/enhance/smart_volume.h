// Smart volume: the last gain stage of the output chain, run on the converted block at the
// output rate. It applies each channel's level trim (the channel gains), keeps the output under
// the ceiling (the engine's output gain, 16-bit full scale by default) and, while the levelling
// setting is non-zero, levels loudness: each channel is measured through a loudness-weighting
// FIR and its gain is pulled towards a target that keeps loud passages at the ceiling, with a
// fast attack and a very slow release. It publishes each channel's gain and output level in the
// parameter block (the equaliser's meters read the gains).
//
// Lifecycle: construct, SetChannelGains, Init (allocates; 0 when memory runs out, and such an
// object must not run), SetParams; Process once per block; FreeBuffers, then the owner frees
// the object. Process allocates nothing and never writes past the samples it is given.
#pragma once

#include "platform/kernel/ntdef.h"

class DspParameterBlock;

class CSmartVolume {
public:
    static constexpr LONG kMaxChannels = 8;
    static constexpr LONG kTaps = 101;
    static constexpr LONG kHistory = 200;     // blocks of peak history
    static constexpr LONG kShortWindow = 20;  // blocks, the current one included
    static constexpr float kMaxTarget = 8.0f;

    // Every channel gain 1.0; the owner sets the channel gains before Init. blockCapacity is
    // the most samples a Process call brings (128, 256 or 512 by output rate).
    CSmartVolume(LONG channels, LONG blockCapacity, DspParameterBlock* parameters);

    // Builds its filters for the output rate: 1 on success (also when already initialised),
    // 0 when memory runs out.
    LONG Init(ULONG sampleRate);
    // The levelling setting: 0 keeps only the ceiling, any other value levels loudness.
    void SetParams(LONG value);
    // channel-count gains.
    void SetChannelGains(const float* gains);
    // frames at most the block capacity.
    void Process(float* const* channels, LONG frames);
    void FreeBuffers();

    // The loudness-weighting taps in use (doubled table values).
    const float* GetTaps() const { return m_taps; }
    float GetCurrentGain(LONG channel) const { return m_current[channel]; }
    float GetTargetGain(LONG channel) const { return m_target[channel]; }

private:
    void AnalyseCeiling(LONG frames);
    void AnalyseLevelling(LONG frames);
    void Filter(LONG channel, LONG frames);
    float ShortWindowPeak(LONG channel, float peak) const;
    void Ramp(LONG channel, LONG frames);
    void Publish(LONG channel);

    LONG m_channels = 0;
    LONG m_blockCapacity = 0;
    DspParameterBlock* m_parameters = nullptr;
    float* m_buffers[kMaxChannels] = {};
    float* m_side[kMaxChannels] = {};
    // Per channel: the last kTaps - 1 inputs followed by room for one block.
    float* m_delay[kMaxChannels] = {};
    float m_channelGains[kMaxChannels] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    float m_previousGains[kMaxChannels] = {};
    float m_current[kMaxChannels] = {};
    float m_target[kMaxChannels] = {};
    float m_previousTarget[kMaxChannels] = {};
    float m_longPeak[kMaxChannels] = {};
    float m_sidePeak[kMaxChannels] = {};
    float m_shortPeak[kMaxChannels] = {};
    float m_peakHistory[kMaxChannels][kHistory] = {};
    float m_sideHistory[kMaxChannels][kHistory] = {};
    LONG m_position = 0;
    ULONG m_settle = 0;
    LONG m_levellingMode = 0;
    ULONG m_fastRamp[kMaxChannels] = {};
    ULONG m_gainsChanged = 0;
    ULONG m_initialised = 0;
    float m_taps[kTaps] = {};
};
