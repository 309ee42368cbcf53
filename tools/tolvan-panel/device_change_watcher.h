// The system's part in device-change broadcasts on the simulated machine: the machine's gateway
// tells when a device interface arrives or goes, and the watcher hands each change to the window
// layer as the broadcast Windows sends every top-level window (WM_DEVICECHANGE with the
// interface's class and symbolic link). The gateway's reader thread does the handing over; the
// window layer never lets it wait for a window. What the system does on a device change before
// the windows hear of it (its mixer devices follow the driver's) runs on that thread first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/gateway/gateway_client.h"
#include "platform/common/wintypes.h"

namespace panel_install {

// The interface class a symbolic link names ("...#{class}\reference"); false when it names
// none.
bool InterfaceClassOfLink(const std::u16string& link, GUID* interfaceClass);

// A gateway connection the gateway refused for want of a place, asked for again in the
// background with a growing pause until it is made or the retry stops. Meanwhile the panel's
// diagnostics say what it goes without, and when it has it again.
class CRefusedRetry {
public:
    // Makes the connection (under the owner's own locks); false, with the reason, when it could
    // not.
    using Connect = std::function<bool(std::string* error)>;

    CRefusedRetry() = default;
    ~CRefusedRetry() { Stop(); }
    CRefusedRetry(const CRefusedRetry&) = delete;
    CRefusedRetry& operator=(const CRefusedRetry&) = delete;

    // Starts asking; `without` names what the panel lacks until `connect` succeeds ("device-change
    // broadcasts").
    void Start(std::string without, Connect connect);
    // Stops asking and waits for a try under way; called before the owner closes its connection.
    void Stop();
    // Tries made so far (the first one, which Start's caller made, not counted).
    int Tries() const;
    // Whether the connection was made.
    bool Made() const;

private:
    void Run(std::string without, Connect connect);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
    bool made_ = false;
    int tries_ = 0;
};

class CDeviceChangeWatcher {
public:
    CDeviceChangeWatcher() = default;
    ~CDeviceChangeWatcher() { Stop(); }
    CDeviceChangeWatcher(const CDeviceChangeWatcher&) = delete;
    CDeviceChangeWatcher& operator=(const CDeviceChangeWatcher&) = delete;

    // Connects to the gateway's socket and watches the interfaces of the class. False, with the
    // reason, when the machine is not there or refuses the watch. A gateway that refuses the
    // connection for want of a place is asked again in the background until it serves the watch
    // (the reason says so). `beforeBroadcast`, when given, runs before each change is broadcast.
    bool Start(const std::string& socketPath, const GUID& interfaceClass, std::string* error,
               std::function<void()> beforeBroadcast = nullptr);
    // Ends the watch; no broadcast comes from it afterwards.
    void Stop();

    // Whether the gateway serves the watch now.
    bool Watching() const { return client.Connected(); }
    // The retry of a refused watch (tests).
    const CRefusedRetry& Retry() const { return retry; }

private:
    bool Watch(const std::string& socketPath, const GUID& interfaceClass,
               const gateway::GatewayClient::PushHandler& changed, std::string* error);

    gateway::GatewayClient client;
    CRefusedRetry retry;
};

}  // namespace panel_install
