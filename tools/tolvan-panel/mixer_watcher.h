// The system's mixer devices on the simulated machine, as the multimedia system keeps them beside
// the driver: a mixer device for each headset the driver serves, whose controls are the volume
// and mute nodes on the paths of the headset's endpoints and whose lines are those endpoints.
// The watcher has a gateway connection of its own: the driver's control-change events on those
// nodes become the mixer's control changes (the control id is the node's id in the headset's
// topology), and an endpoint that comes or goes while its headset stays (a jack) a change of its
// line (the line id is the endpoint's place among the headset's endpoints, as it was when it
// went, or is now that it came). The window layer posts each change to the windows of the
// device's open mixer handles.
//
// Rescan follows the driver's devices: whoever hears of a device arrival or removal calls it
// before the windows hear of the change, so that a window that opens the mixer on an arrival
// finds the headset's mixer there.
//
// A look that lists a wave interface whose endpoint it could not walk (its filter does not answer
// yet, as a jack's microphone just after it came back) is followed by more looks of their own,
// after growing pauses and a bounded number of them, until that endpoint is walked or its interface
// has gone: no arrival may come after the last one told of, and the line's change would never be
// told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "outside/gateway/gateway_client.h"
#include "outside/vornalib/endpoint_list.h"
#include "outside/vornalib/ks_link.h"
#include "platform/common/wintypes.h"
#include "tools/tolvan-panel/device_change_watcher.h"

namespace panel_install {

class CMixerWatcher {
public:
    CMixerWatcher() = default;
    ~CMixerWatcher() { Stop(); }
    CMixerWatcher(const CMixerWatcher&) = delete;
    CMixerWatcher& operator=(const CMixerWatcher&) = delete;

    // Connects to the gateway's socket and installs the mixer devices of the headsets there now.
    // False, with the reason, when the machine is not there. A gateway that refuses the
    // connection for want of a place is asked again in the background, and the mixers installed
    // once it serves the watcher.
    bool Start(const std::string& socketPath, std::string* error);
    // Looks at the driver's headsets again: a mixer device for each new one, the device of each
    // one gone removed, a line change for each endpoint that came or went. Any thread but the
    // watcher's own connection's.
    void Rescan();
    // Ends the watch and removes the mixer devices it installed; no change comes from it
    // afterwards.
    void Stop();

    // The requests to the driver go through the watcher's own connection; a test double may stand
    // between, set before Start and kept until Stop.
    vorna::KsLink& OwnLink() { return ks_; }
    void LookThrough(vorna::KsLink* link) { link_ = link != nullptr ? link : &ks_; }

    // Whether more looks are wanted: a wave filter listed was not walked at the last look.
    bool LookingAgain() {
        std::lock_guard<std::mutex> guard(againLock_);
        return againWanted_;
    }

    // The pauses before the looks that follow a look that could not walk every wave interface.
    static constexpr std::chrono::milliseconds kFirstLookAgainPause{50};
    static constexpr std::chrono::milliseconds kLongestLookAgainPause{3200};
    static constexpr int kMostLooksAgain = 9;

private:
    struct Device {
        std::u16string id;                  // the device's instance path
        UINT key = 0;                       // the window layer's name for its mixer device
        std::vector<std::u16string> lines;  // its endpoints' links, in the driver's order
    };

    void Notified(const gateway::Notification& n);
    void RescanLocked();
    // Enables the control-change event of every volume and mute node of the endpoints.
    void WatchControlsLocked(const std::vector<vorna::Endpoint>& endpoints);
    void ForgetLocked();
    // Whether another look is wanted: one that left a wave interface unwalked starts the looks
    // again (unless they are under way already), one that walked them all ends them.
    void LookAgain(bool wanted);
    void LookAgainRun();
    void StopLookingAgain();

    std::mutex lock_;  // Start, Rescan and Stop
    gateway::GatewayClient client_;
    vorna::GatewayKsLink ks_{client_};
    vorna::KsLink* link_ = &ks_;
    CRefusedRetry retry_;
    std::vector<vorna::Endpoint> endpoints_;
    std::vector<Device> devices_;

    // Read on the connection's reader thread: the change each event's cookie stands for.
    std::mutex controlsLock_;
    std::map<uint32_t, std::pair<UINT, DWORD>> controls_;  // cookie -> (mixer key, control id)
    uint32_t nextCookie_ = 1;  // never reused, so a late event of a node let go names nothing

    // The looks again, on a thread of their own; RescanLocked asks for them under lock_, the
    // thread looks without holding againLock_.
    std::mutex againLock_;
    std::condition_variable againWake_;
    std::thread againThread_;
    bool againStop_ = false;
    bool againWanted_ = false;
    int againTries_ = 0;
    std::chrono::milliseconds againPause_ = kFirstLookAgainPause;
};

}  // namespace panel_install
