/*
 * Turns attribute text into numbers, rectangles, colours, texts and image paths that can be handed
 * to a control. The readers that can refuse a value return false after reporting it and leave the
 * caller's variable as it was, so callers act only on true. The conversions at the end report
 * nothing and bring every input into their range instead.
 */
#include "panel/markup/zml_values.h"

#include <cmath>

#include "panel/markup/zml_parser.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"
#include "platform/win32/wide_string.h"

namespace zml {

void ReportBadValue(const std::u16string& name, const std::u16string& value, const char16_t* why) {
    ReportZmlProblem(plat::FormatWide(u"\"%s\" value \"%s\" %s", name.c_str(), value.c_str(), why));
}

int ReadInt(const std::u16string& value) {
    return _wtoi(value.c_str());
}

bool ReadCoordinate(const std::u16string& name, const std::u16string& value, int& out) {
    const int v = ReadInt(value);
    // The limits themselves pass: 32767 is taken, 32768 is refused.
    if (v < -kMaxCoordinate || v > kMaxCoordinate) {
        ReportBadValue(name, value, u"is out of range and is ignored");
        return false;
    }
    out = v;
    return true;
}

bool ReadFinite(const std::u16string& name, const std::u16string& value, double& out) {
    const double v = ParseDouble(value);
    // Infinities are refused here as well as values that are not numbers.
    if (!std::isfinite(v)) {
        ReportBadValue(name, value, u"is not a number and is ignored");
        return false;
    }
    out = v;
    return true;
}

bool ReadRect(const std::u16string& name, const std::u16string& value, RECT& out) {
    const RECT r = ParseRect(value);
    // All four sides are checked before the copy, so a caller never gets a half-read rectangle.
    for (LONG v : {r.left, r.top, r.right, r.bottom}) {
        if (v < -kMaxCoordinate || v > kMaxCoordinate) {
            ReportBadValue(name, value, u"is out of range and is ignored");
            return false;
        }
    }
    out = r;
    return true;
}

ARGB ReadColor(const std::u16string& value) {
    return ParseColor(value);
}

std::u16string Localize(const std::u16string& value) {
    return GetSkinShellServices()->LocalizeText(value);
}

bool ResolveImage(const std::u16string& name, const std::u16string& value, std::u16string& out) {
    // This returns true with an empty path, so WithImage still calls the setter, whereas a refused
    // path does not reach it.
    if (value == u"Null") {
        out.clear();
        return true;
    }
    if (!IsInsideSkinFolder(value)) {
        ReportBadValue(name, value, u"is not inside the skin folder and is ignored");
        return false;
    }
    out = GetSkinShellServices()->ResolveSkinPath(value);
    return true;
}

bool ImageLoads(const std::u16string& name, const std::u16string& value,
                const std::u16string& path) {
    if (path.empty() || LoadSkinBitmap(path, 1) != nullptr)
        return true;
    ReportBadValue(name, value, u"names an image that cannot be loaded");
    return false;
}

int TextPosition(const std::u16string& value) {
    return value == u"IN" ? 1 : value == u"LEFT" ? 2 : value == u"RIGHT" ? 3 : 0;
}

int TransparencyFromOpacity(double opacity) {
    // The negated test also catches a value that is not a number, for which every comparison is
    // false.
    if (!(opacity > 0))
        opacity = 0;
    if (opacity > 1)
        opacity = 1;
    // An opacity of 0.25 gives 75; 0.333 gives 66.7, cut to 66.
    return static_cast<int>(100 - 100 * opacity);
}

int FontHeight(double value) {
    // Written as a negation so that not a number ends here and never reaches the cast. 12.9 gives
    // 12, 0.5 gives 1 and 250 gives 100.
    if (!(value >= 1))
        return 1;
    if (value > 100)
        return 100;
    return static_cast<int>(value);
}

}  // namespace zml
