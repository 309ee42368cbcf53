// Argument checks the vector primitives share (internal to the layer).
#pragma once

#include "platform/dsp/ipp_core.h"

namespace plat::dsp {

// Both buffers present and a positive length.
inline IppStatus CheckBuffers(const void* a, const void* b, int len) {
    if (a == nullptr || b == nullptr)
        return ippStsNullPtrErr;
    if (len <= 0)
        return ippStsSizeErr;
    return ippStsNoErr;
}

}  // namespace plat::dsp
