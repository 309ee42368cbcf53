#include "panel/skin/layer_dialog.h"

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_shell_services.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_tool_tip.h"

namespace {

constexpr int kSpuriousLimit = 10000;
constexpr int kCornerDiameter = 25;
constexpr Gdiplus::ARGB kNoImageGrey = 0xFF808080;

POINT PointOf(LPARAM lParam) {
    return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

POINT Into(CLayerWnd* layer, POINT p) {
    RECT r = {};
    layer->GetRectInHost(&r);
    return POINT{p.x - r.left, p.y - r.top};
}

bool Inside(CLayerWnd* layer, POINT p) {
    RECT r = {};
    layer->GetRectInHost(&r);
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

}  // namespace

CLayerDialog::CLayerDialog() = default;

CLayerDialog::~CLayerDialog() {
    backgroundSurface.Release();
    if (memoryDC) {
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

void CLayerDialog::OnMouseMove(UINT flags, POINT point) {
    CLayerWnd* leaf = ChildFromPoint(&point);
    if (leaf) {
        if (leaf == trackedLayer) {
            leaf->OnMouseMove(flags, Into(leaf, point));
            return;
        }
        if (trackedLayer)
            trackedLayer->OnMouseLeave();
        if (leaf->IsEnabled(1)) {
            leaf->SetHover(1);
            leaf->OnMouseMove(flags, Into(leaf, point));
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
    repaintLock.Lock();
    if (full) {
        Draw(memoryDC, nullptr);
    } else {
        if (r) {
            CRgn clip;
            clip.CreateRectRgnIndirect(r);
            memoryDC->SelectClipRgn(&clip);
        }
        Draw(memoryDC, r);
        CRgn all;
        all.CreateRectRgn(0, 0, windowSize.cx, windowSize.cy);
        memoryDC->SelectClipRgn(&all);
    }
    PushFrame();
    LeaveCriticalSection(&repaintLock.section);
    MarkDirty(0);
}

void CLayerDialog::PushFrame() {
    HWND window = GetHostWindow();
    if (!window || !memoryDC)
        return;
    RECT screen;
    ::GetWindowRect(window, &screen);
    POINT to = {screen.left, screen.top};
    POINT from = {0, 0};
    SIZE size = windowSize;
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, WindowAlpha(), AC_SRC_ALPHA};
    HDC windowDC = ::GetDC(window);
    ::UpdateLayeredWindow(window, windowDC, &to, &size, memoryDC->GetSafeHdc(), &from, 0, &blend,
                          ULW_ALPHA);
    ::ReleaseDC(window, windowDC);
}

void CLayerDialog::Draw(CDC* dc, const RECT* clip) {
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
    Gdiplus::Bitmap* image = LoadSkinBitmap(path, 1);
    if (!image)
        return;
    backgroundImage = image;
    rect = RECT{0, 0, LONG(image->GetWidth()), LONG(image->GetHeight())};
}

void CLayerDialog::BindWindow(CWnd* hostWindow) {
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
        composedBackground = new Gdiplus::Bitmap(w, h, Gdiplus::PixelFormat32bppARGB);
        windowSize = SIZE{w, h};
        Gdiplus::Graphics graphics(composedBackground);
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
        if (path)
            graphics.SetClip(path, Gdiplus::CombineModeReplace);
        RECT all = {0, 0, w, h};
        if (imageCornerX || imageCornerY)
            DrawImageNineGrid(&graphics, backgroundImage, all, 0, 0, imageCornerX, imageCornerY);
        else
            DrawImageStretched(&graphics, backgroundImage, all, backgroundStretchMode, 0, 0);
        if (borderWidth > 0 && path) {
            graphics.ResetClip();
            Gdiplus::Pen pen{Gdiplus::Color(borderColor), Gdiplus::REAL(borderWidth)};
            graphics.DrawPath(&pen, path);
        }
    } else {
        w = std::max(w, 0);
        h = std::max(h, 0);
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

CxSkinDialog::CxSkinDialog() {
    ownerLayer = static_cast<CLayerDialog*>(this);
}

CxSkinDialog::CxSkinDialog(UINT templateId, CWnd* parent)
    : CDialog(templateId, parent), borderColor(0xFF000000) {
    ownerLayer = static_cast<CLayerDialog*>(this);
}

CxSkinDialog::~CxSkinDialog() {
    TearDownTree();
    // The window must go while this object can still answer its messages.
    if (m_hWnd)
        CDialog::DestroyWindow();
}

void CxSkinDialog::SetTransparency(int percent, bool redraw) {
    SetTransparencyValue(percent);
    if (redraw)
        CLayerWnd::Invalidate(1);
}

void CxSkinDialog::SetTitle(const char16_t* text) {
    if (m_hWnd)
        SetWindowText(text);
}

void CxSkinDialog::PaintBuffer(CDC* dc, const RECT* clip) {
    CLayerDialog::Draw(dc, clip);
}

void CxSkinDialog::SetBackgroundImage(const std::u16string& path) {
    CLayerDialog::SetBackgroundImage(path);
}

void CxSkinDialog::SetFocusLayer(CLayerWnd* layer) {
    if (layer == focusLayer)
        return;
    CLayerWnd* previous = focusLayer;
    focusLayer = layer;
    if (previous)
        previous->OnKillFocus();
}

int CxSkinDialog::Create() {
    Gdiplus::GraphicsPath* path = nullptr;
    if (cornerRadius > 0 && width > 0 && height > 0) {
        // Any radius switches the rounding on; the arcs always have the same diameter.
        path = new Gdiplus::GraphicsPath;
        int r = width - 1, b = height - 1, d = kCornerDiameter;
        path->AddArc(0, 0, d, d, 180.0f, 90.0f);
        path->AddArc(r - d, 0, d, d, 270.0f, 90.0f);
        path->AddArc(r - d, b - d, d, d, 0.0f, 90.0f);
        path->AddArc(0, b - d, d, d, 90.0f, 90.0f);
        path->CloseFigure();
    }
    DrawBackground(width, height, path ? &path : nullptr, 2, borderColor);
    delete path;
    return 1;
}

BOOL CxSkinDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    BindWindow(this);
    toolTip = new CxSkinToolTip;
    if (!toolTip->Create(this)) {
        delete toolTip;
        toolTip = nullptr;
    }
    return 1;
}

void CxSkinDialog::TearDownTree() {
    captureLayer = nullptr;
    focusLayer = nullptr;
    trackedLayer = nullptr;
    DestroyChildren();
    if (toolTip) {
        toolTip->Destroy();
        delete toolTip;
        toolTip = nullptr;
    }
}

void CxSkinDialog::PostNcDestroy() {
    if (modeless)
        TearDownTree();
}

void CxSkinDialog::ResetMouseState(int clearFocus) {
    if (captureLayer) {
        CLayerWnd* leaving = captureLayer;
        captureLayer = nullptr;
        leaving->OnMouseLeave();
    }
    if (clearFocus && focusLayer) {
        CLayerWnd* losing = focusLayer;
        focusLayer = nullptr;
        losing->OnKillFocus();
    }
    ClearHoverTree(0);
    leaveTrackingArmed = 0;
}

BOOL CxSkinDialog::PreTranslateMessage(MSG* message) {
    UINT m = message->message;
    bool mouse = m >= WM_MOUSEFIRST && m <= WM_MOUSEHWHEEL;
    if (inputBlocked) {
        if (mouse)
            return TRUE;
    } else {
        if (!captureLayer && relayToolTips && toolTip)
            toolTip->RelayEvent(message);
        bool keyboard = (m >= 0x100 && m <= 0x109) || (m >= 0x10D && m <= 0x10F) || m == 0x281;
        if (keyboard && focusLayer && dynamic_cast<IxSkinTextBox*>(focusLayer) &&
            focusLayer->PreTranslateMessage(message))
            return TRUE;
    }
    if (m == WM_INPUTLANGCHANGEREQUEST)
        return TRUE;  // the keyboard layout is the display server's business here
    if (m == WM_KEYDOWN && (message->wParam == VK_RETURN || message->wParam == VK_ESCAPE))
        return TRUE;  // a skinned dialog never closes on Enter or Escape
    return CDialog::PreTranslateMessage(message);
}

LRESULT CxSkinDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= 2025 && message <= 3023 && wParam) {
        // The layer named in wParam may have gone while the message waited: only a layer
        // still in this tree is called.
        if (CLayerWnd* layer = FindPostedLayer(wParam))
            layer->OnControlMessage(message, lParam, 0);
    }
    LRESULT result = 0;
    if (HandleMessage(message, wParam, lParam, &result))
        return result;
    return CDialog::WindowProc(message, wParam, lParam);
}

bool CxSkinDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    POINT point = PointOf(lParam);
    UINT flags = UINT(wParam);
    switch (message) {
        case WM_LBUTTONDOWN:
            leftButtonDown = 1;
            if (HasChildAt(point, 0)) {
                CLayerWnd::OnLButtonDown(flags, point);
                ::SetCapture(m_hWnd);
            } else if (dragByBackground) {
                // Where the press happened: the pointer may have moved on since.
                POINT screen = point;
                ::ClientToScreen(m_hWnd, &screen);
                CWnd::SendMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(screen.x, screen.y));
            }
            return false;
        case WM_LBUTTONUP:
            if (CLayerWnd* layer = captureLayer) {
                layer->OnLButtonUp(flags, Into(layer, point));
                if (!Inside(layer, point))
                    layer->OnMouseLeave();
            } else {
                CLayerWnd::OnLButtonUp(flags, point);
            }
            captureLayer = nullptr;
            ::ReleaseCapture();
            leftButtonDown = 0;
            return false;
        case WM_MOUSEMOVE:
            if (!leaveTrackingArmed) {
                TRACKMOUSEEVENT track = {sizeof track, TME_LEAVE, m_hWnd, 0};
                ::TrackMouseEvent(&track);
                leaveTrackingArmed = 1;
            }
            if (point.x >= -kSpuriousLimit && point.x <= kSpuriousLimit &&
                point.y >= -kSpuriousLimit && point.y <= kSpuriousLimit) {
                if (captureLayer)
                    captureLayer->OnMouseMove(flags, Into(captureLayer, point));
                else
                    CLayerDialog::OnMouseMove(flags, point);
            } else if (captureLayer) {
                captureLayer->OnMouseLeave();
            }
            return false;
        case WM_RBUTTONDOWN:
            CLayerWnd::OnRButtonDown(flags, point);
            return false;
        case WM_LBUTTONDBLCLK:
            CLayerWnd::OnLButtonDblClk(flags, point);
            return false;
        case WM_RBUTTONUP:
            CLayerWnd::OnRButtonUp(flags, point);
            if (!leftButtonDown)
                captureLayer = nullptr;
            return false;
        case WM_MOUSEWHEEL:
            CLayerWnd::OnMouseWheel(LOWORD(wParam), short(HIWORD(wParam)), point);
            *result = 1;
            return true;
        case WM_KEYDOWN:
            if (focusLayer)
                focusLayer->OnKeyDown(UINT(wParam), UINT(lParam & 0xFFFF), UINT(lParam >> 16));
            return false;
        case WM_MOUSELEAVE:
            hovered = 0;
            ResetMouseState(0);
            *result = 1;
            return true;
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                if (autoHidden && CWnd::IsWindowVisible())
                    CWnd::ShowWindow(SW_HIDE);
                ResetMouseState(1);
            }
            return false;
        case WM_SHOWWINDOW:
            if (wParam) {
                HWND top = ::GetAncestor(m_hWnd, GA_ROOT);
                HWND foreground = ::GetForegroundWindow();
                if (foreground != top && !::IsChild(foreground, top))
                    ::SetForegroundWindow(top);
                ::SetFocus(m_hWnd);
            }
            return false;
        case WM_SIZE:
            if (LOWORD(lParam) > 0 && HIWORD(lParam) > 0)
                rect = RECT{0, 0, LOWORD(lParam), HIWORD(lParam)};
            return false;
        case WM_ERASEBKGND:
            *result = 1;
            return true;
        case WM_GETDLGCODE:
            *result = DLGC_WANTALLKEYS;
            return true;
        case WM_DESTROY:
            captureLayer = nullptr;
            focusLayer = nullptr;
            if (IHandler* handler = attachedHandler) {
                attachedHandler = nullptr;
                GetSkinShellServices()->ReleaseHandler(handler);
            }
            TearDownTree();
            ownerLayer = nullptr;
            return false;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case 57667:
                case 57669:
                case 57670:
                case 57671:
                    return true;  // the framework's help commands
                default:
                    return false;
            }
        default:
            return false;
    }
}
