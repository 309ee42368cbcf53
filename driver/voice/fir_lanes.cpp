#include "driver/voice/fir_lanes.h"

#include <atomic>

#include "driver/voice/fir_lanes_pass.h"
#include "platform/dsp/float_vectors.h"

// The files of the lanes are built without contraction into fused multiply-adds (see
// CMakeLists.txt): a product is fused into a sum exactly where the passes ask for it, at every
// optimisation level.

namespace voice {
namespace {

bool DetectFusedMultiplyAdd() {
#if TOLVAN_FIR_LANES_FUSE
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

// Whether the 8-float lanes may use the 32 registers of the 512-bit instruction set.
bool DetectWideRegisters() {
#if TOLVAN_FIR_LANES_FUSE
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

const size_t kProcessorWidth = plat::vec::ProcessorFloatWidth();
const bool kProcessorFuses = DetectFusedMultiplyAdd();
const bool kProcessorHasWideRegisters = DetectWideRegisters();
std::atomic<size_t> g_widthLimit{16};

// The 128-bit lanes without fused multiply-adds, for processors that have none.
const FirKernels& UnfusedFirKernels4() {
    return LaneKernels<v4, false, 1>::kTable;
}

// The lanes of a width (4, 8 or 16) that the processor has.
const FirKernels& LanesOf(size_t width) {
#if TOLVAN_FIR_LANES_FUSE
    if (kProcessorFuses) {
        switch (width) {
            case 16:
                return FusedFirKernels16();
            case 8:
                return kProcessorHasWideRegisters ? FusedFirKernels8Wide() : FusedFirKernels8();
            default:
                return FusedFirKernels4();
        }
    }
#endif
    return UnfusedFirKernels4();
}

// The lanes of the current width, the 128-bit ones when the plain loops are chosen.
const FirKernels& Lanes() {
    const size_t width = FirVectorWidth();
    return LanesOf(width == 1 ? 4 : width);
}

}  // namespace

size_t FirVectorWidth() {
    const size_t limit = g_widthLimit.load(std::memory_order_relaxed);
    if (limit < 4)
        return 1;
    if (!kProcessorFuses)
        return 4;
    return limit < kProcessorWidth ? (limit >= 8 ? 8 : 4) : kProcessorWidth;
}

size_t LimitFirVectorWidth(size_t width) {
    return g_widthLimit.exchange(width, std::memory_order_relaxed);
}

bool FirLanesFuse() {
    return kProcessorFuses;
}

const FirKernels* CurrentFirKernels() {
    const size_t width = FirVectorWidth();
    return width == 1 ? nullptr : &LanesOf(width);
}

const FirKernels* CurrentFirKernels(size_t widest) {
    const size_t width = FirVectorWidth();
    return width == 1 ? nullptr : &LanesOf(width < widest ? width : widest);
}

float FirSum(const float* w, const float* x, LONG n) {
    return Lanes().sum(w, x, n);
}

float FirUpdateAndSum(float* w, const float* previous, float step, const float* x, LONG n) {
    return Lanes().updateAndSum(w, &previous, &step, 1, x, n);
}

void FirUpdate(float* w, const float* x, float step, LONG n) {
    Lanes().update(w, x, step, n);
}

void FirSumEach(const float* w, const float* x, LONG n, LONG count, float* out) {
    Lanes().sumEach(w, x, n, count, out);
}

}  // namespace voice
