/*
 * Implements the wrappers by forwarding to the global GDI functions and keeping the held handle in
 * step with them. The creating methods release what the wrapper owned, store the new handle and
 * report success by whether it is null. Handles from elsewhere, including the previous object a
 * selection returns, go through TemporaryWrapper, which keeps one non-owning wrapper per handle.
 * Graphics objects are deleted by their wrapper's destructor, while a device context is deleted
 * there only if its owned_ flag is set.
 */
#include "platform/gdiplus/afx_gdi.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

// Wrappers handed out for handles the caller did not create; kept per handle for the life of
// the process (handles are reused rarely, and a reused handle simply reuses its wrapper).
template <class W, class H>
W* TemporaryWrapper(H handle) {
    if (!handle)
        return nullptr;
    static std::mutex mutex;
    // Each instantiation has its own map and mutex, so bitmaps, fonts and device contexts never
    // share a slot even if handle values coincide. The map is never freed, so its wrappers stay
    // usable while static objects are destroyed at exit.
    static auto* map = new std::map<H, std::unique_ptr<W>>();
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = (*map)[handle];
    if (!slot)
        slot = std::make_unique<W>();
    // Attaching on each lookup restores the handle in a wrapper that was emptied by a delete or
    // detach since the last call.
    slot->Attach(handle);
    return slot.get();
}

// A temporary wrapper must never delete the handle it shows.
struct TempBitmap : CBitmap {
    // Runs before the base destructor, whose DeleteObject then finds null and does nothing. An
    // explicit DeleteObject call on the wrapper still deletes the handle.
    ~TempBitmap() override { m_hObject = nullptr; }
};
struct TempFont : CFont {
    ~TempFont() override { m_hObject = nullptr; }
};
struct TempDC : CDC {
    // Hides CDC::Attach, which would set owned_ and, on the next lookup of the same handle, delete
    // that very context before storing it again.
    BOOL Attach(HDC dc) {
        m_hDC = dc;
        return TRUE;
    }
    ~TempDC() override { m_hDC = nullptr; }
};

}  // namespace

CGdiObject::~CGdiObject() {
    DeleteObject();
}

// Only replaces the stored handle. TemporaryWrapper relies on this, since it attaches the same
// handle repeatedly and must not delete it.
BOOL CGdiObject::Attach(HGDIOBJ object) {
    m_hObject = object;
    return object != nullptr;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject)
        return FALSE;
    const BOOL ok = ::DeleteObject(m_hObject);
    // Cleared even if the deletion failed, so a later call or the destructor does not try the same
    // handle again.
    m_hObject = nullptr;
    return ok;
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
    // The old bitmap goes before the new one is made, so after a failed creation the wrapper is
    // empty and does not hold the earlier bitmap.
    DeleteObject();
    m_hObject = ::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, width, height);
    return m_hObject != nullptr;
}

BOOL CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel,
                           const void* bits) {
    DeleteObject();
    m_hObject = ::CreateBitmap(width, height, planes, bitsPerPixel, bits);
    return m_hObject != nullptr;
}

CBitmap* CBitmap::FromHandle(HBITMAP bitmap) {
    return TemporaryWrapper<TempBitmap>(bitmap);
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) {
    DeleteObject();
    m_hObject = ::CreateFontIndirectW(font);
    return m_hObject != nullptr;
}

CFont* CFont::FromHandle(HFONT font) {
    return TemporaryWrapper<TempFont>(font);
}

BOOL CBrush::CreateSolidBrush(COLORREF color) {
    DeleteObject();
    m_hObject = ::CreateSolidBrush(color);
    return m_hObject != nullptr;
}

BOOL CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
    DeleteObject();
    m_hObject = ::CreateRectRgn(left, top, right, bottom);
    return m_hObject != nullptr;
}

BOOL CRgn::CreateRectRgnIndirect(const RECT* rect) {
    DeleteObject();
    m_hObject = ::CreateRectRgnIndirect(rect);
    return m_hObject != nullptr;
}

BOOL CRgn::CreateRoundRectRgn(int left, int top, int right, int bottom, int w, int h) {
    DeleteObject();
    m_hObject = ::CreateRoundRectRgn(left, top, right, bottom, w, h);
    return m_hObject != nullptr;
}

// Writes the result into the region this wrapper already holds, so one of the creating methods
// must have succeeded first. A null operand is passed on as a null handle.
int CRgn::CombineRgn(const CRgn* a, const CRgn* b, int mode) {
    return ::CombineRgn(static_cast<HRGN>(m_hObject), a ? (HRGN)*a : nullptr,
                        b ? (HRGN)*b : nullptr, mode);
}

CDC::~CDC() {
    if (owned_)
        DeleteDC();
}

CDC* CDC::FromHandle(HDC dc) {
    return TemporaryWrapper<TempDC>(dc);
}

BOOL CDC::Attach(HDC dc) {
    if (owned_)
        DeleteDC();
    m_hDC = dc;
    // Set even for a null handle; DeleteDC returns early on null, so nothing is deleted then.
    owned_ = true;
    return dc != nullptr;
}

HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = nullptr;
    owned_ = false;
    return h;
}

BOOL CDC::CreateCompatibleDC(CDC* reference) {
    if (owned_)
        DeleteDC();
    m_hDC = ::CreateCompatibleDC(reference ? reference->m_hDC : nullptr);
    owned_ = m_hDC != nullptr;
    return owned_;
}

// Deletes whatever context is held without looking at owned_; the destructor, Attach and
// CreateCompatibleDC make that check before calling.
BOOL CDC::DeleteDC() {
    if (!m_hDC)
        return FALSE;
    const BOOL ok = ::DeleteDC(m_hDC);
    m_hDC = nullptr;
    owned_ = false;
    return ok;
}

// The result shows the previously selected handle through a library-owned wrapper, not the
// caller's own object. After selecting A and then B, the second call returns a wrapper with A's
// handle but not A's address, so compare handles. A null argument leaves the selection alone.
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    if (!bitmap)
        return nullptr;
    return CBitmap::FromHandle(static_cast<HBITMAP>(::SelectObject(m_hDC, bitmap->m_hObject)));
}

CFont* CDC::SelectObject(CFont* font) {
    if (!font)
        return nullptr;
    return CFont::FromHandle(static_cast<HFONT>(::SelectObject(m_hDC, font->m_hObject)));
}

POINT CDC::SetViewportOrg(int x, int y) {
    // Zeroed first so that the result is defined even if the call writes nothing.
    POINT old{0, 0};
    ::SetViewportOrgEx(m_hDC, x, y, &old);
    return old;
}

POINT CDC::GetViewportOrg() const {
    POINT p{0, 0};
    ::GetViewportOrgEx(m_hDC, &p);
    return p;
}

POINT CDC::OffsetViewportOrg(int dx, int dy) {
    POINT old{0, 0};
    ::OffsetViewportOrgEx(m_hDC, dx, dy, &old);
    return old;
}

void CDC::FillSolidRect(const RECT* rect, COLORREF color) {
    if (!rect)
        return;
    // The brush lives for this one call and is never selected into the context, so the context's
    // current brush stays as it was.
    HBRUSH b = ::CreateSolidBrush(color);
    ::FillRect(m_hDC, rect, b);
    ::DeleteObject(b);
}

void CDC::FillSolidRect(int x, int y, int width, int height, COLORREF color) {
    // Turns a size into edges; the right and bottom edges are not painted. With x = 10 and width =
    // 5, right is 15 and columns 10 to 14 are filled.
    const RECT r{x, y, x + width, y + height};
    FillSolidRect(&r, color);
}

SIZE CDC::GetTextExtent(LPCWSTR text, int length) const {
    SIZE s{0, 0};
    ::GetTextExtentPoint32W(m_hDC, text, length, &s);
    return s;
}
