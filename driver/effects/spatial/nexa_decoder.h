// The filter-bank matrix decoder: turns a stereo pair into five or seven main channels (front
// left, front right, centre, surround left, surround right, and for seven back left and back
// right; LFE is never touched). Both inputs are split into 32 bands, grouped into 13 steering
// bands; each steering band measures how its signal leans left/right and centre/surround, smooths
// that direction at a speed that follows how strongly it leans, and mixes the two inputs into the
// outputs with gains interpolated over a 3 x 3 grid. A front/rear balance (the step) follows
// every 32-frame hop.
//
// A plain object: the owner allocates it with DspAlloc, constructs it in place, destroys it with
// its (trivial) destructor and frees it with DspFree. Everything it needs lives inside it; it
// never allocates. It runs only in the engine's render context.
#pragma once

#include "driver/effects/spatial/nexa_filter_bank.h"
#include "platform/kernel/ntdef.h"

class CNexaDecoder {
public:
    static constexpr ULONG kBlockFrames = 128;
    static constexpr ULONG kSteeringBands = 13;
    static constexpr ULONG kRingLength = 80;
    static constexpr ULONG kMaxStep = 14;

    // outputCount 7 gives seven outputs; any other count gives five. The decoder does nothing
    // until its first SetMode.
    CNexaDecoder(ULONG outputCount, ULONG sampleRate);

    // Takes effect on the next hop; in mode 2 the centre gain follows it.
    void SetGain(float gain);
    // Re-initialises the decoder when the mode changes (or on the first call). Modes 2 and 3 have
    // their own behaviour; every other value behaves as mode 1.
    void SetMode(ULONG mode);
    // Front/rear balance 0 (all rear) to 14 (all front), 7 neutral; larger values are clamped.
    void SetStep(ULONG step);

    // One block of exactly 128 frames. inputs[0] left, inputs[1] right; outputs[0..7] the engine
    // channels FL, FR, SL, SR, C, LFE, BL, BR (outputs 5, 6, 7 are not touched with five outputs,
    // output 5 never). Inputs and outputs may be the same buffers. Does nothing before the first
    // SetMode or when a needed pointer is null.
    void ProcessBlock(const float* const* inputs, float* const* outputs);

    ULONG OutputCount() const { return m_outputCount; }
    ULONG Mode() const { return m_mode; }
    ULONG Step() const { return m_step; }
    bool IsInitialised() const { return m_initialised; }

private:
    // The six outputs of the gain grid, in the grid's order; B is the back signal that seven
    // outputs split into back left and back right.
    enum GridOutput : ULONG { kGridFL, kGridC, kGridFR, kGridSL, kGridB, kGridSR, kGridOutputs };
    static constexpr ULONG kGridGains = 2 * kGridOutputs;  // from left, from right
    // The synthesis banks.
    enum Synthesis : ULONG {
        kSynFL,
        kSynFR,
        kSynSL,
        kSynSR,
        kSynC,
        kSynBL,
        kSynBR,
        kSynthesisOutputs
    };

    struct SteeringBand {
        double p[4];  // first-stage levels: left, right, sum, difference
        double q[4];  // second-stage levels
        double lr, cs;
        double smoothLr[4];  // s1 to s4
        double smoothCs[4];
    };

    void Initialise();
    void LoadGrid();
    void ProcessHop(const float* left, const float* right, float* const* outputs, ULONG offset);
    void UpdateDominance(double wideLr, double wideCs);
    void MixBands(const double (&bandLeft)[CNexaFilterBank::kBands],
                  const double (&bandRight)[CNexaFilterBank::kBands],
                  double (&mixed)[kSynthesisOutputs][CNexaFilterBank::kBands]);
    void Synthesise(double (&mixed)[kSynthesisOutputs][CNexaFilterBank::kBands],
                    float* const* outputs, ULONG offset);
    void PostMix(float* const* outputs, ULONG offset) const;

    // Configuration.
    ULONG m_sampleRate;
    ULONG m_outputCount;
    ULONG m_mode;
    ULONG m_step;
    float m_gain;
    float m_centreGain;
    float m_stepA, m_stepB, m_stepC;
    bool m_initialised;

    // Tables set at initialisation.
    ULONG m_bandWidth[kSteeringBands];
    double m_levelAlpha[kSteeringBands][2];  // (alpha, 1 - alpha)
    double m_steerAlpha[4][2];
    double m_threshold[3][kSteeringBands];  // T1, T2, T3
    double m_grid[3][3][kGridGains];        // [lr +1, 0, -1][cs +1, 0, -1]
    CNexaFilterBank m_bank;

    // Wideband levels: left, right, sum, difference.
    double m_wide[4];
    SteeringBand m_band[kSteeringBands];
    ULONG m_ringLeft[kRingLength];
    ULONG m_ringRight[kRingLength];
    ULONG m_ringPosition;
    ULONG m_tonal;

    CNexaFilterBank::AnalysisState m_analysis[2];
    CNexaFilterBank::SynthesisState m_synthesis[kSynthesisOutputs];
};
