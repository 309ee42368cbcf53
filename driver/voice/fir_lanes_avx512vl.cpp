// The adaptive FIR's lanes on 8-float vectors with the 32 vector registers and fused
// multiply-adds of processors with 512-bit vectors (this file is built for them, see
// CMakeLists.txt): sums over consecutive windows take four windows per pass instead of two,
// which the 16 registers of the 256-bit instruction set cannot hold. The same lanes, so the same
// bits, as every other width.
#include "driver/voice/fir_lanes_pass.h"

#if TOLVAN_FIR_LANES_FUSE

namespace voice {

const FirKernels& FusedFirKernels8Wide() {
    return LaneKernels<v8, true, 4>::kTable;
}

}  // namespace voice

#endif
