// The shape on a page: the order its gradient stops must come in, the gradient's direction from
// its two points, and what each shape and fill mode covers.
#include <gtest/gtest.h>

#include <string>

#include "panel/skin/skin_shape.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// A shape 62 x 42 at (20, 20): it draws in the 60 x 40 box at its top-left.
CxSkinShape* AddShape(ControlPage& page, const std::function<void(CxSkinShape*)>& setup) {
    return page.Add<CxSkinShape>(u"Shape", RECT{20, 20, 82, 62}, setup);
}

TEST(SkinShape, GradientStopsMustComeInIncreasingOrder) {
    CxSkinShape shape;
    struct Case {
        double offset;
        bool taken;
    };
    for (const Case& c : {Case{0.7, true}, Case{0.5, false}, Case{0.7, false}, Case{1.0, true}})
        EXPECT_EQ(shape.AddGradientStop(c.offset, 0xFF000000), c.taken) << c.offset;
    EXPECT_EQ(shape.GetStops().size(), 2u);
}

TEST(SkinShape, TheGradientDirectionComesFromThePointsXDistance) {
    struct Case {
        double startX, startY, endX, endY;
        bool vertical;
    };
    const Case cases[] = {{0.5, 0, 0.5, 1, true}, {0, 0.5, 1, 0.5, false}, {0.5, 0, 0.51, 1, true}};
    for (const Case& c : cases) {
        CxSkinShape shape;
        IxSkinCtrl* face = &shape;
        face->SetWidth(100);
        face->SetHeight(20);
        shape.SetGradientStart(c.startX, c.startY);
        shape.SetGradientEnd(c.endX, c.endY);
        EXPECT_EQ(shape.IsGradientVertical(), c.vertical) << c.endX;
    }
    // Points set before the width are computed from width 0.
    CxSkinShape early;
    early.SetGradientStart(0, 0.5);
    early.SetGradientEnd(1, 0.5);
    EXPECT_EQ(early.GetGradientEnd().x, 0);
    EXPECT_TRUE(early.IsGradientVertical());
}

TEST(SkinShape, EachShapeAndFillCoversItsOwnArea) {
    const uint32_t grey = 0xFF808080u, fill = 0xFF20A0E0u;
    struct Case {
        const char* what;
        int type;
        int mode;
        POINT inside;   // in the shape's box
        POINT outside;  // in the box, off the shape
    };
    const Case cases[] = {
        {"rectangle", 0, 1, {2, 2}, {61, 41}},
        {"ellipse", 1, 1, {30, 20}, {2, 2}},
        {"triangle", 2, 1, {30, 35}, {3, 3}},
    };
    for (const Case& c : cases) {
        ControlPage page;
        AddShape(page, [&](CxSkinShape* s) {
            s->SetShapeType(c.type);
            s->SetFillMode(c.mode);
            s->SetColor(fill);
        });
        EXPECT_EQ(page.Pixel(20 + c.inside.x, 20 + c.inside.y), fill) << c.what;
        EXPECT_EQ(page.Pixel(20 + c.outside.x, 20 + c.outside.y), grey) << c.what;
    }
    {
        // An outline leaves the inside alone.
        ControlPage page;
        AddShape(page, [&](CxSkinShape* s) {
            s->SetFillMode(0);
            s->SetColor(fill);
        });
        EXPECT_EQ(page.Pixel(50, 40), grey);
        EXPECT_NE(page.Pixel(20 + 30, 20), grey);
    }
    // A colour never set draws nothing.
    ControlPage page;
    AddShape(page, [](CxSkinShape*) {});
    EXPECT_EQ(page.Pixel(50, 40), grey);
}

TEST(SkinShape, AGradientPaintsEachBandBetweenItsStops) {
    ControlPage page;
    AddShape(page, [](CxSkinShape* s) {
        s->SetFillMode(2);
        s->SetGradientStart(0.5, 0);
        s->SetGradientEnd(0.5, 1);
        s->AddGradientStop(0, 0xFFFF0000);
        s->AddGradientStop(0.5, 0xFF0000FF);
        s->AddGradientStop(1, 0xFF00FF00);
    });
    // Down the shape: red at the top, blue half way, green at the bottom.
    const uint32_t top = page.Pixel(50, 22), middle = page.Pixel(50, 40),
                   bottom = page.Pixel(50, 57);
    EXPECT_GT((top >> 16) & 0xFF, 0xC0u) << std::hex << top;
    EXPECT_GT(middle & 0xFF, 0xC0u) << std::hex << middle;
    EXPECT_GT((bottom >> 8) & 0xFF, 0xC0u) << std::hex << bottom;
    // Across the shape at one height the colour does not change.
    EXPECT_EQ(page.Pixel(25, 30), page.Pixel(75, 30));
}

}  // namespace
