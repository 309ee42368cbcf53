#include "tools/tolvan-panel/mixer_watcher.h"

#include <algorithm>

#include "contract/device_interface_classes.h"
#include "platform/common/utf.h"
#include "platform/ks/ks_request_records.h"
#include "platform/ks/ksmedia.h"
#include "platform/win32/debug_output.h"
#include "platform/win32user/mmsystem.h"

namespace panel_install {

namespace {

// The name the multimedia system gives a USB audio device's mixer.
constexpr char16_t kMixerName[] = u"USB Audio Device";

// The four hex digits after `key` in a device instance path ("USB\VID_3C77&PID_0240&..."); 0
// when they are not there.
WORD HexAfter(const std::u16string& id, const std::u16string& key) {
    const size_t at = id.find(key);
    if (at == std::u16string::npos || at + key.size() + 4 > id.size())
        return 0;
    WORD value = 0;
    for (size_t i = at + key.size(); i < at + key.size() + 4; ++i) {
        const char16_t c = id[i];
        const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                          : c >= u'A' && c <= u'F' ? c - u'A' + 10
                          : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                   : -1;
        if (digit < 0)
            return 0;
        value = WORD(value * 16 + digit);
    }
    return value;
}

// A link without its interface class: the device's instance path and the filter's reference
// string, alike for every class the one filter is registered under.
std::u16string FilterOfLink(const std::u16string& link) {
    const size_t open = link.find(u"#{");
    const size_t close = open == std::u16string::npos ? open : link.find(u'}', open);
    if (close == std::u16string::npos)
        return link;
    return link.substr(0, open) + link.substr(close + 1);
}

}  // namespace

bool CMixerWatcher::Start(const std::string& socketPath, std::string* error) {
    Stop();
    {
        std::lock_guard<std::mutex> guard(againLock_);
        againStop_ = againWanted_ = false;
    }
    againThread_ = std::thread([this] { LookAgainRun(); });
    const auto connect = [this, socketPath](std::string* why) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!client_.Connect(
                socketPath, [this](const gateway::Notification& n) { Notified(n); }, why))
            return false;
        RescanLocked();
        return true;
    };
    if (connect(error))
        return true;
    // The machine is there but has no place for the watcher now: the mixers follow the headsets
    // once it has, and are told of every change from then on.
    if (!client_.Refused())
        return false;
    OutputDebugStringW(plat::Utf8ToUtf16("tolvan-panel: no mixer changes for now: " + *error +
                                         "; asking again until it serves the panel\n")
                           .c_str());
    retry_.Start("mixer changes", connect);
    return true;
}

void CMixerWatcher::Rescan() {
    std::lock_guard<std::mutex> guard(lock_);
    if (client_.Connected())
        RescanLocked();
}

void CMixerWatcher::Stop() {
    retry_.Stop();       // before the lock: a try under way takes it
    StopLookingAgain();  // the same: a look again under way takes it
    std::lock_guard<std::mutex> guard(lock_);
    // The connection ends first: no event is handed on once its devices are removed.
    client_.Close();
    for (const Device& d : devices_)
        plat::RemoveMixerDevice(d.key);
    devices_.clear();
    endpoints_.clear();  // their handles went with the connection
    ForgetLocked();
}

void CMixerWatcher::StopLookingAgain() {
    {
        std::lock_guard<std::mutex> guard(againLock_);
        againStop_ = true;
        againWake_.notify_all();
    }
    if (againThread_.joinable())
        againThread_.join();
}

void CMixerWatcher::LookAgain(bool wanted) {
    std::lock_guard<std::mutex> guard(againLock_);
    if (wanted == againWanted_)
        return;  // looks under way keep their pauses
    againWanted_ = wanted;
    againTries_ = 0;
    againPause_ = kFirstLookAgainPause;
    againWake_.notify_all();
}

void CMixerWatcher::LookAgainRun() {
    std::unique_lock<std::mutex> guard(againLock_);
    while (!againStop_) {
        if (!againWanted_) {
            againWake_.wait(guard, [this] { return againStop_ || againWanted_; });
            continue;
        }
        if (againTries_ >= kMostLooksAgain) {
            againWanted_ = false;
            OutputDebugStringW(
                u"tolvan-panel: an audio endpoint of the headset does not answer; "
                u"its mixer line is left out until the headset changes again\n");
            continue;
        }
        // A look that walks every interface meanwhile (one that came with an arrival) ends the
        // wait.
        if (againWake_.wait_for(guard, againPause_, [this] { return againStop_ || !againWanted_; }))
            continue;
        ++againTries_;
        againPause_ = std::min(againPause_ * 2, kLongestLookAgainPause);
        guard.unlock();
        Rescan();
        guard.lock();
    }
}

void CMixerWatcher::ForgetLocked() {
    std::lock_guard<std::mutex> guard(controlsLock_);
    controls_.clear();
}

void CMixerWatcher::RescanLocked() {
    // A device's arrival is told once for each of its interfaces, and the topology its endpoints
    // lead to may come after them, or answer only once its device has started: the endpoints are
    // walked again at every look, not only when the list of interfaces changed.
    const std::vector<std::u16string> privates = link_->Interfaces(GUID_EnumPrivateInterface);
    std::vector<std::u16string> listed = privates;
    const std::vector<std::u16string> audio = link_->Interfaces(KSCATEGORY_AUDIO);
    listed.insert(listed.end(), audio.begin(), audio.end());
    // The wave filters are the private interfaces that stream (render or capture); the topology
    // filters and the adapter's own interface are listed there too, and are never an endpoint.
    std::vector<std::u16string> streaming = link_->Interfaces(KSCATEGORY_RENDER);
    const std::vector<std::u16string> capture = link_->Interfaces(KSCATEGORY_CAPTURE);
    streaming.insert(streaming.end(), capture.begin(), capture.end());
    for (std::u16string& link : streaming)
        link = FilterOfLink(link);
    std::vector<std::u16string> waves;
    for (const std::u16string& link : privates)
        if (std::find(streaming.begin(), streaming.end(), FilterOfLink(link)) != streaming.end())
            waves.push_back(link);
    std::vector<vorna::Endpoint> walked = vorna::DiscoverEndpoints(*link_);
    // A wave filter that does not answer yet is looked at again shortly: its interface's arrival
    // may have been the last one told of.
    LookAgain(!std::all_of(waves.begin(), waves.end(), [&](const std::u16string& wave) {
        return std::any_of(walked.begin(), walked.end(),
                           [&](const vorna::Endpoint& e) { return e.waveLink == wave; });
    }));

    // A headset has its mixer from its first interface on, so that a program that opens the
    // mixer when it hears of any of them finds it; its lines are the endpoints walked so far.
    std::vector<Device> now;
    auto deviceOf = [&](const std::u16string& id) {
        auto found =
            std::find_if(now.begin(), now.end(), [&](const Device& d) { return d.id == id; });
        if (found != now.end())
            return found;
        now.push_back(Device{id, 0, {}});
        return now.end() - 1;
    };
    for (const std::u16string& link : listed)
        deviceOf(vorna::DeviceIdOfLink(link));
    for (const vorna::Endpoint& e : walked)
        deviceOf(e.deviceId)->lines.push_back(e.waveLink);
    // Headsets gone take their mixers with them; those that stay keep theirs, and tell of each
    // line that came or went.
    for (const Device& was : devices_) {
        auto stays =
            std::find_if(now.begin(), now.end(), [&](const Device& d) { return d.id == was.id; });
        if (stays == now.end()) {
            plat::RemoveMixerDevice(was.key);
            continue;
        }
        stays->key = was.key;
        if (stays->lines == was.lines)
            continue;
        plat::SetMixerDestinations(was.key, DWORD(stays->lines.size()));
        for (size_t line = 0; line < was.lines.size(); ++line)
            if (std::find(stays->lines.begin(), stays->lines.end(), was.lines[line]) ==
                stays->lines.end())
                plat::ReportMixerLineChange(was.key, DWORD(line));
        for (size_t line = 0; line < stays->lines.size(); ++line)
            if (std::find(was.lines.begin(), was.lines.end(), stays->lines[line]) ==
                was.lines.end())
                plat::ReportMixerLineChange(was.key, DWORD(line));
    }
    for (Device& d : now)
        if (d.key == 0)
            d.key = plat::InstallMixerDevice(kMixerName, HexAfter(d.id, u"VID_"),
                                             HexAfter(d.id, u"PID_"), DWORD(d.lines.size()));
    devices_ = std::move(now);
    // The controls are watched through the new walk before the last walk's watch is let go: a
    // change another program makes while the headset is looked at again (a look comes with every
    // interface that arrives) is told, perhaps twice, but never lost.
    std::vector<uint32_t> last;
    {
        std::lock_guard<std::mutex> guard(controlsLock_);
        for (const auto& [cookie, control] : controls_)
            last.push_back(cookie);
    }
    WatchControlsLocked(walked);
    vorna::CloseEndpoints(*link_, &endpoints_);
    endpoints_ = std::move(walked);
    std::lock_guard<std::mutex> guard(controlsLock_);
    for (uint32_t cookie : last)
        controls_.erase(cookie);
}

void CMixerWatcher::WatchControlsLocked(const std::vector<vorna::Endpoint>& endpoints) {
    for (const vorna::Endpoint& e : endpoints) {
        const auto device = std::find_if(devices_.begin(), devices_.end(),
                                         [&](const Device& d) { return d.id == e.deviceId; });
        std::vector<ULONG> nodes = e.volumeNodes;
        nodes.insert(nodes.end(), e.muteNodes.begin(), e.muteNodes.end());
        for (ULONG node : nodes) {
            uint32_t cookie;
            {
                std::lock_guard<std::mutex> guard(controlsLock_);
                cookie = nextCookie_++;
                controls_[cookie] = {device->key, DWORD(node)};
            }
            gateway::Request enable;
            enable.op = gateway::Op::EnableEvent;
            enable.handle = e.topology;
            enable.cookie = cookie;
            enable.data = plat::KsEventRequest(KSEVENTSETID_AudioControlChange,
                                               KSEVENT_CONTROL_CHANGE, KSEVENT_TYPE_ENABLE, node);
            client_.Call(enable);  // a node without the event simply raises none
        }
    }
}

void CMixerWatcher::Notified(const gateway::Notification& n) {
    if (n.kind != gateway::Push::Event)
        return;
    std::pair<UINT, DWORD> control;
    {
        std::lock_guard<std::mutex> guard(controlsLock_);
        const auto found = controls_.find(n.cookie);
        if (found == controls_.end())
            return;
        control = found->second;
    }
    plat::ReportMixerControlChange(control.first, control.second);
}

}  // namespace panel_install
