/*
 * Turns markup attributes into setter calls on the slider, text box, static and shape controls.
 * Each control has a constant table that pairs an attribute name with a function that parses the
 * value and passes it on. SetAttribute runs the common attributes first and gives their result,
 * the table and the control to zml::ApplyAfter. The slider gets its control in CreateControl, the
 * other three elements in their constructors, and all four hand it to Wrap as owned. The slider's
 * Create also checks the scaled range, so its limits and decimals have to be set before it runs.
 */
#include "panel/markup/zml_controls.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "panel/markup/zml_values.h"
#include "panel/skin/skin_shape.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_utilities.h"

namespace {

using zml::Attribute;
using zml::Localize;
using zml::ReadColor;
using zml::ReadInt;
using Name = const std::u16string&;
using Value = const std::u16string&;

// More decimals than this would scale a slider's range past what it can count in 32 bits.
constexpr size_t kMaxSliderDecimals = 6;

// The comparison is exact and case-sensitive: "true" or "1" passes 0 just as "False" does.
#define FLAG(attribute, Control, call)                                             \
    {                                                                              \
        attribute, [](Control& c, Name, Value v) { c.call(v == u"True" ? 1 : 0); } \
    }

// Splits a decimal step into a whole number and a power-of-ten scale, as the slider counts in
// integers. "1.25" has two decimals, so the scale becomes 100, the point is dropped and the step
// is 125. A step without decimals leaves the scale as it was.
void SetSmallChange(CxSkinSlider& c, Name name, Value value) {
    std::u16string digits = value;
    const size_t point = digits.find(u'.');
    // A point at the very end, as in "5.", has no decimals after it, so the scale is not touched
    // and the text goes to ReadInt as written.
    if (point != std::u16string::npos && point + 1 < digits.size()) {
        const size_t decimals = digits.size() - point - 1;
        // Tested before anything is set, so a refused value leaves both the scale and the step
        // alone. It also keeps the loop below within 1000000, which fits the unsigned scale.
        if (decimals > kMaxSliderDecimals) {
            zml::ReportBadValue(name, value, u"has too many decimals and is ignored");
            return;
        }
        unsigned scale = 1;
        for (size_t i = 0; i < decimals; ++i)
            scale *= 10;
        c.SetValueScale(scale);
        digits.erase(point, 1);
    }
    c.SetSmallChange(ReadInt(digits));
}

// Orientation and Type are two-way choices: any word but "Horizontal" or "ProgressBar" selects 0.
const Attribute<CxSkinSlider> kSlider[] = {
    {u"Orientation",
     [](CxSkinSlider& c, Name, Value v) { c.SetOrientation(v == u"Horizontal" ? 1 : 0); }},
    {u"Type", [](CxSkinSlider& c, Name, Value v) { c.SetType(v == u"ProgressBar" ? 1 : 0); }},
    ZML_IMAGE(u"Image.Bar.Normal", CxSkinSlider, SetBarImage),
    ZML_IMAGE(u"Image.Bar.Disable", CxSkinSlider, SetBarDisableImage),
    ZML_IMAGE(u"Image.Bar.Color", CxSkinSlider, SetBarColorImage),
    ZML_IMAGE(u"Image.Bar.Color.Disable", CxSkinSlider, SetBarColorDisableImage),
    ZML_IMAGE(u"Image.Thumb.Normal", CxSkinSlider, SetThumbImage),
    ZML_IMAGE(u"Image.Thumb.MouseDown", CxSkinSlider, SetThumbDownImage),
    ZML_IMAGE(u"Image.Thumb.MouseOver", CxSkinSlider, SetThumbOverImage),
    ZML_IMAGE(u"Image.Thumb.Disable", CxSkinSlider, SetThumbDisableImage),
    {u"Minimum", [](CxSkinSlider& c, Name, Value v) { c.SetMin(ReadInt(v)); }},
    {u"Maximum", [](CxSkinSlider& c, Name, Value v) { c.SetMax(ReadInt(v)); }},
    {u"SmallChange", SetSmallChange},
    {u"Pos",
     [](CxSkinSlider& c, Name n, Value v) {
         // Finite is tested twice because narrowing can lose it: 1e39 is a finite double but lies
         // beyond the range of a float. A value that fails either test leaves the position
         // unchanged.
         double position;
         if (zml::ReadFinite(n, v, position) && std::isfinite(static_cast<float>(position)))
             c.position = static_cast<float>(position);
     }},
    FLAG(u"Tooltip.Show", CxSkinSlider, ShowValueTip),
    {u"Ticks",
     [](CxSkinSlider& c, Name, Value v) {
         // The ticks are gathered first and handed over in one call, in the order of the text:
         // "10,20,50" gives three.
         std::vector<int> ticks;
         for (const std::u16string& piece : SplitString(v, u","))
             ticks.push_back(ReadInt(piece));
         c.SetTicks(ticks);
     }},
    ZML_COORDINATE(u"ThumbOffsetX", CxSkinSlider, SetThumbOffsetX),
    ZML_COORDINATE(u"ThumbOffsetY", CxSkinSlider, SetThumbOffsetY),
};

// "True" and "False" switch a text box mode; any other word is taken and changes nothing.
#define SWITCH(attribute, call)                          \
    {                                                    \
        attribute, [](CxSkinTextBox& c, Name, Value v) { \
            if (v == u"True" || v == u"False")           \
                c.call(v == u"True" ? 1 : 0);            \
        }                                                \
    }

// The text box keeps a background that does not load empty and says nothing; the skin's author
// hears of it here.
#define BACKGROUND(attribute, call)                                                     \
    {                                                                                   \
        attribute, [](CxSkinTextBox& c, Name n, Value v) {                              \
            zml::WithImage(n, v, [&](const std::u16string& path) {                      \
                if (!c.call(path) && !path.empty())                                     \
                    zml::ReportBadValue(n, v, u"names an image that cannot be loaded"); \
            });                                                                         \
        }                                                                               \
    }

// The setters that take a colour or a number get whatever the reader returns, while the margin is
// set only when its reader reports success.
const Attribute<CxSkinTextBox> kTextBox[] = {
    BACKGROUND(u"BackgroundImage.Disable", SetDisableBackgroundImage),
    BACKGROUND(u"BackgroundImage", SetBackgroundImage),
    SWITCH(u"ClearText", SetClearText),
    SWITCH(u"Password", SetPassword),
    SWITCH(u"IsNumberOnly", SetNumberOnly),
    SWITCH(u"IsNatural", SetNatural),
    SWITCH(u"IsReadOnly", SetReadOnly),
    {u"MaxLength", [](CxSkinTextBox& c, Name, Value v) { c.SetMaxLength(ReadInt(v)); }},
    {u"InputHintText",
     [](CxSkinTextBox& c, Name, Value v) {
         // The hint keeps its language key only if the lookup changed the text. A literal hint
         // clears the key, so that one left by an earlier localized hint cannot be taken for its
         // source.
         const std::u16string hint = Localize(v);
         c.SetInputHintText(hint);
         c.hintLanguageKey = hint != v ? v : std::u16string();
     }},
    {u"SelectedBackColor",
     [](CxSkinTextBox& c, Name, Value v) { c.SetSelectedBackColor(ReadColor(v)); }},
    {u"CaretColor", [](CxSkinTextBox& c, Name, Value v) { c.SetCaretColor(ReadColor(v)); }},
    {u"Margin",
     [](CxSkinTextBox& c, Name n, Value v) {
         // The rectangle starts uninitialized, so its sides may be read only after ReadRect has
         // returned true.
         RECT r;
         if (zml::ReadRect(n, v, r))
             c.SetMargin(r.left, r.top, r.right, r.bottom);
     }},
};

#undef SWITCH
#undef BACKGROUND

// Unknown words give -1, which the "Stretch" entry takes as a sign to keep the current mode. This
// works only while the SkinStretch values used here are not negative.
int StretchMode(Value v) {
    return v == u"None"            ? SkinStretch_None
           : v == u"Uniform"       ? SkinStretch_Uniform
           : v == u"UniformToFill" ? SkinStretch_UniformFill
                                   : -1;
}

const Attribute<CxSkinStatic2> kStatic[] = {
    {u"Source",
     [](CxSkinStatic2& c, Name n, Value v) {
         // The success of SetSkin is read back through GetContentImage, so the check has to follow
         // the call. An empty path is passed on too, but having no image is then no problem to
         // report.
         zml::WithImage(n, v, [&](const std::u16string& path) {
             c.SetSkin(path, 1);
             if (!path.empty() && c.GetContentImage() == nullptr)
                 zml::ReportBadValue(n, v, u"names an image that cannot be loaded");
         });
     }},
    {u"Stretch",
     [](CxSkinStatic2& c, Name, Value v) {
         if (StretchMode(v) >= 0)
             c.imageStretchMode = StretchMode(v);
     }},
    {u"TextWrapping",
     [](CxSkinStatic2& c, Name, Value v) { c.SetTextWrapping(v == u"Wrap" ? 0 : 0x1000); }},
    {u"BorderLine",
     [](CxSkinStatic2& c, Name, Value v) {
         // Only the number of pieces is checked here. With four of them the whole string goes to
         // the control unparsed; with any other number the border stays as it is.
         if (SplitString(v, u",").size() == 4)
             c.SetBorderLine(v);
     }},
    {u"BorderLineColor",
     [](CxSkinStatic2& c, Name, Value v) { c.SetBorderLineColor(ReadColor(v)); }},
    {u"TextLighting", [](CxSkinStatic2& c, Name, Value v) { c.textLighting = ReadInt(v); }},
    {u"TextHtml", [](CxSkinStatic2& c, Name, Value v) { c.markupText = v == u"True" ? 1 : 0; }},
    {u"AntiAliasDrawing",
     [](CxSkinStatic2& c, Name, Value v) { c.antialias = v == u"True" ? 1 : 0; }},
    {u"MouseMove", [](CxSkinStatic2& c, Name, Value v) { c.SetMouseMove(v == u"True"); }},
};

// Two finite numbers separated by ","; false, reported, for anything else.
bool ReadPair(Name name, Value value, double& x, double& y) {
    const auto pieces = SplitString(value, u",");
    if (pieces.size() != 2)
        return false;
    // Both outputs are written before they are checked, so a caller may use them only when the
    // result is true.
    x = ParseDouble(pieces[0]);
    y = ParseDouble(pieces[1]);
    // The limit of 1000 is inclusive and holds for each number by itself: "0,1000" passes,
    // "0,1001" is refused as a pair.
    if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) <= 1000 && std::fabs(y) <= 1000)
        return true;
    zml::ReportBadValue(name, value, u"is not a pair of numbers and is ignored");
    return false;
}

const Attribute<CxSkinShape> kShape[] = {
    {u"Type",
     [](CxSkinShape& c, Name, Value v) {
         // An unknown word falls through to shape 0; the fill mode below treats unknown words the
         // same way.
         c.SetShapeType(v == u"Ellipse" ? 1 : v == u"Triangle" ? 2 : 0);
     }},
    {u"Fill",
     [](CxSkinShape& c, Name, Value v) {
         c.SetFillMode(v == u"Gradient" ? 2 : v == u"Solid" ? 1 : 0);
     }},
    {u"Solid.Color", [](CxSkinShape& c, Name, Value v) { c.SetColor(ReadColor(v)); }},
    {u"Gradient.StartPoint",
     [](CxSkinShape& c, Name n, Value v) {
         // Start and end point change only as a whole: if one number of the pair is refused,
         // neither reaches the shape.
         double x, y;
         if (ReadPair(n, v, x, y))
             c.SetGradientStart(x, y);
     }},
    {u"Gradient.EndPoint",
     [](CxSkinShape& c, Name n, Value v) {
         double x, y;
         if (ReadPair(n, v, x, y))
             c.SetGradientEnd(x, y);
     }},
    {u"Gradient.Stops",
     [](CxSkinShape& c, Name n, Value v) {
         // Stops are separated by ";" and each holds an offset and a colour separated by ",". They
         // are added one by one in the order of the text, so a bad one does not hold back the
         // others. A colour that itself contains a comma makes more than two pieces, and its stop
         // is passed over.
         for (const std::u16string& stop : SplitString(v, u";")) {
             const auto pieces = SplitString(stop, u",");
             if (pieces.size() != 2)
                 continue;
             const double offset = ParseDouble(pieces[0]);
             if (!std::isfinite(offset))
                 zml::ReportBadValue(n, stop, u"has no offset and is skipped");
             else
                 c.AddGradientStop(offset, ReadColor(pieces[1]));
         }
     }},
};

#undef FLAG

}  // namespace

// The base call is an argument, so it has finished before ApplyAfter starts; a name known to both
// therefore reaches the common attributes first. The slider pointer is null until CreateControl
// has run.
int CZmlSlider::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kSlider, slider, name, value);
}

// Makes sure both ends of the range still fit in 32 bits once multiplied by the scale. A maximum
// of 3000 with six decimals would become 3000000000, above 2147483647, so the scale goes back to
// 1. A scale below 2 cannot enlarge the range and needs no check.
int CZmlSlider::Create() {
    if (slider != nullptr && slider->GetValueScale() >= 2) {
        // The products are formed in 64 bits; in 32 bits they would overflow before they could be
        // compared.
        const int64_t scale = slider->GetValueScale();
        const int64_t low = int64_t{slider->GetMin()} * scale;
        const int64_t high = int64_t{slider->GetMax()} * scale;
        if (low < INT32_MIN || low > INT32_MAX || high < INT32_MIN || high > INT32_MAX) {
            ReportZmlProblem(
                u"\"SmallChange\": the range with these decimals is too large; "
                u"the slider keeps whole numbers");
            // This has to come before the base Create, which creates the control with the scale it
            // finds.
            slider->SetValueScale(1);
        }
    }
    return CZmlObject::Create();
}

// The typed pointer is kept for the attribute table, while Wrap stores the same control for the
// base class. Passing true makes this element free the control unless it is placed or handed over.
void CZmlSlider::CreateControl() {
    slider = new CxSkinSlider;
    Wrap(slider, true);
}

// The control exists as soon as the element does, so attributes can be applied without a
// CreateControl step. The member is initialized before the body runs, which is what lets Wrap
// receive it.
CZmlTextbox::CZmlTextbox() : textBox(new CxSkinTextBox) {
    Wrap(textBox, true);
}

int CZmlTextbox::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kTextBox, textBox, name, value);
}

CZmlStatic::CZmlStatic() : image(new CxSkinStatic2) {
    Wrap(image, true);
}

int CZmlStatic::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kStatic, image, name, value);
}

CZmlShape::CZmlShape() : shape(new CxSkinShape) {
    Wrap(shape, true);
}

int CZmlShape::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kShape, shape, name, value);
}
