// A skinned dialog on a display of 192 dpi: the panel does not declare that it handles the
// display's resolution, so the window layer scales it as Windows does. The dialog counts in its
// own pixels (its rectangle, its controls' places), while on the display it is twice the size and
// its text is drawn twice as tall, at the display's resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "panel/skin/skin_button.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/tests/control_page.h"
#include "platform/testing/text_ink.h"

namespace {

using skin_test::ControlPage;

struct Seen {
    int frameWidth = 0;
    int frameHeight = 0;
    RECT logical = {};
    plat_test::TextInk label;
    plat_test::TextInk button;
};

// A 200 x 80 dialog with a black word on a white label and a white button with a black caption
// (which the button draws through a bitmap of its own), as the display of that resolution shows
// it.
Seen ShowLabel(UINT dpi) {
    plat::SetHeadlessDpi(dpi);
    Seen seen;
    {
        ControlPage page(200, 80);
        auto* label = new CxSkinStatic2;
        IxSkinCtrl* face = label;
        face->SetName(u"Label");
        face->SetLeft(10);
        face->SetTop(10);
        face->SetWidth(180);
        face->SetHeight(30);
        face->SetBackColor(0xFFFFFFFF);
        face->SetForeColor(0xFF000000);
        face->SetFontFamily(u"Liberation Sans");
        face->SetFontSize(18);
        face->SetText(u"Volume");
        label->SetParent(page.dialog.get());
        static_cast<IxSkinObject*>(label)->Create();
        const std::u16string white = skin_test::SolidPng("scale_white.png", 180, 30, 0xFFFFFFFF);
        page.Add<CxSkinButton2>(u"BtnTest", RECT{10, 44, 190, 74}, [&](CxSkinButton2* b) {
            b->SetNormalSkin(white);
            b->SetForeColor(0xFF000000);
            b->SetFontFamily(u"Liberation Sans");
            b->SetFontSize(18);
            b->CxSkinCtrl::SetText(u"Volume");
        });
        page.dialog->CLayerWnd::Invalidate(1);
        skin_test::Pump();
        std::vector<uint32_t> pixels;
        EXPECT_TRUE(plat::ReadWindowFrame(page.dialog->m_hWnd, &pixels, &seen.frameWidth,
                                          &seen.frameHeight));
        ::GetWindowRect(page.dialog->m_hWnd, &seen.logical);
        const double scale = double(seen.frameWidth) / 200;
        // The label's and the button's areas in the display's pixels.
        auto area = [&](RECT r) {
            return RECT{LONG(r.left * scale), LONG(r.top * scale), LONG(r.right * scale),
                        LONG(r.bottom * scale)};
        };
        seen.label = plat_test::MeasureTextInk(pixels, seen.frameWidth, area({10, 10, 190, 40}));
        seen.button = plat_test::MeasureTextInk(pixels, seen.frameWidth, area({10, 44, 190, 74}));
    }
    plat::SetHeadlessDpi(96);
    return seen;
}

TEST(SkinDialogScale, At192DpiTheDialogIsTwiceTheSizeAndItsTextTwiceAsTallAndSharp) {
    const Seen at96 = ShowLabel(96);
    const Seen at192 = ShowLabel(192);
    EXPECT_EQ(at96.frameWidth, 200);
    EXPECT_EQ(at96.frameHeight, 80);
    EXPECT_EQ(at192.frameWidth, 400);
    EXPECT_EQ(at192.frameHeight, 160);
    // The dialog's own view does not change.
    EXPECT_EQ(at192.logical.right - at192.logical.left, 200);
    EXPECT_EQ(at192.logical.bottom - at192.logical.top, 80);
    for (auto [small, large] : {std::pair{at96.label, at192.label}, {at96.button, at192.button}}) {
        ASSERT_GT(small.rows, 8);
        EXPECT_NEAR(large.rows, 2 * small.rows, 3) << small.rows;
        // Drawn at the display's resolution, the label's and the button's alike.
        EXPECT_LT(large.edgeShare, 0.75 * small.edgeShare)
            << small.edgeShare << " " << large.edgeShare;
    }
}

}  // namespace
