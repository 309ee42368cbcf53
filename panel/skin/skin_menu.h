// Layered popup menus and their items.
#pragma once

#include <string>

#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

class CDC;
struct IxSkinMenuItem;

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
    // The owner name the menu passes as the first argument of OnMenuCommand.
    virtual void SetName(const std::u16string& name) = 0;
    // 1 top, 0 otherwise.
    virtual void SetTrackingAlign(int align) = 0;
    // Shows the menu at the screen point; reports OnMenuShow and, on a choice, OnMenuCommand.
    virtual int TrackPopup(int x, int y) = 0;

protected:
    ~IxSkinMenu() = default;
};

// Menu item flags.
enum : int {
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
    // 1 image, 2 colour masking, 3 other.
    virtual void SetEffect(int effect) = 0;
    virtual void SetBackColor(int state, ARGB color) = 0;
    virtual void SetTextColor(int state, ARGB color) = 0;
    virtual void SetFontName(int state, const std::u16string& name) = 0;
    virtual void SetFontWeight(int state, int bold) = 0;
    // 1 to 100.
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
