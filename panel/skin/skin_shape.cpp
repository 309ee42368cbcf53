/*
 * Paints one shape in the control's rectangle as a fill, a row of gradient bands or an outline.
 * The setters store the type, colour, stops and two gradient points, and Draw reads them afresh at
 * each paint. The points decide nothing but the direction of the gradient; where its colours lie
 * follows from the offsets of the stops.
 */
#include "panel/skin/skin_shape.h"

#include <cstdlib>

#include "panel/skin/skin_drawing.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

constexpr int kEllipse = 1;
constexpr int kTriangle = 2;
constexpr int kSolid = 1;
constexpr int kGradient = 2;

// Fills the shape over (0, 0, w, h) with the brush.
void FillShape(Gdiplus::Graphics* graphics, const Gdiplus::Brush* brush, int type, float w,
               float h) {
    if (type == kEllipse) {
        graphics->FillEllipse(brush, 0.0f, 0.0f, w, h);
    } else if (type == kTriangle) {
        const Gdiplus::PointF points[3] = {{w / 2, 0}, {w, h}, {0, h}};
        Gdiplus::GraphicsPath path;
        path.AddPolygon(points, 3);
        Gdiplus::Region region(&path);
        graphics->FillRegion(brush, &region);
    } else {
        graphics->FillRectangle(brush, 0.0f, 0.0f, w, h);
    }
}

}  // namespace

CxSkinShape::CxSkinShape() = default;
CxSkinShape::~CxSkinShape() = default;

void CxSkinShape::SetGradientStart(double fx, double fy) {
    // The result is in whole pixels, cut off: a width of 200 and 0.25 give 50. It is not worked
    // out again when the size changes, so the size has to be set first.
    gradientStart = POINT{LONG(double(width) * fx), LONG(double(height) * fy)};
}

void CxSkinShape::SetGradientEnd(double fx, double fy) {
    gradientEnd = POINT{LONG(double(width) * fx), LONG(double(height) * fy)};
}

bool CxSkinShape::AddGradientStop(double offset, ARGB value) {
    // Offsets must rise strictly, because Draw pairs neighbouring stops and needs a band of some
    // width between them. After 0 and 0.5 another 0.5 is refused.
    for (const CGradientStop& stop : stops) {
        if (stop.offset >= offset)
            return false;
    }
    stops.push_back(CGradientStop{offset, value});
    return true;
}

bool CxSkinShape::IsGradientVertical() const {
    // Two points that were never set coincide and so give a vertical gradient; a slanted pair
    // counts as horizontal.
    return std::abs(gradientStart.x - gradientEnd.x) < 2;
}

void CxSkinShape::Draw(CDC* dc, const RECT*) {
    if (dc == nullptr)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    // The two pixels taken off leave room at the right and bottom for the outline, whose pen lies
    // across the edge.
    const auto w = float(width - 2), h = float(height - 2);
    if (fillMode == kSolid) {
        Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
        FillShape(&graphics, &brush, shapeType, w, h);
    } else if (fillMode == kGradient) {
        Gdiplus::Region saved;
        // SetClip replaces the clip for each band, so the one found here is kept and put back
        // after the loop.
        graphics.GetClip(&saved);
        const bool vertical = IsGradientVertical();
        const float extent = vertical ? h : w;
        // Each pair of neighbouring stops paints its own band; the brush reaches a pixel past
        // both ends so the band's edges take its colours exactly.
        for (size_t i = 1; i < stops.size(); ++i) {
            // Stops at 0, 0.5 and 1 over an extent of 100 give bands from 0 to 50 and from 50 to
            // 100, the first with a brush from -1 to 51. Parts before the first stop or after the
            // last stay unpainted, and fewer than two stops paint nothing.
            const auto from = float(stops[i - 1].offset) * extent;
            const auto to = float(stops[i].offset) * extent;
            const Gdiplus::RectF band = vertical ? Gdiplus::RectF(0, from, w, to - from)
                                                 : Gdiplus::RectF(from, 0, to - from, h);
            const Gdiplus::RectF reach = vertical ? Gdiplus::RectF(0, from - 1, w, to - from + 2)
                                                  : Gdiplus::RectF(from - 1, 0, to - from + 2, h);
            graphics.SetClip(band);
            Gdiplus::LinearGradientBrush brush(reach, Gdiplus::Color(stops[i - 1].color),
                                               Gdiplus::Color(stops[i].color),
                                               vertical ? Gdiplus::LinearGradientModeVertical
                                                        : Gdiplus::LinearGradientModeHorizontal);
            brush.SetWrapMode(Gdiplus::WrapModeTile);
            // The whole shape is filled each time and the clip cuts it down to the band, so
            // ellipses and triangles need no slicing.
            FillShape(&graphics, &brush, shapeType, w, h);
        }
        graphics.SetClip(&saved);
    } else {
        Gdiplus::Pen pen(Gdiplus::Color(color), 1);
        if (shapeType == kEllipse) {
            graphics.DrawEllipse(&pen, 0.0f, 0.0f, w, h);
        } else if (shapeType == kTriangle) {
            const Gdiplus::PointF points[4] = {{w / 2, 0}, {w, h}, {0, h}, {w / 2, 0}};
            graphics.DrawPolygon(&pen, points, 4);
        } else {
            graphics.DrawRectangle(&pen, 0.0f, 0.0f, w, h);
        }
    }
    ResetGraphicsTransform(&graphics);
}
