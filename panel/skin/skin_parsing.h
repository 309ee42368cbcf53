// The text and colour helpers of the skin library beside those in skin_utilities.h: tag
// stripping, in-place tokenising, code-page conversion and colour arithmetic.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/skin_types.h"

// A copy with every span from a '<' through the next '>' after it removed; a '<' without a
// following '>' stays, with the text after it.
std::u16string StripTags(const std::u16string& text);

// The tokens wcstok finds in the text's own buffer; the text is used up (its delimiters are
// overwritten).
std::vector<std::u16string> TokenizeString(std::u16string& text, const std::u16string& delimiters);

// The text in the given code page; empty for an empty text.
std::string WideToMultiByte(const std::u16string& text, unsigned codePage);

// All four channels equal.
bool ColorsEqual(ARGB a, ARGB b);

// Red, green and blue each raised by amount and kept within 0..255; alpha unchanged.
ARGB LightenColor(ARGB color, int amount);
