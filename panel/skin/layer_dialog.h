// The host of a layer tree: a window whose whole surface the skin paints into a 32-bit back
// buffer and pushes to the screen with per-pixel alpha (a layered window). CLayerDialog is the
// root layer with the buffers and the synchronous repaint; CxSkinDialog is the framework dialog
// that turns window messages into layer-tree events, keeps the focus and capture layers and
// filters messages before they are dispatched.
#pragma once

#include <string>

#include "panel/skin/layer_wnd.h"
#include "panel/skin/offscreen_surface.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_object.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/mfc/dialog.h"

class CxSkinToolTip;

class CLayerDialog : public CLayerWnd {
public:
    CLayerDialog();
    ~CLayerDialog() override;

    // Repaints the whole window at once: the root is told of a change it cannot place.
    void NotifyHost() override;
    // Single-target hover tracking (the root's own routing).
    void OnMouseMove(UINT flags, POINT point) override;
    // Repaints synchronously under the repaint lock and pushes the window.
    void InvalidateRect(const RECT* rect, int full, int markAll) override;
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
};

class CxSkinDialog : public CDialog, public CLayerDialog, public CxSkinObject, public IxSkinDialog {
public:
    // Border 0xFFE06918.
    CxSkinDialog();
    // Border 0xFF000000.
    CxSkinDialog(UINT templateId, CWnd* parent);
    ~CxSkinDialog() override;

    using CDialog::Create;
    using CLayerWnd::Create;

    // IxSkinDialog.
    void SetTransparency(int percent, bool redraw) override;
    int GetTransparency() override { return transparency; }
    void SetTitle(const char16_t* text) override;
    // The message filter (also the framework's and the root layer's).
    BOOL PreTranslateMessage(MSG* message) override;
    void PaintBuffer(CDC* dc, const RECT* clip) override;
    void SetBackgroundImage(const std::u16string& path) override;
    void SetName(const char16_t* text) override { name = text ? text : u""; }
    void SetFocusLayer(CLayerWnd* layer) override;
    CLayerWnd* GetFocusLayer() override { return focusLayer; }
    void SetAutoHidden(int value) override { autoHidden = value; }
    void SetInputBlocked(int blocked) override { inputBlocked = blocked; }

    void SetCaptureLayer(CLayerWnd* layer) override { captureLayer = layer; }
    CLayerWnd* GetCaptureLayer() override { return captureLayer; }
    CxSkinToolTip* GetToolTip() override { return toolTip; }
    CxSkinObject* GetOwnerObject() override { return this; }

    // IxSkinObject: composes the background from the markup's size and corner radius.
    int Create() override;
    std::u16string GetTypeName() override { return u"Dialog"; }
    void SetId(int) override {}
    void SetParent(IxSkinObject*) override {}

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostNcDestroy() override;

    // The capture layer leaves, the focus layer (with clearFocus) loses the focus, hover goes.
    void ResetMouseState(int clearFocus);

    std::u16string name;
    CLayerWnd* focusLayer = nullptr;
    int autoHidden = 0;
    CLayerWnd* captureLayer = nullptr;
    CxSkinToolTip* toolTip = nullptr;
    int dragByBackground = 1;
    int modeless = 0;
    int width = 0;
    int height = 0;
    int cornerRadius = 0;
    int relayToolTips = 1;
    int leftButtonDown = 0;
    int leaveTrackingArmed = 0;
    Gdiplus::ARGB borderColor = 0xFFE06918;

private:
    // Returns true when the message was handled with the result in *result.
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void TearDownTree();
};
