/*
 * Passes a gateway's news of arriving and departing devices on as Windows device-change
 * broadcasts. Starting the watcher connects a client and asks it to watch one interface class;
 * each push then runs a handler that turns the device link into a broadcast record. If the gateway
 * refuses the connection, a retry thread repeats the same connect-and-watch step with growing
 * pauses until it succeeds or is stopped. That thread uses the watcher's own client, so it has to
 * end before the client is closed or connected anew.
 */
#include "tools/tolvan-panel/device_change_watcher.h"

#include <algorithm>

#include "platform/common/utf.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/guid_string.h"
#include "platform/win32user/dbt.h"

namespace panel_install {

bool InterfaceClassOfLink(const std::u16string& link, GUID* interfaceClass) {
    // The class is the last "#{...}" piece, before the reference string's backslash.
    const size_t open = link.rfind(u"#{");
    if (open == std::u16string::npos)
        return false;
    const size_t close = link.find(u'}', open);
    if (close == std::u16string::npos)
        return false;
    // The braces stay in, as CLSIDFromString expects them: in "x#{ab}" open is 1 and close is 5,
    // so four characters from index 2 give "{ab}".
    const std::u16string text = link.substr(open + 1, close - open);
    return CLSIDFromString(text.c_str(), interfaceClass) == S_OK;
}

void CRefusedRetry::Start(std::string without, Connect connect) {
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier run
    // is joined first. Stop also leaves stop_ set, which is why it is cleared below.
    Stop();
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = made_ = false;
    tries_ = 0;
    thread_ =
        std::thread([this, without = std::move(without), connect = std::move(connect)]() mutable {
            Run(std::move(without), std::move(connect));
        });
}

void CRefusedRetry::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
        wake_.notify_all();
    }
    // Joined outside the lock, because Run needs the lock to see stop_ and finish. A connect
    // already under way is waited for, not interrupted.
    if (thread_.joinable())
        thread_.join();
}

int CRefusedRetry::Tries() const {
    std::lock_guard<std::mutex> guard(lock_);
    return tries_;
}

bool CRefusedRetry::Made() const {
    std::lock_guard<std::mutex> guard(lock_);
    return made_;
}

void CRefusedRetry::Run(std::string without, Connect connect) {
    // The gateway's places free up as its clients go; many refused programs asking at once would
    // only be refused again, so each asks a little later every time.
    auto pause = gateway::GatewayClient::kFirstRefusedPause;
    std::unique_lock<std::mutex> guard(lock_);
    // The wait comes before the first try, since the caller has just been refused. The predicate
    // is checked before sleeping, so a stop set during connect ends the loop without another try.
    while (!wake_.wait_for(guard, pause, [this] { return stop_; })) {
        ++tries_;
        // Unlocked while connecting, so Tries, Made and Stop's flag need not wait for a slow
        // gateway.
        guard.unlock();
        std::string error;
        const bool made = connect(&error);
        guard.lock();
        if (made) {
            made_ = true;
            OutputDebugStringW(plat::Utf8ToUtf16("tolvan-panel: " + without + " again, after " +
                                                 std::to_string(tries_) + " more tries\n")
                                   .c_str());
            return;
        }
        pause = std::min(pause * 2, gateway::GatewayClient::kLongestRefusedPause);
    }
}

bool CDeviceChangeWatcher::Start(const std::string& socketPath, const GUID& interfaceClass,
                                 std::string* error, std::function<void()> beforeBroadcast) {
    Stop();
    const auto changed = [before = std::move(beforeBroadcast)](const gateway::Notification& n) {
        WPARAM event = 0;
        if (n.kind == gateway::Push::DeviceArrived)
            event = DBT_DEVICEARRIVAL;
        else if (n.kind == gateway::Push::DeviceRemoved)
            event = DBT_DEVICEREMOVECOMPLETE;
        GUID linkClass;
        // A link that names no class is no device interface the system would tell of.
        if (event == 0 || !InterfaceClassOfLink(n.text, &linkClass))
            return;
        if (before)
            before();
        const std::vector<uint8_t> record = plat::DeviceInterfaceRecord(linkClass, n.text);
        plat::BroadcastDeviceChange(event,
                                    reinterpret_cast<const DEV_BROADCAST_HDR*>(record.data()));
    };
    if (Watch(socketPath, interfaceClass, changed, error))
        return true;
    // Only a refusal is retried; other failures are left to the caller. Start returns false even
    // then, and a later success shows in the retry's Made.
    if (client.Refused()) {
        *error += "; asking again until it serves the panel";
        retry.Start("device-change broadcasts",
                    [this, socketPath, interfaceClass, changed](std::string* why) {
                        return Watch(socketPath, interfaceClass, changed, why);
                    });
    }
    return false;
}

bool CDeviceChangeWatcher::Watch(const std::string& socketPath, const GUID& interfaceClass,
                                 const gateway::GatewayClient::PushHandler& changed,
                                 std::string* error) {
    if (!client.Connect(socketPath, changed, error))
        return false;
    gateway::Request watch;
    watch.op = gateway::Op::WatchDevices;
    watch.guid = interfaceClass;
    const auto answer = client.Call(watch);
    if (!answer || answer->status < 0) {
        *error = answer ? "the machine refuses to watch the devices" : "the machine went away";
        client.Close();
        return false;
    }
    return true;
}

void CDeviceChangeWatcher::Stop() {
    // The retry thread goes first: still running, it could reconnect the client after the close.
    retry.Stop();
    client.Close();
}

}  // namespace panel_install
