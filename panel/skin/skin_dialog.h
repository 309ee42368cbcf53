// The skinned dialog's own interface: transparency, title, background, focus layer.
#pragma once

#include <string>

#include "platform/win32/windef.h"

class CDC;
class CLayerWnd;
struct tagMSG;

struct IxSkinDialog {
    // 0 opaque to 100; the layered window's constant alpha is (100 - percent) * 255 / 100.
    virtual void SetTransparency(int percent, bool redraw) = 0;
    virtual int GetTransparency() = 0;
    virtual void SetTitle(const char16_t* text) = 0;
    virtual BOOL PreTranslateMessage(tagMSG* message) = 0;
    virtual void PaintBuffer(CDC* dc, const RECT* clip) = 0;
    // An empty path does nothing; a loaded image gives the root layer its size.
    virtual void SetBackgroundImage(const std::u16string& path) = 0;
    virtual void SetName(const char16_t* name) = 0;
    // The previous focus layer gets OnKillFocus; null clears.
    virtual void SetFocusLayer(CLayerWnd* layer) = 0;
    virtual CLayerWnd* GetFocusLayer() = 0;
    // When set, the dialog hides itself when it is deactivated.
    virtual void SetAutoHidden(int autoHidden) = 0;
    virtual void SetInputBlocked(int blocked) = 0;

protected:
    ~IxSkinDialog() = default;
};
