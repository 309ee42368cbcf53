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
