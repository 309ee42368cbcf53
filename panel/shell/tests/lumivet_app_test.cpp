#include "panel/shell/app_settings.h"
#include "panel/shell/tests/shell_fixture.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/sync.h"
#include "platform/win32/window_messages.h"
#include "platform/win32/window_registry.h"

namespace {

class StartUp : public ShellTest {
protected:
    // Runs the program once with the given switches, start to exit.
    std::vector<std::string> Run(std::vector<const char16_t*> switches) {
        std::vector<const char16_t*> argv{u"Panel.exe"};
        argv.insert(argv.end(), switches.begin(), switches.end());
        host.log.clear();
        CLumivetApp app(&host);
        EXPECT_EQ(app.activateMessage, RegisterWindowMessageW(u"pelquor_SELF_activated"));
        EXPECT_FALSE(app.InitInstance(static_cast<int>(argv.size()), argv.data()));
        host.log.push_back("-- exit");
        app.ExitInstance();
        flags = app.startFlags;
        return host.log;
    }
    int32_t flags = 0;
};

TEST_F(StartUp, NormalRunInOrder) {
    const std::vector<std::string> expected = {
        "StartGraphics", "CreateMarkupController",
        "StartDeviceBinding", "RunMainDialog", "-- exit", "ReleaseMarkupController", "ReleaseDeviceBinding",
        "ShutdownSkinLibrary", "ShutdownGraphics"};
    EXPECT_EQ(Run({}), expected);
    // Folders and settings exist afterwards.
    EXPECT_TRUE(std::filesystem::is_directory(folder.Native("ProgramData/Tolvan2/Profile")));
    EXPECT_TRUE(std::filesystem::is_directory(folder.Native("ProgramData/Tolvan2/EffectPlugins")));
    EXPECT_NE(DataFile("setting.ini").find("SystemTray=1"), std::string::npos);
}

TEST_F(StartUp, SwitchesAreExactLowerCaseWords) {
    Run({u"/D", u"-d", u"/dh", u"/h", u"/i"});
    EXPECT_EQ(flags, StartFlag_Hidden | StartFlag_FactoryDefault);
}

TEST_F(StartUp, QuitAloneEndsBeforeGraphicsAndDevice) {
    const std::vector<std::string> expected = {"-- exit",
                                               "ShutdownSkinLibrary"};
    EXPECT_EQ(Run({u"/q"}), expected);
    const auto log = Run({u"/q", u"/i"});
    EXPECT_NE(std::find(log.begin(), log.end(), "RunMainDialog"), log.end());
}

// What the first instance's main window received.
std::vector<std::pair<UINT, WPARAM>> g_received;
LRESULT CALLBACK FirstInstanceWindow(HWND, UINT message, WPARAM wParam, LPARAM) {
    g_received.emplace_back(message, wParam);
    return 0;
}

TEST_F(StartUp, SecondInstanceHandsItsSwitchesToTheFirst) {
    // The first instance: its single-instance mutex and its main window, titled by the language.
    HANDLE firstMutex = CreateMutexW(nullptr, FALSE, u"Tolvan Skarrow KD240 Control Panel");
    HWND firstWindow = plat::CreateHeadlessWindow(FirstInstanceWindow, u"Panel");
    const UINT activate = RegisterWindowMessageW(u"Pelquor_self_activated");
    const struct {
        std::vector<const char16_t*> switches;
        WPARAM sent;
    } cases[] = {{{}, 0}, {{u"/h"}, 0}, {{u"/u", u"/q"}, 14}, {{u"/i", u"/d"}, 0x13}};
    for (const auto& c : cases) {
        g_received.clear();
        const auto log = Run(c.switches);
        EXPECT_EQ(log, (std::vector<std::string>{"-- exit", "ShutdownSkinLibrary"}));
        std::vector<std::pair<UINT, WPARAM>> activations;
        for (const auto& m : g_received)
            if (m.first == activate) activations.push_back(m);
        EXPECT_EQ(activations, (std::vector<std::pair<UINT, WPARAM>>{{activate, c.sent}}));
    }
    // Without the first instance's window nothing is sent, and the second instance still ends.
    plat::DestroyHeadlessWindow(firstWindow);
    g_received.clear();
    EXPECT_EQ(Run({}), (std::vector<std::string>{"-- exit", "ShutdownSkinLibrary"}));
    EXPECT_TRUE(g_received.empty());
    CloseHandle(firstMutex);

    // Once the first instance is gone the next start runs normally.
    const auto log = Run({});
    EXPECT_NE(std::find(log.begin(), log.end(), "RunMainDialog"), log.end());
}

TEST_F(StartUp, NoDeviceShowsTheMessageUnlessRunWithoutDevice) {
    host.deviceFound = false;
    auto log = Run({});
    const std::string box = "RunMarkupDialog " + plat::U8(programFolder) + "Skin\\Tolvan2\\DialogMessageBox.zml 16 No headset";
    EXPECT_NE(std::find(log.begin(), log.end(), box), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "RunMainDialog"), log.end());

    log = Run({u"/d"});
    EXPECT_NE(std::find(log.begin(), log.end(), "RunMainDialog"), log.end());
    EXPECT_EQ(flags, StartFlag_RunWithoutDevice | StartFlag_NoDeviceMode);
}

TEST_F(StartUp, NoLanguageEndsWithThePlainMessage) {
    std::filesystem::remove_all(folder.Native("Program/lang"));
    const std::vector<std::string> expected = {"ShowPlainMessage Failed to find language resource!", "-- exit",
                                               "ShutdownSkinLibrary"};
    EXPECT_EQ(Run({}), expected);
}

TEST_F(StartUp, DeleteDataRemovesOnlyPlainFilesOfTheDataFolder) {
    folder.Write("ProgramData/Tolvan2/Profile.xml", "<Profile />");
    folder.Write("ProgramData/Tolvan2/.keep", "x");
    folder.Write("ProgramData/Tolvan2/Profile/Mine.profile", "<Profile />");
    folder.Write("ProgramData/Other.txt", "x");
    folder.Write("Program/FactoryDefault.xml", "x");
    Run({u"/u", u"/q"});
    EXPECT_FALSE(std::filesystem::exists(folder.Native("ProgramData/Tolvan2/Profile.xml")));
    EXPECT_FALSE(std::filesystem::exists(folder.Native("ProgramData/Tolvan2/setting.ini")));  // written, then deleted
    EXPECT_TRUE(std::filesystem::exists(folder.Native("ProgramData/Tolvan2/.keep")));
    EXPECT_TRUE(std::filesystem::exists(folder.Native("ProgramData/Tolvan2/Profile/Mine.profile")));
    EXPECT_TRUE(std::filesystem::exists(folder.Native("ProgramData/Other.txt")));
    EXPECT_TRUE(std::filesystem::exists(folder.Native("Program/FactoryDefault.xml")));
}

TEST_F(StartUp, DeleteDataNeverTouchesTheProgramFolder) {
    folder.Write("Program/FactoryDefault.xml", "x");
    folder.Write("Program/Panel.exe", "x");
    for (const char* value : {"%", "", "C:\\Data%"}) {
        SetCommonAppData(value);
        CLumivetApp app(&host);
        app.InitPaths();
        EXPECT_EQ(app.dataFolder, programFolder) << value;
        app.DeleteDataFiles();
        EXPECT_TRUE(std::filesystem::exists(folder.Native("Program/FactoryDefault.xml"))) << value;
        EXPECT_TRUE(std::filesystem::exists(folder.Native("Program/Panel.exe"))) << value;
    }
}

TEST_F(StartUp, MessageBoxCarriesItsTextsThroughTheLanguageTable) {
    CLumivetApp app(&host);
    app.InitPaths();
    ASSERT_TRUE(app.LoadLanguage(u"en-US"));
    host.log.clear();
    EXPECT_EQ(app.ShowMessageBox(nullptr, u"Text", u"Title", 0x30), 1);
    EXPECT_EQ(app.GetLanguageText(u"ml_Message_Title"), u"Title");
    EXPECT_EQ(host.log.back(), "RunMarkupDialog " + plat::U8(programFolder) + "Skin\\Tolvan2\\DialogMessageBox.zml 48 Text");
}

}  // namespace
