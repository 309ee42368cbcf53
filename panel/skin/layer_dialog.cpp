/*
 * Paints a whole layer tree into one memory bitmap and hands that to the system as a layered
 * window. BindWindow ties the tree to its window and makes the memory DC; DrawBackground then
 * composes the backdrop, has ResizeBuffers make the back buffer and a clean copy of the backdrop,
 * and sizes and centres the window. After that a layer's change climbs to InvalidateRect, which
 * draws the clean copy and the children into the back buffer and calls PushFrame. The repaint lock
 * covers the drawing and the flag that remembers changes made while the window was hidden.
 */
#include "panel/skin/layer_dialog.h"

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_utilities.h"
#include "platform/mfc/wnd.h"
#include "platform/win32user/winuser.h"

namespace {

constexpr Gdiplus::ARGB kNoImageGrey = 0xFF808080;

}  // namespace

CLayerDialog::CLayerDialog() = default;

CLayerDialog::~CLayerDialog() {
    backgroundSurface.Release();
    if (memoryDC) {
        // The back buffer is still selected here; putting the first bitmap back frees it for
        // DeleteObject below.
        if (previousBitmap)
            memoryDC->SelectObject(previousBitmap);
        memoryDC->DeleteDC();
        delete memoryDC;
    }
    if (backBuffer)
        DeleteObject(backBuffer);
    delete composedBackground;
}

void CLayerDialog::NotifyHost() {
    InvalidateRect(nullptr, 1, 0);
}

// ChildFromPoint gives the topmost visible leaf in host coordinates, whatever its depth, so a move
// goes straight to that leaf and not down through the panels. HostToLayer then makes the point
// relative to it.
void CLayerDialog::OnMouseMove(UINT flags, POINT point) {
    CLayerWnd* leaf = ChildFromPoint(&point);
    if (leaf) {
        // Still on the same leaf: no leave or hover change, just the move.
        if (leaf == trackedLayer) {
            leaf->OnMouseMove(flags, leaf->HostToLayer(point));
            return;
        }
        if (trackedLayer)
            trackedLayer->OnMouseLeave();
        // ChildFromPoint does not look at the enabled state, so it is asked here, together with
        // that of the panels above.
        if (leaf->IsEnabled(1)) {
            leaf->SetHover(1);
            leaf->OnMouseMove(flags, leaf->HostToLayer(point));
            trackedLayer = leaf;
        }
        return;
    }
    if (trackedLayer) {
        trackedLayer->OnMouseLeave();
        trackedLayer = nullptr;
    } else {
        ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    }
}

void CLayerDialog::InvalidateRect(const RECT* r, int full, int markAll) {
    HWND window = GetHostWindow();
    if (!window || !memoryDC)
        return;
    if (markAll)
        MarkDirty(1);
    // While the pages are built the window is not shown yet and every control's change would
    // redraw and push the whole window; it is drawn once, whole, when it is shown.
    if (!(::GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE)) {
        // The flag shares the lock with the drawing, so that a repaint on another thread cannot
        // reset it halfway through this step.
        CCritSecHold hold(repaintLock);
        changedWhileHidden = true;
        PlaceHidden();
        MarkDirty(0);
        return;
    }
    {
        CCritSecHold hold(repaintLock);
        changedWhileHidden = false;
        if (full) {
            Draw(memoryDC, nullptr);
        } else {
            // The region stops GDI output outside the rectangle, while the same rectangle passed
            // to Draw limits the background copy and skips children that do not touch it. The DC
            // keeps its own copy of the region, so clip may end with this block.
            if (r) {
                CRgn clip;
                clip.CreateRectRgnIndirect(r);
                memoryDC->SelectClipRgn(&clip);
            }
            Draw(memoryDC, r);
            // No clip at all afterwards, rather than one of the window's size: a control that
            // redraws itself while the page is built, before the window has its size, would
            // otherwise leave an empty clip behind and every later full draw would draw nothing.
            memoryDC->SelectClipRgn(nullptr);
        }
        PushFrame();
    }
    MarkDirty(0);
}

// The flag is copied under the lock and the lock is given up before InvalidateRect takes it again.
// If the window is still hidden then, InvalidateRect sets the flag once more and the change is not
// lost.
void CLayerDialog::DrawIfChangedWhileHidden() {
    bool changed;
    {
        CCritSecHold hold(repaintLock);
        changed = changedWhileHidden;
    }
    if (changed)
        InvalidateRect(nullptr, 1, 0);
}

void CLayerDialog::PlaceHidden() {
    // Only the place and size, so that the window is measured and centred as before.
    HWND window = GetHostWindow();
    RECT screen;
    // Nothing to do when the window already has the size of the buffers.
    if (!::GetWindowRect(window, &screen) || (screen.right - screen.left == windowSize.cx &&
                                              screen.bottom - screen.top == windowSize.cy))
        return;
    POINT to = {screen.left, screen.top};
    SIZE size = windowSize;
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, WindowAlpha(), AC_SRC_ALPHA};
    ::UpdateLayeredWindow(window, nullptr, &to, &size, nullptr, nullptr, 0, &blend, ULW_ALPHA);
}

void CLayerDialog::PushFrame() {
    HWND window = GetHostWindow();
    if (!window || !memoryDC)
        return;
    RECT screen;
    ::GetWindowRect(window, &screen);
    // The window's present position is handed back to it, so a push changes the picture and not
    // the place the user moved it to.
    POINT to = {screen.left, screen.top};
    POINT from = {0, 0};
    SIZE size = windowSize;
    // The constant alpha is applied on top of each pixel's own: a transparency of 20 gives 80 *
    // 255 / 100 = 204.
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, WindowAlpha(), AC_SRC_ALPHA};
    HDC windowDC = ::GetDC(window);
    ::UpdateLayeredWindow(window, windowDC, &to, &size, memoryDC->GetSafeHdc(), &from, 0, &blend,
                          ULW_ALPHA);
    ::ReleaseDC(window, windowDC);
}

void CLayerDialog::Draw(CDC* dc, const RECT* clip) {
    // The copy replaces the old pixels, alpha included. Without it, half-transparent children
    // would be blended over their own previous picture and grow denser with each repaint. A clip
    // of {10, 10, 60, 30} restores 50 by 20 pixels from the same place in the clean surface.
    if (CDC* clean = backgroundSurface.GetDC()) {
        RECT area = {0, 0, windowSize.cx, windowSize.cy};
        if (clip)
            area = *clip;
        dc->BitBlt(area.left, area.top, area.right - area.left, area.bottom - area.top, clean,
                   area.left, area.top, SRCCOPY);
    }
    CLayerWnd::Draw(dc, clip);
}

CDC* CLayerDialog::OpenHostDC() {
    HWND window = GetHostWindow();
    HDC dc = ::GetDC(window);
    if (!dc)
        return nullptr;
    CDC* wrapper = new CDC;
    wrapper->Attach(dc);
    return wrapper;
}

// The wrapper must let go of the handle before it is deleted, since a CDC deletes the DC it still
// holds and this one is only borrowed from the window.
void CLayerDialog::CloseHostDC(CDC* dc) {
    if (!dc)
        return;
    ::ReleaseDC(GetHostWindow(), dc->Detach());
    delete dc;
}

void CLayerDialog::SetTransparencyValue(int percent) {
    transparency = percent;
}

void CLayerDialog::SetBackgroundImage(const std::u16string& path) {
    if (path.empty())
        return;
    // When loading fails, the earlier image and the root's rectangle stay as they were.
    Gdiplus::Bitmap* image = LoadSkinBitmap(path, 1);
    if (!image)
        return;
    backgroundImage = image;
    rect = RECT{0, 0, LONG(image->GetWidth()), LONG(image->GetHeight())};
}

void CLayerDialog::BindWindow(CWnd* hostWindow) {
    // Setting host is what makes this layer the root: GetRootLayer stops at the first layer that
    // has one.
    host = hostWindow;
    HWND window = hostWindow ? hostWindow->GetSafeHwnd() : nullptr;
    if (window)
        ::SetWindowLongW(window, GWL_EXSTYLE,
                         ::GetWindowLongW(window, GWL_EXSTYLE) | WS_EX_LAYERED);
    if (!memoryDC) {
        memoryDC = new CDC;
        HDC windowDC = ::GetDC(window);
        CDC reference;
        reference.Attach(windowDC);
        memoryDC->CreateCompatibleDC(&reference);
        ::ReleaseDC(window, reference.Detach());
        memoryDC->SetBkMode(TRANSPARENT);
    }
}

// Everything of the old size is let go before the new buffers are made, in the order surface,
// selection, bitmap. With no composed background or an empty size it ends there, leaving no back
// buffer, so DrawBackground composes first and then calls this.
void CLayerDialog::ResizeBuffers(int w, int h) {
    if (!memoryDC) {
        memoryDC = new CDC;
        memoryDC->CreateCompatibleDC(nullptr);
        memoryDC->SetBkMode(TRANSPARENT);
    }
    backgroundSurface.Release();
    if (previousBitmap) {
        memoryDC->SelectObject(previousBitmap);
        previousBitmap = nullptr;
    }
    if (backBuffer) {
        DeleteObject(backBuffer);
        backBuffer = nullptr;
    }
    if (!composedBackground || w <= 0 || h <= 0)
        return;
    // One plane of 32 bits leaves a byte per pixel for the alpha that the layered window needs;
    // the positive height stores the rows bottom up.
    backBufferHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    BITMAPINFO info = {};
    info.bmiHeader = backBufferHeader;
    void* bits = nullptr;
    backBuffer = CreateDIBSection(memoryDC->GetSafeHdc(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!backBuffer)
        return;
    previousBitmap = memoryDC->SelectObject(backBuffer);
    if (!backgroundSurface.Create(memoryDC, w, h))
        return;
    Gdiplus::Graphics graphics(backgroundSurface.GetDC()->GetSafeHdc());
    graphics.DrawImage(composedBackground, 0, 0, w, h);
}

// A width or height of 0 takes the image's own. clipPath may be null or point to a null path; then
// the picture is not clipped and no border is drawn.
void CLayerDialog::DrawBackground(int w, int h, Gdiplus::GraphicsPath** clipPath, int borderWidth,
                                  Gdiplus::ARGB borderColor) {
    delete composedBackground;
    composedBackground = nullptr;
    Gdiplus::GraphicsPath* path = clipPath ? *clipPath : nullptr;
    if (backgroundImage) {
        if (w == 0)
            w = int(backgroundImage->GetWidth());
        if (h == 0)
            h = int(backgroundImage->GetHeight());
        // At the display's resolution, so that the picture drawn anew for it and the border
        // stay sharp on a scaled display.
        composedBackground = Gdiplus::Bitmap::ForDisplay(w, h);
        windowSize = SIZE{w, h};
        Gdiplus::Graphics graphics(composedBackground);
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
        if (path)
            graphics.SetClip(path, Gdiplus::CombineModeReplace);
        RECT all = {0, 0, w, h};
        // One corner size other than 0 is enough to choose the nine-part drawing, which gets both
        // values.
        if (imageCornerX || imageCornerY)
            DrawImageNineGrid(&graphics, backgroundImage, all, 0, 0, imageCornerX, imageCornerY);
        else
            DrawImageStretched(&graphics, backgroundImage, all, backgroundStretchMode, 0, 0);
        if (borderWidth > 0 && path) {
            // A pen runs along the middle of its path, so half of the border lies outside it. With
            // the clip still set, a border 4 wide would lose its outer 2.
            graphics.ResetClip();
            Gdiplus::Pen pen{Gdiplus::Color(borderColor), Gdiplus::REAL(borderWidth)};
            graphics.DrawPath(&pen, path);
        }
    } else {
        w = std::max(w, 0);
        h = std::max(h, 0);
        // A bitmap cannot have a side of 0, so it is at least 1 by 1, while windowSize keeps the 0
        // and ResizeBuffers then makes no buffers for it.
        composedBackground =
            new Gdiplus::Bitmap(std::max(w, 1), std::max(h, 1), Gdiplus::PixelFormat32bppARGB);
        windowSize = SIZE{w, h};
        Gdiplus::Graphics graphics(composedBackground);
        Gdiplus::SolidBrush grey{Gdiplus::Color(kNoImageGrey)};
        graphics.FillRectangle(&grey, 0, 0, std::max(w, 1), std::max(h, 1));
    }
    ResizeBuffers(windowSize.cx, windowSize.cy);
    // The back buffer starts as the composed background.
    if (CDC* clean = backgroundSurface.GetDC())
        memoryDC->BitBlt(0, 0, windowSize.cx, windowSize.cy, clean, 0, 0, SRCCOPY);

    // Centred on the owner, or on the primary screen.
    HWND window = GetHostWindow();
    if (!window)
        return;
    POINT centre = {GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2};
    // For a popup window GetParent returns the owner. An owner from x 100 to 900 has its centre at
    // 500, so a window 300 wide goes to x 350.
    if (HWND owner = ::GetParent(window)) {
        RECT o;
        ::GetWindowRect(owner, &o);
        centre = POINT{(o.left + o.right) / 2, (o.top + o.bottom) / 2};
    }
    int x = centre.x - windowSize.cx / 2;
    int y = centre.y - windowSize.cy / 2;
    // The root keeps client coordinates: its children are placed in the window's client area.
    rect = RECT{0, 0, windowSize.cx, windowSize.cy};
    ::MoveWindow(window, x, y, windowSize.cx, windowSize.cy, FALSE);
}
