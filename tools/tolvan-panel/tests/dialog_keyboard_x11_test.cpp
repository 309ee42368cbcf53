// The panel's dialogs from the keyboard on a real X server, against the served machine
// (`tolvan-sim --serve`, another process), with a window manager and without one: each dialog
// takes the keyboard as it opens (Escape closes the information and settings dialogs), the add
// dialog's empty name gets an error box that the add dialog owns, and once the box is closed the
// add dialog is in front of the main window with the keyboard in its name box again; the name
// typed then, letters of three scripts and one composed with a dead key, arrives whole and names
// the profile.
// clang-format off
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel/pages/main_handler.h"
#include "panel/pages/panel_profile_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "platform/win32/shell_execute.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
#include "platform/testing/x11_window_manager.h"
#include "tools/tolvan-panel/tests/shown_panel_x11.h"
// clang-format on

namespace {

using served_panel::DialogControl;
using served_panel::OpenDialog;
using shown_panel::InFront;
using shown_panel::ShownMainWindow;
using shown_panel::WhereTheKeyboardIs;
using x11_test::KeyboardOn;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// What the name box holds after "Eve é Ж 夜" is typed and then a dead acute and an "e".
const std::u16string kTypedName = u"Eve é Ж 夜é";

// Gives each keysym a key of its own on the display's keyboard map (on spare keycodes, at both
// levels) for the rest of the display's life; false when the map has too few spare keys. xdotool
// types a letter the map lacks by binding it to a spare key for that one press and unbinding it
// after, and a panel on a busy machine that reads the press once the binding has gone finds no
// letter there: a letter of the name is lost now and then. A letter with a key of its own reads
// the same whenever the press is read.
bool GiveKeysOfTheirOwn(Display* d, const std::vector<const char*>& names) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
    if (map == nullptr)
        return false;
    size_t given = 0;
    for (int code = max; code >= min && given < names.size(); --code) {
        bool spare = true;
        for (int i = 0; i < per; ++i)
            spare = spare && map[size_t(code - min) * size_t(per) + size_t(i)] == NoSymbol;
        if (!spare)
            continue;
        KeySym both[2];
        both[0] = both[1] = XStringToKeysym(names[given++]);
        XChangeKeyboardMapping(d, code, 2, both, 1);
    }
    XFree(map);
    XSync(d, False);
    return given == names.size();
}

// A step of the script that presses Tab until the control (in *control once the dialog in
// *dialog is open) holds the keyboard, each Tab once the one before has moved it, at most
// `most` times.
template <typename Control>
void TabUntilFocused(panel_test::CScriptedSteps& script, const char* what, CUIDialog** dialog,
                     Control** control, int most) {
    auto tabbedFrom = std::make_shared<CLayerWnd*>(nullptr);
    auto tabs = std::make_shared<int>(0);
    script.Until(what, [=] {
        CLayerWnd* focused = (*dialog)->GetFocusLayer();
        if (focused == static_cast<CLayerWnd*>(*control) || *tabs > most)
            return true;
        if (*tabs == 0 || focused != *tabbedFrom) {
            *tabbedFrom = focused;
            ++*tabs;
            Xdotool({"key", "Tab"});
        }
        return false;
    });
}

// The panel with its main window shown, against a served machine on a new machine root (`root`
// on the host); `part` runs with them, and the machine is stopped cleanly after it.
void WithShownPanel(Display* d,
                    const std::function<void(served_panel::CRunningPanel& panel, CMainHandler* main,
                                             const std::string& root)>& part) {
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start() && PumpUntil([&] { return server.Serving(); })) << server.Log();
    {
        served_panel::CServedBinding bound(server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        served_panel::CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CMainHandler* main = ShownMainWindow(d, panel);
        ASSERT_NE(main, nullptr);
        part(panel, main, server.Root());
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
}

class DialogKeyboardOnX11 : public ::testing::TestWithParam<bool> {};

TEST_P(DialogKeyboardOnX11, DialogsTakeTheKeyboardAndAnErrorBoxGivesItBackToItsDialog) {
    X11_TEST_OPEN_SCREEN(d);
    X11_TEST_WINDOW_MANAGER(d, manager, GetParam());
    // The name's letters that a US keyboard lacks, as a user's keyboard of those scripts has them.
    ASSERT_TRUE(GiveKeysOfTheirOwn(d, {"eacute", "Cyrillic_ZHE", "U591C", "dead_acute"}));
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start() && PumpUntil([&] { return server.Serving(); })) << server.Log();
    const std::string suffix = GetParam() ? "_wm.png" : ".png";
    {
        served_panel::CServedBinding bound(server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        served_panel::CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CMainHandler* main = ShownMainWindow(d, panel);
        ASSERT_NE(main, nullptr);
        panel_test::CScriptedSteps script;

        // The information and settings dialogs take the keyboard; Escape closes each.
        for (const auto& [button, page] : {std::pair{u"BtnInfo", u"DialogInfo"},
                                           std::pair{u"BtnSetting", u"Dialog_AppSetting"}}) {
            CUIDialog* dialog = nullptr;
            std::string seen;
            script.Until("the dialog with the keyboard", [&, page = page] {
                dialog = OpenDialog(panel.dialog, page);
                seen = WhereTheKeyboardIs(d, dialog ? dialog->m_hWnd : nullptr);
                return dialog != nullptr && GetActiveWindow() == dialog->m_hWnd &&
                       KeyboardOn(d, dialog->m_hWnd);
            });
            script.Then("Escape", [&] {
                EXPECT_TRUE(x11_test::WriteWindowScreenshot(
                    d, dialog, served_panel::Shot("keyboard_" + plat::U8(page) + suffix)));
                Xdotool({"key", "Escape"});
            });
            ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(button)));
            ASSERT_TRUE(PumpUntil([&] { return script.Done(); }))
                << plat::U8(page) << ": waiting for " << script.Waiting() << " (" << seen << ")";
            EXPECT_TRUE(PumpUntil([&] {
                return OpenDialog(panel.dialog, page) == nullptr &&
                       GetActiveWindow() == panel.dialog.m_hWnd;
            })) << plat::U8(page);
        }

        // The add dialog: an empty name is refused by a box the dialog owns.
        CUIDialog* add = nullptr;
        CUIDialog* box = nullptr;
        CxSkinCtrl* name = nullptr;
        script.Until("the add dialog with the keyboard in its name box", [&] {
            add = OpenDialog(panel.dialog, u"Dialog_AddProFile");
            name = DialogControl(add, u"AddProfileName");
            return add != nullptr && name != nullptr && GetActiveWindow() == add->m_hWnd &&
                   KeyboardOn(d, add->m_hWnd) && add->GetFocusLayer() == name;
        });
        script.Then("saving without a name", [&] { Xdotool({"key", "Tab", "Tab", "Return"}); });
        script.Until("the error box with the keyboard", [&] {
            box = OpenDialog(panel.dialog, u"DialogMessageBox");
            return box != nullptr && GetActiveWindow() == box->m_hWnd &&
                   KeyboardOn(d, box->m_hWnd) && InFront(d, box->m_hWnd);
        });
        script.Then("closing the box", [&] {
            EXPECT_EQ(::GetParent(box->m_hWnd), add->m_hWnd);
            EXPECT_TRUE(x11_test::WriteWindowScreenshot(
                d, box, served_panel::Shot("keyboard_empty_name_box" + suffix)));
            Xdotool({"key", "Escape"});
        });
        script.Until("the add dialog in front with the keyboard again", [&] {
            XSync(d, False);
            return OpenDialog(panel.dialog, u"DialogMessageBox") == nullptr &&
                   GetActiveWindow() == add->m_hWnd && KeyboardOn(d, add->m_hWnd) &&
                   InFront(d, add->m_hWnd);
        });
        // The keyboard is back in the name box the box asked to fill: a name in three scripts,
        // the last letter composed.
        script.Then("typing the name", [&] {
            Xdotool({"type", "--delay", "40", "Eve é Ж 夜"});
            Xdotool({"key", "dead_acute", "e"});
        });
        script.Until("the name typed whole", [&] { return name->GetText() == kTypedName; });
        script.Then("saving", [&] {
            EXPECT_TRUE(x11_test::WriteWindowScreenshot(
                d, add, served_panel::Shot("keyboard_typed_name" + suffix)));
            Xdotool({"key", "Tab", "Tab", "Return"});
        });
        ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(u"AddProfile")));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); }))
            << "waiting for " << script.Waiting() << "; the name box holds \""
            << (name ? plat::U8(name->GetText()) : std::string()) << "\"";
        EXPECT_TRUE(
            PumpUntil([&] { return OpenDialog(panel.dialog, u"Dialog_AddProFile") == nullptr; }));
        EXPECT_TRUE(std::filesystem::exists(server.Root() + "/C/ProgramData/Tolvan2/Profile/" +
                                            plat::U8(kTypedName) + ".profile"));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

// The information dialog's link from the keyboard: Tab to it and Return opens the maker's site
// (through the recording link opener) while the dialog stays, open and with the keyboard.
TEST_P(DialogKeyboardOnX11, ReturnOnTheInformationDialogsFocusedLinkOpensItAndTheDialogStays) {
    X11_TEST_OPEN_SCREEN(d);
    X11_TEST_WINDOW_MANAGER(d, manager, GetParam());
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::TakeShellExecuteRecords();
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start() && PumpUntil([&] { return server.Serving(); })) << server.Log();
    {
        served_panel::CServedBinding bound(server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        served_panel::CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CMainHandler* main = ShownMainWindow(d, panel);
        ASSERT_NE(main, nullptr);
        panel_test::CScriptedSteps script;
        CUIDialog* info = nullptr;
        CxSkinCtrl* link = nullptr;
        std::vector<plat::ShellExecuteRecord> opened;
        script.Until("the information dialog with the keyboard", [&] {
            info = OpenDialog(panel.dialog, u"DialogInfo");
            link = DialogControl(info, u"BtnUrl");
            return info != nullptr && link != nullptr && GetActiveWindow() == info->m_hWnd &&
                   KeyboardOn(d, info->m_hWnd);
        });
        TabUntilFocused(script, "the link focused", &info, &link, 8);
        script.Then("Return", [&] { Xdotool({"key", "Return"}); });
        bool stayed = false;
        CLayerWnd* focusedAfter = nullptr;
        script.Until("the link opened", [&] {
            for (auto& record : plat::TakeShellExecuteRecords())
                opened.push_back(record);
            return !opened.empty() || OpenDialog(panel.dialog, u"DialogInfo") == nullptr;
        });
        script.Then("Escape", [&] {
            stayed = OpenDialog(panel.dialog, u"DialogInfo") != nullptr;
            focusedAfter = stayed ? info->GetFocusLayer() : nullptr;
            if (stayed)
                Xdotool({"key", "Escape"});
        });
        ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(u"BtnInfo")));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); })) << "waiting for " << script.Waiting();
        EXPECT_TRUE(PumpUntil([&] { return OpenDialog(panel.dialog, u"DialogInfo") == nullptr; }));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].file, u"https://www.orvalu.example/tolvan");
        EXPECT_TRUE(stayed) << "Return closed the dialog";
        EXPECT_EQ(focusedAfter, link);
    }
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Launch);
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

// The box that asks for a name hands the keyboard back to the name box, whether Return in that
// box or a click on Save asked for it: the letters typed once the box is closed (nothing else
// pressed in between) are the name, and Return saves it.
TEST_P(DialogKeyboardOnX11, AfterTheBoxThatAsksForANameTheLettersTypedNextAreTheName) {
    X11_TEST_OPEN_SCREEN(d);
    X11_TEST_WINDOW_MANAGER(d, manager, GetParam());
    WithShownPanel(d, [&](served_panel::CRunningPanel& panel, CMainHandler* main,
                          const std::string& root) {
        panel_test::CScriptedSteps script;
        CUIDialog* add = nullptr;
        CxSkinCtrl* name = nullptr;
        script.Until("the add dialog with the keyboard in its name box", [&] {
            add = OpenDialog(panel.dialog, u"Dialog_AddProFile");
            name = DialogControl(add, u"AddProfileName");
            return add != nullptr && name != nullptr && GetActiveWindow() == add->m_hWnd &&
                   KeyboardOn(d, add->m_hWnd) && add->GetFocusLayer() == name;
        });
        // First Return in the empty name box, then (the letters typed meanwhile taken back) a
        // click on Save.
        for (const bool byClick : {false, true}) {
            const std::string typed = byClick ? "Lumi" : "Lu";
            script.Then(byClick ? "clicking Save" : "Return in the name box", [&, byClick] {
                if (byClick)
                    EXPECT_TRUE(
                        x11_test::ClickCentre(add, DialogControl(add, u"AddProFileBtnYes")));
                else
                    Xdotool({"key", "Return"});
            });
            script.Until("the box that asks for a name", [&] {
                CUIDialog* box = OpenDialog(panel.dialog, u"DialogMessageBox");
                return box != nullptr && GetActiveWindow() == box->m_hWnd &&
                       KeyboardOn(d, box->m_hWnd);
            });
            script.Then("closing it", [&] { Xdotool({"key", "Escape"}); });
            script.Until("the add dialog with the keyboard again", [&] {
                return OpenDialog(panel.dialog, u"DialogMessageBox") == nullptr &&
                       GetActiveWindow() == add->m_hWnd && KeyboardOn(d, add->m_hWnd);
            });
            script.Then("typing", [&, typed] { Xdotool({"type", "--delay", "40", typed}); });
            script.Until("the letters in the name box",
                         [&, typed] { return name->GetText() == plat::Utf8ToUtf16(typed); });
            if (!byClick)
                script.Then("taking them back", [&] {
                    Xdotool({"key", "BackSpace", "BackSpace"});
                });
            if (!byClick)
                script.Until("the name box empty", [&] { return name->GetText().empty(); });
        }
        script.Then("saving with Return", [&] { Xdotool({"key", "Return"}); });
        ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(u"AddProfile")));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); }))
            << "waiting for " << script.Waiting() << "; the name box holds \""
            << (name ? plat::U8(name->GetText()) : std::string()) << "\"";
        EXPECT_TRUE(
            PumpUntil([&] { return OpenDialog(panel.dialog, u"Dialog_AddProFile") == nullptr; }));
        EXPECT_TRUE(std::filesystem::exists(root + "/C/ProgramData/Tolvan2/Profile/Lumi.profile"));
    });
    XCloseDisplay(d);
}

// In the settings dialog, Space on the focused tray icon box ticks it and Return presses OK: the
// box keeps what Space made of it and the dialog closes with it kept.
TEST_P(DialogKeyboardOnX11, SpaceTicksTheSettingsCheckBoxAndReturnPressesOk) {
    X11_TEST_OPEN_SCREEN(d);
    X11_TEST_WINDOW_MANAGER(d, manager, GetParam());
    WithShownPanel(d, [&](served_panel::CRunningPanel& panel, CMainHandler* main,
                          const std::string& root) {
        const int trayBefore = panel.app.settings->SystemTray;
        panel_test::CScriptedSteps script;
        CUIDialog* settings = nullptr;
        CxSkinButton2* tray = nullptr;
        script.Until("the settings dialog with the keyboard", [&] {
            settings = OpenDialog(panel.dialog, u"Dialog_AppSetting");
            tray = dynamic_cast<CxSkinButton2*>(DialogControl(settings, u"SystemTray"));
            return settings != nullptr && tray != nullptr &&
                   GetActiveWindow() == settings->m_hWnd && KeyboardOn(d, settings->m_hWnd);
        });
        TabUntilFocused(script, "the box focused", &settings, &tray, 12);
        int ticked = -1;
        script.Then("Space", [&] {
            ticked = tray->GetCheckState();
            Xdotool({"key", "space"});
        });
        script.Until("the box ticked the other way",
                     [&] { return tray->GetCheckState() != ticked; });
        script.Then("Return", [&] { Xdotool({"key", "Return"}); });
        ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(u"BtnSetting")));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); })) << "waiting for " << script.Waiting();
        EXPECT_TRUE(PumpUntil([&] {
            return OpenDialog(panel.dialog, u"Dialog_AppSetting") == nullptr;
        })) << "Return left the dialog open";
        EXPECT_EQ(panel.app.settings->SystemTray, trayBefore ? 0 : 1);
    });
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, DialogKeyboardOnX11, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

}  // namespace
