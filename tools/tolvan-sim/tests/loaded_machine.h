// What tolvan-sim's tests on the simulated machine share: a machine in a scratch root of the
// test's own with the real driver loaded (in virtual time), checked for leaked pool blocks when
// it goes and the kernel put back for the next test; and the values of the report it writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "driver/adapter/driver_entry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/machine.h"

namespace tolvan_sim_test {

class LoadedMachine {
public:
    // `rootName` names the scratch root. The test checks `loaded` and plugs what it needs.
    explicit LoadedMachine(std::string_view rootName) : root(rootName) {
        pool_ = plat::TakePoolSnapshot();
        machine = std::make_unique<sim::Machine>();
        loaded = machine->LoadDriver(DriverEntry);
    }
    ~LoadedMachine() {
        machine.reset();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    LoadedMachine(const LoadedMachine&) = delete;
    LoadedMachine& operator=(const LoadedMachine&) = delete;

    ptest::ScratchMachineRoot root;
    std::unique_ptr<sim::Machine> machine;
    NTSTATUS loaded = STATUS_UNSUCCESSFUL;  // the driver's load

private:
    plat::PoolSnapshot pool_;
};

// The report's value after "<label>: ".
inline std::string ReportLine(const std::string& report, const std::string& label) {
    const size_t at = report.find("\n" + label + ": ");
    if (at == std::string::npos)
        return {};
    const size_t from = at + label.size() + 3;
    return report.substr(from, report.find('\n', from) - from);
}

}  // namespace tolvan_sim_test
