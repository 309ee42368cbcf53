// The main dialog and its main page handler, headless: the window built from the "MainWindow"
// page with its frame, tabs switching pages (left pages kept and shown again), device events
// posted from a foreign thread and handled on the window's thread (coalesced, removal hiding
// the window, arrival loading the start page), the balance timer and the window commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/page_link_interfaces.h"
#include "panel/pages/tests/effect_pages_fixture.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/skin/skin_tab.h"
#include "platform/testing/drawing_environment.h"
#include "platform/win32/system_info.h"
#include "platform/win32user/dbt.h"
#include "platform/win32user/device_notification.h"
#include "platform/win32user/mmsystem.h"
#include "platform/win32user/shellapi.h"

namespace {

class MainDialog : public pages_test::MainWindowTest<CLumivetDlg> {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        Image("tab.png", 60, 24, 0xFF405060);
        WriteSkin(
            "MainWindow.zml",
            "<Window Name=\"MainWindow\" Title=\"Panel\" Width=\"400\" Height=\"300\" "
            "Background.Image=\"background.png\">\n"
            "  <Tab Name=\"TabAPO\" Left=\"0\" Top=\"0\" Width=\"400\" Height=\"24\"\n"
            "       Item.Image.Uncheck.Normal=\"tab.png\" Item.Image.Check.Normal=\"tab.png\">\n"
            "    <TabItem Name=\"SpeakerSetting\" Left=\"0\" Top=\"0\" Text=\"A\"/>\n"
            "    <TabItem Name=\"PageB\" Left=\"70\" Top=\"0\" Text=\"B\"/>\n"
            "  </Tab>\n"
            "  <Button Name=\"BtnClose\" Left=\"370\" Top=\"270\" Width=\"20\" Height=\"20\"/>\n"
            "  <Embed Name=\"FrameContent\" Left=\"10\" Top=\"30\" Width=\"300\" Height=\"200\"/>\n"
            "  <TextBlock Name=\"ConnectionState\" Left=\"10\" Top=\"270\" Width=\"300\" "
            "Height=\"20\" Text=\"Lost\" Visibility=\"Hidden\"/>\n"
            "</Window>\n");
        // Pages with a handler of their own, so that they are kept when left.
        WriteSkin("SpeakerSetting.zml", "<Canvas Name=\"TestVolA\" Width=\"300\" Height=\"200\"/>");
        WriteSkin("PageB.zml", "<Canvas Name=\"TestVolB\" Width=\"300\" Height=\"200\"/>");
        app->settings->SystemTray = 0;
        NewDialog();
    }
    void Open() {
        ASSERT_TRUE(ShowDialog());
        main = dialog->MainHandler();
        ASSERT_NE(main, nullptr) << Problems();
    }
    // A headset's arrival told from another thread: nothing ran there; the window's thread
    // starts its features and buttons at once and, once the device has settled, lists it once
    // and loads the start page.
    void ExpectArrivalHandledOnTheWindowsThread() {
        EXPECT_TRUE(driver.TakeCalls().empty());
        ExpectArrivalListsTheDeviceOnce();
        ASSERT_NE(main->currentPage, nullptr);
        EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
    }
    void ExpectArrivalListsTheDeviceOnce() {
        Run();
        EXPECT_EQ(driver.TakeCalls(),
                  (std::vector<std::string>{"InitFeatureDefaults", "StartHidDevice"}));
        Run(500);
        const auto calls = driver.TakeCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "EnumerateDevices"), 1) << calls.size();
    }
    // The last headset went: the binding lists none and the window hides itself.
    void ExpectRemovalHidesTheWindow() {
        Run();
        EXPECT_EQ(driver.listed, 0);
        EXPECT_FALSE(dialog->CWnd::IsWindowVisible());
    }
    // The selected tab; the page's name when the markup layer builds no tab strip, so the
    // checks of the pages hold either way.
    std::u16string SelectedTab() {
        auto* tabs = dynamic_cast<CxSkinTab*>(main->FindControl(u"TabAPO"));
        return tabs ? tabs->GetSelectedName() : main->currentPageName;
    }

    CMainHandler* main = nullptr;
};

TEST_F(MainDialog, OpensOnTheStartPageAndKeepsPagesItLeaves) {
    driver.listed = 1;
    Open();
    EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
    EXPECT_EQ(SelectedTab(), u"SpeakerSetting");
    CLayerWnd* first = main->currentPage;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(HandlerOfLayer(first)->GetName(), u"SpeakerVolHandler");

    main->OnTabItemClick(u"TabAPO", u"PageB");
    EXPECT_EQ(main->currentPageName, u"PageB");
    EXPECT_EQ(SelectedTab(), u"PageB");
    EXPECT_EQ(app->settings->LastAPOName, u"PageB");
    // The page left is kept out of the tree and no longer hears the tree's calls.
    ASSERT_EQ(main->cachedPages.size(), 1u);
    EXPECT_EQ(main->cachedPages[0].second, first);
    EXPECT_EQ(main->FindChildHandler(u"SpeakerVol"), nullptr);

    // Back again: the same layer, refreshed.
    pages_test::Log().clear();
    main->OnTabItemClick(u"TabAPO", u"SpeakerSetting");
    EXPECT_EQ(main->currentPage, first);
    EXPECT_EQ(pages_test::Log().front(), "SpeakerVolHandler.refresh:1");
    // The tab of the page shown does nothing; a forced switch builds the page anew.
    main->SwitchPage(u"SpeakerSetting", false);
    EXPECT_EQ(main->currentPage, first);
    main->SwitchPage(u"SpeakerSetting", true);
    EXPECT_NE(main->currentPage, nullptr);
    EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
    // A page whose markup is missing leaves the frame empty.
    main->SwitchPage(u"NoSuchPage", false);
    EXPECT_EQ(main->currentPage, nullptr);
    EXPECT_EQ(SelectedTab(), u"SpeakerSetting");
}

TEST_F(MainDialog, ALastPageWhoseMarkupIsGoneFallsBackToTheStartPage) {
    driver.listed = 1;
    app->settings->LastAPOName = u"Removed";
    Open();
    EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
    app->settings->LastAPOName = u"PageB";
    NewDialog();
    Open();
    EXPECT_EQ(main->currentPageName, u"PageB");
}

// A page of an endpoint the headset does not have (its microphone page on a headset without a
// microphone) is not where the window starts: it starts on the start page, and the next start
// finds that one remembered.
TEST_F(MainDialog, ALastPageOfAnEndpointTheHeadsetLacksFallsBackToTheStartPage) {
    WriteSkin("MicInVol.zml", "<Canvas Name=\"MicInVol\" Width=\"300\" Height=\"200\"/>");
    driver.listed = 1;
    driver.inactive = {EndpointType_MicIn};
    app->settings->LastAPOName = u"MicInVol";
    Open();
    EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
    ASSERT_NE(main->currentPage, nullptr);
    EXPECT_EQ(HandlerOfLayer(main->currentPage)->GetName(), u"SpeakerVolHandler");
    EXPECT_EQ(SelectedTab(), u"SpeakerSetting");
    EXPECT_EQ(app->settings->LastAPOName, u"SpeakerSetting");
    // With its microphone the same headset starts on the page.
    driver.inactive.clear();
    app->settings->LastAPOName = u"MicInVol";
    NewDialog();
    Open();
    EXPECT_EQ(main->currentPageName, u"MicInVol");
}

// The configuration library calls back on a thread of its own: the window hears of it through
// its queue, once however often the same event came, and acts on its own thread.
TEST_F(MainDialog, DeviceEventsFromAnotherThreadReachTheWindowOnItsThread) {
    driver.listed = 0;
    driver.supported = 0;
    Open();
    EXPECT_EQ(main->currentPage, nullptr);
    driver.TakeCalls();

    driver.supported = 1;
    std::thread library([] {
        for (int i = 0; i < 3; ++i)
            CLumivetDlg::OnDriverEvent(nullptr, nullptr, 3, 1);
    });
    library.join();
    ExpectArrivalHandledOnTheWindowsThread();

    // The headset goes: the window hides itself.
    driver.supported = 0;
    std::thread([] { CLumivetDlg::OnDriverEvent(nullptr, nullptr, 3, 2); }).join();
    ExpectRemovalHidesTheWindow();
}

// The configuration library lost its road to the driver: the window stays, with its page, and
// its message line says so (the library tries again by itself, so nothing asks the user to
// click). When the library is back it tells a device arrival: the line goes, and the device is
// listed and the page read again.
TEST_F(MainDialog, ALostConnectionIsSaidOnTheWindowAndItsReturnReadsTheDeviceAgain) {
    driver.listed = 1;
    Open();
    CxSkinCtrl* line = main->FindControl(u"ConnectionState");
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->visible);
    CLayerWnd* page = main->currentPage;
    ASSERT_NE(page, nullptr);
    driver.TakeCalls();

    std::thread([] {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection, kVornaConnectionLost);
    }).join();
    Run();
    EXPECT_TRUE(line->visible);
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
    EXPECT_EQ(main->currentPage, page);
    EXPECT_TRUE(driver.TakeCalls().empty());  // nothing is asked of a driver out of reach

    pages_test::Log().clear();
    std::thread([] {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection,
                                   kVornaConnectionRestored);
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventDevice, kVornaKindArrival);
    }).join();
    ExpectArrivalListsTheDeviceOnce();
    EXPECT_FALSE(line->visible);
    EXPECT_EQ(main->currentPage, page);
    const auto& log = pages_test::Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "SpeakerVolHandler.refresh:1"), log.end());
}

// While the road to the driver is lost the window asks nothing of it: the volume page's refreshes
// (a volume event's, the tray popup's), the timer's look for changed settings and the refresh of a
// page shown again would only read failures and show them as levels, so the pages keep what they
// showed; the page shown is disabled, so that no control writes to the driver and shows the failed
// read after it. Back, the page is enabled and read again.
TEST_F(MainDialog, WhileTheConnectionIsLostThePagesKeepWhatTheyShowed) {
    driver.listed = 1;
    Open();
    CLayerWnd* first = main->currentPage;
    ASSERT_NE(first, nullptr);
    std::thread([] {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection, kVornaConnectionLost);
    }).join();
    Run();
    ASSERT_TRUE(main->FindControl(u"ConnectionState")->visible);
    EXPECT_FALSE(first->IsEnabled(0));
    // Another page shown: it is held in turn, the one left has its own state back; the page kept
    // from before is shown again without a read.
    main->OnTabItemClick(u"TabAPO", u"PageB");
    ASSERT_EQ(main->currentPageName, u"PageB");
    EXPECT_FALSE(main->currentPage->IsEnabled(0));
    EXPECT_TRUE(first->IsEnabled(0));
    pages_test::Log().clear();
    main->OnTabItemClick(u"TabAPO", u"SpeakerSetting");
    ASSERT_EQ(main->currentPage, first);
    EXPECT_FALSE(first->IsEnabled(0));
    EXPECT_EQ(std::count(pages_test::Log().begin(), pages_test::Log().end(),
                         "SpeakerVolHandler.refresh:1"),
              0);
    auto refreshes = [] {
        const auto& log = pages_test::Log();
        return std::count(log.begin(), log.end(), "SpeakerVolHandler.refresh:1");
    };
    driver.reads.clear();
    driver.TakeCalls();
    pages_test::Log().clear();
    main->RefreshVolumePage();
    main->RefreshVolumePages();
    EXPECT_FALSE(main->RefreshChangedPages());
    EXPECT_EQ(refreshes(), 0);
    EXPECT_TRUE(driver.reads.empty());
    EXPECT_TRUE(driver.TakeCalls().empty());

    std::thread([] {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection,
                                   kVornaConnectionRestored);
    }).join();
    Run();
    EXPECT_FALSE(main->FindControl(u"ConnectionState")->visible);
    EXPECT_TRUE(first->IsEnabled(0));
    main->RefreshVolumePage();
    EXPECT_EQ(refreshes(), 1);
}

// The main window with the message boxes it shows answered, and noted, by the test.
class MainDialogBoxes : public MainDialog {
protected:
    void SetUp() override {
        MainDialog::SetUp();
        DropDialog();
        app.reset();
        answering = std::make_unique<pages_test::CAnsweringSubsystems>(subsystems.get());
        app = std::make_unique<CLumivetApp>(answering.get());
        app->InitPaths();
        app->settings = std::make_unique<AppSettings>(*app, 0x0409);
        app->settings->SystemTray = 0;
        app->settings->WelcomeMsg = 0;
        app->languageTable = std::make_unique<LanguageTable>();
        app->SetLanguageText(u"ml_Main_SkinFileBroken", u"Broken:");
        NewDialog();
    }
    std::vector<std::string> TakeBoxes() {
        std::vector<std::string> taken;
        taken.swap(answering->boxes);
        return taken;
    }
    std::unique_ptr<pages_test::CAnsweringSubsystems> answering;
};

// A skin file a user broke is said in the panel's box, once, after the window shows, with the file
// named from the skin's folder and the reason: an image a page names that is not there, and a page
// file cut short (whose page stays empty).
TEST_F(MainDialogBoxes, ABrokenSkinFileIsSaidWithItsNameAndWhy) {
    WriteSkin("SpeakerSetting.zml",
              "<Canvas Name=\"TestVolA\" Width=\"300\" Height=\"200\">\n"
              "  <Image Left=\"0\" Top=\"0\" Width=\"8\" Height=\"8\" Source=\"Main\\Gone.png\"/>\n"
              "</Canvas>\n");
    WriteSkin("PageB.zml", "<Canvas Name=\"TestVolB\" Width=\"300\" Hei");
    driver.listed = 1;
    Open();
    Run();
    const auto atStart = TakeBoxes();
    ASSERT_EQ(atStart.size(), 1u) << Problems();
    EXPECT_EQ(atStart[0].rfind("(Broken:\nSpeakerSetting.zml(2): ", 0), 0u) << atStart[0];
    EXPECT_NE(atStart[0].find("Main\\Gone.png"), std::string::npos) << atStart[0];
    EXPECT_NE(atStart[0].find("cannot be loaded"), std::string::npos) << atStart[0];

    main->OnTabItemClick(u"TabAPO", u"PageB");
    Run();
    const auto page = TakeBoxes();
    ASSERT_EQ(page.size(), 1u) << Problems();
    EXPECT_EQ(page[0].rfind("(Broken:\nPageB.zml", 0), 0u) << page[0];
    EXPECT_NE(page[0].find("cannot be read: "), std::string::npos) << page[0];
    EXPECT_EQ(main->currentPage, nullptr);

    // Told once: the page kept from before shows again without a box.
    main->OnTabItemClick(u"TabAPO", u"SpeakerSetting");
    Run();
    EXPECT_TRUE(TakeBoxes().empty());
}

// A box's lines: the first problems, the file named from the skin's folder, and the count of the
// rest.
TEST(SkinProblemLines, TheFirstProblemsAreNamedFromTheSkinsFolderAndTheRestCounted) {
    std::vector<ZmlDiagnostic> problems(4);
    problems[0].place = {u"C:\\P\\Skin\\Tolvan2\\SpeakerVol.zml", 3, u"Image"};
    problems[0].message = u"gone";
    problems[1].place = {u"D:\\elsewhere.zml", 0, u""};
    problems[1].message = u"cannot be read: File is empty";
    EXPECT_EQ(
        plat::U8(CMainHandler::DescribeSkinProblems(problems, u"C:\\P\\Skin\\Tolvan2\\", 2)),
        "SpeakerVol.zml(3): Image: gone\nD:\\elsewhere.zml: cannot be read: File is empty (+2)");
    EXPECT_EQ(plat::U8(CMainHandler::DescribeSkinProblems(problems, u"C:\\P\\Skin\\Tolvan2\\", 1)),
              "SpeakerVol.zml(3): Image: gone (+3)");
}

constexpr const GUID& kAudioClass = kAudioInterfaceClass;
constexpr GUID kOtherClass = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The system's broadcast of a device interface that came or went, told from a device thread.
void BroadcastFromDeviceThread(WPARAM event, const GUID& classGuid, const std::u16string& link,
                               DWORD type = DBT_DEVTYP_DEVICEINTERFACE) {
    std::thread device([&] {
        std::vector<uint8_t> record = plat::DeviceInterfaceRecord(classGuid, link);
        reinterpret_cast<DEV_BROADCAST_HDR*>(record.data())->dbch_devicetype = type;
        plat::BroadcastDeviceChange(event,
                                    reinterpret_cast<const DEV_BROADCAST_HDR*>(record.data()));
    });
    device.join();
}

const char16_t kHeadsetWave[] =
    u"\\\\?\\USB#VID_3C77&PID_0240&MI_01#6&1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave00";

// The system's broadcast of the headset's audio interfaces is a second way the window hears of
// the headset: only the headset's audio interfaces count, and the window acts on its own thread.
TEST_F(MainDialog, TheHeadsetsAudioInterfacesComingAndGoingUpdateTheWindow) {
    driver.listed = 0;
    driver.supported = 0;
    Open();
    EXPECT_EQ(main->currentPage, nullptr);
    driver.supported = 1;
    driver.TakeCalls();

    // Broadcasts that are not of the headset's audio interfaces change nothing.
    struct Ignored {
        WPARAM event;
        const GUID* classGuid;
        const char16_t* link;
        DWORD type;
    };
    const Ignored ignored[] = {
        {DBT_DEVICEARRIVAL, &kOtherClass, kHeadsetWave, DBT_DEVTYP_DEVICEINTERFACE},
        {DBT_DEVICEARRIVAL, &kAudioClass,
         u"\\\\?\\USB#VID_3C77&PID_0999#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave00",
         DBT_DEVTYP_DEVICEINTERFACE},
        // A served product id under another maker's vendor id.
        {DBT_DEVICEARRIVAL, &kAudioClass,
         u"\\\\?\\USB#VID_1234&PID_0240#1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\wave00",
         DBT_DEVTYP_DEVICEINTERFACE},
        {DBT_DEVICEARRIVAL, &kAudioClass, kHeadsetWave, 2},
        {DBT_DEVICEQUERYREMOVE, &kAudioClass, kHeadsetWave, DBT_DEVTYP_DEVICEINTERFACE},
    };
    for (const Ignored& c : ignored) {
        BroadcastFromDeviceThread(c.event, *c.classGuid, c.link, c.type);
        Run(500);
        EXPECT_TRUE(driver.TakeCalls().empty()) << plat::U8(c.link);
    }
    EXPECT_EQ(main->currentPage, nullptr);

    // The headset's wave filter arrives: handled once on the window's thread, as the library's
    // arrival event is, and the start page is loaded once the device has settled.
    BroadcastFromDeviceThread(DBT_DEVICEARRIVAL, kAudioClass, kHeadsetWave);
    BroadcastFromDeviceThread(DBT_DEVICEARRIVAL, kAudioClass,
                              u"\\\\?\\usb#vid_3c77&pid_0240&mi_01#6&1#"
                              u"{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\topology");
    ExpectArrivalHandledOnTheWindowsThread();
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());

    // Its removal is complete: the window hides itself.
    driver.supported = 0;
    BroadcastFromDeviceThread(DBT_DEVICEREMOVECOMPLETE, kAudioClass, kHeadsetWave);
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
    ExpectRemovalHidesTheWindow();
}

TEST_F(MainDialog, VolumeEventsReapplyTheBalanceOnceAfterTheLastOne) {
    driver.listed = 1;
    driver.floats[u"1.VolumeScalarControl"] = 0.5f;
    Open();
    auto balanceReads = [&] {
        const auto n =
            std::count(driver.reads.begin(), driver.reads.end(), "1.VolumeScalarControl");
        driver.reads.clear();
        return n;
    };
    balanceReads();
    for (int i = 0; i < 3; ++i) {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, 0, 0);
        Run(200);
    }
    EXPECT_EQ(balanceReads(), 0);
    EXPECT_NE(dialog->balanceTimer, 0u);
    // The timer's first tick at least 501 ms after the last event reads both sides once.
    Run(500);
    Run(500);
    EXPECT_GT(balanceReads(), 0);
    EXPECT_EQ(dialog->balanceTimer, 0u);
    Run(1000);
    EXPECT_EQ(balanceReads(), 0);
}

TEST_F(MainDialog, TheCloseButtonEndsTheProgramWhenNoTrayIconCanBringItBack) {
    driver.listed = 1;
    app->settings->SystemTray = 1;
    Open();
    EXPECT_EQ(main->OnButtonClick(u"BtnClose"), 1);
    Run();
    EXPECT_TRUE(IsPanelQuitting());
    // Events after the quit began are not taken.
    CLumivetDlg::OnDriverEvent(nullptr, nullptr, 3, 2);
    MSG msg;
    EXPECT_FALSE(
        PeekMessageW(&msg, dialog->m_hWnd, kMsgDeviceRemoval, kMsgDeviceRemoval, PM_NOREMOVE));
}

TEST_F(MainDialog, TheActivationMessageAppliesSmallFlagsAndOtherwiseComesForward) {
    driver.listed = 1;
    Open();
    // "/h" in a second start: minimised, as no tray icon is there.
    dialog->SendMessage(app->activateMessage, StartFlag_Hidden, 0);
    Run();
    EXPECT_TRUE(dialog->CWnd::IsIconic());
    // 29 is not a set of start flags: the window comes forward again.
    dialog->SendMessage(app->activateMessage, 29, 0);
    Run();
    EXPECT_FALSE(dialog->CWnd::IsIconic());
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
}

// Started to wait for a headset ("/d" without one), the panel is never out of reach: in the tray
// when one takes its icon, else as its window; when the headset arrives, the window comes up.
TEST_F(MainDialog, StartedToWaitForAHeadsetItStaysInReachAndComesUpWhenOneArrives) {
    struct TrayGoes {
        ~TrayGoes() { plat::SetHeadlessTray(false); }
    } trayGoes;
    for (bool trayThere : {true, false}) {
        SCOPED_TRACE(trayThere ? "with a tray" : "without a tray");
        plat::SetHeadlessTray(trayThere);
        driver.listed = 0;
        driver.supported = 0;
        app->settings->SystemTray = 1;
        app->startFlags = StartFlag_RunWithoutDevice | StartFlag_NoDeviceMode;
        NewDialog();
        Open();
        Run();
        EXPECT_EQ(dialog->TrayIconShown(), trayThere);
        EXPECT_EQ(dialog->CWnd::IsWindowVisible() && !dialog->CWnd::IsIconic(), !trayThere);

        driver.supported = 1;
        driver.TakeCalls();
        BroadcastFromDeviceThread(DBT_DEVICEARRIVAL, kAudioClass, kHeadsetWave);
        ExpectArrivalHandledOnTheWindowsThread();
        EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
        EXPECT_FALSE(dialog->CWnd::IsIconic());
        EXPECT_EQ(app->startFlags & StartFlag_NoDeviceMode, 0);
    }
    app->startFlags = 0;
}

// The Info and Settings buttons say why when the skin has no window for them, where before they
// opened nothing and said nothing.
TEST_F(MainDialog, AButtonWhoseWindowTheSkinLacksSaysWhy) {
    driver.listed = 1;
    app->SetLanguageText(u"ml_Main_WindowMissing", u"No such window in this skin");
    Open();
    for (const char16_t* button : {u"BtnInfo", u"BtnSetting"}) {
        app->SetLanguageText(u"ml_Message_Text", u"");
        EXPECT_EQ(main->OnButtonClick(button), 1);
        Run();
        EXPECT_EQ(app->GetLanguageText(u"ml_Message_Text"), u"No such window in this skin")
            << plat::U8(button);
    }
}

// The tray setting switched off while the window is hidden in the tray brings the window back
// and takes the icon away; switched on again, the icon comes back.
TEST_F(MainDialog, TheTraySettingSwitchedOffBringsTheHiddenWindowBack) {
    driver.listed = 1;
    app->settings->SystemTray = 1;
    plat::SetHeadlessTray(true);
    struct TrayGoes {
        ~TrayGoes() { plat::SetHeadlessTray(false); }
    } trayGoes;
    Open();
    ASSERT_TRUE(dialog->TrayIconShown());
    dialog->SendMessage(WM_COMMAND, kCommandHideToTray, 0);
    Run();
    ASSERT_FALSE(dialog->CWnd::IsWindowVisible());
    app->settings->SetSystemTray(0);
    Run();
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
    EXPECT_FALSE(dialog->TrayIconShown());
    app->settings->SetSystemTray(1);
    Run();
    EXPECT_TRUE(dialog->TrayIconShown());
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
}

// A volume page that tells the main handler its device's volume moved, and notes each time it is
// asked and refreshed.
class CVolumePageDouble : public pages_test::CRecordingHandler, public IVolumePageLink {
public:
    CVolumePageDouble() { name = u"SpeakerVolHandler"; }
    bool HasVolumeStateChanged() override {
        Note("volume?");
        return changed;
    }
    // What every page of this kind answers.
    static inline bool changed = true;
};

size_t Count(const char* entry) {
    const auto& log = pages_test::Log();
    return size_t(std::count(log.begin(), log.end(), entry));
}

// The main window on a system that answers 5.1 (Windows XP): volume changes come through the
// mixer, and the headset's audio interfaces through the window's registration. The audio stack
// has installed the headset's mixer unless a test takes it away.
class MainDialogBeforeVista : public MainDialog {
protected:
    void SetUp() override {
        plat::SetWindowsVersion(5, 1, 2600);
        plat::ResetMixers();
        plat::ResetDeviceNotifications();
        MainDialog::SetUp();
        ASSERT_EQ(app->isVistaOrLater, 0);
        RegisterHandlerClass(u"TestVolumePage", CreateHandlerObject<CVolumePageDouble>);
        WriteSkin("SpeakerSetting.zml",
                  "<Canvas Name=\"TestVolumePage\" Width=\"300\" Height=\"200\"/>");
        headsetMixer = plat::InstallMixerDevice(u"Tolvan Skarrow KD240", 0x3C77, 0x0240, 2);
    }
    void TearDown() override {
        MainDialog::TearDown();
        CVolumePageDouble::changed = true;
        plat::ResetMixers();
        plat::ResetDeviceNotifications();
        plat::FailDeviceNotificationRegistrations(0);
        plat::SetWindowsVersion(0, 0, 0);
    }
    // The headset's volume moved (its knob, or a program of the served machine): the audio stack
    // tells the mixer's control change from a thread of its own.
    int KnobTurned(int times = 1) {
        int reached = 0;
        std::thread stack([&] {
            for (int i = 0; i < times; ++i)
                reached += plat::ReportMixerControlChange(headsetMixer, 3);
        });
        stack.join();
        return reached;
    }
    // The volume page was refreshed for a volume event that many times.
    size_t VolumeRefreshes() {
        const size_t n = Count("SpeakerVolHandler.refresh:1");
        pages_test::Log().clear();
        return n;
    }

    UINT headsetMixer = 0;
};

// The headset's volume changes reach the window as its mixer's line and control changes: the
// volume page is read again once for a burst of them, and the balance re-applied after the last.
TEST_F(MainDialogBeforeVista, TheMixersChangesRefreshTheVolumePagesAndReapplyTheBalance) {
    driver.listed = 1;
    driver.floats[u"1.VolumeScalarControl"] = 0.5f;
    Open();
    ASSERT_NE(main->currentPage, nullptr);
    EXPECT_NE(dialog->mixer, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    Run();
    pages_test::Log().clear();
    driver.reads.clear();

    EXPECT_EQ(KnobTurned(3), 3);
    Run();
    EXPECT_EQ(VolumeRefreshes(), 1u);
    EXPECT_NE(dialog->balanceTimer, 0u);
    Run(500);
    Run(500);
    EXPECT_GT(std::count(driver.reads.begin(), driver.reads.end(), "1.VolumeScalarControl"), 0);
    EXPECT_EQ(dialog->balanceTimer, 0u);

    // A line of the mixer changed (a mute): the same.
    std::thread([&] { plat::ReportMixerLineChange(headsetMixer, 0xFFFF0000); }).join();
    Run();
    EXPECT_EQ(VolumeRefreshes(), 1u);
}

// A mixer change the page does not show yet, long after the panel's own last set: the device
// tells of a change before it shows it, so the page is asked once more 200 ms later, and is not
// refreshed when it still shows nothing new.
TEST_F(MainDialogBeforeVista, AChangeThePageDoesNotShowYetIsLookedForOnceMore) {
    driver.listed = 1;
    Open();
    ASSERT_NE(main->currentPage, nullptr);
    Run(600);
    pages_test::Log().clear();
    CVolumePageDouble::changed = false;

    const DWORD before = GetTickCount();
    EXPECT_EQ(KnobTurned(), 1);
    Run();
    EXPECT_EQ(Count("SpeakerVolHandler.volume?"), 2u);
    EXPECT_EQ(VolumeRefreshes(), 0u);
    EXPECT_GE(GetTickCount() - before, 200u);
}

// The audio stack tells of its devices coming and going with "winmm_devicechange": the main
// handler looks at the default devices again, once for a burst. A headset whose audio interface
// arrives after the window opened gets its mixer opened then, and a later arrival opens it anew.
TEST_F(MainDialogBeforeVista, AnAudioInterfaceArrivalOpensTheMixerAgain) {
    plat::RemoveMixerDevice(headsetMixer);
    driver.listed = 0;
    driver.supported = 0;
    Open();
    EXPECT_EQ(dialog->mixer, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
    EXPECT_NE(dialog->deviceNotification, nullptr);

    // The headset comes: the stack installs its mixer, then its audio interfaces arrive.
    driver.supported = 1;
    driver.defaultsChanged = true;
    driver.TakeCalls();
    std::thread([&] {
        headsetMixer = plat::InstallMixerDevice(u"Tolvan Skarrow KD240", 0x3C77, 0x0240, 2);
    }).join();
    Run();
    EXPECT_EQ(driver.TakeCalls(), std::vector<std::string>{"RestoreListenToDevice"});
    BroadcastFromDeviceThread(DBT_DEVICEARRIVAL, kAudioClass, kHeadsetWave);
    ExpectArrivalHandledOnTheWindowsThread();
    const HMIXER first = dialog->mixer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    pages_test::Log().clear();
    EXPECT_EQ(KnobTurned(), 1);
    Run();
    EXPECT_EQ(VolumeRefreshes(), 1u);

    // Another arrival: the mixer is opened anew, the one before let go.
    BroadcastFromDeviceThread(DBT_DEVICEARRIVAL, kAudioClass, kHeadsetWave);
    Run(500);
    EXPECT_NE(dialog->mixer, nullptr);
    EXPECT_NE(dialog->mixer, first);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    EXPECT_EQ(mixerClose(first), MMRESULT(MMSYSERR_INVALHANDLE));
    pages_test::Log().clear();
    EXPECT_EQ(KnobTurned(), 1);
    Run();
    EXPECT_EQ(VolumeRefreshes(), 1u);
}

// The window's end lets go of the mixer and the registration, once: nothing stays open, the
// stack's changes reach no window, and a window made again holds one of each.
TEST_F(MainDialogBeforeVista, TheWindowsEndClosesTheMixerAndTheRegistration) {
    driver.listed = 1;
    Open();
    const HMIXER mixer = dialog->mixer;
    const HDEVNOTIFY registration = dialog->deviceNotification;
    ASSERT_NE(mixer, nullptr);
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(plat::DeviceNotificationCount(), 1u);

    dialog->DestroyWindow();
    EXPECT_EQ(dialog->mixer, nullptr);
    EXPECT_EQ(dialog->deviceNotification, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
    EXPECT_EQ(plat::DeviceNotificationCount(), 0u);
    EXPECT_EQ(mixerClose(mixer), MMRESULT(MMSYSERR_INVALHANDLE));
    EXPECT_FALSE(UnregisterDeviceNotification(registration));
    EXPECT_EQ(KnobTurned(), 0);

    NewDialog();
    Open();
    EXPECT_EQ(plat::OpenMixerHandleCount(), 1u);
    EXPECT_EQ(plat::DeviceNotificationCount(), 1u);
    dialog->DestroyWindow();
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
    EXPECT_EQ(plat::DeviceNotificationCount(), 0u);
}

// A registration the system refuses is said in a plain box with the system's error code; the
// window still opens, and its mixer still reports.
TEST_F(MainDialogBeforeVista, ARefusedRegistrationIsSaidWithTheSystemsCode) {
    driver.listed = 1;
    plat::TakeMessageBoxRecords();
    plat::FailDeviceNotificationRegistrations(ERROR_NOT_ENOUGH_MEMORY);
    Open();
    const auto boxes = plat::TakeMessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, u"Registration");
    EXPECT_EQ(boxes[0].text, u"RegisterDeviceNotification failed: 8\n");
    EXPECT_EQ(dialog->deviceNotification, nullptr);
    EXPECT_TRUE(dialog->CWnd::IsWindowVisible());
    Run();
    pages_test::Log().clear();
    EXPECT_EQ(KnobTurned(), 1);
    Run();
    EXPECT_EQ(VolumeRefreshes(), 1u);
}

// From Vista on the window opens no mixer and registers nothing: a mixer's messages and the
// audio stack's device message that reach it anyway are not taken for volume or device news.
TEST_F(MainDialog, FromVistaOnNoMixerNorRegistrationIsOpened) {
    plat::ResetMixers();
    plat::ResetDeviceNotifications();
    const UINT headsetMixer = plat::InstallMixerDevice(u"Tolvan Skarrow KD240", 0x3C77, 0x0240, 2);
    driver.listed = 1;
    driver.defaultsChanged = true;
    Open();
    EXPECT_EQ(dialog->mixer, nullptr);
    EXPECT_EQ(dialog->deviceNotification, nullptr);
    EXPECT_EQ(plat::OpenMixerHandleCount(), 0u);
    EXPECT_EQ(plat::DeviceNotificationCount(), 0u);
    EXPECT_EQ(plat::ReportMixerControlChange(headsetMixer, 3), 0);
    Run();
    driver.TakeCalls();

    dialog->PostMessage(MM_MIXM_CONTROL_CHANGE, 0, 3);
    dialog->PostMessage(MM_MIXM_LINE_CHANGE, 0, 0);
    plat::RemoveMixerDevice(headsetMixer);  // "winmm_devicechange" to every top-level window
    Run();
    EXPECT_EQ(dialog->balanceTimer, 0u);
    EXPECT_TRUE(driver.TakeCalls().empty());
    plat::ResetMixers();
}

}  // namespace
