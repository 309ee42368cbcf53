#include "panel/skin/offscreen_surface.h"

OffscreenSurface::~OffscreenSurface() {
    Release();
}

bool OffscreenSurface::Create(CDC* reference, int width, int height) {
    Release();
    memDC_ = new CDC();
    bitmap_ = new CBitmap();
    if (!memDC_->CreateCompatibleDC(reference) ||
        !bitmap_->CreateCompatibleBitmap(reference, width, height)) {
        Release();
        return false;
    }
    previous_ = memDC_->SelectObject(bitmap_);
    return true;
}

void OffscreenSurface::Release() {
    if (memDC_ && previous_)
        memDC_->SelectObject(previous_);
    previous_ = nullptr;
    delete memDC_;  // deletes the DC it created
    memDC_ = nullptr;
    delete bitmap_;  // deletes the bitmap, now selected nowhere
    bitmap_ = nullptr;
}
