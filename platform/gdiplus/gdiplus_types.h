// The value types of the drawing layer: status codes, colours, points, sizes and rectangles,
// and the enumerations that select drawing modes. Everything lives in namespace Gdiplus under
// the names Windows code uses.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/win32/windef.h"

namespace Gdiplus {

using REAL = float;
using ARGB = DWORD;
using PixelFormat = INT;
using GraphicsState = UINT;
using GraphicsContainer = UINT;
using PROPID = ULONG;

// Ok is zero, so any nonzero value is a failure. The numbers match those of Windows GDI+, so codes
// that are compared or logged as integers keep their meaning.
enum Status {
    Ok = 0,
    GenericError = 1,
    InvalidParameter = 2,
    OutOfMemory = 3,
    ObjectBusy = 4,
    InsufficientBuffer = 5,
    NotImplemented = 6,
    Win32Error = 7,
    WrongState = 8,
    Aborted = 9,
    FileNotFound = 10,
    ValueOverflow = 11,
    AccessDenied = 12,
    UnknownImageFormat = 13,
    FontFamilyNotFound = 14,
    FontStyleNotFound = 15,
    NotTrueTypeFont = 16,
    UnsupportedGdiplusVersion = 17,
    GdiplusNotInitialized = 18,
    PropertyNotFound = 19,
    PropertyNotSupported = 20,
};

enum Unit {
    UnitWorld = 0,
    UnitDisplay = 1,
    UnitPixel = 2,
    UnitPoint = 3,
    UnitInch = 4,
    UnitDocument = 5,
    UnitMillimeter = 6,
};

// Bit flags: bold and italic together make 3, and bold with underline is 5. Test single bits with
// & rather than comparing whole values.
enum FontStyle {
    FontStyleRegular = 0,
    FontStyleBold = 1,
    FontStyleItalic = 2,
    FontStyleBoldItalic = 3,
    FontStyleUnderline = 4,
    FontStyleStrikeout = 8,
};

// The plain anti-alias mode and its 8x4 form share the value 4, so a switch cannot have a case for
// both.
enum SmoothingMode {
    SmoothingModeInvalid = -1,
    SmoothingModeDefault = 0,
    SmoothingModeHighSpeed = 1,
    SmoothingModeHighQuality = 2,
    SmoothingModeNone = 3,
    SmoothingModeAntiAlias = 4,
    SmoothingModeAntiAlias8x4 = 4,
    SmoothingModeAntiAlias8x8 = 5,
};

enum InterpolationMode {
    InterpolationModeInvalid = -1,
    InterpolationModeDefault = 0,
    InterpolationModeLowQuality = 1,
    InterpolationModeHighQuality = 2,
    InterpolationModeBilinear = 3,
    InterpolationModeBicubic = 4,
    InterpolationModeNearestNeighbor = 5,
    InterpolationModeHighQualityBilinear = 6,
    InterpolationModeHighQualityBicubic = 7,
};

enum TextRenderingHint {
    TextRenderingHintSystemDefault = 0,
    TextRenderingHintSingleBitPerPixelGridFit = 1,
    TextRenderingHintSingleBitPerPixel = 2,
    TextRenderingHintAntiAliasGridFit = 3,
    TextRenderingHintAntiAlias = 4,
    TextRenderingHintClearTypeGridFit = 5,
};

// SourceOver blends by the source's alpha; SourceCopy replaces the destination, alpha included.
enum CompositingMode {
    CompositingModeSourceOver = 0,
    CompositingModeSourceCopy = 1,
};

enum CompositingQuality {
    CompositingQualityDefault = 0,
    CompositingQualityHighSpeed = 1,
    CompositingQualityHighQuality = 2,
    CompositingQualityGammaCorrected = 3,
    CompositingQualityAssumeLinear = 4,
};

enum PixelOffsetMode {
    PixelOffsetModeDefault = 0,
    PixelOffsetModeHighSpeed = 1,
    PixelOffsetModeHighQuality = 2,
    PixelOffsetModeNone = 3,
    PixelOffsetModeHalf = 4,
};

// Prepend applies the new transform before the existing one, append after it. With an existing
// scale of 2 and a new shift of 10, x = 1 becomes (1 + 10) * 2 = 22 when prepended and 1 * 2 + 10
// = 12 when appended.
enum MatrixOrder {
    MatrixOrderPrepend = 0,
    MatrixOrderAppend = 1,
};

// Exclude keeps the existing area minus the new one; Complement is the reverse, the new area minus
// the existing one.
enum CombineMode {
    CombineModeReplace = 0,
    CombineModeIntersect = 1,
    CombineModeUnion = 2,
    CombineModeXor = 3,
    CombineModeExclude = 4,
    CombineModeComplement = 5,
};

// Alternate fills by the even-odd rule, winding by the nonzero rule. Two nested squares drawn in
// the same direction leave a hole with the first and are solid with the second.
enum FillMode {
    FillModeAlternate = 0,
    FillModeWinding = 1,
};

// The first four values work as two bits, 1 for flipping in x and 2 for flipping in y. Clamp
// stands apart and does not repeat the image.
enum WrapMode {
    WrapModeTile = 0,
    WrapModeTileFlipX = 1,
    WrapModeTileFlipY = 2,
    WrapModeTileFlipXY = 3,
    WrapModeClamp = 4,
};

enum LinearGradientMode {
    LinearGradientModeHorizontal = 0,
    LinearGradientModeVertical = 1,
    LinearGradientModeForwardDiagonal = 2,
    LinearGradientModeBackwardDiagonal = 3,
};

// Used for both directions: in the text layout, near is left or top and far is right or bottom.
enum StringAlignment {
    StringAlignmentNear = 0,
    StringAlignmentCenter = 1,
    StringAlignmentFar = 2,
};

// The layout code acts on the three ellipsis values; the others do not change how it sets up the
// text.
enum StringTrimming {
    StringTrimmingNone = 0,
    StringTrimmingCharacter = 1,
    StringTrimmingWord = 2,
    StringTrimmingEllipsisCharacter = 3,
    StringTrimmingEllipsisWord = 4,
    StringTrimmingEllipsisPath = 5,
};

// Bits that can be combined. The text layout tests NoWrap and MeasureTrailingSpaces.
enum StringFormatFlags {
    StringFormatFlagsDirectionRightToLeft = 0x0001,
    StringFormatFlagsDirectionVertical = 0x0002,
    StringFormatFlagsNoFitBlackBox = 0x0004,
    StringFormatFlagsDisplayFormatControl = 0x0020,
    StringFormatFlagsNoFontFallback = 0x0400,
    StringFormatFlagsMeasureTrailingSpaces = 0x0800,
    StringFormatFlagsNoWrap = 0x1000,
    StringFormatFlagsLineLimit = 0x2000,
    StringFormatFlagsNoClip = 0x4000,
};

// Anything but None makes the text layout strip the ampersand markers.
enum HotkeyPrefix {
    HotkeyPrefixNone = 0,
    HotkeyPrefixShow = 1,
    HotkeyPrefixHide = 2,
};

enum DashStyle {
    DashStyleSolid = 0,
    DashStyleDash = 1,
    DashStyleDot = 2,
    DashStyleDashDot = 3,
    DashStyleDashDotDot = 4,
};

enum LineCap {
    LineCapFlat = 0,
    LineCapSquare = 1,
    LineCapRound = 2,
};

enum LineJoin {
    LineJoinMiter = 0,
    LineJoinBevel = 1,
    LineJoinRound = 2,
};

enum ColorAdjustType {
    ColorAdjustTypeDefault = 0,
    ColorAdjustTypeBitmap = 1,
    ColorAdjustTypeBrush = 2,
    ColorAdjustTypePen = 3,
    ColorAdjustTypeText = 4,
};

enum ColorMatrixFlags {
    ColorMatrixFlagsDefault = 0,
    ColorMatrixFlagsSkipGrays = 1,
    ColorMatrixFlagsAltGray = 2,
};

enum ImageType {
    ImageTypeUnknown = 0,
    ImageTypeBitmap = 1,
    ImageTypeMetafile = 2,
};

// Bits: read and write access together is 3.
enum ImageLockMode {
    ImageLockModeRead = 1,
    ImageLockModeWrite = 2,
    ImageLockModeUserInputBuf = 4,
};

// A type byte holds the kind in its low three bits and flags above them. A line point that closes
// its figure is 0x81, so mask with 7 before comparing kinds. Bézier points come in threes, two
// controls and an end, and start from the point before them.
enum PathPointType {
    PathPointTypeStart = 0,
    PathPointTypeLine = 1,
    PathPointTypeBezier = 3,
    PathPointTypePathTypeMask = 7,
    PathPointTypeCloseSubpath = 0x80,
};

// Pixel formats: index in the low byte, bits per pixel in the second byte, kind flags above.
constexpr PixelFormat PixelFormatIndexed = 0x00010000;
constexpr PixelFormat PixelFormatGDI = 0x00020000;
constexpr PixelFormat PixelFormatAlpha = 0x00040000;
// Marks colour channels that are already multiplied by alpha.
constexpr PixelFormat PixelFormatPAlpha = 0x00080000;
constexpr PixelFormat PixelFormatCanonical = 0x00200000;
// Undefined and DontCare are both zero and cannot be told apart.
constexpr PixelFormat PixelFormatUndefined = 0;
constexpr PixelFormat PixelFormatDontCare = 0;
// Works out to 0x21808; shifting right by 8 and masking with 0xFF gives back the 24 bits per
// pixel.
constexpr PixelFormat PixelFormat24bppRGB = 8 | (24 << 8) | PixelFormatGDI;
constexpr PixelFormat PixelFormat32bppRGB = 9 | (32 << 8) | PixelFormatGDI;
// Works out to 0x26200A. It differs from the premultiplied format below in index and flags, so
// compare the whole value, not just the depth.
constexpr PixelFormat PixelFormat32bppARGB =
    10 | (32 << 8) | PixelFormatAlpha | PixelFormatGDI | PixelFormatCanonical;
constexpr PixelFormat PixelFormat32bppPARGB =
    11 | (32 << 8) | PixelFormatAlpha | PixelFormatPAlpha | PixelFormatGDI;

// Property tags of animated images.
constexpr PROPID PropertyTagFrameDelay = 0x5100;
// In GIF images a loop count of zero means repeating without end.
constexpr PROPID PropertyTagLoopCount = 0x5101;
// Type codes for property values: a short is 16 bits wide, a long 32.
constexpr WORD PropertyTagTypeShort = 3;
constexpr WORD PropertyTagTypeLong = 4;

// The channels are widened before shifting, because a BYTE would be promoted to signed int and 255
// << 24 does not fit there. MakeARGB(255, 0, 128, 0) gives 0xFF008000.
inline ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b) {
    return (ARGB(a) << 24) | (ARGB(r) << 16) | (ARGB(g) << 8) | ARGB(b);
}

// A colour packed into one 32-bit value with alpha in the top byte, then red, green and blue.
class Color {
public:
    Color() : argb_(0xFF000000) {}
    // Takes the alpha from the top byte, so a plain 0xFF0000 is fully transparent red; opaque red
    // is 0xFFFF0000.
    Color(ARGB argb) : argb_(argb) {}  // NOLINT: implicit as in Windows code
    Color(BYTE r, BYTE g, BYTE b) : argb_(MakeARGB(255, r, g, b)) {}
    Color(BYTE a, BYTE r, BYTE g, BYTE b) : argb_(MakeARGB(a, r, g, b)) {}

    BYTE GetA() const { return BYTE(argb_ >> 24); }
    // The cast to BYTE drops the channels above the wanted one.
    BYTE GetR() const { return BYTE(argb_ >> 16); }
    BYTE GetG() const { return BYTE(argb_ >> 8); }
    BYTE GetB() const { return BYTE(argb_); }
    BYTE GetAlpha() const { return GetA(); }
    BYTE GetRed() const { return GetR(); }
    BYTE GetGreen() const { return GetG(); }
    BYTE GetBlue() const { return GetB(); }
    ARGB GetValue() const { return argb_; }
    void SetValue(ARGB argb) { argb_ = argb; }
    // COLORREF keeps red in the low byte and has no alpha: 0xFFFF0000 becomes 0x000000FF.
    COLORREF ToCOLORREF() const { return RGB(GetR(), GetG(), GetB()); }
    // The result is opaque, so going through COLORREF and back loses any transparency.
    void SetFromCOLORREF(COLORREF rgb) {
        argb_ = MakeARGB(255, GetRValue(rgb), GetGValue(rgb), GetBValue(rgb));
    }
    // The qualified name is needed; without it the function would call itself.
    static ARGB MakeARGB(BYTE a, BYTE r, BYTE g, BYTE b) { return Gdiplus::MakeARGB(a, r, g, b); }

    enum : ARGB {
        // White with zero alpha, so it differs from a colour value of 0 although both are
        // invisible when blended.
        Transparent = 0x00FFFFFF,
        Black = 0xFF000000,
        White = 0xFFFFFFFF,
        Red = 0xFFFF0000,
        Green = 0xFF008000,
        Blue = 0xFF0000FF,
        Yellow = 0xFFFFFF00,
        Gray = 0xFF808080,
        LightGray = 0xFFD3D3D3,
        Silver = 0xFFC0C0C0,
    };

private:
    ARGB argb_;
};

struct Point {
    INT X = 0;
    INT Y = 0;
    Point() = default;
    Point(INT x, INT y) : X(x), Y(y) {}
};

struct PointF {
    REAL X = 0;
    REAL Y = 0;
    PointF() = default;
    PointF(REAL x, REAL y) : X(x), Y(y) {}
};

struct Size {
    INT Width = 0;
    INT Height = 0;
    Size() = default;
    Size(INT w, INT h) : Width(w), Height(h) {}
};

struct SizeF {
    REAL Width = 0;
    REAL Height = 0;
    SizeF() = default;
    SizeF(REAL w, REAL h) : Width(w), Height(h) {}
};

struct Rect {
    INT X = 0;
    INT Y = 0;
    INT Width = 0;
    INT Height = 0;
    Rect() = default;
    Rect(INT x, INT y, INT w, INT h) : X(x), Y(y), Width(w), Height(h) {}
    INT GetLeft() const { return X; }
    INT GetTop() const { return Y; }
    INT GetRight() const { return X + Width; }
    // The bottom and right edges are exclusive: a rectangle with Y 0 and Height 10 covers rows 0
    // to 9.
    INT GetBottom() const { return Y + Height; }
    // Negative sizes count as empty too, which matters after Inflate with negative amounts.
    bool IsEmptyArea() const { return Width <= 0 || Height <= 0; }
    bool Contains(INT x, INT y) const {
        return x >= X && x < X + Width && y >= Y && y < Y + Height;
    }
    void Offset(INT dx, INT dy) { X += dx, Y += dy; }
    // Moves every edge outwards, so the size grows by twice the amount: (10,10,20,20) inflated by
    // 5 is (5,5,30,30). Negative amounts shrink it, without stopping at zero.
    void Inflate(INT dx, INT dy) { X -= dx, Y -= dy, Width += 2 * dx, Height += 2 * dy; }
};

struct RectF {
    REAL X = 0;
    REAL Y = 0;
    REAL Width = 0;
    REAL Height = 0;
    RectF() = default;
    RectF(REAL x, REAL y, REAL w, REAL h) : X(x), Y(y), Width(w), Height(h) {}
    REAL GetLeft() const { return X; }
    REAL GetTop() const { return Y; }
    REAL GetRight() const { return X + Width; }
    REAL GetBottom() const { return Y + Height; }
    bool IsEmptyArea() const { return Width <= 0 || Height <= 0; }
    // Left and top edges belong to the rectangle, right and bottom do not, so adjoining rectangles
    // do not both claim a point on their shared edge.
    bool Contains(REAL x, REAL y) const {
        return x >= X && x < X + Width && y >= Y && y < Y + Height;
    }
    void Offset(REAL dx, REAL dy) { X += dx, Y += dy; }
    void Inflate(REAL dx, REAL dy) { X -= dx, Y -= dy, Width += 2 * dx, Height += 2 * dy; }
};

// A float holds integers exactly up to 16777216; larger coordinates may be rounded.
inline RectF ToRectF(const Rect& r) {
    return RectF(REAL(r.X), REAL(r.Y), REAL(r.Width), REAL(r.Height));
}

struct GdiplusStartupInput {
    // The defaults let callers pass a default-constructed input without filling in any field.
    UINT32 GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
    void* NotificationHook = nullptr;
    void* NotificationUnhook = nullptr;
};

// Nothing needs setting up underneath; the calls keep the order Windows code relies on (images
// are loaded between startup and shutdown) observable for tests through IsGdiplusStarted.
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                      GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus

namespace plat {
bool IsGdiplusStarted();
}
