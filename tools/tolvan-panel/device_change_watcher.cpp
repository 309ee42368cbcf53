#include "tools/tolvan-panel/device_change_watcher.h"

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
    const std::u16string text = link.substr(open + 1, close - open);
    return CLSIDFromString(text.c_str(), interfaceClass) == S_OK;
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
    client.Close();
}

}  // namespace panel_install
