// The welcome dialog on a real X server, the panel against the served machine (`tolvan-sim
// --serve`, another process) on a new machine: the first start shows it over the main window, in
// English and in Japanese, at the display's own resolution and at twice it (GDK_SCALE=2), with
// every text whole, and the keyboard closes it. A box ticked with the pointer keeps the next start
// quiet, and the settings dialog, opened from its button, shows the box ticked; unticked there,
// the start after greets again. A first start whose skin has a damaged page tells it in the
// panel's box once the welcome is closed. Screenshots (panel_welcome_<language>_<scale>x.png and
// panel_welcome_settings.png) go to the build folder for a person to look at.
// clang-format off
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/ui_dialog.h"
#include "panel/pages/welcome_msg_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "platform/win32/windows_path.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "tools/tolvan-panel/tests/skin_text_fit.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::CServedBinding;
using served_panel::CServedMachine;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// The open dialog of the panel built from the page, shown and holding the keyboard; else null.
CUIDialog* ShownDialog(CRunningPanel& panel, const std::u16string& page) {
    for (CUIDialog* open : panel.dialog.openDialogs)
        if (open->name == page && open->attachedHandler != nullptr && open->m_hWnd != nullptr &&
            IsWindowVisible(open->m_hWnd) && GetFocus() == open->m_hWnd)
            return open;
    return nullptr;
}

CBaseHandler* PageOf(CUIDialog* dialog) {
    return dynamic_cast<CBaseHandler*>(dialog->attachedHandler);
}

int BoxState(CUIDialog* dialog) {
    auto* box = dynamic_cast<CxSkinButton2*>(PageOf(dialog)->FindControl(u"DisableWelcomeMsg"));
    return box ? box->GetCheckState() : -1;
}

// The welcome setting as the next start reads it from the machine.
int StoredWelcome(CRunningPanel& panel) {
    return AppSettings(panel.app, 0x0409).WelcomeMsg;
}

size_t WelcomeCommands(CRunningPanel& panel) {
    const auto& commands = panel.dialog.commands;
    return size_t(std::count(commands.begin(), commands.end(), kCommandWelcome));
}

// A step of the script that waits until the page's dialog shows and holds the keyboard, and
// keeps it in *dialog.
void WaitForShown(panel_test::CScriptedSteps& script, CRunningPanel& panel,
                  const std::u16string& page, CUIDialog** dialog) {
    script.Until(plat::U8(page) + " shown", [&panel, page, dialog] {
        return (*dialog = ShownDialog(panel, page)) != nullptr;
    });
}

// Runs the panel's messages until the script is done and the page's dialog is closed again.
::testing::AssertionResult RunUntilClosed(CRunningPanel& panel, panel_test::CScriptedSteps& script,
                                          const std::u16string& page) {
    if (PumpUntil([&] { return script.Done() && !panel.dialog.IsDialogOpen(page); }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waiting for " << script.Waiting();
}

// The dialog as the screen shows it (in the server's pixels, `scale` times the program's), to the
// build folder.
bool Screenshot(Display* d, CWnd* window, double scale, const std::string& name) {
    skin_support::PumpMessages();
    XSync(d, False);
    RECT r;
    GetWindowRect(window->m_hWnd, &r);
    auto at = [scale](LONG v) { return int(v * scale); };
    return x11_test::WriteScreenshot(d, at(r.left), at(r.top), at(r.right - r.left),
                                     at(r.bottom - r.top), served_panel::Shot(name));
}

// The machine served and the panel's binding to it, for the starts of one test.
struct CServedPanelMachine {
    bool Up() {
        return machine.Install().empty() && server.Start() &&
               PumpUntil([&] { return server.Serving(); });
    }
    CInstalledMachine machine;
    CServedMachine server{machine};
};

struct LookCase {
    const char* language;
    int scale;
    UINT closeKey;
};

void PrintTo(const LookCase& c, std::ostream* out) {
    *out << c.language << " at " << c.scale << "x";
}

class WelcomeLooks : public ::testing::TestWithParam<LookCase> {};

// A first start on a new machine in the language and at the scale: the welcome opens over the
// main window with every text of the language whole, and the key closes it without turning it off.
TEST_P(WelcomeLooks, AFirstStartShowsItWholeAndTheKeyboardClosesIt) {
    const LookCase c = GetParam();
    if (c.scale != 1)
        setenv("GDK_SCALE", std::to_string(c.scale).c_str(), 1);
    X11_TEST_OPEN_SCREEN(d);
    unsetenv("GDK_SCALE");
    if (plat::DisplayScale() != double(c.scale))
        GTEST_SKIP() << "this process met the X server before, at another resolution";
    CServedPanelMachine served;
    ASSERT_TRUE(served.Up()) << served.server.Log();
    const std::string shot =
        std::string("panel_welcome_") + c.language + "_" + std::to_string(c.scale) + "x.png";
    {
        CServedBinding bound(served.server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        CRunningPanel panel(0, true);
        const std::u16string code = plat::Utf8ToUtf16(c.language);
        panel.app.settings->MultiLanguage = code;
        ASSERT_TRUE(panel.app.LoadLanguage(code));

        panel_test::CScriptedSteps script;
        CUIDialog* welcome = nullptr;
        std::vector<std::string> misfits;
        WaitForShown(script, panel, u"Dialog_WelcomeMsg", &welcome);
        script.Then("looked at", [&] {
            EXPECT_TRUE(Screenshot(d, welcome, c.scale, shot));
            skin_text_fit::CollectMisfits(PageOf(welcome)->rootPanel, shot, &misfits);
            EXPECT_EQ(BoxState(welcome), 0);
            // Over the main window, which shows its page.
            CMainHandler* main = panel.dialog.MainHandler();
            EXPECT_TRUE(main != nullptr && main->currentPage != nullptr);
            EXPECT_TRUE(IsWindowVisible(panel.dialog.m_hWnd));
            EXPECT_EQ(::GetParent(welcome->m_hWnd), panel.dialog.m_hWnd);
            EXPECT_TRUE(Xdotool({"key", c.closeKey == VK_ESCAPE ? "Escape" : "Return"}));
        });
        ASSERT_TRUE(panel.Open());
        ASSERT_TRUE(RunUntilClosed(panel, script, u"Dialog_WelcomeMsg"));
        std::string all;
        for (const std::string& misfit : misfits)
            all += "\n  " + misfit;
        EXPECT_TRUE(misfits.empty()) << "texts that do not fit:" << all;
        EXPECT_EQ(WelcomeCommands(panel), 1u);
        // Closed without the box: the next start greets again.
        EXPECT_EQ(StoredWelcome(panel), 1);
        EXPECT_TRUE(IsWindowVisible(panel.dialog.m_hWnd));
        EXPECT_EQ(plat::U8(panel.subsystems.DescribeSkinProblems()), "");
    }
    EXPECT_EQ(served.server.Stop(SIGTERM), 0) << served.server.Log();
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(EnglishAndJapanese, WelcomeLooks,
                         ::testing::Values(LookCase{"en-US", 1, VK_ESCAPE},
                                           LookCase{"ja-JP", 1, VK_RETURN},
                                           LookCase{"en-US", 2, VK_RETURN},
                                           LookCase{"ja-JP", 2, VK_ESCAPE}),
                         [](const ::testing::TestParamInfo<LookCase>& info) {
                             std::string name = info.param.language;
                             name.erase(name.find('-'), 1);
                             return name + "At" + std::to_string(info.param.scale) + "x";
                         });

// The box ticked with the pointer and the welcome closed with Escape; the next start shows no
// welcome, and the settings dialog from its button shows the box ticked; unticked there with the
// pointer and OK, the start after greets again with its own box clear.
TEST(WelcomeOnX11, ATickedBoxKeepsTheNextStartQuietAndTheSettingsBoxAgrees) {
    X11_TEST_OPEN_SCREEN(d);
    CServedPanelMachine served;
    ASSERT_TRUE(served.Up()) << served.server.Log();
    {
        CServedBinding bound(served.server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        {
            CRunningPanel panel(0, true);
            panel_test::CScriptedSteps script;
            CUIDialog* welcome = nullptr;
            WaitForShown(script, panel, u"Dialog_WelcomeMsg", &welcome);
            script.Then("the box clicked", [&] {
                EXPECT_TRUE(x11_test::ClickCentre(
                    welcome, PageOf(welcome)->FindControl(u"DisableWelcomeMsg")));
            });
            script.Until("the box ticked and kept",
                         [&] { return BoxState(welcome) == 1 && StoredWelcome(panel) == 0; });
            script.Then("Escape", [&] { EXPECT_TRUE(Xdotool({"key", "Escape"})); });
            ASSERT_TRUE(panel.Open());
            ASSERT_TRUE(RunUntilClosed(panel, script, u"Dialog_WelcomeMsg"));
            EXPECT_EQ(panel.app.settings->WelcomeMsg, 0);
        }
        {
            // The next start: the main window shows its page, and no welcome comes.
            CRunningPanel panel(0, true);
            ASSERT_TRUE(panel.Open());
            CMainHandler* main = nullptr;
            ASSERT_TRUE(PumpUntil([&] {
                main = panel.dialog.MainHandler();
                return main != nullptr && main->currentPage != nullptr;
            }));
            // What the start posted has run.
            EXPECT_TRUE(x11_test::PumpUntilIdle());
            EXPECT_EQ(WelcomeCommands(panel), 0u);
            EXPECT_TRUE(panel.dialog.openDialogs.empty());

            panel_test::CScriptedSteps script;
            CUIDialog* settings = nullptr;
            int settingsBox = -1;
            WaitForShown(script, panel, u"Dialog_AppSetting", &settings);
            script.Then("its box looked at and clicked", [&] {
                settingsBox = BoxState(settings);
                EXPECT_TRUE(Screenshot(d, settings, 1, "panel_welcome_settings.png"));
                EXPECT_TRUE(x11_test::ClickCentre(
                    settings, PageOf(settings)->FindControl(u"DisableWelcomeMsg")));
            });
            script.Until("the box clear", [&] { return BoxState(settings) == 0; });
            script.Then("OK", [&] {
                EXPECT_TRUE(x11_test::ClickCentre(settings, PageOf(settings)->FindControl(u"OK")));
            });
            ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(u"BtnSetting")));
            ASSERT_TRUE(RunUntilClosed(panel, script, u"Dialog_AppSetting"));
            EXPECT_EQ(settingsBox, 1);
            EXPECT_EQ(StoredWelcome(panel), 1);
        }
        {
            // The start after: greeted again, the welcome's box clear; Enter closes it.
            CRunningPanel panel(0, true);
            panel_test::CScriptedSteps script;
            CUIDialog* welcome = nullptr;
            int box = -1;
            WaitForShown(script, panel, u"Dialog_WelcomeMsg", &welcome);
            script.Then("Enter", [&] {
                box = BoxState(welcome);
                EXPECT_TRUE(Xdotool({"key", "Return"}));
            });
            ASSERT_TRUE(panel.Open());
            ASSERT_TRUE(RunUntilClosed(panel, script, u"Dialog_WelcomeMsg"));
            EXPECT_EQ(box, 0);
            EXPECT_EQ(StoredWelcome(panel), 1);
        }
    }
    EXPECT_EQ(served.server.Stop(SIGTERM), 0) << served.server.Log();
    XCloseDisplay(d);
}

// A first start whose skin has a damaged page (the one the main window opens on, cut short): the
// welcome comes first, and once it is closed the panel's box says which file is damaged and why,
// until it is closed in turn.
TEST(WelcomeOnX11, ADamagedSkinFileIsToldWhenTheWelcomeIsClosed) {
    X11_TEST_OPEN_SCREEN(d);
    CServedPanelMachine served;
    ASSERT_TRUE(served.Up()) << served.server.Log();
    {
        CServedBinding bound(served.server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        CRunningPanel panel(0, true);
        std::string page;
        ASSERT_TRUE(plat::HostPathOf(SkinPagePath(u"SpeakerVol").c_str(), &page));
        std::string whole;
        {
            std::ifstream in(page, std::ios::binary);
            whole.assign(std::istreambuf_iterator<char>(in), {});
        }
        ASSERT_FALSE(whole.empty());
        std::ofstream(page, std::ios::binary | std::ios::trunc)
            << whole.substr(0, whole.size() / 2);

        panel_test::CScriptedSteps script;
        CUIDialog* welcome = nullptr;
        CUIDialog* box = nullptr;
        std::u16string said;
        WaitForShown(script, panel, u"Dialog_WelcomeMsg", &welcome);
        script.Then("the welcome looked at and closed", [&] {
            EXPECT_TRUE(Screenshot(d, welcome, 1, "panel_welcome_damaged_skin.png"));
            EXPECT_TRUE(Xdotool({"key", "Escape"}));
        });
        WaitForShown(script, panel, u"DialogMessageBox", &box);
        script.Then("the box looked at and closed", [&] {
            said = panel.app.GetLanguageText(u"ml_Message_Text");
            EXPECT_TRUE(Screenshot(d, box, 1, "panel_welcome_damaged_skin_box.png"));
            EXPECT_FALSE(panel.dialog.IsDialogOpen(u"Dialog_WelcomeMsg"));
            EXPECT_TRUE(Xdotool({"key", "Return"}));
        });
        ASSERT_TRUE(panel.OpenOn(u"SpeakerVol"));
        ASSERT_TRUE(RunUntilClosed(panel, script, u"DialogMessageBox"));
        EXPECT_NE(said.find(u"is damaged or missing"), std::u16string::npos) << plat::U8(said);
        EXPECT_NE(said.find(u"SpeakerVol.zml"), std::u16string::npos) << plat::U8(said);
        EXPECT_NE(said.find(u"cannot be read"), std::u16string::npos) << plat::U8(said);
        EXPECT_EQ(WelcomeCommands(panel), 1u);
    }
    EXPECT_EQ(served.server.Stop(SIGTERM), 0) << served.server.Log();
    XCloseDisplay(d);
}

}  // namespace
