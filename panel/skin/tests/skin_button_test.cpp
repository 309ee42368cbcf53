// The button family on a page: state images following the mouse and the enable flag, the
// click-armed protocol, the look chosen for each state, sizing from the image or the text, the
// check box's order of state change and click, radio groups across panels, and the repeat
// button's timing on the test clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/skin_button.h"
#include "panel/skin/skin_check_box.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// Drives real button controls on a test page with injected mouse input and a test clock, then
// checks pixels, chosen looks, sizes and the page's recorded events. The solid image colours make
// a single pixel enough to tell which state image was drawn. Event counts accumulate within a
// test, so each expected number includes the clicks made earlier in it. Mouse position and capture
// also carry over between steps, which is why the order of moves, presses and releases matters.
constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00;

// Each image is 40 x 20, the size of the RECT{10, 10, 50, 30} used by most tests, so (30, 20) is
// the button's centre.
struct Images {
    std::u16string normal = skin_test::SolidPng("btn_normal.png", 40, 20, kRed);
    std::u16string over = skin_test::SolidPng("btn_over.png", 40, 20, kGreen);
    std::u16string down = skin_test::SolidPng("btn_down.png", 40, 20, kBlue);
    std::u16string disabled = skin_test::SolidPng("btn_disabled.png", 40, 20, kYellow);
};

TEST(SkinButton, StateImageFollowsTheMouseAndClicksOnlyWhenReleasedInside) {
    ControlPage page;
    Images images;
    auto* button = page.Add<CxSkinButton2>(u"BtnPlay", RECT{10, 10, 50, 30}, [&](auto* b) {
        b->SetNormalSkin(images.normal);
        b->SetOverSkin(images.over);
        b->SetDownSkin(images.down);
        b->SetDisabledSkin(images.disabled);
    });
    EXPECT_EQ(page.Pixel(30, 20), kRed);
    page.MoveTo(30, 20);
    EXPECT_EQ(page.Pixel(30, 20), kGreen);
    page.Press(30, 20);
    EXPECT_EQ(page.Pixel(30, 20), kBlue);
    // A press only arms the button; the click is reported by the release.
    EXPECT_TRUE(page.Events().empty());
    page.Release(30, 20);
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"click:BtnPlay"}));

    // Pressed inside, released outside: the capture brings the release, no click.
    page.Press(30, 20);
    page.Release(200, 200);
    EXPECT_EQ(page.Events().size(), 1u);
    // Red rather than green: the cursor ended outside, so the hover look must be gone as well as
    // the pressed one.
    EXPECT_EQ(page.Pixel(30, 20), kRed);

    button->Enable(0, 1);
    EXPECT_EQ(page.Pixel(30, 20), kYellow);
    // The count stays at 1 because a disabled button reports no click.
    page.Click(30, 20);
    EXPECT_EQ(page.Events().size(), 1u);
}

TEST(SkinButton, DisabledWithoutItsOwnImageFadesTheNormalOne) {
    ControlPage page;
    Images images;
    auto* button = page.Add<CxSkinButton2>(u"Btn", RECT{10, 10, 50, 30},
                                           [&](auto* b) { b->SetNormalSkin(images.normal); });
    // With a grey of 128 the faded red channel is 0.4 * 255 + 0.6 * 128 = 179 (0xB3), and green
    // and blue are 0.6 * 128 = 77 (0x4D). The tolerance of 3 absorbs rounding.
    button->Enable(0, 1);
    // Red at 40 % over the dialog's grey.
    EXPECT_TRUE(skin_test::NearPixel(page.Pixel(30, 20), 0xFFB34D4D, 3))
        << std::hex << page.Pixel(30, 20);
    EXPECT_TRUE(button->ChooseLook().faded);
    // A disabled image that is the normal one fades too.
    button->SetDisabledSkin(images.normal);
    EXPECT_TRUE(button->ChooseLook().faded);
}

TEST(SkinButton, LookOfEachStateWithTheImagesThereAre) {
    ControlPage page;
    Images images;
    const std::u16string checkedImage = skin_test::SolidPng("btn_checked.png", 40, 20, 0xFF00FFFF);
    auto* button = page.Add<CxSkinButton2>(u"Btn", RECT{10, 10, 50, 30}, [&](auto* b) {
        b->SetNormalSkin(images.normal);
        b->SetOverSkin(images.over);
        // The only image of the checked set that is given, so every checked state has to fall back
        // to it. No down image is set either, which is why the plain pressed case expects the
        // normal image.
        b->SetPowerNormalSkin(checkedImage);
        b->SetForeColor(0xFF111111);
        b->SetOverForeColor(0xFF222222);
        b->SetDownForeColor(0xFF333333);
        b->SetSelectedForeColor(0xFF444444);
    });
    // Taken while the button is idle and unchecked; the cases below compare image pointers with
    // this one.
    Gdiplus::Bitmap* normal = button->ChooseLook().image;
    struct Case {
        const char* state;
        bool hover, press, check;
        bool useOver, useChecked;
        ARGB color;
    };
    const Case cases[] = {
        {"idle", false, false, false, false, false, 0xFF111111},
        {"hover", true, false, false, true, false, 0xFF222222},
        {"pressed", false, true, false, false, false, 0xFF333333},
        // Checked and hovered: the hover image of the checked set is missing, so the checked
        // image stays; the checked colour wins over the hover colour.
        {"checked hover", true, false, true, false, true, 0xFF444444},
        {"checked pressed", false, true, true, false, true, 0xFF333333},
    };
    for (const Case& c : cases) {
        button->SetCheck(c.check, 0);
        // Clears the hover left by the previous case before the new state is built up.
        page.MoveTo(200, 200);
        // A press needs the cursor on the button too, so "pressed" is also hovered, and its
        // expected colour shows that the down colour wins over the hover colour.
        if (c.hover || c.press)
            page.MoveTo(30, 20);
        if (c.press)
            page.Press(30, 20);
        const CxSkinButton2::Look look = button->ChooseLook();
        EXPECT_EQ(look.textColor, c.color) << c.state;
        // This proves only that another image than the normal one was chosen, not which of the
        // over and checked images it was.
        if (c.useChecked || c.useOver) {
            EXPECT_NE(look.image, normal) << c.state;
        } else {
            EXPECT_EQ(look.image, normal) << c.state;
        }
        EXPECT_FALSE(look.faded) << c.state;
        // Releasing outside ends the press without a click, so the next case starts with no button
        // held.
        if (c.press)
            page.Release(200, 200);
    }
}

TEST(SkinButton, SizesItselfFromItsImageOrItsText) {
    ControlPage page;
    Images images;
    // The rectangle has no width or height, which leaves the size to the button: here the 40 x 20
    // of its image.
    auto* sized = page.Add<CxSkinButton2>(u"A", RECT{10, 10, 10, 10},
                                          [&](auto* b) { b->SetNormalSkin(images.normal); });
    EXPECT_EQ(sized->GetWidth(), 40);
    EXPECT_EQ(sized->GetHeight(), 20);

    const SIZE text = CxSkinCtrl::MeasureText(page.dialog.get(), u"Apply", u"Arial", 12, 0, 2);
    // A failed measurement of 0 would make the sums below compare padding only.
    ASSERT_GT(text.cx, 0);
    auto* plain = page.Add<CxSkinButton2>(u"B", RECT{10, 50, 10, 50},
                                          [](auto* b) { b->CxSkinCtrl::SetText(u"Apply"); });
    // Text alone adds 6 pixels to the width and 4 to the height. The measurement above must use
    // the same font settings as the button's defaults for this to hold.
    EXPECT_EQ(plain->GetWidth(), text.cx + 6);
    EXPECT_EQ(plain->GetHeight(), text.cy + 4);
    EXPECT_EQ(plain->GetFormatFlags(), 0x1000);

    auto* glowing = page.Add<CxSkinButton2>(u"C", RECT{10, 90, 10, 90}, [](auto* b) {
        b->CxSkinCtrl::SetText(u"Apply");
        // A lighting of 2 widens the button by 3 pixels on every side: left goes from 10 to 7, top
        // from 90 to 87, and the width from text.cx + 6 to text.cx + 12.
        b->SetOverTextLighting(2);
    });
    RECT r;
    glowing->GetRect(&r);
    EXPECT_EQ(r.left, 7);
    EXPECT_EQ(r.top, 87);
    EXPECT_EQ(glowing->GetWidth(), text.cx + 12);
    EXPECT_EQ(glowing->GetHeight(), text.cy + 10);
}

TEST(SkinButton, SettersRefuseBadValuesAndAnEmptyNormalPathRemovesTheImage) {
    ControlPage page;
    Images images;
    CxSkinButton2 button;
    button.SetNormalSkin(images.normal);
    EXPECT_EQ(button.GetNormalImageSize().cx, 40);
    button.SetNormalSkin(u"");
    EXPECT_EQ(button.GetNormalImageSize().cx, 0);

    try {
        button.SetContentImageAlign(3);
        FAIL() << "alignment 3 was taken";
    } catch (CxSkinControlsException* e) {
        // The skin library throws exceptions by pointer, so the handler catches a pointer and
        // deletes it once the message has been compared.
        EXPECT_EQ(e->message, u"SetContentImageAlign: nAlign is invalid (nAlign=3)!");
        delete e;
    }
    // Outside the try block on purpose of the check: 0 is a valid alignment, and an exception here
    // would fail the test.
    button.SetContentImageAlign(0);
    try {
        button.SetOverSkin(u"C:\\TolvanTest\\Skin\\missing.png");
        FAIL() << "a missing image was taken";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message,
                  u"SetSkin: failed to load over image (C:\\TolvanTest\\Skin\\missing.png)!");
        delete e;
    }
}

// Records the check state a check box has when its click arrives.
struct CheckProbe : IxSkinButtonListener {
    // Must be set before the first click, as OnButtonClick uses it without a null check.
    CxSkinButton2* box = nullptr;
    std::vector<int> statesAtClick;
    int OnButtonClick(const std::u16string&) override {
        // The state has to be read inside the callback; after the click has finished, the order of
        // change and report could no longer be told.
        statesAtClick.push_back(box->GetCheck());
        return 0;
    }
    int OnButtonRButtonUp(const std::u16string&) override { return 0; }
    int OnButtonDblClick(const std::u16string&) override { return 0; }
};

TEST(SkinCheckbox, StateChangesBeforeTheClickIsReportedAndNotOnAReleaseOutside) {
    ControlPage page;
    Images images;
    auto* box = page.Add<CxSkinCheckbox>(u"ChkMute", RECT{10, 10, 50, 30},
                                         [&](auto* b) { b->SetUncheckNormalImage(images.normal); });
    CheckProbe probe;
    probe.box = box;
    box->SetListener(&probe);
    page.Click(30, 20);
    page.Click(30, 20);
    // The first click already sees 1 and the second already sees 0, so each toggle came before its
    // report.
    EXPECT_EQ(probe.statesAtClick, (std::vector<int>{1, 0}));
    page.Press(30, 20);
    page.Release(300, 200);
    EXPECT_EQ(box->GetCheck(), 0);
    EXPECT_EQ(probe.statesAtClick.size(), 2u);
    EXPECT_EQ(box->GetTextGap(), 7);
}

TEST(SkinRadioButton, GroupIsFoundThroughPanelsAndNamesAlikeAreCheckedTogether) {
    ControlPage page;
    Images images;
    // A null parent puts the radio button directly on the page; otherwise its rectangle is
    // relative to the given panel.
    auto radio = [&](const char16_t* name, RECT r, const char16_t* group, IxSkinObject* parent) {
        return page.Add<CxSkinRadioButton>(
            name, r,
            [&](auto* b) {
                b->SetNormalSkin(images.normal);
                b->SetGroupName(group);
            },
            parent);
    };
    auto* panel = page.Add<CxSkinPanel>(u"Group", RECT{0, 100, 200, 200});
    auto* a = radio(u"RadA", RECT{10, 10, 50, 30}, u"g", nullptr);
    auto* b = radio(u"RadB", RECT{10, 10, 50, 30}, u"g", panel);  // (10, 110) on the page
    auto* twin = radio(u"RadB", RECT{60, 10, 100, 30}, u"g", panel);
    auto* other = radio(u"RadC", RECT{60, 10, 100, 30}, u"h", nullptr);
    // Both start checked, so the click below can show that group "g" loses its old choice while
    // group "h" keeps its own.
    other->SetCheck(1, 0);
    a->SetCheck(1, 0);

    // The panel starts at y = 100, so RadB covers (10, 110) to (50, 130) on the page and this
    // point is its centre.
    page.Click(30, 120);
    EXPECT_EQ(a->GetCheck(), 0);
    EXPECT_EQ(b->GetCheck(), 1);
    // The twin was not clicked; it shares RadB's name and is checked with it, yet the page hears
    // one click only.
    EXPECT_EQ(twin->GetCheck(), 1);
    EXPECT_EQ(other->GetCheck(), 1);  // another group
    EXPECT_EQ(page.Events(), (std::vector<std::string>{"click:RadB"}));

    // A checked radio button without repeat click takes neither the press nor the click.
    page.Click(30, 120);
    EXPECT_EQ(page.Events().size(), 1u);
    // With repeatClick set, a button that is already checked reports the click again and stays
    // checked.
    b->repeatClick = 1;
    page.Click(30, 120);
    EXPECT_EQ(page.Events().size(), 2u);
    EXPECT_EQ(b->GetCheck(), 1);
}

TEST(SkinRepeatButton, HoldingRepeatsAtTheKeyboardRateAndAShortPressClicksOnce) {
    ControlPage page;
    Images images;
    auto* arrow = page.Add<CxSkinRepeatButton>(u"BtnUp", RECT{10, 10, 50, 30},
                                               [&](auto* b) { b->SetNormalSkin(images.normal); });
    // The window layer answers keyboard delay 1 and speed 31.
    ASSERT_EQ(CxSkinRepeatButton::FirstRepeatDelay(), 500u);
    // The times below are worked out from 500 and 28, so a different value stops the test here.
    ASSERT_EQ(CxSkinRepeatButton::RepeatPeriod(), 28u);
    auto clicks = [&] { return page.Events().size(); };

    page.Click(30, 20);
    EXPECT_EQ(clicks(), 1u);
    EXPECT_EQ(arrow->GetRepeatFlag(), CxSkinRepeatButton::kIdle);

    page.Press(30, 20);
    EXPECT_EQ(arrow->GetRepeatFlag(), CxSkinRepeatButton::kWaiting);
    page.Advance(499);
    EXPECT_EQ(clicks(), 1u);
    page.Advance(1);  // the first repeat tick fires no click
    EXPECT_EQ(arrow->GetRepeatFlag(), CxSkinRepeatButton::kRepeating);
    EXPECT_EQ(clicks(), 1u);
    // Three periods after the first tick give three clicks, which with the earlier short click
    // makes 4.
    page.Advance(28 * 3);
    EXPECT_EQ(clicks(), 4u);
    page.Release(30, 20);  // the repeat clicked: the release adds none
    EXPECT_EQ(clicks(), 4u);
    // 200 ms would hold seven more periods, so an unchanged count shows that the release stopped
    // the timer.
    page.Advance(200);
    EXPECT_EQ(clicks(), 4u);
    EXPECT_EQ(arrow->GetRepeatTimer(), 0u);

    // Released after the first tick but before the first repeated click: the press still
    // gives its one click.
    page.Press(30, 20);
    // 510 lies between the first tick at 500 and the first repeated click at 528.
    page.Advance(510);
    page.Release(30, 20);
    EXPECT_EQ(clicks(), 5u);
}

TEST(SkinRepeatButton, MovingTheCursorOutStopsTheRepeatForGood) {
    ControlPage page;
    Images images;
    auto* arrow = page.Add<CxSkinRepeatButton>(u"BtnDown", RECT{10, 10, 50, 30},
                                               [&](auto* b) { b->SetNormalSkin(images.normal); });
    page.Press(30, 20);
    // The tick at 500 only starts the repeating and the one at 528 clicks, hence one event.
    page.Advance(500 + 28);
    EXPECT_EQ(page.Events().size(), 1u);
    // Held and moved out: the capture keeps the button, the next tick sees the cursor outside.
    page.MoveTo(200, 200);
    page.Advance(28);
    EXPECT_EQ(arrow->GetRepeatFlag(), CxSkinRepeatButton::kIdle);
    page.MoveTo(30, 20);
    // Long enough for a new first delay to pass; coming back with the button still held must not
    // start the repeat again.
    page.Advance(500);
    EXPECT_EQ(page.Events().size(), 1u);
    page.Release(30, 20);
}

}  // namespace
