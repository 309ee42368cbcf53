// The volume pages on the served machine: the panel (headless window layer, the built skin, the
// device binding over the installed configuration library) talking through the gateway's socket
// to the driver of a machine in this process, with the default headset plugged in.
//
// - BM_MasterSliderToFeatureUnit: a move of the speaker page's master slider, from the slider's
//   event to the headset's feature unit holding the new level (the page's write through the
//   binding, the library, the socket, the driver and the USB control request). A watcher thread
//   sees the unit change; the time is the event's start to that moment.
// - BM_MasterSliderWholeEvent: the same event to its end, the page's re-read of the device
//   (every level it shows) included. The counter "trips" gives the gateway round trips one move
//   makes (the whole event's, in both).
// - BM_PageSwitchFirstVisit / BM_PageSwitchCached: a click on another tab to the first complete
//   paint of the window (the switch repaints synchronously; the messages it posts are run), with
//   the page built from its markup each time, or shown again from the main handler's cache.
// - BM_TabClickToPaint: the same from the pointer's press and release on the tab, through the
//   window's messages and the tab strip.
// The machine's load average is reported beside the figures: on a shared machine it explains
// most of their spread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "driver/adapter/driver_entry.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/testing/skin_test_support.h"
#include "platform/gdiplus/gdiplus_types.h"
#include "platform/kernel/device_interface.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-panel/panel_install.h"

namespace {

using Clock = std::chrono::steady_clock;

// The machine serving its socket, the panel installed on it and its main window open on the
// speaker page.
struct ServedPanel {
    ptest::ScratchMachineRoot root{"bench-volume-pages"};
    std::shared_ptr<plat::CRegistryStore> store;
    sim::Machine machine;
    sim::GatewayServer server{machine};
    ULONG_PTR gdiplus = 0;
    std::unique_ptr<CDriverInstance> binding;
    std::unique_ptr<CPanelSubsystems> subsystems;
    std::unique_ptr<CLumivetApp> app;
    std::unique_ptr<CLumivetDlg> dialog;
    CMainHandler* main = nullptr;
    std::string problem;

    ServedPanel() {
        setenv("TOLVAN_ROOT", root.Path().c_str(), 1);
        Gdiplus::GdiplusStartupInput input;
        Gdiplus::GdiplusStartup(&gdiplus, &input, nullptr);
        std::string error;
        if (plat::CRegistryStore::Open(root.Host("registry.db"), &store) != plat::RegResult::Ok) {
            problem = "no registry";
            return;
        }
        plat::SetRegistryStore(store);
        if (!NT_SUCCESS(machine.LoadDriver(DriverEntry)) ||
            !NT_SUCCESS(machine.PlugDefaultHeadset()) ||
            !server.Start(root.Host("gateway.sock"), &error)) {
            problem = "the machine did not come up: " + error;
            return;
        }
        if (!panel_install::InstallProgram(TOLVAN_PANEL_IMAGE, &problem))
            return;
        std::filesystem::create_directories(root.Host("C/ProgramData/Tolvan2"));
        binding = std::make_unique<CDriverInstance>(panel_install::kProgramFolder,
                                                    u"C:\\ProgramData\\Tolvan2\\", 1);
        SetDriverInstance(binding.get());
        if (binding->Initialize() != 1) {
            problem = "the binding found no headset";
            return;
        }
        subsystems = std::make_unique<CPanelSubsystems>();
        app = std::make_unique<CLumivetApp>(subsystems.get());
        app->InitPaths();
        app->settings = std::make_unique<AppSettings>(*app, 0x0409);
        app->settings->SystemTray = 0;
        app->settings->WelcomeMsg = 0;
        app->settings->LastAPOName = u"SpeakerVol";
        if (!app->LoadLanguage(u"en-US")) {
            problem = "no English texts";
            return;
        }
        subsystems->CreateMarkupController();
        dialog = std::make_unique<CLumivetDlg>();
        dialog->modeless = 1;
        app->m_pMainWnd = dialog.get();
        if (!dialog->Create(CLumivetDlg::kTemplate, nullptr)) {
            problem = "the main window was not made";
            return;
        }
        dialog->CWnd::ShowWindow(SW_SHOW);
        skin_support::PumpMessages();
        main = dialog->MainHandler();
        if (main == nullptr || main->currentPageName != u"SpeakerVol")
            problem = "the speaker page was not shown";
    }
    ~ServedPanel() {
        if (dialog && dialog->m_hWnd)
            dialog->DestroyWindow();
        if (app)
            app->m_pMainWnd = nullptr;
        dialog.reset();
        app.reset();
        subsystems.reset();
        SetDriverInstance(nullptr);
        binding.reset();
        server.Stop();
        machine.Unplug();
        machine.UnloadDriver();
        plat::SetRegistryStore(nullptr);
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
        Gdiplus::GdiplusShutdown(gdiplus);
        unsetenv("TOLVAN_ROOT");
    }
    CSpeakerVolHandler* SpeakerPage() {
        main->SwitchPage(u"SpeakerVol", false);
        skin_support::PumpMessages();
        return dynamic_cast<CSpeakerVolHandler*>(HandlerOfLayer(main->currentPage));
    }
    // The playback feature unit's level of the first channel, in 1/256 dB.
    long FeatureUnitLevel() {
        long level = 0;
        machine.Bus().WithDevice([&](plat::UsbDevice& device) {
            auto& headset = static_cast<sim::AudioDevice10&>(device);
            level = long(headset
                             .ControlValue(sim::default_headset::kPlaybackFeatureUnit,
                                           USB_AUDIO_VOLUME_CONTROL, 1)
                             .value_or(0));
        });
        return level;
    }
};

void ReportLoad(benchmark::State& state) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
        state.counters["load1"] = load[0];
        state.counters["load5"] = load[1];
    }
}

// The gateway's round trips of one move (every request of the panel's libraries through the
// socket, each answered by the driver).
void Trips(benchmark::State& state, uint64_t trips) {
    state.counters["trips"] = benchmark::Counter(double(trips), benchmark::Counter::kAvgIterations);
}

// The master slider moves between two positions far enough apart for the unit to change.
constexpr float kPositions[2] = {40, 70};

// The speaker page of a panel that came up; null, with the benchmark skipped, otherwise.
CSpeakerVolHandler* SpeakerPage(ServedPanel& served, benchmark::State& state) {
    CSpeakerVolHandler* page = served.problem.empty() ? served.SpeakerPage() : nullptr;
    if (page == nullptr)
        state.SkipWithError(served.problem.empty() ? "no speaker page" : served.problem.c_str());
    return page;
}

void BM_MasterSliderToFeatureUnit(benchmark::State& state) {
    ServedPanel served;
    CSpeakerVolHandler* page = SpeakerPage(served, state);
    if (page == nullptr)
        return;
    int turn = 0;
    uint64_t trips = 0;
    for (auto _ : state) {
        const float position = kPositions[turn++ & 1];
        const long before = served.FeatureUnitLevel();
        std::atomic<int64_t> changedAt{0};
        // The unit may take the level after the page's event has returned (the driver sends the
        // request on), so the watcher looks until it changes, for at most two seconds.
        const auto start = Clock::now();
        std::thread watcher([&] {
            while (Clock::now() - start < std::chrono::seconds(2)) {
                if (served.FeatureUnitLevel() != before) {
                    changedAt = Clock::now().time_since_epoch().count();
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
        const uint64_t served0 = served.server.RequestsServed();
        page->OnSliderPosChanged(u"MasterVol", position, 0);
        trips += served.server.RequestsServed() - served0;
        watcher.join();
        if (changedAt == 0) {
            state.SkipWithError("the feature unit did not change");
            break;
        }
        const auto elapsed = Clock::duration(changedAt.load()) - start.time_since_epoch();
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        skin_support::PumpMessages();
    }
    Trips(state, trips);
    ReportLoad(state);
}
BENCHMARK(BM_MasterSliderToFeatureUnit)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MasterSliderWholeEvent(benchmark::State& state) {
    ServedPanel served;
    CSpeakerVolHandler* page = SpeakerPage(served, state);
    if (page == nullptr)
        return;
    int turn = 0;
    uint64_t trips = 0;
    for (auto _ : state) {
        const uint64_t served0 = served.server.RequestsServed();
        page->OnSliderPosChanged(u"MasterVol", kPositions[turn++ & 1], 0);
        trips += served.server.RequestsServed() - served0;
        state.PauseTiming();
        skin_support::PumpMessages();
        state.ResumeTiming();
    }
    Trips(state, trips);
    ReportLoad(state);
}
BENCHMARK(BM_MasterSliderWholeEvent)->Unit(benchmark::kMillisecond);

// Between the speaker and the microphone pages; `force` builds the page anew each time.
void PageSwitches(benchmark::State& state, bool force) {
    ServedPanel served;
    if (!served.problem.empty()) {
        state.SkipWithError(served.problem.c_str());
        return;
    }
    const char16_t* pages[2] = {u"MicInVol", u"SpeakerVol"};
    int turn = 0;
    for (auto _ : state) {
        served.main->SwitchPage(pages[turn++ & 1], force);
        skin_support::PumpMessages();
    }
    ReportLoad(state);
}
void BM_PageSwitchFirstVisit(benchmark::State& state) {
    PageSwitches(state, true);
}
void BM_PageSwitchCached(benchmark::State& state) {
    PageSwitches(state, false);
}
BENCHMARK(BM_PageSwitchFirstVisit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSwitchCached)->Unit(benchmark::kMillisecond);

// A click on a tab, as the pointer gives it to the main window (a press and a release at the
// tab's centre), to the first complete paint of the window with the tab's page: the time runs
// until the window's queue, paint included, is empty and the page is the one clicked. Each page
// is built from its markup at its first visit and shown from the cache after that, as for a
// user.
void BM_TabClickToPaint(benchmark::State& state) {
    ServedPanel served;
    if (!served.problem.empty()) {
        state.SkipWithError(served.problem.c_str());
        return;
    }
    const char16_t* tabs[2] = {u"MicInVol", u"SpeakerVol"};
    int turn = 0;
    for (auto _ : state) {
        const char16_t* tab = tabs[turn++ & 1];
        CxSkinCtrl* item = served.main->FindControl(tab);
        if (item == nullptr) {
            state.SkipWithError("no tab for the page");
            break;
        }
        RECT at;
        item->GetRectInHost(&at);
        const LPARAM centre = MAKELPARAM((at.left + at.right) / 2, (at.top + at.bottom) / 2);
        served.dialog->PostMessage(WM_MOUSEMOVE, 0, centre);
        served.dialog->PostMessage(WM_LBUTTONDOWN, MK_LBUTTON, centre);
        served.dialog->PostMessage(WM_LBUTTONUP, 0, centre);
        skin_support::PumpMessages();
        if (served.main->currentPageName != tab) {
            state.SkipWithError("the click did not show the tab's page");
            break;
        }
    }
    ReportLoad(state);
}
BENCHMARK(BM_TabClickToPaint)->Unit(benchmark::kMillisecond);

}  // namespace
