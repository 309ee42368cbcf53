// A page to try controls on: a skinned dialog on the headless window back end with a page
// handler double attached, in virtual time, with the mouse and the keyboard driven through the
// window layer so that the dialog's routing (capture, hover, focus) takes part. Controls are made
// the way the markup layer makes them: setters, SetParent, Create.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "panel/skin/skin_ctrl.h"
#include "panel/skin/tests/shell_doubles.h"
#include "panel/skin/tests/skin_dialog_fixture.h"
#include "platform/win32/user_clock.h"

namespace skin_test {

class ControlPage {
public:
    explicit ControlPage(int width = 400, int height = 300) {
        EXPECT_TRUE(plat::SelectWindowBackend("headless"));
        plat::UseVirtualTime(true);
        plat::SetHeadlessScreen(1024, 768, RECT{0, 0, 1024, 768});
        dialog = std::make_unique<CTestSkinDialog>(width, height);
        dialog->attachedHandler = handler->AsHandler();
        Pump();
    }
    ~ControlPage() {
        for (int key : held)
            plat::InjectKey(UINT(key), false);
        dialog.reset();
        Pump();
        ReleaseCapture();
        plat::UseVirtualTime(false);
    }
    ControlPage(const ControlPage&) = delete;
    ControlPage& operator=(const ControlPage&) = delete;

    // A control of type T at r under the parent (the dialog without one), set up by `setup`
    // before it is created.
    template <class T>
    T* Add(const char16_t* name, RECT r, const std::function<void(T*)>& setup = {},
           IxSkinObject* parent = nullptr) {
        auto* control = new T;
        IxSkinCtrl* face = control;
        face->SetName(name);
        face->SetLeft(r.left);
        face->SetTop(r.top);
        face->SetWidth(r.right - r.left);
        face->SetHeight(r.bottom - r.top);
        if (setup)
            setup(control);
        control->SetParent(parent != nullptr ? parent : static_cast<IxSkinObject*>(dialog.get()));
        static_cast<IxSkinObject*>(control)->Create();
        dialog->CLayerWnd::Invalidate(1);
        return control;
    }

    POINT Screen(int x, int y) const {
        POINT o = dialog->Origin();
        return POINT{o.x + x, o.y + y};
    }
    void MoveTo(int x, int y) {
        plat::InjectMouseMove(Screen(x, y));
        Pump();
    }
    // A press at the place of the last one within the double-click time would be a double
    // click: the clock moves on past it first.
    void Press(int x, int y) {
        if (plat::NowMs() - lastPress < GetDoubleClickTime() + 1)
            Advance(int(GetDoubleClickTime()) + 1);
        MoveTo(x, y);
        plat::InjectMouseButton(0, true, Screen(x, y));
        lastPress = plat::NowMs();
        Pump();
    }
    void DoubleClick(int x, int y) {
        Click(x, y);
        MoveTo(x, y);
        plat::InjectMouseButton(0, true, Screen(x, y));
        plat::InjectMouseButton(0, false, Screen(x, y));
        Pump();
    }
    void Release(int x, int y) {
        MoveTo(x, y);
        plat::InjectMouseButton(0, false, Screen(x, y));
        Pump();
    }
    void Click(int x, int y) {
        Press(x, y);
        Release(x, y);
    }
    // One notch of the wheel (towards the user when `delta` is negative) with the pointer there.
    void Wheel(int x, int y, int delta) {
        MoveTo(x, y);
        plat::InjectMouseWheel(delta, Screen(x, y));
        Pump();
    }
    void Key(UINT vk, const std::u16string& text = {}) {
        plat::InjectKey(vk, true, text);
        Pump();
        plat::InjectKey(vk, false);
        Pump();
    }
    void Hold(UINT vk) {
        plat::InjectKey(vk, true);
        held.push_back(int(vk));
        Pump();
    }
    void Let(UINT vk) {
        plat::InjectKey(vk, false);
        held.erase(std::remove(held.begin(), held.end(), int(vk)), held.end());
        Pump();
    }
    // Time moves on a millisecond at a time, with the messages handled at each, as the
    // user-interface thread would handle a tick as soon as it is posted.
    void Advance(int ms) {
        for (int i = 0; i < ms; ++i) {
            plat::AdvanceVirtualTime(1);
            Pump();
        }
    }
    uint32_t Pixel(int x, int y) const { return dialog->FramePixel(x, y); }
    std::vector<std::string>& Events() { return handler->events; }

    ShellServicesDouble shell;
    PageHandlerDouble* handler = new PageHandlerDouble;  // released by the dialog
    std::unique_ptr<CTestSkinDialog> dialog;
    std::vector<int> held;
    uint64_t lastPress = 0;
};

// Channels of a premultiplied pixel, each within `slack` of the expected one.
inline bool NearPixel(uint32_t actual, uint32_t expected, int slack = 3) {
    for (int shift = 0; shift < 32; shift += 8) {
        int a = int((actual >> shift) & 0xFF), e = int((expected >> shift) & 0xFF);
        if (a - e > slack || e - a > slack)
            return false;
    }
    return true;
}

}  // namespace skin_test
