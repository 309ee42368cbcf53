// Brushes (solid colour, linear gradient, image tile) and pens.
#pragma once

#include <memory>

#include "platform/gdiplus/gdiplus_types.h"

// Repeats cairo's own typedef so that users of this header need not include cairo.h; C++ accepts
// the same typedef twice.
typedef struct _cairo_pattern cairo_pattern_t;

namespace Gdiplus {

class Image;

// The brush classes below report only the solid, texture and linear gradient values.
enum BrushType {
    BrushTypeSolidColor = 0,
    BrushTypeHatchFill = 1,
    BrushTypeTextureFill = 2,
    BrushTypePathGradient = 3,
    BrushTypeLinearGradient = 4,
};

enum PenAlignment {
    PenAlignmentCenter = 0,
    PenAlignmentInset = 1,
};

// Brushes are handled through this base: a pen copies one with Clone without knowing its class,
// and GetType tells when a cast to the concrete class is valid.
class Brush {
public:
    virtual ~Brush() = default;
    // Returns a new object that the caller owns. The copies are memberwise, so a texture brush's
    // clone shares the image pointer.
    virtual Brush* Clone() const = 0;
    virtual BrushType GetType() const = 0;
    Status GetLastStatus() const { return lastStatus_; }
    // A new cairo pattern that paints with this brush (the caller destroys it).
    virtual cairo_pattern_t* CreatePattern() const = 0;

protected:
    // Set by constructors given an empty rectangle or a null image, and copied by Clone. Setters
    // and getters return their own status and leave this one as it is.
    mutable Status lastStatus_ = Ok;
};

class SolidBrush : public Brush {
public:
    explicit SolidBrush(const Color& color) : color_(color) {}
    Brush* Clone() const override { return new SolidBrush(*this); }
    BrushType GetType() const override { return BrushTypeSolidColor; }
    Status GetColor(Color* color) const;
    Status SetColor(const Color& color);
    cairo_pattern_t* CreatePattern() const override;

private:
    Color color_;
};

class LinearGradientBrush : public Brush {
public:
    LinearGradientBrush(const PointF& p1, const PointF& p2, const Color& c1, const Color& c2);
    LinearGradientBrush(const Point& p1, const Point& p2, const Color& c1, const Color& c2);
    LinearGradientBrush(const RectF& rect, const Color& c1, const Color& c2,
                        LinearGradientMode mode);
    LinearGradientBrush(const Rect& rect, const Color& c1, const Color& c2,
                        LinearGradientMode mode);
    // The colour changes along a line at `angle` degrees clockwise from the x axis.
    LinearGradientBrush(const RectF& rect, const Color& c1, const Color& c2, REAL angle,
                        BOOL isAngleScalable = FALSE);
    Brush* Clone() const override { return new LinearGradientBrush(*this); }
    BrushType GetType() const override { return BrushTypeLinearGradient; }

    Status SetWrapMode(WrapMode mode);
    WrapMode GetWrapMode() const { return wrap_; }
    Status SetLinearColors(const Color& c1, const Color& c2);
    Status GetLinearColors(Color* colors) const;
    Status GetRectangle(RectF* rect) const;
    cairo_pattern_t* CreatePattern() const override;

private:
    void FromRect(const RectF& rect, double angle);

    // The gradient line in user space; colors_[0] sits at start_ and colors_[1] at end_.
    PointF start_, end_;
    // Kept for GetRectangle only. Painting does not read it, so changing it alone would not move
    // the gradient.
    RectF rect_;
    Color colors_[2];
    WrapMode wrap_ = WrapModeTile;
};

class TextureBrush : public Brush {
public:
    explicit TextureBrush(Image* image, WrapMode mode = WrapModeTile);
    Brush* Clone() const override { return new TextureBrush(*this); }
    BrushType GetType() const override { return BrushTypeTextureFill; }
    Status SetWrapMode(WrapMode mode);
    Status TranslateTransform(REAL dx, REAL dy);
    cairo_pattern_t* CreatePattern() const override;

private:
    // Not owned: the image must outlive this brush and its clones, including the clone inside a
    // pen, because CreatePattern asks it for its surface on each call.
    Image* image_;
    WrapMode wrap_;
    // The sum of the TranslateTransform calls so far: 10 and then 5 leave the tile origin at 15.
    REAL dx_ = 0, dy_ = 0;
};

// A value type with deep copies: two pens do not share a brush object, so SetColor on one leaves
// the other alone.
class Pen {
public:
    explicit Pen(const Color& color, REAL width = 1.0f);
    explicit Pen(const Brush* brush, REAL width = 1.0f);
    Pen(const Pen& other);
    Pen& operator=(const Pen& other);
    Pen* Clone() const { return new Pen(*this); }

    REAL GetWidth() const { return width_; }
    Status SetWidth(REAL width);
    Status GetColor(Color* color) const;
    Status SetColor(const Color& color);
    Status SetBrush(const Brush* brush);
    // The pen keeps ownership. SetColor, SetBrush and assignment from another pen delete this
    // brush, so the pointer must not be held across them.
    const Brush* GetBrushPtr() const { return brush_.get(); }
    Status SetDashStyle(DashStyle style);
    DashStyle GetDashStyle() const { return dash_; }
    Status SetLineJoin(LineJoin join);
    LineJoin GetLineJoin() const { return join_; }
    Status SetStartCap(LineCap cap);
    Status SetEndCap(LineCap cap);
    Status SetLineCap(LineCap start, LineCap end, int dashCap);
    LineCap GetCap() const { return cap_; }
    Status SetAlignment(PenAlignment alignment);
    PenAlignment GetAlignment() const { return alignment_; }
    Status GetLastStatus() const { return Ok; }

private:
    // Not null once constructed: a null brush is replaced by a solid one in the constructor and
    // refused by SetBrush. Copying and GetColor rely on this and do not check.
    std::unique_ptr<Brush> brush_;
    REAL width_;
    DashStyle dash_ = DashStyleSolid;
    LineJoin join_ = LineJoinMiter;
    // One cap stands for both ends of a line.
    LineCap cap_ = LineCapFlat;
    PenAlignment alignment_ = PenAlignmentCenter;
};

}  // namespace Gdiplus
