/*
 * Keeps a picture's rectangle in step with its centre and size, and draws the image chosen by its
 * state. setSkinImages takes the size from the normal image, SetCenter moves the centre, and both
 * end in UpdateObjectRect; drawing, hit-testing and mouse forwarding then read the stored
 * rectangle. An object starts hidden, so it is neither drawn nor hit until Init or SetShown shows
 * it.
 */
#include "panel/skin/base_obj.h"

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_tool_tip.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

bool IsNone(const std::u16string& path) {
    return path.empty() || path == u"Null";
}

}  // namespace

CBaseObj::CBaseObj() = default;

CBaseObj::~CBaseObj() {
    // An empty text means SetTooltip registered nothing. The tool is looked up under the current
    // id, so the id must not change once SetTooltip has run.
    if (!tooltip.empty()) {
        if (CxSkinToolTip* tip = GetToolTip()) {
            while (tip->HasTool(this, objectId))
                tip->RemoveTool(this, objectId);
        }
    }
}

void CBaseObj::Init(CLayerWnd* owner, int id, POINT at) {
    shown = 1;
    objectId = id;
    SetCenter(at);
    parent = owner;
}

void CBaseObj::SetCenter(POINT at) {
    if (at.x == centre.x && at.y == centre.y)
        return;
    centre = at;
    UpdateObjectRect();
}

void CBaseObj::UpdateObjectRect() {
    // Halving drops the remainder: a width of 5 centred on 10 spans 8 to 13, so the full size is
    // kept.
    const LONG l = centre.x - size.cx / 2, t = centre.y - size.cy / 2;
    objectRect = RECT{l, t, l + size.cx, t + size.cy};
}

void CBaseObj::GetRect(RECT* out) {
    if (out != nullptr)
        *out = objectRect;
}

bool CBaseObj::setSkinImages(const std::u16string& normal, const std::u16string& image1,
                             const std::u16string& image2, const std::u16string& image3,
                             const std::u16string& overlay, POINT offset) {
    // Tested before any member is touched, so a refused call leaves the previous images in place.
    if (IsNone(normal))
        return false;
    const std::u16string paths[4] = {normal, image1, image2, image3};
    for (int i = 0; i < 4; ++i) {
        imagePaths[i] = paths[i];
        // The image cache owns the bitmaps, so old pointers are dropped, not deleted. A slot whose
        // new path is none stays null and DrawObject falls back to the normal image.
        images[i] = nullptr;
    }
    overlayPath = overlay;
    overlayOffset = offset;
    images[0] = LoadSkinBitmap(normal, 1);
    if (images[0] == nullptr)
        throw new CxSkinControlsException(
            FormatString(u"CBaseObj::setSkinImages: failed to load normal image (%s)!",
                         normal.c_str())
                .c_str());
    for (int i = 1; i < 4; ++i) {
        if (IsNone(paths[i]))
            continue;
        images[i] = LoadSkinBitmap(paths[i], 1);
        if (images[i] == nullptr)
            throw new CxSkinControlsException(
                FormatString(u"CBaseObj::setSkinImages: failed to load image(%d) (%s)!", i,
                             paths[i].c_str())
                    .c_str());
    }
    size = SIZE{LONG(images[0]->GetWidth()), LONG(images[0]->GetHeight())};
    // A centre negative on either axis is replaced on both, which puts the rectangle's corner at
    // 0,0: a 40 by 20 image gets the centre 20,10.
    if (centre.x < 0 || centre.y < 0)
        centre = POINT{size.cx / 2, size.cy / 2};
    overlayImage = nullptr;
    if (!IsNone(overlay)) {
        overlayImage = LoadSkinBitmap(overlay, 1);
        if (overlayImage == nullptr)
            throw new CxSkinControlsException(overlay.c_str());
    }
    UpdateObjectRect();
    return true;
}

void CBaseObj::SetTooltip(const std::u16string& text) {
    // Empty text is ignored, so a tooltip once set can be replaced but not cleared here.
    if (text.empty() || text == tooltip)
        return;
    tooltip = text;
    if (CxSkinToolTip* tip = GetToolTip()) {
        // AddTool updates the text of a tool already registered.
        tip->AddTool(this, text, nullptr, objectId);
    }
}

bool CBaseObj::HitTestObject(POINT p) const {
    // The right and bottom edges are exclusive, so objects that touch never both claim a point.
    return shown && state != kDisabledState && !fixed && p.x >= objectRect.left &&
           p.x < objectRect.right && p.y >= objectRect.top && p.y < objectRect.bottom;
}

void CBaseObj::DrawObject(Gdiplus::Graphics* graphics) {
    if (!shown || graphics == nullptr)
        return;
    Gdiplus::Bitmap* image = state >= 0 && state < 4 ? images[state] : nullptr;
    if (image == nullptr)
        image = images[0];
    const bool disabled = state == kDisabledState;
    if (image != nullptr)
        DrawImageStretched(graphics, image, objectRect, 0, 0, disabled ? 1 : 0);
    if (overlayImage == nullptr)
        return;
    const int w = int(overlayImage->GetWidth()), h = int(overlayImage->GetHeight());
    // Each axis is decided separately: a 10 wide overlay with a negative x offset in a 40 wide
    // object starts 15 from its left edge.
    const int x =
        objectRect.left +
        (overlayOffset.x < 0 ? (objectRect.right - objectRect.left - w) / 2 : overlayOffset.x);
    const int y =
        objectRect.top +
        (overlayOffset.y < 0 ? (objectRect.bottom - objectRect.top - h) / 2 : overlayOffset.y);
    if (disabled)
        DrawImageGreyed(graphics, overlayImage, RECT{x, y, x + w, y + h}, 1.0f);
    else
        graphics->DrawImage(overlayImage, Gdiplus::Rect(x, y, w, h), 0, 0, w, h,
                            Gdiplus::UnitPixel);
}

void CBaseObj::OnMouseMove(UINT flags, POINT point) {
    // The point is relative to this object, and adding the rectangle's corner turns it into the
    // owner's coordinates: 3,4 in an object at 100,50 becomes 103,54.
    if (parent != nullptr)
        parent->OnMouseMove(flags, POINT{point.x + objectRect.left, point.y + objectRect.top});
}
