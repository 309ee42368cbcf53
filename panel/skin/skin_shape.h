// A decorative rectangle, ellipse or upward triangle: a one-pixel outline, one colour, or bands
// of a linear gradient between stops. It takes no input and raises no events.
#pragma once

#include <vector>

#include "panel/skin/skin_ctrl.h"

struct IxSkinShape : virtual IxSkinCtrl {
    // 1 ellipse, 2 triangle, anything else a rectangle.
    virtual void SetShapeType(int type) = 0;
    // 1 solid, 2 gradient, anything else an outline.
    virtual void SetFillMode(int mode) = 0;
    virtual void SetColor(ARGB color) = 0;
    // Fractions of the control's width and height at the time of the call.
    virtual void SetGradientStart(double fx, double fy) = 0;
    virtual void SetGradientEnd(double fx, double fy) = 0;
    // False when the offset is not greater than every stored one.
    virtual bool AddGradientStop(double offset, ARGB color) = 0;

protected:
    ~IxSkinShape() = default;
};

// One colour of a gradient at an offset of 0 to 1 along the shape.
struct CGradientStop {
    double offset = 0;
    ARGB color = 0;
};

class CxSkinShape : public CxSkinCtrl, public virtual IxSkinShape {
public:
    CxSkinShape();
    ~CxSkinShape() override;

    void SetShapeType(int type) override { shapeType = type; }
    void SetFillMode(int mode) override { fillMode = mode; }
    void SetColor(ARGB value) override { color = value; }
    void SetGradientStart(double fx, double fy) override;
    void SetGradientEnd(double fx, double fy) override;
    bool AddGradientStop(double offset, ARGB value) override;

    void Draw(CDC* dc, const RECT* clip) override;

    POINT GetGradientStart() const { return gradientStart; }
    POINT GetGradientEnd() const { return gradientEnd; }
    // The gradient runs down the shape when the two points are less than 2 pixels apart in x.
    bool IsGradientVertical() const;
    const std::vector<CGradientStop>& GetStops() const { return stops; }

private:
    int shapeType = 0;
    int fillMode = 1;
    ARGB color = 0x00000000;
    POINT gradientStart = {0, 0};
    POINT gradientEnd = {0, 0};
    std::vector<CGradientStop> stops;
};
