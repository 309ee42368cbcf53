#include "platform/kernel/crt.h"

#include <cstdint>

namespace {

thread_local uint32_t t_randState = 1;

}  // namespace

namespace plat {

int MsvcRand() {
    t_randState = t_randState * 214013u + 2531011u;
    return static_cast<int>((t_randState >> 16) & 0x7FFF);
}

void MsvcSrand(unsigned int seed) {
    t_randState = seed;
}

}  // namespace plat
