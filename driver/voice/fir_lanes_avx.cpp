// The adaptive FIR's lanes on 8-float vectors with fused multiply-adds (this file is built for
// them, see CMakeLists.txt); chosen only on processors that have them.
#include "driver/voice/fir_lanes_pass.h"

#if TOLVAN_FIR_LANES_FUSE

namespace voice {

const FirKernels& FusedFirKernels8() {
    return LaneKernels<v8, true, 2>::kTable;
}

}  // namespace voice

#endif
