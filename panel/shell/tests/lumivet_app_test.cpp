/*
 * Runs the whole start and exit of the panel's application object against test doubles and checks
 * what it did. Most tests go through Run, which sets the command line, calls the framework's entry
 * and returns the log that the doubles kept in order. Registry values, setting.ini, language files
 * and the single-instance mutex are prepared before a run, and the stores are read back after it,
 * because the settings are written on the way out. Other tests build the object directly and call
 * InitPaths themselves, since no framework entry does it for them there.
 */
#include <algorithm>
#include <cstring>

#include "panel/shell/app_settings.h"
#include "panel/shell/tests/shell_fixture.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_object.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/sync.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_messages.h"
#include "platform/win32user/window_registry.h"

namespace {

// Compares whole entries, so the text must match to the last character; part of an entry is not
// enough.
bool Contains(const std::vector<std::string>& log, const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

// Besides the runs, the fixture reads and writes the panel's registry settings. flags holds the
// start flags of the latest run, since the application object itself is gone by then.
class StartUp : public ShellTest {
protected:
    // Runs the program once through the framework's entry with the given switches, start to
    // exit, and returns what the parts above the application object saw.
    std::vector<std::string> Run(const std::vector<std::u16string>& switches) {
        // The program's own path comes first, as on a real command line, and the switches follow
        // it.
        std::vector<std::u16string> arguments{folder.Path("Program/Panel.exe")};
        arguments.insert(arguments.end(), switches.begin(), switches.end());
        plat::SetCommandLineArguments(arguments);
        // Cleared so that a test with several runs gets back only what the latest one did.
        subsystems.log.clear();
        // The object makes itself the current application when it is constructed, and AfxWinMain
        // finds it that way. It lives only until this function returns, so a test may start one
        // run after another.
        CLumivetApp app(&subsystems);
        EXPECT_EQ(GetLumivetApp(), &app);
        // Registered message names ignore case, so this spelling gives the same number as any
        // other.
        EXPECT_EQ(app.activateMessage, RegisterWindowMessageW(u"pelquor_SELF_activated"));
        EXPECT_EQ(AfxWinMain(), 0);
        // Whatever way the run ended, graphics must be shut down and the main window pointer reset
        // by now.
        EXPECT_FALSE(plat::IsGdiplusStarted());
        EXPECT_EQ(app.m_pMainWnd, nullptr);
        flags = app.startFlags;
        return subsystems.log;
    }
    // Reads one value as text whatever its type: a number 20 comes back as "20". A missing value
    // gives an empty string, and a missing key the marker "<no key>", so a failed check tells the
    // two apart.
    std::u16string SettingsValue(const char16_t* name) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                          u"Software\\Orvalu\\Tolvan Skarrow KD240 Control Panel\\Setting", 0,
                          KEY_READ, &key) != ERROR_SUCCESS)
            return u"<no key>";
        WCHAR text[64] = {};
        // Leaves the last of the 64 characters out of reach: 126 of the 128 bytes may be filled,
        // so the zero that ends the text stays in place.
        DWORD size = sizeof(text) - 2;
        DWORD type = 0;
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
        RegCloseKey(key);
        if (type == REG_DWORD) {
            DWORD number = 0;
            // For a number the buffer holds four raw bytes rather than characters, so they are
            // copied out before they are turned into text.
            std::memcpy(&number, text, sizeof(number));
            return plat::U16(std::to_string(number));
        }
        return text;
    }
    // size counts bytes, not characters. The key is created when it does not exist yet, as on a
    // fresh machine.
    void SetSettingsValue(const char16_t* name, DWORD type, const void* data, DWORD size) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                                  u"Software\\Orvalu\\Tolvan Skarrow KD240 Control Panel\\Setting",
                                  0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        RegCloseKey(key);
    }
    int32_t flags = 0;
};

TEST_F(StartUp, NormalRunInOrderOnAFreshMachine) {
    // The class is there only to be looked up again after the run; its creator is never meant to
    // build anything.
    RegisterDynamicClass(u"SpeakerVol", [] { return static_cast<CDynamicObject*>(nullptr); });
    const std::vector<std::string> expected = {
        "CreateMarkupController",         "CreateDeviceBinding",     "InitializeDeviceBinding",
        "MainDialog main-window gdiplus", "ReleaseMarkupController", "ReleaseDeviceBinding"};
    // The whole log is compared, so the order counts as well: the markup controller is released
    // before the device binding.
    EXPECT_EQ(Run({}), expected);
    // The data folder is the panel's own below the common application data folder the shell
    // records; the program folder is where the program file is.
    EXPECT_TRUE(std::filesystem::is_directory(DataPath("Profile")));
    EXPECT_TRUE(std::filesystem::is_directory(DataPath("EffectPlugins")));
    // Nothing was stored before this run, so the value is a default that was written at exit.
    EXPECT_NE(DataFile("setting.ini").find("SystemTray=1"), std::string::npos);
    // The skin library was shut down: its class registry is gone.
    EXPECT_EQ(FindDynamicClass(u"SpeakerVol"), nullptr);
    EXPECT_TRUE(plat::TakeMessageBoxRecords().empty());
}

TEST_F(StartUp, FoldersAndVersionFlags) {
    CLumivetApp app(&subsystems);
    app.InitPaths();
    // The folders end in a backslash, so a file name can be appended directly.
    EXPECT_EQ(app.appFolder, programFolder);
    EXPECT_EQ(app.dataFolder, u"C:\\ProgramData\\Tolvan2\\");
    EXPECT_EQ(app.skinFolder, programFolder + u"Skin\\Tolvan2\\");
    EXPECT_EQ(app.profileTemplateFolder, programFolder + u"profile\\");
    // The machine reports a Windows above 6.0.
    EXPECT_EQ(app.isVistaOrLater, 1);
    EXPECT_EQ(app.isWin7OrLater, 1);
}

TEST_F(StartUp, SettingsComeFromRegistryAndIniWithTheIniWinningAndAreSavedAtExit) {
    // 0x0407 is the locale number of German in Germany. A de-DE language file is written as well,
    // because LoadLanguage fails for a language that has no folder.
    plat::SetSystemLocale(0x0407);
    WriteLanguage("de-DE", "common.xaml",
                  {{"LanguageName", "de-DE"}, {"ml_Main_Title", "Bedienfeld"}});
    const DWORD transparent = 40;
    SetSettingsValue(u"UITransparent", REG_DWORD, &transparent, sizeof(transparent));
    const std::u16string device = u"Registry device";
    // The length is in bytes and leaves out the terminating zero: 15 characters make 30 bytes.
    SetSettingsValue(u"AudioDevice", REG_SZ, device.data(), static_cast<DWORD>(device.size() * 2));
    // UITransparent stands in both stores, 40 in the registry and 20 here, while AudioDevice is
    // only in the registry and LastAPOName only here. After the run both stores hold the merged
    // result.
    WriteData("setting.ini", "[Setting]\r\nUITransparent=20\r\nLastAPOName=SpeakerEQ\r\n");

    Run({});
    const std::string ini = DataFile("setting.ini");
    EXPECT_NE(ini.find("UITransparent=20"), std::string::npos) << ini;
    EXPECT_NE(ini.find("AudioDevice=Registry device"), std::string::npos) << ini;
    // The language follows the system locale when no store names one.
    EXPECT_NE(ini.find("MultiLanguage=de-DE"), std::string::npos) << ini;
    // The registry's 40 has been overwritten by the value from the ini file.
    EXPECT_EQ(SettingsValue(u"UITransparent"), u"20");
    EXPECT_EQ(SettingsValue(u"LastAPOName"), u"SpeakerEQ");
    EXPECT_EQ(SettingsValue(u"MultiLanguage"), u"de-DE");
}

// In the fourth case five words come close to a switch but differ in case, dash, spacing or
// length. They are ignored without an error, and the two exact ones after them still count. The
// last case shows that repeating a switch changes nothing.
TEST_F(StartUp, SwitchesAreExactLowerCaseWords) {
    const struct {
        std::vector<std::u16string> switches;
        int32_t flags;
    } cases[] = {{{u"/d"}, StartFlag_RunWithoutDevice},
                 {{u"/h"}, StartFlag_Hidden},
                 {{u"/i"}, StartFlag_FactoryDefault},
                 {{u"/D", u"-d", u"/dh", u"/ h", u"d", u"/h", u"/i"},
                  StartFlag_Hidden | StartFlag_FactoryDefault},
                 {{u"/h", u"/h"}, StartFlag_Hidden}};
    for (const auto& c : cases) {
        Run(c.switches);
        EXPECT_EQ(flags, c.flags) << plat::U8(c.switches.front());
    }
}

TEST_F(StartUp, QuitAloneEndsBeforeGraphicsAndDevice) {
    EXPECT_EQ(Run({u"/q"}), std::vector<std::string>{});
    // The settings are still written on the way out.
    EXPECT_NE(DataFile("setting.ini").find("SystemTray=1"), std::string::npos);
    // Together with another switch /q does not stop the start: with /i the main dialog comes up as
    // usual.
    const auto log = Run({u"/q", u"/i"});
    EXPECT_TRUE(Contains(log, "MainDialog main-window gdiplus"));
}

// What the first instance's main window received.
std::vector<std::pair<UINT, WPARAM>> g_received;
// A window procedure gets no pointer to the test, so it records into a variable at file level. It
// notes every message, and the test picks out the one it is after.
LRESULT CALLBACK FirstInstanceWindow(HWND, UINT message, WPARAM wParam, LPARAM) {
    g_received.emplace_back(message, wParam);
    return 0;
}

TEST_F(StartUp, SecondInstanceHandsItsSwitchesToTheFirst) {
    // The first instance: its single-instance mutex and its main window, titled by the language.
    HANDLE firstMutex = CreateMutexW(nullptr, FALSE, u"Tolvan Skarrow KD240 Control Panel");
    HWND firstWindow = plat::CreateHeadlessWindow(FirstInstanceWindow, u"Panel");
    // Spelled with other capitals than in Run; both give the same message number.
    const UINT activate = RegisterWindowMessageW(u"Pelquor_self_activated");
    const struct {
        std::vector<std::u16string> switches;
        // The switches travel as one number in wParam. /h on its own sends 0, the same as no
        // switch at all.
        WPARAM sent;
    } cases[] = {{{}, 0}, {{u"/h"}, 0}, {{u"/u", u"/q"}, 14}, {{u"/i", u"/d"}, 0x13}};
    for (const auto& c : cases) {
        g_received.clear();
        // An empty log means that the second instance left before it created a controller, a
        // binding or a dialog.
        EXPECT_EQ(Run(c.switches), std::vector<std::string>{});
        std::vector<std::pair<UINT, WPARAM>> activations;
        for (const auto& m : g_received)
            if (m.first == activate)
                activations.push_back(m);
        // Exactly one activation per start, with the number expected for its switches.
        EXPECT_EQ(activations, (std::vector<std::pair<UINT, WPARAM>>{{activate, c.sent}}));
    }
    // Without the first instance's window nothing is sent, and the second instance still ends.
    plat::DestroyHeadlessWindow(firstWindow);
    // Cleared after the window is gone, so that messages from its destruction are not taken for
    // something the run sent.
    g_received.clear();
    EXPECT_EQ(Run({}), std::vector<std::string>{});
    EXPECT_TRUE(g_received.empty());
    // A named mutex lasts until its last handle is closed. The normal start below therefore also
    // shows that the earlier runs did not keep theirs.
    CloseHandle(firstMutex);

    // Once the first instance is gone the next start runs normally.
    EXPECT_TRUE(Contains(Run({}), "MainDialog main-window gdiplus"));
}

TEST_F(StartUp, WithoutADeviceTheMessageShowsUnlessRunWithoutDevice) {
    // The entry the double logs for the message dialog, with the box type in decimal: 16 is the
    // error icon with a plain OK button.
    const std::string box = "MarkupDialog 200 " + plat::U8(programFolder) +
                            "Skin\\Tolvan2\\DialogMessageBox.zml 16 No headset gdiplus";
    const struct {
        bool created;
        std::vector<std::u16string> switches;
        std::vector<std::string> log;
        int32_t flags;
    } cases[] = {
        {true,
         {},
         {"CreateMarkupController", "CreateDeviceBinding", "InitializeDeviceBinding", box,
          "ReleaseMarkupController", "ReleaseDeviceBinding"},
         0},
        // A binding that could not be created is not released.
        {false,
         {},
         {"CreateMarkupController", "CreateDeviceBinding", box, "ReleaseMarkupController"},
         0},
        {true,
         {u"/d"},
         {"CreateMarkupController", "CreateDeviceBinding", "InitializeDeviceBinding",
          "MainDialog main-window gdiplus", "ReleaseMarkupController", "ReleaseDeviceBinding"},
         StartFlag_RunWithoutDevice | StartFlag_NoDeviceMode},
    };
    // Holds for all the cases; what changes between them is whether the binding can be created and
    // which switches are given.
    subsystems.deviceFound = false;
    for (const auto& c : cases) {
        subsystems.bindingCreated = c.created;
        EXPECT_EQ(Run(c.switches), c.log) << c.created;
        // NoDeviceMode is added only when /d lets the program go on without a device. When the
        // message ends the start, the flags stay 0.
        EXPECT_EQ(flags, c.flags);
    }
}

TEST_F(StartUp, NoLanguageEndsWithThePlainSystemMessage) {
    // With no language folder at all, not even English is left to fall back on.
    std::filesystem::remove_all(folder.Native("Program/lang"));
    EXPECT_EQ(Run({}), std::vector<std::string>{});
    const auto boxes = plat::TakeMessageBoxRecords();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Failed to find language resource!");
    // The mask keeps only the button part of the type, so the check does not depend on the icon.
    EXPECT_EQ(boxes[0].type & MB_TYPEMASK, UINT(MB_OK));
}

TEST_F(StartUp, DeleteDataRemovesOnlyPlainFilesOfTheDataFolder) {
    // One file of each kind: a plain one, which must go, and a dot file, one in a subfolder, one
    // beside the data folder and one in the program folder, which must all stay.
    WriteData("Profile.xml", "<Profile />");
    WriteData(".keep", "x");
    WriteData("Profile/Mine.profile", "<Profile />");
    WriteData("../Other.txt", "x");
    folder.Write("Program/FactoryDefault.xml", "x");
    // /u deletes the data with or without /q, so both ways are run against the same expectations.
    for (const auto& switches :
         {std::vector<std::u16string>{u"/u", u"/q"}, std::vector<std::u16string>{u"/u"}}) {
        // Written again for each round, because the round before has deleted it.
        WriteData("Profile.xml", "<Profile />");
        Run(switches);
        EXPECT_FALSE(std::filesystem::exists(DataPath("Profile.xml")));
        EXPECT_FALSE(
            std::filesystem::exists(DataPath("setting.ini")));  // written at exit, then deleted
        EXPECT_TRUE(std::filesystem::exists(DataPath(".keep")));
        EXPECT_TRUE(std::filesystem::exists(DataPath("Profile/Mine.profile")));
        EXPECT_TRUE(std::filesystem::exists(DataPath("../Other.txt")));
        EXPECT_TRUE(std::filesystem::exists(folder.Native("Program/FactoryDefault.xml")));
    }
}

TEST_F(StartUp, DeleteDataNeverTouchesTheProgramFolder) {
    folder.Write("Program/FactoryDefault.xml", "x");
    folder.Write("Program/Panel.exe", "x");
    // A recorded folder that is empty or contains a percent sign is not used, and the program
    // folder serves as the data folder instead. Deleting plain files there would remove the
    // program's own files.
    for (const char* value : {"%", "", "C:\\Data%"}) {
        SetCommonAppData(value);
        Run({u"/u", u"/q"});
        CLumivetApp app(&subsystems);
        app.InitPaths();
        EXPECT_EQ(app.dataFolder, programFolder) << value;
        // Called directly as well, so that the check does not depend on how the switches are
        // handled.
        app.DeleteDataFiles();
        EXPECT_TRUE(std::filesystem::exists(folder.Native("Program/FactoryDefault.xml"))) << value;
        EXPECT_TRUE(std::filesystem::exists(folder.Native("Program/Panel.exe"))) << value;
    }
}

TEST_F(StartUp, MessageBoxCarriesItsTextsThroughTheLanguageTableAndAnswersTheDialogsResult) {
    CLumivetApp app(&subsystems);
    app.InitPaths();
    ASSERT_TRUE(app.LoadLanguage(u"en-US"));
    // The double's answer to the dialog. ShowMessageBox has to pass it on unchanged.
    subsystems.markupDialogResult = IDNO;
    EXPECT_EQ(app.ShowMessageBox(nullptr, u"Text", u"Title", 0x34), IDNO);
    // The title was put into the table under a fixed key, where the dialog's markup can look it up
    // like any other text.
    EXPECT_EQ(app.GetLanguageText(u"ml_Message_Title"), u"Title");
    // The type 0x34 appears in decimal as 52. The entry does not end in "gdiplus" as it does in
    // the runs through AfxWinMain, since nothing here has started graphics.
    EXPECT_EQ(subsystems.log.back(), "MarkupDialog 200 " + plat::U8(programFolder) +
                                         "Skin\\Tolvan2\\DialogMessageBox.zml 52 Text");
}

TEST_F(StartUp, SkinLibraryReachesTheShellWhileTheApplicationLives) {
    // Test double of a page handler; the shell only passes it on.
    struct PageHandlerDouble {
    } page;
    // Only the pointer's value matters. There is no real handler behind it, so nothing may call
    // through it.
    IHandler* handler = reinterpret_cast<IHandler*>(&page);
    {
        // The scope ends the application's life before the last check, which needs the library on
        // its own.
        CLumivetApp app(&subsystems);
        app.InitPaths();
        ASSERT_TRUE(app.LoadLanguage(u"en-US"));
        ISkinShellServices* services = GetSkinShellServices();
        EXPECT_EQ(services->ResolveSkinPath(u"Main\\Bg.png"),
                  programFolder + u"Skin\\Tolvan2\\Main\\Bg.png");
        EXPECT_EQ(services->ResolveSkinPath(u"D:\\Bg.png"), u"D:\\Bg.png");
        EXPECT_EQ(services->LocalizeText(u"ml_Main_Title"), u"Panel");
        EXPECT_EQ(services->TranslateText(u"Panel", 0), u"ml_Main_Title");
        EXPECT_EQ(services->GetCurrentLanguage(), u"en-US");
        EXPECT_EQ(services->GetListeners(handler), nullptr);
        // A skin object hands its page handler back to the handler framework when it goes.
        {
            // The object goes at the end of this inner block, while the application still lives,
            // so the release reaches the shell's double and can be checked in the log.
            CxSkinObject object;
            object.attachedHandler = handler;
        }
        EXPECT_EQ(subsystems.log, std::vector<std::string>{"ReleaseHandler"});
    }
    // Afterwards the library answers on its own again.
    EXPECT_EQ(GetSkinShellServices()->ResolveSkinPath(u"Main\\Bg.png"), u"Main\\Bg.png");
}

}  // namespace
