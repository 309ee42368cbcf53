// Interrupt request levels, kept per thread, and the "bugcheck" that stops the program when kernel
// code breaks a rule that Windows would crash on (a wait or a paged access at DISPATCH_LEVEL).
#pragma once

#include "platform/kernel/ntdef.h"

KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

namespace plat {

// Stops the program with a message naming the broken rule and the stack of the thread that broke
// it. For programming errors only, never for bad input.
[[noreturn]] void BugCheck(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Stops the program unless the current level is at most `maximum`; `what` names the call.
void CheckIrqlAtMost(KIRQL maximum, const char* what);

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
