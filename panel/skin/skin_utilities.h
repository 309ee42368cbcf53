// Text, number and colour helpers of the skin library that the markup layer and the pages use.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/crit_sec_lock.h"
#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

namespace Gdiplus {
class Bitmap;
}

// printf-style formatting of wide text (%s is a wide string); empty for a null format or when
// formatting fails.
std::u16string FormatString(const char16_t* format, ...);

// "#RRGGBB" (alpha 0xFF), "#AARRGGBB" or one of sixteen colour names; anything else is opaque
// white 0xFFFFFFFF.
ARGB ParseColor(const std::u16string& text);

// The text read as a decimal number in the ANSI code page; 0 when it holds no number.
double ParseDouble(const std::u16string& text);

// "x,y"; without a comma the whole text is y and x stays 0.
POINT ParsePoint(const std::u16string& text);

// "l,t,r,b": comma-separated integers in turn; the text after the last comma found becomes the
// bottom; missing parts stay 0.
RECT ParseRect(const std::u16string& text);

// The pieces between any of the delimiter characters; empty pieces are dropped.
std::vector<std::u16string> SplitString(const std::u16string& text,
                                        const std::u16string& delimiters);

// |a - b| < tolerance, in single precision.
bool IsNearlyEqual(float a, float b, float tolerance);

// The text in the ANSI code page.
std::string ToMultiByte(const std::u16string& text);

// The image file as a bitmap, or null when it cannot be loaded (null for an empty path). With
// the cache the cached result, a failure included, is returned and stored; cached bitmaps belong
// to the cache until the library shuts down, others to the caller.
Gdiplus::Bitmap* LoadSkinBitmap(const std::u16string& path, int useCache);

// A control's image setter: the cached bitmap of the path into the slot. An empty path changes
// nothing; a path that does not load empties the slot and throws CxSkinControlsException with
// the failure text formatted with the path.
void LoadSkinBitmapInto(Gdiplus::Bitmap** slot, const std::u16string& path,
                        const char16_t* failure);

// Removes every pending mouse message of the calling thread's queue.
void FlushMouseMessages();

// The Windows version as a small code: 0-3 the 9x family (95, 98, 98 SE, Me), 4 NT 4 or older,
// 5 2000, 6 XP/2003, 7 Vista and 6.x other than 6.1, 9 Windows 7, 20 anything else.
int GetOsVersionClass();
struct _OSVERSIONINFOW;
int GetOsVersionClassOf(const _OSVERSIONINFOW& info);

// Start the system's volume mixer, media player, sound recorder and sound control panel; each
// answers what ShellExecuteW answered (32 or less is a failure, reported to no one).
HINSTANCE LaunchVolumeMixer();
HINSTANCE LaunchMediaPlayer();
HINSTANCE LaunchSoundRecorder();
HINSTANCE LaunchSoundControlPanel();
