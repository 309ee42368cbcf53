// Paths (figures of lines and Bézier curves, arcs and text outlines turned into curves) and
// regions (areas used for clipping and hit tests).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus_matrix.h"
#include "platform/gdiplus/gdiplus_types.h"

namespace Gdiplus {

class FontFamily;
class Graphics;
class Pen;
class StringFormat;

class GraphicsPath {
public:
    explicit GraphicsPath(FillMode fillMode = FillModeAlternate) : fillMode_(fillMode) {}
    GraphicsPath* Clone() const { return new GraphicsPath(*this); }

    Status Reset();
    Status StartFigure();
    Status CloseFigure();
    Status CloseAllFigures();
    FillMode GetFillMode() const { return fillMode_; }
    Status SetFillMode(FillMode mode);

    Status AddLine(REAL x1, REAL y1, REAL x2, REAL y2);
    Status AddLine(INT x1, INT y1, INT x2, INT y2);
    Status AddLine(const PointF& a, const PointF& b) { return AddLine(a.X, a.Y, b.X, b.Y); }
    Status AddLines(const PointF* points, INT count);
    Status AddLines(const Point* points, INT count);
    // Angles in degrees, clockwise from the x axis (y grows downwards).
    Status AddArc(REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle);
    Status AddArc(INT x, INT y, INT width, INT height, REAL startAngle, REAL sweepAngle);
    Status AddArc(const RectF& r, REAL startAngle, REAL sweepAngle) {
        return AddArc(r.X, r.Y, r.Width, r.Height, startAngle, sweepAngle);
    }
    Status AddArc(const Rect& r, REAL startAngle, REAL sweepAngle) {
        return AddArc(r.X, r.Y, r.Width, r.Height, startAngle, sweepAngle);
    }
    Status AddBezier(const PointF& p1, const PointF& p2, const PointF& p3, const PointF& p4);
    Status AddRectangle(const RectF& rect);
    Status AddRectangle(const Rect& rect) { return AddRectangle(ToRectF(rect)); }
    Status AddRectangles(const RectF* rects, INT count);
    Status AddEllipse(REAL x, REAL y, REAL width, REAL height);
    Status AddEllipse(const RectF& r) { return AddEllipse(r.X, r.Y, r.Width, r.Height); }
    Status AddEllipse(const Rect& r) { return AddEllipse(ToRectF(r)); }
    Status AddPie(REAL x, REAL y, REAL width, REAL height, REAL startAngle, REAL sweepAngle);
    Status AddPolygon(const PointF* points, INT count);
    Status AddPolygon(const Point* points, INT count);
    Status AddPath(const GraphicsPath* path, BOOL connect);
    // The outline of the text, emSize in world units, laid out in the rectangle (or from the
    // origin) as DrawString would place it.
    Status AddString(const WCHAR* text, INT length, const FontFamily* family, INT style,
                     REAL emSize, const PointF& origin, const StringFormat* format);
    Status AddString(const WCHAR* text, INT length, const FontFamily* family, INT style,
                     REAL emSize, const RectF& layoutRect, const StringFormat* format);

    Status Transform(const Matrix* matrix);
    Status GetBounds(RectF* bounds, const Matrix* matrix = nullptr, const Pen* pen = nullptr) const;
    Status GetBounds(Rect* bounds, const Matrix* matrix = nullptr, const Pen* pen = nullptr) const;
    INT GetPointCount() const { return INT(points_.size()); }
    Status GetPathPoints(PointF* points, INT count) const;
    Status GetPathTypes(BYTE* types, INT count) const;
    Status GetLastPoint(PointF* point) const;
    BOOL IsVisible(REAL x, REAL y, const Graphics* g = nullptr) const;
    BOOL IsVisible(INT x, INT y, const Graphics* g = nullptr) const {
        return IsVisible(REAL(x), REAL(y), g);
    }
    BOOL IsOutlineVisible(REAL x, REAL y, const Pen* pen, const Graphics* g = nullptr) const;
    Status GetLastStatus() const { return Ok; }

    const std::vector<PointF>& Points() const { return points_; }
    const std::vector<BYTE>& Types() const { return types_; }
    // Appends raw points; used by the text outline code.
    void AppendRaw(const PointF& p, BYTE type);
    void MarkNewFigure() { newFigure_ = true; }

private:
    // Starts a figure at p, or joins p to the open figure with a line.
    void MoveOrLine(const PointF& p);
    void AddClosedFigure(const std::vector<PointF>& pts);

    std::vector<PointF> points_;
    std::vector<BYTE> types_;
    FillMode fillMode_;
    bool newFigure_ = true;
};

// An area: everything (infinite), nothing (empty), or the intersection of filled paths. That is
// what clipping by successive paths and rectangles builds; unions and differences of two real
// areas are not supported (NotImplemented).
class Region {
public:
    Region() = default;  // infinite
    explicit Region(const RectF& rect);
    explicit Region(const Rect& rect);
    explicit Region(const GraphicsPath* path);
    Region* Clone() const { return new Region(*this); }

    Status MakeInfinite();
    Status MakeEmpty();
    Status Intersect(const RectF& rect);
    Status Intersect(const Rect& rect) { return Intersect(ToRectF(rect)); }
    Status Intersect(const GraphicsPath* path);
    Status Intersect(const Region* region);
    Status Union(const RectF& rect);
    Status Union(const Region* region);
    Status Union(const GraphicsPath* path);
    Status Exclude(const Region* region);
    Status Xor(const Region* region);
    Status Translate(REAL dx, REAL dy);
    Status Transform(const Matrix* matrix);
    BOOL IsInfinite(const Graphics* g = nullptr) const { return infinite_; }
    BOOL IsEmpty(const Graphics* g = nullptr) const;
    BOOL IsVisible(REAL x, REAL y, const Graphics* g = nullptr) const;
    BOOL IsVisible(INT x, INT y, const Graphics* g = nullptr) const {
        return IsVisible(REAL(x) + 0.5f, REAL(y) + 0.5f, g);
    }
    Status GetBounds(RectF* rect, const Graphics* g = nullptr) const;
    Status GetBounds(Rect* rect, const Graphics* g = nullptr) const;
    Status GetLastStatus() const { return Ok; }

    const std::vector<GraphicsPath>& Paths() const { return paths_; }
    bool IsEmptyFlag() const { return empty_; }

private:
    bool infinite_ = true;
    bool empty_ = false;
    std::vector<GraphicsPath> paths_;
};

}  // namespace Gdiplus
