// The keyboard on a skinned dialog, through the window layer's queue: Tab and Shift+Tab walk the
// controls in the order the page made them, skipping what cannot take the keyboard; the focus
// mark shows once the keyboard is used and moves with the focus; Space and Enter press buttons;
// the arrows move sliders, combo boxes and radio groups; Enter and Escape never close the dialog
// by themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "panel/skin/focus_order.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/tests/control_page.h"
#include "platform/win32user/winuser.h"

namespace {

using skin_test::ControlPage;

constexpr uint32_t kAccent = 0xFF27C2B0;
constexpr uint32_t kButtonColor = 0xFFC03030;

struct Images {
    std::u16string button = skin_test::SolidPng("key_button.png", 40, 20, kButtonColor);
    std::u16string bar = skin_test::SolidPng("key_bar.png", 8, 4, 0xFF404040);
    std::u16string thumb = skin_test::SolidPng("key_thumb.png", 10, 20, 0xFFFFFFFF);
};

// A page as the markup makes one: a button, a panel holding a slider, a hidden and a disabled
// button and a progress bar, a text box, a combo box and a last button.
struct KeyboardPage {
    KeyboardPage() {
        first = Button(u"BtnFirst", RECT{10, 10, 50, 30});
        auto* panel = page.Add<CxSkinPanel>(u"Canvas", RECT{0, 40, 400, 140});
        slider = page.Add<CxSkinSlider>(
            u"SliderMaster", RECT{20, 10, 230, 30},
            [&](auto* s) {
                s->SetBarImage(images.bar);
                s->SetThumbImage(images.thumb);
                s->SetMin(0);
                s->SetMax(100);
                s->SetSmallChange(5);
            },
            panel);
        Button(u"BtnHidden", RECT{240, 10, 280, 30}, panel)->SetVisible(0, 0);
        Button(u"BtnOff", RECT{290, 10, 330, 30}, panel)->Enable(0, 0);
        page.Add<CxSkinSlider>(
            u"Progress", RECT{20, 60, 230, 80},
            [&](auto* s) {
                s->SetBarImage(images.bar);
                s->SetThumbImage(images.thumb);
                s->SetType(1);
            },
            panel);
        box = page.Add<CxSkinTextBox>(u"EditName", RECT{20, 150, 140, 174},
                                      [](auto* b) { b->SetForeColor(0xFF000000); });
        combo = page.Add<CxSkinComboBox>(u"ComboEQ", RECT{20, 190, 140, 214}, [](auto* c) {
            c->SetLabelRect(4, 2, 100, 20);
            c->SetItemHeight(20);
            c->SetDropListHeight(60);
        });
        for (const char16_t* item : {u"Rock", u"Jazz", u"Pop"})
            combo->AddItem(item);
        combo->SetCurSel(0, true);
        last = Button(u"BtnLast", RECT{300, 250, 340, 270});
    }
    CxSkinButton2* Button(const char16_t* name, RECT r, IxSkinObject* parent = nullptr) {
        return page.Add<CxSkinButton2>(
            name, r, [&](auto* b) { b->SetNormalSkin(images.button); }, parent);
    }
    CLayerWnd* Focus() { return page.dialog->GetFocusLayer(); }
    void ShiftTab() {
        page.Hold(VK_SHIFT);
        page.Key(VK_TAB);
        page.Let(VK_SHIFT);
    }
    // Whether any pixel of the control's top edge is the accent: the dotted mark's.
    bool Marked(CLayerWnd* control) {
        RECT r;
        control->GetRectInHost(&r);
        for (int x = r.left; x < r.right; ++x)
            if (page.Pixel(x, r.top) == kAccent)
                return true;
        return false;
    }

    ControlPage page;
    Images images;
    CxSkinButton2* first;
    CxSkinSlider* slider;
    CxSkinTextBox* box;
    CxSkinComboBox* combo;
    CxSkinButton2* last;
};

TEST(SkinKeyboard, TabWalksTheControlsInPageOrderAndShiftTabWalksBack) {
    KeyboardPage on;
    ASSERT_EQ(on.Focus(), nullptr);
    const std::vector<CLayerWnd*> forward = {on.first, on.slider, on.box,
                                             on.combo, on.last,   on.first};
    for (CLayerWnd* expected : forward) {
        on.page.Key(VK_TAB);
        EXPECT_EQ(on.Focus(), expected);
    }
    const std::vector<CLayerWnd*> backward = {on.last, on.combo, on.box, on.slider};
    for (CLayerWnd* expected : backward) {
        on.ShiftTab();
        EXPECT_EQ(on.Focus(), expected);
    }
    // The text box heard that it took and lost the keyboard.
    EXPECT_TRUE(on.box->IsFocused() == false);
    EXPECT_NE(std::find(on.page.Events().begin(), on.page.Events().end(), "textkill:EditName:"),
              on.page.Events().end());
    // A panel hidden hides its controls from the keyboard: the walk starts again and passes it.
    on.slider->parent->SetVisible(0, 1);
    EXPECT_FALSE(IsTabStop(on.slider));
    on.page.Key(VK_TAB);
    EXPECT_EQ(on.Focus(), on.first);
    on.page.Key(VK_TAB);
    EXPECT_EQ(on.Focus(), on.box);
}

TEST(SkinKeyboard, TheFocusMarkShowsOnceTheKeyboardIsUsedAndFollowsTheFocus) {
    KeyboardPage on;
    // A click gives the focus without the mark, as a dialog shows no mark until a key is used.
    on.page.Click(30, 20);
    EXPECT_EQ(on.Focus(), on.first);
    EXPECT_FALSE(on.Marked(on.first));
    EXPECT_EQ(on.page.Pixel(10, 10), kButtonColor);
    on.page.Key(VK_TAB);
    EXPECT_EQ(on.Focus(), on.slider);
    EXPECT_TRUE(on.Marked(on.slider));
    // The mark went with the focus; the button is drawn as it was.
    EXPECT_FALSE(on.Marked(on.first));
    EXPECT_EQ(on.page.Pixel(10, 10), kButtonColor);
    on.ShiftTab();
    EXPECT_TRUE(on.Marked(on.first));
    EXPECT_FALSE(on.Marked(on.slider));
    // Inside the control: the pixels around it are untouched.
    EXPECT_NE(on.page.Pixel(9, 9), kAccent);
    EXPECT_NE(on.page.Pixel(50, 10), kAccent);
}

TEST(SkinKeyboard, SpaceAndEnterPressTheFocusedButtonOnceEach) {
    KeyboardPage on;
    on.page.Key(VK_TAB);
    ASSERT_EQ(on.Focus(), on.first);
    on.page.Key(VK_SPACE);
    on.page.Key(VK_RETURN);
    EXPECT_EQ(on.page.Events(), (std::vector<std::string>{"click:BtnFirst", "click:BtnFirst"}));
    // A held key repeats its key-down; the button is pressed once.
    on.page.Events().clear();
    on.page.Hold(VK_SPACE);
    plat::InjectKey(VK_SPACE, true);
    on.page.Let(VK_SPACE);
    EXPECT_EQ(on.page.Events(), (std::vector<std::string>{"click:BtnFirst"}));
    // A disabled button is never the focus; pressed directly it does nothing.
    on.first->Enable(0, 0);
    on.page.Events().clear();
    on.first->PressByKey();
    EXPECT_TRUE(on.page.Events().empty());
    // The dialog is still there: Enter with nothing that uses it closes nothing.
    on.page.Key(VK_TAB);
    EXPECT_EQ(on.Focus(), on.slider);
    on.page.Key(VK_RETURN);
    on.page.Key(VK_ESCAPE);
    EXPECT_TRUE(IsWindowVisible(on.page.dialog->m_hWnd));
    EXPECT_TRUE(on.page.Events().empty());
}

TEST(SkinKeyboard, ArrowsMoveTheFocusedSliderAndComboBox) {
    KeyboardPage on;
    on.page.Key(VK_TAB);
    on.page.Key(VK_TAB);
    ASSERT_EQ(on.Focus(), on.slider);
    const struct {
        UINT key;
        float position;
    } kSteps[] = {{VK_RIGHT, 5}, {VK_UP, 10}, {VK_LEFT, 5}, {VK_DOWN, 0}, {VK_DOWN, 0}};
    for (const auto& step : kSteps) {
        on.page.Key(step.key);
        EXPECT_EQ(on.slider->GetPos(), step.position) << step.key;
    }
    EXPECT_EQ(on.page.Events(),
              (std::vector<std::string>{"slider:SliderMaster:5", "slider:SliderMaster:10",
                                        "slider:SliderMaster:5", "slider:SliderMaster:0"}));
    on.page.Key(VK_TAB);
    on.page.Key(VK_TAB);
    ASSERT_EQ(on.Focus(), on.combo);
    on.page.Events().clear();
    on.page.Key(VK_DOWN);
    on.page.Key(VK_RIGHT);
    on.page.Key(VK_DOWN);  // already the last
    on.page.Key(VK_UP);
    EXPECT_EQ(on.combo->GetCurSel(), 1);
    EXPECT_EQ(on.page.Events(),
              (std::vector<std::string>{"combosel:ComboEQ:1", "comboclose:ComboEQ",
                                        "combosel:ComboEQ:2", "comboclose:ComboEQ",
                                        "combosel:ComboEQ:1", "comboclose:ComboEQ"}));
    // F4 opens the drop list, which takes the keys; Escape closes it without a choice, and the
    // combo box has the keyboard again.
    on.page.Events().clear();
    on.page.Key(VK_F4);
    ASSERT_TRUE(on.combo->IsDropListShown());
    on.page.Key(VK_ESCAPE);
    EXPECT_FALSE(on.combo->IsDropListShown());
    EXPECT_EQ(on.Focus(), on.combo);
    EXPECT_TRUE(on.page.Events().size() >= 1 && on.page.Events()[0] == "combodrop:ComboEQ");
    // The arrows go on from the item shown.
    on.page.Events().clear();
    on.page.Key(VK_DOWN);
    EXPECT_EQ(on.page.Events(),
              (std::vector<std::string>{"combosel:ComboEQ:2", "comboclose:ComboEQ"}));
}

TEST(SkinKeyboard, ARadioGroupIsOneStopWhoseArrowsChooseTheNextMember) {
    ControlPage page;
    Images images;
    auto radio = [&](const char16_t* name, int left) {
        return page.Add<CxSkinRadioButton>(name, RECT{left, 10, left + 40, 30}, [&](auto* b) {
            b->SetNormalSkin(images.button);
            b->SetGroupName(u"g");
        });
    };
    auto* a = radio(u"RadA", 10);
    auto* b = radio(u"RadB", 60);
    auto* c = radio(u"RadC", 110);
    auto* after = page.Add<CxSkinButton2>(u"BtnAfter", RECT{10, 50, 50, 70},
                                          [&](auto* x) { x->SetNormalSkin(images.button); });
    // None checked: the first is the stop.
    EXPECT_EQ(NextTabStop(page.dialog.get(), nullptr, false), a);
    b->Select(0);
    page.Key(VK_TAB);
    EXPECT_EQ(page.dialog->GetFocusLayer(), b);
    page.Key(VK_TAB);
    EXPECT_EQ(page.dialog->GetFocusLayer(), after);
    page.Hold(VK_SHIFT);
    page.Key(VK_TAB);
    page.Let(VK_SHIFT);
    ASSERT_EQ(page.dialog->GetFocusLayer(), b);
    page.Key(VK_RIGHT);
    EXPECT_EQ(page.dialog->GetFocusLayer(), c);
    EXPECT_EQ(c->GetCheck(), 1);
    EXPECT_EQ(b->GetCheck(), 0);
    page.Key(VK_DOWN);  // wraps to the first
    EXPECT_EQ(page.dialog->GetFocusLayer(), a);
    EXPECT_EQ(a->GetCheck(), 1);
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"click:RadC", "click:RadA"}));
}

TEST(SkinKeyboard, TheFocusComesBackWhenTheDialogIsActiveAgain) {
    KeyboardPage on;
    on.page.Key(VK_TAB);
    on.page.Key(VK_TAB);
    ASSERT_EQ(on.Focus(), on.slider);
    // Another window comes up and takes the activation.
    auto other = std::make_unique<skin_test::CTestSkinDialog>(50, 50);
    skin_test::Pump();
    ASSERT_EQ(GetActiveWindow(), other->m_hWnd);
    EXPECT_EQ(on.Focus(), nullptr);
    EXPECT_FALSE(on.Marked(on.slider));
    SetActiveWindow(on.page.dialog->m_hWnd);
    skin_test::Pump();
    EXPECT_EQ(on.Focus(), on.slider);
    EXPECT_TRUE(on.Marked(on.slider));
    other.reset();
    skin_test::Pump();
}

// A page taken out of the tree (as the main window keeps the pages it switched away from) and
// then destroyed while one of its controls holds the focus: the dialog neither paints the mark
// for it nor follows it, and Tab starts again from the first control.
TEST(SkinKeyboard, AControlThatWentWithItsPageIsForgottenByTheKeyboard) {
    KeyboardPage on;
    on.page.Key(VK_TAB);
    on.page.Key(VK_TAB);
    ASSERT_EQ(on.Focus(), on.slider);
    CLayerWnd* panel = on.slider->parent;
    on.page.dialog->RemoveChild(panel);
    panel->DestroyChildren();
    delete panel;
    on.page.dialog->CLayerWnd::Invalidate(1);
    on.page.Key(VK_TAB);
    EXPECT_EQ(on.Focus(), on.first);
    EXPECT_TRUE(on.Marked(on.first));
}

}  // namespace
