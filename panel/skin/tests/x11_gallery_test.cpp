// The gallery dialog on a real X server (a virtual one the test starts): the server shows each
// control in its state colour, the pointer driven by xdotool moves the push button through
// hover and pressed, checks the check box and moves the radio group, drags the slider's thumb,
// and the keyboard types into the text box; the combo's drop list and the menu with its submenu
// open as popups, close on a choice, on Escape and on a press outside, and a speaker of the
// room is dragged, and a report row and a tile of the multi-column lists are selected.
// Screenshots go to the build folder for a person to look at: the dialog after all of it
// (skin_gallery.png), the open drop list (skin_droplist.png), the open menu with its submenu
// (skin_menu.png) and the two lists with a selected and a hovered row (skin_lists.png). Xlib's
// macros (None, Bool, Status) break the declarations of gtest and GDI+, so Xlib comes last.
// clang-format off
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "panel/skin/base_obj.h"
#include "panel/skin/tests/shell_doubles.h"
#include "panel/testing/skin_gallery.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

namespace colour = skin_gallery::colour;
namespace place = skin_gallery::place;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// The server's pixels of the dialog at r.
class Screen {
public:
    explicit Screen(Display* d) : d_(d) {}
    uint32_t Pixel(int x, int y) const { return x11_test::RootPixel(d_, x, y); }
    // Waits until the server shows the colour (RGB of an ARGB) at the dialog point.
    bool Shows(const RECT& dialog, int x, int y, ARGB argb) const {
        return PumpUntil([&] {
            XSync(d_, False);
            return Pixel(dialog.left + x, dialog.top + y) == (argb & 0xFFFFFFu);
        });
    }

private:
    Display* d_;
};

POINT Inside(const RECT& r) {
    return POINT{r.left + 4, r.top + 4};
}

TEST(X11SkinGallery, ShowsEachControlsStatesAndTakesPointerAndKeyboard) {
    X11_TEST_OPEN_SCREEN(d);
    {
        // The dialog is a page with a handler, as every page of the panel is.
        skin_test::ShellServicesDouble shell;
        skin_gallery::CGalleryDialog dialog((new skin_test::PageHandlerDouble)->AsHandler(), true);
        RECT r;
        GetWindowRect(dialog.m_hWnd, &r);
        Screen screen(d);
        auto shows = [&](POINT p, ARGB argb) { return screen.Shows(r, p.x, p.y, argb); };
        auto pointer = [&](POINT p, std::vector<std::string> then = {}) {
            std::vector<std::string> args{"mousemove", std::to_string(r.left + p.x),
                                          std::to_string(r.top + p.y)};
            args.insert(args.end(), then.begin(), then.end());
            return Xdotool(args);
        };

        // Every control at rest, in its state colour.
        const RECT thumb = dialog.slider->GetThumbRect();
        const POINT thumbCentre = {place::kSlider.left + (thumb.left + thumb.right) / 2,
                                   place::kSlider.top + (thumb.top + thumb.bottom) / 2};
        const RECT scrollThumb = dialog.scroll->GetThumbRect();
        const struct {
            const char* what;
            POINT at;
            ARGB colour;
        } resting[] = {
            {"logo", {place::kLogo.x + 20, place::kLogo.y + 16}, colour::kLogo},
            {"play normal", Inside(place::kPlay), colour::kButtonNormal},
            {"off disabled", Inside(place::kOff), colour::kButtonDisabled},
            {"repeat normal", Inside(place::kRepeat), colour::kButtonNormal},
            {"check box unchecked", Inside(place::kCheck), colour::kUnchecked},
            {"radio A checked", Inside(place::kRadioA), colour::kChecked},
            {"radio B unchecked", Inside(place::kRadioB), colour::kUnchecked},
            {"slider thumb", thumbCentre, colour::kThumb},
            {"slider fill", {place::kSlider.left + 10, thumbCentre.y}, colour::kFill},
            {"slider bar", {place::kSlider.right - 10, thumbCentre.y}, colour::kBar},
            {"scroll thumb",
             {place::kScroll.left + 6,
              place::kScroll.top + (scrollThumb.top + scrollThumb.bottom) / 2},
             colour::kScrollThumb},
            {"scroll back",
             {place::kScroll.left + 6, place::kScroll.bottom - 10},
             colour::kScrollBack},
            {"text box", {place::kTextBox.right - 6, place::kTextBox.top + 6}, colour::kTextBox},
            {"panel", {place::kPanel.right - 10, place::kPanel.bottom - 10}, colour::kPanel},
            {"ellipse in panel",
             {place::kPanel.left + (place::kEllipseInPanel.left + place::kEllipseInPanel.right) / 2,
              place::kPanel.top + (place::kEllipseInPanel.top + place::kEllipseInPanel.bottom) / 2},
             colour::kEllipse},
        };
        for (const auto& c : resting)
            EXPECT_TRUE(shows(c.at, c.colour))
                << c.what << " " << std::hex << screen.Pixel(r.left + c.at.x, r.top + c.at.y);

        if (!pointer(Inside(place::kPlay))) {
            XCloseDisplay(d);
            plat::SelectWindowBackend("headless");
            GTEST_SKIP() << "xdotool is not installed; the pointer and keyboard were not tried";
        }
        // The push button under the pointer, pressed, and no longer pressed on release.
        EXPECT_TRUE(shows(Inside(place::kPlay), colour::kButtonOver));
        Xdotool({"mousedown", "1"});
        EXPECT_TRUE(shows(Inside(place::kPlay), colour::kButtonDown));
        Xdotool({"mouseup", "1"});
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return screen.Pixel(r.left + Inside(place::kPlay).x, r.top + Inside(place::kPlay).y) !=
                   (colour::kButtonDown & 0xFFFFFFu);
        }));
        // A disabled button stays as it is under the pointer.
        pointer(Inside(place::kOff));
        EXPECT_TRUE(shows(Inside(place::kOff), colour::kButtonDisabled));

        // The check box checks; the second radio button takes the group's check.
        pointer(Inside(place::kCheck), {"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.check->GetCheck() == 1; }));
        pointer(Inside(place::kRadioB), {"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.radioB->GetCheck() == 1; }));
        EXPECT_EQ(dialog.radioA->GetCheck(), 0);
        EXPECT_TRUE(shows(Inside(place::kRadioA), colour::kUnchecked));

        // The slider's thumb: hover, then a drag of 100 pixels to the right in steps.
        pointer(thumbCentre);
        EXPECT_TRUE(shows(thumbCentre, colour::kThumbOver));
        Xdotool({"mousedown", "1"});
        EXPECT_TRUE(shows(thumbCentre, colour::kThumbDown));
        for (int dx = 20; dx <= 100; dx += 20)
            pointer(POINT{thumbCentre.x + dx, thumbCentre.y});
        EXPECT_TRUE(PumpUntil([&] { return dialog.slider->GetPos() > 70; }))
            << dialog.slider->GetPos();
        Xdotool({"mouseup", "1"});
        EXPECT_TRUE(PumpUntil([&] { return !dialog.slider->IsDragging(); }));
        const RECT moved = dialog.slider->GetThumbRect();
        EXPECT_NEAR((moved.left + moved.right) / 2 + place::kSlider.left, thumbCentre.x + 100, 3);
        EXPECT_TRUE(shows(POINT{thumbCentre.x + 60, thumbCentre.y}, colour::kFill));

        // Disabled, the slider shows its bar greyed and no fill.
        const POINT fillAt = {place::kSlider.left + 10, thumbCentre.y};
        dialog.slider->Enable(false, true);
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return screen.Pixel(r.left + fillAt.x, r.top + fillAt.y) != (colour::kFill & 0xFFFFFFu);
        }));
        dialog.slider->Enable(true, true);
        EXPECT_TRUE(shows(fillAt, colour::kFill));

        // The scroll bar's thumb under the pointer and pressed.
        const POINT scrollThumbAt = {
            place::kScroll.left + 6,
            place::kScroll.top + (scrollThumb.top + scrollThumb.bottom) / 2};
        pointer(scrollThumbAt);
        EXPECT_TRUE(shows(scrollThumbAt, colour::kScrollThumbOver));
        Xdotool({"mousedown", "1"});
        EXPECT_TRUE(shows(scrollThumbAt, colour::kScrollThumbDown));
        Xdotool({"mouseup", "1"});
        EXPECT_TRUE(shows(scrollThumbAt, colour::kScrollThumb));

        // A click in the text box takes the hint away; typed keys arrive as text.
        EXPECT_EQ(dialog.textBox->Buffer(), u"Name");
        pointer(POINT{place::kTextBox.left + 40, place::kTextBox.top + 12}, {"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.textBox->IsFocused(); }));
        Xdotool({"type", "--delay", "20", "Tolvan"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.textBox->GetText() == u"Tolvan"; }))
            << skin_test::Narrow(dialog.textBox->GetText());
        // The text is drawn: dark pixels along its line, where the box was white.
        const int line = place::kTextBox.top + 13;
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            for (int x = place::kTextBox.left + 4; x < place::kTextBox.left + 60; ++x) {
                if ((screen.Pixel(r.left + x, r.top + line) & 0xFF) < 0x60)
                    return true;
            }
            return false;
        }));

        const char* outDir = getenv("TOLVAN_BINARY_DIR");
        const std::string out = std::string(outDir ? outDir : ".") + "/";
        auto shot = [&](const RECT& s, const char* name) {
            return x11_test::WriteScreenshot(d, s.left, s.top, s.right - s.left, s.bottom - s.top,
                                             out + name);
        };

        // The combo's drop list opens below it; a click on an item chooses it and closes it.
        const POINT comboAt = {place::kCombo.left + 40, place::kCombo.top + 12};
        pointer(comboAt, {"click", "1"});
        ASSERT_TRUE(PumpUntil([&] { return dialog.combo->IsDropListShown(); }));
        RECT drop;
        GetWindowRect(dialog.combo->GetDropList()->m_hWnd, &drop);
        EXPECT_EQ(drop.top, r.top + place::kCombo.bottom);
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return screen.Pixel(drop.right - 4, drop.top + 30) == (colour::kListBack & 0xFFFFFFu);
        }));
        EXPECT_TRUE(
            shot(RECT{r.left + place::kCombo.left - 10, r.top, drop.right + 10, drop.bottom + 10},
                 "skin_droplist.png"));
        Xdotool({"mousemove", std::to_string(drop.left + 30), std::to_string(drop.top + 50)});
        Xdotool({"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return !dialog.combo->IsDropListShown(); }));
        EXPECT_EQ(dialog.combo->GetText(), u"Pop");
        // Opened again, a press outside closes it without a choice.
        pointer(comboAt, {"click", "1"});
        ASSERT_TRUE(PumpUntil([&] { return dialog.combo->IsDropListShown(); }));
        pointer(POINT{place::kPanel.left + 100, place::kPanel.top + 60}, {"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return !dialog.combo->IsDropListShown(); }));
        EXPECT_EQ(dialog.combo->GetText(), u"Pop");

        // The menu and, over "Effects", its submenu; Escape closes both.
        auto menuShown = [&](CxSkinMenu* m) {
            return m->m_hWnd && IsWindowVisible(m->m_hWnd) != FALSE;
        };
        ASSERT_EQ(dialog.menu->TrackPopup(r.left + 300, r.top + 120), 1);
        RECT menuRect;
        GetWindowRect(dialog.menu->m_hWnd, &menuRect);
        Xdotool({"mousemove", std::to_string(menuRect.left + 60),
                 std::to_string(menuRect.top + 4 + 24 + 12)});
        ASSERT_TRUE(PumpUntil([&] { return menuShown(dialog.submenu); }));
        RECT subRect;
        GetWindowRect(dialog.submenu->m_hWnd, &subRect);
        EXPECT_EQ(subRect.left, menuRect.right - 4);
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return screen.Pixel(menuRect.right - 8, menuRect.top + 16) ==
                       (colour::kMenuBack & 0xFFFFFFu) &&
                   screen.Pixel(subRect.right - 8, subRect.top + 16) ==
                       (colour::kMenuBack & 0xFFFFFFu);
        }));
        EXPECT_TRUE(shot(RECT{menuRect.left - 10, menuRect.top - 10, subRect.right + 10,
                              std::max(menuRect.bottom, subRect.bottom) + 10},
                         "skin_menu.png"));
        Xdotool({"key", "Escape"});
        EXPECT_TRUE(
            PumpUntil([&] { return !menuShown(dialog.menu.get()) && !menuShown(dialog.submenu); }));
        // A press outside closes it too.
        ASSERT_EQ(dialog.menu->TrackPopup(r.left + 300, r.top + 120), 1);
        Xdotool({"mousemove", std::to_string(r.left + 5), std::to_string(r.bottom + 20)});
        Xdotool({"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return !menuShown(dialog.menu.get()); }));

        // A speaker of the room dragged towards the head stops at its nearest.
        const POINT lCentre = dialog.room->GetObject(1)->GetCenter();
        const POINT lAt = {place::kRoom.left + lCentre.x, place::kRoom.top + lCentre.y};
        const POINT middle = {(place::kRoom.left + place::kRoom.right) / 2,
                              (place::kRoom.top + place::kRoom.bottom) / 2};
        pointer(lAt);
        Xdotool({"mousedown", "1"});
        for (int step = 1; step <= 5; ++step)
            pointer(POINT{lAt.x + (middle.x - lAt.x) * step / 5,
                          lAt.y + (middle.y - lAt.y) * step / 5});
        Xdotool({"mouseup", "1"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.room->GetDistance(1) < 0.45f; }))
            << dialog.room->GetDistance(1);

        // The multi-column lists: a click selects a report row ("Jazz") and a tile ("Jazz"),
        // and the pointer rests on the next row, which shows its hover picture. Row pictures
        // reach across the list area past the columns.
        const RECT rep = place::kReport;
        const POINT jazzRow = {rep.left + 60, rep.top + 90};
        const POINT classicRow = {rep.left + 60, rep.top + 110};
        pointer(jazzRow, {"click", "1"});
        EXPECT_TRUE(
            PumpUntil([&] { return dialog.report->GetSelection() == std::vector<int>{1}; }));
        const POINT tileJazz = {place::kTiles.left + 165 + 80, place::kTiles.top + 40 + 130};
        pointer(tileJazz, {"click", "1"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.tiles->GetSelection() == std::vector<int>{1}; }));
        EXPECT_TRUE(shows(POINT{place::kTiles.left + 165 + 5, place::kTiles.top + 45},
                          colour::kTileSelected));
        pointer(classicRow);
        EXPECT_TRUE(shows(POINT{rep.left + 310, rep.top + 90}, colour::kRowSelected));
        EXPECT_TRUE(shows(POINT{rep.left + 310, rep.top + 110}, colour::kRowOver));
        EXPECT_TRUE(shows(POINT{rep.left + 310, rep.top + 5}, colour::kHeaderNormal));
        EXPECT_TRUE(shows(POINT{rep.left + 5, rep.top + 150}, colour::kReportBack));
        EXPECT_TRUE(dialog.report->GetBar(true)->visible);
        EXPECT_TRUE(dialog.tiles->GetBar(true)->visible);
        EXPECT_TRUE(shot(RECT{r.left + place::kTiles.left - 10, r.top + place::kTiles.top - 10,
                              r.left + rep.right + 10, r.top + rep.bottom + 10},
                         "skin_lists.png"));
        // The wheel over the report scrolls it to its end: the last row comes into view.
        Xdotool({"click", "5"});
        Xdotool({"click", "5"});
        EXPECT_TRUE(PumpUntil([&] { return dialog.report->GetScrollOffset().y == 10; }))
            << dialog.report->GetScrollOffset().y;

        // Leave the pointer over the push button so the picture shows its hover state.
        pointer(Inside(place::kPlay));
        EXPECT_TRUE(shows(Inside(place::kPlay), colour::kButtonOver));
        EXPECT_TRUE(shot(r, "skin_gallery.png"));
    }
    XCloseDisplay(d);
    plat::SelectWindowBackend("headless");
}

}  // namespace
