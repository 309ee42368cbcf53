/*
 * Feeds markup attributes to a tab strip control and adds tabs to it. A strip attribute is offered
 * to the common attributes first and then looked up in a table, whose matching entry converts the
 * value and calls one setter. A tab item collects its values in fields until it is created, then
 * finds the strip through its parent element and passes them over in one call. The strip's control
 * must therefore exist before its items are created.
 */
#include "panel/markup/zml_tab.h"

#include "panel/markup/zml_values.h"
#include "panel/skin/skin_tab.h"

namespace {

using zml::Attribute;
using zml::ReadColor;
using Name = const std::u16string&;
using Value = const std::u16string&;

// The first entry whose name matches is run, with failures kept inside the entry: a TextOffsetX of
// 40000 is reported and its setter is not called.
const Attribute<CxSkinTab> kTab[] = {
    {u"TabType", [](CxSkinTab& c, Name, Value v) { c.tabType = v == u"overlapped" ? 1 : 0; }},
    ZML_IMAGE(u"Image.Background", CxSkinTab, SetBkImage),
    // The strip hands its tab images to each tab as the tab is added, and a tab whose image
    // failed there would be left half made.
    ZML_LOADED_IMAGE(u"Item.Image.Uncheck.Normal", CxSkinTab, SetItemUncheckNormalImage),
    ZML_LOADED_IMAGE(u"Item.Image.Uncheck.MouseOver", CxSkinTab, SetItemUncheckOverImage),
    ZML_LOADED_IMAGE(u"Item.Image.Check.Normal", CxSkinTab, SetItemCheckNormalImage),
    ZML_LOADED_IMAGE(u"Item.Image.Check.MouseOver", CxSkinTab, SetItemCheckOverImage),
    {u"Item.Foreground.Selected",
     [](CxSkinTab& c, Name, Value v) { c.SetItemSelectedForeColor(ReadColor(v)); }},
    {u"Item.Foreground.MouseOver",
     [](CxSkinTab& c, Name, Value v) { c.SetItemOverForeColor(ReadColor(v)); }},
    {u"Item.Foreground.MouseDown",
     [](CxSkinTab& c, Name, Value v) { c.SetItemDownForeColor(ReadColor(v)); }},
    {u"Item.TextPosition",
     [](CxSkinTab& c, Name, Value v) {
         // An unknown word gives 0, so the strip keeps the position it had.
         const int position = zml::TextPosition(v);
         if (position != 0)
             c.SetItemTextPosition(position);
     }},
    ZML_COORDINATE(u"TextOffsetX", CxSkinTab, SetItemTextOffsetX),
    ZML_COORDINATE(u"TextOffsetY", CxSkinTab, SetItemTextOffsetY),
};

}  // namespace

int CZmlTab::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kTab, tab, name, value);
}

void CZmlTab::CreateControl() {
    // The pointer is kept beside the wrapped control because the table needs the concrete type;
    // while it is null, the strip's own attributes are not applied.
    tab = new CxSkinTab;
    Wrap(tab, true);
}

int CZmlTabItem::SetAttribute(const std::u16string& attribute, const std::u16string& value) {
    if (value.empty())
        return 1;
    // The tooltip is localised here but the text is not, since the strip localises the text
    // itself.
    if (attribute == u"Name")
        name = value;
    else if (attribute == u"Text")
        text = value;
    else if (attribute == u"Tooltip")
        tooltip = zml::Localize(value);
    else if (attribute == u"Image")
        zml::ResolveImage(attribute, value, imagePath);
    else if (attribute == u"Left")
        zml::WithCoordinate(attribute, value, [&](int v) { left = v; });
    else if (attribute == u"Top")
        zml::WithCoordinate(attribute, value, [&](int v) { top = v; });
    return 1;
}

int CZmlTabItem::Create() {
    if (parent == nullptr)
        return 0;
    auto* tab = dynamic_cast<CxSkinTab*>(parent->GetControl());
    // A parent element without a control ends here too, because the cast of null is null.
    if (tab == nullptr) {
        ReportZmlProblem(u"a TabItem belongs in a Tab and is left out");
        return 0;
    }
    tab->AddTabItem(name, text, tooltip, POINT{left, top});
    // Clearing comes after the hand-over, so these values cannot carry into another Create.
    name.clear();
    text.clear();
    tooltip.clear();
    left = 0;
    top = 0;
    return 0;
}
