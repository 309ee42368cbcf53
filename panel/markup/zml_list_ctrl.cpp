/*
 * Applies markup attributes to the list controls and the item panel. The multi-column list and the
 * item panel each use one table after the common attributes. A panel list goes further: its table
 * and the scroll vocabulary come next, then a check of the value for known hook names, and last
 * the control's own SetExtraAttribute. The two concrete panel lists differ only in the control and
 * the hook table that their CreateControl gives to WrapList, and until that call there is no list
 * to set attributes on.
 */
#include "panel/markup/zml_list_ctrl.h"

#include "panel/markup/zml_parser.h"
#include "panel/markup/zml_scroll_vocabulary.h"
#include "panel/skin/list_ctrl.h"
#include "panel/skin/panel_list_ctrl.h"
#include "panel/skin/skin_utilities.h"

namespace {

using zml::Attribute;
using zml::ReadColor;
using Name = const std::u16string&;
using Value = const std::u16string&;
using HookName = CZmlPanelList::HookName;

const Attribute<CxSkinListCtrl> kListCtrl[] = {
    ZML_IMAGE(u"Image.Background", CxSkinListCtrl, SetListCtrlBgImg),
    {u"List.Background",
     [](CxSkinListCtrl& c, Name, Value v) { c.SetListBackColor(ReadColor(v)); }},
};

const Attribute<CxSkinPanelListBase> kPanelList[] = {
    ZML_IMAGE(u"Image.Background", CxSkinPanelListBase, SetBackgroundImage),
    {u"List.Background",
     [](CxSkinPanelListBase& c, Name, Value v) { c.SetListBackColor(ReadColor(v)); }},
    {u"List.Margin",
     [](CxSkinPanelListBase& c, Name n, Value v) {
         RECT r;
         if (zml::ReadRect(n, v, r))
             c.SetListMargin(r.left, r.top, r.right, r.bottom);
     }},
    ZML_COORDINATE(u"Item.Width", CxSkinPanelListBase, SetItemWidth),
    ZML_COORDINATE(u"Item.Height", CxSkinPanelListBase, SetItemHeight),
};

// Item and title templates are markup files of the skin, named without ".zml".
constexpr const char16_t* kTemplates[] = {u"ItemStyle", u"TitleStyle"};

// The second field marks values that must pass as a coordinate before the control sees them.
// Entries with false are free text, of which only the template names are checked further.
const HookName kListCtrl2Hook[] = {
    {u"ItemStyle", false},
    {u"Item.OffsetX", true},
    {u"Item.OffsetY", true},
    {u"Scroll.Thumb.PositionStart", true},
    {u"Scroll.Thumb.PositionEnd", true},
    {u"WaitingAreaHeight", true},
    {u"ItemCountPerPage", true},
    {u"EmptyContentPrompt", false},
};

const HookName kGroupListHook[] = {
    {u"ItemStyle", false},        {u"TitleStyle", false},         {u"Item.OffsetX", true},
    {u"Item.OffsetY", true},      {u"Item.GroupOffsetX", true},   {u"Item.GroupOffsetY", true},
    {u"GroupItemMaxCount", true}, {u"EmptyContentPrompt", false},
};

// The comparison is by content and case-sensitive. The result points into the table itself, so it
// stays valid as long as the table does; null means the name is not listed.
const HookName* FindHookName(std::span<const HookName> names, Name name) {
    for (const HookName& hook : names) {
        if (name == hook.name)
            return &hook;
    }
    return nullptr;
}

// Whether the hook may have the value: template names that stay in the skin folder, and
// integers the lists' layout arithmetic can take.
bool HookMayTake(const HookName& hook, Name name, Value value) {
    // The number is read only as a test and then dropped, since the hook takes the original text.
    if (hook.integer) {
        int v;
        return zml::ReadCoordinate(name, value, v);
    }
    // The extension is added for the check alone: "row" is tested as "row.zml", but the control
    // still receives "row". A name that is not a template, such as "EmptyContentPrompt", passes
    // through the loop untouched.
    for (const char16_t* templateName : kTemplates) {
        if (name == templateName && !IsInsideSkinFolder(value + u".zml")) {
            zml::ReportBadValue(name, value, u"names no markup of the skin folder and is ignored");
            return false;
        }
    }
    return true;
}

}  // namespace

int CZmlListCtrl::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kListCtrl, list, name, value);
}

void CZmlListCtrl::CreateControl() {
    list = new CxSkinListCtrl;
    Wrap(list, true);
}

// The span only refers to the names and copies nothing, so the array must outlive the element, as
// the constant tables here do.
void CZmlPanelList::WrapList(CxSkinPanelListBase* control, std::span<const HookName> names) {
    list = control;
    hookNames = names;
    Wrap(control, true);
}

int CZmlPanelList::SetAttribute(const std::u16string& name, const std::u16string& value) {
    // A result other than 0 means the common attributes have dealt with the name, and the list's
    // own stages are skipped.
    const int takenAbove = CZmlObject::SetAttribute(name, value);
    if (takenAbove != 0)
        return takenAbove;
    // An empty value stops here, so it can never clear something through the hook.
    if (list == nullptr || value.empty())
        return 0;
    // A negative result means that neither table has the name; 0 or more is a final answer.
    const int taken = zml::ApplyFirst(*list, name, value, kPanelList,
                                      zml::ScrollVocabulary<CxSkinPanelListBase>::table);
    if (taken >= 0)
        return taken;
    // A name missing from the hook table is not turned away: it goes to the control as it is, and
    // the control's result is returned. The table only decides which values are checked first.
    const HookName* hook = FindHookName(hookNames, name);
    if (hook != nullptr && !HookMayTake(*hook, name, value))
        return 0;
    // Starts at 0 so that there is a defined answer even if the guarded call does not reach its
    // assignment.
    int result = 0;
    zml::Guarded(name, [&] { result = list->SetExtraAttribute(name, value); });
    return result;
}

// Answers from the hook table alone, whatever the value. Names from the common or list tables give
// false here although SetAttribute handles them.
bool CZmlPanelList::KnowsAttribute(const std::u16string& name) {
    return FindHookName(hookNames, name) != nullptr;
}

void CZmlListCtrl2::CreateControl() {
    WrapList(new CxSkinListCtrl2, kListCtrl2Hook);
}

void CZmlGroupListCtrl::CreateControl() {
    WrapList(new CxSkinGroupListCtrl, kGroupListHook);
}

namespace {

// The item panel loads its pictures itself, outside the image cache, and keeps an empty one
// for a file it cannot load without saying so; the skin's author hears of it here.
#define ITEM_IMAGE(attribute, call, slot)                                               \
    {                                                                                   \
        attribute, [](CxSkinListCtrlItem& c, Name n, Value v) {                         \
            zml::WithImage(n, v, [&](const std::u16string& path) {                      \
                c.call(path);                                                           \
                if (!path.empty() && c.slot == nullptr)                                 \
                    zml::ReportBadValue(n, v, u"names an image that cannot be loaded"); \
            });                                                                         \
        }                                                                               \
    }

// The last argument names the member that holds the picture. It is read after the setter has run,
// and null with a non-empty path counts as a failed load.
const Attribute<CxSkinListCtrlItem> kItem[] = {
    ITEM_IMAGE(u"Image.Normal", SetNormalImage, normalImage),
    ITEM_IMAGE(u"Image.Over", SetOverImage, overImage),
    ITEM_IMAGE(u"Image.Selected", SetSelectedImage, selectedImage),
};

#undef ITEM_IMAGE

}  // namespace

int CZmlListCtrlItem::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return zml::ApplyAfter(CZmlObject::SetAttribute(name, value), kItem, item, name, value);
}

void CZmlListCtrlItem::CreateControl() {
    item = new CxSkinListCtrlItem;
    Wrap(item, true);
}
