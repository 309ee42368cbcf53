/*
 * Converts markup text into numbers, colours, points and rectangles, and offers small string and
 * colour helpers. The functions keep no state between calls, and the parsers answer malformed text
 * with a default value instead of an error. ParseDouble goes through ToMultiByte and so through
 * WideToMultiByte. Two functions reach beyond their result: TokenizeString alters its argument,
 * and FlushMouseMessages empties part of the calling thread's queue.
 */
#include "panel/skin/skin_utilities.h"

#include <cstdarg>
#include <vector>

#include "panel/skin/skin_parsing.h"
#include "platform/win32/wide_string.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_messages.h"

std::u16string FormatString(const char16_t* format, ...) {
    if (!format)
        return {};
    va_list args;
    va_start(args, format);
    va_list measure;
    // The arguments are walked twice, once to measure and once to write. A pass uses up its
    // va_list, so measuring gets a copy.
    va_copy(measure, args);
    const int length = _vscwprintf(format, measure);
    va_end(measure);
    std::u16string out;
    if (length >= 0) {
        // The measured length leaves out the terminator, hence one more element.
        std::vector<char16_t> buffer(size_t(length) + 1, u'\0');
        if (_vsnwprintf(buffer.data(), buffer.size(), format, args) >= 0)
            out = buffer.data();
    }
    va_end(args);
    return out;
}

ARGB ParseColor(const std::u16string& text) {
    if (text.empty())
        return 0xFFFFFFFF;
    if (text[0] == u'#' && (text.size() == 7 || text.size() == 9)) {
        // wcstoul stops at the first character that is not a hex digit, so "#12345G" reads as
        // 0x12345 and gives 0xFF012345.
        const ARGB value = wcstoul(text.c_str() + 1, nullptr, 16);
        // Seven characters carry no alpha, so "#102030" becomes 0xFF102030, while "#80102030"
        // keeps its own 0x80.
        const ARGB alpha = text.size() == 9 ? (value >> 24) : 0xFF;
        return alpha << 24 | (value & 0xFFFFFF);
    }
    struct Named {
        const char16_t* name;
        ARGB color;
    };
    static const Named kNames[] = {
        {u"White", 0xFFFFFFFF},  {u"Black", 0xFF000000},  {u"Red", 0xFFFF0000},
        {u"Green", 0xFF008000},  {u"Blue", 0xFF0000FF},   {u"Yellow", 0xFFFFFF00},
        {u"Cyan", 0xFF00FFFF},   {u"Gray", 0xFF808080},   {u"Silver", 0xFFC0C0C0},
        {u"Purple", 0xFF800080}, {u"Maroon", 0xFF800000}, {u"Fuchsia", 0xFFFF00FF},
        {u"Lime", 0xFF00FF00},   {u"Olive", 0xFF808000},  {u"Navy", 0xFF000080},
        {u"Teal", 0xFF008080},
    };
    // Names match exactly, case included: "Red" is found, "red" falls through to white.
    for (const Named& n : kNames)
        if (text == n.name)
            return n.color;
    return 0xFFFFFFFF;
}

double ParseDouble(const std::u16string& text) {
    return plat::AtoF(ToMultiByte(text).c_str());
}

POINT ParsePoint(const std::u16string& text) {
    POINT p{0, 0};
    const size_t comma = text.find(u',');
    if (comma == std::u16string::npos) {
        p.y = _wtoi(text.c_str());
    } else {
        p.x = _wtoi(text.substr(0, comma).c_str());
        // _wtoi stops at the first character that cannot continue the number, so "1,2,3" gives x =
        // 1 and y = 2.
        p.y = _wtoi(text.c_str() + comma + 1);
    }
    return p;
}

RECT ParseRect(const std::u16string& text) {
    RECT r{0, 0, 0, 0};
    LONG* firstThree[] = {&r.left, &r.top, &r.right};
    size_t start = 0;
    // Each comma found completes one field. "5,6" sets left to 5, finds no second comma and leaves
    // the loop, so 6 goes to bottom while top and right stay 0.
    for (LONG* field : firstThree) {
        const size_t comma = text.find(u',', start);
        if (comma == std::u16string::npos)
            break;
        *field = _wtoi(text.substr(start, comma - start).c_str());
        start = comma + 1;
    }
    r.bottom = _wtoi(text.c_str() + start);
    return r;
}

std::vector<std::u16string> SplitString(const std::u16string& text,
                                        const std::u16string& delimiters) {
    std::vector<std::u16string> pieces;
    std::u16string piece;
    for (char16_t c : text) {
        if (delimiters.find(c) != std::u16string::npos) {
            if (!piece.empty())
                pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no delimiter after it to store it, so it is added here.
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}

bool IsNearlyEqual(float a, float b, float tolerance) {
    const float diff = a > b ? a - b : b - a;
    // The comparison is strict: with a tolerance of 0 even equal values give false, and so does a
    // NaN.
    return tolerance > diff;
}

std::string ToMultiByte(const std::u16string& text) {
    return WideToMultiByte(text, CP_ACP);
}

std::string WideToMultiByte(const std::u16string& text, unsigned codePage) {
    if (text.empty())
        return {};
    // The first call only asks for the size. As the length is passed explicitly, no terminator is
    // counted or written; the std::string brings its own.
    const int size = WideCharToMultiByte(codePage, 0, text.c_str(), int(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(codePage, 0, text.c_str(), int(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

std::u16string StripTags(const std::u16string& text) {
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == u'<') {
            const size_t close = text.find(u'>', i + 1);
            // A "<" that is never closed is ordinary text, and the rest is kept as it is: "1 < 2"
            // comes back whole, while "a<b>c" gives "ac".
            if (close == std::u16string::npos) {
                out.append(text, i, std::u16string::npos);
                break;
            }
            i = close + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::vector<std::u16string> TokenizeString(std::u16string& text, const std::u16string& delimiters) {
    std::vector<std::u16string> tokens;
    if (text.empty())
        return tokens;
    char16_t* context = nullptr;
    // wcstok_s writes a null over the delimiter that ends each token, so the caller's string is
    // changed: "a;b" keeps its size of 3 but holds a null in the middle. The tokens are copies and
    // do not depend on it afterwards.
    for (char16_t* t = wcstok_s(text.data(), delimiters.c_str(), &context); t;
         t = wcstok_s(nullptr, delimiters.c_str(), &context))
        tokens.emplace_back(t);
    return tokens;
}

bool ColorsEqual(ARGB a, ARGB b) {
    return a == b;
}

// Adds the amount to red, green and blue, holding each within 0 to 255, and keeps alpha; a
// negative amount darkens. 0xFF10F080 with 32 gives 0xFF30FFA0, where green would have reached
// 272.
ARGB LightenColor(ARGB color, int amount) {
    auto channel = [amount](ARGB c) {
        const int v = int(c & 0xFF) + amount;
        return ARGB(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    return (color & 0xFF000000) | channel(color >> 16) << 16 | channel(color >> 8) << 8 |
           channel(color);
}

void FlushMouseMessages() {
    MSG msg;
    // The null window takes in all windows of this thread. PeekMessageW does not wait, so the loop
    // ends once no message in the range is left.
    while (PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
}
