// Whether the texts of a built window fit the places their controls draw them in: a static's
// text in its box, a text box's hint on its line, a button's, check box's, radio button's or tab's
// caption in its caption box (beside its image, within the control; a tab's within its face). A
// text that does not wrap must fit on its line; a text that wraps must fit the box's height at the
// box's width. Only the language's texts are looked at (a value the panel writes, such as a rate,
// is not the skin's to size).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_tab.h"
#include "panel/skin/skin_text_box.h"
#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus.h"

namespace skin_text_fit {

// The space below the glyphs of a line that a text's box may cut off without cutting a glyph.
constexpr double kLeading = 2.0;

// How much room the text asks for and how much it has, in pixels.
struct Need {
    double needed = 0;
    double room = 0;
};

inline Need Measure(CxSkinCtrl* control, const std::u16string& text, RECT box, bool wraps) {
    Need need;
    const int boxWidth = int(box.right - box.left);
    need.room = wraps ? double(box.bottom - box.top) : double(boxWidth);
    CDC* dc = control->GetHostDC();
    if (dc == nullptr) {
        need.needed = need.room + 1000;  // nothing to measure with counts as not fitting
        return need;
    }
    {
        Gdiplus::FontFamily face(control->GetFontFamily().c_str());
        const Gdiplus::FontFamily* used =
            face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
        Gdiplus::Font font(used, Gdiplus::REAL(control->GetFontSize()), control->fontStyle,
                           Gdiplus::Unit(control->fontUnit));
        Gdiplus::Graphics graphics(dc->GetSafeHdc());
        Gdiplus::StringFormat format(wraps ? 0 : Gdiplus::StringFormatFlagsNoWrap);
        Gdiplus::RectF bounds;
        const Gdiplus::RectF layout(0, 0, wraps ? Gdiplus::REAL(boxWidth) : 0, 0);
        graphics.MeasureString(text.c_str(), int(text.size()), &font, layout, &format, &bounds);
        need.needed = wraps ? bounds.Height : bounds.Width;
    }
    control->ReleaseHostDC(dc);
    return need;
}

// The language's texts under the layer that do not fit, one line each ("where name: text needs n
// px, has m"), leaving out what lies under `skip`.
inline void CollectMisfits(CLayerWnd* layer, const std::string& where,
                           std::vector<std::string>* misfits, CLayerWnd* skip = nullptr) {
    if (layer == nullptr || layer == skip)
        return;
    if (auto* control = dynamic_cast<CxSkinCtrl*>(layer)) {
        auto* textBox = dynamic_cast<CxSkinTextBox*>(control);
        // A text box's own text is the user's; the hint it shows while empty is the skin's.
        const std::u16string text =
            textBox ? (textBox->IsHintShown() ? textBox->Buffer() : u"") : control->GetText();
        const bool skinText = !text.empty() && FindLanguageKeyByText(text).rfind(u"ml_", 0) == 0;
        RECT box = {0, 0, control->GetWidth(), control->GetHeight()};
        bool wraps = (control->GetFormatFlags() & Gdiplus::StringFormatFlagsNoWrap) == 0;
        bool measured = false;
        if (textBox != nullptr) {
            const RECT line = textBox->GetTextRect();
            box = {0, 0, line.right - line.left, line.bottom - line.top};
            wraps = false;
            measured = true;
        } else if (auto* button = dynamic_cast<CxSkinButton2*>(control)) {
            const RECT caption = button->GetCaptionBox();
            box = {caption.left, caption.top, std::min<LONG>(caption.right, box.right),
                   std::min<LONG>(caption.bottom, box.bottom)};
            // A glowing caption too wide for its line goes into two lines at a space.
            wraps = wraps || (button->HasTextGlow() && text.find(u' ') != std::u16string::npos);
            // A tab grows with a text wider than its face and writes it on one line over the
            // next tab: its room is one line of its face.
            const SIZE face = button->GetNormalImageSize();
            if (dynamic_cast<CxSkinTabItem*>(button) != nullptr && face.cx > 0) {
                box.right = std::min<LONG>(box.right, face.cx);
                wraps = false;
            }
            measured = true;
        } else if (dynamic_cast<CxSkinStatic2*>(control) != nullptr) {
            measured = true;
        }
        if (skinText && measured) {
            const Need need = Measure(control, text, box, wraps);
            // A wrapped text may reach past its box by its last line's leading, which lies below
            // the glyphs; a line on its own must fit.
            const double slack = wraps ? kLeading : 0.5;
            if (need.needed > need.room + slack) {
                misfits->push_back(where + " " + plat::U8(control->GetName()) + ": \"" +
                                   plat::U8(text) + "\" needs " +
                                   std::to_string(int(need.needed + 0.5)) + " px, has " +
                                   std::to_string(int(need.room)) + (wraps ? " (height)" : ""));
            }
        }
    }
    for (int i = 0; i < layer->GetChildCount(); ++i)
        CollectMisfits(layer->GetChild(i), where, misfits, skip);
}

}  // namespace skin_text_fit
