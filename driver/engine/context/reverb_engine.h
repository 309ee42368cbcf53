// The environmental reverb: a four-line feedback delay network with early reflections, run on
// fixed blocks from a stereo send and returning a front and a rear pair. Its delays and gains
// are derived from a 17-word parameter record whose change mask says which words are new.
#pragma once

#include "platform/kernel/ntdef.h"

// The reverb engine's parameter record; mask bit i stands for word i.
struct ReverbEngineParams {
    LONG Room;                // 0, mB: early and late levels
    LONG RoomHF;              // 1, mB
    float RoomRolloffFactor;  // 2
    float DecayTime;          // 3, seconds
    float DecayHFRatio;       // 4
    float HfLimit;            // 5 (20.0 after a reset)
    LONG Reflections;         // 6, mB
    float ReflectionsDelay;   // 7, seconds
    LONG Reverb;              // 8, mB
    float ReverbDelay;        // 9, seconds
    float EnvironmentSize;    // 10, metres
    float Diffusion;          // 11, 0 to 1
    float AirAbsorptionHF;    // 12, mB
    float HFReference;        // 13, Hz (5000.0 after a reset)
    float Parameter14;        // 14
    float Parameter15;        // 15
    ULONG Flags;              // 16
};
static_assert(sizeof(ReverbEngineParams) == 17 * 4);

// Change-mask bits beyond the seventeen words.
inline constexpr ULONG kReverbMaskLevels = 1u << 20;    // becomes bit 0 in the engine
inline constexpr ULONG kReverbMaskFeedback = 1u << 21;  // feedback matrix
inline constexpr ULONG kReverbMaskAllWords = 0x1FFFF;
inline constexpr ULONG kReverbMaskAfterReset = 0x31FFFF;

// The operations every reverb engine offers, in table order; the six block steps answer 0 here.
class CReverbEngineBase {
public:
    CReverbEngineBase() = default;
    CReverbEngineBase(const CReverbEngineBase&) = delete;
    CReverbEngineBase& operator=(const CReverbEngineBase&) = delete;
    // The owner destroys and frees the object; the destructor itself does no work.
    virtual ~CReverbEngineBase() = default;

    virtual LONG Init(ULONG rate, ULONG channels, ULONG block) { return 0; }
    virtual LONG Free() { return 0; }
    virtual LONG SetParams(const ReverbEngineParams* params, ULONG* mask) { return 0; }
    virtual LONG Reset() { return 0; }
    virtual LONG WriteInput(const float* left, const float* right, ULONG inputPresent) { return 0; }
    virtual LONG FeedLines() { return 0; }
    virtual LONG DecayLines() { return 0; }
    virtual LONG ReadLines() { return 0; }
    virtual LONG Output2(float* left, float* right) { return 0; }
    virtual LONG Output4(float* frontLeft, float* frontRight, float* rearLeft, float* rearRight,
                         ULONG accumulate) {
        return 0;
    }

    // Engine objects live in engine blocks; a failed allocation yields null.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;
};

class CReverbEngine : public CReverbEngineBase {
public:
    static constexpr ULONG kLines = 4;
    static constexpr LONG kInitFailed = 5;

    CReverbEngine() = default;

    // Keeps rate and block, sizes the rings (the largest multiple of the block not above the
    // rate), seeds the spreads from the system time and allocates everything zeroed. 5 on a
    // failed allocation or a block that does not fit the rate.
    LONG Init(ULONG rate, ULONG channels, ULONG block) override;
    LONG Free() override;
    // Derives delays and gains from the words whose mask bits are set and clears the bits it
    // handled.
    LONG SetParams(const ReverbEngineParams* params, ULONG* mask) override;
    LONG Reset() override;
    LONG WriteInput(const float* left, const float* right, ULONG inputPresent) override;
    LONG FeedLines() override;
    LONG DecayLines() override;
    LONG ReadLines() override;
    LONG Output2(float* left, float* right) override;
    LONG Output4(float* frontLeft, float* frontRight, float* rearLeft, float* rearRight,
                 ULONG accumulate) override;

    // One block of B frames in, four out; non-zero while the tail is active.
    ULONG RunBlock(const float* inputLeft, const float* inputRight, ULONG inputPresent,
                   float* frontLeft, float* frontRight, float* rearLeft, float* rearRight,
                   ULONG accumulate);

    // State the reverb node and tests look at.
    ULONG GetRate() const { return m_rate; }
    ULONG GetBlock() const { return m_block; }
    ULONG GetRingLength() const { return m_ringLength; }
    ULONG GetTailLength() const { return m_tailLength; }
    ULONG GetTailCounter() const { return m_tailCounter; }
    ULONG GetInputPosition() const { return m_inputPosition; }
    ULONG GetLinePosition() const { return m_linePosition; }
    ULONG GetEarlyTapLeft(ULONG line) const { return m_tapLeft[line]; }
    ULONG GetEarlyTapRight(ULONG line) const { return m_tapRight[line]; }
    ULONG GetLineInputTap(ULONG line) const { return m_lineInput[line]; }
    ULONG GetLineReadPosition(ULONG line) const { return m_lineRead[line]; }
    // The line's loop length in samples: from writing to feeding back, one block included.
    ULONG GetLoopLength(ULONG line) const;
    float GetEarlyGainLeft(ULONG line) const { return m_lines ? m_lines[line].gainLeft : 0.0f; }
    float GetEarlyGainRight(ULONG line) const { return m_lines ? m_lines[line].gainRight : 0.0f; }
    float GetInputGain(ULONG line) const { return m_lines ? m_lines[line].gainIn : 0.0f; }
    float GetDecayGain(ULONG line) const { return m_lines ? m_lines[line].decay : 0.0f; }
    float GetDiagonalGain() const { return m_diagonal; }
    float GetOffDiagonalGain() const { return m_offDiagonal; }

private:
    // One line of the network (32 bytes: ring, block buffer, four gains).
    struct Line {
        float* ring;
        float* block;
        float gainLeft;
        float gainRight;
        float gainIn;
        float decay;
    };

    ULONG Wrap(LONGLONG position) const;
    void Resume();

    ULONG m_rate = 0;
    ULONG m_channels = 0;
    ULONG m_block = 0;
    ULONG m_lineCount = 0;
    ULONG m_tailLength = 0;
    ULONG m_tailCounter = 0;
    ULONG m_ringLength = 0;
    float* m_inputRings = nullptr;  // left ring, then right ring
    ULONG m_inputPosition = 0;
    ULONG m_tapLeft[kLines] = {};
    ULONG m_tapRight[kLines] = {};
    ULONG m_lineInput[kLines] = {};
    Line* m_lines = nullptr;
    ULONG m_linePosition = 0;
    ULONG m_lineRead[kLines] = {};
    float m_diagonal = 0.0f;
    float m_offDiagonal = 0.0f;
    // How far a silent stretch moved the line reads and the input past the late input taps
    // since those were drawn (samples).
    ULONG m_readShift = 0;
    ULONG m_lateShift = 0;
};
