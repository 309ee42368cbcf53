/*
 * Implements GDI+ style drawing on a cairo context that each Graphics creates for a device
 * context's surface or an image's. Shape calls build a GraphicsPath and end in FillPathImpl or
 * StrokePathImpl, image calls end in DrawImageImpl, and text calls end in DrawStringImpl or
 * MeasureImpl. The object keeps its own transform, clip and modes: ApplyState rebuilds cairo's
 * clip and matrix from them, and drawing operations set their temporary cairo state between
 * cairo_save and cairo_restore. The clip is stored with the world transform already applied, so
 * changing the transform later does not move it. A mutex-guarded startup count decides when shared
 * drawing caches are released.
 */
#include "platform/gdiplus/gdiplus_graphics.h"

#include <cmath>
#include <mutex>

#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/win32/wide_string.h"

namespace plat {

// Cairo transforms each point by the matrix in force when it is added, so the caller must set the
// matrix first. The points are added to whatever path cr already holds; callers begin with
// cairo_new_path.
void AppendPathToCairo(cairo_t* cr, const Gdiplus::GraphicsPath& path) {
    using namespace Gdiplus;
    const auto& pts = path.Points();
    const auto& types = path.Types();
    for (size_t i = 0; i < pts.size(); ++i) {
        // The type byte also carries flags such as the close mark, so the kind is masked out
        // before comparing.
        const BYTE kind = types[i] & PathPointTypePathTypeMask;
        if (kind == PathPointTypeStart) {
            cairo_move_to(cr, pts[i].X, pts[i].Y);
        } else if (kind == PathPointTypeBezier && i + 2 < pts.size()) {
            // A curve takes three points, the two control points and the end. With a start at 0
            // and a curve at 1 to 3, the curve is emitted at i = 1. A curve with fewer than three
            // points left falls through to straight lines.
            cairo_curve_to(cr, pts[i].X, pts[i].Y, pts[i + 1].X, pts[i + 1].Y, pts[i + 2].X,
                           pts[i + 2].Y);
            // Moves i to the curve's end point before the close flag is read, since the flag sits
            // on the last point of a figure. The loop's own increment then steps past the curve.
            i += 2;
        } else {
            cairo_line_to(cr, pts[i].X, pts[i].Y);
        }
        if (types[i] & PathPointTypeCloseSubpath)
            cairo_close_path(cr);
    }
}

// Narrows the clip of cr to the region, read through the current matrix. Returns false when the
// region is empty and nothing can be drawn any more. The caller's clip is only ever reduced, so it
// must be reset or restored to widen it again.
bool ClipToRegion(cairo_t* cr, const Gdiplus::Region& region) {
    if (region.IsEmptyFlag()) {
        cairo_new_path(cr);
        // Clipping to a rectangle without area shuts out every pixel.
        cairo_rectangle(cr, 0, 0, 0, 0);
        cairo_clip(cr);
        return false;
    }
    // Each cairo_clip intersects with the clip so far, so the region is the area common to all its
    // paths. With no paths the loop leaves the clip as it was.
    for (const Gdiplus::GraphicsPath& p : region.Paths()) {
        cairo_new_path(cr);
        AppendPathToCairo(cr, p);
        // The fill rule belongs to each path and is read by cairo_clip, so it has to be set before
        // every clip.
        cairo_set_fill_rule(cr, p.GetFillMode() == Gdiplus::FillModeWinding
                                    ? CAIRO_FILL_RULE_WINDING
                                    : CAIRO_FILL_RULE_EVEN_ODD);
        cairo_clip(cr);
    }
    return true;
}

}  // namespace plat

namespace Gdiplus {

namespace {

// Guards g_startups, also where IsGdiplusStarted reads it.
std::mutex g_startupMutex;
int g_startups = 0;

// Both libraries order the six elements alike: the two of the x axis, the two of the y axis, then
// the translation, so they are passed straight through.
cairo_matrix_t ToCairo(const Matrix& m) {
    const double* e = m.Elements();
    cairo_matrix_t c;
    cairo_matrix_init(&c, e[0], e[1], e[2], e[3], e[4], e[5]);
    return c;
}

// Gives the starting choice only: DrawImageImpl replaces the best filter with the good one when
// the picture is enlarged. Modes not listed, the default among them, are drawn bilinear.
cairo_filter_t FilterOf(InterpolationMode mode) {
    switch (mode) {
        case InterpolationModeNearestNeighbor:
            return CAIRO_FILTER_NEAREST;
        case InterpolationModeHighQualityBilinear:
            return CAIRO_FILTER_GOOD;
        case InterpolationModeHighQuality:
        case InterpolationModeBicubic:
        case InterpolationModeHighQualityBicubic:
            return CAIRO_FILTER_BEST;
        default:
            return CAIRO_FILTER_BILINEAR;
    }
}

}  // namespace

// Starts are counted, and the token is the count after this start, so it is never zero for a
// successful first call. Nothing is written to the token or the count when a parameter or the
// version is refused.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput*) {
    if (!token || !input)
        return InvalidParameter;
    if (input->GdiplusVersion != 1)
        return UnsupportedGdiplusVersion;
    std::lock_guard<std::mutex> lock(g_startupMutex);
    *token = ULONG_PTR(++g_startups);
    return Ok;
}

// The last shutdown releases the drawing caches: after two starts, the first call takes the count
// from 2 to 1 and the second from 1 to 0. A zero token or a call without a start is ignored, so
// the count cannot go below zero.
void GdiplusShutdown(ULONG_PTR token) {
    std::lock_guard<std::mutex> lock(g_startupMutex);
    // The decrement comes last in the condition so that it happens only when the earlier tests
    // pass. The caches are released with the mutex held; code reached from there must not call
    // IsGdiplusStarted, because the mutex is not recursive.
    if (token && g_startups > 0 && --g_startups == 0)
        plat::ReleaseDrawingCaches();
}

// What Save records and Restore puts back. The clip is held in the same form as clip_, with the
// world transform already applied. A new member here has to be added to both methods, and Save
// fills the members by position.
struct Graphics::SavedState {
    Matrix world;
    Region clip;
    SmoothingMode smoothing;
    InterpolationMode interpolation;
    TextRenderingHint textHint;
    CompositingMode compositing;
    PixelOffsetMode pixelOffset;
};

// Draws on the surface behind the DC, shifted by its origin and held inside its clip rectangles.
Graphics::Graphics(HDC dc) {
    plat::DCTarget t;
    if (!plat::GetDCTarget(dc, &t) || !t.surface) {
        lastStatus_ = InvalidParameter;
        // A DC without a surface still gets a working context, so the other methods need no null
        // check for cr_. It is one pixel large and clipped to an empty list of rectangles, so
        // drawing has no effect, while lastStatus_ holds the error.
        cairo_surface_t* none = plat::NewImageSurface(1, 1);
        Init(none, POINT{0, 0}, true, {});
        // The cairo context holds its own reference to the surface, so this one can be given up at
        // once.
        cairo_surface_destroy(none);
        return;
    }
    Init(t.surface, t.origin, t.clipped, t.clip);
}

// Draws straight into the image's pixels, with no origin shift and no base clip. A missing image
// or surface gets the same dummy target as a DC that cannot be resolved.
Graphics::Graphics(Image* image) {
    if (!image || !image->Surface()) {
        lastStatus_ = InvalidParameter;
        cairo_surface_t* none = plat::NewImageSurface(1, 1);
        Init(none, POINT{0, 0}, true, {});
        cairo_surface_destroy(none);
        return;
    }
    // What is drawn here changes the picture.
    image->DropDisplayRendition();
    Init(image->Surface(), POINT{0, 0}, false, {});
}

double Graphics::DeviceScaleOfTarget() const {
    return plat::ScaleOfSurface(cairo_get_target(cr_));
}

// Shared by both constructors. The base clip and the origin come from the target and stay fixed,
// apart from the clip and transform that the program sets. ApplyState comes last because it reads
// all of them.
void Graphics::Init(cairo_surface_t* surface, POINT origin, bool clipped,
                    const std::vector<RECT>& clip) {
    cr_ = cairo_create(surface);
    origin_ = origin;
    baseClipped_ = clipped;
    baseClip_ = clip;
    saved_ = new std::vector<SavedState>();
    ApplyState();
}

// Pending drawing is flushed first so that the pixels are complete for whoever reads the surface's
// memory next.
Graphics::~Graphics() {
    cairo_surface_flush(cairo_get_target(cr_));
    cairo_destroy(cr_);
    delete saved_;
}

void Graphics::Flush(int) {
    cairo_surface_flush(cairo_get_target(cr_));
}

// Rebuilds cairo's clip and matrix from the stored state. It has to start from a reset because
// cairo can only narrow a clip. The order matters: the base clip is in surface coordinates, the
// program's clip is relative to the origin, and the world matrix goes on only after both, as clip_
// already contains the transform in force when it was set.
void Graphics::ApplyState() {
    cairo_reset_clip(cr_);
    cairo_identity_matrix(cr_);
    // Clips are never anti-aliased: a pixel belongs to the clip when its centre is inside.
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    if (baseClipped_) {
        cairo_new_path(cr_);
        for (const RECT& r : baseClip_)
            cairo_rectangle(cr_, r.left, r.top, r.right - r.left, r.bottom - r.top);
        // With the winding rule overlapping rectangles add up; even-odd would cut a hole where two
        // of them overlap. An empty list gives an empty path and so clips everything away.
        cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
        cairo_clip(cr_);
    }
    cairo_translate(cr_, origin_.x, origin_.y);
    if (!clip_.IsInfinite())
        plat::ClipToRegion(cr_, clip_);
    // The path is dropped here so that nothing left in the context becomes part of the next shape.
    cairo_new_path(cr_);
    UseWorldMatrix();
}

// The matrix for images, text and regions: the world transform first, then the move to the origin.
// cairo_matrix_multiply applies its second argument first and its third after it, so the origin is
// neither scaled nor rotated.
void Graphics::UseWorldMatrix() {
    cairo_matrix_t world = ToCairo(world_), base, full;
    cairo_matrix_init_translate(&base, origin_.x, origin_.y);
    cairo_matrix_multiply(&full, &world, &base);
    cairo_set_matrix(cr_, &full);
}

// The matrix for paths, which is UseWorldMatrix plus an offset added after the world transform, so
// the offset keeps its size under any scaling or rotation.
void Graphics::UseVectorMatrix(bool outline) {
    // Fills and outlines put pixel centres on integer coordinates unless the offset mode says
    // pixels start there. On a scaled display an outline keeps the centre of the program's pixel
    // (a line of one pixel covers whole display pixels), while a fill moves by half a display
    // pixel only, so that its edges stay on the program's pixel edges.
    const bool half =
        pixelOffset_ == PixelOffsetModeHalf || pixelOffset_ == PixelOffsetModeHighQuality;
    // At display scale 2 a fill moves by 0.5 / 2 = 0.25 of a program pixel, which is half a
    // display pixel. An outline moves by 0.5, so a vertical line at x = 3 with width 1 is centred
    // on 3.5 and covers 3 to 4.
    const double offset = half      ? 0
                          : outline ? 0.5
                                    : 0.5 / plat::ScaleOfSurface(cairo_get_target(cr_));
    cairo_matrix_t world = ToCairo(world_), base, full;
    cairo_matrix_init_translate(&base, origin_.x + offset, origin_.y + offset);
    cairo_matrix_multiply(&full, &world, &base);
    cairo_set_matrix(cr_, &full);
}

// Sets how edges and colours are laid down, from the smoothing and compositing modes. Call it
// inside cairo_save, since ApplyState leaves anti-aliasing off and every drawing operation chooses
// anew. Source copy replaces the target's pixels, alpha included, instead of blending.
void Graphics::PrepareAntialias() {
    const bool aa = smoothing_ == SmoothingModeAntiAlias ||
                    smoothing_ == SmoothingModeHighQuality ||
                    smoothing_ == SmoothingModeAntiAlias8x8;
    cairo_set_antialias(cr_, aa ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_set_operator(cr_, compositing_ == CompositingModeSourceCopy ? CAIRO_OPERATOR_SOURCE
                                                                      : CAIRO_OPERATOR_OVER);
}

// The range test relies on the order of the enum values; a refused mode leaves the current one in
// place. The next two setters work the same way.
Status Graphics::SetSmoothingMode(SmoothingMode mode) {
    if (mode < SmoothingModeDefault || mode > SmoothingModeAntiAlias8x8)
        return Fail(InvalidParameter);
    smoothing_ = mode;
    return Ok;
}

Status Graphics::SetInterpolationMode(InterpolationMode mode) {
    if (mode < InterpolationModeDefault || mode > InterpolationModeHighQualityBicubic)
        return Fail(InvalidParameter);
    interpolation_ = mode;
    return Ok;
}

Status Graphics::SetTextRenderingHint(TextRenderingHint hint) {
    if (hint < TextRenderingHintSystemDefault || hint > TextRenderingHintClearTypeGridFit)
        return Fail(InvalidParameter);
    textHint_ = hint;
    return Ok;
}

Status Graphics::SetCompositingMode(CompositingMode mode) {
    compositing_ = mode;
    return Ok;
}

Status Graphics::SetCompositingQuality(CompositingQuality quality) {
    quality_ = quality;
    return Ok;
}

Status Graphics::SetPixelOffsetMode(PixelOffsetMode mode) {
    pixelOffset_ = mode;
    return Ok;
}

// Coordinates are taken as pixels, so the three units that amount to that are accepted and nothing
// is stored. Other units are refused.
Status Graphics::SetPageUnit(Unit unit) {
    return unit == UnitPixel || unit == UnitDisplay || unit == UnitWorld ? Ok
                                                                         : Fail(NotImplemented);
}

// The stored matrix and cairo's must change together, so every method that edits world_ ends in
// UseWorldMatrix. The clip needs no rebuilding, because it is kept independent of the transform.
Status Graphics::SetTransform(const Matrix* matrix) {
    if (!matrix)
        return Fail(InvalidParameter);
    world_ = *matrix;
    UseWorldMatrix();
    return Ok;
}

// Gives the program's own transform only; the target's origin is not part of it.
Status Graphics::GetTransform(Matrix* matrix) const {
    if (!matrix)
        return Fail(InvalidParameter);
    *matrix = world_;
    return Ok;
}

Status Graphics::ResetTransform() {
    world_.Reset();
    UseWorldMatrix();
    return Ok;
}

Status Graphics::MultiplyTransform(const Matrix* matrix, MatrixOrder order) {
    if (!matrix)
        return Fail(InvalidParameter);
    world_.Multiply(matrix, order);
    UseWorldMatrix();
    return Ok;
}

Status Graphics::TranslateTransform(REAL dx, REAL dy, MatrixOrder order) {
    world_.Translate(dx, dy, order);
    UseWorldMatrix();
    return Ok;
}

Status Graphics::ScaleTransform(REAL sx, REAL sy, MatrixOrder order) {
    world_.Scale(sx, sy, order);
    UseWorldMatrix();
    return Ok;
}

Status Graphics::RotateTransform(REAL degrees, MatrixOrder order) {
    world_.Rotate(degrees, order);
    UseWorldMatrix();
    return Ok;
}

// The other SetClip and IntersectClip overloads end here. The region is given in world coordinates
// and is brought into those of clip_ before the two are combined. With a world shift of (10, 0), a
// rectangle from x = 0 to 5 is stored as 10 to 15.
Status Graphics::SetClip(const Region* region, CombineMode mode) {
    if (!region)
        return Fail(InvalidParameter);
    // Works on a copy because the transform changes the region in place and the caller's object
    // must stay as it is.
    Region r(*region);
    if (!world_.IsIdentity())
        r.Transform(&world_);
    Status s = Ok;
    switch (mode) {
        case CombineModeReplace:
            clip_ = r;
            break;
        case CombineModeIntersect:
            s = clip_.Intersect(&r);
            break;
        case CombineModeUnion:
            s = clip_.Union(&r);
            break;
        case CombineModeXor:
            s = clip_.Xor(&r);
            break;
        case CombineModeExclude:
            s = clip_.Exclude(&r);
            break;
        default:
            s = NotImplemented;
            break;
    }
    // Cairo's clip is rebuilt even when combining failed, so that it agrees with clip_ in either
    // case.
    ApplyState();
    return s == Ok ? Ok : Fail(s);
}

Status Graphics::SetClip(const GraphicsPath* path, CombineMode mode) {
    if (!path)
        return Fail(InvalidParameter);
    Region r(path);
    return SetClip(&r, mode);
}

Status Graphics::SetClip(const RectF& rect, CombineMode mode) {
    Region r(rect);
    return SetClip(&r, mode);
}

Status Graphics::SetClip(const Rect& rect, CombineMode mode) {
    return SetClip(ToRectF(rect), mode);
}

// The other object's clip is read in its world coordinates and then taken as being in this one's.
// Its base clip is not included.
Status Graphics::SetClip(const Graphics* other, CombineMode mode) {
    if (!other)
        return Fail(InvalidParameter);
    Region r;
    other->GetClip(&r);
    return SetClip(&r, mode);
}

Status Graphics::IntersectClip(const RectF& rect) {
    return SetClip(rect, CombineModeIntersect);
}

Status Graphics::IntersectClip(const Rect& rect) {
    return SetClip(rect, CombineModeIntersect);
}

Status Graphics::IntersectClip(const Region* region) {
    return SetClip(region, CombineModeIntersect);
}

// Removes only the clip set by the program. The target's base clip is put back by ApplyState and
// still limits drawing.
Status Graphics::ResetClip() {
    clip_.MakeInfinite();
    ApplyState();
    return Ok;
}

Matrix Graphics::DeviceToWorldInverse() const {
    Matrix inv = world_;
    inv.Invert();
    return inv;
}

// The reverse of SetClip: the stored clip is taken back through the inverse transform, so the
// caller sees it in current world coordinates. A clip stored as 10 to 15 under a world shift of 10
// is reported as 0 to 5.
Status Graphics::GetClip(Region* region) const {
    if (!region)
        return Fail(InvalidParameter);
    *region = clip_;
    if (!world_.IsIdentity()) {
        const Matrix inv = DeviceToWorldInverse();
        region->Transform(&inv);
    }
    return Ok;
}

// Goes through GetClip so that the bounds, too, are in world coordinates.
Status Graphics::GetClipBounds(RectF* rect) const {
    if (!rect)
        return Fail(InvalidParameter);
    Region r;
    GetClip(&r);
    return r.GetBounds(rect);
}

Status Graphics::GetClipBounds(Rect* rect) const {
    if (!rect)
        return Fail(InvalidParameter);
    Region r;
    GetClip(&r);
    return r.GetBounds(rect);
}

Status Graphics::TranslateClip(REAL dx, REAL dy) {
    clip_.Translate(dx, dy);
    ApplyState();
    return Ok;
}

BOOL Graphics::IsClipEmpty() const {
    return clip_.IsEmpty();
}

// The point is moved by the world transform first, because clip_ is stored with it applied. Under
// a shift of (10, 0) the point (5, 5) is tested as (15, 5).
BOOL Graphics::IsVisible(REAL x, REAL y) const {
    double dx = x, dy = y;
    world_.Apply(dx, dy);
    return clip_.IsVisible(REAL(dx), REAL(dy));
}

// The returned state is the depth of the stack after the push, so the first one is 1 and zero
// never names a saved state.
GraphicsState Graphics::Save() {
    saved_->push_back(SavedState{world_, clip_, smoothing_, interpolation_, textHint_, compositing_,
                                 pixelOffset_});
    return GraphicsState(saved_->size());
}

// Goes back to the given state and discards it together with all states saved after it. With three
// saved, Restore(1) takes entry 0 and leaves the stack empty, so states 2 and 3 are refused
// afterwards.
Status Graphics::Restore(GraphicsState state) {
    if (state == 0 || state > saved_->size())
        return Fail(InvalidParameter);
    // Has to be a copy: the resize on the next line destroys the entry in the stack.
    const SavedState s = (*saved_)[state - 1];
    saved_->resize(state - 1);
    world_ = s.world, clip_ = s.clip, smoothing_ = s.smoothing, interpolation_ = s.interpolation;
    textHint_ = s.textHint, compositing_ = s.compositing, pixelOffset_ = s.pixelOffset;
    ApplyState();
    return Ok;
}

// Replaces pixels instead of blending over them, so a transparent colour erases. The clip still
// applies, and the compositing mode plays no part.
Status Graphics::Clear(const Color& color) {
    cairo_save(cr_);
    cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr_, color.GetR() / 255.0, color.GetG() / 255.0, color.GetB() / 255.0,
                          color.GetA() / 255.0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return Ok;
}

// Fills and uses up the path already in the context. The brush's pattern is tied to the matrix in
// force at cairo_set_source, so the caller sets the matrix before this call. The caller also wraps
// it in cairo_save.
Status Graphics::FillCurrentPath(const Brush* brush, FillMode mode) {
    cairo_pattern_t* p = brush->CreatePattern();
    cairo_set_source(cr_, p);
    cairo_set_fill_rule(
        cr_, mode == FillModeWinding ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    cairo_fill(cr_);
    // Releases only the reference made here; the context keeps its own for as long as the pattern
    // is its source.
    cairo_pattern_destroy(p);
    return Ok;
}

// Strokes and uses up the path already in the context, setting every line property anew from the
// pen. The width and the dashes are lengths in world units, so the matrix in force scales them
// along with the path.
Status Graphics::StrokeCurrentPath(const Pen* pen) {
    cairo_pattern_t* p = pen->GetBrushPtr()->CreatePattern();
    cairo_set_source(cr_, p);
    // Lines thinner than a pixel are drawn one pixel wide.
    const double width = std::max(1.0, double(pen->GetWidth()));
    cairo_set_line_width(cr_, width);
    cairo_set_line_join(cr_, pen->GetLineJoin() == LineJoinRound   ? CAIRO_LINE_JOIN_ROUND
                             : pen->GetLineJoin() == LineJoinBevel ? CAIRO_LINE_JOIN_BEVEL
                                                                   : CAIRO_LINE_JOIN_MITER);
    cairo_set_line_cap(cr_, pen->GetCap() == LineCapRound    ? CAIRO_LINE_CAP_ROUND
                            : pen->GetCap() == LineCapSquare ? CAIRO_LINE_CAP_SQUARE
                                                             : CAIRO_LINE_CAP_BUTT);
    // Dashes are alternating on and off lengths, in proportion to the width actually drawn. A pen
    // of width 2 with dashes gives 6 on and 2 off; a pen of width 0.5 is widened to 1 first and
    // gives 3 on and 1 off.
    switch (pen->GetDashStyle()) {
        case DashStyleDash: {
            const double d[] = {3 * width, width};
            cairo_set_dash(cr_, d, 2, 0);
            break;
        }
        case DashStyleDot: {
            const double d[] = {width, width};
            cairo_set_dash(cr_, d, 2, 0);
            break;
        }
        case DashStyleDashDot: {
            const double d[] = {3 * width, width, width, width};
            cairo_set_dash(cr_, d, 4, 0);
            break;
        }
        case DashStyleDashDotDot: {
            const double d[] = {3 * width, width, width, width, width, width};
            cairo_set_dash(cr_, d, 6, 0);
            break;
        }
        default:
            cairo_set_dash(cr_, nullptr, 0, 0);
            break;
    }
    cairo_stroke(cr_);
    cairo_pattern_destroy(p);
    return Ok;
}

// All path fills end here. The matrix must be set before the path is appended, because cairo
// transforms points as they arrive. The new path comes first because cairo_save does not set the
// current path aside.
Status Graphics::FillPathImpl(const Brush* brush, const GraphicsPath& path) {
    if (!brush)
        return Fail(InvalidParameter);
    cairo_save(cr_);
    PrepareAntialias();
    UseVectorMatrix(false);
    cairo_new_path(cr_);
    plat::AppendPathToCairo(cr_, path);
    FillCurrentPath(brush, path.GetFillMode());
    cairo_restore(cr_);
    return Ok;
}

// The outline counterpart of FillPathImpl, differing in the pixel offset and in that the path's
// fill mode plays no part.
Status Graphics::StrokePathImpl(const Pen* pen, const GraphicsPath& path) {
    if (!pen)
        return Fail(InvalidParameter);
    cairo_save(cr_);
    PrepareAntialias();
    UseVectorMatrix(true);
    cairo_new_path(cr_);
    plat::AppendPathToCairo(cr_, path);
    StrokeCurrentPath(pen);
    cairo_restore(cr_);
    return Ok;
}

Status Graphics::FillRectangle(const Brush* brush, const RectF& r) {
    GraphicsPath p;
    p.AddRectangle(r);
    return FillPathImpl(brush, p);
}

Status Graphics::FillRectangle(const Brush* brush, const Rect& r) {
    return FillRectangle(brush, ToRectF(r));
}

Status Graphics::FillRectangle(const Brush* brush, REAL x, REAL y, REAL w, REAL h) {
    return FillRectangle(brush, RectF(x, y, w, h));
}

Status Graphics::FillRectangle(const Brush* brush, INT x, INT y, INT w, INT h) {
    return FillRectangle(brush, Rect(x, y, w, h));
}

Status Graphics::FillRectangles(const Brush* brush, const RectF* rects, INT count) {
    if (!rects || count < 0)
        return Fail(InvalidParameter);
    // Winding keeps the overlap of two rectangles filled; the even-odd rule would leave it blank.
    GraphicsPath p(FillModeWinding);
    p.AddRectangles(rects, count);
    return FillPathImpl(brush, p);
}

// An ellipse that the path refuses counts as nothing to draw and gives Ok, before the brush is
// looked at. Polygons that are refused give InvalidParameter instead.
Status Graphics::FillEllipse(const Brush* brush, const RectF& r) {
    GraphicsPath p;
    if (p.AddEllipse(r) != Ok)
        return Ok;
    return FillPathImpl(brush, p);
}

Status Graphics::FillEllipse(const Brush* brush, const Rect& r) {
    return FillEllipse(brush, ToRectF(r));
}

Status Graphics::FillEllipse(const Brush* brush, REAL x, REAL y, REAL w, REAL h) {
    return FillEllipse(brush, RectF(x, y, w, h));
}

Status Graphics::FillEllipse(const Brush* brush, INT x, INT y, INT w, INT h) {
    return FillEllipse(brush, Rect(x, y, w, h));
}

Status Graphics::FillPolygon(const Brush* brush, const PointF* points, INT count, FillMode mode) {
    GraphicsPath p(mode);
    if (p.AddPolygon(points, count) != Ok)
        return Fail(InvalidParameter);
    return FillPathImpl(brush, p);
}

Status Graphics::FillPolygon(const Brush* brush, const Point* points, INT count, FillMode mode) {
    GraphicsPath p(mode);
    if (p.AddPolygon(points, count) != Ok)
        return Fail(InvalidParameter);
    return FillPathImpl(brush, p);
}

Status Graphics::FillPath(const Brush* brush, const GraphicsPath* path) {
    if (!path)
        return Fail(InvalidParameter);
    return FillPathImpl(brush, *path);
}

// Fills by clipping to the region and painting the whole clip. The program's clip still holds, as
// the region only narrows it, and cairo_restore removes the narrowing.
Status Graphics::FillRegion(const Brush* brush, const Region* region) {
    if (!brush || !region)
        return Fail(InvalidParameter);
    if (region->IsEmptyFlag())
        return Ok;
    // A region is an area of pixels: filled without anti-aliasing.
    cairo_save(cr_);
    PrepareAntialias();
    // Must follow PrepareAntialias, which would otherwise turn smoothing on again for the region's
    // edges.
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
    UseWorldMatrix();
    plat::ClipToRegion(cr_, *region);
    cairo_pattern_t* p = brush->CreatePattern();
    cairo_set_source(cr_, p);
    cairo_paint(cr_);
    cairo_pattern_destroy(p);
    cairo_restore(cr_);
    return Ok;
}

Status Graphics::DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2) {
    GraphicsPath p;
    p.AddLine(x1, y1, x2, y2);
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawLine(const Pen* pen, INT x1, INT y1, INT x2, INT y2) {
    return DrawLine(pen, REAL(x1), REAL(y1), REAL(x2), REAL(y2));
}

Status Graphics::DrawLine(const Pen* pen, const PointF& a, const PointF& b) {
    return DrawLine(pen, a.X, a.Y, b.X, b.Y);
}

Status Graphics::DrawLine(const Pen* pen, const Point& a, const Point& b) {
    return DrawLine(pen, a.X, a.Y, b.X, b.Y);
}

Status Graphics::DrawLines(const Pen* pen, const PointF* points, INT count) {
    GraphicsPath p;
    if (!points || count < 2 || p.AddLines(points, count) != Ok)
        return Fail(InvalidParameter);
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawLines(const Pen* pen, const Point* points, INT count) {
    GraphicsPath p;
    if (!points || count < 2 || p.AddLines(points, count) != Ok)
        return Fail(InvalidParameter);
    return StrokePathImpl(pen, p);
}

// The outline is centred on the rectangle's edges, so it reaches past the far side. With the
// default offset, no transform and a one-pixel pen, a rectangle 10 wide at x = 0 covers columns 0
// to 10, eleven in all.
Status Graphics::DrawRectangle(const Pen* pen, const RectF& r) {
    GraphicsPath p;
    p.AddRectangle(r);
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawRectangle(const Pen* pen, const Rect& r) {
    return DrawRectangle(pen, ToRectF(r));
}

Status Graphics::DrawRectangle(const Pen* pen, REAL x, REAL y, REAL w, REAL h) {
    return DrawRectangle(pen, RectF(x, y, w, h));
}

Status Graphics::DrawRectangle(const Pen* pen, INT x, INT y, INT w, INT h) {
    return DrawRectangle(pen, Rect(x, y, w, h));
}

Status Graphics::DrawEllipse(const Pen* pen, const RectF& r) {
    GraphicsPath p;
    if (p.AddEllipse(r) != Ok)
        return Ok;
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawEllipse(const Pen* pen, const Rect& r) {
    return DrawEllipse(pen, ToRectF(r));
}

Status Graphics::DrawEllipse(const Pen* pen, REAL x, REAL y, REAL w, REAL h) {
    return DrawEllipse(pen, RectF(x, y, w, h));
}

Status Graphics::DrawEllipse(const Pen* pen, INT x, INT y, INT w, INT h) {
    return DrawEllipse(pen, Rect(x, y, w, h));
}

Status Graphics::DrawArc(const Pen* pen, REAL x, REAL y, REAL w, REAL h, REAL start, REAL sweep) {
    GraphicsPath p;
    if (p.AddArc(x, y, w, h, start, sweep) != Ok)
        return Fail(InvalidParameter);
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawPolygon(const Pen* pen, const PointF* points, INT count) {
    GraphicsPath p;
    if (p.AddPolygon(points, count) != Ok)
        return Fail(InvalidParameter);
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawPolygon(const Pen* pen, const Point* points, INT count) {
    GraphicsPath p;
    if (p.AddPolygon(points, count) != Ok)
        return Fail(InvalidParameter);
    return StrokePathImpl(pen, p);
}

Status Graphics::DrawPath(const Pen* pen, const GraphicsPath* path) {
    if (!path)
        return Fail(InvalidParameter);
    return StrokePathImpl(pen, *path);
}

// --- Images ---------------------------------------------------------------------------------

Status Graphics::DrawImageImpl(Image* image, const RectF& dst, const RectF& src,
                               const ImageAttributes* attributes) {
    // Every DrawImage overload ends in this method. An empty source part or a destination without
    // width or height draws nothing and is no error. A negative destination size passes and
    // mirrors the picture, because the scale below becomes negative.
    if (!image || !image->Surface())
        return Fail(InvalidParameter);
    if (src.Width <= 0 || src.Height <= 0 || dst.Width == 0 || dst.Height == 0)
        return Ok;
    // On a scaled display a picture drawn anew for more pixels is shown rather than its own
    // pixels enlarged; k is how many of the source's pixels make one of the picture's.
    const double targetScale = plat::ScaleOfSurface(cairo_get_target(cr_));
    const bool rendition = targetScale > 1.0 && image->DisplayRendition() != nullptr;
    cairo_surface_t* surface = rendition ? image->DisplayRendition() : image->Surface();
    const double k = rendition ? image->DisplayRenditionScale() : 1.0;
    // Finishes pending drawing on the source so that its pixels are current when they are read.
    cairo_surface_flush(surface);
    double alpha = 1.0;
    cairo_surface_t* owned = nullptr;
    // The source part in the source's pixels.
    double sx = src.X * k, sy = src.Y * k;
    // Whole pixels that enclose the source part, which may start or end inside a pixel. For X =
    // 1.5, Width = 2 and k = 1, ix is 1 and iw is ceil(3.5) - 1 = 3; sx keeps the exact 1.5.
    const int ix = int(std::floor(sx)), iy = int(std::floor(sy));
    const int iw = int(std::ceil((src.X + src.Width) * k)) - ix,
              ih = int(std::ceil((src.Y + src.Height) * k)) - iy;
    if (attributes && attributes->HasMatrix()) {
        // A matrix that only scales alpha is applied cheaply while painting. A negative result
        // means that it does more, so the pixels are recoloured into a new surface. That surface
        // begins at (ix, iy), hence the shift of sx and sy.
        alpha = attributes->AlphaOnlyScale();
        if (alpha < 0) {
            alpha = 1.0;
            owned = plat::ApplyColorMatrix(surface, ix, iy, iw, ih, attributes->Matrix());
            sx -= ix, sy -= iy;
        }
    }
    if (!owned) {
        // Sampling stays inside the source part, so neighbouring slices do not bleed in.
        const int w = rendition ? cairo_image_surface_get_width(surface) : INT(image->GetWidth());
        const int h = rendition ? cairo_image_surface_get_height(surface) : INT(image->GetHeight());
        // Keeps the part within the surface: with w = 100, ix = 90 and iw = 20, cx is 90 and cw is
        // 10. A part lying wholly outside leaves no width or height and draws nothing.
        const int cx = std::clamp(ix, 0, w), cy = std::clamp(iy, 0, h);
        const int cw = std::clamp(ix + iw, 0, w) - cx, ch = std::clamp(iy + ih, 0, h) - cy;
        if (cw <= 0 || ch <= 0)
            return Ok;
        owned = cairo_surface_create_for_rectangle(surface, cx, cy, cw, ch);
        sx -= cx, sy -= cy;
    }
    cairo_save(cr_);
    PrepareAntialias();
    UseWorldMatrix();
    cairo_new_path(cr_);
    cairo_rectangle(cr_, dst.X, dst.Y, dst.Width, dst.Height);
    // The clip is needed because cairo_paint covers everything it is allowed to; it is set before
    // the scaling, while the rectangle is still in world units.
    cairo_clip(cr_);
    cairo_translate(cr_, dst.X, dst.Y);
    // From here on one unit is one pixel of the chosen surface. A source width of 20 with k = 2
    // drawn 40 wide gives 40 / 20 / 2 = 1. The source is set afterwards, since cairo ties it to
    // the matrix in force at that moment.
    cairo_scale(cr_, dst.Width / src.Width / k, dst.Height / src.Height / k);
    cairo_set_source_surface(cr_, owned, -sx, -sy);
    cairo_pattern_t* pattern = cairo_get_source(cr_);
    // Repeats the border pixels outward, so that filtering at the edges does not mix in
    // transparency.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    // Cairo's best filter keeps enlarged pixels nearly square; GDI+'s bicubic modes blend them
    // smoothly (glows are drawn small and enlarged for exactly that softness), which the good
    // filter matches when enlarging. On a scaled display an image drawn at its own size is
    // enlarged too, unless its rendition has the display's pixels.
    cairo_filter_t filter = FilterOf(interpolation_);
    // Keeps rounding from making a same-size drawing count as enlarged. At display scale 2, a
    // picture 20 wide drawn 20 wide compares 40 with 20 and is enlarged; with a rendition of k = 2
    // it compares 40 with 40 and is not.
    const double slack = 1e-6;
    const bool enlarged = dst.Width * targetScale > src.Width * k + slack ||
                          dst.Height * targetScale > src.Height * k + slack;
    if (filter == CAIRO_FILTER_BEST && enlarged)
        filter = CAIRO_FILTER_GOOD;
    cairo_pattern_set_filter(pattern, filter);
    if (alpha >= 1.0)
        cairo_paint(cr_);
    else
        cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
    // Both branches above made a new surface, so one release suits either. The image's own surface
    // or rendition is not released here.
    cairo_surface_destroy(owned);
    return Ok;
}

// Draws the picture at its own size, one image pixel to one world unit.
Status Graphics::DrawImage(Image* image, REAL x, REAL y) {
    if (!image)
        return Fail(InvalidParameter);
    const REAL w = REAL(image->GetWidth()), h = REAL(image->GetHeight());
    return DrawImageImpl(image, RectF(x, y, w, h), RectF(0, 0, w, h), nullptr);
}

Status Graphics::DrawImage(Image* image, INT x, INT y) {
    return DrawImage(image, REAL(x), REAL(y));
}

Status Graphics::DrawImage(Image* image, REAL x, REAL y, REAL w, REAL h) {
    return DrawImage(image, RectF(x, y, w, h));
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT w, INT h) {
    return DrawImage(image, Rect(x, y, w, h));
}

Status Graphics::DrawImage(Image* image, const RectF& dst) {
    if (!image)
        return Fail(InvalidParameter);
    return DrawImageImpl(image, dst, RectF(0, 0, REAL(image->GetWidth()), REAL(image->GetHeight())),
                         nullptr);
}

Status Graphics::DrawImage(Image* image, const Rect& dst) {
    return DrawImage(image, ToRectF(dst));
}

// The destination takes the size of the source part, so nothing is scaled beyond the world
// transform. The unit is not used; source values are read as pixels.
Status Graphics::DrawImage(Image* image, REAL x, REAL y, REAL srcx, REAL srcy, REAL srcw, REAL srch,
                           Unit) {
    return DrawImageImpl(image, RectF(x, y, srcw, srch), RectF(srcx, srcy, srcw, srch), nullptr);
}

Status Graphics::DrawImage(Image* image, INT x, INT y, INT srcx, INT srcy, INT srcw, INT srch,
                           Unit unit) {
    return DrawImage(image, REAL(x), REAL(y), REAL(srcx), REAL(srcy), REAL(srcw), REAL(srch), unit);
}

// The abort callback and its data are accepted but not used, so drawing runs to its end.
Status Graphics::DrawImage(Image* image, const RectF& dst, REAL srcx, REAL srcy, REAL srcw,
                           REAL srch, Unit, const ImageAttributes* attributes, DrawImageAbort,
                           void*) {
    return DrawImageImpl(image, dst, RectF(srcx, srcy, srcw, srch), attributes);
}

Status Graphics::DrawImage(Image* image, const Rect& dst, INT srcx, INT srcy, INT srcw, INT srch,
                           Unit unit, const ImageAttributes* attributes, DrawImageAbort abort,
                           void* data) {
    return DrawImage(image, ToRectF(dst), REAL(srcx), REAL(srcy), REAL(srcw), REAL(srch), unit,
                     attributes, abort, data);
}

// --- Text -----------------------------------------------------------------------------------

void Graphics::SetTextOptions(cairo_t* cr) const {
    cairo_font_options_t* o = cairo_font_options_create();
    const bool mono = textHint_ == TextRenderingHintSingleBitPerPixel ||
                      textHint_ == TextRenderingHintSingleBitPerPixelGridFit;
    // The hints that are not single-bit, ClearType among them, are all drawn with grey smoothing.
    cairo_font_options_set_antialias(o, mono ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
    // Metrics must not depend on hinting, or measuring and drawing would disagree.
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(o, mono ? CAIRO_HINT_STYLE_FULL : CAIRO_HINT_STYLE_NONE);
    cairo_set_font_options(cr, o);
    cairo_font_options_destroy(o);
}

// All DrawString overloads end here. A box without width or height stands for a plain origin point
// and sets no clip; the point overloads pass 0 for both.
Status Graphics::DrawStringImpl(const WCHAR* text, INT length, const Font* font, const RectF& box,
                                const StringFormat* format, const Brush* brush) {
    if (!text || !font || !font->IsAvailable() || !brush)
        return Fail(InvalidParameter);
    cairo_save(cr_);
    PrepareAntialias();
    UseWorldMatrix();
    const int flags = format ? format->GetFormatFlags() : 0;
    if (box.Width > 0 && box.Height > 0 && !(flags & StringFormatFlagsNoClip)) {
        cairo_new_path(cr_);
        cairo_rectangle(cr_, box.X, box.Y, box.Width, box.Height);
        cairo_clip(cr_);
    }
    // The text options go on the context before the layout is built from it.
    SetTextOptions(cr_);
    PangoFontDescription* desc =
        plat::NewFontDescription(font->Face(), font->PixelSize(), font->GetStyle());
    {
        plat::TextLayout layout;
        plat::BuildTextLayout(&layout, cr_, text, length, desc, font->GetStyle(), box.X, box.Y,
                              box.Width, box.Height, format);
        cairo_pattern_t* p = brush->CreatePattern();
        cairo_set_source(cr_, p);
        // Pango draws from the current point, so the position worked out by the layout has to be
        // set just before.
        cairo_move_to(cr_, layout.offsetX, layout.offsetY);
        pango_cairo_show_layout(cr_, layout.layout);
        cairo_pattern_destroy(p);
    }
    pango_font_description_free(desc);
    // The move above leaves a current point, which cairo_restore does not undo, as the path is not
    // part of the saved state.
    cairo_new_path(cr_);
    cairo_restore(cr_);
    return Ok;
}

Status Graphics::DrawString(const WCHAR* text, INT length, const Font* font,
                            const RectF& layoutRect, const StringFormat* format,
                            const Brush* brush) {
    return DrawStringImpl(text, length, font, layoutRect, format, brush);
}

Status Graphics::DrawString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                            const Brush* brush) {
    return DrawStringImpl(text, length, font, RectF(origin.X, origin.Y, 0, 0), nullptr, brush);
}

Status Graphics::DrawString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                            const StringFormat* format, const Brush* brush) {
    return DrawStringImpl(text, length, font, RectF(origin.X, origin.Y, 0, 0), format, brush);
}

// Builds the layout as DrawStringImpl does, but on a scratch context, so measuring leaves the
// target untouched. The result is in world units, because the world transform is not applied.
Status Graphics::MeasureImpl(const WCHAR* text, INT length, const Font* font, const RectF& box,
                             const StringFormat* format, RectF* bounds, INT* fitted,
                             INT* lines) const {
    if (!text || !font || !font->IsAvailable() || !bounds)
        return Fail(InvalidParameter);
    cairo_t* cr = plat::ScratchContext();
    cairo_save(cr);
    SetTextOptions(cr);
    PangoFontDescription* desc =
        plat::NewFontDescription(font->Face(), font->PixelSize(), font->GetStyle());
    plat::TextLayout layout;
    // Laid out at 0, 0 since only the size is read from it; the box's position is added to the
    // result below.
    plat::BuildTextLayout(&layout, cr, text, length, desc, font->GetStyle(), 0, 0, box.Width,
                          box.Height, format);
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout.layout, nullptr, &logical);
    const int chars = pango_layout_get_character_count(layout.layout);
    // Generic formats add a sixth of the em size on both sides: at 12 pixels that is 2 each, so
    // text 100 wide measures 104. Typographic formats add nothing, and text without characters has
    // width 0 but keeps the layout's height.
    const double pad = (format && format->IsTypographic()) ? 0.0 : font->PixelSize() / 6.0;
    double w = chars > 0 ? logical.width + 2 * pad : 0;
    double h = logical.height;
    // A positive box size is an upper limit, so 104 in a box 80 wide is reported as 80. Zero or
    // less means no limit in that direction.
    if (box.Width > 0)
        w = std::min(w, double(box.Width));
    if (box.Height > 0)
        h = std::min(h, double(box.Height));
    *bounds = RectF(box.X, box.Y, REAL(w), REAL(h));
    // A negative length means that the text runs to its terminating null.
    if (fitted)
        *fitted = length < 0 ? INT(wcslen(text)) : length;
    if (lines)
        *lines = pango_layout_get_line_count(layout.layout);
    pango_font_description_free(desc);
    cairo_restore(cr);
    return Ok;
}

Status Graphics::MeasureString(const WCHAR* text, INT length, const Font* font,
                               const RectF& layoutRect, const StringFormat* format, RectF* bounds,
                               INT* fitted, INT* lines) const {
    return MeasureImpl(text, length, font, layoutRect, format, bounds, fitted, lines);
}

Status Graphics::MeasureString(const WCHAR* text, INT length, const Font* font,
                               const RectF& layoutRect, RectF* bounds) const {
    return MeasureImpl(text, length, font, layoutRect, nullptr, bounds, nullptr, nullptr);
}

Status Graphics::MeasureString(const WCHAR* text, INT length, const Font* font,
                               const PointF& origin, RectF* bounds) const {
    return MeasureImpl(text, length, font, RectF(origin.X, origin.Y, 0, 0), nullptr, bounds,
                       nullptr, nullptr);
}

Status Graphics::MeasureString(const WCHAR* text, INT length, const Font* font,
                               const PointF& origin, const StringFormat* format,
                               RectF* bounds) const {
    return MeasureImpl(text, length, font, RectF(origin.X, origin.Y, 0, 0), format, bounds, nullptr,
                       nullptr);
}

// Only the size is returned, so the box is placed at 0, 0. The output is written even when
// measuring fails, so callers have to look at the status.
Status Graphics::MeasureString(const WCHAR* text, INT length, const Font* font, const SizeF& size,
                               const StringFormat* format, SizeF* out, INT* fitted,
                               INT* lines) const {
    if (!out)
        return Fail(InvalidParameter);
    RectF r;
    const Status s = MeasureImpl(text, length, font, RectF(0, 0, size.Width, size.Height), format,
                                 &r, fitted, lines);
    *out = SizeF(r.Width, r.Height);
    return s;
}

}  // namespace Gdiplus

namespace plat {
// Takes the same mutex as startup and shutdown, so the answer is right at the moment of reading
// but may be outdated once the lock is released.
bool IsGdiplusStarted() {
    std::lock_guard<std::mutex> lock(Gdiplus::g_startupMutex);
    return Gdiplus::g_startups > 0;
}
}  // namespace plat
