// Test stand-ins for the enhancement stages that are not built yet (pitch shifter, graphic
// equaliser, smart volume, virtual bass, voice clarity, adaptive volume, enhancer). They are
// linked into the engine's test program and benchmarks only, never into the driver, and do
// something simple that tests can observe:
// - pitch shifter, equaliser: leave the audio untouched; the pitch shifter keeps the key rules
//   (2/4/6/8 channels, -12 .. +12) that the render mixer relies on;
// - smart volume: multiplies each channel by its channel gain (the speaker levels act there);
// - voice clarity, adaptive volume, enhancer and both virtual-bass engines: real block
//   processors whose block step copies the inputs to the outputs, so their output is the input
//   (plus the base's tiny denormal offset) one block later;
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
inline void ResetEnhanceStandInLog() {
    g_enhanceStandInLog = EnhanceStandInLog{};
}
