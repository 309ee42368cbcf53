#include "platform/kernel/irql.h"

#include <gtest/gtest.h>

TEST(Irql, RaiseAndLowerAreKeptPerThread) {
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old = 0xFF;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(IrqlDeathTest, LoweringAboveTheCurrentLevelBugchecks) {
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "BUGCHECK: IRQL_NOT_LESS_OR_EQUAL");
}

TEST(IrqlDeathTest, CheckAtMostStopsAtDispatch) {
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            plat::CheckIrqlAtMost(APC_LEVEL, "a wait");
        },
        "a wait at IRQL 2");
}

// A function of this file's own, so the stack shows a name the test knows.
[[gnu::noinline]] void WaitInADpcForTheStackTrace() {
    plat::ScopedIrql dpc(DISPATCH_LEVEL);
    plat::CheckIrqlAtMost(APC_LEVEL, "a wait");
    asm volatile("");  // not a tail call: this frame stays on the stack
}

TEST(IrqlDeathTest, BugcheckPrintsTheStackOfTheOffendingThread) {
    EXPECT_DEATH(WaitInADpcForTheStackTrace(),
                 "a wait at IRQL 2[^\n]*\nStack of the thread:\n(.*\n)*.*"
                 "WaitInADpcForTheStackTrace");
}
