// Layered popup menus and their items: a menu is a skinned dialog shaped like a speech bubble
// whose arrow points at the place it was opened for; its items are no layers, the menu lays them
// out and has them draw themselves into its back buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "panel/skin/skin_popup.h"
#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

class CDC;
class CxSkinMenuItem;
struct IxSkinMenuItem;
struct IxSkinMenuListener;
namespace Gdiplus {
class Bitmap;
class Font;
}  // namespace Gdiplus

struct IxSkinMenu {
    virtual void AddItem(IxSkinMenuItem* item) = 0;
    virtual IxSkinMenuItem* GetItem(int index) = 0;
    virtual void DeleteItem(int index) = 0;
    virtual void EnableItem(const std::u16string& name, bool enable) = 0;
    virtual void SetBackColor(ARGB color) = 0;
    virtual void SetBackgroundImage(const std::u16string& path) = 0;
    virtual void SetTrackingOffset(int x, int y) = 0;
    virtual void SetBackgroundMargin(int left, int top, int right, int bottom) = 0;
    virtual void SetItemMargin(int left, int top, int right, int bottom) = 0;
    virtual void SetMaxWidth(int width) = 0;
    virtual void SetDynamicWidth(int dynamic) = 0;
    // The menu name every listener event carries.
    virtual void SetName(const std::u16string& name) = 0;
    // 0 arrow on the left edge, 1 above the point ("TOP"), 2 below it.
    virtual void SetTrackingAlign(int align) = 0;
    // Lays the menu out, fits it into the work area and shows it at the screen point; 0 for a
    // menu without items. OnMenuShow reports the showing and the hiding, OnMenuCommand after the
    // hiding the chosen item (id 0 and an empty name without a choice).
    virtual int TrackPopup(int x, int y) = 0;

protected:
    ~IxSkinMenu() = default;
};

// Menu item flags.
enum : int {
    SkinMenuItem_Grayed = 0x1,
    SkinMenuItem_Disabled = 0x2,
    SkinMenuItem_Checked = 0x8,
    SkinMenuItem_Separator = 0x800,
};

// States of the per-state setters: 0 normal, 1 under the mouse.
struct IxSkinMenuItem {
    virtual void SetFlags(int flags) = 0;
    virtual void SetName(const std::u16string& name) = 0;
    virtual void SetContent(const std::u16string& content) = 0;
    virtual void SetHeight(int height) = 0;
    virtual void SetTitleWidth(int width) = 0;
    virtual void SetSkipTitleDrawing(int skip) = 0;
    virtual void SetDrawTextContent(int draw) = 0;
    // The hover effect: 1 the over state's background image, 2 a colour outline, 3 a glow.
    virtual void SetEffect(int effect) = 0;
    virtual void SetBackColor(int state, ARGB color) = 0;
    virtual void SetTextColor(int state, ARGB color) = 0;
    virtual void SetFontName(int state, const std::u16string& name) = 0;
    virtual void SetFontWeight(int state, int bold) = 0;
    // In points.
    virtual void SetFontHeight(int state, int height) = 0;
    // The image setters throw CxSkinControlsException when a path does not load.
    virtual void SetItemContentImage(int state, const std::u16string& path) = 0;
    virtual void SetItemBackgroundImage(int state, const std::u16string& path) = 0;
    virtual void SetIconImage(const std::u16string& path) = 0;
    virtual void SetCheckImage(const std::u16string& path) = 0;
    virtual void SetSubMenuImage(const std::u16string& path) = 0;
    virtual void SetSeparatorImage(const std::u16string& path) = 0;
    virtual void SetSubMenu(IxSkinMenu* menu) = 0;
    virtual int Measure(CDC* dc) = 0;
    virtual void Draw(CDC* dc, int hovered) = 0;
    virtual void SetPosition(int x, int y, int width, int height) = 0;
    virtual int GetHeight() = 0;
    virtual void GetRect(RECT* rect) = 0;
    virtual std::u16string GetText() = 0;
    virtual int GetId() = 0;
    virtual std::u16string GetName() = 0;
    virtual IxSkinMenu* GetSubMenu() = 0;
    virtual bool HitTestClick(POINT point) = 0;
    virtual bool HitTestHover(POINT point) = 0;
    virtual bool IsTextTruncated() = 0;
    virtual void DrawHoverGlow(CDC* dc) = 0;
    virtual void SetLightColor(ARGB color) = 0;

protected:
    ~IxSkinMenuItem() = default;
};

class CxSkinMenu : public CxSkinPopup, public IxSkinMenu {
public:
    // The hover fade: window timer 10, ten steps of 50 ms.
    static constexpr UINT_PTR kFadeTimer = 10;
    static constexpr UINT kFadePeriod = 50;
    static constexpr int kFadeSteps = 10;
    // The widest item column of a menu whose markup gives no MaxWidth: no limit in practice.
    static constexpr int kNoMaxWidth = 100000;

    // Auto-hidden, so a menu closes itself when it loses activation.
    CxSkinMenu();
    // Deletes the items.
    ~CxSkinMenu() override;

    using CxSkinPopup::Create;

    // IxSkinMenu.
    void AddItem(IxSkinMenuItem* item) override;
    IxSkinMenuItem* GetItem(int index) override;
    void DeleteItem(int index) override;
    // Enabling gives the named items flags 0, disabling flags 2; their other flags are cleared.
    void EnableItem(const std::u16string& name, bool enable) override;
    void SetBackColor(ARGB color) override;
    void SetBackgroundImage(const std::u16string& path) override;
    void SetTrackingOffset(int x, int y) override;
    void SetBackgroundMargin(int left, int top, int right, int bottom) override;
    void SetItemMargin(int left, int top, int right, int bottom) override;
    void SetMaxWidth(int width) override;
    void SetDynamicWidth(int dynamic) override;
    // The menu name, which is also the dialog's.
    void SetName(const std::u16string& name) override;
    void SetName(const char16_t* text) override { SetName(std::u16string(text ? text : u"")); }
    void SetTrackingAlign(int align) override;
    // 0 for a menu without items.
    int TrackPopup(int x, int y) override;

    // IxSkinObject: the parent is the menu this one is a submenu of.
    void SetParent(IxSkinObject* parent) override;
    std::u16string GetTypeName() override { return u"SkinMenu"; }

    // The clean background, then the items; truncated items get a tool tip with their text.
    void PaintBuffer(CDC* dc, const RECT* clip) override;
    // Every repaint of the window paints the menu.
    void Draw(CDC* dc, const RECT* clip) override { PaintBuffer(dc, clip); }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Closes the menu and the menus it was opened from.
    void Dismiss() override;

    // The outline of a laid-out menu of the size for the align, after the fitting moved it by
    // (dx, dy): eight points in window coordinates.
    std::vector<POINT> Outline(int width, int height, int dx, int dy) const;
    // The listener events go to: the attached (or inherited) handler's, else the opener's.
    IxSkinMenuListener* GetMenuListener();
    // The submenu handed the page handler of the menu that holds it (not owned).
    IHandler* inheritedHandler = nullptr;

    // Passed with every listener event.
    std::u16string menuName;
    // Set by the code that opens the menu; used when no handler is attached.
    IxSkinMenuListener* listener = nullptr;
    // 0 default, 1 above the point ("TOP"), 2 below it.
    int32_t trackingAlign = 0;
    // The fill when there is no background image.
    ARGB backColor = 0xFFFFFFFF;
    int32_t trackingOffsetX = 0;
    int32_t trackingOffsetY = 0;
    RECT itemMargin = {};
    // The margin as set; align 2 swaps its top and bottom into itemMargin.
    RECT savedItemMargin = {};
    // Left: the half-height of the left arrow; bottom: the height of the top or bottom arrow.
    RECT backgroundMargin = {};
    // The widest item column; the constructor gives the default for menus without MaxWidth.
    int32_t maxWidth;
    // Items narrower than maxWidth keep their own width.
    int32_t dynamicWidth = 1;
    // Where the items are laid out, in window coordinates.
    RECT itemsRect = {};
    // The laid-out window size.
    int32_t layoutWidth = 0;
    int32_t layoutHeight = 0;
    int32_t itemWidth = 0;
    CxSkinMenu* parentMenu = nullptr;
    // The submenu shown beside the hovered item.
    CxSkinMenu* openSubmenu = nullptr;
    int32_t hoverIndex = -1;
    // 0 to 10: steps of the hover fade.
    int32_t fadeStep = 0;
    // The item clicked before the menu hid.
    CxSkinMenuItem* chosenItem = nullptr;
    // Owned.
    std::vector<CxSkinMenuItem*> items;
    // Tools the menu registered with its tool tip.
    int32_t toolCount = 0;
    // Where the menu was last shown, on the screen.
    RECT shownRect = {};

protected:
    CxSkinPopup* OpenerAt(POINT screen) override;
    bool MayHoldInput() override;

private:
    void ComposeMenuBackground(const std::vector<POINT>& outline);
    void OnHoverMove(POINT point);
    void OnFadeTick();
    void OnClick(POINT point);
    void OnShown(bool shown);
    void HideOpenSubmenu();
    void PaintItems(CDC* dc);
    RECT ItemScreenRect(int index);
};

// One entry of a skin menu: a command, a check mark, a submenu or a separator. Images come from
// the cache and are never deleted by the item; the fonts it makes are.
class CxSkinMenuItem : public CxSkinObject, public IxSkinMenuItem {
public:
    CxSkinMenuItem();
    ~CxSkinMenuItem() override;

    // IxSkinMenuItem.
    void SetFlags(int flags) override;
    void SetName(const std::u16string& name) override;
    void SetContent(const std::u16string& content) override;
    void SetHeight(int height) override;
    void SetTitleWidth(int width) override;
    void SetSkipTitleDrawing(int skip) override;
    void SetDrawTextContent(int draw) override;
    void SetEffect(int effect) override;
    void SetBackColor(int state, ARGB color) override;
    void SetTextColor(int state, ARGB color) override;
    void SetFontName(int state, const std::u16string& name) override;
    void SetFontWeight(int state, int bold) override;
    void SetFontHeight(int state, int height) override;
    void SetItemContentImage(int state, const std::u16string& path) override;
    void SetItemBackgroundImage(int state, const std::u16string& path) override;
    void SetIconImage(const std::u16string& path) override;
    void SetCheckImage(const std::u16string& path) override;
    void SetSubMenuImage(const std::u16string& path) override;
    void SetSeparatorImage(const std::u16string& path) override;
    // Also gives the submenu the owner menu's attached handler.
    void SetSubMenu(IxSkinMenu* menu) override;
    int Measure(CDC* dc) override;
    void Draw(CDC* dc, int hovered) override;
    void SetPosition(int x, int y, int width, int height) override;
    int GetHeight() override;
    void GetRect(RECT* rect) override;
    std::u16string GetText() override;
    int GetId() override;
    std::u16string GetName() override;
    IxSkinMenu* GetSubMenu() override;
    bool HitTestClick(POINT point) override;
    bool HitTestHover(POINT point) override;
    bool IsTextTruncated() override;
    void DrawHoverGlow(CDC* dc) override;
    void SetLightColor(ARGB color) override;

    // The item's state font, made on first use; null for a bad state.
    Gdiplus::Font* StateFont(int state);

    // IxSkinObject: Create answers 1 and does nothing else; SetParent does nothing.
    int Create() override;
    std::u16string GetTypeName() override { return u"SkinMenuItem"; }
    void SetId(int id) override;
    void SetParent(IxSkinObject* parent) override;

    // The look of one state: 0 normal, 1 under the mouse.
    struct StateRecord {
        // The constructor gives the library's default face.
        std::u16string fontName;
        int32_t fontWeight = 0;
        // Points; a menu's usual size until the markup sets one.
        int32_t fontHeight = 9;
        ARGB textColor = 0xFF000000;
        ARGB backColor = 0xFF000000;
        // Made on first use.
        Gdiplus::Font* font = nullptr;
        Gdiplus::Bitmap* contentImage = nullptr;
        Gdiplus::Bitmap* backgroundImage = nullptr;
    };
    // Image slots.
    enum : int {
        Image_Separator = 0,
        Image_Icon = 2,
        Image_Check = 3,
        Image_SubMenu = 4,
        Image_Count = 5
    };

    // Position and size, set by the menu before drawing.
    int32_t positionX = 0;
    int32_t positionY = 0;
    int32_t positionWidth = 0;
    int32_t positionHeight = 0;
    int32_t hovered = 0;
    // The last drawing did not fit the text; the menu then shows the full text as a tool tip.
    int32_t textTruncated = 0;
    // Hover effect: 1 image, 2 colour outline, 3 glow.
    int32_t effect = 0;
    // Command id; a separator reports 0.
    int32_t id = 0;
    std::u16string name;
    // 0x1 grayed, 0x2 disabled, 0x8 checked, 0x800 separator.
    int32_t flags = 0;
    std::u16string text;
    int32_t height = 24;
    // The left column, where the check mark goes.
    int32_t titleWidth = 24;
    // The hover effect starts after the title column.
    int32_t skipTitleDrawing = 0;
    int32_t drawTextContent = 1;
    StateRecord states[2];
    Gdiplus::Bitmap* images[Image_Count] = {};
    CxSkinMenu* subMenu = nullptr;
    // The skin object of the menu that holds the item.
    CxSkinObject* ownerMenu = nullptr;
    // The glow colour.
    ARGB lightColor = 0x3C288CF0;
};
