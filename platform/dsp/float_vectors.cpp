#include "platform/dsp/float_vectors.h"

#include <algorithm>
#include <atomic>

namespace plat::vec {
namespace {

std::atomic<size_t> g_limit{16};

size_t Detect() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return 16;
    return __builtin_cpu_supports("avx") ? 8 : 4;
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
