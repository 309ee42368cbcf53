// The framework's thin wrappers round GDI objects and device contexts (CDC, CBitmap, CFont,
// CBrush, CRgn). They hold a handle, delete what they created and hand out temporary wrappers
// for handles they did not create (the bitmap SelectObject returns, FromHandle). Windows are
// not involved; the window classes build on these.
#pragma once

#include "platform/gdiplus/wingdi.h"

// Owns one GDI handle and deletes it on destruction, with null meaning empty. The virtual
// destructor lets derived wrappers clear the handle before the base would delete it.
class CGdiObject {
public:
    CGdiObject() = default;
    virtual ~CGdiObject();
    // A copy would hold the same handle, and both destructors would delete it.
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL Attach(HGDIOBJ object);
    // Hands the handle and the duty to delete it to the caller, leaving the wrapper empty.
    HGDIOBJ Detach();
    BOOL DeleteObject();
    int GetObject(int size, LPVOID out) const { return ::GetObjectW(m_hObject, size, out); }

    // Public, and read directly by CDC when selecting. Assigning to it bypasses deletion of the
    // handle held before.
    HGDIOBJ m_hObject = nullptr;
};

class CBitmap : public CGdiObject {
public:
    // Writing "class CDC" here also declares the name, since the class itself is defined further
    // down.
    BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
    BOOL CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
    // Lends the handle without giving up ownership: it is valid only while this wrapper still
    // holds it. The same goes for the conversions in the other wrappers.
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
    // A wrapper owned by the library for a handle made elsewhere (valid until the handle is
    // deleted through a wrapper or the process ends).
    static CBitmap* FromHandle(HBITMAP bitmap);
    int GetBitmap(BITMAP* out) const { return GetObject(sizeof(BITMAP), out); }
};

class CFont : public CGdiObject {
public:
    BOOL CreateFontIndirect(const LOGFONTW* font);
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
    // Follows the same lifetime rule as CBitmap::FromHandle, with wrappers kept in a separate map.
    static CFont* FromHandle(HFONT font);
    int GetLogFont(LOGFONTW* out) const { return GetObject(sizeof(LOGFONTW), out); }
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    // The creation result is dropped here, so a caller that needs to know checks GetSafeHandle for
    // null.
    explicit CBrush(COLORREF color) { CreateSolidBrush(color); }
    BOOL CreateSolidBrush(COLORREF color);
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
};

class CRgn : public CGdiObject {
public:
    BOOL CreateRectRgn(int left, int top, int right, int bottom);
    BOOL CreateRectRgnIndirect(const RECT* rect);
    BOOL CreateRoundRectRgn(int left, int top, int right, int bottom, int w, int h);
    // Combines into this region, which must already exist; an empty one from CreateRectRgn(0, 0,
    // 0, 0) will do. The result is GDI's region type code, not a BOOL.
    int CombineRgn(const CRgn* a, const CRgn* b, int mode);
    BOOL PtInRegion(int x, int y) const { return ::PtInRegion(static_cast<HRGN>(m_hObject), x, y); }
    operator HRGN() const { return static_cast<HRGN>(m_hObject); }
};

// Wraps a device context together with a flag saying whether this object must delete it. The
// drawing methods pass straight through to GDI and do not check the handle first.
class CDC {
public:
    CDC() = default;
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }
    operator HDC() const { return m_hDC; }
    static CDC* FromHandle(HDC dc);
    // Takes ownership: the context is deleted with this object unless Detach is called first. To
    // look at a context owned elsewhere, use FromHandle.
    BOOL Attach(HDC dc);
    HDC Detach();
    BOOL CreateCompatibleDC(CDC* reference);
    BOOL DeleteDC();

    CBitmap* SelectObject(CBitmap* bitmap);
    CFont* SelectObject(CFont* font);
    // Takes and returns raw handles and makes no wrapper, so it also serves brushes, which have no
    // overload of their own.
    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
    int SelectClipRgn(CRgn* region) {
        // A null region passes a null handle, which removes the clipping.
        return ::SelectClipRgn(m_hDC, region ? (HRGN)*region : nullptr);
    }
    int GetClipBox(LPRECT rect) const { return ::GetClipBox(m_hDC, rect); }

    POINT SetViewportOrg(int x, int y);
    // Accepts the point the other overload returned, so a caller can save the old origin, draw,
    // and put it back.
    POINT SetViewportOrg(POINT p) { return SetViewportOrg(p.x, p.y); }
    POINT GetViewportOrg() const;
    POINT OffsetViewportOrg(int dx, int dy);

    BOOL BitBlt(int x, int y, int width, int height, CDC* src, int sx, int sy, DWORD rop) {
        // A null source is allowed for raster operations that read none, such as PATBLT.
        return ::BitBlt(m_hDC, x, y, width, height, src ? src->m_hDC : nullptr, sx, sy, rop);
    }
    BOOL StretchBlt(int x, int y, int width, int height, CDC* src, int sx, int sy, int sw, int sh,
                    DWORD rop) {
        return ::StretchBlt(m_hDC, x, y, width, height, src ? src->m_hDC : nullptr, sx, sy, sw, sh,
                            rop);
    }
    void FillSolidRect(const RECT* rect, COLORREF color);
    void FillSolidRect(int x, int y, int width, int height, COLORREF color);
    void FillRect(const RECT* rect, CBrush* brush) {
        ::FillRect(m_hDC, rect, brush ? (HBRUSH)*brush : nullptr);
    }
    void FrameRect(const RECT* rect, CBrush* brush) {
        ::FrameRect(m_hDC, rect, brush ? (HBRUSH)*brush : nullptr);
    }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    COLORREF SetBkColor(COLORREF c) { return ::SetBkColor(m_hDC, c); }
    COLORREF SetTextColor(COLORREF c) { return ::SetTextColor(m_hDC, c); }
    // The rectangle is not const because with DT_CALCRECT GDI writes the measured size back into
    // it.
    int DrawText(LPCWSTR text, int length, LPRECT rect, UINT format) {
        return ::DrawTextW(m_hDC, text, length, rect, format);
    }
    BOOL TextOut(int x, int y, LPCWSTR text, int length) {
        return ::TextOutW(m_hDC, x, y, text, length);
    }
    SIZE GetTextExtent(LPCWSTR text, int length) const;
    BOOL GetTextMetrics(LPTEXTMETRICW tm) const { return ::GetTextMetricsW(m_hDC, tm); }
    BOOL Polygon(const POINT* points, int count) { return ::Polygon(m_hDC, points, count); }
    COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
    // Keep the returned number and pass it to RestoreDC, which also undoes saves made after it.
    int SaveDC() { return ::SaveDC(m_hDC); }
    BOOL RestoreDC(int saved) { return ::RestoreDC(m_hDC, saved); }

    HDC m_hDC = nullptr;

private:
    // Set by Attach and by a successful CreateCompatibleDC, and cleared by Detach and DeleteDC.
    // Assigning m_hDC directly does not change it, which is how temporary wrappers show a context
    // without ever deleting it on destruction.
    bool owned_ = false;
};
