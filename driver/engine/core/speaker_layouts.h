// The speaker layouts an engine renders for, named by the low byte of the speaker configuration
// word.
#pragma once

#include "platform/kernel/ntdef.h"

struct SpeakerCode {
    enum : ULONG {
        kHeadphones = 1,
        kMono = 2,
        kQuad = 3,
        kStereo = 4,
        kSurround = 5,
        k51 = 6,
        k71 = 7,
        kSixFourMain = 19,
        kSixStereoMain = 20,
    };
};
