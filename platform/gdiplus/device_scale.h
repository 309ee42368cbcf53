// How many device pixels one logical pixel of the program covers on the display: 1 at 96 dpi,
// 2 at 192. The window layer sets it from the display for a program that does not handle the
// display's resolution itself. Bitmaps made for windows and their DCs (CreateCompatibleBitmap,
// CreateDIBSection) then hold that many pixels per logical pixel in each direction, and what is
// drawn on them (text, lines, images) is drawn at the display's resolution while the program
// keeps counting in logical pixels. Set it before the first window.
#pragma once

namespace plat {

// Scales below 1 or above 8 are no display's and are ignored.
void SetDeviceScale(double scale);
double DeviceScale();
// A logical length in device pixels at the scale (rounded up, so that the area is covered).
int DeviceLength(int logical, double scale);

}  // namespace plat
