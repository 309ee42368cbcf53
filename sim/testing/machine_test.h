// A test on a whole simulated machine: a scratch machine root of its own, the machine made in it,
// and at the end the machine gone with nothing of it left in the pool, and the kernel layer and
// its device interfaces as they were.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/machine.h"

namespace sim_test {

class MachineTest : public ::testing::Test {
protected:
    // `rootName` is in the name of the scratch root's temporary folder.
    explicit MachineTest(std::string_view rootName) : root_(rootName) {}

    void SetUp() override { pool_ = plat::TakePoolSnapshot(); }
    void TearDown() override {
        machine_.reset();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }

    ptest::ScratchMachineRoot root_;
    plat::PoolSnapshot pool_;
    // Made after the root, so that it finds its files there.
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
};

}  // namespace sim_test
