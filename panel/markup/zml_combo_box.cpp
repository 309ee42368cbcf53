/*
 * Translates the attributes of combo boxes, list boxes and their items into calls on the skin
 * controls. The two list elements share ApplyListAttribute, which goes on to the element's own
 * table, the item table and the scroll table only when the common attributes did not take the
 * name. The item elements work differently: SetAttribute collects values in members, and Create
 * then adds one row to the parent's control. That control must therefore exist and be of the
 * matching kind before an item's Create runs.
 */
#include "panel/markup/zml_combo_box.h"

#include "panel/markup/zml_scroll_vocabulary.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_utilities.h"

namespace {

using zml::Attribute;
using zml::ReadColor;
using Name = const std::u16string&;
using Value = const std::u16string&;

// GDI+ style bits of an item font.
constexpr int kBold = 1;

// For setters that take the four edges as separate arguments. The rectangle starts uninitialised,
// so the setter runs only when ReadRect reports success; otherwise the control keeps its former
// edges.
#define ZML_RECT(attribute, Control, call)                \
    {                                                     \
        attribute, [](Control& c, Name n, Value v) {      \
            RECT r;                                       \
            if (zml::ReadRect(n, v, r))                   \
                c.call(r.left, r.top, r.right, r.bottom); \
        }                                                 \
    }
// For setters whose first argument selects which colour is meant. With SetItemTextColor, 0 is the
// normal text and 1 the selected text; with SetColor and SetDropListColor, 0 is the list
// background and 1 the background of the selected item.
#define ZML_STYLE_COLOUR(attribute, Control, call, style)                         \
    {                                                                             \
        attribute, [](Control& c, Name, Value v) { c.call(style, ReadColor(v)); } \
    }

// What the list box and the combo box (for its drop list) both take about their items. The
// font settings apply to both item styles, the normal and the selected one.
template <class Control>
struct ItemVocabulary {
    // Each control type gets its own copy of the table, compiled against that type's setters. An
    // entry added here therefore needs a setter of the same name and arguments in both
    // CxSkinComboBox and CxSkinListBox.
    static inline const Attribute<Control> table[] = {
        ZML_COORDINATE(u"Item.Height", Control, SetItemHeight),
        {u"Item.Image.Normal",
         [](Control& c, Name n, Value v) {
             zml::WithImage(n, v, [&](const std::u16string& path) { c.SetItemImage(0, path); });
         }},
        {u"Item.Image.Selected",
         [](Control& c, Name n, Value v) {
             zml::WithImage(n, v, [&](const std::u16string& path) { c.SetItemImage(1, path); });
         }},
        ZML_STYLE_COLOUR(u"Item.Text.Color.Normal", Control, SetItemTextColor, 0),
        ZML_STYLE_COLOUR(u"Item.Text.Color.Selected", Control, SetItemTextColor, 1),
        {u"Item.Text.FontName",
         [](Control& c, Name, Value v) {
             c.SetItemFontName(0, v);
             c.SetItemFontName(1, v);
         }},
        {u"Item.Text.FontWeight",
         [](Control& c, Name, Value v) {
             // The match is exact: "Bold" gives 1, while any other value that arrives here, such
             // as "bold", gives 0, the regular style.
             const int style = v == u"Bold" ? kBold : 0;
             c.SetItemFontWeight(0, style);
             c.SetItemFontWeight(1, style);
         }},
        {u"Item.Text.FontHeight",
         [](Control& c, Name, Value v) {
             // The number is converted once, so both item styles get the same height.
             const int height = zml::FontHeight(ParseDouble(v));
             c.SetItemFontHeight(0, height);
             c.SetItemFontHeight(1, height);
         }},
    };
};

const Attribute<CxSkinComboBox> kCombo[] = {
    {u"ComboboxType",
     [](CxSkinComboBox& c, Name, Value v) {
         // Only the exact text "dropdown" selects the editable type; "Dropdown" or a misspelling
         // selects the fixed list. Textbox.Image depends on this choice, so ComboboxType has to be
         // applied before it.
         c.SetComboType(v == u"dropdown" ? CxSkinComboBox::kEditable : CxSkinComboBox::kFixedList);
     }},
    ZML_IMAGE(u"Image.Background", CxSkinComboBox, SetLabelBkImage),
    ZML_IMAGE(u"Image.Background.MouseOver", CxSkinComboBox, SetLabelBkMouseOverImage),
    ZML_COORDINATE(u"Label.Left", CxSkinComboBox, SetLabelLeft),
    ZML_COORDINATE(u"Label.Top", CxSkinComboBox, SetLabelTop),
    ZML_COORDINATE(u"Label.Width", CxSkinComboBox, SetLabelWidth),
    ZML_COORDINATE(u"Label.Height", CxSkinComboBox, SetLabelHeight),
    ZML_COORDINATE(u"Textbox.Left", CxSkinComboBox, SetTextBoxLeft),
    ZML_COORDINATE(u"Textbox.Top", CxSkinComboBox, SetTextBoxTop),
    ZML_COORDINATE(u"Textbox.Width", CxSkinComboBox, SetTextBoxWidth),
    ZML_COORDINATE(u"Textbox.Height", CxSkinComboBox, SetTextBoxHeight),
    {u"Textbox.Image",
     [](CxSkinComboBox& c, Name n, Value v) {
         // Only the editable type has a text box to take it.
         if (c.GetTextBox() == nullptr) {
             // The test sees only what has been applied so far, so this is reported even if
             // ComboboxType is set to "dropdown" later on the same element.
             zml::ReportBadValue(n, v,
                                 u"is ignored: the combo box has no text box until "
                                 u"\"ComboboxType\" is \"dropdown\"");
             return;
         }
         // The picture is tried before the setter is called, so one that does not load leaves the
         // text box's present image alone.
         zml::WithImage(n, v, [&](const std::u16string& path) {
             if (zml::ImageLoads(n, v, path))
                 c.SetTextBoxImage(path);
         });
     }},
    ZML_COORDINATE(u"Dropbutton.Left", CxSkinComboBox, SetDropButtonLeft),
    ZML_COORDINATE(u"Dropbutton.Top", CxSkinComboBox, SetDropButtonTop),
    ZML_COORDINATE(u"Dropbutton.Width", CxSkinComboBox, SetDropButtonWidth),
    ZML_COORDINATE(u"Dropbutton.Height", CxSkinComboBox, SetDropButtonHeight),
    // The combo loads its drop button's pictures only when it makes the button.
    ZML_LOADED_IMAGE(u"Dropbutton.Image.Normal", CxSkinComboBox, SetDropButtonImage),
    ZML_LOADED_IMAGE(u"Dropbutton.Image.MouseOver", CxSkinComboBox, SetDropButtonOverImage),
    ZML_LOADED_IMAGE(u"Dropbutton.Image.Selected", CxSkinComboBox, SetDropButtonSelectedImage),
    ZML_LOADED_IMAGE(u"Dropbutton.Image.Disable", CxSkinComboBox, SetDropButtonDisableImage),
    ZML_RECT(u"Droplist.Margin", CxSkinComboBox, SetDropListMargin),
    ZML_COORDINATE(u"Droplist.Width", CxSkinComboBox, SetDropListWidth),
    {u"Droplist.DynamicWidth",
     [](CxSkinComboBox& c, Name, Value v) { c.SetDropListDynamicWidth(v == u"False" ? 0 : 1); }},
    ZML_COORDINATE(u"Droplist.Height", CxSkinComboBox, SetDropListHeight),
    ZML_STYLE_COLOUR(u"Droplist.Background", CxSkinComboBox, SetDropListColor, 0),
    ZML_IMAGE(u"Droplist.Image.Background", CxSkinComboBox, SetDropListBackgroundImage),
    ZML_COORDINATE(u"Droplist.Image.BottomHeight", CxSkinComboBox, SetDropListBottomHeight),
    ZML_COORDINATE(u"Droplist.OffsetX", CxSkinComboBox, SetDropListOffsetX),
    ZML_COORDINATE(u"Droplist.OffsetY", CxSkinComboBox, SetDropListOffsetY),
    ZML_STYLE_COLOUR(u"Item.Background.Selected", CxSkinComboBox, SetDropListColor, 1),
};

// The selected item's background is listed here and in kCombo, not in ItemVocabulary, because the
// setters differ in name: SetColor for the list box, SetDropListColor for the combo box.
const Attribute<CxSkinListBox> kList[] = {
    ZML_IMAGE(u"Image.Background", CxSkinListBox, SetBackgroundImage),
    ZML_RECT(u"List.Margin", CxSkinListBox, SetListMargin),
    ZML_STYLE_COLOUR(u"List.Background", CxSkinListBox, SetColor, 0),
    ZML_COORDINATE(u"List.Image.BottomHeight", CxSkinListBox, SetBottomHeight),
    ZML_STYLE_COLOUR(u"Item.Background.Selected", CxSkinListBox, SetColor, 1),
};

#undef ZML_RECT
#undef ZML_STYLE_COLOUR

// The list element's own table, then the item and scroll vocabularies.
template <class Control, class Table>
int ApplyListAttribute(int takenAbove, Control* control, const Table& own, Name name, Value value) {
    // A nonzero result means the common attributes have dealt with the name. It is returned
    // unchanged and the tables are not searched.
    if (takenAbove != 0)
        return takenAbove;
    // Before CreateControl has run there is no control to set. An empty value also stops here, so
    // it cannot overwrite a setting made earlier.
    if (control == nullptr || value.empty())
        return 0;
    const int taken = zml::ApplyFirst(*control, name, value, own, ItemVocabulary<Control>::table,
                                      zml::ScrollVocabulary<Control>::table);
    // A negative result becomes 0, so the caller sees it as not taken; for example, -1 gives 0 and
    // 1 stays 1.
    return taken < 0 ? 0 : taken;
}

// What both item elements take: the name as written and the shown text localised, with the
// language key it came from.
bool SetItemText(Name attribute, Value value, std::u16string& name, std::u16string& content,
                 std::u16string* contentKey = nullptr) {
    if (attribute == u"Name") {
        name = value;
    } else if (attribute == u"Content") {
        content = zml::Localize(value);
        // Text that Localize returns unchanged is treated as written for display, and the key is
        // emptied. If the text did change, the value as written was the language key and is kept.
        if (contentKey != nullptr)
            *contentKey = content == value ? std::u16string() : value;
    } else {
        // CZmlComboBoxItem goes on to its own attribute names after this result, while
        // CZmlListBoxItem ignores it.
        return false;
    }
    return true;
}

}  // namespace

// The common attributes are tried while the arguments are evaluated, so they take precedence over
// an entry of the same name in the tables.
int CZmlComboBox::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return ApplyListAttribute(CZmlObject::SetAttribute(name, value), combo, kCombo, name, value);
}

void CZmlComboBox::CreateControl() {
    combo = new CxSkinComboBox;
    Wrap(combo, true);
}

int CZmlListBox::SetAttribute(const std::u16string& name, const std::u16string& value) {
    return ApplyListAttribute(CZmlObject::SetAttribute(name, value), list, kList, name, value);
}

void CZmlListBox::CreateControl() {
    list = new CxSkinListBox;
    Wrap(list, true);
}

int CZmlComboBoxItem::SetAttribute(const std::u16string& attribute, const std::u16string& value) {
    // The empty test comes first, so SetItemText does not run for an empty value and texts
    // collected earlier survive.
    if (value.empty() || SetItemText(attribute, value, name, content, &contentKey))
        return 1;
    if (attribute == u"ParentIndex")
        parentIndex = zml::ReadInt(value);
    else if (attribute == u"Image")
        zml::ResolveImage(attribute, value, imagePath);
    else if (attribute == u"Image.Selected")
        zml::ResolveImage(attribute, value, selectedImagePath);
    return 1;
}

int CZmlComboBoxItem::Create() {
    // Create returns 0 on each path, so its result does not tell whether a row was added.
    if (parent == nullptr)
        return 0;
    // The cast gives null both when the parent has no control and when its control is of another
    // kind; either way the item is reported and skipped.
    auto* combo = dynamic_cast<CxSkinComboBox*>(parent->GetControl());
    if (combo == nullptr) {
        ReportZmlProblem(u"a ComboBoxItem belongs in a ComboBox and is left out");
        return 0;
    }
    // The localised content is the text the row is added with, while name is stored separately
    // through SetItemText. A negative index means that no row was added, so nothing more may be
    // set on it.
    const int index = combo->AddItem(content);
    if (index >= 0) {
        // The control shows an indented item's text after blanks of its own; the text given
        // stays as written.
        if (parentIndex >= 0)
            combo->SetItemIndent(index, parentIndex);
        combo->SetItemText(index, name);
        if (CxSkinListBox* list = combo->GetListBox())
            list->SetItemLanguageKey(index, contentKey);
        // A picture that cannot be loaded leaves the item without it.
        zml::ImageLoads(u"Image", imagePath, imagePath);
        zml::ImageLoads(u"Image.Selected", selectedImagePath, selectedImagePath);
        // The load checks have to come first: their return values are not used, so only the path
        // strings carry the outcome into this call.
        combo->SetItemImages(index, imagePath, selectedImagePath);
    }
    // This runs whether or not the row was added, so a further Create would start without text or
    // indent. The early returns above leave the members as they were.
    content.clear();
    contentKey.clear();
    name.clear();
    parentIndex = -1;
    return 0;
}

int CZmlListBoxItem::SetAttribute(const std::u16string& attribute, const std::u16string& value) {
    // No key pointer is passed, so a list box item keeps the localised text but not the language
    // key it came from.
    if (!value.empty())
        SetItemText(attribute, value, name, content);
    return 1;
}

int CZmlListBoxItem::Create() {
    if (parent == nullptr)
        return 0;
    // As with the combo box item, null covers both a missing control and one of another kind.
    auto* list = dynamic_cast<CxSkinListBox*>(parent->GetControl());
    if (list == nullptr) {
        ReportZmlProblem(u"a ListBoxItem belongs in a ListBox and is left out");
        return 0;
    }
    // The row must be added first, because the name is stored under the index that AddItem
    // returns; a negative index leaves nothing to name.
    const int index = list->AddItem(content);
    if (index >= 0)
        list->SetItemText(index, name);
    return 0;
}
