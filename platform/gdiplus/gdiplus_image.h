// Raster images: images decoded from PNG, BMP, JPEG and GIF files (the first frame of an
// animation), bitmaps made in memory, direct pixel access, and the colour adjustments applied
// when an image is drawn. Pixels are kept premultiplied, 32 bits per pixel, as the screen
// surfaces want them; the straight ARGB of the pixel functions is converted on the way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdiplus/gdiplus_types.h"
#include "platform/win32/windef.h"

typedef struct _cairo_surface cairo_surface_t;

namespace Gdiplus {

class Graphics;

struct BitmapData {
    UINT Width = 0;
    UINT Height = 0;
    INT Stride = 0;
    Gdiplus::PixelFormat PixelFormat = 0;
    void* Scan0 = nullptr;
    UINT_PTR Reserved = 0;
};

struct ColorMatrix {
    REAL m[5][5];
};

struct PropertyItem {
    PROPID id;
    ULONG length;  // bytes at value
    WORD type;
    VOID* value;
};

// Frame dimensions of multi-frame images: time (animations) and page.
extern const GUID FrameDimensionTime;
extern const GUID FrameDimensionPage;

class Image {
public:
    // Decodes the file (a Windows path on the machine's disk); GetLastStatus tells whether it
    // worked.
    explicit Image(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
    static Image* FromFile(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
    virtual ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    virtual Image* Clone() const;
    UINT GetWidth() const;
    UINT GetHeight() const;
    // Whether the image holds the display's pixels rather than the program's (a bitmap made for
    // a graphics on a scaled display): its pixels cannot be locked or read one by one.
    bool AtDisplayResolution() const;
    ImageType GetType() const { return surface_ ? ImageTypeBitmap : ImageTypeUnknown; }
    PixelFormat GetPixelFormat() const { return format_; }
    Status GetLastStatus() const {
        const Status s = lastStatus_;
        lastStatus_ = Ok;
        return s;
    }

    // Animated GIFs have one frame per image of the file along the time dimension; the active
    // frame is what is drawn (the first one after loading). Frame delays (1/100 s, LONG each)
    // and the loop count (SHORT) are the image's properties.
    UINT GetFrameDimensionsCount() const { return 1; }
    Status GetFrameDimensionsList(GUID* ids, UINT count) const;
    UINT GetFrameCount(const GUID* dimension) const;
    Status SelectActiveFrame(const GUID* dimension, UINT index);
    UINT GetPropertyItemSize(PROPID id) const;
    Status GetPropertyItem(PROPID id, UINT size, PropertyItem* buffer) const;

    // The pixels underneath (premultiplied ARGB32), or null for an image that failed to load.
    cairo_surface_t* Surface() const { return surface_; }

    // For a program the window layer scales (see device_scale.h): the same picture drawn anew
    // for a display of `scale` times as many pixels each way, from a file that holds the
    // picture's size times the scale (rounded up). Drawn on a scaled target the image shows that
    // rendition rather than enlarging its own pixels; its size, its pixels (read, locked,
    // cloned) and its drawing on an unscaled target stay its own. Refused with nothing changed
    // (InvalidParameter) for a scale not above 1 or above 8, an image without pixels or with
    // frames, or a file that is no picture of that size.
    Status SetDisplayRendition(const WCHAR* filename, double scale);
    // The rendition's pixels (premultiplied, one per display pixel) and its scale; null and 1
    // without one.
    cairo_surface_t* DisplayRendition() const { return rendition_; }
    double DisplayRenditionScale() const { return rendition_ ? renditionScale_ : 1.0; }
    // The program changes the picture: a rendition would no longer show it, so it is let go.
    void DropDisplayRendition();

protected:
    Image() = default;
    // Takes over a surface reference.
    void Adopt(cairo_surface_t* surface, PixelFormat format);
    void LoadFile(const WCHAR* filename);

    // Shares another image's rendition (which is never written to) when it is the whole
    // picture, or takes its part of it for the part of the picture at x, y, width, height.
    void TakeRenditionPart(const Image& from, int x, int y, int width, int height);

    cairo_surface_t* surface_ = nullptr;
    cairo_surface_t* rendition_ = nullptr;
    double renditionScale_ = 1.0;
    PixelFormat format_ = PixelFormatUndefined;
    mutable Status lastStatus_ = Ok;
    std::string hostPath_;           // for decoding further frames
    std::vector<LONG> frameDelays_;  // one per frame of an animation, 1/100 s
    SHORT loopCount_ = 0;
    UINT activeFrame_ = 0;
};

class Bitmap : public Image {
public:
    explicit Bitmap(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
    Bitmap(INT width, INT height, PixelFormat format = PixelFormat32bppARGB);
    // A bitmap compatible with the target (always 32-bit ARGB here).
    // A bitmap at the resolution of what the graphics draws on (see Image::AtDisplayResolution).
    Bitmap(INT width, INT height, Graphics* target);
    // A copy of a GDI bitmap's pixels.
    Bitmap(HBITMAP bitmap, void* palette);
    // Ours: a bitmap at the display's resolution (see device_scale.h), as one made for a
    // window's graphics is, for a picture composed ahead of drawing it on the window.
    static Bitmap* ForDisplay(INT width, INT height);
    static Bitmap* FromFile(const WCHAR* filename, BOOL useEmbeddedColorManagement = FALSE);
    static Bitmap* FromHBITMAP(HBITMAP bitmap, void* palette);

    Image* Clone() const override;
    Bitmap* Clone(const Rect& rect, PixelFormat format) const;
    Bitmap* Clone(INT x, INT y, INT width, INT height, PixelFormat format) const;

    Status GetPixel(INT x, INT y, Color* color) const;
    Status SetPixel(INT x, INT y, const Color& color);
    // Formats 32bppARGB (straight alpha), 32bppPARGB, 32bppRGB and 24bppRGB. One lock at a time.
    Status LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data);
    Status UnlockBits(BitmapData* data);
    // A new GDI bitmap of the pixels drawn over the background colour (a transparent background
    // keeps the alpha channel).
    Status GetHBITMAP(const Color& background, HBITMAP* out) const;

private:
    Bitmap() = default;
    // Holds scale times as many pixels each way (the drawing on it keeps the size).
    void UseResolution(double scale);
    struct Lock {
        Rect rect;
        UINT flags = 0;
        PixelFormat format = 0;
        uint8_t* buffer = nullptr;
        bool ownBuffer = false;
    };
    Lock* lock_ = nullptr;

public:
    ~Bitmap() override;
};

class ImageAttributes {
public:
    ImageAttributes() = default;
    ImageAttributes* Clone() const { return new ImageAttributes(*this); }
    Status SetColorMatrix(const ColorMatrix* matrix,
                          ColorMatrixFlags flags = ColorMatrixFlagsDefault,
                          ColorAdjustType type = ColorAdjustTypeDefault);
    Status ClearColorMatrix(ColorAdjustType type = ColorAdjustTypeDefault);
    Status SetWrapMode(WrapMode mode, const Color& color = Color(), BOOL clamp = FALSE);
    Status Reset(ColorAdjustType type = ColorAdjustTypeDefault);
    Status GetLastStatus() const { return Ok; }

    bool HasMatrix() const { return hasMatrix_; }
    const ColorMatrix& Matrix() const { return matrix_; }
    WrapMode GetWrapMode() const { return wrap_; }
    // The alpha factor when the matrix only scales alpha; -1 otherwise.
    double AlphaOnlyScale() const;

private:
    bool hasMatrix_ = false;
    ColorMatrix matrix_{};
    WrapMode wrap_ = WrapModeClamp;
};

}  // namespace Gdiplus

namespace plat {
// Files decoded since the process started (the image cache's tests read it).
unsigned long ImageDecodeCount();
// Largest bitmap side.
constexpr int kMaxImageSide = 16384;
// Largest image file decoded, by the memory its pixels take (4 bytes each): a full-screen skin
// background at 3840 x 2160 fits. The decoder's own buffer needs as much again while it works.
// A larger file is refused from its header, before anything is allocated.
constexpr long long kMaxDecodedImageBytes = 32ll * 1024 * 1024;
bool DecodedImageFits(int width, int height);
// A new premultiplied surface: the pixels of src (sub-rectangle x, y, w, h) through the colour
// matrix (on straight colour values, clamped).
cairo_surface_t* ApplyColorMatrix(cairo_surface_t* src, int x, int y, int w, int h,
                                  const Gdiplus::ColorMatrix& m);
}  // namespace plat
