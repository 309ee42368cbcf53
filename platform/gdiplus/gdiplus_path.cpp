/*
 * Builds vector paths as two parallel arrays, points and type bytes, and answers bounds and hit
 * tests for them and for regions made from them. Shapes are reduced to lines and Bézier curves,
 * and one flag, newFigure_, carries between calls whether the next piece joins the open figure or
 * starts another. Hit tests replay the path into a shared cairo scratch context, so they clear its
 * current path before and after use. A region is infinite, empty, or a list of paths whose common
 * area it stands for; intersecting just extends the list, and no combined outline is computed.
 */
#include "platform/gdiplus/gdiplus_path.h"

#include <cmath>
#include <limits>

#include "platform/gdiplus/gdiplus_brush.h"
#include "platform/gdiplus/gdiplus_cairo.h"

namespace Gdiplus {

namespace {

// Exact comparison with no tolerance: end points that differ only by rounding count as different
// and get a joining line.
bool SamePoint(const PointF& a, const PointF& b) {
    return a.X == b.X && a.Y == b.Y;
}

// Ellipse angle (degrees, from the x axis towards y) to the ellipse's parameter, kept on the
// same turn as the angle so that sweeps stay continuous.
double AngleToParameter(double degrees, double a, double b) {
    // The point at angle d on an ellipse has a parameter t with tan t = (a / b) * tan d. With a =
    // 2 and b = 1, an angle of 45 degrees gives atan2(2, 1), about 63.4 degrees. On a circle the
    // two are equal, hence the shortcut.
    const double rad = degrees * M_PI / 180.0;
    if (a == b)
        return rad;
    double t = std::atan2(a * std::sin(rad), b * std::cos(rad));
    // atan2 answers within half a turn of zero, so whole turns are added or removed until t lies
    // near rad. For 270 degrees it returns -90, and one added turn restores 270.
    while (t < rad - M_PI)
        t += 2 * M_PI;
    while (t > rad + M_PI)
        t -= 2 * M_PI;
    return t;
}

}  // namespace

// Every stored point passes through here, which keeps points_ and types_ the same length. Clearing
// newFigure_ leaves the figure open, so a following piece joins it unless a caller sets the flag
// again.
void GraphicsPath::AppendRaw(const PointF& p, BYTE type) {
    points_.push_back(p);
    types_.push_back(type);
    newFigure_ = false;
}

// A first point equal to the current end is dropped, so touching pieces share one point: lines
// (0,0)-(10,0) and (10,0)-(10,10) store three points, not four.
void GraphicsPath::MoveOrLine(const PointF& p) {
    if (newFigure_ || points_.empty()) {
        AppendRaw(p, PathPointTypeStart);
    } else if (!SamePoint(points_.back(), p)) {
        AppendRaw(p, PathPointTypeLine);
    }
}

void GraphicsPath::AddClosedFigure(const std::vector<PointF>& pts) {
    if (pts.empty())
        return;
    newFigure_ = true;
    for (size_t i = 0; i < pts.size(); ++i)
        AppendRaw(pts[i], i == 0 ? PathPointTypeStart : PathPointTypeLine);
    // The close flag sits on the figure's last point and the closing edge is not stored as a
    // point. The empty check above guarantees that back() exists.
    types_.back() |= PathPointTypeCloseSubpath;
    newFigure_ = true;
}

Status GraphicsPath::Reset() {
    points_.clear();
    types_.clear();
    newFigure_ = true;
    // The fill mode goes back to alternate even if the path was constructed with winding.
    fillMode_ = FillModeAlternate;
    return Ok;
}

Status GraphicsPath::StartFigure() {
    newFigure_ = true;
    return Ok;
}

// On an empty path there is no point to flag. Closing twice changes nothing, because the flag is
// OR-ed in.
Status GraphicsPath::CloseFigure() {
    if (!types_.empty())
        types_.back() |= PathPointTypeCloseSubpath;
    newFigure_ = true;
    return Ok;
}

Status GraphicsPath::CloseAllFigures() {
    for (size_t i = 0; i < types_.size(); ++i) {
        const bool last = i + 1 == types_.size();
        // A point ends its figure when it is the last one or when its successor is a start point.
        // The mask is needed because a start point may itself carry the close flag: 0x80 & 7 is
        // still PathPointTypeStart.
        if (last || (types_[i + 1] & PathPointTypePathTypeMask) == PathPointTypeStart)
            types_[i] |= PathPointTypeCloseSubpath;
    }
    newFigure_ = true;
    return Ok;
}

Status GraphicsPath::SetFillMode(FillMode mode) {
    if (mode != FillModeAlternate && mode != FillModeWinding)
        return InvalidParameter;
    fillMode_ = mode;
    return Ok;
}

Status GraphicsPath::AddLine(REAL x1, REAL y1, REAL x2, REAL y2) {
    MoveOrLine(PointF(x1, y1));
    // The end point is stored even when it equals the start, so a zero-length line keeps its
    // segment.
    AppendRaw(PointF(x2, y2), PathPointTypeLine);
    return Ok;
}

Status GraphicsPath::AddLine(INT x1, INT y1, INT x2, INT y2) {
    return AddLine(REAL(x1), REAL(y1), REAL(x2), REAL(y2));
}

Status GraphicsPath::AddLines(const PointF* points, INT count) {
    if (!points || count < 1)
        return InvalidParameter;
    // Only the first point may be merged with the open figure's end; repeated points later in the
    // array are kept. With count 1 this is all that happens.
    MoveOrLine(points[0]);
    for (INT i = 1; i < count; ++i)
        AppendRaw(points[i], PathPointTypeLine);
    return Ok;
}

Status GraphicsPath::AddLines(const Point* points, INT count) {
    if (!points || count < 1)
        return InvalidParameter;
    std::vector<PointF> f;
    for (INT i = 0; i < count; ++i)
        f.emplace_back(REAL(points[i].X), REAL(points[i].Y));
    return AddLines(f.data(), count);
}

Status GraphicsPath::AddArc(REAL x, REAL y, REAL width, REAL height, REAL startAngle,
                            REAL sweepAngle) {
    if (width <= 0 || height <= 0)
        return InvalidParameter;
    const double a = width / 2.0, b = height / 2.0;
    const double cx = x + a, cy = y + b;
    // More than one full turn would only retrace the ellipse, so the sweep is limited to 360
    // degrees either way.
    double sweep = std::clamp(double(sweepAngle), -360.0, 360.0);
    // One curve covers at most a quarter turn, to stay close to the ellipse: a sweep of 100 gives
    // 2 pieces of 50 degrees. The small subtraction keeps rounding just above a multiple of 90
    // from adding a piece, and max keeps one degenerate piece for a zero sweep.
    const int pieces = std::max(1, int(std::ceil(std::fabs(sweep) / 90.0 - 1e-9)));
    const double step = sweep / pieces;
    double angle = startAngle;
    double t1 = AngleToParameter(angle, a, b);
    auto at = [&](double t) {
        return PointF(REAL(cx + a * std::cos(t)), REAL(cy + b * std::sin(t)));
    };
    // Joins the arc to an open figure with a straight line, or starts a figure at the arc's first
    // point.
    MoveOrLine(at(t1));
    for (int i = 0; i < pieces; ++i) {
        const double next = angle + step;
        double t2 = AngleToParameter(next, a, b);
        // Keep the parameter moving the way the sweep goes.
        if (step > 0)
            while (t2 < t1)
                t2 += 2 * M_PI;
        else
            while (t2 > t1)
                t2 -= 2 * M_PI;
        // Length of the control arms as a fraction of the tangent vector (-a sin t, b cos t). A
        // quarter turn gives 4/3 * tan(22.5 degrees), about 0.552. A negative sweep makes k
        // negative, which turns both arms round without a separate case.
        const double k = 4.0 / 3.0 * std::tan((t2 - t1) / 4.0);
        const PointF p0 = at(t1), p3 = at(t2);
        // In the box (0,0,2,2) from angle 0 with sweep 90, the curve runs from (2,1) through
        // controls (2,1.552) and (1.552,2) to (1,2).
        const PointF p1(REAL(p0.X - k * a * std::sin(t1)), REAL(p0.Y + k * b * std::cos(t1)));
        const PointF p2(REAL(p3.X + k * a * std::sin(t2)), REAL(p3.Y - k * b * std::cos(t2)));
        AppendRaw(p1, PathPointTypeBezier);
        AppendRaw(p2, PathPointTypeBezier);
        AppendRaw(p3, PathPointTypeBezier);
        angle = next;
        t1 = t2;
    }
    return Ok;
}

Status GraphicsPath::AddArc(INT x, INT y, INT width, INT height, REAL startAngle, REAL sweepAngle) {
    return AddArc(REAL(x), REAL(y), REAL(width), REAL(height), startAngle, sweepAngle);
}

Status GraphicsPath::AddBezier(const PointF& p1, const PointF& p2, const PointF& p3,
                               const PointF& p4) {
    // The three points appended below rely on a preceding point as the curve's start, which this
    // call guarantees.
    MoveOrLine(p1);
    AppendRaw(p2, PathPointTypeBezier);
    AppendRaw(p3, PathPointTypeBezier);
    AppendRaw(p4, PathPointTypeBezier);
    return Ok;
}

Status GraphicsPath::AddRectangle(const RectF& r) {
    // Zero width or height adds nothing yet counts as success. Negative sizes do pass and place
    // the corners to the left of or above (X, Y).
    if (r.Width == 0 || r.Height == 0)
        return Ok;
    AddClosedFigure({PointF(r.X, r.Y), PointF(r.X + r.Width, r.Y),
                     PointF(r.X + r.Width, r.Y + r.Height), PointF(r.X, r.Y + r.Height)});
    return Ok;
}

Status GraphicsPath::AddRectangles(const RectF* rects, INT count) {
    if (!rects || count < 0)
        return InvalidParameter;
    for (INT i = 0; i < count; ++i)
        AddRectangle(rects[i]);
    return Ok;
}

Status GraphicsPath::AddEllipse(REAL x, REAL y, REAL width, REAL height) {
    if (width <= 0 || height <= 0)
        return InvalidParameter;
    // Forces the arc to begin a figure of its own instead of being linked to the open one by a
    // line. The full sweep then stores 13 points: the rightmost point and four curves of three.
    newFigure_ = true;
    AddArc(x, y, width, height, 0, 360);
    types_.back() |= PathPointTypeCloseSubpath;
    newFigure_ = true;
    return Ok;
}

Status GraphicsPath::AddPie(REAL x, REAL y, REAL width, REAL height, REAL startAngle,
                            REAL sweepAngle) {
    if (width <= 0 || height <= 0)
        return InvalidParameter;
    newFigure_ = true;
    // The centre opens the figure, and because AppendRaw leaves it open, AddArc draws the first
    // straight edge from the centre to the arc. Closing the figure supplies the second edge.
    AppendRaw(PointF(x + width / 2, y + height / 2), PathPointTypeStart);
    AddArc(x, y, width, height, startAngle, sweepAngle);
    types_.back() |= PathPointTypeCloseSubpath;
    newFigure_ = true;
    return Ok;
}

Status GraphicsPath::AddPolygon(const PointF* points, INT count) {
    if (!points || count < 3)
        return InvalidParameter;
    AddClosedFigure(std::vector<PointF>(points, points + count));
    return Ok;
}

Status GraphicsPath::AddPolygon(const Point* points, INT count) {
    if (!points || count < 3)
        return InvalidParameter;
    std::vector<PointF> f;
    for (INT i = 0; i < count; ++i)
        f.emplace_back(REAL(points[i].X), REAL(points[i].Y));
    AddClosedFigure(f);
    return Ok;
}

Status GraphicsPath::AddPath(const GraphicsPath* path, BOOL connect) {
    if (!path)
        return InvalidParameter;
    for (size_t i = 0; i < path->points_.size(); ++i) {
        BYTE type = path->types_[i];
        // Connecting changes only the first copied point, from start to line, and keeps its flag
        // bits. It applies only when this path has an open figure to continue.
        if (i == 0 && connect && !newFigure_ && !points_.empty())
            type = BYTE((type & ~PathPointTypePathTypeMask) | PathPointTypeLine);
        AppendRaw(path->points_[i], type);
    }
    // Takes over the source's state, so a source whose last figure is open can be continued by the
    // next piece added here.
    newFigure_ = path->newFigure_;
    return Ok;
}

// Moves the stored points in place; types stay valid because curves are kept as control points. A
// null matrix means no change and succeeds.
Status GraphicsPath::Transform(const Matrix* matrix) {
    if (!matrix)
        return Ok;
    return matrix->TransformPoints(points_.data(), INT(points_.size()));
}

// The box covers all stored points, Bézier controls included. It therefore encloses the curves but
// can be larger than they are.
Status GraphicsPath::GetBounds(RectF* bounds, const Matrix* matrix, const Pen* pen) const {
    if (!bounds)
        return InvalidParameter;
    if (points_.empty()) {
        *bounds = RectF();
        return Ok;
    }
    double x0 = std::numeric_limits<double>::max(), y0 = x0, x1 = -x0, y1 = -x0;
    for (const PointF& p : points_) {
        double x = p.X, y = p.Y;
        if (matrix)
            matrix->Apply(x, y);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
    // Half the pen width is added on each side after the matrix was applied, so the width itself
    // is not scaled. A line (0,0)-(10,0) with width 2 gives (-1,-1,12,2).
    const double grow = pen ? pen->GetWidth() / 2.0 : 0.0;
    *bounds =
        RectF(REAL(x0 - grow), REAL(y0 - grow), REAL(x1 - x0 + 2 * grow), REAL(y1 - y0 + 2 * grow));
    return Ok;
}

Status GraphicsPath::GetBounds(Rect* bounds, const Matrix* matrix, const Pen* pen) const {
    if (!bounds)
        return InvalidParameter;
    RectF f;
    GetBounds(&f, matrix, pen);
    // Rounds outwards so the integer box covers the exact one: X 0.5 with Width 1 spans 0.5 to 1.5
    // and becomes X 0 with Width 2.
    const INT x = INT(std::floor(f.X)), y = INT(std::floor(f.Y));
    *bounds = Rect(x, y, INT(std::ceil(f.X + f.Width)) - x, INT(std::ceil(f.Y + f.Height)) - y);
    return Ok;
}

Status GraphicsPath::GetPathPoints(PointF* points, INT count) const {
    // The count must hold the whole path; nothing is copied partially. Size the buffer with
    // GetPointCount.
    if (!points || count < INT(points_.size()))
        return InsufficientBuffer;
    std::copy(points_.begin(), points_.end(), points);
    return Ok;
}

Status GraphicsPath::GetPathTypes(BYTE* types, INT count) const {
    if (!types || count < INT(types_.size()))
        return InsufficientBuffer;
    std::copy(types_.begin(), types_.end(), types);
    return Ok;
}

Status GraphicsPath::GetLastPoint(PointF* point) const {
    if (!point || points_.empty())
        return InvalidParameter;
    *point = points_.back();
    return Ok;
}

BOOL GraphicsPath::IsVisible(REAL x, REAL y, const Graphics*) const {
    cairo_t* cr = plat::ScratchContext();
    // The scratch context may still hold a path from earlier use, which would count as part of
    // this shape.
    cairo_new_path(cr);
    plat::AppendPathToCairo(cr, *this);
    // Set on each call because the context keeps the rule from one test to the next.
    cairo_set_fill_rule(
        cr, fillMode_ == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    const BOOL inside = cairo_in_fill(cr, x, y) ? TRUE : FALSE;
    cairo_new_path(cr);
    return inside;
}

BOOL GraphicsPath::IsOutlineVisible(REAL x, REAL y, const Pen* pen, const Graphics*) const {
    cairo_t* cr = plat::ScratchContext();
    cairo_new_path(cr);
    plat::AppendPathToCairo(cr, *this);
    // The tested line is at least one unit wide, so thin outlines can still be hit. Of the pen,
    // only its width is used.
    cairo_set_line_width(cr, pen ? std::max(1.0f, pen->GetWidth()) : 1.0);
    const BOOL inside = cairo_in_stroke(cr, x, y) ? TRUE : FALSE;
    cairo_new_path(cr);
    return inside;
}

// --- Region ---------------------------------------------------------------------------------

Region::Region(const RectF& rect) : infinite_(false) {
    // AddRectangle accepts negative sizes, so emptiness is decided by IsEmptyArea instead, which
    // treats zero and negative sizes alike.
    GraphicsPath p;
    p.AddRectangle(rect);
    if (rect.IsEmptyArea())
        empty_ = true;
    else
        paths_.push_back(p);
}

Region::Region(const Rect& rect) : Region(ToRectF(rect)) {}

Region::Region(const GraphicsPath* path) : infinite_(false) {
    if (!path || path->GetPointCount() == 0)
        empty_ = true;
    else
        paths_.push_back(*path);
}

// Every state change keeps the same rule: infinite_ and empty_ are never both set, and paths_ has
// entries only when neither is. IsVisible and Intersect depend on it.
Status Region::MakeInfinite() {
    infinite_ = true, empty_ = false;
    paths_.clear();
    return Ok;
}

Status Region::MakeEmpty() {
    infinite_ = false, empty_ = true;
    paths_.clear();
    return Ok;
}

Status Region::Intersect(const RectF& rect) {
    Region r(rect);
    return Intersect(&r);
}

Status Region::Intersect(const GraphicsPath* path) {
    // A null path or one without points becomes an empty region, so intersecting with it empties
    // this one.
    Region r(path);
    return Intersect(&r);
}

Status Region::Intersect(const Region* region) {
    if (!region)
        return InvalidParameter;
    // The special states are settled first, because both have empty path lists and appending those
    // would not tell them apart.
    if (empty_ || region->infinite_)
        return Ok;
    if (region->empty_)
        return MakeEmpty();
    // An infinite region has no paths, so after the append it equals the other region exactly.
    infinite_ = false;
    paths_.insert(paths_.end(), region->paths_.begin(), region->paths_.end());
    return Ok;
}

Status Region::Union(const RectF& rect) {
    Region r(rect);
    return Union(&r);
}

Status Region::Union(const GraphicsPath* path) {
    Region r(path);
    return Union(&r);
}

// Handles the cases where the answer is one of the two operands. Two finite areas give
// NotImplemented and leave this region unchanged, so callers must check the status.
Status Region::Union(const Region* region) {
    if (!region)
        return InvalidParameter;
    if (infinite_ || region->empty_)
        return Ok;
    if (empty_ || region->infinite_) {
        *this = *region;
        return Ok;
    }
    return NotImplemented;
}

Status Region::Exclude(const Region* region) {
    if (!region)
        return InvalidParameter;
    if (empty_ || region->empty_)
        return Ok;
    // Removing everything leaves nothing. Taking a finite area away, even from an infinite region,
    // has no form in this representation and is reported below.
    if (region->infinite_)
        return MakeEmpty();
    return NotImplemented;
}

Status Region::Xor(const Region* region) {
    if (!region)
        return InvalidParameter;
    if (region->empty_)
        return Ok;
    if (empty_) {
        *this = *region;
        return Ok;
    }
    return NotImplemented;
}

Status Region::Translate(REAL dx, REAL dy) {
    Matrix m(1, 0, 0, 1, dx, dy);
    return Transform(&m);
}

Status Region::Transform(const Matrix* matrix) {
    // Unlike GraphicsPath::Transform, null is an error here. Infinite and empty regions have no
    // paths, so a matrix leaves them as they are.
    if (!matrix)
        return InvalidParameter;
    for (GraphicsPath& p : paths_)
        p.Transform(matrix);
    return Ok;
}

BOOL Region::IsEmpty(const Graphics*) const {
    if (empty_)
        return TRUE;
    if (infinite_)
        return FALSE;
    // Judged by bounding boxes: FALSE means that the boxes of all paths overlap, not that the
    // shapes themselves do.
    RectF b;
    GetBounds(&b);
    return b.Width <= 0 || b.Height <= 0;
}

BOOL Region::IsVisible(REAL x, REAL y, const Graphics*) const {
    if (empty_)
        return FALSE;
    // A point must lie inside every path. For an infinite region the list is empty and the loop
    // falls through to TRUE.
    for (const GraphicsPath& p : paths_)
        if (!p.IsVisible(x, y))
            return FALSE;
    return TRUE;
}

Status Region::GetBounds(RectF* rect, const Graphics*) const {
    if (!rect)
        return InvalidParameter;
    if (empty_) {
        *rect = RectF();
        return Ok;
    }
    if (infinite_) {
        *rect = RectF(-4194304.0f, -4194304.0f, 8388608.0f, 8388608.0f);
        return Ok;
    }
    // Starts from a huge box and narrows it with each path: spans 0 to 10 and 5 to 20 leave 5 to
    // 10. Boxes that only touch or miss each other give a zero rectangle.
    double x0 = -1e30, y0 = -1e30, x1 = 1e30, y1 = 1e30;
    for (const GraphicsPath& p : paths_) {
        RectF b;
        p.GetBounds(&b);
        x0 = std::max(x0, double(b.X)), y0 = std::max(y0, double(b.Y));
        x1 = std::min(x1, double(b.X + b.Width)), y1 = std::min(y1, double(b.Y + b.Height));
    }
    if (x1 <= x0 || y1 <= y0)
        *rect = RectF();
    else
        *rect = RectF(REAL(x0), REAL(y0), REAL(x1 - x0), REAL(y1 - y0));
    return Ok;
}

Status Region::GetBounds(Rect* rect, const Graphics* g) const {
    if (!rect)
        return InvalidParameter;
    RectF f;
    GetBounds(&f, g);
    const INT x = INT(std::floor(f.X)), y = INT(std::floor(f.Y));
    *rect = Rect(x, y, INT(std::ceil(f.X + f.Width)) - x, INT(std::ceil(f.Y + f.Height)) - y);
    return Ok;
}

}  // namespace Gdiplus
