#include "platform/kernel/irql.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/stack_trace.h"

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() {
    return t_irql;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    if (NewIrql < t_irql)
        plat::BugCheck("IRQL_NOT_GREATER_OR_EQUAL: KeRaiseIrql to %u from %u", NewIrql, t_irql);
    if (OldIrql)
        *OldIrql = t_irql;
    t_irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    if (NewIrql > t_irql)
        plat::BugCheck("IRQL_NOT_LESS_OR_EQUAL: KeLowerIrql to %u from %u", NewIrql, t_irql);
    t_irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace plat {

void BugCheck(const char* format, ...) {
    std::fflush(stdout);
    std::fputs("*** BUGCHECK: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputs("\n", stderr);
    // The rule's name says what broke; the stack says which path broke it.
    PrintStackTrace(stderr, 1);
    std::fflush(stderr);
    std::abort();
}

void CheckIrqlAtMost(KIRQL maximum, const char* what) {
    if (t_irql > maximum)
        BugCheck("IRQL_NOT_LESS_OR_EQUAL: %s at IRQL %u (allowed at most %u)", what, t_irql,
                 maximum);
}

}  // namespace plat
