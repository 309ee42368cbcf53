// The static image and text on a page: sizing from the image or the text (with the glow's
// margin), texts that grow but never shrink it, border-line parsing, what it draws for an
// image, a back colour, a disabled state and a GIF's first frame, and the rubber-band selection
// of the mouse mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "panel/skin/skin_static.h"
#include "panel/skin/tests/control_page.h"

namespace {

using skin_test::ControlPage;

// A 1 x 1 GIF whose only pixel is opaque white, written beside the test's PNGs.
std::u16string WhiteGif(const char* name) {
    static const unsigned char kGif[] = {
        'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
        0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    // The PNG helper decides the folder; the GIF goes next to a PNG made for that purpose.
    const std::u16string png = skin_test::SolidPng("gif_neighbour.png", 1, 1, 0xFF000000);
    const std::u16string path = png.substr(0, png.rfind(u'\\') + 1) + plat::Utf8ToUtf16(name);
    std::string host;
    plat::HostPathOf(path.c_str(), &host);
    std::ofstream(host, std::ios::binary).write(reinterpret_cast<const char*>(kGif), sizeof kGif);
    return path;
}

// A static made as the markup makes one: only the setters it is given.
CxSkinStatic2* AddStatic(ControlPage& page, int left, int top,
                         const std::function<void(CxSkinStatic2*)>& setup) {
    auto* control = new CxSkinStatic2;
    IxSkinCtrl* face = control;
    face->SetName(u"Label");
    face->SetLeft(left);
    face->SetTop(top);
    setup(control);
    control->SetParent(page.dialog.get());
    static_cast<IxSkinObject*>(control)->Create();
    page.dialog->CLayerWnd::Invalidate(1);
    return control;
}

RECT RectOf(CLayerWnd* layer) {
    RECT r;
    layer->GetRect(&r);
    return r;
}

TEST(SkinStatic, SizesItselfFromItsImageOrItsText) {
    ControlPage page;
    const std::u16string image = skin_test::SolidPng("static_40x20.png", 40, 20, 0xFF00FF00);
    auto* picture = AddStatic(page, 10, 10, [&](CxSkinStatic2* s) { s->SetSkin(image, 0); });
    EXPECT_EQ(RectOf(picture).right - RectOf(picture).left, 40);
    EXPECT_EQ(RectOf(picture).bottom - RectOf(picture).top, 20);

    auto* plain = AddStatic(page, 100, 100, [](CxSkinStatic2* s) { s->SetText(u"Balance"); });
    auto* glowing = AddStatic(page, 100, 100, [](CxSkinStatic2* s) {
        s->SetText(u"Balance");
        s->textLighting = 2;
    });
    const RECT p = RectOf(plain), g = RectOf(glowing);
    ASSERT_GT(p.right - p.left, 0);
    EXPECT_EQ(g.right - g.left, p.right - p.left + 6);
    EXPECT_EQ(g.bottom - g.top, p.bottom - p.top + 6);
    EXPECT_EQ(g.left, 97);
    EXPECT_EQ(g.top, 97);

    // A size from the markup stays, text or not.
    auto* sized = AddStatic(page, 10, 200, [](CxSkinStatic2* s) {
        s->SetWidth(30);
        s->SetHeight(12);
        s->SetText(u"A text much wider than thirty pixels");
    });
    EXPECT_EQ(RectOf(sized).right - RectOf(sized).left, 30);
    sized->SetText(u"Another text much wider than thirty pixels");
    EXPECT_EQ(RectOf(sized).right - RectOf(sized).left, 30);
}

TEST(SkinStatic, ALongerTextGrowsAnAutoSizedStaticAndAShorterOneDoesNotShrinkIt) {
    ControlPage page;
    auto* label = AddStatic(page, 10, 10, [](CxSkinStatic2* s) { s->SetText(u"Mid"); });
    const LONG small = RectOf(label).right - RectOf(label).left;
    label->SetText(u"Middle and more");
    const LONG grown = RectOf(label).right - RectOf(label).left;
    EXPECT_GT(grown, small);
    label->SetText(u"Mid");
    EXPECT_EQ(RectOf(label).right - RectOf(label).left, grown);
}

TEST(SkinStatic, BorderLinesNeedExactlyFourNumbers) {
    struct Case {
        const char16_t* text;
        int lines[4];
    };
    const Case cases[] = {
        {u"1,0,1,0", {1, 0, 1, 0}},
        {u"1,2,3", {1, 0, 1, 0}},      // three: nothing changes
        {u"0,,1,,1,1", {0, 1, 1, 1}},  // empty pieces do not count
        {u"1,1,1,1,1", {0, 1, 1, 1}},  // five: nothing changes
    };
    CxSkinStatic2 label;
    for (const Case& c : cases) {
        label.SetBorderLine(c.text);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(label.GetBorderLines()[i], c.lines[i]) << skin_test::Narrow(c.text) << i;
    }
}

TEST(SkinStatic, DrawsItsImageItsBackColourDimmedWhenDisabledAndAGifsFirstFrame) {
    ControlPage page;
    const std::u16string image = skin_test::SolidPng("static_red.png", 20, 20, 0xFFFF0000);
    auto* picture = AddStatic(page, 10, 10, [&](CxSkinStatic2* s) { s->SetSkin(image, 0); });
    AddStatic(page, 40, 10, [](CxSkinStatic2* s) {
        s->SetWidth(20);
        s->SetHeight(20);
        s->SetBackColor(0xFF0000FF);
    });
    const std::u16string gif = WhiteGif("still.GIF");
    auto* animated = AddStatic(page, 70, 10, [&](CxSkinStatic2* s) {
        s->SetSkin(gif, 0);
        s->SetWidth(20);
        s->SetHeight(20);
    });
    EXPECT_TRUE(animated->IsGif());
    page.dialog->CLayerWnd::Invalidate(1);
    EXPECT_EQ(page.Pixel(20, 20), 0xFFFF0000u);
    EXPECT_EQ(page.Pixel(50, 20), 0xFF0000FFu);
    EXPECT_EQ(page.Pixel(80, 20), 0xFFFFFFFFu);
    // Disabled, the image shows at 0.4 of its alpha over the dialog's grey.
    picture->Enable(0, 1);
    const uint32_t dimmed = page.Pixel(20, 20);
    EXPECT_TRUE(skin_test::NearPixel(dimmed, 0xFFB24D4D, 4)) << std::hex << dimmed;
}

TEST(SkinStatic, MouseModeDrawsTheDraggedRectangleHeldInsideTheControl) {
    ControlPage page;
    auto* surface = AddStatic(page, 10, 10, [](CxSkinStatic2* s) {
        s->SetWidth(100);
        s->SetHeight(60);
        s->SetBackColor(0xFF000000);
        s->SetMouseMove(true);
    });
    page.Press(20, 20);
    page.MoveTo(60, 40);
    RECT sel = surface->GetSelection();
    EXPECT_EQ(sel.left, 10);
    EXPECT_EQ(sel.top, 10);
    EXPECT_EQ(sel.right, 50);
    EXPECT_EQ(sel.bottom, 30);
    page.MoveTo(300, 300);  // far outside: held to the last pixel
    sel = surface->GetSelection();
    EXPECT_EQ(sel.right, 99);
    EXPECT_EQ(sel.bottom, 59);
    page.Release(60, 40);
    sel = surface->GetSelection();
    EXPECT_EQ(sel.right, 50);
    EXPECT_EQ(sel.bottom, 30);
    // The red outer and blue inner lines along the rectangle.
    const uint32_t outer = page.Pixel(10 + 30, 10 + 10);
    const uint32_t inner = page.Pixel(10 + 30, 10 + 11);
    EXPECT_GT((outer >> 16) & 0xFF, 0x40u) << std::hex << outer;
    EXPECT_GT(inner & 0xFF, 0x40u) << std::hex << inner;
}

}  // namespace
