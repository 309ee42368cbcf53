// The root layer of a host window whose whole surface the skin paints into a 32-bit back buffer
// and pushes to the screen with per-pixel alpha (a layered window): the buffers, the composed
// background and the synchronous repaint.
#pragma once

#include <string>

#include "panel/skin/crit_sec_lock.h"
#include "panel/skin/layer_wnd.h"
#include "panel/skin/offscreen_surface.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

class CLayerDialog : public CLayerWnd {
public:
    CLayerDialog();
    ~CLayerDialog() override;

    // Repaints the whole window at once: the root is told of a change it cannot place.
    void NotifyHost() override;
    // Single-target hover tracking (the root's own routing).
    void OnMouseMove(UINT flags, POINT point) override;
    // Repaints synchronously under the repaint lock and pushes the window; a window not shown
    // only takes its place and size, and is drawn whole when it is shown.
    void InvalidateRect(const RECT* rect, int full, int markAll) override;
    // Draws and pushes the whole window if changes came while it was not shown.
    void DrawIfChangedWhileHidden();
    // Restores the clean background over the clip, then paints the children over it.
    void Draw(CDC* dc, const RECT* clip) override;
    CLayerWnd* GetHoverLayer() override { return trackedLayer; }
    void SetHoverLayer(CLayerWnd* layer) override { trackedLayer = layer; }
    CDC* OpenHostDC() override;
    void CloseHostDC(CDC* dc) override;

    // Stores the percentage only.
    virtual void SetTransparencyValue(int percent);
    // An empty path does nothing; a loaded image gives the root its size.
    virtual void SetBackgroundImage(const std::u16string& path);
    // Composes the background (image or grey, clipped and bordered), makes the buffers and
    // centres the window.
    virtual void DrawBackground(int width, int height, Gdiplus::GraphicsPath** clipPath,
                                int borderWidth, Gdiplus::ARGB borderColor);
    // Makes the back buffer and the clean background surface at the size.
    void ResizeBuffers(int width, int height);
    // Binds the tree to its window: the window becomes layered, the memory DC is made.
    void BindWindow(CWnd* hostWindow);
    // The constant alpha of the layered window: (100 - transparency) * 255 / 100.
    BYTE WindowAlpha() const { return BYTE((100 - transparency) * 255 / 100); }
    // Pushes the back buffer to the window.
    void PushFrame();
    // Gives a window not shown the size of the back buffer without drawing it.
    void PlaceHidden();

    CLayerWnd* trackedLayer = nullptr;
    CDC* memoryDC = nullptr;
    HGDIOBJ previousBitmap = nullptr;
    HBITMAP backBuffer = nullptr;
    BITMAPINFOHEADER backBufferHeader = {};
    Gdiplus::Bitmap* backgroundImage = nullptr;  // the cache's
    OffscreenSurface backgroundSurface;
    Gdiplus::Bitmap* composedBackground = nullptr;
    SIZE windowSize = {};
    int transparency = 0;
    CCritSecLock repaintLock;
    int imageCornerX = 0;
    int imageCornerY = 0;
    bool changedWhileHidden = false;
};
