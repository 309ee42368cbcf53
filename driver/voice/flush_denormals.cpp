/*
 * Sets the flush-to-zero bit of the thread's floating-point control register for the length of a
 * scope, through MXCSR on x86 and FPCR on 64-bit ARM. A process-wide flag is read once, in the
 * constructor; the destructor goes by what the constructor recorded, so turning the flag mid-scope
 * cannot unbalance the pair.
 */
#include "driver/voice/flush_denormals.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace voice {
namespace {

std::atomic<bool> g_flush{true};

}  // namespace

bool SetDenormalFlush(bool on) {
    return g_flush.exchange(on, std::memory_order_relaxed);
}

bool DenormalFlush() {
    return g_flush.load(std::memory_order_relaxed);
}

}  // namespace voice

#if defined(__x86_64__) || defined(__i386__)

namespace {

constexpr unsigned int kFlushToZero = 0x8000;  // MXCSR.FTZ

}  // namespace

CFlushDenormals::CFlushDenormals() {
    if (!voice::DenormalFlush())
        return;
    const unsigned int mode = _mm_getcsr();
    m_saved = mode;
    // Inside another scope the bit is already set: nothing is written, and the outer scope does
    // the restoring.
    if ((mode & kFlushToZero) == 0) {
        _mm_setcsr(mode | kFlushToZero);
        m_changed = true;
    }
}

CFlushDenormals::~CFlushDenormals() {
    // The whole register goes back, so a rounding mode changed inside the scope ends with it.
    if (m_changed)
        _mm_setcsr(static_cast<unsigned int>(m_saved));
}

#elif defined(__aarch64__)

namespace {

constexpr unsigned long long kFlushToZero = 1ull << 24;  // FPCR.FZ

}  // namespace

CFlushDenormals::CFlushDenormals() {
    if (!voice::DenormalFlush())
        return;
    unsigned long long mode = 0;
    asm volatile("mrs %0, fpcr" : "=r"(mode));
    m_saved = mode;
    if ((mode & kFlushToZero) == 0) {
        asm volatile("msr fpcr, %0" : : "r"(mode | kFlushToZero));
        m_changed = true;
    }
}

CFlushDenormals::~CFlushDenormals() {
    if (m_changed)
        asm volatile("msr fpcr, %0" : : "r"(m_saved));
}

#else

// Elsewhere the processor's own mode is kept.
CFlushDenormals::CFlushDenormals() = default;
CFlushDenormals::~CFlushDenormals() = default;

#endif
