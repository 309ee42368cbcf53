// Image-or-text statics and plain shapes.
#pragma once

#include <string>

#include "panel/skin/skin_ctrl.h"

struct IxSkinStatic {
    // A ".gif" or ".GIF" image is animated; throws CxSkinControlsException when it does not load.
    virtual int SetSkin(const std::u16string& path, int releaseOld) = 0;
    // String-format flags; 0x1000 is no wrap.
    virtual int SetTextWrapping(int flags) = 0;

protected:
    ~IxSkinStatic() = default;
};

struct IxSkinShape : virtual IxSkinCtrl {
    // 0 rectangle, 1 ellipse, 2 triangle.
    virtual void SetShapeType(int type) = 0;
    // 0 none, 1 solid, 2 gradient.
    virtual void SetFillMode(int mode) = 0;
    virtual void SetColor(ARGB color) = 0;
    // Fractions of the control's current width and height.
    virtual void SetGradientStart(double fx, double fy) = 0;
    virtual void SetGradientEnd(double fx, double fy) = 0;
    // False when the offset is not greater than every stored one.
    virtual bool AddGradientStop(double offset, ARGB color) = 0;

protected:
    ~IxSkinShape() = default;
};

class CxSkinStatic2 : public CxSkinCtrl, public virtual IxSkinStatic {
public:
    CxSkinStatic2();
    ~CxSkinStatic2() override;

    void SetBorderLineColor(ARGB color);
    // Exactly four comma-separated integers: the border widths left, top, right, bottom.
    void SetBorderLine(const std::u16string& text);
    void SetMouseMove(bool track);

    // Background stretch mode of the content image (0 to 3).
    int32_t imageStretchMode = 0;
};

class CxSkinShape : public CxSkinCtrl, public virtual IxSkinShape {
public:
    CxSkinShape();
    ~CxSkinShape() override;
};
