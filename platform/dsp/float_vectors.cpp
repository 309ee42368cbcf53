#include "platform/dsp/float_vectors.h"

#include <algorithm>
#include <atomic>

namespace plat::vec {
namespace {

std::atomic<size_t> g_limit{16};

// The wider vectors are asked of the x86 processor; elsewhere the 128-bit vectors, which every
// target computes on (in its own vector unit or lane by lane), are the widest taken.
size_t Detect() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return 16;
    return __builtin_cpu_supports("avx") ? 8 : 4;
#else
    return 4;
#endif
}

}  // namespace

size_t ProcessorFloatWidth() {
    static const size_t width = Detect();
    return width;
}

size_t FloatWidth() {
    return std::min(ProcessorFloatWidth(), g_limit.load(std::memory_order_relaxed));
}

size_t LimitFloatWidth(size_t width) {
    return g_limit.exchange(width, std::memory_order_relaxed);
}

}  // namespace plat::vec
