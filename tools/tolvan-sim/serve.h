// tolvan-sim --serve: the machine with its headset runs until it is told to stop (SIGINT or
// SIGTERM), serving user-mode programs of other processes (the panel, tools) through the
// gateway's socket in the machine's root, as the driver serves them through its device
// interfaces on Windows. At the stop it writes what the headset's speaker received to dac.wav in
// the output folder and reports the headset's volume, so that a program's changes can be
// followed to the device.
#pragma once

#include <string>

#include "tools/tolvan-sim/descriptor_file.h"

namespace sim {

// False when the machine did not come up or the socket could not be served.
bool ServeMachine(const DeviceDescriptors* descriptors, const std::string& outDir);

}  // namespace sim
