// What the panel's tests against a machine served from their own process share. Apart from
// served_panel.h, whose tests include Xlib, which the kernel's headers do not stand beside.
#pragma once

#include <cstdlib>
#include <memory>

#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "sim/machine/gateway_server.h"
#include "sim/machine/machine.h"

namespace served_panel {

// Ends a machine served from this process: its server, the machine, and what the kernel keeps
// between tests.
inline void EndInProcessMachine(std::unique_ptr<sim::GatewayServer>& server,
                                std::unique_ptr<sim::Machine>& machine) {
    server->Stop();
    server.reset();
    machine.reset();
    unsetenv("TOLVAN_ROOT");
    plat::ResetDeviceInterfaceStates();
    plat::ResetKernel();
}

}  // namespace served_panel
