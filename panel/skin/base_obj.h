// A small picture placed by its centre: a layer that no child list holds. Its owner (the virtual
// speaker panel) keeps it, places it, draws it and hit-tests it. It shows a normal image or one
// of three state images (state 2 is disabled: faded and never hit) with an optional overlay, and
// registers its tool-tip text with the dialog's tool tip.
#pragma once

#include <string>

#include "panel/skin/layer_wnd.h"

namespace Gdiplus {
class Bitmap;
class Graphics;
}  // namespace Gdiplus

class CBaseObj : public CLayerWnd {
public:
    static constexpr int kDisabledState = 2;

    CBaseObj();
    // Removes its tool from the dialog's tool tip; the images stay in the image cache.
    ~CBaseObj() override;

    // Shown, with the id, the centre and the owner layer (kept as its parent, not joined to
    // the owner's children).
    void Init(CLayerWnd* owner, int id, POINT centre);
    void SetCenter(POINT centre);
    // Empty or "Null" paths are none. False, with nothing changed, when the normal path is none.
    // Throws CxSkinControlsException when an image that is named does not load. A negative
    // overlay offset centres the overlay on that axis.
    bool setSkinImages(const std::u16string& normal, const std::u16string& image1,
                       const std::u16string& image2, const std::u16string& image3,
                       const std::u16string& overlay, POINT overlayOffset);
    void SetTooltip(const std::u16string& text);
    void SetState(int value) { state = value; }
    void SetShown(int value) { shown = value; }
    int GetId() const { return objectId; }
    int GetState() const { return state; }
    POINT GetCenter() const { return centre; }
    RECT GetObjectRect() const { return objectRect; }
    // The path of a state's image as it was given (state 0 normal, 2 disabled).
    std::u16string GetImagePath(int index) const {
        return index >= 0 && index < 4 ? imagePaths[index] : std::u16string();
    }
    const std::u16string& GetTooltip() const { return tooltip; }
    // Shown, not disabled, not fixed, and the point inside the object rectangle.
    bool HitTestObject(POINT point) const;
    void DrawObject(Gdiplus::Graphics* graphics);

    // The object rectangle.
    void GetRect(RECT* out) override;
    // The owner handles the mouse over its objects: moves go on to it.
    void OnMouseMove(UINT flags, POINT point) override;

    // Set by the owner: a fixed object is never hit.
    int fixed = 0;

private:
    void UpdateObjectRect();

    int objectId = 0;
    int shown = 0;
    int state = 0;
    Gdiplus::Bitmap* images[4] = {};  // the image cache's
    std::u16string imagePaths[4];
    Gdiplus::Bitmap* overlayImage = nullptr;
    std::u16string overlayPath;
    POINT overlayOffset = {0, 0};
    POINT centre = {0, 0};
    SIZE size = {0, 0};
    RECT objectRect = {};
    std::u16string tooltip;
};
