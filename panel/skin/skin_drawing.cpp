/*
 * Turns skin images, text and traced shapes into GDI+ draws. The stretched, sliced, grid and grey
 * image routines work out source and destination boxes and hand them to Piece, which drops empty
 * ones; where they take a transparency and a disabled flag, PrepareAlpha first turns these into
 * one alpha scale, kept in a matrix shared through AlphaMatrix. The supersampled and glow routines
 * and the text drawn via a bitmap first render into a temporary bitmap, whose Graphics ends before
 * the bitmap is copied to the target. Null graphics or images make the draws return without
 * drawing.
 */
#include "panel/skin/skin_drawing.h"

#include <algorithm>
#include <memory>

using namespace Gdiplus;

namespace {

// The one colour matrix the image routines share: identity but for the alpha scale, which each
// use overwrites. Drawing happens on the user-interface thread only.
ColorMatrix& AlphaMatrix() {
    // Static, so a scale written by one call is still there at the next; PrepareAlpha therefore
    // sets the entry before it hands the matrix on.
    static ColorMatrix m = {
        {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}};
    return m;
}

// The alpha attributes for a disabled and/or transparent image; false when the image is drawn
// as it is.
bool PrepareAlpha(ImageAttributes* attributes, int transparency, int disabled) {
    // The two effects multiply: a disabled image at 30 percent transparency gets 70 * 0.4 / 100 =
    // 0.28 of its alpha. A transparency of zero or less counts as none.
    const float factor = disabled ? 0.4f : 1.0f;
    if (!disabled && transparency <= 0)
        return false;
    const float scale = transparency > 0 ? float(100 - transparency) * factor / 100.0f : factor;
    ColorMatrix& m = AlphaMatrix();
    // Row 3, column 3 is the weight of source alpha in resulting alpha, so the colours stay as
    // they are.
    m.m[3][3] = scale;
    attributes->SetColorMatrix(&m, ColorMatrixFlagsDefault, ColorAdjustTypeBitmap);
    return true;
}

// One piece: the source part (pixels) onto the destination part.
void Piece(Graphics* g, Image* image, int dx, int dy, int dw, int dh, int sx, int sy, int sw,
           int sh, const ImageAttributes* attributes) {
    // Callers pass computed sizes without checking them. Corners of 10 on a rectangle 15 wide
    // leave a middle of -5, which ends here instead of reaching GDI+ as a negative size.
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0)
        return;
    g->DrawImage(image, Rect(dx, dy, dw, dh), sx, sy, sw, sh, UnitPixel, attributes);
}

}  // namespace

UINT GetImageWidth(Image* image) {
    return image ? image->GetWidth() : 0;
}

UINT GetImageHeight(Image* image) {
    return image ? image->GetHeight() : 0;
}

// Fractions are cut off, not rounded: a box 20.7 wide and 14.9 high with an extraWidth of 5 gives
// 25 x 14. A null argument gives 0 x 0.
SIZE MeasureString(Graphics* graphics, const char16_t* text, int length, const Font* font,
                   int extraWidth) {
    SIZE size{0, 0};
    if (!graphics || !text || !font)
        return size;
    RectF box;
    graphics->MeasureString(text, length, font, RectF(0, 0, 0, 0), &box);
    size.cx = LONG(float(extraWidth) + box.Width);
    size.cy = LONG(box.Height);
    return size;
}

// Compares whole ARGB values with the top-left pixel's, so a fully transparent pixel with other
// colour bytes still counts as part of the shape. The path is in image pixels with its origin at
// the image's top-left.
GraphicsPath* PathFromImageAlpha(Image* image) {
    if (!image)
        return nullptr;
    auto* bitmap = dynamic_cast<Bitmap*>(image);
    const int w = int(image->GetWidth()), h = int(image->GetHeight());
    Color keyColor(0xFF000000);
    // Without a readable key pixel the key becomes opaque black, which leads to the whole-image
    // rectangle below.
    if (!bitmap || w <= 0 || h <= 0 || bitmap->GetPixel(0, 0, &keyColor) != Ok)
        keyColor = Color(0xFF000000);
    const ARGB key = keyColor.GetValue();
    auto* path = new GraphicsPath();
    // Alpha is the top byte of an ARGB value, so this one unsigned comparison tests for an alpha
    // of 0xFB or more, whatever the colour.
    if (key >= 0xFB000000u || !bitmap) {
        path->AddRectangle(Rect(0, 0, w, h));
        return path;
    }
    BitmapData data;
    Rect all(0, 0, w, h);
    // When the pixels cannot be locked the caller still gets a path to delete, an empty one.
    if (bitmap->LockBits(&all, ImageLockModeRead, PixelFormat32bppARGB, &data) != Ok)
        return path;
    for (int y = 0; y < h; ++y) {
        // Rows are found by the stride in bytes, which may be larger than the width in pixels
        // times four.
        const auto* row = reinterpret_cast<const ARGB*>(static_cast<const uint8_t*>(data.Scan0) +
                                                        size_t(y) * data.Stride);
        int x = 0;
        while (x < w) {
            if (row[x] == key) {
                ++x;
                continue;
            }
            // A run ends at the next key pixel or at the row's end. A row K K A A K B with key K
            // gives two rectangles: x 2, width 2, and x 5, width 1.
            const int start = x;
            while (x < w && row[x] != key)
                ++x;
            path->AddRectangle(Rect(start, y, x - start, 1));
        }
    }
    bitmap->UnlockBits(&data);
    return path;
}

// Starts from the whole image on the whole rectangle; each mode then changes just the numbers it
// needs. Modes 1 and 2 shrink the destination box, mode 3 shrinks the source box.
void DrawImageStretched(Graphics* g, Image* image, const RECT& rect, int stretchMode,
                        int transparency, int disabled) {
    if (!g || !image)
        return;
    const int srcW = int(image->GetWidth()), srcH = int(image->GetHeight());
    const int dstW = rect.right - rect.left, dstH = rect.bottom - rect.top;
    if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0)
        return;
    ImageAttributes attributes;
    const ImageAttributes* attrs =
        PrepareAlpha(&attributes, transparency, disabled) ? &attributes : nullptr;
    int dx = rect.left, dy = rect.top, dw = dstW, dh = dstH;
    int sx = 0, sy = 0, sw = srcW, sh = srcH;
    switch (stretchMode) {
        case 1:
            // Each axis is limited by itself, so an image of 50 x 300 in a 100 x 100 rectangle is
            // drawn whole at 50 x 100, squeezed in height.
            dw = std::min(dstW, srcW);
            dh = std::min(dstH, srcH);
            break;
        case 2:
            // Cross-multiplied form of dstH / dstW >= srcH / srcW, which avoids integer division:
            // true when the rectangle is proportionally taller than the image, so that the width
            // is the limit. An image of 200 x 100 in 100 x 100 gets dh = 50 and moves down by 25.
            if (dstH * srcW >= srcH * dstW) {
                dh = srcH * dstW / srcW;
                dy += (dstH - dh) / 2;
            } else {
                dw = dstH * srcW / srcH;
                dx += (dstW - dw) / 2;
            }
            break;
        case 3:
            // The same test, but here the height is filled and the sides are cropped. An image of
            // 200 x 100 for a 100 x 100 rectangle gives sw = 100 and sx = 50, the middle half of
            // the picture.
            if (dstH * srcW >= srcH * dstW) {
                sw = srcH * dstW / dstH;
                sx = (srcW - sw) / 2;
            } else {
                sh = dstH * srcW / dstW;
                sy = (srcH - sh) / 2;
            }
            break;
        default:
            break;
    }
    Piece(g, image, dx, dy, dw, dh, sx, sy, sw, sh, attrs);
}

// Keeps the two end pieces at their own size along the slicing axis and fits the middle between
// them; across that axis everything is stretched to the rectangle. beginSize and endSize are left
// and right widths when horizontal, top and bottom heights otherwise.
void DrawImageThreeSlice(Graphics* g, Image* image, const RECT& rect, int transparency,
                         int disabled, int sliced, int horizontal, int beginSize, int endSize) {
    if (!g || !image)
        return;
    const int srcW = int(image->GetWidth()), srcH = int(image->GetHeight());
    const int l = rect.left, t = rect.top, dstW = rect.right - rect.left,
              dstH = rect.bottom - rect.top;
    ImageAttributes attributes;
    const ImageAttributes* attrs =
        PrepareAlpha(&attributes, transparency, disabled) ? &attributes : nullptr;
    // A rectangle as long as the image along the slicing axis needs no slicing, since the middle
    // would keep its size anyway.
    const bool whole = !sliced || (horizontal ? dstW == srcW : dstH == srcH);
    if (whole) {
        Piece(g, image, l, t, dstW, dstH, 0, 0, srcW, srcH, attrs);
        return;
    }
    beginSize = std::max(0, beginSize);
    endSize = std::max(0, endSize);
    if (horizontal) {
        if (beginSize > 0)
            Piece(g, image, l, t, beginSize, dstH, 0, 0, beginSize, srcH, attrs);
        // With ends of 10, an image 30 wide on a rectangle 100 wide stretches its 10 middle
        // columns over 80 pixels.
        Piece(g, image, l + beginSize, t, dstW - beginSize - endSize, dstH, beginSize, 0,
              srcW - beginSize - endSize, srcH, attrs);
        if (endSize > 0)
            Piece(g, image, rect.right - endSize, t, endSize, dstH, srcW - endSize, 0, endSize,
                  srcH, attrs);
        return;
    }
    if (beginSize > 0)
        Piece(g, image, l, t, dstW, beginSize, 0, 0, srcW, beginSize, attrs);
    const int middle = dstH - beginSize - endSize;
    // An image at least as high as the rectangle is not squeezed: the middle takes just as many
    // source rows as it has to fill. With ends of 10, a 100-high image on 60 rows uses source rows
    // 10 to 49. A lower image has its whole middle stretched instead.
    if (srcH >= dstH)
        Piece(g, image, l, t + beginSize, dstW, middle, 0, beginSize, srcW, middle, attrs);
    else
        Piece(g, image, l, t + beginSize, dstW, middle, 0, beginSize, srcW,
              srcH - beginSize - endSize, attrs);
    if (endSize > 0)
        Piece(g, image, l, rect.bottom - endSize, dstW, endSize, 0, srcH - endSize, srcW, endSize,
              attrs);
}

// Corners of cx by cy keep their size, edges stretch along one axis and the centre along both.
// Unlike the three-slice draw, the corner sizes are used as given, without a clamp to zero.
void DrawImageNineGrid(Graphics* g, Image* image, const RECT& rect, int transparency, int disabled,
                       int cx, int cy) {
    if (!g || !image)
        return;
    const int srcW = int(image->GetWidth()), srcH = int(image->GetHeight());
    const int l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    const int dstW = r - l, dstH = b - t;
    ImageAttributes attributes;
    const ImageAttributes* attrs =
        PrepareAlpha(&attributes, transparency, disabled) ? &attributes : nullptr;
    // A rectangle with the image's own proportions, such as 60 x 40 for an image of 30 x 20, takes
    // the image in one piece, so there the corners scale with the rest.
    if ((cx == 0 && cy == 0) || dstW * srcH == srcW * dstH) {
        Piece(g, image, l, t, dstW, dstH, 0, 0, srcW, srcH, attrs);
        return;
    }
    Piece(g, image, l, t, cx, cy, 0, 0, cx, cy, attrs);
    Piece(g, image, r - cx, t, cx, cy, srcW - cx, 0, cx, cy, attrs);
    Piece(g, image, l, b - cy, cx, cy, 0, srcH - cy, cx, cy, attrs);
    Piece(g, image, r - cx, b - cy, cx, cy, srcW - cx, srcH - cy, cx, cy, attrs);
    Piece(g, image, l + cx, t, dstW - 2 * cx, cy, cx, 0, srcW - 2 * cx, cy, attrs);
    Piece(g, image, l + cx, b - cy, dstW - 2 * cx, cy, cx, srcH - cy, srcW - 2 * cx, cy, attrs);
    Piece(g, image, l, t + cy, cx, dstH - 2 * cy, 0, cy, cx, srcH - 2 * cy, attrs);
    Piece(g, image, r - cx, t + cy, cx, dstH - 2 * cy, srcW - cx, cy, cx, srcH - 2 * cy, attrs);
    Piece(g, image, l + cx, t + cy, dstW - 2 * cx, dstH - 2 * cy, cx, cy, srcW - 2 * cx,
          srcH - 2 * cy, attrs);
}

// A grid with four separate border widths and no alpha change. The image needs at least one spare
// column and row past the left and top borders, because the stretched strips are read from column
// left + 1 and row top + 1; with left 4 that is column 5.
void DrawImageNineGridStrip(Graphics* g, Image* image, const RECT& rect, int left, int right,
                            int top, int bottom) {
    if (!g || !image)
        return;
    const int srcW = int(image->GetWidth()), srcH = int(image->GetHeight());
    const int l = rect.left, t = rect.top, r = rect.right, b = rect.bottom;
    const int midW = (r - l) - left - right, midH = (b - t) - top - bottom;
    Piece(g, image, l, t, left, top, 0, 0, left, top, nullptr);
    Piece(g, image, r - right, t, right, top, srcW - right, 0, right, top, nullptr);
    Piece(g, image, l, b - bottom, left, bottom, 0, srcH - bottom, left, bottom, nullptr);
    Piece(g, image, r - right, b - bottom, right, bottom, srcW - right, srcH - bottom, right,
          bottom, nullptr);
    // Edges from one-pixel strips, the centre from one pixel.
    Piece(g, image, l + left, t, midW, top, left + 1, 0, 1, top, nullptr);
    Piece(g, image, l + left, b - bottom, midW, bottom, left + 1, srcH - bottom, 1, bottom,
          nullptr);
    Piece(g, image, l, t + top, left, midH, 0, top + 1, left, 1, nullptr);
    Piece(g, image, r - right, t + top, right, midH, srcW - right, top + 1, right, 1, nullptr);
    Piece(g, image, l + left, t + top, midW, midH, left + 1, top + 1, 1, 1, nullptr);
}

// The image is placed at the origin of the temporary bitmap because the clip path uses the
// rectangle's own coordinates, and both go through the same transform.
void DrawImageSupersampled(Graphics* g, Image* image, const RECT& rect, int stretchMode,
                           int transparency, int disabled, GraphicsPath** clipPath) {
    if (!g || !image)
        return;
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0)
        return;
    Bitmap big(width * 3, height * 3, g);
    {
        Graphics bg(&big);
        bg.SetSmoothingMode(SmoothingModeAntiAlias);
        bg.SetInterpolationMode(InterpolationModeHighQualityBicubic);
        // Maps a coordinate p to 3p - 3, so 10 lands at 27, which is pixel 9 once scaled down.
        Matrix m(3, 0, 0, 3, -3, -3);
        bg.SetTransform(&m);
        // The clip follows the transform, because GDI+ applies the world transform in force when a
        // clip path is set. Set earlier, the path would stay at a third of the image's scale.
        if (clipPath && *clipPath)
            bg.SetClip(*clipPath);
        DrawImageStretched(&bg, image, RECT{0, 0, width, height}, stretchMode, transparency,
                           disabled);
    }
    // This reduction runs with the target's own interpolation mode; the modes set above belong to
    // the temporary graphics.
    g->DrawImage(&big, Rect(rect.left, rect.top, width, height), 0, 0, width * 3, height * 3,
                 UnitPixel);
}

// The softness comes from enlarging a bitmap of one fifth the size. The shape is traced in image
// pixels, so it matches the target area when the image measures about width x height. The target
// keeps the smoothing and interpolation modes set here.
void DrawGlowFromImage(Graphics* g, int x, int y, int width, int height, Image* image, ARGB color,
                       int penWidth) {
    if (!g || !image)
        return;
    const int w = width / 5, h = height / 5;
    // Below 5 pixels in either direction the small bitmap would have no size, so no glow is drawn;
    // the transform is still reset.
    if (w > 0 && h > 0) {
        Bitmap small(w, h, g);
        {
            Graphics sg(&small);
            sg.SetSmoothingMode(SmoothingModeAntiAlias);
            sg.SetInterpolationMode(InterpolationModeHighQualityBicubic);
            Matrix m(0.2f, 0, 0, 0.2f, -0.2f, -0.2f);
            sg.SetTransform(&m);
            std::unique_ptr<GraphicsPath> path(PathFromImageAlpha(image));
            // The pen widens the shape beyond the fill, and its width shrinks with the transform:
            // 10 becomes 2 pixels in the small bitmap.
            Pen pen{Color{color}, REAL(penWidth)};
            SolidBrush brush{Color{color}};
            sg.DrawPath(&pen, path.get());
            sg.FillPath(&brush, path.get());
        }
        g->SetSmoothingMode(SmoothingModeAntiAlias);
        g->SetInterpolationMode(InterpolationModeHighQualityBicubic);
        g->DrawImage(&small, Rect(x, y, width, height), 0, 0, w, h, UnitPixel);
    }
    g->ResetTransform();
}

// The enlargement uses the interpolation mode the caller has set on the target, as none is set
// here.
void DrawTextGlow(Graphics* g, int x, int y, int width, int height, const std::u16string& text,
                  const std::u16string& fontFamily, int fontSize, int fontStyle, ARGB color,
                  int factor) {
    if (!g || factor <= 0 || text.empty())
        return;
    const int w = width / factor, h = height / factor;
    if (w <= 0 || h <= 0)
        return;
    Bitmap small(w, h, g);
    {
        Graphics sg(&small);
        sg.SetSmoothingMode(SmoothingModeAntiAlias);
        sg.SetInterpolationMode(InterpolationModeHighQualityBicubic);
        // Slightly more than 1 / factor: for a factor of 4 the scale is 0.2525 and the shift
        // -0.25.
        const REAL s = 1.01f / REAL(factor);
        Matrix m(s, 0, 0, s, -1.0f / REAL(factor), -1.0f / REAL(factor));
        sg.SetTransform(&m);
        FontFamily family(fontFamily.c_str());
        // A font that is not installed falls back to the generic sans serif family, so the glow
        // still appears.
        const FontFamily* use =
            family.GetLastStatus() == Ok ? &family : FontFamily::GenericSansSerif();
        GraphicsPath path;
        // The em size turns points into pixels at 96 per inch: 12 gives 16. Bold is added to
        // whatever style was asked for.
        path.AddString(text.c_str(), -1, use, fontStyle | FontStyleBold,
                       REAL(fontSize) * 4.0f / 3.0f, PointF(0, REAL(factor) / 2.0f), nullptr);
        SolidBrush brush{Color{color}};
        sg.FillPath(&brush, &path);
    }
    g->DrawImage(&small, Rect(x, y, width, height), 0, 0, w, h, UnitPixel);
}

void DrawStringViaBitmap(Graphics* g, const std::u16string& text, const RECT& rect,
                         const Font* font, const StringFormat* format, const Brush* brush,
                         const SIZE* size, int antialias) {
    if (!g || !font || !brush)
        return;
    // A given size replaces the rectangle's width and height; the rectangle then supplies just the
    // top-left corner. The format aligns the text within this box, and the bitmap cuts off what
    // goes beyond it.
    const int w = size ? size->cx : rect.right - rect.left;
    const int h = size ? size->cy : rect.bottom - rect.top;
    if (w <= 0 || h <= 0)
        return;
    // Made for the graphics it is drawn on, so that it has that graphics' resolution.
    Bitmap bitmap(w, h, g);
    {
        Graphics bg(&bitmap);
        bg.SetTextRenderingHint(antialias ? TextRenderingHintAntiAlias
                                          : TextRenderingHintSingleBitPerPixelGridFit);
        bg.DrawString(text.c_str(), -1, font, RectF(0, 0, REAL(w), REAL(h)), format, brush);
    }
    g->DrawImage(&bitmap, Rect(rect.left, rect.top, w, h), 0, 0, w, h, UnitPixel);
}

void DrawImageGreyed(Graphics* g, Image* image, const RECT& rect, float alphaScale) {
    if (!g || !image)
        return;
    // Rows are source channels and columns are results. The three weights add up to 1, so white
    // stays white, while pure red (255) becomes 76 in each channel. The shared alpha matrix is not
    // touched.
    const ColorMatrix grey = {{{0.299f, 0.299f, 0.299f, 0, 0},
                               {0.587f, 0.587f, 0.587f, 0, 0},
                               {0.114f, 0.114f, 0.114f, 0, 0},
                               {0, 0, 0, alphaScale, 0},
                               {0, 0, 0, 0, 1}}};
    ImageAttributes attributes;
    attributes.SetColorMatrix(&grey, ColorMatrixFlagsDefault, ColorAdjustTypeBitmap);
    Piece(g, image, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, 0, 0,
          int(image->GetWidth()), int(image->GetHeight()), &attributes);
}

// Draws without Piece, so destWidth and the image's width should both exceed 15 + rightWidth for
// the middle to have a width. With destWidth 200, rightWidth 25 and an image 100 wide, 60 source
// columns fill 160 pixels.
void DrawImageColumns(Graphics* g, Image* image, int destWidth, int rightWidth, int destTop,
                      int destHeight, int srcTop, int srcHeight) {
    if (!g || !image || destHeight <= 0 || srcHeight <= 0)
        return;
    constexpr int kLeftColumn = 15;
    const int iw = int(image->GetWidth());
    rightWidth = std::max(0, rightWidth);
    g->DrawImage(image, Rect(0, destTop, kLeftColumn, destHeight), 0, srcTop, kLeftColumn,
                 srcHeight, UnitPixel);
    g->DrawImage(image,
                 Rect(kLeftColumn, destTop, destWidth - rightWidth - kLeftColumn, destHeight),
                 kLeftColumn, srcTop, iw - rightWidth - kLeftColumn, srcHeight, UnitPixel);
    g->DrawImage(image, Rect(destWidth - rightWidth, destTop, rightWidth, destHeight),
                 iw - rightWidth, srcTop, rightWidth, srcHeight, UnitPixel);
}

void DrawListBackgroundImage(Graphics* g, Image* image, int width, int height, int listRight,
                             int bottomBand) {
    if (!g || !image)
        return;
    constexpr int kCap = 15;
    const int imageHeight = int(image->GetHeight());
    // For a width of 200 and a list ending at 190 the right column is 25 wide: the 10 pixels
    // beside the list and 15 inside it.
    const int right = (width - listRight) + kCap;
    const int band = std::min(std::max(bottomBand, 0), height);
    // A picture at least as high as the client is shown unscaled: 300 rows on a client of 200 with
    // a band of 20 give source rows 0 to 179 here and 280 to 299 for the band. A picture 100 high
    // has its top 80 rows stretched over the 180.
    DrawImageColumns(g, image, width, right, 0, height - band, 0,
                     std::min(imageHeight, height) - band);
    if (band > 0)
        DrawImageColumns(g, image, width, right, height - band, band, imageHeight - band, band);
}
