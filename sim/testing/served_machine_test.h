// A fixture for tests of the user-mode libraries against the real driver: a machine in a scratch
// root with the driver loaded and the default headset plugged in, served on the gateway's socket
// in that root, and one library loaded by path as a program of the machine loads it (it finds the
// socket through TOLVAN_ROOT, as every program of the machine does).
//
// A test's own SetUp calls this one first and stops on a fatal failure; what the library must do
// before it is unloaded (its own close or uninit) goes in CloseLibrary, which TearDown calls
// before everything else is taken down.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "driver/adapter/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/gateway_server.h"
#include "sim/machine/machine.h"

namespace stest {

class ServedMachineTest : public ::testing::Test {
protected:
    // `rootName` names the scratch root; `module` is the library's path.
    ServedMachineTest(const char* rootName, const char* module)
        : root_(rootName), module_path_(module) {}

    void SetUp() override {
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(PlugHeadset(), STATUS_SUCCESS);
        BeforeServing();
        std::string error;
        ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;
        module_ = dlopen(module_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (module_) {
            CloseLibrary();
            dlclose(module_);
            module_ = nullptr;
        }
        server_.reset();
        machine_.reset();
        unsetenv("TOLVAN_ROOT");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }

    // The headset the machine starts with (the default one here).
    virtual NTSTATUS PlugHeadset() { return machine_->PlugDefaultHeadset(); }
    // What the machine does between the headset's start and the first client (nothing here).
    virtual void BeforeServing() {}
    // What the library does before it is unloaded (nothing here).
    virtual void CloseLibrary() {}

    // An export of the library, or null.
    template <class F>
    F Take(const char* name) const {
        return reinterpret_cast<F>(dlsym(module_, name));
    }

    ptest::ScratchMachineRoot root_;
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
    std::unique_ptr<sim::GatewayServer> server_ = std::make_unique<sim::GatewayServer>(*machine_);
    void* module_ = nullptr;

private:
    std::string module_path_;
};

}  // namespace stest
