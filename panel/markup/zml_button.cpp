/*
 * Connects markup attributes to the setters of the button family of skin controls. Each table
 * pairs an attribute name with a function that converts the text value and calls the control.
 * SetAttribute first offers the attribute to the class above, then hands that result and its own
 * table to zml::ApplyAfter. CreateControl stores one control in the pointer of each level of the
 * chain, so the inherited tables act on the derived control as well.
 */
#include "panel/markup/zml_button.h"

#include "panel/markup/zml_values.h"
#include "panel/skin/skin_check_box.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_repeat_button.h"

namespace {

using zml::Attribute;
using zml::Localize;
using zml::ReadColor;
using zml::ReadInt;
using Name = const std::u16string&;
using Value = const std::u16string&;

const Attribute<CxSkinButton2> kButton[] = {
    ZML_IMAGE(u"Image.Normal", CxSkinButton2, SetNormalSkin),
    ZML_IMAGE(u"Image.MouseOver", CxSkinButton2, SetOverSkin),
    {u"Image.Selected",
     [](CxSkinButton2& c, Name n, Value v) {
         // SetPowerSkin takes four strings where the attribute supplies a single path, so the call
         // is written out here.
         zml::WithImage(n, v,
                        [&](const std::u16string& path) { c.SetPowerSkin(path, u"", u"", u""); });
     }},
    ZML_IMAGE(u"Image.MouseDown", CxSkinButton2, SetDownSkin),
    ZML_IMAGE(u"Image.Disable", CxSkinButton2, SetDisabledSkin),
    ZML_IMAGE(u"Image.Content.Normal", CxSkinButton2, SetContentSkin),
    ZML_IMAGE(u"Image.Content.MouseDown", CxSkinButton2, SetContentDownSkin),
    ZML_IMAGE(u"Image.Content.MouseOver", CxSkinButton2, SetContentOverSkin),
    ZML_IMAGE(u"Image.Content.Selected", CxSkinButton2, SetContentSelectedSkin),
    {u"Tooltip.Check", [](CxSkinButton2& c, Name, Value v) { c.SetCheckTooltip(Localize(v)); }},
    {u"Foreground.Selected",
     [](CxSkinButton2& c, Name, Value v) { c.SetSelectedForeColor(ReadColor(v)); }},
    {u"Foreground.MouseOver",
     [](CxSkinButton2& c, Name, Value v) { c.SetOverForeColor(ReadColor(v)); }},
    {u"Foreground.MouseDown",
     [](CxSkinButton2& c, Name, Value v) { c.SetDownForeColor(ReadColor(v)); }},
    {u"TextPosition",
     [](CxSkinButton2& c, Name, Value v) {
         // A position of 0 is not passed on, so such a value leaves an earlier text position in
         // force.
         const int position = zml::TextPosition(v);
         if (position != 0)
             c.SetTextPosition(position);
     }},
    {u"TextLighting.MouseOver",
     [](CxSkinButton2& c, Name, Value v) { c.SetOverTextLighting(ReadInt(v)); }},
    {u"TextLighting.MouseDown",
     [](CxSkinButton2& c, Name, Value v) { c.SetDownTextLighting(ReadInt(v)); }},
    ZML_COORDINATE(u"TextOffsetX", CxSkinButton2, SetTextOffsetX),
    ZML_COORDINATE(u"TextOffsetY", CxSkinButton2, SetTextOffsetY),
};

const Attribute<CxSkinCheckbox> kCheckbox[] = {
    ZML_IMAGE(u"Image.Uncheck.Normal", CxSkinCheckbox, SetUncheckNormalImage),
    ZML_IMAGE(u"Image.Uncheck.MouseOver", CxSkinCheckbox, SetUncheckOverImage),
    ZML_IMAGE(u"Image.Check.Normal", CxSkinCheckbox, SetCheckNormalImage),
    ZML_IMAGE(u"Image.Check.MouseOver", CxSkinCheckbox, SetCheckOverImage),
};

// RepeatClick is compared exactly: "True" gives 1, while "true" or "1" gives 0.
const Attribute<CxSkinRadioButton> kRadio[] = {
    {u"GroupName", [](CxSkinRadioButton& c, Name, Value v) { c.SetGroupName(v); }},
    {u"RepeatClick",
     [](CxSkinRadioButton& c, Name, Value v) { c.repeatClick = v == u"True" ? 1 : 0; }},
};

}  // namespace

int CZmlButton::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kButton, button, name, value);
}

void CZmlButton::CreateControl() {
    button = new CxSkinButton2;
    Wrap(button, true);
}

int CZmlCheckbox::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlButton::SetAttribute(name, value), kCheckbox, checkbox, name, value);
}

// Both pointers name the same object: kCheckbox works through checkbox, while the inherited
// SetAttribute reaches kButton through button. If button stayed null, the button attributes would
// have no control to act on.
void CZmlCheckbox::CreateControl() {
    checkbox = new CxSkinCheckbox;
    button = checkbox;
    Wrap(checkbox, true);
}

int CZmlRadioButton::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlCheckbox::SetAttribute(name, value), kRadio, radio, name, value);
}

// Three tables lead to this one control, each through its own pointer, so all three pointers are
// set before the element takes attributes.
void CZmlRadioButton::CreateControl() {
    radio = new CxSkinRadioButton;
    checkbox = radio;
    button = radio;
    Wrap(radio, true);
}

// There is no table for this class and so no pointer of its own; setting button is enough for the
// inherited SetAttribute.
void CZmlRepeatButton::CreateControl() {
    auto* repeat = new CxSkinRepeatButton;
    button = repeat;
    Wrap(repeat, true);
}
