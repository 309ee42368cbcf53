// The factories through which the render mixer and the mixing buses create the block-based
// enhancement engines: nominal block 256, the same channel count in and out, samples in 16-bit
// scale (32768). Each returns 1 and stores the engine's control interface, or null when the
// engine could not be allocated or formatted, so callers test the interface.
#pragma once

#include "platform/kernel/ntdef.h"

struct IVoiceClarity;
struct IAdaptiveVolume;
struct IClarivexEnhancer;

LONG CreateVoiceClarity(ULONG sampleRate, LONG channels, IVoiceClarity** out);
LONG CreateAdaptiveVolume(ULONG sampleRate, LONG channels, IAdaptiveVolume** out);
LONG CreateClarivexEnhancer(ULONG sampleRate, LONG channels, IClarivexEnhancer** out);
