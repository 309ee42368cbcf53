/*
 * Both overloads hand the caller's own buffers to the two effects, so the echo works on already
 * shifted samples, and a unit whose flag is zero is not touched, so its pointer may be null.
 */
#include "driver/effects/enhance/voice_block_buffer.h"

#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/voice_echo.h"

void ProcessVoiceBlock(CPitchShifter* pitch, ULONG pitchOn, CVoiceEcho* echo, ULONG echoOn,
                       SHORT* left, SHORT* right, ULONG dryMix) {
    if (pitchOn != 0) {
        SHORT* pair[2] = {left, right};
        pitch->ProcessInt16(pair, VoiceBlockBuffer<SHORT>::kBlock);
    }
    // The echo gets no frame count, so both buffers must hold a whole block.
    if (echoOn != 0)
        echo->Process(left, right, dryMix);
}

void ProcessVoiceBlock(CPitchShifter* pitch, ULONG pitchOn, CVoiceEcho* echo, ULONG echoOn,
                       float* left, float* right, ULONG dryMix) {
    if (pitchOn != 0) {
        float* pair[2] = {left, right};
        pitch->Process(pair, VoiceBlockBuffer<float>::kBlock);
    }
    if (echoOn != 0)
        echo->ProcessFloat(left, right, dryMix);
}
