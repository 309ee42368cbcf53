/*
 * Keeps a text, an anchor and a measured size, and turns them into a popup's position and picture.
 * Create has to come first, as it makes the window and the font that SetText measures with.
 * SetText and SetAnchor then move a window that is already shown, while Popup brings up a hidden
 * one and starts its timer. Drawing runs from WM_PAINT through BeginPaint to WM_ERASEBKGND, where
 * PaintBackground fills a CMemDC2 that copies itself to the window when it goes out of scope.
 */
#include "panel/skin/intelli_tip2.h"

#include <algorithm>

#include "panel/skin/tip_window.h"
#include "platform/gdiplus/wingdi.h"
#include "platform/win32user/windows.h"
#include "platform/win32user/winuser.h"

namespace {

constexpr const char16_t* kClassName = u"TolvanValueTip";
constexpr UINT kClassStyle = 0x402B;

}  // namespace

CMemDC2::CMemDC2(HDC target, const RECT& rect) : target_(target), rect_(rect) {
    dc_ = CreateCompatibleDC(target);
    // At least one pixel each way, so that an empty rectangle still gets a bitmap to select.
    bitmap_ = CreateCompatibleBitmap(target, std::max<LONG>(1, rect.right - rect.left),
                                     std::max<LONG>(1, rect.bottom - rect.top));
    previous_ = SelectObject(dc_, bitmap_);
}

CMemDC2::~CMemDC2() {
    if (target_ != nullptr) {
        BitBlt(target_, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top,
               dc_, 0, 0, SRCCOPY);
    }
    // A bitmap cannot be deleted while a DC holds it, so the first one goes back in before the
    // deletes.
    SelectObject(dc_, previous_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
}

CIntelliTip2::CIntelliTip2() = default;

CIntelliTip2::~CIntelliTip2() {
    Destroy();
}

bool CIntelliTip2::Create(HWND owner) {
    window_ =
        skin_tip::CreateTipWindow(kClassName, kClassStyle, skin_tip::TipWindowProc<CIntelliTip2>,
                                  WS_EX_TOOLWINDOW, WS_POPUP | WS_CLIPSIBLINGS, 0, 0, owner, this);
    if (window_ == nullptr)
        return false;
    font_ = skin_tip::CreateTipFont();
    return true;
}

void CIntelliTip2::Destroy() {
    skin_tip::DestroyTipWindow(&window_, &font_, {kHideTimer});
}

void CIntelliTip2::SetText(const std::u16string& text) {
    if (text == text_)
        return;
    text_ = text;
    // Text extents do not depend on the surface, so a memory DC measures as the window's would.
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ previous = SelectObject(dc, font_);
    SIZE extent = {0, 0};
    GetTextExtentPoint32W(dc, text_.c_str(), static_cast<int>(text_.size()), &extent);
    SelectObject(dc, previous);
    DeleteDC(dc);
    // The extra 8 and 4 are the margins PaintBackground draws with, 4 left and right, 2 above and
    // below: a text of 40 by 14 gives a tip of 48 by 18.
    size_ = SIZE{extent.cx + 8, extent.cy + 4};
    Move();
}

void CIntelliTip2::SetAnchor(POINT anchor) {
    if (anchor.x == anchor_.x && anchor.y == anchor_.y)
        return;
    anchor_ = anchor;
    Move();
}

void CIntelliTip2::Move() {
    if (window_ == nullptr || !IsWindowVisible(window_))
        return;
    // The left edge is derived from the width, so a longer text grows to the left: anchor x 300
    // and width 48 put the tip at 252 to 300.
    SetWindowPos(window_, nullptr, anchor_.x - size_.cx, anchor_.y, size_.cx, size_.cy,
                 SWP_NOACTIVATE | SWP_NOZORDER);
    // The erase flag must be TRUE, because the text is drawn in the erase step and a plain paint
    // would show nothing new.
    InvalidateRect(window_, nullptr, TRUE);
}

void CIntelliTip2::Popup() {
    if (window_ == nullptr)
        return;
    if (IsWindowVisible(window_)) {
        InvalidateRect(window_, nullptr, TRUE);
    } else {
        SetWindowPos(window_, nullptr, anchor_.x - size_.cx, anchor_.y, size_.cx, size_.cy,
                     SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOZORDER);
    }
    // Setting a timer whose id is already running replaces it, so repeated calls during a drag
    // keep putting off the hiding.
    SetTimer(window_, kHideTimer, kHideDelayMs, nullptr);
}

void CIntelliTip2::PaintBackground(HDC target) {
    RECT client;
    GetClientRect(window_, &client);
    CMemDC2 buffer(target, client);
    HDC dc = buffer.GetSafeHdc();
    HBRUSH back = CreateSolidBrush(GetSysColor(COLOR_INFOBK));
    FillRect(dc, &client, back);
    DeleteObject(back);
    HBRUSH frame = CreateSolidBrush(RGB(0, 0, 0));
    FrameRect(dc, &client, frame);
    DeleteObject(frame);
    SetTextColor(dc, GetSysColor(COLOR_INFOTEXT));
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ previous = SelectObject(dc, font_);
    TextOutW(dc, client.left + 4, client.top + 2, text_.c_str(), static_cast<int>(text_.size()));
    SelectObject(dc, previous);
}

LRESULT CIntelliTip2::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam == kHideTimer) {
                // A window timer repeats until it is killed; one tick is enough here.
                KillTimer(window_, kHideTimer);
                SetWindowPos(
                    window_, nullptr, 0, 0, 0, 0,
                    SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
            }
            return 0;
        case WM_ERASEBKGND:
            PaintBackground(reinterpret_cast<HDC>(wParam));
            return 1;
        case WM_PAINT: {
            // The tip is drawn whole as its background is erased; the paint itself only
            // validates. BeginPaint is what erases a background marked for it, so the tip's
            // value reaches the screen each time it is shown or its text changes.
            PAINTSTRUCT paint;
            if (BeginPaint(window_, &paint) != nullptr)
                EndPaint(window_, &paint);
            else
                ValidateRect(window_, nullptr);
            return 0;
        }
        default:
            return DefWindowProcW(window_, message, wParam, lParam);
    }
}
