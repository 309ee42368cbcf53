// The multi-column list fed by a data source and heard by an event sink of the tests' own, on a
// page where the mouse and keyboard go through the dialog's routing: the report and tile
// layouts with their group headers, the header row and its ten columns, hit tests, selection by
// click, Shift and Ctrl, right and double clicks, hover, column resize, row drag along the
// insertion line, scrolling, the content cache of a scroll drag, and a source that gives
// nothing, too much or calls back while it is asked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "panel/skin/list_ctrl.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/tests/control_page.h"
#include "panel/testing/list_ctrl_doubles.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32/debug_output.h"

// Rectangles compared and printed by the checks below.
inline bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline std::ostream& operator<<(std::ostream& out, const RECT& r) {
    return out << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

using list_test::ListListenerDouble;
using list_test::ListSourceDouble;
using skin_test::ControlPage;

constexpr ARGB kBack = 0xFF203040;
constexpr ARGB kSelected = 0xFF40C040;
constexpr ARGB kHover = 0xFFC0C040;
constexpr ARGB kHeaderNormal = 0xFF806040;
constexpr ARGB kHeaderPressed = 0xFF4060A0;
constexpr ARGB kHeaderOver = 0xFFA04060;
// Where the list sits on the page, and its size.
constexpr int kLeft = 10;
constexpr int kTop = 10;
constexpr int kRowHeight = 20;

// Columns 0 "Name" 100, 1 "Kind" 80, 2 hidden, 3 "Level" 60: 240 pixels of visible columns.
void FourColumns(CxSkinListCtrl* list) {
    ASSERT_EQ(list->SetColumnCount(4), 1);
    list->SetColumn(0, 1, 100, u"Name");
    list->SetColumn(1, 1, 80, u"Kind");
    list->SetColumn(2, 0, 50, u"Hidden");
    list->SetColumn(3, 1, 60, u"Level");
}

std::vector<ListSourceDouble::Row> Rows(int count, const std::vector<std::u16string>& groups = {}) {
    std::vector<ListSourceDouble::Row> rows;
    for (int i = 0; i < count; ++i) {
        ListSourceDouble::Row row;
        row.group = groups.empty() ? u"" : groups[size_t(i) % groups.size()];
        row.cells = {u"Row " + std::u16string(1, char16_t(u'A' + i % 26)), u"kind", u"", u"5"};
        rows.push_back(row);
    }
    return rows;
}

// A page with one list at (kLeft, kTop), attached to its own source and sink.
struct ListPage {
    explicit ListPage(int rows, int viewMode = 0, int grouping = 0, SIZE size = {300, 200},
                      const std::vector<std::u16string>& groups = {}) {
        source.rows = Rows(rows, groups);
        list = page.Add<CxSkinListCtrl>(u"List", RECT{kLeft, kTop, kLeft + size.cx, kTop + size.cy},
                                        [&](CxSkinListCtrl* l) {
                                            l->SetListBackColor(kBack);
                                            l->SetViewMode(viewMode);
                                            l->SetGrouping(grouping);
                                            FourColumns(l);
                                            l->SetDataSource(&source, 42);
                                            l->SetEventSink(&sink);
                                        });
        Repaint();
    }
    void Repaint() { page.dialog->CLayerWnd::Invalidate(1); }
    // The middle of a report row (ungrouped, unscrolled) at x within the list.
    POINT Row(int row, int x = 50) const {
        return POINT{kLeft + x, kTop + kRowHeight + row * kRowHeight + kRowHeight / 2};
    }
    void Click(POINT p) { page.Click(p.x, p.y); }
    std::vector<std::string>& Events() { return sink.events; }

    // The source and the sink outlive the page, whose list asks and tells them to the end.
    ListSourceDouble source;
    ListListenerDouble sink;
    ControlPage page;
    CxSkinListCtrl* list = nullptr;
};

std::vector<RECT> Rects(const CxSkinListCtrl* list) {
    std::vector<RECT> out;
    for (const ListCtrlLayoutRecord& r : list->GetLayout())
        out.push_back(r.rect);
    return out;
}

std::vector<int> Indices(const CxSkinListCtrl* list) {
    std::vector<int> out;
    for (const ListCtrlLayoutRecord& r : list->GetLayout())
        out.push_back(r.index);
    return out;
}

TEST(MultiColumnList, ReportRowsLieUnderTheHeaderWithAGroupHeaderAboveEachRun) {
    struct Case {
        const char* what;
        int grouping;
        std::vector<std::u16string> groups;
        std::vector<int> indices;
        std::vector<RECT> rects;
        int contentHeight;
    };
    const Case cases[] = {
        {"ungrouped",
         0,
         {u"A", u"A", u"B"},
         {0, 1, 2},
         {{0, 20, 240, 40}, {0, 40, 240, 60}, {0, 60, 240, 80}},
         80},
        {"grouped: runs of A, A then B",
         1,
         {u"A", u"A", u"B"},
         {-1, 0, 1, -1, 2},
         {{0, 20, 240, 60},
          {0, 60, 240, 80},
          {0, 80, 240, 100},
          {0, 100, 240, 140},
          {0, 140, 240, 160}},
         160},
        // The first row compares with the empty text: rows without a group get no header.
        {"grouped without group texts",
         1,
         {u""},
         {0, 1, 2},
         {{0, 20, 240, 40}, {0, 40, 240, 60}, {0, 60, 240, 80}},
         80},
    };
    for (const Case& c : cases) {
        ListPage p(3, 0, c.grouping, SIZE{300, 200}, c.groups);
        EXPECT_EQ(Indices(p.list), c.indices) << c.what;
        EXPECT_EQ(Rects(p.list), c.rects) << c.what;
        // The hidden column takes no room.
        EXPECT_EQ(p.list->GetContentSize().cx, 240) << c.what;
        EXPECT_EQ(p.list->GetContentSize().cy, c.contentHeight) << c.what;
        for (const ListCtrlLayoutRecord& r : p.list->GetLayout()) {
            if (r.index < 0)
                EXPECT_EQ(r.text, r.rect.top == 20 ? u"A" : u"B") << c.what;
            else
                EXPECT_EQ(r.cellImageRects.size(), 4u) << c.what;
        }
    }
}

TEST(MultiColumnList, TilesWrapAtTheWidthAndEachGroupStartsBelowTheLastLineOfTiles) {
    // 400 wide: two 165-pixel tiles to a line.
    ListPage p(4, 1, 1, SIZE{400, 300}, {u"Music", u"Music", u"Music", u"Games"});
    EXPECT_EQ(Indices(p.list), (std::vector<int>{-1, 0, 1, 2, -1, 3}));
    EXPECT_EQ(Rects(p.list), (std::vector<RECT>{{0, 0, 400, 40},
                                                {0, 40, 165, 205},
                                                {165, 40, 330, 205},
                                                {0, 205, 165, 370},
                                                {0, 370, 400, 410},
                                                {0, 410, 165, 575}}));
    // The widest line of tiles; the height reaches the bottom of the last tile.
    EXPECT_EQ(p.list->GetContentSize().cx, 330);
    EXPECT_EQ(p.list->GetContentSize().cy, 575);
    // Without grouping the rows are laid out as report rows, from the top.
    p.list->SetGrouping(0);
    p.Repaint();
    EXPECT_EQ(
        Rects(p.list),
        (std::vector<RECT>{{0, 0, 330, 20}, {0, 20, 330, 40}, {0, 40, 330, 60}, {0, 60, 330, 80}}));
    EXPECT_EQ(p.list->GetContentSize().cy, 100);
}

TEST(MultiColumnList, CellPicturesAreAlignedCentredInTheRowAndHeldToTheirCell) {
    Gdiplus::Bitmap small(16, 10), large(400, 60);
    struct Case {
        const char* what;
        Gdiplus::Bitmap* image;
        int alignment;
        RECT margins;   // left, top, right, bottom
        RECT expected;  // column 1 of row 0, content coordinates (column 1 starts at 100)
    };
    const Case cases[] = {
        {"left", &small, 0, {}, {100, 25, 116, 35}},
        {"left after its margin", &small, 0, {3, 0, 0, 0}, {103, 25, 119, 35}},
        {"centred", &small, 1, {}, {132, 25, 148, 35}},
        {"right before its margin", &small, 2, {0, 0, 4, 0}, {160, 25, 176, 35}},
        {"an alignment it does not know is left", &small, 7, {}, {100, 25, 116, 35}},
        {"larger than the cell", &large, 0, {2, 1, 2, 1}, {102, 21, 178, 39}},
    };
    for (const Case& c : cases) {
        ListPage p(1);
        p.source.imageHook = [&](int, int column, int, int* alignment) -> Gdiplus::Image* {
            *alignment = c.alignment;
            return column == 1 ? c.image : nullptr;
        };
        p.list->SetImageMargins(c.margins.left, c.margins.top, c.margins.right, c.margins.bottom);
        p.list->ResetRows();
        const ListCtrlLayoutRecord& row = p.list->GetLayout().at(0);
        EXPECT_EQ(row.cellImageRects.at(1), c.expected) << c.what;
        // A column without a picture keeps an empty place at its left edge.
        EXPECT_EQ(row.cellImageRects.at(0), (RECT{0, 20, 0, 20})) << c.what;
    }
}

TEST(MultiColumnList, TenColumnsAtMostAndEverySetterRefusesWhatItCannotHold) {
    ControlPage page;
    std::vector<std::u16string> traces;
    plat::SetDebugOutputHook([&](std::u16string_view t) { traces.emplace_back(t); });
    CxSkinListCtrl list;
    EXPECT_EQ(list.SetColumnCount(10), 1);
    EXPECT_EQ(list.GetColumnCount(), 10);
    for (int bad : {11, -1, 1000}) {
        EXPECT_EQ(list.SetColumnCount(bad), 0) << bad;
        EXPECT_EQ(list.GetColumnCount(), 10) << bad;
    }
    EXPECT_EQ(list.SetColumn(10, 1, 50, u"Eleventh"), 0);
    EXPECT_EQ(list.SetColumn(-1, 1, 50, u"None"), 0);
    EXPECT_EQ(list.GetColumn(10), nullptr);
    // A new column: hidden, 40 wide, no title, at rest.
    EXPECT_EQ(list.GetColumn(9)->visible, 0);
    EXPECT_EQ(list.GetColumn(9)->width, 40);
    struct Width {
        int given;
        int held;
    };
    for (Width w : {Width{5, 18}, Width{18, 18}, Width{300, 300}, Width{1 << 30, 32767}}) {
        EXPECT_EQ(list.SetColumn(3, 1, w.given, u"Level"), 1);
        EXPECT_EQ(list.GetColumn(3)->width, w.held) << w.given;
    }
    EXPECT_EQ(list.SetColumnHeaderImage(10, 0, u""), 0);
    EXPECT_EQ(list.SetColumnHeaderImage(0, 4, u""), 0);
    EXPECT_EQ(list.SetScrollImage(CxSkinListCtrl::kScrollImageCount, u""), 0);
    EXPECT_EQ(list.SetViewMode(2), 0);
    EXPECT_EQ(list.GetViewMode(), 1);
    EXPECT_EQ(list.SetViewMode(0), 1);
    const std::u16string missing = u"C:\\TolvanTest\\Skin\\none.png";
    for (auto set :
         {+[](CxSkinListCtrl&l, const std::u16string&p) { l.SetSelectedRowImage(p); },
          +[](CxSkinListCtrl&l, const std::u16string&p) { l.SetHoverTileImage(p); },
          +[](CxSkinListCtrl&l, const std::u16string&p) { l.SetColumnHeaderImage(0, 1, p); }}) {
        try {
            set(list, missing);
            ADD_FAILURE() << "no exception";
        } catch (CxSkinControlsException* e) {
            EXPECT_NE(e->message.find(missing), std::u16string::npos);
            delete e;
        }
    }
    plat::SetDebugOutputHook(nullptr);
    // Each refusal and correction said why.
    EXPECT_GE(traces.size(), 7u);
}

TEST(MultiColumnList, TenVisibleColumnsFillTheHeaderAndEachCellAsksItsColumn) {
    ListPage p(2);
    p.list->SetColumnCount(10);
    for (int c = 0; c < 10; ++c)
        p.list->SetColumn(c, 1, 30 + c, u"C" + std::u16string(1, char16_t(u'0' + c)));
    p.source.imageAsks.clear();
    p.list->ResetRows();
    EXPECT_EQ(p.list->GetContentSize().cx, 30 * 10 + 45);
    EXPECT_EQ(p.list->GetLayout().at(0).cellImageRects.size(), 10u);
    int asked = 0;
    for (const auto& ask : p.source.imageAsks)
        asked |= 1 << ask.column;
    EXPECT_EQ(asked, 0x3FF);
    EXPECT_EQ(p.list->HitTest(POINT{30 * 9 + 36 + 5, 5}).column, 9);
}

TEST(MultiColumnList, HitTestsFindTheHeaderTheRowTheColumnAndThePicture) {
    Gdiplus::Bitmap icon(16, 16);
    ListPage p(12, 0, 1, SIZE{300, 200}, {u"A", u"A", u"A", u"B"});
    p.source.imageHook = [&](int, int column, int, int*) -> Gdiplus::Image* {
        return column == 0 ? &icon : nullptr;
    };
    p.list->ResetRows();
    // Grouped: A header 20..60, rows 0-2 at 60..120, B header 120..160, row 3 at 160..180, ...
    struct Case {
        const char* what;
        POINT at;  // list coordinates
        int row;
        int column;
        int onImage;
        bool header;
    };
    const Case cases[] = {
        {"header of column 0", {10, 5}, -1, 0, 0, true},
        {"header of column 3 past the hidden one", {200, 5}, -1, 3, 0, true},
        {"group header", {10, 30}, -1, 0, 0, false},
        {"row 0 on its picture", {5, 70}, 0, 0, 1, false},
        {"row 0 beside its picture", {40, 70}, 0, 0, 0, false},
        {"row 2 in column 1", {150, 110}, 2, 1, 0, false},
        {"row 3 after the second group header", {190, 170}, 3, 3, 0, false},
        {"past the columns", {260, 70}, -1, -1, 0, false},
    };
    for (const Case& c : cases) {
        const ListCtrlHit hit = p.list->HitTest(c.at);
        EXPECT_EQ(hit.row, c.row) << c.what;
        EXPECT_EQ(hit.column, c.column) << c.what;
        EXPECT_EQ(hit.onImage, c.onImage) << c.what;
        EXPECT_EQ(hit.header, c.header) << c.what;
    }
}

TEST(MultiColumnList, AClickSelectsShiftSelectsARangeAndCtrlToggles) {
    ListPage p(8);
    p.Click(p.Row(2));
    EXPECT_EQ(p.list->GetSelection(), std::vector<int>{2});
    EXPECT_EQ(p.Events(), std::vector<std::string>{"sel 2 col 0 img 0"});
    // Ctrl: rows 7 then 3 join the selection; Ctrl on 2 again takes it out.
    p.page.Key(VK_CONTROL);
    for (int row : {7, 3, 2})
        p.Click(p.Row(row, 120));
    EXPECT_EQ(p.list->GetSelection(), (std::vector<int>{7, 3}));
    EXPECT_EQ(p.Events().back(), "sel 3,7 col 1 img 0");
    // Shift after 7 then 3: 3 and everything to the new row, with 3 kept last.
    p.page.Key(VK_SHIFT);
    p.Click(p.Row(6));
    EXPECT_EQ(p.list->GetSelection(), (std::vector<int>{4, 5, 6, 3}));
    EXPECT_EQ(p.Events().back(), "sel 3,4,5,6 col 0 img 0");
    p.Click(p.Row(1));
    EXPECT_EQ(p.list->GetSelection(), (std::vector<int>{1, 2, 3}));
    // The modes stay until the list loses the focus.
    EXPECT_EQ(p.list->GetSelectMode(), 1);
    p.page.dialog->SetFocusLayer(nullptr);
    EXPECT_EQ(p.list->GetSelectMode(), 2);
    // A plain press on a selected row keeps the others until the release.
    p.page.Press(p.Row(2).x, p.Row(2).y);
    EXPECT_EQ(p.list->GetSelection(), (std::vector<int>{1, 3, 2}));
    p.page.Release(p.Row(2).x, p.Row(2).y);
    EXPECT_EQ(p.list->GetSelection(), std::vector<int>{2});
    // A click below the rows selects none.
    p.Click(POINT{kLeft + 50, kTop + 190});
    EXPECT_EQ(p.list->GetSelection(), std::vector<int>{-1});
    EXPECT_EQ(p.Events().back(), "sel -1 col -1 img 0");
    EXPECT_EQ(p.list->OnModifierKeyDown(VK_SHIFT), 1);
    EXPECT_EQ(p.list->GetSelectMode(), 1);
    EXPECT_EQ(p.list->OnModifierKeyUp(), 1);
    EXPECT_EQ(p.list->GetSelectMode(), 2);
}

TEST(MultiColumnList, RightAndDoubleClicksReportTheirRowsAndCellPictures) {
    Gdiplus::Bitmap icon(16, 16);
    ListPage p(6);
    p.source.imageHook = [&](int, int column, int, int*) -> Gdiplus::Image* {
        return column == 1 ? &icon : nullptr;
    };
    p.list->ResetRows();
    p.Click(p.Row(1));
    p.page.Key(VK_CONTROL);
    p.Click(p.Row(4));
    p.Events().clear();
    // Right button on a selected row keeps the selection; on another takes just it.
    const POINT onPicture = {kLeft + 100 + 4, p.Row(4).y};
    for (POINT at : {onPicture, p.Row(3)}) {
        plat::InjectMouseMove(p.page.Screen(at.x, at.y));
        plat::InjectMouseButton(1, true, p.page.Screen(at.x, at.y));
        plat::InjectMouseButton(1, false, p.page.Screen(at.x, at.y));
        skin_test::Pump();
    }
    EXPECT_EQ(p.Events(),
              (std::vector<std::string>{"right 1,4 col 1 img 1", "right 3 col 0 img 0"}));
    p.Events().clear();
    p.page.DoubleClick(p.Row(5).x, p.Row(5).y);
    ASSERT_FALSE(p.Events().empty());
    EXPECT_NE(std::find(p.Events().begin(), p.Events().end(), "double 5 col 0 img 0"),
              p.Events().end());
    EXPECT_EQ(p.list->GetSelection(), std::vector<int>{5});
}

TEST(MultiColumnList, ThePressedHeaderShowsAndReleasesAndTheHoveredOneShows) {
    ListPage p(3);
    for (int c = 0; c < 4; ++c)
        p.list->SetColumnHeaderImage(c, 0,
                                     skin_test::SolidPng("head_normal.png", 8, 8, kHeaderNormal));
    p.list->SetColumnHeaderImage(0, 1, skin_test::SolidPng("head_down.png", 8, 8, kHeaderPressed));
    p.list->SetColumnHeaderImage(0, 2, skin_test::SolidPng("head_over.png", 8, 8, kHeaderOver));
    p.Repaint();
    const POINT title = {kLeft + 4, kTop + 3};
    EXPECT_EQ(p.page.Pixel(title.x, title.y), kHeaderNormal);
    p.page.MoveTo(title.x, title.y);
    EXPECT_EQ(p.list->GetColumn(0)->state, 2);
    EXPECT_EQ(p.page.Pixel(title.x, title.y), kHeaderOver);
    p.page.Press(title.x, title.y);
    EXPECT_EQ(p.list->GetColumn(0)->state, 1);
    EXPECT_EQ(p.page.Pixel(title.x, title.y), kHeaderPressed);
    p.page.Release(title.x, title.y);
    EXPECT_EQ(p.list->GetColumn(0)->state, 0);
    // The header selects nothing; the release reports the column.
    EXPECT_EQ(p.Events(), std::vector<std::string>{"sel -1 col 0 img 0"});
    // Past the last column the last column's resting picture fills the row.
    EXPECT_EQ(p.page.Pixel(kLeft + 280, kTop + 3), kHeaderNormal);
    p.page.MoveTo(title.x, title.y);
    p.page.MoveTo(350, 250);
    EXPECT_EQ(p.list->GetColumn(0)->state, 0);
    EXPECT_EQ(p.list->GetHoverColumn(), -1);
}

TEST(MultiColumnList, HoverAndSelectionShowTheirRowPictures) {
    ListPage p(6);
    p.list->SetSelectedRowImage(skin_test::SolidPng("row_selected.png", 8, 8, kSelected));
    p.list->SetHoverRowImage(skin_test::SolidPng("row_hover.png", 8, 8, kHover));
    p.Repaint();
    // Past the columns, so that no text lies there; the rows are as wide as the list area.
    const int x = kLeft + 270;
    EXPECT_EQ(p.page.Pixel(x, p.Row(1).y), kBack);
    p.page.MoveTo(p.Row(1).x, p.Row(1).y);
    EXPECT_EQ(p.list->GetHoverRow(), 1);
    EXPECT_EQ(p.page.Pixel(x, p.Row(1).y), kHover);
    p.Click(p.Row(3));
    EXPECT_EQ(p.page.Pixel(x, p.Row(3).y), kSelected);
    EXPECT_EQ(p.page.Pixel(x, p.Row(1).y), kBack);
    // Leaving the list forgets the hover.
    p.page.MoveTo(380, 280);
    EXPECT_EQ(p.list->GetHoverRow(), -1);
    EXPECT_EQ(p.page.Pixel(x, p.Row(3).y), kSelected);
    // The text of each cell is drawn in the source's colour: dark pixels over the background.
    p.source.rows[0].color = 0xFFFFFFFF;
    p.list->ResetRows();
    int light = 0;
    for (int dx = 2; dx < 60; ++dx) {
        const uint32_t pixel = p.page.Pixel(kLeft + dx, p.Row(0).y);
        light += (pixel & 0xFF) > 0xC0 && ((pixel >> 8) & 0xFF) > 0xC0;
    }
    EXPECT_GT(light, 0);
}

TEST(MultiColumnList, ColumnsWidenAndNarrowAtTheirHeaderEdgeButNotBelowEighteen) {
    ListPage p(3);
    const int edge = kLeft + 100;  // right edge of column 0
    p.page.MoveTo(edge + 1, kTop + 5);
    EXPECT_TRUE(p.list->IsResizeArmed());
    p.page.MoveTo(edge + 10, kTop + 5);
    EXPECT_FALSE(p.list->IsResizeArmed());
    p.page.MoveTo(edge - 2, kTop + 5);
    ASSERT_TRUE(p.list->IsResizeArmed());
    p.page.Press(edge - 2, kTop + 5);
    EXPECT_TRUE(p.list->IsResizing());
    p.page.MoveTo(edge + 28, kTop + 5);
    EXPECT_EQ(p.list->GetColumn(0)->width, 130);
    EXPECT_EQ(p.list->GetContentSize().cx, 270);
    EXPECT_EQ(p.list->GetLayout().at(0).rect.right, 270);
    EXPECT_EQ(p.list->HitTest(POINT{125, 30}).column, 0);
    p.page.MoveTo(kLeft + 2, kTop + 5);
    EXPECT_EQ(p.list->GetColumn(0)->width, CxSkinListCtrl::kMinColumnWidth);
    p.page.Release(kLeft + 2, kTop + 5);
    EXPECT_FALSE(p.list->IsResizing());
    // A resize selects nothing and reports nothing.
    EXPECT_TRUE(p.Events().empty()) << p.Events().front();
    EXPECT_EQ(p.list->GetColumn(1)->width, 80);
}

TEST(MultiColumnList, RowsAreDrawnOverTheBackgroundSavedUnderTheList) {
    ListPage p(2);
    // What lay under the list when the host saved it: a red page.
    HDC memory = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(memory, 400, 300);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT all = {0, 0, 400, 300};
    FillRect(memory, &all, red);
    {
        CDC dc;
        dc.Attach(memory);
        EXPECT_EQ(p.list->SaveBackground(&dc), 1);
        dc.Detach();
    }
    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteObject(red);
    DeleteDC(memory);
    p.list->SetSelectedRowImage(skin_test::SolidPng("row_selected.png", 8, 8, kSelected));
    p.Click(p.Row(1));
    p.Repaint();
    // Not the list's own colour: what was saved, with the selected row over it.
    EXPECT_EQ(p.page.Pixel(kLeft + 270, p.Row(0).y), 0xFFFF0000u);
    EXPECT_EQ(p.page.Pixel(kLeft + 270, p.Row(1).y), kSelected);
    EXPECT_EQ(p.page.Pixel(kLeft + 270, kTop + 150), 0xFFFF0000u);
}

TEST(MultiColumnList, DraggedRowsFollowTheInsertionLineAndDropBeforeTheRowUnderIt) {
    ListPage p(8);
    // Row 1 pressed, then row 2 added with Ctrl, then a plain press on row 2 starts the drag
    // of both.
    p.Click(p.Row(1));
    p.page.Key(VK_CONTROL);
    p.Click(p.Row(2));
    p.page.dialog->SetFocusLayer(nullptr);
    p.Events().clear();
    const POINT from = p.Row(2);
    p.page.Press(from.x, from.y);
    // Two pixels are not a drag.
    p.page.MoveTo(from.x, from.y + 2);
    EXPECT_FALSE(p.list->IsDragging());
    EXPECT_TRUE(p.list->IsDragArmed());
    // Into the lower half of row 5: the rows go after it.
    p.page.MoveTo(from.x, p.Row(5).y + 6);
    ASSERT_TRUE(p.list->IsDragging());
    EXPECT_EQ(p.list->GetDropIndex(), 6);
    CxSkinStatic2* line = p.list->GetInsertionLine();
    ASSERT_NE(line, nullptr);
    RECT at;
    line->GetRect(&at);
    EXPECT_EQ(at.top, kRowHeight + 6 * kRowHeight);
    EXPECT_EQ(at.bottom - at.top, 2);
    EXPECT_EQ(at.right - at.left, 300);
    // Filled with antialiasing from its top edge: its middle row is solid black.
    EXPECT_EQ(p.page.Pixel(kLeft + 270, kTop + at.top + 1), 0xFF000000u);
    // The upper half of row 4: before it.
    p.page.MoveTo(from.x, p.Row(4).y - 6);
    EXPECT_EQ(p.list->GetDropIndex(), 4);
    line->GetRect(&at);
    EXPECT_EQ(at.top, kRowHeight + 4 * kRowHeight);
    // Below the last row: after it.
    p.page.MoveTo(from.x, kTop + 190);
    EXPECT_EQ(p.list->GetDropIndex(), 8);
    EXPECT_GT(p.source.dragQueries, 0);
    // A source that answers the drag query gets the keyboard back to the list; one that does
    // not leaves it where it is.
    p.page.dialog->SetFocusLayer(nullptr);
    p.page.MoveTo(from.x, kTop + 185);
    EXPECT_EQ(p.page.dialog->GetFocusLayer(), nullptr);
    p.source.dragAnswer = 1;
    p.page.MoveTo(from.x, kTop + 188);
    EXPECT_EQ(p.page.dialog->GetFocusLayer(), p.list);
    EXPECT_EQ(p.page.dialog->GetCaptureLayer(), p.list);
    p.page.MoveTo(from.x, p.Row(5).y + 6);
    p.page.Release(from.x, p.Row(5).y + 6);
    EXPECT_EQ(p.Events(), std::vector<std::string>{"rows 1,2 at 6"});
    EXPECT_EQ(p.source.dragEnds, 1);
    EXPECT_FALSE(line->visible);
    EXPECT_FALSE(p.list->IsDragging());
    // A later move over the rows shows no line: the drag is over.
    p.page.MoveTo(from.x, p.Row(3).y);
    EXPECT_FALSE(line->visible);
    EXPECT_NE(p.page.Pixel(kLeft + 270, kTop + at.top + 1), 0xFF000000u);
}

TEST(MultiColumnList, ADragLetGoOutsideOrInAGroupedListDropsNothing) {
    {
        ListPage p(8);
        p.page.Press(p.Row(1).x, p.Row(1).y);
        p.page.MoveTo(p.Row(1).x, p.Row(4).y);
        ASSERT_TRUE(p.list->IsDragging());
        // Off the list and let go there: the line goes, nothing is dropped or selected.
        p.page.MoveTo(350, 250);
        EXPECT_FALSE(p.list->GetInsertionLine()->visible);
        p.page.Release(350, 250);
        EXPECT_TRUE(p.Events().empty()) << p.Events().front();
        EXPECT_EQ(p.source.dragEnds, 1);
    }
    {
        ListPage p(8, 0, 1, SIZE{300, 200}, {u"A", u"B"});
        p.list->SetDragCursors(::LoadCursorW(nullptr, IDC_NO), nullptr);
        const POINT row = {kLeft + 50, kTop + 20 + 40 + 10};
        ASSERT_EQ(p.list->HitTest(POINT{row.x - kLeft, row.y - kTop}).row, 0);
        p.page.Press(row.x, row.y);
        p.page.MoveTo(row.x, row.y + 60);
        EXPECT_FALSE(p.list->IsDragging());
        EXPECT_EQ(p.list->GetInsertionLine(), nullptr);
        p.page.Release(row.x, row.y + 60);
        EXPECT_EQ(p.Events().size(), 1u);
        EXPECT_EQ(p.Events().back().rfind("sel ", 0), 0u);
    }
}

TEST(MultiColumnList, DataDraggedInFromOutsideIsReportedWhereItIsLetGo) {
    ListPage p(8);
    p.list->SetDroppedData({u"a.wav", u"b.wav"});
    p.page.Press(p.Row(0).x, p.Row(0).y);
    p.page.MoveTo(p.Row(0).x, p.Row(3).y - 6);
    p.page.Release(p.Row(0).x, p.Row(3).y - 6);
    EXPECT_EQ(p.Events(), std::vector<std::string>{"data a.wav|b.wav at 3"});
    // A drag that is not enabled stays a click.
    p.Events().clear();
    p.list->SetDragEnabled(0);
    p.page.Press(p.Row(0).x, p.Row(0).y);
    p.page.MoveTo(p.Row(0).x, p.Row(3).y);
    EXPECT_FALSE(p.list->IsDragging());
    p.page.Release(p.Row(0).x, p.Row(3).y);
    EXPECT_EQ(p.Events(), std::vector<std::string>{"sel 3 col 0 img 0"});
}

// A list with pictures for its scroll parts: 12-pixel bars, 12 x 10 arrows.
void ScrollParts(CxSkinListCtrl* l) {
    l->SetScrollImage(CxSkinListCtrl::kVerticalBarBackground,
                      skin_test::SolidPng("bar_v.png", 12, 8, 0xFF383838));
    l->SetScrollImage(CxSkinListCtrl::kHorizontalBarBackground,
                      skin_test::SolidPng("bar_h.png", 8, 12, 0xFF383838));
    l->SetScrollImage(CxSkinListCtrl::kBarThumb,
                      skin_test::SolidPng("bar_thumb.png", 12, 12, 0xFFB0B0B0));
    for (int part = CxSkinListCtrl::kHorizontalUpArrow; part <= CxSkinListCtrl::kVerticalDownArrow;
         ++part)
        l->SetScrollImage(part, skin_test::SolidPng("arrow.png", 12, 10, 0xFFC03030));
}

TEST(MultiColumnList, WheelArrowsAndBarsScrollTheRowsWithinTheirRange) {
    ListPage p(30);
    ScrollParts(p.list);
    p.Repaint();
    // 30 rows of 20 under a 20-pixel header: 620 high in a 200-pixel list.
    CxSkinSlider* bar = p.list->GetBar(true);
    ASSERT_TRUE(bar->created && bar->visible);
    EXPECT_FALSE(p.list->GetBar(false)->created && p.list->GetBar(false)->visible);
    EXPECT_EQ(p.list->GetListArea().right, 300 - 12);
    EXPECT_EQ(bar->GetMax(), 620 - 200);
    // A wheel notch towards the user scrolls 40 pixels down; one away, back up.
    p.page.Wheel(p.Row(2).x, p.Row(2).y, -120);
    EXPECT_EQ(p.list->GetScrollOffset().y, 40);
    EXPECT_EQ(bar->GetPos(), 420 - 40);
    // Row 2 is now where row 0 was.
    EXPECT_EQ(p.list->HitTest(POINT{50, p.Row(0).y - kTop}).row, 2);
    p.page.Wheel(p.Row(2).x, p.Row(2).y, 120);
    EXPECT_EQ(p.list->GetScrollOffset().y, 0);
    // The scroll parts follow the pointer: the part under it is hovered, and none once the
    // pointer is back over the rows.
    CxSkinRepeatButton* up = p.list->GetArrow(CxSkinListCtrl::kVerticalUpArrow);
    p.page.MoveTo(kLeft + 294, kTop + 4);
    EXPECT_TRUE(up->hovered);
    EXPECT_FALSE(bar->hovered);
    p.page.MoveTo(kLeft + 294, kTop + 100);
    EXPECT_FALSE(up->hovered);
    EXPECT_TRUE(bar->hovered);
    p.page.MoveTo(p.Row(2).x, p.Row(2).y);
    EXPECT_FALSE(bar->hovered);
    // A click on the down arrow scrolls 50; the bar's report moves the view; the end holds.
    p.page.Click(kLeft + 294, kTop + 195);
    EXPECT_EQ(p.list->GetScrollOffset().y, 50);
    p.list->OnSliderPosChanged(u"ListCtrl_VScroll", 20, 1);
    EXPECT_EQ(p.list->GetScrollOffset().y, 400);
    for (int i = 0; i < 3; ++i)
        p.list->OnButtonClick(u"ListCtrl_Button_VScroll_Down");
    EXPECT_EQ(p.list->GetScrollOffset().y, 420);
    // The press on the arrow had the list draw from its content cache; back over the rows it
    // draws them again. The last row is drawn and hit at the bottom of the list.
    EXPECT_TRUE(p.list->IsUsingCache());
    p.page.MoveTo(p.Row(2).x, p.Row(2).y);
    p.Repaint();
    const ListCtrlHit last = p.list->HitTest(POINT{50, 190});
    EXPECT_EQ(last.row, 29);
    EXPECT_EQ(p.list->GetPaintedRows().back().index, 29);
    // The wheel over the list is the list's: it answers that it took it.
    EXPECT_EQ(p.list->OnMouseWheel(0, 120, p.page.Screen(p.Row(2).x, p.Row(2).y)), 1);
    // Columns wider than the list bring the horizontal bar.
    p.list->SetColumn(1, 1, 400, u"Kind");
    p.Repaint();
    ASSERT_TRUE(p.list->GetBar(false)->visible);
    p.list->OnButtonClick(u"ListCtrl_Button_HScroll_Down");
    EXPECT_EQ(p.list->GetScrollOffset().x, 50);
    EXPECT_EQ(p.list->HitTest(POINT{60, 5}).column, 1);
}

TEST(MultiColumnList, AScrollDragDrawsFromTheContentCacheWhichFollowsTheRows) {
    Gdiplus::Bitmap red(16, 16), blue(16, 16);
    {
        Gdiplus::Graphics g(&red);
        g.Clear(Gdiplus::Color(0xFFE02020));
        Gdiplus::Graphics h(&blue);
        h.Clear(Gdiplus::Color(0xFF2020E0));
    }
    ListPage p(30);
    Gdiplus::Bitmap* picture = &red;
    p.source.imageHook = [&](int row, int column, int, int*) -> Gdiplus::Image* {
        return row == 12 && column == 0 ? picture : nullptr;
    };
    ScrollParts(p.list);
    p.list->ResetRows();
    // A press on the bar: the list draws from a picture of its whole content until the mouse
    // comes back over the rows.
    RECT bar;
    p.list->GetBar(true)->GetRect(&bar);
    const POINT onBar = {kLeft + bar.left + 6, kTop + bar.bottom - 4};
    p.page.Press(onBar.x, onBar.y);
    EXPECT_TRUE(p.list->IsUsingCache());
    p.page.Release(onBar.x, onBar.y);
    p.list->SetScrollOffset(200, true);
    ASSERT_NE(p.list->GetCacheDC(), nullptr);
    EXPECT_FALSE(p.list->IsCacheDirty());
    // Row 12 lies at content y 260, list y 60 after 200 of scroll.
    const POINT icon = {kLeft + 4, kTop + 60 + 8};
    EXPECT_EQ(p.page.Pixel(icon.x, icon.y), 0xFFE02020u);
    // The rows change under the cached picture: it is drawn again.
    picture = &blue;
    p.list->ResetRows();
    EXPECT_TRUE(p.list->IsUsingCache());
    EXPECT_EQ(p.page.Pixel(icon.x, icon.y), 0xFF2020E0u);
    // So do more rows.
    p.source.rows = Rows(40);
    p.Repaint();
    EXPECT_EQ(p.list->GetBar(true)->GetMax(), 820 - 200);
    p.list->SetScrollOffset(200, true);
    EXPECT_EQ(p.page.Pixel(icon.x, icon.y), 0xFF2020E0u);
    // Back over the rows: drawn directly again.
    p.page.MoveTo(p.Row(1).x, p.Row(1).y);
    EXPECT_FALSE(p.list->IsUsingCache());
    p.Repaint();
    EXPECT_EQ(p.page.Pixel(icon.x, icon.y), 0xFF2020E0u);
    // A layout of a hundred records or more never uses the cache.
    p.source.rows = Rows(120);
    p.Repaint();
    p.page.Press(onBar.x, onBar.y);
    EXPECT_FALSE(p.list->IsUsingCache());
    p.page.Release(onBar.x, onBar.y);
}

TEST(MultiColumnList, TheSourceHearsEachPaintAndWhetherOnlyTheViewMoved) {
    ListPage p(30);
    ScrollParts(p.list);
    p.Repaint();
    EXPECT_EQ(p.source.beginPaints, p.source.endPaints);
    EXPECT_GT(p.source.beginPaints, 0);
    p.list->ResetRows();
    EXPECT_EQ(p.source.lastQuick, 0);
    p.list->SetScrollOffset(40, true);
    EXPECT_EQ(p.source.lastQuick, 1);
    p.source.rows.pop_back();
    p.Repaint();
    EXPECT_EQ(p.source.lastQuick, 0);
    EXPECT_EQ(p.list->GetLayout().size(), 29u);
}

TEST(MultiColumnList, TilesShowTheirPictureTextAndSelection) {
    Gdiplus::Bitmap green(40, 30);
    {
        Gdiplus::Graphics g(&green);
        g.Clear(Gdiplus::Color(0xFF20C040));
    }
    ListPage p(3, 1, 1, SIZE{400, 300}, {u"Music"});
    p.source.imageHook = [&](int, int column, int, int*) -> Gdiplus::Image* {
        return column == 0 ? &green : nullptr;
    };
    p.list->SetSelectedTileImage(skin_test::SolidPng("tile_selected.png", 8, 8, kSelected));
    p.list->ResetRows();
    // Tile 0 at (0, 40): its picture in the middle 125 x 125 box, at its own size.
    const POINT box = {kLeft + 20, kTop + 40 + 20};
    EXPECT_EQ(p.page.Pixel(box.x + 5, box.y + 5), 0xFF20C040u);
    EXPECT_EQ(p.page.Pixel(box.x + 45, box.y + 5), kBack);
    p.Click(POINT{box.x + 100, box.y + 5});
    EXPECT_EQ(p.list->GetSelection(), std::vector<int>{0});
    EXPECT_EQ(p.Events(), std::vector<std::string>{"sel 0 col -1 img 0"});
    EXPECT_EQ(p.page.Pixel(box.x + 100, box.y + 5), kSelected);
    EXPECT_EQ(p.page.Pixel(box.x + 5, box.y + 5), 0xFF20C040u);
    // The group bar runs under the group text, from the bar's first colour.
    const ARGB bar = p.page.Pixel(kLeft + 1, kTop + 40 - 8);
    EXPECT_NE(bar, kBack);
}

TEST(MultiColumnList, ASourceThatGivesNothingTooMuchOrCallsBackLeavesTheListWhole) {
    {
        // No source: the background, no rows, nothing raised.
        ListListenerDouble sink;
        ControlPage page;
        auto* list = page.Add<CxSkinListCtrl>(u"List", RECT{10, 10, 310, 210},
                                              [&](CxSkinListCtrl* l) { l->SetEventSink(&sink); });
        page.dialog->CLayerWnd::Invalidate(1);
        EXPECT_EQ(page.Pixel(100, 100), 0xFFFFFFFFu);
        page.Click(100, 100);
        EXPECT_EQ(list->GetSelection(), std::vector<int>{-1});
        EXPECT_TRUE(list->GetLayout().empty());
        EXPECT_TRUE(sink.events.empty()) << sink.events.front();
    }
    {
        // Nothing at all: a negative count, no texts, no pictures.
        ListPage p(0);
        p.source.claimedRows = -5;
        p.list->ResetRows();
        EXPECT_TRUE(p.list->GetLayout().empty());
        p.Click(p.Row(0));
        EXPECT_EQ(p.Events(), std::vector<std::string>{"sel -1 col -1 img 0"});
    }
    {
        // Far more rows than it can have: held to the list's limit, and every question asked is
        // answered without a row the list made up beyond it.
        ListPage p(3);
        p.source.claimedRows = 50'000'000;
        p.list->SetColumnCount(1);
        p.source.rowsAsked.clear();
        p.list->ResetRows();
        EXPECT_EQ(p.list->GetLayout().size(), size_t(CxSkinListCtrl::kMaxRows));
        for (int row : p.source.rowsAsked)
            ASSERT_TRUE(row >= 0 && row < CxSkinListCtrl::kMaxRows) << row;
        // Only the rows in view are drawn.
        EXPECT_LT(p.source.cellTextAsks, 100);
        p.Click(p.Row(3));
        EXPECT_EQ(p.list->GetSelection(), std::vector<int>{3});
    }
    {
        // A text far too long, and a source that asks for a redraw while it is painted.
        ListPage p(4);
        p.source.rows[1].cells[0] = std::u16string(200000, u'x');
        int nested = 0;
        p.source.duringCellText = [&] {
            ++nested;
            p.list->ResetRows();
            p.list->Redraw(1);
        };
        p.Repaint();
        EXPECT_GT(nested, 0);
        EXPECT_EQ(p.source.beginPaints, p.source.endPaints);
        EXPECT_EQ(p.list->GetLayout().size(), 4u);
        p.source.duringCellText = nullptr;
    }
    {
        // The source goes: the rows go with it.
        ListPage p(4);
        p.list->SetDataSource(nullptr, 0);
        EXPECT_TRUE(p.list->GetLayout().empty());
        p.Click(p.Row(1));
        EXPECT_EQ(p.list->GetSelection(), std::vector<int>{-1});
        EXPECT_TRUE(p.Events().empty()) << p.Events().front();
    }
}

}  // namespace
