// The system's part in device-change broadcasts on the simulated machine: the machine's gateway
// tells when a device interface arrives or goes, and the watcher hands each change to the window
// layer as the broadcast Windows sends every top-level window (WM_DEVICECHANGE with the
// interface's class and symbolic link). The gateway's reader thread does the handing over; the
// window layer never lets it wait for a window. What the system does on a device change before
// the windows hear of it (its mixer devices follow the driver's) runs on that thread first.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "outside/gateway/gateway_client.h"
#include "platform/common/wintypes.h"

namespace panel_install {

// The interface class a symbolic link names ("...#{class}\reference"); false when it names
// none.
bool InterfaceClassOfLink(const std::u16string& link, GUID* interfaceClass);

class CDeviceChangeWatcher {
public:
    CDeviceChangeWatcher() = default;
    ~CDeviceChangeWatcher() { Stop(); }
    CDeviceChangeWatcher(const CDeviceChangeWatcher&) = delete;
    CDeviceChangeWatcher& operator=(const CDeviceChangeWatcher&) = delete;

    // Connects to the gateway's socket and watches the interfaces of the class. False, with the
    // reason, when the machine is not there or refuses the watch. `beforeBroadcast`, when given,
    // runs before each change is broadcast.
    bool Start(const std::string& socketPath, const GUID& interfaceClass, std::string* error,
               std::function<void()> beforeBroadcast = nullptr);
    // Ends the watch; no broadcast comes from it afterwards.
    void Stop();

private:
    gateway::GatewayClient client;
};

}  // namespace panel_install
