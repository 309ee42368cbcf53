// The machine's device changes as the system's broadcasts: the headset unplugged and plugged in
// on a machine served through the gateway's socket reaches a window of this process as
// WM_DEVICECHANGE removals and arrivals of its audio interfaces, run on the window's thread with
// the interface's class and link; links are read for their class. A watcher the gateway has no
// place for asks again until it has one, and says meanwhile that it goes without.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "outside/gateway/gateway_client.h"
#include "panel/pages/main_dialog.h"
#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/win32/thread.h"
#include "platform/win32user/dbt.h"
#include "platform/win32user/window_registry.h"
#include "platform/win32user/winuser.h"
#include "sim/machine/gateway_server.h"
#include "sim/machine/machine.h"
#include "tools/tolvan-panel/device_change_watcher.h"

namespace {

struct Heard {
    WPARAM event;
    GUID interfaceClass;
    std::u16string link;
    DWORD thread;
};
std::mutex g_lock;
std::vector<Heard> g_heard;

LRESULT CALLBACK ListeningProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_DEVICECHANGE)
        return 0;
    const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lParam);
    if (r->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return TRUE;
    std::lock_guard<std::mutex> hold(g_lock);
    g_heard.push_back({wParam, r->dbcc_classguid, r->dbcc_name, GetCurrentThreadId()});
    return TRUE;
}

// Runs this thread's messages until `count` changes were heard; bounded only so that a lost
// broadcast fails the test instead of hanging it.
bool HearAtLeast(size_t count) {
    for (int i = 0; i < 6000; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            if (g_heard.size() >= count)
                return true;
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return false;
}

std::vector<Heard> TakeHeard() {
    std::lock_guard<std::mutex> hold(g_lock);
    std::vector<Heard> heard;
    heard.swap(g_heard);
    return heard;
}

bool NamesTheHeadset(const std::u16string& link) {
    std::u16string lower = link;
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return lower.find(u"pid_0240") != std::u16string::npos;
}

TEST(DeviceChangeWatcher, TheHeadsetUnpluggedAndPluggedInIsBroadcastToTheWindows) {
    TempFolder folder;
    g_heard.clear();
    auto owned = std::make_unique<sim::Machine>();
    sim::Machine& machine = *owned;
    ASSERT_EQ(machine.LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine.PlugDefaultHeadset(), STATUS_SUCCESS);
    auto served = std::make_unique<sim::GatewayServer>(machine);
    sim::GatewayServer& server = *served;
    std::string error;
    const std::string socket = folder.Root().string() + "/gateway.sock";
    ASSERT_TRUE(server.Start(socket, &error)) << error;
    HWND window = plat::CreateHeadlessWindow(ListeningProc, u"listener");
    {
        panel_install::CDeviceChangeWatcher watcher;
        ASSERT_TRUE(watcher.Start(socket, kAudioInterfaceClass, &error)) << error;
        const size_t audioInterfaces = machine.Interfaces(kAudioInterfaceClass).size();
        ASSERT_GT(audioInterfaces, 0u);

        ASSERT_EQ(machine.Unplug(), STATUS_SUCCESS);
        server.DevicesChanged();
        ASSERT_TRUE(HearAtLeast(audioInterfaces));
        for (const Heard& h : TakeHeard()) {
            EXPECT_EQ(h.event, WPARAM(DBT_DEVICEREMOVECOMPLETE));
            EXPECT_TRUE(IsEqualGUID(h.interfaceClass, kAudioInterfaceClass));
            EXPECT_TRUE(NamesTheHeadset(h.link)) << plat::U8(h.link);
            EXPECT_EQ(h.thread, GetCurrentThreadId());
        }

        ASSERT_EQ(machine.PlugDefaultHeadset(), STATUS_SUCCESS);
        server.DevicesChanged();
        ASSERT_TRUE(HearAtLeast(audioInterfaces));
        for (const Heard& h : TakeHeard()) {
            EXPECT_EQ(h.event, WPARAM(DBT_DEVICEARRIVAL));
            EXPECT_TRUE(IsEqualGUID(h.interfaceClass, kAudioInterfaceClass));
            EXPECT_TRUE(NamesTheHeadset(h.link)) << plat::U8(h.link);
        }
        watcher.Stop();
    }
    DestroyWindow(window);
    served.reset();
    owned.reset();
    plat::ResetDeviceInterfaceStates();
    plat::ResetKernel();
}

// Every place at the gateway is held (each client with a driver file open, so none makes way):
// the watcher is refused, says so and that it asks again, and once a holder goes it watches, and
// the next unplug reaches the window.
TEST(DeviceChangeWatcher, AWatcherTheGatewayHasNoPlaceForAsksAgainUntilItHasOne) {
    TempFolder folder;
    g_heard.clear();
    auto owned = std::make_unique<sim::Machine>();
    sim::Machine& machine = *owned;
    ASSERT_EQ(machine.LoadDriver(DriverEntry), STATUS_SUCCESS);
    ASSERT_EQ(machine.PlugDefaultHeadset(), STATUS_SUCCESS);
    auto served = std::make_unique<sim::GatewayServer>(machine);
    sim::GatewayServer& server = *served;
    std::string error;
    const std::string socket = folder.Root().string() + "/gateway.sock";
    ASSERT_TRUE(server.Start(socket, &error)) << error;
    HWND window = plat::CreateHeadlessWindow(ListeningProc, u"listener");
    std::vector<std::unique_ptr<gateway::GatewayClient>> holders;
    for (size_t i = 0; i < sim::GatewayServer::kMaxConnections; ++i) {
        holders.push_back(std::make_unique<gateway::GatewayClient>());
        ASSERT_TRUE(holders.back()->Connect(socket, nullptr, &error)) << error;
        gateway::Request open;
        open.op = gateway::Op::Open;
        open.text = machine.Interfaces(GUID_EnumPrivateInterface).at(0);
        auto opened = holders.back()->Call(open);
        ASSERT_TRUE(opened && opened->status == STATUS_SUCCESS);
    }
    {
        panel_install::CDeviceChangeWatcher watcher;
        EXPECT_FALSE(watcher.Start(socket, kAudioInterfaceClass, &error));
        EXPECT_NE(
            error.find("serves at most " + std::to_string(sim::GatewayServer::kMaxConnections) +
                       " clients at once"),
            std::string::npos)
            << error;
        EXPECT_NE(error.find("asking again until it serves the panel"), std::string::npos) << error;
        // Refused again while every place is held: the retry goes on.
        for (int i = 0; i < 6000 && watcher.Retry().Tries() < 2; ++i)
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        EXPECT_GE(watcher.Retry().Tries(), 2);
        EXPECT_FALSE(watcher.Watching());

        holders.pop_back();
        for (int i = 0; i < 6000 && !watcher.Retry().Made(); ++i)
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        ASSERT_TRUE(watcher.Retry().Made());
        EXPECT_TRUE(watcher.Watching());

        const size_t audioInterfaces = machine.Interfaces(kAudioInterfaceClass).size();
        ASSERT_EQ(machine.Unplug(), STATUS_SUCCESS);
        server.DevicesChanged();
        ASSERT_TRUE(HearAtLeast(audioInterfaces));
        for (const Heard& h : TakeHeard())
            EXPECT_EQ(h.event, WPARAM(DBT_DEVICEREMOVECOMPLETE));
        watcher.Stop();
    }
    holders.clear();
    DestroyWindow(window);
    served.reset();
    owned.reset();
    plat::ResetDeviceInterfaceStates();
    plat::ResetKernel();
}

TEST(DeviceChangeWatcher, ALinksClassIsItsLastBracedPiece) {
    struct Case {
        const char16_t* link;
        bool named;
    };
    const Case cases[] = {
        {u"\\\\?\\USB#VID_3C77&PID_0240#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave00", true},
        {u"\\\\?\\USB#VID_3C77&PID_0240#1#{6994AD04-93EF-11D0-A3CC-00A0C9223196}", true},
        {u"\\\\?\\USB#VID_3C77&PID_0240#1#{6994ad04-93ef-11d0-a3cc}\\wave00", false},
        {u"\\\\?\\USB#VID_3C77&PID_0240#1#6994ad04-93ef-11d0-a3cc-00a0c9223196", false},
        {u"", false},
    };
    for (const Case& c : cases) {
        GUID found = {};
        EXPECT_EQ(panel_install::InterfaceClassOfLink(c.link, &found), c.named) << plat::U8(c.link);
        if (c.named) {
            EXPECT_TRUE(IsEqualGUID(found, kAudioInterfaceClass));
        }
    }
    // The record carries the class and the whole link, terminated, in its declared size.
    const std::u16string link = cases[0].link;
    const std::vector<uint8_t> record = plat::DeviceInterfaceRecord(kAudioInterfaceClass, link);
    const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
    EXPECT_EQ(r->dbcc_size, record.size());
    EXPECT_EQ(r->dbcc_devicetype, DWORD(DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_EQ(std::u16string(r->dbcc_name), link);
}

}  // namespace
