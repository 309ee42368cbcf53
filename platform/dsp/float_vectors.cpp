#include "platform/dsp/float_vectors.h"

namespace plat::vec {
namespace {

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

}  // namespace plat::vec
