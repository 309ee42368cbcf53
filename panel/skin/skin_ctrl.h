// The common interface of every windowless skin control; each control kind's own interface
// comes on top of it as a virtual base.
#pragma once

#include <string>

#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

class CDC;
class CLayerWnd;

struct IxSkinCtrl {
    virtual int Create(const RECT* rect, CLayerWnd* parent, int id) = 0;
    virtual void Draw(CDC* dc, const RECT* clip) = 0;
    virtual int SaveBackground(CDC* dc) = 0;
    virtual int IsContainer() = 0;
    virtual void Redraw(int full) = 0;
    virtual void Update() = 0;
    virtual void SetRotateAngle(double degrees, bool redraw) = 0;
    virtual void SetScale(double x, double y, bool redraw) = 0;
    // The name every listener event of the control carries.
    virtual void SetName(const std::u16string& name) = 0;
    virtual std::u16string GetName() = 0;
    virtual void SetLeft(int left) = 0;
    virtual void SetTop(int top) = 0;
    virtual void SetWidth(int width) = 0;
    virtual void SetHeight(int height) = 0;
    virtual void SetText(const std::u16string& text) = 0;
    // Also marks the background as painted.
    virtual void SetBackColor(ARGB color) = 0;
    virtual void SetForeColor(ARGB color) = 0;
    virtual void SetDisabledForeColor(ARGB color) = 0;
    // 0 to 200; any other size throws CxSkinControlsException and keeps the old one.
    virtual void SetFontSize(double size) = 0;
    // GDI+ style bits: bold 1, italic 2, underline 4.
    virtual void SetFontStyle(int style) = 0;
    virtual void SetFontFamily(const std::u16string& family) = 0;
    virtual void SetTag(const std::u16string& tag) = 0;
    virtual std::u16string GetTag() = 0;
    virtual void SetTooltip(const std::u16string& text) = 0;
    virtual void SetTransparency(int percent) = 0;
    // 0 left or top, 1 centre, 2 right or bottom.
    virtual void SetTextHAlign(int align) = 0;
    virtual void SetTextVAlign(int align) = 0;
    virtual void SetScaleX(double scale) = 0;
    virtual void SetScaleY(double scale) = 0;
    virtual void SetCursor(const char16_t* cursorId, int system) = 0;
    // A frozen control ignores the mouse.
    virtual void SetFreeze(int freeze) = 0;
    virtual void Enable(int enable, int redraw) = 0;
    // Above 179 degrees: no clip shape.
    virtual void SetClipAngle(int degrees, int redraw) = 0;

protected:
    ~IxSkinCtrl() = default;
};
