/*
 * Applies markup attributes to popup menus and their items, and puts finished items into their
 * menu. Neither element uses the common control attributes. An item tries its plain table first; a
 * name that starts with "Normal." or "Over." then goes to a second table, together with the number
 * of that state. The item's Create finds the menu through the parent element, so the item must be
 * attached before Create is called, and from then on the menu owns it.
 */
#include "panel/markup/zml_menu.h"

#include "panel/markup/zml_values.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_utilities.h"

namespace {

using zml::Attribute;
using zml::Localize;
using zml::ReadColor;
using Name = const std::u16string&;
using Value = const std::u16string&;

// A rectangle that cannot be read leaves the margin as it was.
#define MARGIN(attribute, call)                           \
    {                                                     \
        attribute, [](CxSkinMenu& c, Name n, Value v) {   \
            RECT r;                                       \
            if (zml::ReadRect(n, v, r))                   \
                c.call(r.left, r.top, r.right, r.bottom); \
        }                                                 \
    }

const Attribute<CxSkinMenu> kMenu[] = {
    {u"Background", [](CxSkinMenu& c, Name, Value v) { c.SetBackColor(ReadColor(v)); }},
    {u"Image.Background",
     [](CxSkinMenu& c, Name n, Value v) {
         zml::WithImage(n, v, [&](const std::u16string& path) {
             c.SetBackgroundImage(path);
             zml::ImageLoads(n, v, path);
         });
     }},
    MARGIN(u"Margin.Background", SetBackgroundMargin),
    MARGIN(u"Margin.Item", SetItemMargin),
    ZML_COORDINATE(u"MaxWidth", CxSkinMenu, SetMaxWidth),
    {u"DynamicWidth",
     [](CxSkinMenu& c, Name, Value v) { c.SetDynamicWidth(v == u"True" ? 1 : 0); }},
    {u"TrackingAlign",
     [](CxSkinMenu& c, Name, Value v) { c.SetTrackingAlign(v == u"TOP" ? 1 : 0); }},
    {u"TrackingOffset",
     [](CxSkinMenu& c, Name n, Value v) {
         // The limits are inclusive and apply in both directions. One coordinate out of range
         // rejects the whole point, so the menu never gets half of a new offset.
         const POINT p = ParsePoint(v);
         if (p.x < -zml::kMaxCoordinate || p.x > zml::kMaxCoordinate ||
             p.y < -zml::kMaxCoordinate || p.y > zml::kMaxCoordinate)
             zml::ReportBadValue(n, v, u"is out of range and is ignored");
         else
             c.SetTrackingOffset(p.x, p.y);
     }},
    {u"Opacity",
     [](CxSkinMenu& c, Name, Value v) {
         c.SetTransparency(zml::TransparencyFromOpacity(ParseDouble(v)), false);
     }},
};

#undef MARGIN

// Flags by the first word found in this order; none found changes nothing.
int MenuItemFlags(Value v) {
    // The words are searched for anywhere in the text and the first hit wins, so flags are not
    // combined: "Disabled, Checked" gives 8, because "Checked" is tested before "Disabled".
    if (v.find(u"Separator") != std::u16string::npos)
        return 0x800;
    if (v.find(u"Checked") != std::u16string::npos)
        return 8;
    if (v.find(u"Disabled") != std::u16string::npos)
        return 2;
    return -1;
}

const Attribute<CxSkinMenuItem> kMenuItem[] = {
    {u"Name", [](CxSkinMenuItem& c, Name, Value v) { c.SetName(v); }},
    {u"Flags",
     [](CxSkinMenuItem& c, Name, Value v) {
         // The -1 for an unknown word must not reach the item, where it would set every bit.
         if (MenuItemFlags(v) >= 0)
             c.SetFlags(MenuItemFlags(v));
     }},
    {u"Content", [](CxSkinMenuItem& c, Name, Value v) { c.SetContent(Localize(v)); }},
    ZML_COORDINATE(u"Height", CxSkinMenuItem, SetHeight),
    ZML_COORDINATE(u"TitleWidth", CxSkinMenuItem, SetTitleWidth),
    {u"SkipTitleDrawing",
     [](CxSkinMenuItem& c, Name, Value v) { c.SetSkipTitleDrawing(v == u"True" ? 1 : 0); }},
    {u"DrawTextContent",
     [](CxSkinMenuItem& c, Name, Value v) { c.SetDrawTextContent(v == u"True" ? 1 : 0); }},
    {u"Effect",
     [](CxSkinMenuItem& c, Name, Value v) {
         // Any word other than the two named ones selects effect 3.
         c.SetEffect(v == u"Image" ? 1 : v == u"ColorMasking" ? 2 : 3);
     }},
    ZML_IMAGE(u"Image.Icon", CxSkinMenuItem, SetIconImage),
    ZML_IMAGE(u"Image.Check", CxSkinMenuItem, SetCheckImage),
    ZML_IMAGE(u"Image.SubMenu", CxSkinMenuItem, SetSubMenuImage),
    ZML_IMAGE(u"Image.Separator", CxSkinMenuItem, SetSeparatorImage),
};

// What follows "Normal." (state 0) or "Over." (state 1).
struct StateAttribute {
    // The attribute name without its state prefix, compared as a whole.
    const char16_t* rest;
    // A plain function pointer, so the lambdas in the table cannot capture; the state comes in as
    // an argument instead.
    void (*apply)(CxSkinMenuItem& c, int state, Name n, Value v);
};

// One table serves both states: "Over.Text.Foreground" arrives here as "Text.Foreground" with
// state 1.
const StateAttribute kMenuItemState[] = {
    {u"Background",
     [](CxSkinMenuItem& c, int s, Name, Value v) { c.SetBackColor(s, ReadColor(v)); }},
    {u"Image.Background",
     [](CxSkinMenuItem& c, int s, Name n, Value v) {
         zml::WithImage(n, v, [&](const std::u16string& p) { c.SetItemBackgroundImage(s, p); });
     }},
    {u"Image.Content",
     [](CxSkinMenuItem& c, int s, Name n, Value v) {
         zml::WithImage(n, v, [&](const std::u16string& p) { c.SetItemContentImage(s, p); });
     }},
    {u"Text.Foreground",
     [](CxSkinMenuItem& c, int s, Name, Value v) { c.SetTextColor(s, ReadColor(v)); }},
    {u"Text.FontName", [](CxSkinMenuItem& c, int s, Name, Value v) { c.SetFontName(s, v); }},
    {u"Text.FontWeight",
     [](CxSkinMenuItem& c, int s, Name, Value v) { c.SetFontWeight(s, v == u"Bold" ? 1 : 0); }},
    {u"Text.FontHeight", [](CxSkinMenuItem& c, int s, Name,
                            Value v) { c.SetFontHeight(s, zml::FontHeight(ParseDouble(v))); }},
    // One light colour for the item, whichever state names it.
    {u"LightColor", [](CxSkinMenuItem& c, int, Name, Value v) { c.SetLightColor(ReadColor(v)); }},
};

}  // namespace

// Only a menu made here is owned. An existing one is wrapped without ownership, so it outlives
// this element.
CZmlMenu::CZmlMenu(CxSkinMenu* existing) {
    menu = existing != nullptr ? existing : new CxSkinMenu;
    Wrap(menu, existing == nullptr);
}

// The result of the table is dropped on purpose: a name the menu does not know still returns 1 and
// counts as taken. Only a missing menu or an empty value returns 0.
int CZmlMenu::SetAttribute(const std::u16string& name, const std::u16string& value) {
    if (menu == nullptr || value.empty())
        return 0;
    zml::Apply(kMenu, *menu, name, value);
    return 1;
}

CZmlObject* CreateZmlMenu(CxSkinMenu* menu) {
    return new CZmlMenu(menu);
}

CZmlMenuItem::CZmlMenuItem() : item(new CxSkinMenuItem) {
    Wrap(item, true);
}

int CZmlMenuItem::SetAttribute(const std::u16string& name, const std::u16string& value) {
    if (item == nullptr || value.empty())
        return 0;
    // A negative result means the plain table has no such name, and only then are the state
    // prefixes tried.
    const int taken = zml::Apply(kMenuItem, *item, name, value);
    if (taken >= 0)
        return taken;
    int state = -1;
    std::u16string rest;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The 7 and the 5 below are the lengths of "Normal." and "Over.", point included.
    if (name.rfind(u"Normal.", 0) == 0) {
        state = 0;
        rest = name.substr(7);
    } else if (name.rfind(u"Over.", 0) == 0) {
        state = 1;
        rest = name.substr(5);
    } else {
        return 0;
    }
    for (const StateAttribute& attribute : kMenuItemState) {
        if (rest == attribute.rest)
            return zml::Guarded(name, [&] { attribute.apply(*item, state, name, value); });
    }
    // The prefix was right but the rest is unknown; the name counts as taken all the same, unlike
    // one without a prefix, which returns 0.
    return 1;
}

// Returns 0 on every path. An item without a parent, or with one that holds no menu, stays owned
// by this element and is freed with it.
int CZmlMenuItem::Create() {
    if (parent == nullptr)
        return 0;
    // A parent element without a control ends up here as well, since casting null gives null.
    auto* menu = dynamic_cast<CxSkinMenu*>(parent->GetControl());
    if (menu == nullptr) {
        ReportZmlProblem(u"a SkinMenuItem belongs in a SkinMenu and is left out");
        return 0;
    }
    menu->AddItem(item);
    // Without this the element would still count as the owner, and its destructor would free an
    // item that the menu goes on using.
    HandOverControl();
    return 0;
}
