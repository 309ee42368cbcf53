// The drawing layer in one include: the value types, matrices, paths and regions, brushes and
// pens, images, fonts and the drawing context, with classic GDI beside it.
#pragma once

#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus_brush.h"
#include "platform/gdiplus/gdiplus_font.h"
#include "platform/gdiplus/gdiplus_graphics.h"
#include "platform/gdiplus/gdiplus_image.h"
#include "platform/gdiplus/gdiplus_matrix.h"
#include "platform/gdiplus/gdiplus_path.h"
#include "platform/gdiplus/gdiplus_types.h"
#include "platform/gdiplus/wingdi.h"
