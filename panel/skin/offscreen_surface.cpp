/*
 * Keeps a memory DC with one bitmap selected into it, for drawing off screen. Create makes a
 * compatible bitmap and CreateOver adopts a given one; both release the old contents first and
 * finish in SelectBitmap, so one surface can be made again and again.
 */
#include "panel/skin/offscreen_surface.h"

#include "panel/skin/layer_wnd.h"

OffscreenSurface::~OffscreenSurface() {
    Release();
}

bool OffscreenSurface::Create(CDC* reference, int width, int height) {
    Release();
    bitmap_ = new CBitmap();
    if (!bitmap_->CreateCompatibleBitmap(reference, width, height)) {
        Release();
        return false;
    }
    return SelectBitmap(reference, width, height);
}

bool OffscreenSurface::CreateOver(CDC* reference, HBITMAP shared, int width, int height) {
    Release();
    if (shared == nullptr)
        return false;
    bitmap_ = new CBitmap();
    bitmap_->Attach(shared);
    return SelectBitmap(reference, width, height);
}

bool OffscreenSurface::SelectBitmap(CDC* reference, int width, int height) {
    memDC_ = new CDC();
    if (!memDC_->CreateCompatibleDC(reference)) {
        // Release also deletes the bitmap taken over by CreateOver, so its handle is gone after
        // this failure.
        Release();
        return false;
    }
    previous_ = memDC_->SelectObject(bitmap_);
    width_ = width;
    height_ = height;
    return true;
}

bool OffscreenSurface::CreateForClient(CDC* reference, CLayerWnd* layer) {
    if (reference == nullptr || layer == nullptr)
        return false;
    RECT client;
    layer->GetClientRect(&client);
    if (client.right <= 0 || client.bottom <= 0)
        return false;
    return Create(reference, client.right, client.bottom);
}

void OffscreenSurface::Release() {
    // GDI does not delete a bitmap that is still selected into a DC, so the former one goes back
    // first.
    if (memDC_ && previous_)
        memDC_->SelectObject(previous_);
    previous_ = nullptr;
    delete memDC_;  // deletes the DC it created
    memDC_ = nullptr;
    delete bitmap_;  // deletes the bitmap, now selected nowhere
    bitmap_ = nullptr;
    width_ = 0;
    height_ = 0;
}
