/*
 * Decodes picture files into premultiplied 32-bit cairo surfaces and implements copying, pixel
 * access, GIF frames and colour matrices on them. A load runs through DecodeFile, which checks the
 * size before making pixels, then through the PNG row reader or gdk-pixbuf, and ends in Adopt,
 * which gives the image its surface. Straight colours are converted by Premultiply and
 * Unpremultiply on the way in and out. An image may also carry a sharper rendition for scaled
 * displays, which is dropped when SetPixel or UnlockBits changes the picture. Direct access to
 * surface memory needs a flush before it and a dirty mark after writing.
 */
#include "platform/gdiplus/gdiplus_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>

#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/gdiplus_graphics.h"
#include "platform/win32/windows_path.h"

namespace plat {

namespace {
// Counts pictures that DecodeFile decoded successfully, by either decoder. Frames stepped through
// in SelectActiveFrame are not counted. Atomic, so decodes on several threads do not lose counts.
std::atomic<unsigned long> g_decodes{0};
}

unsigned long ImageDecodeCount() {
    return g_decodes.load();
}

// Limits each side and also the total at four bytes per pixel. A header value too large for int
// arrives here negative and is refused by the first test.
bool DecodedImageFits(int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide)
        return false;
    // The 4ll makes the product 64-bit: 40000 by 40000 needs 6400000000 bytes, which would
    // overflow an int.
    return 4ll * width * height <= kMaxDecodedImageBytes;
}

// Turns a stored premultiplied pixel into straight ARGB. Alpha 0 gives 0, because the colour is
// already lost and the division would be by zero.
Gdiplus::ARGB Unpremultiply(uint32_t p) {
    const uint32_t a = p >> 24;
    if (a == 0)
        return 0;
    if (a == 255)
        return p;
    // Adding a / 2 rounds to nearest: c = 64 at a = 128 gives (16320 + 64) / 128 = 128. The cap at
    // 255 catches a colour larger than its alpha, which would otherwise spill into the next
    // channel.
    auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}

// The inverse of Unpremultiply, but only nearly so at low alpha. Channel 128 at alpha 128 becomes
// 64 and comes back as 128, while 200 at alpha 1 becomes 1 and comes back as 255.
uint32_t Premultiply(Gdiplus::ARGB s) {
    const uint32_t a = s >> 24;
    if (a == 255)
        return s;
    if (a == 0)
        return 0;
    auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (pre((s >> 16) & 0xFF) << 16) | (pre((s >> 8) & 0xFF) << 8) | pre(s & 0xFF);
}

namespace {

// Kept inside a function so that it is initialised on first use and can be read even while other
// globals are still being constructed.
std::atomic<double>& Scale() {
    static std::atomic<double> scale{1.0};
    return scale;
}

}  // namespace

// NaN fails the comparison and is ignored as well, leaving the former scale in force. Surfaces
// made earlier keep the scale they were given, since each carries its own.
void SetDeviceScale(double scale) {
    // A scale below one or absurdly large is no display's: such a setting is ignored.
    if (scale >= 1.0 && scale <= 8.0)
        Scale().store(scale);
}

double DeviceScale() {
    return Scale().load();
}

// Rounds up so that a partly covered last pixel has room: 101 at scale 1.5 is 151.5 and gives 152.
// The small subtraction absorbs floating-point error: 100 * 1.1 comes out slightly above 110 and
// would otherwise become 111. Negative lengths count as 0.
int DeviceLength(int logical, double scale) {
    return int(std::ceil(std::max(0, logical) * scale - 1e-9));
}

// The surface has more pixels than asked for, but its device scale lets callers go on drawing in
// logical units. The scale is read once, so the size and the device scale agree even if
// SetDeviceScale runs in between.
cairo_surface_t* NewDeviceSurface(int width, int height) {
    const double scale = DeviceScale();
    if (scale == 1.0)
        return NewImageSurface(width, height);
    cairo_surface_t* s = NewImageSurface(DeviceLength(width, scale), DeviceLength(height, scale));
    cairo_surface_set_device_scale(s, scale, scale);
    return s;
}

// Returns 1 for a null surface. Reading x alone is enough because the surfaces scaled here get the
// same factor both ways.
double ScaleOfSurface(cairo_surface_t* surface) {
    double x = 1, y = 1;
    if (surface)
        cairo_surface_get_device_scale(surface, &x, &y);
    return x;
}

// Cairo reports failure through an error surface, not through null, so callers that need to know
// ask cairo_surface_status, as Adopt and ReadPngRows do. The caller owns the result.
cairo_surface_t* NewImageSurface(int width, int height) {
    cairo_surface_t* s =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(0, width), std::max(0, height));
    // A new surface counts as known-clear, and cairo would then skip reading it as a source;
    // its memory is written directly too (DIB sections, LockBits), so it must always be read.
    cairo_surface_mark_dirty(s);
    return s;
}

// Returns a new surface holding only the requested part, with the matrix applied; the source is
// left alone and the caller destroys the result.
cairo_surface_t* ApplyColorMatrix(cairo_surface_t* src, int x, int y, int w, int h,
                                  const Gdiplus::ColorMatrix& m) {
    cairo_surface_flush(src);
    const int sw = cairo_image_surface_get_width(src), sh = cairo_image_surface_get_height(src);
    // The corner is clamped first because the room left for the size depends on it: in a source
    // 100 wide, x = 90 with w = 20 leaves w = 10. It also keeps sw - x and sh - y from going
    // negative, which std::clamp needs for a valid range.
    x = std::clamp(x, 0, sw), y = std::clamp(y, 0, sh);
    w = std::clamp(w, 0, sw - x), h = std::clamp(h, 0, sh - y);
    cairo_surface_t* out = NewImageSurface(w, h);
    const uint8_t* sdata = cairo_image_surface_get_data(src);
    const int sstride = cairo_image_surface_get_stride(src);
    uint8_t* odata = cairo_image_surface_get_data(out);
    const int ostride = cairo_image_surface_get_stride(out);
    for (int row = 0; row < h; ++row) {
        const uint32_t* s = reinterpret_cast<const uint32_t*>(sdata + (y + row) * sstride) + x;
        uint32_t* o = reinterpret_cast<uint32_t*>(odata + row * ostride);
        for (int col = 0; col < w; ++col) {
            // The matrix is defined on straight colours, so each pixel is unpremultiplied first
            // and premultiplied again after. The inputs stand in the matrix's row order: red,
            // green, blue, alpha.
            const Gdiplus::ARGB c = Unpremultiply(s[col]);
            const double in[4] = {((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                  (c & 0xFF) / 255.0, (c >> 24) / 255.0};
            uint32_t ch[4];
            for (int k = 0; k < 4; ++k) {
                // Row 4 holds the constant added to each channel. With an identity matrix and
                // m[4][0] = 0.2, a red of 102 (0.4) becomes 0.6, stored as 153. Sums outside 0 to
                // 1 are clamped, not wrapped.
                double v = m.m[4][k];
                for (int j = 0; j < 4; ++j)
                    v += in[j] * m.m[j][k];
                ch[k] = uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
            }
            o[col] = Premultiply((ch[3] << 24) | (ch[0] << 16) | (ch[1] << 8) | ch[2]);
        }
    }
    cairo_surface_mark_dirty(out);
    return out;
}

}  // namespace plat

namespace Gdiplus {

namespace {

// Decodes a file into a new premultiplied surface; the status says why not.
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf);

// libpng requires that an error handler does not return. This one jumps back to the setjmp in
// ReadPngRows, where everything is released, and drops the message.
[[noreturn]] void PngFailed(png_structp png, png_const_charp) {
    longjmp(png_jmpbuf(png), 1);
}

// Warnings are swallowed and decoding goes on; without a handler of its own libpng would print
// them to stderr.
void PngWarned(png_structp, png_const_charp) {}

// Rows of a PNG file read straight into the surface, with the same conversions the general
// decoder makes (palettes, grey, transparency colours and low depths to 8-bit RGB or RGBA, 16
// bits to 8, no gamma): the picture is the same, without the decoder's own buffer to make,
// clear and convert. Only the plain (not interlaced) files a skin has; null for the rest, and
// for a file that turns out broken, which the general decoder then reads (and refuses) as before.
// Nothing here may need its destructor run: an error of the file's data jumps out of it.
cairo_surface_t* ReadPngRows(FILE* file, bool* alpha) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFailed, PngWarned);
    if (png == nullptr)
        return nullptr;
    png_infop info = png_create_info_struct(png);
    // Volatile because it is assigned after setjmp: a plain local changed in between has no
    // defined value after longjmp, and the cleanup below could then miss the surface or destroy a
    // wrong pointer.
    cairo_surface_t* volatile surface = nullptr;
    // When info is null the setjmp is skipped and the same cleanup runs at once. Otherwise setjmp
    // returns 0 the first time and 1 after any later jump.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        if (surface != nullptr)
            cairo_surface_destroy(surface);
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return nullptr;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    // Refusals use the same jump as libpng's own errors, so there is one place that cleans up.
    if (interlace != PNG_INTERLACE_NONE || !plat::DecodedImageFits(int(width), int(height)))
        longjmp(png_jmpbuf(png), 1);
    // Expansion turns palette entries into RGB, low-depth grey into 8 bits (a 1-bit value of 1
    // becomes 255) and a tRNS chunk into an alpha channel.
    if ((colour == PNG_COLOR_TYPE_PALETTE && depth <= 8) ||
        (colour == PNG_COLOR_TYPE_GRAY && depth < 8) || png_get_valid(png, info, PNG_INFO_tRNS) ||
        depth < 8)
        png_set_expand(png);
    if (depth == 16)
        png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    // Blue, green, red, alpha in memory: the surface's 32-bit pixels on this machine.
    png_set_bgr(png);
    // Rows without alpha get an opaque fourth byte; rows that have alpha keep theirs. Either way a
    // pixel takes four bytes.
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Has to come after the last transformation is requested and before the questions below, which
    // then describe the converted rows rather than those in the file.
    png_read_update_info(png, info);
    const int channels = png_get_channels(png, info);
    // Rows are written straight into surface memory, so a row of any other size must be refused
    // before the first one is read.
    if (png_get_bit_depth(png, info) != 8 || channels != 4 ||
        png_get_rowbytes(png, info) != size_t(width) * 4)
        longjmp(png_jmpbuf(png), 1);
    *alpha = (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) != 0;
    surface = plat::NewImageSurface(int(width), int(height));
    // An error surface has no pixel memory to write into, so this comes before asking for its
    // data.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        longjmp(png_jmpbuf(png), 1);
    uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (png_uint_32 y = 0; y < height; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * size_t(stride));
        // The row lands in the surface as straight colours and is premultiplied in place
        // afterwards. Without alpha that step is skipped, as opaque pixels are the same in both
        // forms.
        png_read_row(png, reinterpret_cast<png_bytep>(row), nullptr);
        if (*alpha)
            for (png_uint_32 x = 0; x < width; ++x)
                row[x] = plat::Premultiply(row[x]);
    }
    // Reads the rest of the file after the last row. An error here still jumps, and the finished
    // surface is then destroyed with the rest.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    cairo_surface_mark_dirty(surface);
    return surface;
}

cairo_surface_t* DecodePng(const std::string& host, bool* alpha) {
    // The bytes blue 1, green 2, red 3, alpha 255 read as 0xFF030201 only on a little-endian
    // machine, which is the pixel layout cairo expects.
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
        return nullptr;
    FILE* file = fopen(host.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    // Errors jump no further than ReadPngRows, which then returns normally, so the file is closed
    // on both outcomes.
    cairo_surface_t* surface = ReadPngRows(file, alpha);
    fclose(file);
    return surface;
}

// The size a PNG file's header gives, read from its first bytes: the decoder's own look at a
// file's size makes and clears a whole picture's pixels before it answers. False for a file
// that is no PNG.
bool PngSize(const std::string& host, int* width, int* height) {
    // Eight signature bytes, the length and name of the first chunk (four each), then width and
    // height (four each).
    unsigned char head[24];
    FILE* f = fopen(host.c_str(), "rb");
    if (!f)
        return false;
    const bool read = fread(head, 1, sizeof head, f) == sizeof head;
    fclose(f);
    // Covers the signature and also the chunk header, since a PNG must begin with an IHDR chunk of
    // 13 bytes. The width is then certain to be at offset 16 and the height at 20.
    static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                                               0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    if (!read || std::memcmp(head, kSignature, sizeof kSignature) != 0)
        return false;
    // PNG numbers are big-endian: the bytes 0, 0, 1, 0 give 256.
    auto big = [&](int at) {
        return (uint32_t(head[at]) << 24) | (uint32_t(head[at + 1]) << 16) |
               (uint32_t(head[at + 2]) << 8) | head[at + 3];
    };
    const uint32_t w = big(16), h = big(20);
    if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu)
        return false;
    *width = int(w);
    *height = int(h);
    return true;
}

// Returns a surface the caller owns, or null with the reason in status. The host path is handed
// back through hostOut, because LoadFile keeps it for reading GIF frames later.
cairo_surface_t* DecodeFile(const WCHAR* filename, Status* status, PixelFormat* format,
                            std::string* hostOut) {
    std::string& host = *hostOut;
    if (!filename || !*filename || !plat::HostPathOf(filename, &host)) {
        *status = InvalidParameter;
        return nullptr;
    }
    int width = 0, height = 0;
    const bool png = PngSize(host, &width, &height);
    // Nothing recognised the file, so its existence decides between an unknown format and a
    // missing file.
    if (!png && !gdk_pixbuf_get_file_info(host.c_str(), &width, &height)) {
        *status = g_file_test(host.c_str(), G_FILE_TEST_EXISTS) ? UnknownImageFormat : FileNotFound;
        return nullptr;
    }
    // A huge or lying header must not make us allocate gigabytes.
    if (!plat::DecodedImageFits(width, height)) {
        *status = OutOfMemory;
        return nullptr;
    }
    bool alpha = false;
    // A null result is no error yet: an interlaced or broken PNG goes on to gdk-pixbuf below, and
    // alpha is then taken from the pixbuf instead.
    if (cairo_surface_t* rows = png ? DecodePng(host, &alpha) : nullptr) {
        ++plat::g_decodes;
        *format = alpha ? PixelFormat32bppARGB : PixelFormat24bppRGB;
        *status = Ok;
        return rows;
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(host.c_str(), &error);
    if (!pixbuf) {
        if (error)
            g_error_free(error);
        *status = UnknownImageFormat;
        return nullptr;
    }
    ++plat::g_decodes;
    *format = gdk_pixbuf_get_has_alpha(pixbuf) ? PixelFormat32bppARGB : PixelFormat24bppRGB;
    // The pixels are copied before the pixbuf is released, since they belong to it.
    cairo_surface_t* surface = SurfaceFromPixbuf(pixbuf);
    g_object_unref(pixbuf);
    *status = Ok;
    return surface;
}

// Copies the pixbuf's bytes, which are in red, green, blue order with straight alpha, into a new
// surface. The pixbuf stays the caller's to release.
cairo_surface_t* SurfaceFromPixbuf(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int pstride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pdata = gdk_pixbuf_read_pixels(pixbuf);
    cairo_surface_t* surface = plat::NewImageSurface(width, height);
    uint8_t* sdata = cairo_image_surface_get_data(surface);
    const int sstride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        // Rows are found by the rowstride, as a pixbuf may pad them beyond width times channels.
        const guchar* p = pdata + size_t(y) * pstride;
        uint32_t* s = reinterpret_cast<uint32_t*>(sdata + size_t(y) * sstride);
        for (int x = 0; x < width; ++x, p += channels) {
            // Without alpha there may be only three bytes per pixel, and p[3] would then be the
            // next pixel's red or lie past the last row.
            const uint32_t a = alpha ? p[3] : 255;
            s[x] = plat::Premultiply((a << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) |
                                     p[2]);
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

// The frames of a GIF file: one delay (1/100 s) per image block, and the loop count of the
// application extension. False for a file that is no GIF. Only the block structure is read.
bool ReadGifFrames(const std::string& host, std::vector<LONG>* delays, SHORT* loops) {
    FILE* f = fopen(host.c_str(), "rb");
    if (!f)
        return false;
    std::vector<uint8_t> b;
    uint8_t chunk[4096];
    size_t n;
    // Any other picture is told from its first bytes, and is not read again to the end.
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0 && b.size() < (64u << 20) &&
           (!b.empty() || (n >= 3 && chunk[0] == 'G' && chunk[1] == 'I' && chunk[2] == 'F')))
        b.insert(b.end(), chunk, chunk + n);
    fclose(f);
    if (b.size() < 13 || b[0] != 'G' || b[1] != 'I' || b[2] != 'F')
        return false;
    // The first block follows the 6-byte signature and the 7-byte screen descriptor.
    size_t at = 13;
    // A global colour table comes first if the top bit is set. Its size is three bytes times a
    // power of two: low bits of 7 give 3 << 8 = 768 bytes.
    if (b[10] & 0x80)
        at += 3u << ((b[10] & 7) + 1);
    // Sub-blocks are a length byte followed by that many bytes, ended by a length of 0. For 4, a,
    // b, c, d, 0 the loop moves on by 5 and the last step passes the zero. In a truncated file the
    // position ends beyond the data, which stops the outer loop.
    auto skipSubBlocks = [&]() {
        while (at < b.size() && b[at] != 0)
            at += size_t(b[at]) + 1;
        ++at;
    };
    // A delay stands in a control extension ahead of its image, so it waits here until the image
    // block arrives. It is then reset, and an image without such an extension gets 0.
    LONG pendingDelay = 0;
    while (at < b.size()) {
        const uint8_t kind = b[at++];
        if (kind == 0x3B)
            break;
        if (kind == 0x21 && at < b.size()) {
            const uint8_t label = b[at++];
            // Here b[at] is the sub-block's length, followed by a flags byte and the delay, low
            // byte first: 10, 0 means 10 hundredths of a second.
            if (label == 0xF9 && at + 4 < b.size() && b[at] >= 4)
                pendingDelay = LONG(b[at + 2] | (b[at + 3] << 8));
            // The name's length and its 11 letters take 12 bytes. The next sub-block has its
            // length at offset 12, and the loop count, low byte first, at 14 and 15.
            if (label == 0xFF && at + 15 < b.size() && b[at] == 11 &&
                std::memcmp(&b[at + 1], "NETSCAPE2.0", 11) == 0 && b[at + 12] >= 3)
                *loops = SHORT(b[at + 14] | (b[at + 15] << 8));
            // The position still points at the first length byte, because the fields above were
            // read without moving it. Unknown extensions are passed over in the same way.
            skipSubBlocks();
        } else if (kind == 0x2C && at + 9 <= b.size()) {
            // Position and size take eight bytes of the image descriptor, and the flags are the
            // ninth. A local colour table may follow, sized like the global one.
            const uint8_t flags = b[at + 8];
            at += 9;
            if (flags & 0x80)
                at += 3u << ((flags & 7) + 1);
            ++at;  // code size
            skipSubBlocks();
            delays->push_back(pendingDelay);
            pendingDelay = 0;
        } else {
            // An unknown block has no known length, so the walk ends here and keeps the frames
            // found so far.
            break;
        }
    }
    return !delays->empty();
}

// Makes no checks: the caller flushes the surface, keeps x and y inside it and marks it dirty
// after writing. Coordinates are the surface's own pixels, which equal program pixels only at a
// device scale of 1.
uint32_t* PixelAt(cairo_surface_t* s, int x, int y) {
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                       size_t(y) * cairo_image_surface_get_stride(s)) +
           x;
}

// The negative offset brings (x, y) of the source to (0, 0) of the copy. The SOURCE operator
// stores the pixels with their alpha instead of blending them. The caller owns the copy.
cairo_surface_t* CopySurface(cairo_surface_t* src, int x, int y, int w, int h) {
    cairo_surface_t* out = plat::NewImageSurface(w, h);
    cairo_t* cr = cairo_create(out);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, src, -x, -y);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(out);
    return out;
}

}  // namespace

// A constructor cannot return a status, so a failed load leaves an image without a surface and the
// reason in lastStatus_.
Image::Image(const WCHAR* filename, BOOL) {
    LoadFile(filename);
}

Image* Image::FromFile(const WCHAR* filename, BOOL) {
    return new Image(filename);
}

Image::~Image() {
    if (surface_)
        cairo_surface_destroy(surface_);
    DropDisplayRendition();
}

// Attaches a second picture, drawn for a scaled display, to a still image that is not itself at
// display resolution. The size must match exactly: a 100 by 50 picture at scale 1.5 needs a 150 by
// 75 file. The negated range test also refuses NaN.
Status Image::SetDisplayRendition(const WCHAR* filename, double scale) {
    if (!surface_ || !frameDelays_.empty() || !(scale > 1.0 && scale <= 8.0) ||
        AtDisplayResolution())
        return InvalidParameter;
    Status status = Ok;
    PixelFormat format = PixelFormatUndefined;
    // A local path, so that the rendition's file does not replace hostPath_, which belongs to the
    // picture itself.
    std::string host;
    cairo_surface_t* s = DecodeFile(filename, &status, &format, &host);
    if (!s)
        return status;
    // Drawn for this picture at that scale, it covers the picture's pixels exactly.
    if (cairo_image_surface_get_width(s) != plat::DeviceLength(INT(GetWidth()), scale) ||
        cairo_image_surface_get_height(s) != plat::DeviceLength(INT(GetHeight()), scale)) {
        cairo_surface_destroy(s);
        return InvalidParameter;
    }
    // The old rendition goes only once the new one has passed every check, so a failed call leaves
    // the former one in use.
    DropDisplayRendition();
    rendition_ = s;
    renditionScale_ = scale;
    return Ok;
}

// Harmless when there is no rendition. SetPixel and UnlockBits call it because a rendition would
// go on showing the picture as it was before the change.
void Image::DropDisplayRendition() {
    if (rendition_)
        cairo_surface_destroy(rendition_);
    rendition_ = nullptr;
    renditionScale_ = 1.0;
}

// Gives this image the matching part of another image's rendition, or none when no exact part
// exists. x, y, width and height are in program pixels of the source image.
void Image::TakeRenditionPart(const Image& from, int x, int y, int width, int height) {
    DropDisplayRendition();
    if (!from.rendition_)
        return;
    const double k = from.renditionScale_;
    if (x == 0 && y == 0 && width == INT(from.GetWidth()) && height == INT(from.GetHeight())) {
        // The whole rendition is shared by reference count instead of copied. That works because
        // an image drops its rendition rather than writing into it.
        rendition_ = cairo_surface_reference(from.rendition_);
        renditionScale_ = k;
        return;
    }
    // A part whose edges fall between the rendition's pixels has no rendition of its own.
    const double px = x * k, py = y * k;
    const int w = plat::DeviceLength(width, k), h = plat::DeviceLength(height, k);
    // At scale 1.5 a part starting at x = 2 begins at pixel 3 and can be cut out, while x = 1
    // falls on 1.5 and cannot. Rounding up w and h may also reach past the rendition's edge, which
    // is refused too.
    if (px != std::floor(px) || py != std::floor(py) ||
        int(px) + w > cairo_image_surface_get_width(from.rendition_) ||
        int(py) + h > cairo_image_surface_get_height(from.rendition_))
        return;
    cairo_surface_flush(from.rendition_);
    rendition_ = CopySurface(from.rendition_, int(px), int(py), w, h);
    renditionScale_ = k;
}

// Takes over the caller's reference, so the caller must not destroy the surface afterwards. The
// former surface is released, and lastStatus_ follows the new one: a null or failed surface gives
// OutOfMemory.
void Image::Adopt(cairo_surface_t* surface, PixelFormat format) {
    if (surface_)
        cairo_surface_destroy(surface_);
    surface_ = surface;
    format_ = format;
    lastStatus_ =
        surface && cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS ? Ok : OutOfMemory;
}

// Decodes the first picture and then reads the frame list from the same file. The path stays in
// hostPath_ because SelectActiveFrame opens the file again, so an animated file has to remain in
// place while the image is used.
void Image::LoadFile(const WCHAR* filename) {
    Status status = Ok;
    PixelFormat format = PixelFormatUndefined;
    cairo_surface_t* s = DecodeFile(filename, &status, &format, &hostPath_);
    if (s) {
        Adopt(s, format);
        if (!ReadGifFrames(hostPath_, &frameDelays_, &loopCount_))
            frameDelays_.clear();
    }
    lastStatus_ = status;
}

const GUID FrameDimensionTime = {
    0x6aedbd6d, 0x3fb5, 0x418a, {0x83, 0xa6, 0x7f, 0x45, 0x22, 0x9d, 0xc8, 0x72}};
const GUID FrameDimensionPage = {
    0x7462dc86, 0x6180, 0x4c7e, {0x8e, 0x3f, 0xee, 0x73, 0x33, 0xa7, 0xa4, 0x83}};

namespace {
// A null pointer matches nothing. Comparing raw bytes is sound because the fields of a GUID leave
// no padding between them.
bool SameGuid(const GUID* a, const GUID& b) {
    return a && std::memcmp(a, &b, sizeof(GUID)) == 0;
}
}  // namespace

// An image has one dimension here, time for a GIF and page for the rest, so room for one id is
// enough.
Status Image::GetFrameDimensionsList(GUID* ids, UINT count) const {
    if (!ids || count < 1)
        return InvalidParameter;
    ids[0] = frameDelays_.empty() ? FrameDimensionPage : FrameDimensionTime;
    return Ok;
}

// The two dimensions exclude each other: a GIF of 12 images has 12 time frames and 0 pages, while
// another picture has 1 page and 0 time frames.
UINT Image::GetFrameCount(const GUID* dimension) const {
    if (!surface_)
        return 0;
    if (SameGuid(dimension, FrameDimensionTime))
        return frameDelays_.empty() ? 0 : UINT(frameDelays_.size());
    if (SameGuid(dimension, FrameDimensionPage))
        return frameDelays_.empty() ? 1 : 0;
    return 0;
}

Status Image::SelectActiveFrame(const GUID* dimension, UINT index) {
    if (!surface_)
        return lastStatus_ = InvalidParameter;
    // A still picture has only frame 0 and accepts it under any dimension.
    if (frameDelays_.empty())
        return index == 0 ? Ok : (lastStatus_ = InvalidParameter);
    if (!SameGuid(dimension, FrameDimensionTime) || index >= frameDelays_.size())
        return lastStatus_ = InvalidParameter;
    if (index == activeFrame_)
        return Ok;
    // Frames are composited by the decoder's own animation timing: step it one frame at a time.
    GError* error = nullptr;
    // The animation is opened afresh for each change of frame and stepped from its start, so
    // selecting a late frame costs more than an early one.
    GdkPixbufAnimation* anim = gdk_pixbuf_animation_new_from_file(hostPath_.c_str(), &error);
    if (!anim) {
        if (error)
            g_error_free(error);
        return lastStatus_ = Win32Error;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTimeVal t = {0, 0};
    // The clock starts at zero and is moved by hand below, so no real time passes while stepping.
    GdkPixbufAnimationIter* it = gdk_pixbuf_animation_get_iter(anim, &t);
    for (UINT i = 0; i < index; ++i) {
        const int delay = gdk_pixbuf_animation_iter_get_delay_time(it);
        // A negative delay means the frame stays for good, so there is nothing further to step to.
        if (delay < 0)
            break;
        // Delays come in milliseconds and the clock counts microseconds: 100 becomes 100000.
        // Advancing by exactly one delay brings up the next frame.
        g_time_val_add(&t, glong(delay) * 1000);
        gdk_pixbuf_animation_iter_advance(it, &t);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    GdkPixbuf* frame = gdk_pixbuf_animation_iter_get_pixbuf(it);
    // The frame belongs to the iterator, so it is converted before the iterator is released.
    cairo_surface_t* s = frame ? SurfaceFromPixbuf(frame) : nullptr;
    g_object_unref(it);
    g_object_unref(anim);
    if (!s)
        return lastStatus_ = Win32Error;
    // The old frame is given up only now, so each failure above leaves the image showing what it
    // did.
    cairo_surface_destroy(surface_);
    surface_ = s;
    activeFrame_ = index;
    return Ok;
}

// The size covers the PropertyItem and the value stored directly behind it: three frames need the
// struct plus three LONGs. 0 means the image lacks the property.
UINT Image::GetPropertyItemSize(PROPID id) const {
    if (frameDelays_.empty())
        return 0;
    if (id == PropertyTagFrameDelay)
        return UINT(sizeof(PropertyItem) + frameDelays_.size() * sizeof(LONG));
    if (id == PropertyTagLoopCount)
        return UINT(sizeof(PropertyItem) + sizeof(SHORT));
    return 0;
}

Status Image::GetPropertyItem(PROPID id, UINT size, PropertyItem* buffer) const {
    const UINT need = GetPropertyItemSize(id);
    if (need == 0)
        return PropertyNotFound;
    if (!buffer || size < need)
        return InvalidParameter;
    buffer->id = id;
    // The value lies in the same buffer, right behind the struct. Moving the buffer's bytes
    // elsewhere would leave this pointer aimed at the old place.
    buffer->value = buffer + 1;
    if (id == PropertyTagFrameDelay) {
        buffer->type = PropertyTagTypeLong;
        buffer->length = ULONG(frameDelays_.size() * sizeof(LONG));
        std::memcpy(buffer->value, frameDelays_.data(), buffer->length);
    } else {
        // Only the loop count is left here, since any other id had a size of 0 and was turned away
        // above.
        buffer->type = PropertyTagTypeShort;
        buffer->length = sizeof(SHORT);
        std::memcpy(buffer->value, &loopCount_, sizeof(SHORT));
    }
    return Ok;
}

// Copies the frame now showing, its format and its rendition. Frame delays and the file path are
// not copied, so the clone of an animated GIF is a still picture.
Image* Image::Clone() const {
    Image* copy = new Image();
    if (surface_) {
        copy->Adopt(CopySurface(surface_, 0, 0, GetWidth(), GetHeight()), format_);
        copy->TakeRenditionPart(*this, 0, 0, INT(GetWidth()), INT(GetHeight()));
    } else
        copy->lastStatus_ = lastStatus_;
    return copy;
}

// In the program's pixels: a bitmap at a scaled display's resolution holds more.
UINT Image::GetWidth() const {
    // Rounding undoes the rounding up of DeviceLength: a width of 101 at scale 1.5 is stored as
    // 152 pixels, and 152 / 1.5 = 101.3 gives 101 again.
    return surface_ ? UINT(std::lround(cairo_image_surface_get_width(surface_) /
                                       plat::ScaleOfSurface(surface_)))
                    : 0;
}

UINT Image::GetHeight() const {
    return surface_ ? UINT(std::lround(cairo_image_surface_get_height(surface_) /
                                       plat::ScaleOfSurface(surface_)))
                    : 0;
}

// Guards the methods that address single pixels or parts, because program coordinates do not match
// the surface's pixels on such a bitmap.
bool Image::AtDisplayResolution() const {
    return surface_ && plat::ScaleOfSurface(surface_) != 1.0;
}

Bitmap::Bitmap(const WCHAR* filename, BOOL) {
    LoadFile(filename);
}

Bitmap* Bitmap::FromFile(const WCHAR* filename, BOOL) {
    return new Bitmap(filename);
}

// Storage is 32-bit premultiplied whatever format is asked for; the format is only remembered,
// with 0 standing for 32-bit ARGB.
Bitmap::Bitmap(INT width, INT height, PixelFormat format) {
    if (width <= 0 || height <= 0 || width > plat::kMaxImageSide || height > plat::kMaxImageSide) {
        lastStatus_ = InvalidParameter;
        return;
    }
    Adopt(plat::NewImageSurface(width, height), format ? format : PixelFormat32bppARGB);
}

Bitmap::Bitmap(INT width, INT height, Graphics* target)
    : Bitmap(width, height, PixelFormat32bppPARGB) {
    // A bitmap made to be drawn on a graphics takes its resolution: on a scaled display what is
    // drawn on it (text above all) is drawn at the display's resolution, not enlarged later.
    UseResolution(target ? target->DeviceScaleOfTarget() : 1.0);
}

Bitmap* Bitmap::ForDisplay(INT width, INT height) {
    auto* bitmap = new Bitmap(width, height, PixelFormat32bppPARGB);
    bitmap->UseResolution(plat::DeviceScale());
    return bitmap;
}

// Replaces the surface with a larger empty one, so it must run before anything is drawn. A scale
// of 1 or less, NaN, or a bitmap whose construction failed leaves things as they are.
void Bitmap::UseResolution(double scale) {
    if (!(scale > 1.0) || !surface_)
        return;
    // Read before Adopt replaces the surface that these sizes come from.
    const INT width = INT(GetWidth()), height = INT(GetHeight());
    cairo_surface_t* s =
        plat::NewImageSurface(plat::DeviceLength(width, scale), plat::DeviceLength(height, scale));
    cairo_surface_set_device_scale(s, scale, scale);
    Adopt(s, PixelFormat32bppPARGB);
}

Bitmap::Bitmap(HBITMAP bitmap, void*) {
    cairo_surface_t* s = plat::SurfaceOfBitmap(bitmap);
    if (!s) {
        lastStatus_ = InvalidParameter;
        return;
    }
    cairo_surface_flush(s);
    // The pixels are copied, so later drawing on the HBITMAP does not show in this object.
    Adopt(CopySurface(s, 0, 0, cairo_image_surface_get_width(s), cairo_image_surface_get_height(s)),
          PixelFormat32bppRGB);
}

Bitmap* Bitmap::FromHBITMAP(HBITMAP bitmap, void* palette) {
    return new Bitmap(bitmap, palette);
}

// Covers a bitmap destroyed while still locked: a buffer made by LockBits is freed, one supplied
// by the caller is left to the caller, and nothing is written back.
Bitmap::~Bitmap() {
    if (lock_ && lock_->ownBuffer)
        delete[] lock_->buffer;
    delete lock_;
}

// A bitmap without a surface has size 0, so its clone comes back with InvalidParameter.
Image* Bitmap::Clone() const {
    return Clone(0, 0, INT(GetWidth()), INT(GetHeight()), format_);
}

Bitmap* Bitmap::Clone(const Rect& rect, PixelFormat format) const {
    return Clone(rect.X, rect.Y, rect.Width, rect.Height, format);
}

// Returns a new object even on failure, with the reason in its lastStatus_; the caller owns it in
// both cases. The part must lie wholly inside the bitmap, as it is not trimmed to fit.
Bitmap* Bitmap::Clone(INT x, INT y, INT width, INT height, PixelFormat format) const {
    Bitmap* copy = new Bitmap();
    if (!surface_ || x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > INT(GetWidth()) ||
        y + height > INT(GetHeight())) {
        copy->lastStatus_ = InvalidParameter;
        return copy;
    }
    if (AtDisplayResolution()) {
        copy->lastStatus_ = NotImplemented;
        return copy;
    }
    cairo_surface_flush(surface_);
    copy->Adopt(CopySurface(surface_, x, y, width, height), format ? format : format_);
    copy->TakeRenditionPart(*this, x, y, width, height);
    return copy;
}

// Returns the straight colour. At low alpha it can differ from what SetPixel was given, because
// the stored form is premultiplied and rounded.
Status Bitmap::GetPixel(INT x, INT y, Color* color) const {
    if (!color || !surface_)
        return lastStatus_ = InvalidParameter;
    if (AtDisplayResolution())
        return lastStatus_ = NotImplemented;
    if (x < 0 || y < 0 || x >= INT(GetWidth()) || y >= INT(GetHeight()))
        return lastStatus_ = InvalidParameter;
    cairo_surface_flush(surface_);
    *color = Color(plat::Unpremultiply(*PixelAt(surface_, x, y)));
    return Ok;
}

Status Bitmap::SetPixel(INT x, INT y, const Color& color) {
    if (!surface_ || x < 0 || y < 0 || x >= INT(GetWidth()) || y >= INT(GetHeight()))
        return lastStatus_ = InvalidParameter;
    if (AtDisplayResolution())
        return lastStatus_ = NotImplemented;
    // The rendition would still show the old pixel, so it goes before the picture changes.
    DropDisplayRendition();
    cairo_surface_flush(surface_);
    *PixelAt(surface_, x, y) = plat::Premultiply(color.GetValue());
    cairo_surface_mark_dirty(surface_);
    return Ok;
}

// Hands out a converted copy of the rectangle rather than the surface's own memory. Changes reach
// the bitmap only through UnlockBits, and only one lock can be held at a time.
Status Bitmap::LockBits(const Rect* rect, UINT flags, PixelFormat format, BitmapData* data) {
    if (!surface_ || !data)
        return InvalidParameter;
    // Its pixels are the display's, not the program's: there is no row of program pixels to give.
    if (AtDisplayResolution())
        return NotImplemented;
    if (lock_)
        return WrongState;
    const Rect r = rect ? *rect : Rect(0, 0, INT(GetWidth()), INT(GetHeight()));
    if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || r.X + r.Width > INT(GetWidth()) ||
        r.Y + r.Height > INT(GetHeight()))
        return InvalidParameter;
    const int bytes = format == PixelFormat24bppRGB ? 3 : 4;
    if (format != PixelFormat24bppRGB && format != PixelFormat32bppRGB &&
        format != PixelFormat32bppARGB && format != PixelFormat32bppPARGB)
        return NotImplemented;
    // Rectangle, flags and format are kept because UnlockBits needs them to write the buffer back
    // to the right place.
    auto* lock = new Lock{r, flags, format, nullptr, false};
    // With a buffer of their own, callers set both Scan0 and Stride beforehand, and both are used
    // as given.
    if (flags & ImageLockModeUserInputBuf) {
        if (!data->Scan0) {
            delete lock;
            return InvalidParameter;
        }
        lock->buffer = static_cast<uint8_t*>(data->Scan0);
    } else {
        // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes, and (15
        // + 3) & ~3 gives 16.
        data->Stride = ((r.Width * bytes) + 3) & ~3;
        // The trailing parentheses zero the buffer, so a lock without the read flag starts out
        // with zeros rather than leftover memory.
        lock->buffer = new uint8_t[size_t(data->Stride) * r.Height]();
        lock->ownBuffer = true;
    }
    data->Width = UINT(r.Width), data->Height = UINT(r.Height), data->PixelFormat = format;
    data->Scan0 = lock->buffer;
    if (flags & ImageLockModeRead) {
        cairo_surface_flush(surface_);
        for (int y = 0; y < r.Height; ++y) {
            uint8_t* out = lock->buffer + size_t(y) * data->Stride;
            for (int x = 0; x < r.Width; ++x) {
                const uint32_t p = *PixelAt(surface_, r.X + x, r.Y + y);
                // Premultiplied output is the stored pixel unchanged. The formats without alpha
                // get the straight colour with alpha forced to 255, not a blend over some
                // background.
                const uint32_t v = format == PixelFormat32bppPARGB ? p
                                   : format == PixelFormat32bppARGB
                                       ? plat::Unpremultiply(p)
                                       : (plat::Unpremultiply(p) | 0xFF000000u);
                if (bytes == 4)
                    std::memcpy(out + x * 4, &v, 4);
                else
                    out[x * 3] = uint8_t(v), out[x * 3 + 1] = uint8_t(v >> 8),
                            out[x * 3 + 2] = uint8_t(v >> 16);
            }
        }
    }
    lock_ = lock;
    return Ok;
}

// Needs the BitmapData with Scan0 and Stride as LockBits left them, since the rows are read
// through it. Without the write flag the buffer is just released.
Status Bitmap::UnlockBits(BitmapData* data) {
    if (!lock_ || !data)
        return WrongState;
    const Lock& l = *lock_;
    if (l.flags & ImageLockModeWrite) {
        DropDisplayRendition();
        cairo_surface_flush(surface_);
        const int bytes = l.format == PixelFormat24bppRGB ? 3 : 4;
        for (int y = 0; y < l.rect.Height; ++y) {
            const uint8_t* in = static_cast<const uint8_t*>(data->Scan0) + size_t(y) * data->Stride;
            for (int x = 0; x < l.rect.Width; ++x) {
                uint32_t v;
                if (bytes == 4)
                    std::memcpy(&v, in + x * 4, 4);
                else
                    v = 0xFF000000u | in[x * 3] | (uint32_t(in[x * 3 + 1]) << 8) |
                        (uint32_t(in[x * 3 + 2]) << 16);
                // The top byte of this format carries no meaning and may be 0, which would
                // otherwise make the pixel vanish when premultiplied.
                if (l.format == PixelFormat32bppRGB)
                    v |= 0xFF000000u;
                // Premultiplied input with a colour above its alpha is clamped, not wrapped.
                if (l.format == PixelFormat32bppPARGB) {
                    // For alpha 100 a channel of 200 is cut to 100. A premultiplied channel above
                    // its alpha stands for no real colour.
                    const uint32_t a = v >> 24;
                    auto c = [a](uint32_t ch) { return std::min(ch, a); };
                    v = (a << 24) | (c((v >> 16) & 0xFF) << 16) | (c((v >> 8) & 0xFF) << 8) |
                        c(v & 0xFF);
                } else {
                    v = plat::Premultiply(v);
                }
                *PixelAt(surface_, l.rect.X + x, l.rect.Y + y) = v;
            }
        }
        cairo_surface_mark_dirty(surface_);
    }
    if (l.ownBuffer)
        delete[] l.buffer;
    delete lock_;
    lock_ = nullptr;
    return Ok;
}

// Flattens the picture onto a background colour at program size, so a bitmap at display resolution
// is scaled down to it. The caller receives the handle.
Status Bitmap::GetHBITMAP(const Color& background, HBITMAP* out) const {
    if (!out || !surface_)
        return InvalidParameter;
    cairo_surface_t* s = plat::NewImageSurface(INT(GetWidth()), INT(GetHeight()));
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, background.GetR() / 255.0, background.GetG() / 255.0,
                          background.GetB() / 255.0, background.GetA() / 255.0);
    // SOURCE stores the background together with its own alpha; switching to OVER afterwards
    // blends the picture on top of it.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_source_surface(cr, surface_, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(s);
    *out = plat::CreateBitmapFromSurface(s);
    cairo_surface_destroy(s);
    return *out ? Ok : OutOfMemory;
}

Status ImageAttributes::SetColorMatrix(const ColorMatrix* matrix, ColorMatrixFlags,
                                       ColorAdjustType type) {
    if (!matrix)
        return InvalidParameter;
    // Matrices for other kinds of drawing are accepted but not stored, so they neither fail nor
    // replace the one used for images.
    if (type != ColorAdjustTypeDefault && type != ColorAdjustTypeBitmap)
        return Ok;
    matrix_ = *matrix;
    hasMatrix_ = true;
    return Ok;
}

Status ImageAttributes::ClearColorMatrix(ColorAdjustType) {
    hasMatrix_ = false;
    return Ok;
}

Status ImageAttributes::SetWrapMode(WrapMode mode, const Color&, BOOL) {
    wrap_ = mode;
    return Ok;
}

// Assigning a fresh object clears the matrix and restores the default wrap mode in one step,
// whatever adjust type is given.
Status ImageAttributes::Reset(ColorAdjustType) {
    *this = ImageAttributes();
    return Ok;
}

// Tells whether the matrix does nothing but scale alpha. An identity with m[3][3] = 0.5 gives 0.5,
// no matrix gives 1, and any other change, such as m[0][0] = 0.9, gives -1, which means the full
// matrix has to be applied.
double ImageAttributes::AlphaOnlyScale() const {
    if (!hasMatrix_)
        return 1.0;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            if (i == 3 && j == 3)
                continue;
            const double want = (i == j) ? 1.0 : 0.0;
            // The tolerance lets through matrices whose entries were computed and miss 0 or 1 by a
            // rounding error.
            if (std::fabs(matrix_.m[i][j] - want) > 1e-6)
                return -1;
        }
    // Limited to 0 to 1, so a factor of 1.5 counts as 1 and a negative one cannot be mistaken for
    // the -1 above.
    return std::clamp(double(matrix_.m[3][3]), 0.0, 1.0);
}

}  // namespace Gdiplus
