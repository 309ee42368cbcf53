// Test stand-ins for the enhancement stages. Every stage exists now: its stand-in lives in
// enhance_isolation_standins.cpp, compiled only into the engine's own tests, which must see the
// engine apart from what the stages do; this folder's object library driver_enhance_standins
// keeps what they share (the call log, the copying block step). None is ever linked into the
// driver. Each does something simple that tests can observe:
// - pitch shifter, equaliser, virtual bass: leave the audio untouched; the pitch shifter keeps
//   the key rules (2/4/6/8 channels, -12 .. +12) that the render mixer relies on;
// - smart volume: multiplies each channel by its channel gain (the speaker levels act there);
// - voice clarity, adaptive volume and enhancer: real block processors whose block step copies
//   the inputs to the outputs, so their output is the input (plus the base's tiny denormal
//   offset) one block later;
// - every stage counts its calls in g_enhanceStandInLog.
#pragma once

#include "platform/kernel/ntdef.h"

struct EnhanceStandInLog {
    LONG pitchProcessCalls = 0;
    LONG pitchLastKey = 0;
    LONG equaliserProcessCalls = 0;
    LONG equaliserGainResets = 0;
    LONG smartVolumeProcessCalls = 0;
    LONG smartVolumeLastParams = 0;
    LONG virtualBassProcessCalls = 0;
    LONG voiceClarityProcessCalls = 0;
    LONG adaptiveVolumeProcessCalls = 0;
    LONG enhancerProcessCalls = 0;
    LONG blocksProcessed = 0;  // block steps of every stand-in block engine
};

extern EnhanceStandInLog g_enhanceStandInLog;

// Shared by the stand-ins: a block step that copies (and counts), and formatting a block engine
// for a rate with no conversion and a 256-frame block.
void CopyBlock(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
               LONG frames);
LONG FormatPlain(ULONG rate, LONG inputs, LONG outputs, LONG block, ULONG& streamRate,
                 ULONG& processingRate, LONG& processingBlock, LONG& inputChannels,
                 LONG& outputChannels, LONG& nominalBlock);
inline void ResetEnhanceStandInLog() {
    g_enhanceStandInLog = EnhanceStandInLog{};
}
