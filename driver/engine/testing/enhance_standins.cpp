// What the engine tests' stand-ins of the enhancement stages share; see enhance_standins.h.
#include "driver/engine/testing/enhance_standins.h"

#include <cstring>

EnhanceStandInLog g_enhanceStandInLog;

void CopyBlock(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
               LONG frames) {
    for (LONG c = 0; c < outputCount && c < inputCount; ++c) {
        if (outputs[c] != inputs[c])
            std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<size_t>(frames));
    }
    ++g_enhanceStandInLog.blocksProcessed;
}

// Formats a stand-in block engine for a rate with no conversion.
LONG FormatPlain(ULONG rate, LONG inputs, LONG outputs, LONG block, ULONG& streamRate,
                 ULONG& processingRate, LONG& processingBlock, LONG& inputChannels,
                 LONG& outputChannels, LONG& nominalBlock) {
    streamRate = rate;
    processingRate = rate;
    processingBlock = 256;
    inputChannels = inputs;
    outputChannels = outputs;
    nominalBlock = block;
    return 1;
}
