// A time-domain headphone virtualiser: five or seven channels (and the LFE) become a headphone
// pair through a fixed per-sample signal-flow program that runs on one circular delay memory:
// early reflections read from the memory, four diffusion sections, seven sparse tap sections,
// two output sums and a feedback matrix that writes back into the memory. Every delay (as a
// memory offset) and every coefficient comes from a program table chosen by the sample rate.
//
// The program only ever addresses the memory relative to a write position that advances one
// slot a frame, so a value written at offset a from it is read by a tap at offset b > a exactly
// b - a frames later, until a write at a larger offset overwrites the slot. The programs are
// laid out on that rule (see tools/vantor_programs_design.cpp, which writes
// vantor_headphone_v2_programs.cpp).
//
// Made by the render mixer when the feature is on (constructor, Init, Set); run in headphone
// output mode in place on the mixer's first two channels. No allocation, no block buffering.
#pragma once

#include "platform/kernel/ntdef.h"

// The program tables, one per rate code, and their memory lengths and early tap counts.
struct VantorProgram {
    LONG rateCode;
    LONG memoryLength;
    LONG earlyTaps;
    const float* table;
    ULONG tableLength;
};
inline constexpr ULONG kVantorProgramCount = 5;
extern const VantorProgram kVantorPrograms[kVantorProgramCount];
// Null for a rate code without a program.
const VantorProgram* FindVantorProgram(LONG rateCode);

class CVantorHeadphoneV2 {
public:
    static constexpr ULONG kMemory = 7156;

    CVantorHeadphoneV2();
    ~CVantorHeadphoneV2();

    void Init();
    void Set(ULONG sampleRate, LONG channels);
    // inputs: eight channels in the mixer's order (0 FL, 1 FR, 2 SL, 3 SR, 4 C, 5 LFE, 6 BL,
    // 7 BR); outputs: left and right (may be inputs 0 and 1).
    void UpdateParams(float* const* inputs, float* const* outputs, ULONG frames);

    LONG GetRateCode() const { return m_rateCode; }
    LONG GetChannels() const { return m_channels; }
    LONG GetMemoryLength() const { return m_length; }

    // The rate code of a sample rate (44100 for rates without a program of their own).
    static LONG RateCodeOf(ULONG sampleRate);
    // A 32-bit float output sum turned into the nearest 16-bit value, halves upward, after the
    // limits of the output stage.
    static float Quantise(float v);

private:
    static constexpr LONG kMaxEarlyTaps = 4;
    static constexpr LONG kMaxSparseTaps = 400;

    // A program walked once into the offsets behind the write position that each of its taps
    // and writes addresses (reduced into the memory), with every term whose coefficient is 0
    // left out of its sum (sparse taps, mixes, output sums, feedback rows, and the diffusion
    // sections' feedback when all of it is 0): such a term adds an exact zero. The sums keep
    // the program's order.
    struct Compiled {
        LONG rateCode = -1;
        LONG length = 0;
        LONG earlyTaps = 0;
        LONG early[4][kMaxEarlyTaps] = {};
        float earlyCoefficient[4][kMaxEarlyTaps] = {};
        LONG c0 = 0;
        LONG diffusion[4][7] = {};  // section k's base and the six slots behind it
        LONG sparseBegin[8] = {};   // section r's taps are [sparseBegin[r], sparseBegin[r + 1])
        LONG sparse[kMaxSparseTaps] = {};
        float sparseCoefficient[kMaxSparseTaps] = {};
        LONG sparseEnd[6] = {};
        bool plainDiffusion = false;  // T9 to T12 all 0: a section only scales its input
        LONG mixCount[2] = {};        // S1 and S2: the sections with a coefficient
        LONG mixSection[2][7] = {};
        float mixCoefficient[2][7] = {};
        LONG left[11] = {};      // q0 and the ten slots behind it
        LONG right[11] = {};     // q1 = q0 - 10 and the ten slots behind it
        LONG termCount[2] = {};  // the output sums' terms with a coefficient, in order
        LONG termIndex[2][15] = {};
        float termCoefficient[2][15] = {};
        LONG feedback[4] = {};
        LONG rowCount[4] = {};  // the feedback rows' inputs Z1 to Z4 with a coefficient
        LONG rowInput[4][4] = {};
        float rowCoefficient[4][4] = {};
        const float* t = nullptr;  // the section part
        const float* v = nullptr;  // the output part
    };

    // False when the program does not fit the compiled form (it then runs nothing).
    bool Compile(const VantorProgram& program);
    void RunFrames(float* const* inputs, float* const* outputs, ULONG frames);

    LONG m_rateCode = 0;
    LONG m_channels = 0;
    LONG m_requestedRateCode = 0;
    LONG m_requestedChannels = 0;
    LONG m_length = 0;
    float* m_base = nullptr;
    LONG m_position = 0;
    Compiled m_program;
    // The circular memory of L floats is kept twice over, slot a also at a + L: every read of a
    // frame then lies in one straight run behind the write position and needs no wrapping; each
    // write goes to both copies.
    float m_memory[2 * kMemory] = {};
};
