// A skinned dialog holding one of each windowless control: push buttons (one disabled), a check
// box, two radio buttons of one group, a repeat button, a slider, a scroll bar, a static image,
// a static text, a text box, a panel with a shape inside, a gradient shape, a combo box, a list
// box that scrolls, a tab strip, a virtual speaker room and two multi-column lists (one of tiles,
// one a report under its header, both grouped and scrolling), and beside it a menu with a
// submenu that opens on request (these last when asked for; without them it is the narrow
// dialog of the benchmarks). It is built in code the way the markup layer builds one (setters,
// SetParent, Create), from plain-coloured images it writes itself, so the tests and benchmarks
// that use it need no skin files; the lists' rows come from a data source of the tests' own, as
// a page would attach one. Every state image has its own colour, so a pixel tells the state.
//
//   +--------------------------------------------------------------------------------------------+
//   | [Play ] [Off  ] [Up ]  [logo]          |#|  [Rock      v]   ( room: speakers )         |
//   | [x Loud] (A) (B)       Tolvan KD240    |#|  +- list ----+   (  round the head )        |
//   | ====o======== slider                   | |  | Bass     |#|                              |
//   | [ text box          ]                  | |  +----------+ |                              |
//   | +- panel ----------+  /\ gradient      | |  [Tab1][Tab2][Tab3]                          |
//   | +- tiles ------------------------+ |^|   +- report: Profile | Effect | Level --+ |^|       |
//   | | Music ======================== |#|   | Music =============================== |#|       |
//   | | [####]  [####]                 | |   | [] Rock     Surround 7.1   -6 dB      | |       |
//   | |  Rock    Jazz                  |v|   | [] Jazz     ...                       |v|       |
//   +--------------------------------------------------------------------------------------------+
#pragma once

#include <memory>
#include <string>
#include <tuple>

#include "panel/skin/list_ctrl.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_check_box.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_image_cache.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_scrollbar.h"
#include "panel/skin/skin_shape.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_tab.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/virtual_speaker.h"
#include "panel/testing/list_ctrl_doubles.h"
#include "panel/testing/skin_test_support.h"

namespace skin_gallery {

// The colours of the images; a sampled pixel names the state it shows.
namespace colour {
// Each value is alpha, red, green, blue from the top byte down, and alpha is 0xFF throughout, so
// an image made from one is opaque. Some values serve two controls: kThumb equals kListText and
// kTileSelected equals kRowSelected. A sampled pixel therefore tells a state only together with
// the place it was taken from.
constexpr ARGB kBackground = 0xFF283040;
constexpr ARGB kButtonNormal = 0xFFC03030;
constexpr ARGB kButtonOver = 0xFF30C030;
constexpr ARGB kButtonDown = 0xFF3030C0;
constexpr ARGB kButtonDisabled = 0xFF909090;
constexpr ARGB kUnchecked = 0xFF606060;
constexpr ARGB kChecked = 0xFFE0A020;
constexpr ARGB kBar = 0xFF505050;
constexpr ARGB kFill = 0xFF2080F0;
constexpr ARGB kThumb = 0xFFF0F0F0;
constexpr ARGB kThumbOver = 0xFFFFD040;
constexpr ARGB kThumbDown = 0xFFFF8020;
constexpr ARGB kScrollBack = 0xFF383838;
constexpr ARGB kScrollThumb = 0xFFB0B0B0;
constexpr ARGB kScrollThumbOver = 0xFFD0D0D0;
constexpr ARGB kScrollThumbDown = 0xFF808080;
constexpr ARGB kLogo = 0xFF20C0A0;
constexpr ARGB kTextBox = 0xFFFFFFFF;
constexpr ARGB kPanel = 0xFF404858;
constexpr ARGB kEllipse = 0xFFE04080;
constexpr ARGB kComboBack = 0xFFF0E8D0;
constexpr ARGB kListBack = 0xFF203828;
constexpr ARGB kListSelected = 0xFF60A0E0;
constexpr ARGB kListText = 0xFFF0F0F0;
constexpr ARGB kTabOff = 0xFF505868;
constexpr ARGB kTabOn = 0xFFE0B040;
constexpr ARGB kRoom = 0xFF182030;
constexpr ARGB kSpeaker = 0xFF40C0F0;
constexpr ARGB kHead = 0xFFC0C0C0;
constexpr ARGB kMenuBack = 0xFFFFFFF0;
constexpr ARGB kTilesBack = 0xFFE8ECF0;
constexpr ARGB kReportBack = 0xFFF4F4F4;
constexpr ARGB kTileSelected = 0xFF9CC4F0;
constexpr ARGB kTileOver = 0xFFD4E2F2;
constexpr ARGB kRowSelected = 0xFF9CC4F0;
constexpr ARGB kRowOver = 0xFFDCE8F4;
constexpr ARGB kHeaderNormal = 0xFFD0D4D8;
constexpr ARGB kHeaderOver = 0xFFB8C8E0;
constexpr ARGB kHeaderDown = 0xFF90A8D0;
constexpr ARGB kWarning = 0xFFB02020;
}  // namespace colour

// Where each control sits in the dialog.
namespace place {
// Left, top, right and bottom, from which Add works out the size: kPlay is 80 wide and 30 high.
constexpr RECT kPlay = {20, 20, 100, 50};
constexpr RECT kOff = {110, 20, 190, 50};
constexpr RECT kRepeat = {200, 20, 260, 50};
constexpr RECT kCheck = {20, 60, 100, 90};
constexpr RECT kRadioA = {110, 60, 145, 90};
constexpr RECT kRadioB = {155, 60, 190, 90};
constexpr RECT kSlider = {20, 110, 240, 130};
// The 12 pixels of width match the width of the scroll bar's images in Build; change them
// together.
constexpr RECT kScroll = {390, 20, 402, 280};
// A point, not a rectangle, because Build gives the logo and the caption no size.
constexpr POINT kLogo = {280, 20};
constexpr POINT kCaption = {280, 64};
constexpr RECT kTextBox = {20, 145, 240, 171};
constexpr RECT kPanel = {20, 185, 240, 280};
constexpr RECT kEllipseInPanel = {10, 10, 72, 52};
constexpr RECT kTriangle = {260, 185, 370, 280};
constexpr RECT kCombo = {420, 20, 560, 44};
constexpr RECT kList = {420, 60, 560, 160};
// Holds three tab images 50 wide, placed 52 apart: the last ends at 2 * 52 + 50 = 154 of the 160
// available.
constexpr RECT kTabs = {420, 175, 580, 200};
constexpr RECT kRoom = {590, 20, 730, 160};
constexpr RECT kTiles = {20, 300, 380, 530};
constexpr RECT kReport = {400, 300, 730, 530};
// Without the lists, the room and the menu the dialog is 420 x 300.
constexpr int kNarrowWidth = 420;
// The room and the report end at 730, which leaves a margin of 20; a control placed further right
// needs a larger value here.
constexpr int kWidth = 750;
constexpr int kHeight = 300;
// The height with the lists: they begin at 300, where the narrow dialog ends, and reach down to
// 530.
constexpr int kFullHeight = 550;
}  // namespace place

// A PNG of one colour in the gallery's own skin folder; returns its Windows path.
inline std::u16string Image(const std::string& name, int width, int height, ARGB argb) {
    // A file is known by its name alone, so a second call with the same name writes over the
    // first. Two images of different size or colour need different names.
    return skin_support::SolidSkinPng(u"Gallery", name, width, height, argb);
}

// The rows of the two lists, as a page's data would give them: profiles in two groups, each
// with a picture (a tile's, or a report row's icon), its effect and its level. One row is bold,
// one in a warning colour.
struct GalleryRows {
    // FillGalleryLists hands the lists the addresses of these two members, so the object must stay
    // where it is for as long as a list may ask for rows.
    list_test::ListSourceDouble tiles;
    list_test::ListSourceDouble report;
};

// Appends to both sources without clearing them, so a second call on the same rows would give each
// list 14 rows instead of 7.
inline void FillGalleryRows(GalleryRows& rows) {
    struct Profile {
        const char16_t* group;
        const char16_t* name;
        const char16_t* effect;
        const char16_t* level;
        ARGB picture;
    };
    // The index in this table is the row's index in both lists and the number in its picture
    // files: Racing is row 3, with tile_3.png and icon_3.png. The rows of a group stand together,
    // three of Music and then four of Games.
    const Profile profiles[] = {
        {u"Music", u"Rock", u"Surround 7.1", u"-6 dB", 0xFFD04030},
        {u"Music", u"Jazz", u"Equaliser: Jazz", u"-9 dB", 0xFF3070C0},
        {u"Music", u"Classic", u"Room: Hall", u"-12 dB", 0xFF40A060},
        {u"Games", u"Racing", u"Virtual bass", u"-3 dB", 0xFFE0A020},
        {u"Games", u"Shooter", u"Footsteps", u"0 dB", 0xFF8040B0},
        {u"Games", u"Strategy", u"Stereo", u"-10 dB", 0xFF208080},
        {u"Games", u"Puzzle", u"Off", u"-15 dB", 0xFF707070},
    };
    int i = 0;
    for (const Profile& p : profiles) {
        const std::string id = std::to_string(i++);
        list_test::ListSourceDouble::Row row;
        row.group = p.group;
        // One cell for each of the report's four columns; the empty one belongs to the hidden
        // "File" column.
        row.cells = {p.name, p.effect, p.level, u""};
        // The string object makes this a comparison of the text; two plain pointers would be
        // compared by address.
        row.bold = p.name == std::u16string(u"Rock");
        row.color = p.name == std::u16string(u"Shooter") ? colour::kWarning : 0;
        // The copy gives both lists the same group, cells, weight and colour. The pictures are
        // what differs: 90 by 90 for a tile, 14 by 14 for a report row's icon.
        list_test::ListSourceDouble::Row tile = row;
        tile.images = {LoadSkinBitmap(Image("tile_" + id + ".png", 90, 90, p.picture), 1)};
        row.images = {LoadSkinBitmap(Image("icon_" + id + ".png", 14, 14, p.picture), 1)};
        rows.tiles.rows.push_back(tile);
        rows.report.rows.push_back(row);
    }
}

// What a page does with the gallery's two lists once they exist: their scroll parts' pictures,
// the tiles' pictures, the report's columns (a fourth one hidden) and headers, and the rows.
inline void FillGalleryLists(CxSkinListCtrl* tiles, CxSkinListCtrl* report, GalleryRows& rows) {
    using namespace colour;
    const std::u16string bar = Image("list_bar.png", 12, 8, kScrollBack);
    const std::u16string thumb = Image("list_thumb.png", 12, 16, kScrollThumb);
    const std::u16string arrow = Image("list_arrow.png", 12, 10, kButtonNormal);
    for (CxSkinListCtrl* list : {tiles, report}) {
        list->SetScrollImage(CxSkinListCtrl::kVerticalBarBackground, bar);
        list->SetScrollImage(CxSkinListCtrl::kHorizontalBarBackground, bar);
        list->SetScrollImage(CxSkinListCtrl::kBarThumb, thumb);
        // Gives the one arrow picture to each part number from the first arrow to the last, both
        // included. This relies on the arrows being numbered in a row; a part added between them
        // would get the arrow too.
        for (int part = CxSkinListCtrl::kHorizontalUpArrow;
             part <= CxSkinListCtrl::kVerticalDownArrow; ++part)
            list->SetScrollImage(part, arrow);
    }
    tiles->SetSelectedTileImage(Image("tile_selected.png", 8, 8, kTileSelected));
    tiles->SetHoverTileImage(Image("tile_over.png", 8, 8, kTileOver));
    // The tiles get no SetViewMode call and keep the mode the control starts with; the report
    // below is the one that is switched.
    tiles->SetDataSource(&rows.tiles, 1);

    report->SetViewMode(0);
    // The count comes before the columns, which are then addressed by index 0 to 3. The three
    // shown take 120 + 110 + 70 = 300 of the report's 330, so they fit beside a vertical bar 12
    // wide; the hidden fourth would add 80 and no longer fit.
    report->SetColumnCount(4);
    report->SetColumn(0, 1, 120, u"Profile");
    report->SetColumn(1, 1, 110, u"Effect");
    report->SetColumn(2, 1, 70, u"Level");
    report->SetColumn(3, 0, 80, u"File");
    // The position in this array is the state number passed to SetColumnHeaderImage below: 0
    // normal, 1 under the pointer, 2 pressed.
    const std::u16string headers[3] = {Image("header_normal.png", 8, 8, kHeaderNormal),
                                       Image("header_over.png", 8, 8, kHeaderOver),
                                       Image("header_down.png", 8, 8, kHeaderDown)};
    // The hidden fourth column gets its header images as well, so a test that shows it finds it
    // complete.
    for (int c = 0; c < 4; ++c) {
        for (int state = 0; state < 3; ++state)
            report->SetColumnHeaderImage(c, state, headers[state]);
    }
    report->SetSelectedRowImage(Image("row_selected.png", 8, 8, kRowSelected));
    report->SetHoverRowImage(Image("row_over.png", 8, 8, kRowOver));
    report->SetImageMargins(4, 0, 4, 0);
    // Attached last, when the columns and pictures are in place and the caller has already filled
    // the rows.
    report->SetDataSource(&rows.report, 2);
}

// The constructor does all the work: it creates the window, builds the controls and shows the
// result, so a test can use the public pointers at once. These pointers do not own the controls,
// which are made with new and handed to their parents; they must not be deleted through them or
// used after the dialog is gone.
class CGalleryDialog : public CxSkinDialog {
public:
    // With a handler the dialog is a page: its controls bind to it, and radio buttons find their
    // group below it. The dialog releases it.
    explicit CGalleryDialog(IHandler* handler = nullptr, bool withListsAndPopups = false)
        : CxSkinDialog(201, nullptr), full(withListsAndPopups) {
        modeless = 1;
        // Two creations with different jobs, told apart by the qualified names: the framework's
        // makes the window here, and the skin layer's follows below, once size, corners and
        // background are set.
        CDialog::Create(201, nullptr);
        width = full ? place::kWidth : place::kNarrowWidth;
        height = full ? place::kFullHeight : place::kHeight;
        cornerRadius = 10;
        SetBackgroundImage(Image("background.png", 8, 8, colour::kBackground));
        CxSkinDialog::Create();
        // Set before Build, so the controls are created under a dialog that already has its
        // handler.
        attachedHandler = handler;
        Build();
        // Shown after Build, so the window first appears with its controls in place.
        CWnd::ShowWindow(SW_SHOW);
        CLayerWnd::Invalidate(1);
    }
    ~CGalleryDialog() override {
        // The submenu goes first, while the menu it names as its parent still exists, and both go
        // before the window the menu was created for. In the narrow dialog both pointers are empty
        // and the resets do nothing.
        ownedSubmenu.reset();
        menu.reset();
        // The handle is null when the window has already been destroyed, and there is then nothing
        // to take down.
        if (m_hWnd)
            CDialog::DestroyWindow();
    }

    CxSkinButton2* play = nullptr;
    CxSkinButton2* off = nullptr;
    CxSkinRepeatButton* repeat = nullptr;
    CxSkinCheckbox* check = nullptr;
    CxSkinRadioButton* radioA = nullptr;
    CxSkinRadioButton* radioB = nullptr;
    CxSkinSlider* slider = nullptr;
    CxSkinScrollbar* scroll = nullptr;
    CxSkinStatic2* logo = nullptr;
    CxSkinStatic2* caption = nullptr;
    CxSkinTextBox* textBox = nullptr;
    CxSkinPanel* panel = nullptr;
    CxSkinShape* ellipse = nullptr;
    CxSkinShape* triangle = nullptr;
    // From here on the pointers, the menus' included, stay null unless the dialog was made with
    // lists and popups; code that works with both forms must check them.
    CxSkinComboBox* combo = nullptr;
    CxSkinListBox* list = nullptr;
    CxSkinTab* tabs = nullptr;
    CPanelVirtualSpeaker* room = nullptr;
    CxSkinListCtrl* tiles = nullptr;
    CxSkinListCtrl* report = nullptr;
    // Opened with TrackPopup; its "Effects" item has a submenu.
    std::unique_ptr<CxSkinMenu> menu;
    // The same object as ownedSubmenu, open to the tests without giving them ownership.
    CxSkinMenu* submenu = nullptr;

private:
    // Makes a control, names and places it and hangs it under its parent, or under the dialog when
    // parent is null. It does not call Create: the caller first sets images and text, then passes
    // the control to Made.
    template <class T>
    T* Add(const char16_t* name, RECT r, IxSkinObject* parent) {
        auto* control = new T;
        IxSkinCtrl* face = control;
        face->SetName(name);
        face->SetLeft(r.left);
        face->SetTop(r.top);
        // A rectangle without width leaves the size unset. The logo comes as {280, 20, 0, 0}; 0 is
        // not greater than 280, so just its position is taken.
        if (r.right > r.left) {
            face->SetWidth(r.right - r.left);
            face->SetHeight(r.bottom - r.top);
        }
        control->SetParent(parent != nullptr ? parent : static_cast<IxSkinObject*>(this));
        return control;
    }
    // The second half of Add: creates the control once its properties are set and returns the same
    // pointer, so making and assigning fit in one expression. The cast selects the interface's
    // Create even if T declares one with other parameters.
    template <class T>
    static T* Made(T* control) {
        static_cast<IxSkinObject*>(control)->Create();
        return control;
    }
    // White text for controls on dark or strongly coloured images. A control with a light
    // background, such as the text box, sets its own colour instead.
    static void Caption(CxSkinCtrl* control, const char16_t* text) {
        IxSkinCtrl* face = control;
        face->SetText(text);
        face->SetForeColor(0xFFFFFFFF);
        face->SetFontSize(13);
    }

    void Build() {
        using namespace colour;
        const std::u16string normal = Image("button_normal.png", 16, 16, kButtonNormal);
        const std::u16string over = Image("button_over.png", 16, 16, kButtonOver);
        const std::u16string down = Image("button_down.png", 16, 16, kButtonDown);
        const std::u16string disabled = Image("button_disabled.png", 16, 16, kButtonDisabled);
        const std::u16string unchecked = Image("unchecked.png", 16, 16, kUnchecked);
        const std::u16string checked = Image("checked.png", 16, 16, kChecked);
        // Finishes a button that Add has placed: skins and caption first, then Create.
        auto button = [&](CxSkinButton2* b, const char16_t* text) {
            b->SetNormalSkin(normal);
            b->SetOverSkin(over);
            b->SetDownSkin(down);
            b->SetDisabledSkin(disabled);
            Caption(b, text);
            return Made(b);
        };
        play = button(Add<CxSkinButton2>(u"BtnPlay", place::kPlay, nullptr), u"Play");
        off = button(Add<CxSkinButton2>(u"BtnOff", place::kOff, nullptr), u"Off");
        // Called on the finished button; it is what brings the disabled skin into view, which
        // "Play" has too but does not show.
        off->Enable(0, 0);
        // The function is called on the spot, so its setters have all run before Made creates the
        // control. The controls below are built in the same way.
        repeat = Made([&] {
            auto* r = Add<CxSkinRepeatButton>(u"RepUp", place::kRepeat, nullptr);
            r->SetNormalSkin(normal);
            r->SetOverSkin(over);
            r->SetDownSkin(down);
            Caption(r, u"Up");
            return r;
        }());
        // Serves the check box and the radio buttons alike. It returns the check box type, so the
        // radio loop casts back to the type it made itself.
        auto toggle = [&](CxSkinCheckbox* c, const char16_t* text) {
            c->SetUncheckNormalImage(unchecked);
            c->SetCheckNormalImage(checked);
            Caption(c, text);
            return Made(c);
        };
        check = toggle(Add<CxSkinCheckbox>(u"ChkLoud", place::kCheck, nullptr), u"Loud");
        // Each entry carries the address of the member to fill, so one loop body builds both
        // buttons and stores each in its own pointer.
        for (auto [slot, name, at, text] : {std::tuple{&radioA, u"RadA", place::kRadioA, u"A"},
                                            std::tuple{&radioB, u"RadB", place::kRadioB, u"B"}}) {
            auto* r = Add<CxSkinRadioButton>(name, at, nullptr);
            // The shared name is what joins A and B into one group; with different names they
            // would not be alternatives.
            r->SetGroupName(u"Mode");
            *slot = static_cast<CxSkinRadioButton*>(toggle(r, text));
        }
        // Done after the loop, when both members of the group exist, so the group starts with A
        // chosen.
        radioA->SetCheck(1, 0);

        slider = Made([&] {
            auto* s = Add<CxSkinSlider>(u"SliderVolume", place::kSlider, nullptr);
            s->SetBarImage(Image("slider_bar.png", 8, 6, kBar));
            s->SetBarColorImage(Image("slider_fill.png", 8, 6, kFill));
            s->SetThumbImage(Image("slider_thumb.png", 12, 20, kThumb));
            s->SetThumbOverImage(Image("slider_thumb_over.png", 12, 20, kThumbOver));
            s->SetThumbDownImage(Image("slider_thumb_down.png", 12, 20, kThumbDown));
            s->SetMin(0);
            s->SetMax(100);
            // Written straight to the field after the range is set. At 30 of 0 to 100 the bar has
            // both a filled and an unfilled part to sample.
            s->position = 30;
            return s;
        }());
        scroll = Made([&] {
            auto* s = Add<CxSkinScrollbar>(u"ListScroll", place::kScroll, nullptr);
            s->SetOrientation(0);
            s->SetBackgroundImage(Image("scroll_back.png", 12, 8, kScrollBack));
            s->SetThumbImage(Image("scroll_thumb.png", 12, 20, kScrollThumb));
            s->SetThumbOverImage(Image("scroll_thumb_over.png", 12, 20, kScrollThumbOver));
            s->SetThumbDownImage(Image("scroll_thumb_down.png", 12, 20, kScrollThumbDown));
            return s;
        }());
        scroll->SetRange(0, 4000);
        logo = Made([&] {
            auto* s =
                Add<CxSkinStatic2>(u"Logo", RECT{place::kLogo.x, place::kLogo.y, 0, 0}, nullptr);
            s->SetSkin(Image("logo.png", 48, 32, kLogo), 0);
            return s;
        }());
        caption = Made([&] {
            auto* s = Add<CxSkinStatic2>(u"Caption",
                                         RECT{place::kCaption.x, place::kCaption.y, 0, 0}, nullptr);
            Caption(s, u"Tolvan KD240");
            s->textLighting = 2;
            return s;
        }());
        textBox = Made([&] {
            auto* t = Add<CxSkinTextBox>(u"EditName", place::kTextBox, nullptr);
            t->SetBackgroundImage(Image("text_box.png", 8, 8, kTextBox));
            IxSkinCtrl* face = t;
            // Black, because the text box image is white and the captions' white would not be seen
            // on it.
            face->SetForeColor(0xFF000000);
            face->SetFontSize(14);
            face->SetTextHAlign(0);
            t->SetInputHintText(u"Name");
            return t;
        }());
        panel = Made([&] {
            auto* p = Add<CxSkinPanel>(u"Group", place::kPanel, nullptr);
            // The panel takes a loaded bitmap, where the buttons and the slider take a path.
            p->SetBackgroundBitmap(LoadSkinBitmap(Image("panel.png", 8, 8, kPanel), 1));
            return p;
        }());
        ellipse = Made([&] {
            // The parent is the panel, which must therefore be built first, and the place counts
            // from its corner: (10, 10) in the panel at (20, 185) is (30, 195) in the dialog.
            auto* s = Add<CxSkinShape>(u"Badge", place::kEllipseInPanel, panel);
            s->SetShapeType(1);
            s->SetColor(kEllipse);
            return s;
        }());
        triangle = Made([&] {
            auto* s = Add<CxSkinShape>(u"Arrow", place::kTriangle, nullptr);
            s->SetShapeType(2);
            s->SetFillMode(2);
            // The points are fractions of the shape, here the middle of its top edge to the middle
            // of its bottom edge. The colour thus changes with height alone, from yellow at the
            // top to red at the bottom.
            s->SetGradientStart(0.5, 0);
            s->SetGradientEnd(0.5, 1);
            s->AddGradientStop(0, 0xFFFFE040);
            s->AddGradientStop(1, 0xFFE03020);
            return s;
        }());
        // The narrow dialog is complete here. What both forms share must be built above this line.
        if (!full)
            return;
        BuildLists();
        BuildRoomAndMenu();
        BuildMultiColumnLists();
    }

    void BuildMultiColumnLists() {
        tiles = Made([&] {
            auto* l = Add<CxSkinListCtrl>(u"ListTiles", place::kTiles, nullptr);
            l->SetListBackColor(colour::kTilesBack);
            return l;
        }());
        report = Made([&] {
            auto* l = Add<CxSkinListCtrl>(u"ListReport", place::kReport, nullptr);
            l->SetListBackColor(colour::kReportBack);
            return l;
        }());
        // The rows are filled before the lists get their sources, so each list is attached to a
        // source that already holds all its rows.
        FillGalleryRows(rows);
        FillGalleryLists(tiles, report, rows);
    }

    void BuildLists() {
        using namespace colour;
        // FillGalleryLists writes these three files again under the same names. Size and colour
        // must stay the same in both places, or the later call would change the pictures this list
        // box was given.
        const std::u16string bar = Image("list_bar.png", 12, 8, kScrollBack);
        const std::u16string thumb = Image("list_thumb.png", 12, 16, kScrollThumb);
        const std::u16string arrow = Image("list_arrow.png", 12, 10, kButtonNormal);
        combo = Made([&] {
            auto* c = Add<CxSkinComboBox>(u"ComboPreset", place::kCombo, nullptr);
            c->SetLabelBkImage(Image("combo_back.png", 140, 24, kComboBack));
            c->SetLabelRect(6, 2, 110, 20);
            // The button starts at 116 in a combo 140 wide and 24 high, which leaves it a square
            // of 24 by 24.
            c->SetDropButtonLeft(116);
            c->SetItemHeight(20);
            // Room for exactly four items of height 20, the number added below; a fifth would no
            // longer fit.
            c->SetDropListHeight(80);
            // Index 0 is an ordinary item and 1 the selected one, for the colours, text colours
            // and font heights alike.
            c->SetDropListColor(0, kListBack);
            c->SetDropListColor(1, kListSelected);
            c->SetItemTextColor(0, kListText);
            c->SetItemTextColor(1, 0xFF000000);
            c->SetItemFontHeight(0, 13);
            c->SetItemFontHeight(1, 13);
            for (const char16_t* t : {u"Rock", u"Jazz", u"Pop", u"Classic"})
                c->AddItem(t);
            c->SetCurSel(0, false);
            return c;
        }());
        // The box is 100 high and its items 20, so five of the eight added below fit and the rest
        // must be scrolled to. Fewer than six items would leave nothing to scroll.
        list = Made([&] {
            auto* l = Add<CxSkinListBox>(u"ListPresets", place::kList, nullptr);
            l->SetItemHeight(20);
            l->SetColor(0, kListBack);
            l->SetColor(1, kListSelected);
            l->SetItemTextColor(0, kListText);
            l->SetItemFontHeight(0, 13);
            l->SetItemFontHeight(1, 13);
            l->SetScrollBackgroundImage(bar);
            l->SetScrollThumbImage(thumb, 0);
            l->SetScrollButtonImage(arrow, true, 0);
            l->SetScrollButtonImage(arrow, false, 0);
            return l;
        }());
        for (const char16_t* t :
             {u"Bass", u"Treble", u"Vocal", u"Separator", u"Party", u"Club", u"Hall", u"Live"})
            list->AddItem(t);
        list->SetItemText(3, u"Separator");
        list->SetCurSel(1);
        tabs = Made([&] {
            auto* t = Add<CxSkinTab>(u"Tabs", place::kTabs, nullptr);
            t->SetItemUncheckNormalImage(Image("tab_off.png", 50, 25, kTabOff));
            t->SetItemCheckNormalImage(Image("tab_on.png", 50, 25, kTabOn));
            IxSkinCtrl* face = t;
            face->SetForeColor(0xFFFFFFFF);
            return t;
        }());
        for (int i = 0; i < 3; ++i) {
            // Adding to a character gives an int, hence the cast back. It yields "Tab1" to "Tab3"
            // and works for a single digit only. The same string serves as the tab's name and its
            // text.
            const std::u16string n = u"Tab" + std::u16string(1, char16_t(u'1' + i));
            tabs->AddTabItem(n, n, u"", POINT{i * 52, 0});
        }
        // Selects by name, so the tab must have been added first.
        tabs->SelectItem(u"Tab1");
    }

    void BuildRoomAndMenu() {
        using namespace colour;
        // As on the panel's pages the room lies in a page panel, so a press on it is the room's.
        auto* roomPage = Made(Add<CxSkinPanel>(u"RoomPage", place::kRoom, nullptr));
        // The place starts at (0, 0) because it counts from the page panel; its size, 140 by 140,
        // fills that panel.
        room = Made([&] {
            auto* r = Add<CPanelVirtualSpeaker>(u"Room",
                                                RECT{0, 0, place::kRoom.right - place::kRoom.left,
                                                     place::kRoom.bottom - place::kRoom.top},
                                                roomPage);
            r->SetBarNormalSkin(Image("room.png", 8, 8, kRoom));
            const std::u16string speaker = Image("speaker.png", 14, 14, kSpeaker);
            // Indexes 0 to 7 are the speakers; index 8, set after the loop, is the head.
            for (int i = 0; i < 8; ++i)
                r->SetSpeakerImage(i, speaker);
            r->SetSpeakerImage(8, Image("head.png", 20, 20, kHead));
            return r;
        }());
        const float quarter = 1.5707963f;
        // Radians, in the order of the speaker indexes. In degrees they are 0, -45, -135, -90, 45,
        // 135, 90 and 15, all different, so that at their common distance of 0.8 each speaker has
        // a place of its own.
        const float angles[8] = {0,           -quarter / 2,    -3 * quarter / 2, -quarter,
                                 quarter / 2, 3 * quarter / 2, quarter,          quarter / 6};
        for (int i = 0; i < 8; ++i)
            room->SetSpeakerPosition(i, angles[i], 0.8f);
        // The head gets no position from the loop above; it is fixed instead.
        room->SetSpeakerFixed(8, 1);

        menu = std::make_unique<CxSkinMenu>();
        menu->SetName(u"GalleryMenu");
        menu->SetBackColor(kMenuBack);
        menu->SetItemMargin(12, 4, 4, 4);
        menu->SetBackgroundMargin(8, 0, 0, 6);
        menu->SetMaxWidth(160);
        const std::u16string arrowImage = Image("menu_arrow.png", 6, 10, kButtonNormal);
        const std::u16string separator = Image("menu_separator.png", 20, 5, kUnchecked);
        // Makes one item for either menu. The caller passes it straight to AddItem, and this class
        // keeps no pointer to it. All items get the submenu and separator pictures, whatever their
        // kind.
        auto item = [&](const char16_t* text, int id, int flags) {
            auto* i = new CxSkinMenuItem;
            i->SetName(text);
            i->SetContent(text);
            i->SetId(id);
            i->SetFlags(flags);
            i->SetEffect(2);
            i->SetBackColor(1, kButtonDown);
            i->SetSubMenuImage(arrowImage);
            i->SetSeparatorImage(separator);
            return i;
        };
        // The ids are 11 to 14 here and 21 and 22 in the submenu, so an id alone tells which item
        // of which menu was chosen. The separator has 0.
        menu->AddItem(item(u"Open panel", 11, 0));
        menu->AddItem(item(u"Effects", 12, 0));
        menu->AddItem(item(u"-", 0, SkinMenuItem_Separator));
        menu->AddItem(item(u"Mute", 13, SkinMenuItem_Grayed));
        menu->AddItem(item(u"Exit", 14, 0));
        submenu = new CxSkinMenu;
        submenu->SetName(u"EffectsMenu");
        submenu->SetBackColor(kMenuBack);
        submenu->SetItemMargin(12, 4, 4, 4);
        submenu->SetBackgroundMargin(8, 0, 0, 6);
        submenu->AddItem(item(u"Surround", 21, 0));
        submenu->AddItem(item(u"Equaliser", 22, 0));
        submenu->SetParent(menu.get());
        // The menu item below gets a plain pointer; the object belongs to this member, which the
        // destructor resets before the menu.
        ownedSubmenu.reset(submenu);
        // Index 1 is "Effects", counted from 0 in the order of the AddItem calls above. An item
        // put in before it would shift the submenu to the wrong entry.
        static_cast<CxSkinMenuItem*>(menu->GetItem(1))->SetSubMenu(submenu);
        // Comes last, with all items and the submenu in place, and makes this dialog the menu's
        // owner, so the dialog's window must exist by now.
        menu->Create(201, this);
    }

    std::unique_ptr<CxSkinMenu> ownedSubmenu;
    // The lists' rows; members outlive the window, which the destructor takes down first.
    GalleryRows rows;
    // Set in the initialiser list, because the constructor's body reads it for the size and Build
    // reads it to decide how much to build.
    bool full;
};

}  // namespace skin_gallery
