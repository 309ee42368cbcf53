// The high-frequency enhancer: the mixing buses' brilliance stage. On the first two channels it
// adds to the dry signal, delayed by 128 samples, a level-dependent presence lift (a first-order
// shelf, 0.25 at DC rising to 1 at half the rate) and synthetic high harmonics: the 4 to 12 kHz
// band, full-wave rectified, of which only what lies above 12 kHz is kept. Further channels are
// only delayed by the same 128 samples so that every channel stays aligned. Below 32 kHz the
// signal passes unchanged. Every filter runs forward and backward over the block with 64 samples
// of look-ahead.
//
// A block engine at the stream rate, created through CreateClarivexEnhancer. Everything it
// needs is built when it is formatted; an engine that could not build all of it is bypassed
// (the factory then gives none, and the bus plays dry). Processing allocates nothing.
#pragma once

#include "driver/effects/enhance/delay_line.h"
#include "driver/effects/enhance/zero_phase_lanes.h"
#include "driver/engine/blocks/block_processor.h"

// The control interface the engine keeps; entry order is fixed.
struct IClarivexEnhancer {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels,
                           LONG blockLength) = 0;
    virtual void SetLevel(LONG level) = 0;
    virtual LONG GetLevel() = 0;
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    virtual void Destroy() = 0;

protected:
    ~IClarivexEnhancer() = default;
};

class CClarivexEnhancer : public CBlockProcessor, public IClarivexEnhancer {
public:
    static constexpr LONG kLookAhead = 64;  // of every filter
    static constexpr LONG kDelay = 2 * kLookAhead;
    static constexpr ULONG kLowestRate = 32000;
    // Levels above this act as it: beyond it the shelf corner keeps falling, and past 30 its
    // pole would leave the unit circle.
    static constexpr LONG kMaxLevel = 10;

    // Constructed in DspAlloc memory with (rate, nominal block 256, channels in, channels out,
    // scale 32768): level 5.
    CClarivexEnhancer(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
                      float scale);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockLength) override;
    void SetLevel(LONG level) override;
    LONG GetLevel() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

    // The coefficient set for a processing rate (0: 32 kHz, 1: 44.1, 2: 48, 3: 96, 4: any other
    // rate from 32 kHz up) and its band-pass and high-pass tables (b then a, a[0] = 1).
    static LONG CoefficientSetFor(ULONG rate);
    static const float* BandPass(LONG set, bool denominator);
    static const float* HighPass(LONG set, bool denominator);
    float GetHarmonicsGain() const { return m_harmonicsGain; }
    float GetPresenceGain() const { return m_presenceGain; }
    float GetShelfCorner() const { return m_shelfCorner; }

protected:
    ~CClarivexEnhancer() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;
    void PrepareState() override;

private:
    // The enhanced pair's filters share passes over the block: the band-passes and shelves of
    // both channels in one set of lanes, the high-passes of the rectified band in another.
    enum Lane : LONG { kBandPass0, kBandPass1, kShelf0, kShelf1 };

    void FreeChannels();
    bool BuildChannels();
    void SetShelf(LONG level);
    void ProcessPair(float* const* outputs, float* const* inputs, LONG channels, LONG frames);

    float m_harmonicsGain = 0.0f;
    // Channels 0 and 1 side by side: the input, then the band-pass and shelf outputs.
    enhance::FloatLanes* m_lanes = nullptr;
    // The rectified band of channels 0 and 1, then its high-passed harmonics.
    enhance::FloatLanes* m_harmonics = nullptr;
    enhance::ZeroPhaseLanes* m_bandAndShelf = nullptr;
    enhance::ZeroPhaseLanes* m_highPass = nullptr;
    float* m_shelfBuffer[2] = {};
    // Channels 0 and 1: the delay of the shelf path; the others: their bypass delay.
    enhance::DelayLine* m_outputDelay[kMaxChannels] = {};
    enhance::DelayLine* m_dryDelay[2] = {};
    float m_shelfCorner = 0.0f;  // Hz
    float m_shelfOmega = 0.0f;
    float m_shelfLowGain = 0.25f;
    float m_shelfB[2] = {};
    float m_shelfA[2] = {1.0f, 0.0f};
    float m_presenceGain = 0.0f;
    LONG m_level = 5;
    ULONG m_enabled = 0;
};
