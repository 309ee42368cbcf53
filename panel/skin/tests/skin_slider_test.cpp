// The slider on a page: geometry and thumb placement, the value text, steps by key with and
// without ticks, drags with snapping, paging with auto-repeat on the test clock, what a refusing
// listener and an unbound slider do, and the guards of an empty range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

struct SliderImages {
    std::u16string bar = skin_test::SolidPng("slider_bar.png", 8, 4, 0xFF404040);
    std::u16string fill = skin_test::SolidPng("slider_fill.png", 8, 4, 0xFF0000FF);
    std::u16string thumb = skin_test::SolidPng("slider_thumb.png", 10, 20, 0xFFFFFFFF);
};

// A horizontal slider 210 x 20 at (20, 100): thumb 10 wide, track from 5 to 205.
CxSkinSlider* AddSlider(ControlPage& page, const SliderImages& images, int min = 0, int max = 100,
                        float position = -10000.0f) {
    return page.Add<CxSkinSlider>(u"SliderMaster", RECT{20, 100, 230, 120}, [&](auto* s) {
        s->SetBarImage(images.bar);
        s->SetBarColorImage(images.fill);
        s->SetThumbImage(images.thumb);
        s->SetMin(min);
        s->SetMax(max);
        s->position = position;
    });
}

TEST(SkinSlider, PlacesTheThumbAndTheFillFromThePosition) {
    ControlPage page;
    SliderImages images;
    auto* slider = AddSlider(page, images);
    EXPECT_EQ(slider->GetPos(), 0.0f);  // never set: the minimum
    EXPECT_EQ(slider->GetTrackRect().left, 5);
    EXPECT_EQ(slider->GetTrackRect().right, 205);
    EXPECT_EQ(slider->GetBarRect().top, 8);
    struct Case {
        float position;
        LONG thumbLeft;
    };
    for (const Case& c : {Case{0, 0}, Case{25, 50}, Case{100, 200}, Case{150, 200}}) {
        slider->SetPos(c.position, true);
        EXPECT_EQ(slider->GetThumbRect().left, c.thumbLeft) << c.position;
    }
    slider->SetPos(25, true);
    // The fill runs from the bar's left end for a quarter of its 210 pixels.
    EXPECT_EQ(page.Pixel(20 + 55, 110), 0xFFFFFFFFu);  // the thumb over it
    EXPECT_EQ(page.Pixel(20 + 30, 110), 0xFF0000FFu);
    EXPECT_EQ(page.Pixel(20 + 100, 110), 0xFF404040u);
}

TEST(SkinSlider, ValueTextFollowsTheScale) {
    struct Case {
        unsigned scale;
        float internal;
        int mode;
        const char16_t* text;
    };
    const Case cases[] = {
        {1, 42, 0, u"42"},        {1, -0.5f, 0, u"-1"}, {10, 123.4f, 0, u"12.3"},
        {100, 1234, 0, u"12.34"}, {5, 7.4f, 0, u"7"},   {10, 123.4f, 1, u"123.4"},
    };
    for (const Case& c : cases) {
        CxSkinSlider slider;
        slider.SetValueScale(c.scale);
        slider.position = c.internal;
        slider.valueTextMode = c.mode;
        EXPECT_EQ(slider.ValueText(), c.text) << c.scale << " " << c.internal;
    }
}

TEST(SkinSlider, KeysStepByTicksOrBySmallChange) {
    ControlPage page;
    SliderImages images;
    auto* slider = AddSlider(page, images);
    slider->SetTicks({0, 50});
    slider->SetTicks({100});  // appended
    struct Case {
        float from;
        UINT key;
        float to;
    };
    const Case cases[] = {
        {50, VK_UP, 100}, {60, VK_RIGHT, 100}, {60, VK_LEFT, 50},
        {0, VK_DOWN, 0},  {100, VK_UP, 100},
    };
    page.Click(25, 110);  // the slider takes the focus
    for (const Case& c : cases) {
        slider->SetPos(c.from, false);
        page.Key(c.key);
        EXPECT_EQ(slider->GetPos(), c.to) << c.from << " key " << c.key;
    }
    auto* plain = page.Add<CxSkinSlider>(u"SliderBalance", RECT{20, 150, 230, 170}, [&](auto* s) {
        s->SetBarImage(images.bar);
        s->SetThumbImage(images.thumb);
        s->SetMin(-1000);
        s->SetMax(1000);
    });
    page.Click(25, 160);
    page.Key(VK_RIGHT);  // (hi - lo) / 100
    EXPECT_EQ(plain->GetPos(), -980.0f);
    plain->SetSmallChange(7);
    page.Key(VK_RIGHT);
    EXPECT_EQ(plain->GetPos(), -973.0f);
    EXPECT_EQ(page.Events().back(), "slider:SliderBalance:-973");
}

// The wheel moves the slider the pointer is over a step per notch and reports it as a user's
// change; away from it, or on a disabled slider, the wheel leaves it alone.
TEST(SkinSlider, TheWheelStepsTheSliderThePointerIsOver) {
    ControlPage page;
    SliderImages images;
    auto* slider = AddSlider(page, images, 0, 100, 50);
    slider->SetSmallChange(5);
    const struct {
        int x, y, delta;
        float to;
    } kNotches[] = {
        {120, 110, WHEEL_DELTA, 55},   // over the bar, away from the user: up
        {40, 112, -WHEEL_DELTA, 50},   // towards the user: down
        {120, 140, WHEEL_DELTA, 50},   // below the slider: not its wheel
        {300, 110, -WHEEL_DELTA, 50},  // beside it
    };
    for (const auto& n : kNotches) {
        page.Wheel(n.x, n.y, n.delta);
        EXPECT_EQ(slider->GetPos(), n.to) << n.x << "," << n.y << " " << n.delta;
    }
    EXPECT_EQ(page.Events(),
              (std::vector<std::string>{"slider:SliderMaster:55", "slider:SliderMaster:50"}));
    slider->Enable(false, true);
    page.Wheel(120, 110, WHEEL_DELTA);
    EXPECT_EQ(slider->GetPos(), 50.0f);
}

TEST(SkinSlider, ARefusingListenerKeepsThePositionOnEveryPath) {
    ControlPage page;
    SliderImages images;
    auto* slider = AddSlider(page, images, 0, 100, 50);
    page.handler->allowChanges = 0;
    page.Click(25 + 100, 110);  // on the thumb: focus
    page.Key(VK_RIGHT);
    EXPECT_EQ(slider->GetPos(), 50.0f);
    page.Press(20 + 105, 110);
    page.MoveTo(20 + 150, 110);
    EXPECT_EQ(slider->GetPos(), 50.0f);
    EXPECT_EQ(slider->GetThumbRect().left, 100);
    page.Release(20 + 150, 110);
    // The end of a drag is reported even when the thumb never moved (the first click on the
    // thumb was such a drag too).
    EXPECT_EQ(page.Events(),
              (std::vector<std::string>{"slider:SliderMaster:50", "slider:SliderMaster:50"}));
}

TEST(SkinSlider, DragSnapsToWholeStepsOfTheSmallChange) {
    ControlPage page;
    SliderImages images;
    auto* slider = AddSlider(page, images);
    slider->SetSmallChange(10);
    page.Press(20 + 5, 110);        // on the thumb at 0
    page.MoveTo(20 + 5 + 10, 110);  // candidate 5: not more than half a step
    EXPECT_EQ(slider->GetPos(), 0.0f);
    page.MoveTo(20 + 5 + 12, 110);  // candidate 6
    EXPECT_EQ(slider->GetPos(), 10.0f);
    page.MoveTo(20 + 70, 110);  // candidate 33: two more whole steps
    EXPECT_EQ(slider->GetPos(), 30.0f);
    page.Release(20 + 70, 110);
    EXPECT_EQ(page.Events(),
              (std::vector<std::string>{"slider:SliderMaster:10", "slider:SliderMaster:30",
                                        "slider:SliderMaster:30"}));
}

TEST(SkinSlider, PressOnTheBarPagesTowardsThePointWhileHeld) {
    ControlPage page;
    SliderImages images;
    auto* slider = AddSlider(page, images, 0, 100, 80);
    slider->SetSmallChange(10);
    page.Press(20 + 52, 110);            // left of the thumb, at value 26
    EXPECT_EQ(slider->GetPos(), 70.0f);  // one step at once
    page.Advance(499);
    EXPECT_EQ(slider->GetPos(), 70.0f);
    page.Advance(1);  // the keyboard delay: the next step
    EXPECT_EQ(slider->GetPos(), 60.0f);
    page.Advance(100);
    EXPECT_EQ(slider->GetPos(), 50.0f);
    page.Advance(300);  // 40, 30, 20
    EXPECT_EQ(slider->GetPos(), 20.0f);
    page.Advance(100);  // the thumb's middle has passed the point: paging ends
    EXPECT_EQ(slider->GetPos(), 20.0f);
    EXPECT_EQ(slider->GetRepeatState(), 0);
    page.Release(20 + 52, 110);
}

TEST(SkinSlider, EmptyRangesProgressBarsAndUnboundSlidersAreSafe) {
    ControlPage page;
    SliderImages images;
    auto* flat = AddSlider(page, images, 50, 50);
    page.Click(25, 110);
    page.Key(VK_RIGHT);
    EXPECT_EQ(flat->GetPos(), 50.0f);

    auto* progress = page.Add<CxSkinSlider>(u"Progress", RECT{20, 150, 230, 170}, [&](auto* s) {
        s->SetType(1);
        s->SetBarImage(images.bar);
        s->SetBarColorImage(images.fill);
    });
    progress->SetPos(40, true);
    page.Click(20 + 150, 160);
    EXPECT_EQ(progress->GetPos(), 40.0f);

    // A slider under no handler still drags and steps.
    CxSkinSlider* unbound = AddSlider(page, images);
    unbound->SetListener(nullptr);
    page.Press(20 + 5, 110);
    page.MoveTo(20 + 105, 110);
    page.Release(20 + 105, 110);
    EXPECT_EQ(unbound->GetPos(), 50.0f);

    CxSkinSlider bare;
    try {
        bare.SetRange(10, 10);
        FAIL() << "an empty range was taken";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message, u"CxSkinSlider::SetRange: max <= min error, exchange them !");
        delete e;
    }
    EXPECT_EQ(bare.GetMin(), 0);
    EXPECT_EQ(bare.GetMax(), 100);
}

}  // namespace
