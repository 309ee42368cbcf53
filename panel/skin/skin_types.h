// Small value types the skin library shares with the markup layer and the pages.
#pragma once

#include "platform/common/wintypes.h"

// A 32-bit colour with alpha in the top byte, as GDI+ keeps it.
using ARGB = DWORD;

// Background stretch modes of dialogs, panels and static images.
enum SkinStretchMode : int {
    SkinStretch_Fill = 0,         // fill the rectangle
    SkinStretch_None = 1,         // own size from the top-left corner, cut to the rectangle
    SkinStretch_Uniform = 2,      // whole image scaled in, proportions kept, centred
    SkinStretch_UniformFill = 3,  // rectangle filled, proportions kept, excess cut on both sides
};
