#include "driver/effects/enhance/float_lanes.h"

#include <atomic>

namespace enhance {
namespace {

std::atomic<bool> g_allowFused{true};

// Fused multiply-adds are asked of the x86 processor; elsewhere the unfused paths run.
bool ProcessorHasFma() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
#else
    return false;
#endif
}

}  // namespace

bool FusedArithmetic() {
    static const bool fma = ProcessorHasFma();
    return fma && g_allowFused.load(std::memory_order_relaxed);
}

bool AllowFusedArithmetic(bool allow) {
    return g_allowFused.exchange(allow, std::memory_order_relaxed);
}

}  // namespace enhance
