// The passive picture-and-label control: a content image in one of the stretch modes (clipped
// smoothly when the control has a clip shape), or a back colour, one-pixel border lines, and a
// plain or tagged text with an optional glow. Without a size of its own it takes its image's or
// its text's. In "MouseMove" mode it is a rubber-band surface that draws the dragged rectangle.
// It raises no listener events.
#pragma once

#include <string>

#include "panel/skin/skin_ctrl.h"

namespace Gdiplus {
class Bitmap;
class Image;
}  // namespace Gdiplus

struct IxSkinStatic {
    // Always 1. A ".gif" or ".GIF" source shows its first frame; a path that loads nothing
    // leaves the control without an image and says nothing.
    virtual int SetSkin(const std::u16string& path, int releaseOld) = 0;
    // String-format flags; 0x1000 is no wrap. Always 1.
    virtual int SetTextWrapping(int flags) = 0;

protected:
    ~IxSkinStatic() = default;
};

class CxSkinStatic2 : public CxSkinCtrl, public virtual IxSkinStatic {
public:
    CxSkinStatic2();
    ~CxSkinStatic2() override;

    // IxSkinObject: creates the layer and sizes it to the image or the text when the markup
    // gave no size.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinStatic.
    int SetSkin(const std::u16string& path, int releaseOld) override;
    int SetTextWrapping(int flags) override;

    // IxSkinCtrl: a size given here is explicit and stops text-driven sizing; a longer text
    // grows a control without one (it never shrinks).
    void SetWidth(int value) override;
    void SetHeight(int value) override;
    void SetText(const std::u16string& value) override;

    void SetBorderLineColor(ARGB color) { borderLineColor = color; }
    // Exactly four comma-separated integers: which border lines (left, top, right, bottom) are
    // drawn; any other count changes nothing.
    void SetBorderLine(const std::u16string& text);
    // Copies the saved background (SaveBackground) to the DC; 0 without one.
    int PaintSavedBackground(CDC* dc);
    void SetMouseMove(bool track) { mouseMode = track; }

    // Layer operations.
    void Draw(CDC* dc, const RECT* clip) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    BOOL HitTest(POINT point, int mode) override;
    CxSkinCtrl* Clone() override;
    void CopyStyleTo(CxSkinCtrl* target) override;

    Gdiplus::Bitmap* GetContentImage() const { return contentImage; }
    bool IsGif() const { return gifMode != 0; }
    SIZE GetMinTextSize() const { return minTextSize; }
    RECT GetSelection() const { return selection; }
    const int* GetBorderLines() const { return borderLines; }

    // Background stretch mode of the content image (0 to 3).
    int32_t imageStretchMode = 0;

private:
    void TrackSelection(POINT point);

    Gdiplus::Bitmap* contentImage = nullptr;  // the image cache's
    int gifMode = 0;
    Gdiplus::Image* gifImage = nullptr;  // the image cache's
    ARGB borderLineColor = 0xFFFFFFFF;
    std::u16string borderLineText;
    int borderLines[4] = {0, 0, 0, 0};
    int explicitSize = 0;
    SIZE minTextSize = {0, 0};
    bool mouseMode = false;
    bool dragging = false;
    bool showSelection = false;
    RECT selection = {};
    POINT pressPoint = {0, 0};
};
