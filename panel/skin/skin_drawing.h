// The drawing routines that give the skin its look: images with a stretch mode and an alpha
// factor, three-slice and nine-grid images, supersampled clipped images, glows made by drawing
// small and scaling up, text drawn through an intermediate bitmap, and a path traced from an
// image's transparent key colour. Rectangles are {left, top, right, bottom}; every draw uses
// pixels. A failing draw is recorded in the graphics' status and nothing is reported.
#pragma once

#include <string>

#include "platform/gdiplus/gdiplus.h"

UINT GetImageWidth(Gdiplus::Image* image);
UINT GetImageHeight(Gdiplus::Image* image);

// The text's size measured without a layout box or format; the width grows by extraWidth
// (controls pass 5).
SIZE MeasureString(Gdiplus::Graphics* graphics, const char16_t* text, int length,
                   const Gdiplus::Font* font, int extraWidth);

// A new path (the caller deletes it) of the image's pixels that differ from the colour of its
// top-left pixel, one rectangle per run of a row; the whole image when that pixel is nearly
// opaque (0xFB000000 or above). Null for a null image.
Gdiplus::GraphicsPath* PathFromImageAlpha(Gdiplus::Image* image);

// Stretch modes: 1 the whole image in a box of the smaller of its and the rectangle's sizes at
// the top-left, 2 uniform and centred,
// 3 uniform filling the rectangle with the excess cropped evenly, anything else stretched. A
// disabled image is drawn at 0.4 of its alpha; a transparency of t percent scales alpha by
// (100 - t) / 100 on top.
void DrawImageStretched(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& rect,
                        int stretchMode, int transparency, int disabled);
void DrawImageThreeSlice(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& rect,
                         int transparency, int disabled, int sliced, int horizontal, int beginSize,
                         int endSize);
void DrawImageNineGrid(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& rect,
                       int transparency, int disabled, int cornerWidth, int cornerHeight);
void DrawImageNineGridStrip(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& rect,
                            int left, int right, int top, int bottom);
// Drawn at three times the size with the clip path (in the rectangle's own coordinates), then
// scaled down into the rectangle, so the clip's edges come out smooth.
void DrawImageSupersampled(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& rect,
                           int stretchMode, int transparency, int disabled,
                           Gdiplus::GraphicsPath** clipPath);
// A soft glow of the image's shape in the colour over (x, y, width, height). Resets the
// target's world transform.
void DrawGlowFromImage(Gdiplus::Graphics* graphics, int x, int y, int width, int height,
                       Gdiplus::Image* image, Gdiplus::ARGB color, int penWidth);
// A soft glow of the text's shape (bold, em size fontSize * 4 / 3) in the colour, drawn at
// 1 / factor of the size and scaled up over (x, y, width, height).
void DrawTextGlow(Gdiplus::Graphics* graphics, int x, int y, int width, int height,
                  const std::u16string& text, const std::u16string& fontFamily, int fontSize,
                  int fontStyle, Gdiplus::ARGB color, int factor);
// The text drawn into a transparent bitmap of the given size (or the rectangle's), then copied
// to the rectangle's top-left, so its alpha in a layered window's buffer is right.
void DrawStringViaBitmap(Gdiplus::Graphics* graphics, const std::u16string& text, const RECT& rect,
                         const Gdiplus::Font* font, const Gdiplus::StringFormat* format,
                         const Gdiplus::Brush* brush, const SIZE* size, int antialias);

// Three columns of the image over the full width: its left 15 pixels and its right rightWidth
// pixels kept at their size, the middle stretched; destination rows from destTop, destHeight
// high, taken from the image's rows from srcTop, srcHeight high (a list's background).
void DrawImageColumns(Gdiplus::Graphics* graphics, Gdiplus::Image* image, int destWidth,
                      int rightWidth, int destTop, int destHeight, int srcTop, int srcHeight);

// A list's background picture over a width x height client whose list area ends at listRight:
// three columns (the right one reaching 15 pixels into the list area) over the client less
// the bottom band, taken from the picture's top part, and the picture's bottom band at the
// bottom.
void DrawListBackgroundImage(Gdiplus::Graphics* graphics, Gdiplus::Image* image, int width,
                             int height, int listRight, int bottomBand);

// The whole image stretched over the rectangle in grey (0.299 R + 0.587 G + 0.114 B in each
// channel), its alpha scaled by alphaScale: how bars and icons look disabled without an image of
// their own.
void DrawImageGreyed(Gdiplus::Graphics* graphics, Gdiplus::Image* image, const RECT& rect,
                     float alphaScale);
