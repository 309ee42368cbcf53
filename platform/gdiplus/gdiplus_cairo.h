// How the drawing layer's objects meet cairo and pango underneath. Used by the layer's own
// units and by code that hands surfaces between windows and drawing (the window layer); the
// drawing interfaces themselves never show cairo.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "platform/gdiplus/device_scale.h"
#include "platform/gdiplus/gdiplus_path.h"
#include "platform/win32/windef.h"

namespace Gdiplus {
class Font;
class FontFamily;
class StringFormat;
}  // namespace Gdiplus

namespace plat {

// Adds the path's figures to the context's current path (in the context's user space).
void AppendPathToCairo(cairo_t* cr, const Gdiplus::GraphicsPath& path);
// Builds the area of a region as a cairo clip (in user space); false for an empty region.
bool ClipToRegion(cairo_t* cr, const Gdiplus::Region& region);

// A context on a 1x1 surface for measuring and hit tests; owned by the calling thread.
cairo_t* ScratchContext();
// Frees what the drawing layer itself caches for the calling thread (at shutdown).
void ReleaseDrawingCaches();

// Starts reading the system's fonts for the calling thread's text, which goes on in the
// background: a program calls it first thing on the thread that draws its windows, so that its
// first text need not wait for it.
void BeginLoadingFonts();

// Pixel size of a font size in a unit (points and inches at 96 pixels per inch).
double FontSizeInPixels(double size, int unit);
// The font family that stands in for a Windows face name ("Arial" -> Liberation Sans, the
// Chinese UI faces -> WenQuanYi Zen Hei).
std::string SubstituteFace(const std::u16string& face);
// True when fontconfig knows the family (after substitution).
bool FaceExists(const std::u16string& face);
PangoFontDescription* NewFontDescription(const std::u16string& face, double pixelSize, int style);

// A pango layout of UTF-16 text laid out as the string routines do it. width/height <= 0 mean
// no layout box in that direction.
struct TextLayout {
    PangoLayout* layout = nullptr;
    double offsetX = 0;  // where the layout's origin goes relative to the layout box
    double offsetY = 0;
    ~TextLayout();
};
void BuildTextLayout(TextLayout* out, cairo_t* cr, const char16_t* text, int length,
                     PangoFontDescription* font, int style, double x, double y, double width,
                     double height, const Gdiplus::StringFormat* format);

// GDI objects over cairo surfaces (wingdi.cpp). A bitmap handle owns a reference to its
// surface; a DC draws on the surface of the bitmap selected into it, or on the surface it was
// made for (a window's DC).
HBITMAP CreateBitmapFromSurface(cairo_surface_t* surface);
cairo_surface_t* SurfaceOfBitmap(HBITMAP bitmap);
HDC CreateDCForSurface(cairo_surface_t* surface);
cairo_surface_t* SurfaceOfDC(HDC dc);
// A context on the DC's surface with the DC's viewport origin and clip applied (the caller
// destroys it); null when nothing is selected.
cairo_t* CreateContextForDC(HDC dc);
// What a drawing context made on a DC needs: the surface, the viewport origin and the clip
// (device rectangles; none when unclipped).
struct DCTarget {
    cairo_surface_t* surface = nullptr;
    POINT origin{0, 0};
    bool clipped = false;
    std::vector<RECT> clip;
};
bool GetDCTarget(HDC dc, DCTarget* out);
cairo_surface_t* NewImageSurface(int width, int height);

// A surface of the logical size at the device scale.
cairo_surface_t* NewDeviceSurface(int width, int height);
// A surface's device pixels per logical pixel (1 for one without a scale).
double ScaleOfSurface(cairo_surface_t* surface);

// Converts between premultiplied cairo pixels and straight ARGB.
Gdiplus::ARGB Unpremultiply(uint32_t premultiplied);
uint32_t Premultiply(Gdiplus::ARGB straight);

}  // namespace plat
