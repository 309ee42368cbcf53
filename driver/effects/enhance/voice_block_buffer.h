// The one-block buffering of the voice effects: a caller's stereo frames, in pieces of any size,
// are gathered into a 128-frame block while the frames they replace come out of the previous
// block's processed output, so the output lags the input by exactly one block. The four buffers
// belong to the effect.
#pragma once

#include <algorithm>
#include <cstring>

#include "platform/kernel/ntdef.h"

class CPitchShifter;
class CVoiceEcho;

template <typename Sample>
struct VoiceBlockBuffer {
    static constexpr ULONG kBlock = 128;

    Sample* inLeft = nullptr;
    Sample* inRight = nullptr;
    Sample* outLeft = nullptr;
    Sample* outRight = nullptr;

    // Frame i's samples come in through get(i, channel) and the delayed output goes out through
    // put(i, channel, sample); each full block runs process(left, right) on the input pair in
    // place, which then becomes the output the next frames take. fill is the frames gathered so
    // far, carried between calls.
    template <typename Get, typename Put, typename ProcessBlock>
    void Run(ULONG& fill, ULONG count, Get get, Put put, ProcessBlock process) {
        for (ULONG done = 0; done < count;) {
            const ULONG take = std::min(kBlock - fill, count - done);
            for (ULONG i = 0; i < take; ++i) {
                inLeft[fill + i] = get(done + i, 0);
                inRight[fill + i] = get(done + i, 1);
                put(done + i, 0, outLeft[fill + i]);
                put(done + i, 1, outRight[fill + i]);
            }
            fill += take;
            done += take;
            if (fill == kBlock) {
                fill = 0;
                process(inLeft, inRight);
                std::memcpy(outLeft, inLeft, sizeof(Sample) * kBlock);
                std::memcpy(outRight, inRight, sizeof(Sample) * kBlock);
            }
        }
    }
};

// The sample of an interleaved stereo buffer in 32-bit containers: the upper 16 bits.
inline SHORT UpperHalf(LONG sample) {
    return static_cast<SHORT>(sample >> 16);
}
inline LONG ToUpperHalf(SHORT sample) {
    return static_cast<LONG>(static_cast<ULONG>(static_cast<USHORT>(sample)) << 16);
}

// One 128-frame block of a voice effect, in place: the pitch shift when pitch is on, then the
// echo with the dry-mix flag when echo is on.
void ProcessVoiceBlock(CPitchShifter* pitch, ULONG pitchOn, CVoiceEcho* echo, ULONG echoOn,
                       SHORT* left, SHORT* right, ULONG dryMix);
void ProcessVoiceBlock(CPitchShifter* pitch, ULONG pitchOn, CVoiceEcho* echo, ULONG echoOn,
                       float* left, float* right, ULONG dryMix);
