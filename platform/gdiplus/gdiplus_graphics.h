// A drawing context on a bitmap or a device context. Geometry follows the conventions of
// Windows drawing code: pixel centres lie on integer coordinates for fills and outlines (so a
// one-pixel line at y = 5 covers row 5 exactly and anti-aliased fills have soft edges), images
// map their pixel edges onto the destination rectangle, and clipping is never anti-aliased.
#pragma once

#include <vector>

#include "platform/gdiplus/gdiplus_brush.h"
#include "platform/gdiplus/gdiplus_font.h"
#include "platform/gdiplus/gdiplus_image.h"
#include "platform/gdiplus/gdiplus_matrix.h"
#include "platform/gdiplus/gdiplus_path.h"
#include "platform/gdiplus/gdiplus_types.h"

// The same typedef that cairo.h makes, repeated so that cairo_t can be named below; C++ accepts an
// identical typedef twice, so the order of the two headers does not matter.
typedef struct _cairo cairo_t;

namespace Gdiplus {

using DrawImageAbort = BOOL (*)(void*);

// Ties one cairo context to the state that the drawing calls share: world matrix, clip region, the
// base clip and origin, and the drawing modes. Many methods come in REAL and INT forms, and a call
// that mixes the two, such as DrawLine(pen, 1, 2.5f, 3, 4), fits neither better and does not
// compile. Give every coordinate of one call the same type.
class Graphics {
public:
    // Draws on the DC's surface with its viewport origin and clip.
    explicit Graphics(HDC dc);
    // No field keeps the Image pointer, so the drawing is bound to the surface the image had at
    // this moment. An image that takes another surface later, as SelectActiveFrame does, is not
    // followed.
    explicit Graphics(Image* image);
    // The caller owns the returned object and must delete it. The pointer says nothing about
    // success; ask GetLastStatus for that.
    static Graphics* FromHDC(HDC dc) { return new Graphics(dc); }
    static Graphics* FromImage(Image* image) { return new Graphics(image); }
    ~Graphics();
    // cr_ and saved_ are raw pointers, so a member-wise copy would leave two objects holding the
    // same context and the same stack of states.
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    // Reading the status also resets it: after a failure the first call returns the error and the
    // second returns Ok. Keep the result in a variable if it is needed twice.
    Status GetLastStatus() const {
        const Status s = lastStatus_;
        lastStatus_ = Ok;
        return s;
    }
    void Flush(int intention = 0);
    // Fixed at 96 on a scaled display too, because coordinates are program pixels there as well;
    // the display's scale is reported by DeviceScaleOfTarget instead.
    REAL GetDpiX() const { return 96.0f; }
    REAL GetDpiY() const { return 96.0f; }

    // Modes.
    Status SetSmoothingMode(SmoothingMode mode);
    SmoothingMode GetSmoothingMode() const { return smoothing_; }
    Status SetInterpolationMode(InterpolationMode mode);
    InterpolationMode GetInterpolationMode() const { return interpolation_; }
    Status SetTextRenderingHint(TextRenderingHint hint);
    TextRenderingHint GetTextRenderingHint() const { return textHint_; }
    Status SetCompositingMode(CompositingMode mode);
    CompositingMode GetCompositingMode() const { return compositing_; }
    Status SetCompositingQuality(CompositingQuality quality);
    CompositingQuality GetCompositingQuality() const { return quality_; }
    Status SetPixelOffsetMode(PixelOffsetMode mode);
    PixelOffsetMode GetPixelOffsetMode() const { return pixelOffset_; }
    // The contrast is not stored, so any value gives Ok and leaves the text as it was.
    Status SetTextContrast(UINT contrast) { return Ok; }
    // Only pixels are drawn in; other units are refused.
    Status SetPageUnit(Unit unit);
    Unit GetPageUnit() const { return UnitPixel; }
    // The comparison is exact, so even 1.0001 is refused. The refusal is only returned, not
    // recorded, and a later GetLastStatus will not show it.
    Status SetPageScale(REAL scale) { return scale == 1.0f ? Ok : NotImplemented; }

    // World transform.
    Status SetTransform(const Matrix* matrix);
    Status GetTransform(Matrix* matrix) const;
    Status ResetTransform();
    // Prepending makes the new step act on points before the steps already there.
    // TranslateTransform(10, 0) followed by ScaleTransform(2, 2) takes (1, 1) to (2, 2) and then
    // to (12, 2); with the scale appended the same point goes to (11, 1) and then to (22, 2).
    Status MultiplyTransform(const Matrix* matrix, MatrixOrder order = MatrixOrderPrepend);
    Status TranslateTransform(REAL dx, REAL dy, MatrixOrder order = MatrixOrderPrepend);
    Status ScaleTransform(REAL sx, REAL sy, MatrixOrder order = MatrixOrderPrepend);
    Status RotateTransform(REAL degrees, MatrixOrder order = MatrixOrderPrepend);

    // Clipping; shapes are given in world coordinates and kept in device space.
    Status SetClip(const GraphicsPath* path, CombineMode mode = CombineModeReplace);
    Status SetClip(const RectF& rect, CombineMode mode = CombineModeReplace);
    Status SetClip(const Rect& rect, CombineMode mode = CombineModeReplace);
    Status SetClip(const Region* region, CombineMode mode = CombineModeReplace);
    Status SetClip(const Graphics* other, CombineMode mode = CombineModeReplace);
    Status IntersectClip(const RectF& rect);
    Status IntersectClip(const Rect& rect);
    Status IntersectClip(const Region* region);
    Status ResetClip();
    Status GetClip(Region* region) const;
    Status GetClipBounds(RectF* rect) const;
    Status GetClipBounds(Rect* rect) const;
    Status TranslateClip(REAL dx, REAL dy);
    BOOL IsClipEmpty() const;
    BOOL IsVisible(REAL x, REAL y) const;
    // Widening to REAL is exact for coordinates up to 16777216 in size, far beyond a usual
    // surface.
    BOOL IsVisible(INT x, INT y) const { return IsVisible(REAL(x), REAL(y)); }

    GraphicsState Save();
    Status Restore(GraphicsState state);
    // A container is nothing more than a saved state here, so it starts with the transform and
    // clip in force rather than with fresh ones, and EndContainer undoes it through Restore.
    GraphicsContainer BeginContainer() { return Save(); }
    Status EndContainer(GraphicsContainer state) { return Restore(state); }

    // Filling and outlines.
    Status Clear(const Color& color);
    Status FillRectangle(const Brush* brush, const RectF& rect);
    Status FillRectangle(const Brush* brush, const Rect& rect);
    Status FillRectangle(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    Status FillRectangle(const Brush* brush, INT x, INT y, INT width, INT height);
    Status FillRectangles(const Brush* brush, const RectF* rects, INT count);
    Status FillEllipse(const Brush* brush, const RectF& rect);
    Status FillEllipse(const Brush* brush, const Rect& rect);
    Status FillEllipse(const Brush* brush, REAL x, REAL y, REAL width, REAL height);
    Status FillEllipse(const Brush* brush, INT x, INT y, INT width, INT height);
    // The alternate mode counts crossings, so a part enclosed twice stays empty: a five-pointed
    // star drawn in one stroke gets a hole in its middle. The winding mode fills that middle.
    Status FillPolygon(const Brush* brush, const PointF* points, INT count,
                       FillMode mode = FillModeAlternate);
    Status FillPolygon(const Brush* brush, const Point* points, INT count,
                       FillMode mode = FillModeAlternate);
    Status FillPath(const Brush* brush, const GraphicsPath* path);
    Status FillRegion(const Brush* brush, const Region* region);
    Status DrawLine(const Pen* pen, REAL x1, REAL y1, REAL x2, REAL y2);
    Status DrawLine(const Pen* pen, INT x1, INT y1, INT x2, INT y2);
    Status DrawLine(const Pen* pen, const PointF& a, const PointF& b);
    Status DrawLine(const Pen* pen, const Point& a, const Point& b);
    Status DrawLines(const Pen* pen, const PointF* points, INT count);
    Status DrawLines(const Pen* pen, const Point* points, INT count);
    Status DrawRectangle(const Pen* pen, const RectF& rect);
    Status DrawRectangle(const Pen* pen, const Rect& rect);
    Status DrawRectangle(const Pen* pen, REAL x, REAL y, REAL width, REAL height);
    Status DrawRectangle(const Pen* pen, INT x, INT y, INT width, INT height);
    Status DrawEllipse(const Pen* pen, const RectF& rect);
    Status DrawEllipse(const Pen* pen, const Rect& rect);
    Status DrawEllipse(const Pen* pen, REAL x, REAL y, REAL width, REAL height);
    Status DrawEllipse(const Pen* pen, INT x, INT y, INT width, INT height);
    // Angles are degrees, clockwise from the positive x axis: start 0 with sweep 90 runs from
    // three o'clock to six o'clock on the ellipse inside the rectangle.
    Status DrawArc(const Pen* pen, REAL x, REAL y, REAL width, REAL height, REAL start, REAL sweep);
    Status DrawPolygon(const Pen* pen, const PointF* points, INT count);
    Status DrawPolygon(const Pen* pen, const Point* points, INT count);
    Status DrawPath(const Pen* pen, const GraphicsPath* path);

    // Images.
    Status DrawImage(Image* image, REAL x, REAL y);
    Status DrawImage(Image* image, INT x, INT y);
    Status DrawImage(Image* image, REAL x, REAL y, REAL width, REAL height);
    Status DrawImage(Image* image, INT x, INT y, INT width, INT height);
    Status DrawImage(Image* image, const RectF& dst);
    Status DrawImage(Image* image, const Rect& dst);
    // The source part (in pixels) drawn unscaled at (x, y).
    Status DrawImage(Image* image, REAL x, REAL y, REAL srcx, REAL srcy, REAL srcwidth,
                     REAL srcheight, Unit srcUnit);
    Status DrawImage(Image* image, INT x, INT y, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                     Unit srcUnit);
    // The source part is stretched to fill dst, so a part 10 pixels wide drawn into a width of 20
    // is doubled. Width and height scale separately, and the proportions hold only if the caller
    // keeps them.
    Status DrawImage(Image* image, const RectF& dst, REAL srcx, REAL srcy, REAL srcwidth,
                     REAL srcheight, Unit srcUnit, const ImageAttributes* attributes = nullptr,
                     DrawImageAbort callback = nullptr, void* callbackData = nullptr);
    Status DrawImage(Image* image, const Rect& dst, INT srcx, INT srcy, INT srcwidth, INT srcheight,
                     Unit srcUnit, const ImageAttributes* attributes = nullptr,
                     DrawImageAbort callback = nullptr, void* callbackData = nullptr);

    // Text.
    Status DrawString(const WCHAR* text, INT length, const Font* font, const RectF& layoutRect,
                      const StringFormat* format, const Brush* brush);
    Status DrawString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                      const Brush* brush);
    Status DrawString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                      const StringFormat* format, const Brush* brush);
    // The two counts default to null, so whatever computes them has to accept null pointers for
    // both.
    Status MeasureString(const WCHAR* text, INT length, const Font* font, const RectF& layoutRect,
                         const StringFormat* format, RectF* boundingBox,
                         INT* codepointsFitted = nullptr, INT* linesFilled = nullptr) const;
    Status MeasureString(const WCHAR* text, INT length, const Font* font, const RectF& layoutRect,
                         RectF* boundingBox) const;
    Status MeasureString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                         RectF* boundingBox) const;
    Status MeasureString(const WCHAR* text, INT length, const Font* font, const PointF& origin,
                         const StringFormat* format, RectF* boundingBox) const;
    Status MeasureString(const WCHAR* text, INT length, const Font* font, const SizeF& layoutSize,
                         const StringFormat* format, SizeF* size, INT* codepointsFitted = nullptr,
                         INT* linesFilled = nullptr) const;

    // Device pixels per program pixel of what the graphics draws on (more than one on a scaled
    // display); bitmaps made compatible with it (Bitmap(width, height, graphics)) take it.
    double DeviceScaleOfTarget() const;

private:
    // Incomplete in this header, which is enough because saved_ is only a pointer to a vector of
    // it.
    struct SavedState;
    void Init(cairo_surface_t* surface, POINT origin, bool clipped, const std::vector<RECT>& clip);
    // Records the status and returns it in one step, for use as "return Fail(status)". Passing Ok
    // clears an earlier error.
    Status Fail(Status s) const { return lastStatus_ = s; }
    // Applies base clip, clip region and transform to the context.
    void ApplyState();
    // Cairo puts integer coordinates on pixel edges, where a one-pixel line at y = 5 would cover
    // 4.5 to 5.5, half of row 4 and half of row 5. Covering row 5 exactly takes a shift of half a
    // pixel, while images map their edges without one, so shapes and images cannot share one
    // matrix.
    void UseVectorMatrix(bool outline);
    void UseWorldMatrix();
    void PrepareAntialias();
    Status FillCurrentPath(const Brush* brush, FillMode mode);
    Status StrokeCurrentPath(const Pen* pen);
    Status FillPathImpl(const Brush* brush, const GraphicsPath& path);
    Status StrokePathImpl(const Pen* pen, const GraphicsPath& path);
    // The unscaled overloads fit this form as well, with a dst of the same size as src.
    Status DrawImageImpl(Image* image, const RectF& dst, const RectF& src,
                         const ImageAttributes* attributes);
    Status DrawStringImpl(const WCHAR* text, INT length, const Font* font, const RectF& box,
                          const StringFormat* format, const Brush* brush);
    Status MeasureImpl(const WCHAR* text, INT length, const Font* font, const RectF& box,
                       const StringFormat* format, RectF* bounds, INT* fitted, INT* lines) const;
    Matrix DeviceToWorldInverse() const;
    // The context is a parameter rather than cr_, so the same options can be given to another
    // context and measured text can match drawn text.
    void SetTextOptions(cairo_t* cr) const;

    cairo_t* cr_ = nullptr;
    POINT origin_{0, 0};
    // Held apart from the list, so that an empty list of rectangles can be told from having no
    // base clip at all.
    bool baseClipped_ = false;
    std::vector<RECT> baseClip_;
    // Kept separately from clip_, so changing the transform does not move a clip that is already
    // set.
    Matrix world_;
    Region clip_;  // in page space (before the world transform, after the origin)
    SmoothingMode smoothing_ = SmoothingModeDefault;
    InterpolationMode interpolation_ = InterpolationModeBilinear;
    TextRenderingHint textHint_ = TextRenderingHintSystemDefault;
    CompositingMode compositing_ = CompositingModeSourceOver;
    CompositingQuality quality_ = CompositingQualityDefault;
    PixelOffsetMode pixelOffset_ = PixelOffsetModeDefault;
    std::vector<SavedState>* saved_ = nullptr;
    // Mutable because const methods use it: Fail records errors from them and GetLastStatus clears
    // it.
    mutable Status lastStatus_ = Ok;
};

}  // namespace Gdiplus
