// The adaptive FIR's lanes on 16-float vectors with fused multiply-adds (this file is built for
// them, see CMakeLists.txt); chosen only on processors that have them.
#include "driver/voice/fir_lanes_pass.h"

#if TOLVAN_FIR_LANES_FUSE

namespace voice {

const FirKernels& FusedFirKernels16() {
    return LaneKernels<v16, true, 4>::kTable;
}

}  // namespace voice

#endif
