// A memory DC with a compatible bitmap selected into it: the saved background of a dialog or
// of a control.
#pragma once

#include "platform/gdiplus/afx_gdi.h"

class CLayerWnd;

class OffscreenSurface {
public:
    OffscreenSurface() = default;
    ~OffscreenSurface();
    OffscreenSurface(const OffscreenSurface&) = delete;
    OffscreenSurface& operator=(const OffscreenSurface&) = delete;

    // Releases what the surface held, then makes a memory DC compatible with reference and a
    // bitmap of width x height selected into it. False (and nothing held) when either fails.
    bool Create(CDC* reference, int width, int height);
    // Releases what the surface held, then makes a memory DC compatible with reference with the
    // bitmap `shared` (whose handle it takes over) selected into it. False (and nothing held)
    // when it fails.
    bool CreateOver(CDC* reference, HBITMAP shared, int width, int height);
    // A surface the size of the layer's client area; false for an empty one.
    bool CreateForClient(CDC* reference, CLayerWnd* layer);
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Selects the previous bitmap back and deletes the DC and the bitmap.
    void Release();
    CDC* GetDC() const { return memDC_; }
    HBITMAP GetBitmapHandle() const { return bitmap_ ? HBITMAP(*bitmap_) : nullptr; }

private:
    // Makes the memory DC and selects the bitmap made for it into it.
    bool SelectBitmap(CDC* reference, int width, int height);

    CDC* memDC_ = nullptr;
    CBitmap* bitmap_ = nullptr;
    CBitmap* previous_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};
