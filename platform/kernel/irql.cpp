/*
 * Holds each thread's interrupt level and the fatal exit that failed level checks reach, which
 * prints a message and a stack trace, then aborts.
 */
#include "platform/kernel/irql.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/kernel/stack_trace.h"

namespace plat::detail {
constinit thread_local KIRQL t_irql = PASSIVE_LEVEL;
}  // namespace plat::detail

// Already at DISPATCH_LEVEL, it returns that same level; from above it, KeRaiseIrql stops the
// program.
KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

namespace plat {

void BugCheck(const char* format, ...) {
    // abort() need not flush stdio buffers, so pending ordinary output could be lost without this.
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

void detail::IrqlAboveMaximum(KIRQL maximum, const char* what) {
    BugCheck("IRQL_NOT_LESS_OR_EQUAL: %s at IRQL %u (allowed at most %u)", what, detail::t_irql,
             maximum);
}

}  // namespace plat
