// Interrupt request levels, kept per thread, and the "bugcheck" that stops the program when kernel
// code breaks a rule that Windows would crash on (a wait or a paged access at DISPATCH_LEVEL).
#pragma once

#include "platform/kernel/ntdef.h"

namespace plat {

// Stops the program with a message naming the broken rule and the stack of the thread that broke
// it. For programming errors only, never for bad input.
[[noreturn]] void BugCheck(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
// The calling thread's level; every thread starts at PASSIVE_LEVEL. Read and set inline: spin
// locks, events and the render path ask for it thousands of times a second.
extern constinit thread_local KIRQL t_irql;
[[noreturn]] void IrqlAboveMaximum(KIRQL maximum, const char* what);
}  // namespace detail

// Stops the program unless the current level is at most `maximum`; `what` names the call.
inline void CheckIrqlAtMost(KIRQL maximum, const char* what) {
    if (detail::t_irql > maximum)
        detail::IrqlAboveMaximum(maximum, what);
}

}  // namespace plat

inline KIRQL KeGetCurrentIrql() {
    return plat::detail::t_irql;
}

inline VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    const KIRQL current = plat::detail::t_irql;
    if (NewIrql < current)
        plat::BugCheck("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql to %u from %u", NewIrql, current);
    if (OldIrql)
        *OldIrql = current;
    plat::detail::t_irql = NewIrql;
}

inline VOID KeLowerIrql(KIRQL NewIrql) {
    const KIRQL current = plat::detail::t_irql;
    if (NewIrql > current)
        plat::BugCheck("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql to %u from %u", NewIrql, current);
    plat::detail::t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel();

namespace plat {

// Runs a scope at a given level and restores the previous one (used by the DPC thread and
// completion delivery, and by tests that act as DPC code).
class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL level) { KeRaiseIrql(level, &old_); }
    ~ScopedIrql() { KeLowerIrql(old_); }
    ScopedIrql(const ScopedIrql&) = delete;
    ScopedIrql& operator=(const ScopedIrql&) = delete;

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

}  // namespace plat
