// A click on the main window while a modal dialog of the panel is open, on a real X server against
// the served machine (`tolvan-sim --serve`, another process), with a window manager and without
// one: the dialog comes forward and keeps the keyboard, so that what is typed next lands in the
// dialog's focused box after what was typed before. (A window manager gives the keyboard to the
// window clicked; the main window is disabled while the dialog runs, and hands it on.)
// clang-format off
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "panel/pages/main_handler.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
#include "platform/testing/x11_window_manager.h"
// clang-format on

namespace {

using served_panel::DialogControl;
using served_panel::OpenDialog;
using x11_test::KeyboardOn;
using x11_test::KeyboardWindowAt;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// Whether the test's connection has been told that the window got the keyboard back after it lost
// it (a focus change of its own, not a grab's).
bool RegainedKeyboard(Display* d, Window window, bool* lost) {
    XSync(d, False);
    XEvent event;
    bool regained = false;
    while (XCheckWindowEvent(d, window, FocusChangeMask, &event)) {
        if (event.xfocus.mode == NotifyGrab || event.xfocus.mode == NotifyUngrab ||
            event.xfocus.detail == NotifyPointer)
            continue;
        if (event.type == FocusOut)
            *lost = true;
        else if (*lost)
            regained = true;
    }
    return regained;
}

// A step that waits for `done` from when it is first asked until the guard (plat_test::WaitGuard)
// has passed on the real clock: past that the test fails and the script goes on, so that the
// dialog's loop it runs in still comes to its end.
std::function<bool()> Within(std::string what, std::function<bool()> done) {
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    return [=] {
        const auto now = std::chrono::steady_clock::now();
        if (*since == std::chrono::steady_clock::time_point())
            *since = now;
        if (done())
            return true;
        if (now - *since < plat_test::WaitGuard())
            return false;
        ADD_FAILURE() << "gave up waiting for " << what;
        return true;
    };
}

class ModalClickOnX11 : public ::testing::TestWithParam<bool> {};

TEST_P(ModalClickOnX11, AClickOnTheMainWindowBringsTheAddDialogForwardWithItsKeyboard) {
    X11_TEST_OPEN_SCREEN(d);
    X11_TEST_WINDOW_MANAGER(d, manager, GetParam());
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start() && PumpUntil([&] { return server.Serving(); })) << server.Log();
    {
        served_panel::CServedBinding bound(server.Root());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        served_panel::CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CMainHandler* main = nullptr;
        ASSERT_TRUE(PumpUntil([&] {
            main = panel.dialog.MainHandler();
            return main != nullptr && main->currentPage != nullptr &&
                   GetActiveWindow() == panel.dialog.m_hWnd && KeyboardOn(d, panel.dialog.m_hWnd);
        }));

        CUIDialog* add = nullptr;
        CxSkinCtrl* name = nullptr;
        Window addWindow = 0;
        bool lost = false;
        panel_test::CScriptedSteps script;
        script.Until("the add dialog with the keyboard in its name box", [&] {
            add = OpenDialog(panel.dialog, u"Dialog_AddProFile");
            name = DialogControl(add, u"AddProfileName");
            RECT at;
            return add != nullptr && name != nullptr && GetActiveWindow() == add->m_hWnd &&
                   add->GetFocusLayer() == name && GetWindowRect(add->m_hWnd, &at) &&
                   (addWindow = KeyboardWindowAt(d, at)) != 0;
        });
        script.Then("typing Ab", [&] { Xdotool({"type", "--delay", "40", "Ab"}); });
        script.Until("Ab in the name box", [&] { return name->GetText() == u"Ab"; });
        script.Then("a click on the main window beside the dialog", [&] {
            XSelectInput(d, addWindow, FocusChangeMask);
            XSync(d, False);
            RECT window, dialog;
            GetWindowRect(panel.dialog.m_hWnd, &window);
            GetWindowRect(add->m_hWnd, &dialog);
            // Left of the dialog, half way down the main window.
            ASSERT_GT(dialog.left - window.left, 40);
            Xdotool({"mousemove", std::to_string(window.left + 20),
                     std::to_string((window.top + window.bottom) / 2), "click", "1"});
        });
        if (GetParam()) {
            // The window manager gives the clicked window the keyboard; the dialog must get it
            // back before the typing goes on.
            script.Until("the keyboard given back",
                         Within("the add dialog's keyboard taken and given back",
                                [&] { return RegainedKeyboard(d, addWindow, &lost); }));
        }
        script.Until("the dialog in front",
                     Within("the add dialog active and in front with its name box", [&] {
                         RECT at;
                         return GetActiveWindow() == add->m_hWnd && add->GetFocusLayer() == name &&
                                GetWindowRect(add->m_hWnd, &at) &&
                                KeyboardWindowAt(d, at) == addWindow;
                     }));
        script.Then("typing cd", [&] { Xdotool({"type", "--delay", "40", "cd"}); });
        script.Until("Abcd",
                     Within("Abcd in the name box", [&] { return name->GetText() == u"Abcd"; }));
        script.Then("Escape", [&] {
            EXPECT_TRUE(x11_test::WriteWindowScreenshot(
                d, add,
                served_panel::Shot(GetParam() ? "modal_click_add_wm.png" : "modal_click_add.png")));
            Xdotool({"key", "Escape"});
        });
        ASSERT_TRUE(x11_test::ClickCentre(&panel.dialog, main->FindControl(u"AddProfile")));
        EXPECT_TRUE(PumpUntil([&] { return script.Done(); }))
            << "waiting for " << script.Waiting() << "; the name box holds \""
            << (name ? plat::U8(name->GetText()) : std::string()) << "\"";
        EXPECT_TRUE(
            PumpUntil([&] { return OpenDialog(panel.dialog, u"Dialog_AddProFile") == nullptr; }));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, ModalClickOnX11, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

}  // namespace
