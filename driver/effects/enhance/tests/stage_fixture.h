// The fixture of a test of one enhancement stage that a factory makes: the stage (an interface
// with Destroy) is destroyed at the end and nothing may be left in the pool; and a factory made
// to fail at each of its allocations in turn.
#pragma once

#include <gtest/gtest.h>

#include "platform/kernel/pool.h"

namespace enhance_test {

template <class Interface>
class StageTest : public ::testing::Test {
protected:
    void SetUp() override { before = plat::TakePoolSnapshot(); }
    void TearDown() override {
        Drop();
        EXPECT_EQ(plat::PoolLeakReport(before), "");
    }
    // Destroys the stage made, if any.
    void Drop() {
        if (stage != nullptr)
            stage->Destroy();
        stage = nullptr;
    }

    Interface* stage = nullptr;
    plat::PoolSnapshot before;
};

// Calls create(&made) with the nth allocation of the pool tag failing, for nth = 1 up to `most`,
// until a stage is made (and destroyed again); returns that nth, or 0 when none was made.
template <class Interface, class Create>
ULONG FirstCreationMadeAt(ULONG tag, ULONG most, Create create) {
    for (ULONG nth = 1; nth <= most; ++nth) {
        Interface* made = nullptr;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(tag, nth);
            create(&made);
        }
        if (made != nullptr) {
            made->Destroy();
            return nth;
        }
    }
    return 0;
}

}  // namespace enhance_test
