// The value tip a slider shows beside its thumb while it is dragged: a borderless popup whose
// right edge stays at the anchor and that hides one second after the last Popup. CMemDC2 is the
// double buffer it paints through.
#pragma once

#include <string>

#include "platform/win32/windef.h"

class CMemDC2 {
public:
    // A memory DC with a bitmap of the rectangle's size; its content goes to the target at the
    // rectangle's top-left when the object ends.
    CMemDC2(HDC target, const RECT& rect);
    ~CMemDC2();
    CMemDC2(const CMemDC2&) = delete;
    CMemDC2& operator=(const CMemDC2&) = delete;
    HDC GetSafeHdc() const { return dc_; }

private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    HDC target_ = nullptr;
    RECT rect_ = {};
};

class CIntelliTip2 {
public:
    static constexpr UINT_PTR kHideTimer = 2003;
    static constexpr UINT kHideDelayMs = 1000;

    CIntelliTip2();
    ~CIntelliTip2();
    CIntelliTip2(const CIntelliTip2&) = delete;
    CIntelliTip2& operator=(const CIntelliTip2&) = delete;

    // Owned by `owner` (null: the desktop). False when the window cannot be created.
    bool Create(HWND owner);
    // Destroys the window itself, not only the object.
    void Destroy();
    HWND GetSafeHwnd() const { return window_; }

    // Nothing when unchanged; otherwise measures: text width + 8 by text height + 4.
    void SetText(const std::u16string& text);
    void SetAnchor(POINT anchor);
    // Shows (without activation) or repaints, and restarts the hide timer.
    void Popup();

    std::u16string GetText() const { return text_; }
    SIZE GetSize() const { return size_; }
    POINT GetAnchor() const { return anchor_; }

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

private:
    void Move();
    void PaintBackground(HDC dc);

    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    POINT anchor_ = {0, 0};
    SIZE size_ = {0, 0};
    std::u16string text_;
};
