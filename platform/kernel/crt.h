// The kernel-mode C runtime that driver code calls: the math functions (the standard <cmath>) and
// rand/srand with the Microsoft runtime's generator, so noise and spreads derived from them match
// the driver as it runs on Windows:
//   state = state * 214013 + 2531011 (32-bit), rand() = (state >> 16) & 0x7FFF, RAND_MAX 0x7FFF,
//   the state kept per thread and starting at 1 (srand(1) restarts the sequence).
//
// The C library's own rand stays what it is for everything else in the process: this header
// turns calls written `rand()` and `srand(seed)` into plat::MsvcRand / plat::MsvcSrand and sets
// RAND_MAX, for the code that includes it. It pulls in the standard headers that mention rand
// first, so they are not affected. `(rand)()` still reaches the C library.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <random>

namespace plat {

int MsvcRand();
void MsvcSrand(unsigned int seed);
// count draws into values: the numbers count calls of rand() would give in turn, leaving the
// thread's state where they would have left it. For stages that take noise by the block, where a
// call per number would cost more than the number.
void MsvcRandFill(int* values, size_t count);

}  // namespace plat

#undef RAND_MAX
#define RAND_MAX 0x7FFF
#define rand() plat::MsvcRand()
#define srand(seed) plat::MsvcSrand(seed)
