/*
 * Turns brush settings into cairo patterns and keeps a pen's line settings. Setters only store
 * values; cairo comes in at CreatePattern, which builds a fresh pattern from the current values,
 * so a later change shows only in patterns made after it. A gradient given by a rectangle is first
 * reduced to a start and an end point, and CreatePattern takes its line from those two points. A
 * pen owns a private clone of its brush, so changing the caller's brush does not touch the pen. A
 * texture brush does not own its image, and its clones point to the same one.
 */
#include "platform/gdiplus/gdiplus_brush.h"

#include <cmath>

#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/gdiplus_image.h"

namespace Gdiplus {

namespace {

// Cairo takes channels from 0 to 1 and colour that is not multiplied by alpha, so the bytes are
// only divided by 255: 128 becomes about 0.502. The offset runs from 0 at the gradient's start
// point to 1 at its end point.
void AddStop(cairo_pattern_t* p, double offset, const Color& c) {
    cairo_pattern_add_color_stop_rgba(p, offset, c.GetR() / 255.0, c.GetG() / 255.0,
                                      c.GetB() / 255.0, c.GetA() / 255.0);
}

cairo_extend_t ExtendOf(WrapMode mode) {
    switch (mode) {
        case WrapModeTile:
            return CAIRO_EXTEND_REPEAT;
        case WrapModeClamp:
            return CAIRO_EXTEND_PAD;
        // The remaining modes share one mapping, because cairo's reflection applies to the whole
        // pattern and cannot be chosen for one axis alone.
        default:
            return CAIRO_EXTEND_REFLECT;
    }
}

}  // namespace

Status SolidBrush::GetColor(Color* color) const {
    if (!color)
        return InvalidParameter;
    *color = color_;
    return Ok;
}

Status SolidBrush::SetColor(const Color& color) {
    color_ = color;
    return Ok;
}

cairo_pattern_t* SolidBrush::CreatePattern() const {
    return cairo_pattern_create_rgba(color_.GetR() / 255.0, color_.GetG() / 255.0,
                                     color_.GetB() / 255.0, color_.GetA() / 255.0);
}

LinearGradientBrush::LinearGradientBrush(const PointF& p1, const PointF& p2, const Color& c1,
                                         const Color& c2)
    : start_(p1), end_(p2), colors_{c1, c2} {
    // Only GetRectangle reads this box. Minimum and absolute difference keep its size positive
    // when p2 lies left of or above p1: (30, 5) and (10, 25) give x 10, y 5, width 20, height 20.
    rect_ = RectF(std::min(p1.X, p2.X), std::min(p1.Y, p2.Y), std::fabs(p2.X - p1.X),
                  std::fabs(p2.Y - p1.Y));
}

LinearGradientBrush::LinearGradientBrush(const Point& p1, const Point& p2, const Color& c1,
                                         const Color& c2)
    : LinearGradientBrush(PointF(REAL(p1.X), REAL(p1.Y)), PointF(REAL(p2.X), REAL(p2.Y)), c1, c2) {}

LinearGradientBrush::LinearGradientBrush(const RectF& rect, const Color& c1, const Color& c2,
                                         LinearGradientMode mode)
    : colors_{c1, c2} {
    // With y pointing down, 45 degrees runs from the top left towards the bottom right and 135
    // from the top right towards the bottom left.
    switch (mode) {
        case LinearGradientModeVertical:
            FromRect(rect, 90);
            break;
        case LinearGradientModeForwardDiagonal:
            FromRect(rect, 45);
            break;
        case LinearGradientModeBackwardDiagonal:
            FromRect(rect, 135);
            break;
        default:
            FromRect(rect, 0);
            break;
    }
}

LinearGradientBrush::LinearGradientBrush(const Rect& rect, const Color& c1, const Color& c2,
                                         LinearGradientMode mode)
    : LinearGradientBrush(ToRectF(rect), c1, c2, mode) {}

LinearGradientBrush::LinearGradientBrush(const RectF& rect, const Color& c1, const Color& c2,
                                         REAL angle, BOOL)
    : colors_{c1, c2} {
    FromRect(rect, angle);
}

void LinearGradientBrush::FromRect(const RectF& rect, double angle) {
    // A zero width or height is recorded in lastStatus_, but the line is still worked out, so
    // start_ and end_ follow the rectangle in either case.
    rect_ = rect;
    if (rect.Width == 0 || rect.Height == 0)
        lastStatus_ = InvalidParameter;
    // The gradient line goes through the rectangle's centre at the angle and spans the
    // projection of the rectangle onto it, so the start colour meets the corner it starts from.
    const double rad = angle * M_PI / 180.0;
    // For a 100 x 50 rectangle at (0, 0) and 45 degrees, half is (70.7 + 35.4) / 2 = 53 and the
    // centre is (50, 25), so the line runs from (12.5, -12.5) to (87.5, 62.5). The start lies
    // outside the rectangle, yet the corner (0, 0) projects exactly onto it.
    const double dx = std::cos(rad), dy = std::sin(rad);
    const double half = (std::fabs(rect.Width * dx) + std::fabs(rect.Height * dy)) / 2.0;
    const double cx = rect.X + rect.Width / 2.0, cy = rect.Y + rect.Height / 2.0;
    start_ = PointF(REAL(cx - dx * half), REAL(cy - dy * half));
    end_ = PointF(REAL(cx + dx * half), REAL(cy + dy * half));
}

Status LinearGradientBrush::SetWrapMode(WrapMode mode) {
    wrap_ = mode;
    return Ok;
}

Status LinearGradientBrush::SetLinearColors(const Color& c1, const Color& c2) {
    colors_[0] = c1, colors_[1] = c2;
    return Ok;
}

Status LinearGradientBrush::GetLinearColors(Color* colors) const {
    if (!colors)
        return InvalidParameter;
    colors[0] = colors_[0], colors[1] = colors_[1];
    return Ok;
}

Status LinearGradientBrush::GetRectangle(RectF* rect) const {
    if (!rect)
        return InvalidParameter;
    *rect = rect_;
    return Ok;
}

cairo_pattern_t* LinearGradientBrush::CreatePattern() const {
    cairo_pattern_t* p = cairo_pattern_create_linear(start_.X, start_.Y, end_.X, end_.Y);
    AddStop(p, 0, colors_[0]);
    AddStop(p, 1, colors_[1]);
    // The extend mode decides what is painted beyond the two end points: tiling begins again at
    // the first colour, clamping holds the colour of the nearer end.
    cairo_pattern_set_extend(p, ExtendOf(wrap_));
    return p;
}

TextureBrush::TextureBrush(Image* image, WrapMode mode) : image_(image), wrap_(mode) {
    if (!image)
        lastStatus_ = InvalidParameter;
}

Status TextureBrush::SetWrapMode(WrapMode mode) {
    wrap_ = mode;
    return Ok;
}

Status TextureBrush::TranslateTransform(REAL dx, REAL dy) {
    dx_ += dx, dy_ += dy;
    return Ok;
}

cairo_pattern_t* TextureBrush::CreatePattern() const {
    // Without a surface the brush paints fully transparent, so the caller gets a pattern to
    // destroy in this case too.
    if (!image_ || !image_->Surface())
        return cairo_pattern_create_rgba(0, 0, 0, 0);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(image_->Surface());
    // Clamping differs from the gradient's: nothing is painted outside the image, where
    // CAIRO_EXTEND_PAD would drag its edge pixels outwards.
    cairo_pattern_set_extend(p, wrap_ == WrapModeClamp ? CAIRO_EXTEND_NONE : ExtendOf(wrap_));
    cairo_matrix_t m;
    // A cairo pattern matrix maps user space to pattern space, hence the minus signs: with dx_ at
    // 10, the user position x = 10 reads the image at x = 0.
    cairo_matrix_init_translate(&m, -dx_, -dy_);
    cairo_pattern_set_matrix(p, &m);
    return p;
}

Pen::Pen(const Color& color, REAL width) : brush_(new SolidBrush(color)), width_(width) {}

Pen::Pen(const Brush* brush, REAL width)
    : brush_(brush ? brush->Clone() : new SolidBrush(Color())), width_(width) {}

Pen::Pen(const Pen& other)
    : brush_(other.brush_->Clone()),
      width_(other.width_),
      dash_(other.dash_),
      join_(other.join_),
      cap_(other.cap_),
      alignment_(other.alignment_) {}

Pen& Pen::operator=(const Pen& other) {
    if (this != &other) {
        // The clone is finished before reset deletes the old brush, so if the allocation throws,
        // the pen still has its brush.
        brush_.reset(other.brush_->Clone());
        width_ = other.width_, dash_ = other.dash_, join_ = other.join_, cap_ = other.cap_;
        alignment_ = other.alignment_;
    }
    return *this;
}

Status Pen::SetWidth(REAL width) {
    width_ = width;
    return Ok;
}

Status Pen::GetColor(Color* color) const {
    if (!color)
        return InvalidParameter;
    // This check makes the cast below valid. Other brushes have no single colour, and *color is
    // left untouched for them.
    if (brush_->GetType() != BrushTypeSolidColor)
        return WrongState;
    return static_cast<const SolidBrush*>(brush_.get())->GetColor(color);
}

Status Pen::SetColor(const Color& color) {
    brush_.reset(new SolidBrush(color));
    return Ok;
}

Status Pen::SetBrush(const Brush* brush) {
    if (!brush)
        return InvalidParameter;
    // Cloning comes before the old brush is deleted, so the pen's own GetBrushPtr() may be passed
    // in.
    brush_.reset(brush->Clone());
    return Ok;
}

Status Pen::SetDashStyle(DashStyle style) {
    dash_ = style;
    return Ok;
}

Status Pen::SetLineJoin(LineJoin join) {
    join_ = join;
    return Ok;
}

Status Pen::SetStartCap(LineCap cap) {
    cap_ = cap;
    return Ok;
}

Status Pen::SetEndCap(LineCap cap) {
    // This is the field SetStartCap writes too, so the later of the two calls decides the cap.
    cap_ = cap;
    return Ok;
}

Status Pen::SetLineCap(LineCap start, LineCap, int) {
    // Only the start cap is stored; the end cap and dash cap arguments have no effect.
    cap_ = start;
    return Ok;
}

Status Pen::SetAlignment(PenAlignment alignment) {
    alignment_ = alignment;
    return Ok;
}

}  // namespace Gdiplus
