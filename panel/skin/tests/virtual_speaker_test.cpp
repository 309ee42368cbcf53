// The virtual speaker room on a page: the circle's geometry, dragging one speaker (held between
// 0.38 of the radius and the edge, never sticking out of the panel), turning all but the
// subwoofer together, and the spin on the test clock with its redraw requests and its stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "panel/skin/base_obj.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/tests/control_page.h"
#include "panel/skin/virtual_speaker.h"
#include "platform/win32/user_clock.h"

namespace {

using skin_test::ControlPage;

constexpr float kPi = 3.14159265f;

// A 200 x 200 room at (0, 0) of the page's panel, with 20 x 20 speaker icons: the circle is
// {10, 10, 190, 190}. As on the panel's pages the room lies in a page panel (a press on a
// container straight on the dialog would drag the dialog).
CPanelVirtualSpeaker* AddRoom(ControlPage& page, int missing = -1) {
    auto* pagePanel = page.Add<CxSkinPanel>(u"Page", RECT{0, 0, 400, 300});
    const std::u16string icon = skin_test::SolidPng("speaker.png", 20, 20, 0xFF2060C0);
    const std::u16string head = skin_test::SolidPng("head.png", 30, 30, 0xFF606060);
    auto* room = page.Add<CPanelVirtualSpeaker>(
        u"Room", RECT{0, 0, 200, 200},
        [&](auto* r) {
            for (int i = 0; i < 8; ++i)
                r->SetSpeakerImage(i, i == missing ? u"C:\\TolvanTest\\Skin\\none.png" : icon);
            r->SetSpeakerImage(8, head);
        },
        pagePanel);
    const float angles[8] = {0,       -kPi / 4,    -3 * kPi / 4, -kPi / 2,
                             kPi / 4, 3 * kPi / 4, kPi / 2,      kPi / 12};
    for (int i = 0; i < 8; ++i)
        room->SetSpeakerPosition(i, angles[i], 0.8f);
    room->SetSpeakerFixed(8, 1);
    page.dialog->CLayerWnd::Invalidate(1);
    return room;
}

int Count(const std::vector<std::string>& events, const std::string& what) {
    return int(std::count(events.begin(), events.end(), what));
}

TEST(VirtualSpeaker, PolarPlacesMapOntoTheCircleAndBack) {
    ControlPage page;
    CPanelVirtualSpeaker* room = AddRoom(page);
    const RECT c = room->GetCircle();
    EXPECT_EQ((std::vector<LONG>{c.left, c.top, c.right, c.bottom}),
              (std::vector<LONG>{10, 10, 190, 190}));
    struct Case {
        float angle, distance;
        POINT at;
    };
    const Case cases[] = {{0, 1, {100, 10}},
                          {kPi / 2, 0.5f, {145, 100}},
                          {kPi, 1, {100, 190}},
                          {-kPi / 2, 1, {10, 100}}};
    for (const Case& k : cases) {
        const POINT p = room->PolarToPoint(k.angle, k.distance);
        EXPECT_NEAR(p.x, k.at.x, 1) << k.angle;
        EXPECT_NEAR(p.y, k.at.y, 1) << k.angle;
        float angle = 0, distance = 0;
        room->PointToPolar(p, &angle, &distance);
        EXPECT_NEAR(std::remainder(angle - k.angle, 2 * kPi), 0, 0.02) << k.angle;
        EXPECT_NEAR(distance, k.distance, 0.02) << k.angle;
    }
    // The head sits in the middle; an index outside the room is refused.
    EXPECT_EQ(room->GetObject(8)->GetCenter().x, 100);
    EXPECT_FALSE(room->SetSpeakerImage(9, u"x.png"));
    EXPECT_FALSE(room->SetSpeakerTooltip(-1, u"x"));
}

TEST(VirtualSpeaker, DraggedSpeakerStaysBetweenTheNearLimitAndTheEdge) {
    ControlPage page;
    CPanelVirtualSpeaker* room = AddRoom(page);
    const POINT l = room->GetObject(1)->GetCenter();
    page.Press(l.x, l.y);
    EXPECT_EQ(room->GetDraggedObject(), 1);
    page.MoveTo(100, 95);  // almost the centre
    EXPECT_NEAR(room->GetDistance(1), 0.38f, 0.01f);
    page.MoveTo(188, 130);  // past the circle, the icon still inside the panel
    EXPECT_NEAR(room->GetDistance(1), 1.0f, 0.01f);
    const float angle = room->GetAngle(1);
    page.MoveTo(195, 100);  // the icon would stick out: not taken
    EXPECT_EQ(room->GetAngle(1), angle);
    page.Release(195, 100);
    EXPECT_EQ(room->GetDraggedObject(), -1);
    EXPECT_EQ(Count(page.Events(), "speaker::1"), 2);
    // The head is fixed and cannot be taken.
    page.Press(100, 100);
    EXPECT_EQ(room->GetDraggedObject(), -1);
    page.Release(100, 100);
}

TEST(VirtualSpeaker, RotateAllTurnsEverySpeakerButTheSubwoofer) {
    ControlPage page;
    CPanelVirtualSpeaker* room = AddRoom(page);
    room->StartAnimation(VirtualSpeaker_Ring);
    float before[8];
    for (int i = 0; i < 8; ++i)
        before[i] = room->GetAngle(i);
    const POINT c = room->GetObject(0)->GetCenter();
    page.Press(c.x, c.y);
    page.MoveTo(190, 100);  // a quarter turn clockwise
    page.Release(190, 100);
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(room->GetAngle(i) - before[i], kPi / 2, 0.03) << i;
    EXPECT_EQ(room->GetAngle(7), before[7]);
    EXPECT_GE(Count(page.Events(), "angles:"), 1);
    EXPECT_EQ(Count(page.Events(), "speaker::1"), 0);
}

TEST(VirtualSpeaker, SpinStepsOnTheClockAndStopsAtOnce) {
    ControlPage page;
    CPanelVirtualSpeaker* room = AddRoom(page);
    const float sw = room->GetAngle(7);
    room->StartAnimation(VirtualSpeaker_Clockwise);
    room->StartAnimation(VirtualSpeaker_Clockwise);
    EXPECT_TRUE(room->IsAnimating());
    EXPECT_NEAR(room->GetAngle(0), 0.035f, 1e-5);  // the first step comes at once
    int redraws = 0;
    for (int ms = 0; ms < 1000; ms += 10) {
        page.Advance(10);
        redraws += room->TakeRedrawRequest();
    }
    // Steps at 0, 150, ..., 900 ms: seven of 0.035 rad; a repaint every second step.
    EXPECT_NEAR(room->GetAngle(0), 7 * 0.035f, 1e-4);
    EXPECT_EQ(room->GetAngle(7), sw);
    EXPECT_EQ(Count(page.Events(), "animstep:"), 7);
    EXPECT_EQ(Count(page.Events(), "angles:"), 7);
    EXPECT_GE(redraws, 3);
    EXPECT_LE(redraws, 4);

    room->StartAnimation(VirtualSpeaker_CounterClockwise);
    page.Advance(150);
    EXPECT_NEAR(room->GetAngle(0), 6 * 0.035f, 1e-4);

    room->StartAnimation(VirtualSpeaker_Manual);
    EXPECT_FALSE(room->IsAnimating());
    const float stopped = room->GetAngle(0);
    page.Advance(600);
    EXPECT_EQ(room->GetAngle(0), stopped);
    EXPECT_FALSE(room->TakeRedrawRequest());
}

// A page held up longer than the step's period (a slow driver on a busy machine) finds one step
// waiting when it comes back, not one for every period it missed: steps queued faster than they
// are taken would keep the user's own clicks waiting behind them.
TEST(VirtualSpeaker, StepsNotTakenInTimeDoNotPileUp) {
    ControlPage page;
    CPanelVirtualSpeaker* room = AddRoom(page);
    room->StartAnimation(VirtualSpeaker_Clockwise);  // the first step at once
    plat::AdvanceVirtualTime(1000);
    skin_test::Pump();
    EXPECT_NEAR(room->GetAngle(0), 2 * 0.035f, 1e-5);
    EXPECT_EQ(Count(page.Events(), "animstep:"), 2);
    // Taken, the ticks come on the clock again.
    page.Advance(150);
    EXPECT_NEAR(room->GetAngle(0), 3 * 0.035f, 1e-5);
    EXPECT_EQ(Count(page.Events(), "animstep:"), 3);
}

TEST(VirtualSpeaker, ASpeakerWithoutItsPictureCannotBeTakenAndTheRoomStillWorks) {
    ControlPage page;
    CPanelVirtualSpeaker* room = AddRoom(page, 3);
    const POINT ls = room->PolarToPoint(room->GetAngle(3), room->GetDistance(3));
    page.Press(ls.x, ls.y);
    EXPECT_EQ(room->GetDraggedObject(), -1);
    page.Release(ls.x, ls.y);
    const POINT c = room->GetObject(0)->GetCenter();
    page.Press(c.x, c.y);
    EXPECT_EQ(room->GetDraggedObject(), 0);
    page.Release(c.x, c.y);

    CPanelVirtualSpeaker orphan;
    try {
        static_cast<IxSkinObject&>(orphan).Create();
        ADD_FAILURE() << "no exception";
    } catch (CxSkinControlsException* e) {
        EXPECT_EQ(e->message, u"CPanelVirtualSpeaker::Create: pParent is NULL, Create failed!");
        delete e;
    }
}

}  // namespace
