/*
 * Picks one of two builds of the same input loop for each hop: the wide one when the processor
 * check made at start-up succeeded and the switch allows it, else the one compiled here.
 */
#include "driver/voice/enc_input_pass.h"

#include <atomic>

#include "driver/voice/enc_input_loop.h"

namespace voice {
namespace {

bool DetectWideRegisters() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

const bool kProcessorHasWideRegisters = DetectWideRegisters();
std::atomic<bool> g_wideAllowed{true};

}  // namespace

bool EncInputPassWideAvailable() {
    return kProcessorHasWideRegisters;
}

bool AllowWideEncInputPass(bool allow) {
    // Relaxed order is enough: the flag guards no other data.
    return g_wideAllowed.exchange(allow, std::memory_order_relaxed);
}

void RunEncInputPass(EncInputPass& pass) {
    if (kProcessorHasWideRegisters && g_wideAllowed.load(std::memory_order_relaxed))
        RunEncInputPassWide(pass);
    else
        RunInputLoop(pass);
}

}  // namespace voice
