// The fixture of the tests whose ASIO clients reach the driver through the gateway's socket: a
// machine in a scratch root with the driver loaded and a headset that serves ASIO plugged in (the
// ASIO headset unless the test names another), served on the socket, on virtual time. Every
// mapping the driver made into a client is undone by the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "driver/adapter/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/mdl.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"

namespace stest {

class ServedAsioMachineTest : public ::testing::Test {
protected:
    explicit ServedAsioMachineTest(const char* rootName) : root_(rootName) {}

    void SetUp() override {
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Plug(MakeHeadset()), STATUS_SUCCESS);
        std::string error;
        ASSERT_TRUE(server_->Start(SocketPath(), &error)) << error;
    }
    void TearDown() override {
        server_.reset();
        EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
        machine_.reset();
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
        unsetenv("TOLVAN_ROOT");
    }
    // The headset the machine serves.
    virtual std::unique_ptr<plat::UsbDevice> MakeHeadset() { return sim::MakeAsioHeadset(); }
    std::string SocketPath() { return root_.Host("gateway.sock"); }
    // Lets the server notice clients whose connections ended and close what they held.
    void AwaitLeftClients() {
        for (int i = 0;
             i < 3000 && (server_->Connections() != 0 || plat::OutstandingUserMappings()); ++i)
            plat::AdvanceTime(plat::kTicksPerMs);
    }

    ptest::ScratchFolder root_;
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
    std::unique_ptr<sim::GatewayServer> server_ = std::make_unique<sim::GatewayServer>(*machine_);
};

}  // namespace stest
