// The ten-band graphic equaliser of the output chain, and the source of the panel's ten-band
// level display. Each band is a two-pole resonator with zeros at DC and half the rate,
// H(z) = (1 - z^-2) / (1 + A z^-1 + B z^-2); the bands run in parallel on the same input and
// their outputs, weighted by (10^(G/20) - 1) x C, are added to it, so a band at 0 dB adds
// nothing. Settings come from the parameter block (the enable words, the applied band gains of
// eight channels and their change mark); the meters go back there. Allocated by its user in an
// engine block and freed with DspFree; it owns no memory of its own.
#pragma once

#include "platform/kernel/ntdef.h"

class CEngineContext;
class DspParameterBlock;

class CGraphicEq {
public:
    static constexpr LONG kMaxChannels = 8;
    static constexpr LONG kBands = 10;
    static constexpr LONG kHistory = 20;  // blocks a meter holds its peak
    // The low-frequency-effects channel of the engine's planar layout: neither filtered nor
    // measured.
    static constexpr LONG kLfeChannel = 5;

    // Binds the eight channel buffers; channels is the count to process. Chooses the coefficient
    // set by the engine's processing rate and marks every channel for recomputation.
    void Init(float* const* buffers, LONG channels, CEngineContext* engine);
    // Every meter and its history back to -96 dB.
    void ResetGainCache();
    void Process(LONG frames);

    // The coefficient set in use (1: 44.1/48 kHz and every other rate, 2: 96 kHz, 3: 192 kHz)
    // and its tables A, B and C.
    LONG GetCoefficientSet() const { return m_coefficientSet; }
    static const float* Coefficients(LONG set, LONG table);
    float GetBandGain(LONG channel, LONG band) const { return m_gains[channel][band]; }
    const LONG* GetMeters() const { return m_meters; }

private:
    static constexpr LONG kLanes = 8;

    void UpdateGains();
    // Filters up to eight of the channels (their numbers in channels) together over the block
    // and gives each lane's highest band outputs.
    void RunLanes(const LONG* channels, LONG lanes, LONG frames, bool equalising,
                  float (&lanePeaks)[kBands][kLanes]);
    // One or two channels in one group of four lanes, bands 0-4 and 5-9 side by side.
    void RunHalves(const LONG* channels, LONG lanes, LONG frames, bool equalising,
                   float (&lanePeaks)[kBands][kLanes]);
    // The same in one group of four lanes or two.
    template <LONG Groups>
    void RunGroups(const LONG* channels, LONG lanes, LONG frames, bool equalising,
                   float (&lanePeaks)[kBands][kLanes]);
    void UpdateMeters(const float* peaks, const LONG* peakChannels, bool equalising);

    LONG m_channels = 0;
    float m_gains[kMaxChannels][kBands] = {};
    float m_w1[kMaxChannels][kBands] = {};
    float m_w2[kMaxChannels][kBands] = {};
    float* m_buffers[kMaxChannels] = {};
    LONG m_history[kBands][kHistory] = {};
    LONG m_meters[kBands] = {};
    LONG m_position = 0;
    const float* m_a = nullptr;
    const float* m_b = nullptr;
    const float* m_c = nullptr;
    CEngineContext* m_engine = nullptr;
    DspParameterBlock* m_parameters = nullptr;
    LONG m_coefficientSet = 1;
};
