// Bass management and speaker compensation, in place on the render mixer's eight buffers.
//
// Bass management: every main channel whose speaker is small is split at the corner frequency;
// its low band goes to the LFE at -10 dB, or, without an LFE speaker, to the large mains at
// -4.5 dB. The full-range sub-mode keeps the mains whole and sends their bass to the LFE as
// well; the large-keep sub-mode gives large speakers their own bass back.
// Speaker compensation: every main runs through a delay line and a level so that speakers at
// different distances sound together and equally loud; when the given positions put speakers
// at other angles than the layout expects, every channel is re-panned between the two real
// speakers that enclose its expected angle.
//
// Settings come from the parameter block's bass group (its item bits), taken at the start of
// every Process; everything is allocated in Init, nothing in Process. Mains are in engine slot
// order (FL, FR, SL, SR, C, BL, BR); the LFE follows them.
#pragma once

#include "platform/kernel/ntdef.h"

class CAllpassCrossover;
class DspParameterBlock;

class CBassManager {
public:
    static constexpr ULONG kMaxFrames = 128;
    static constexpr ULONG kMaxMains = 7;
    // Speed of sound in metres per second, and the largest spread of distances the 20 ms delay
    // lines can compensate.
    static constexpr float kSpeedOfSound = 343.0f;
    static constexpr float kMaxDistanceSpread = 6.86f;

    CBassManager(DspParameterBlock* parameters, ULONG mainCount, ULONG hasLfe, float cornerHz,
                 float sampleRate, ULONG fullRange, ULONG largeKeep, ULONG panLaw);
    ~CBassManager();
    CBassManager(const CBassManager&) = delete;
    CBassManager& operator=(const CBassManager&) = delete;

    // 1 (also when already initialised), or 0 for a main count other than 2, 4, 5 or 7 or a
    // failed allocation (nothing stays allocated).
    ULONG Init();
    // Takes the pending settings, then processes when bass management or compensation is on.
    // 0 and the block unchanged above 128 frames.
    ULONG Process(float* const* buffers, ULONG frames);
    void FreeBuffers();

    // Read back for tests and for the stage's owner.
    ULONG GetDelayLength() const { return m_delayLength; }
    ULONG GetDelay(ULONG main) const;
    float GetLevel(ULONG main) const { return m_levels[main]; }
    float GetLfeLevel() const { return m_lfeLevel; }
    ULONG IsAtNominal() const { return m_atNominal; }
    float GetCornerFrequency() const { return m_corner; }
    float GetBassGain() const { return m_bassGain; }
    void GetPan(ULONG main, ULONG* a, ULONG* b, float* gainA, float* gainB) const;

private:
    void ApplySettings(ULONG mask);
    void ApplyPositions(const float* x, const float* z);
    void ApplyDelays(ULONG centreMs, ULONG sideMs, ULONG backMs);
    ULONG ReadPositionFor(ULONG delaySamples) const;
    ULONG Kernel(float* const* buffers, ULONG frames);
    // Whether main i goes through its splitter.
    bool Splits(ULONG i) const;
    // Every main's (and the LFE's) bands, the splitters of all channels running side by side:
    // each main's high band at highOf[i] (its own buffer when direct, else m_high) and its low
    // band at lowOf[i] (m_low, or null for a main without one); the LFE's low band in m_low.
    void SplitChannels(float* const* buffers, ULONG frames, bool direct, float** highOf,
                       const float** lowOf);
    // The main's block through its delay line and level into out, then into the line: the same
    // as writing and reading the line sample by sample. The shared write position moves after.
    void DelayAndLevel(ULONG i, const float* input, float* out, ULONG frames);

    DspParameterBlock* m_parameters;
    ULONG m_initialised = 0;
    ULONG m_mode = 0;
    ULONG m_compensation = 0;
    ULONG m_fullRange;
    ULONG m_largeKeep;
    ULONG m_mainCount;
    ULONG m_hasLfe;
    ULONG m_panLaw;
    float m_nominal[kMaxMains] = {};
    float m_actual[kMaxMains + 1] = {};
    float m_distances[kMaxMains + 1] = {};
    ULONG m_bufferOf[kMaxMains] = {};
    CAllpassCrossover* m_crossovers[kMaxMains + 1] = {};
    float* m_high[kMaxMains + 1] = {};
    float* m_low[kMaxMains + 1] = {};
    float* m_lines[kMaxMains] = {};
    void* m_block = nullptr;
    ULONG m_delayLength = 0;
    ULONG m_write = 0;
    ULONG m_read[kMaxMains] = {};
    ULONG m_sizes[kMaxMains] = {};
    float m_bassGain = 1.0f;
    float m_levels[kMaxMains] = {};
    float m_lfeLevel = 1.0f;
    ULONG m_panA[kMaxMains] = {};
    ULONG m_panB[kMaxMains] = {};
    float m_panGainA[kMaxMains] = {};
    float m_panGainB[kMaxMains] = {};
    float m_corner;
    float m_rate;
    ULONG m_atNominal = 1;
};
