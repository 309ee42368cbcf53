/*
 * Holds what markup elements have in common: setting shared attributes, linking elements and
 * controls to their parents, and deciding who frees a control. Wrap records the control, its
 * CxSkinCtrl side if it has one, and whether the element owns it. SetAttribute looks a name up in
 * one table, whose entries write to the control and, for the size, to the element as well. An
 * owned control is freed by the destructor only while it has no parent window. Release takes the
 * element out of its parent, releases the children and then deletes the element.
 */
#include "panel/markup/zml_object.h"

#include <algorithm>

#include "panel/markup/zml_shell_services.h"
#include "panel/markup/zml_values.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32user/winuser.h"

namespace {

using zml::ReadCoordinate;
using zml::ReadFinite;

struct CursorName {
    const char16_t* name;
    WORD id;
};
// The numbers are the Windows identifiers of the predefined system cursors.
constexpr CursorName kCursors[] = {
    {u"Arrow", 32512},    {u"Hand", 32649},    {u"Ibeam", 32513},    {u"Cross", 32515},
    {u"No", 32648},       {u"SizeAll", 32646}, {u"SizeNESW", 32643}, {u"SizeNS", 32645},
    {u"SizeNWSE", 32642}, {u"SizeWE", 32644},  {u"UpArrow", 32516},  {u"WaitCursor", 32514},
};
// The skin's own cursor resource that "None" selects.
constexpr WORD kNoneCursor = 301;

// Changes one bit and keeps the others, so bold, italic and underline can come in any order. With
// bold and italic set (3), "FontItalic" set to "False" leaves 3 & ~2 = 1, which is bold alone.
void SetStyleBit(CxSkinCtrl& c, int bit, bool on) {
    c.fontStyle = on ? (c.fontStyle | bit) : (c.fontStyle & ~bit);
    static_cast<IxSkinCtrl&>(c).SetFontStyle(c.fontStyle);
}

// A tool tip from the language table keeps the key it was shown from for a language switch.
void SetLocalizedTooltip(CxSkinCtrl& c, const std::u16string& value) {
    const std::u16string tip = zml::Localize(value);
    static_cast<IxSkinCtrl&>(c).SetTooltip(tip);
    if (tip != value)
        c.tooltipLanguageKey = value;
}

// The negated test also catches a value that is not a number, because every comparison with it is
// false; it becomes the lower limit. With limits 1 and 100, 150 gives 100 and 0.5 gives 1.
double HeldTo(double value, double low, double high) {
    return !(value >= low) ? low : value > high ? high : value;
}

// An attribute every control takes. The element is passed for the two that it remembers.
struct CommonAttribute {
    const char16_t* name;
    void (*apply)(CZmlObject& element, CxSkinCtrl& c, const std::u16string& name,
                  const std::u16string& value, int32_t& width, int32_t& height);
};

// Gives every entry the same signature, so each lambda converts to the function pointer; the void
// casts quiet warnings about unused parameters. The body is a single macro argument, so a comma in
// it must stand inside parentheses, as braces do not protect it.
#define COMMON(body)                                                      \
    [](CZmlObject& element, CxSkinCtrl& c, const std::u16string& name,    \
       const std::u16string& value, int32_t& width, int32_t& height) {    \
        IxSkinCtrl& face = c;                                             \
        (void)element, (void)face, (void)name, (void)width, (void)height; \
        body;                                                             \
    }

// Out-of-range numbers are mostly pulled to the nearest limit. Scales differ: below 0.1, or not a
// number, they become 1.0, while anything above 10 becomes 10. Skew angles are held to 45 degrees
// either way and divided by 45, so 9 is stored as 0.2 and 90 as 1.0.
const CommonAttribute kCommon[] = {
    {u"Name", COMMON(face.SetName(value))},
    {u"Left", COMMON(int v; if (ReadCoordinate(name, value, v)) face.SetLeft(v))},
    {u"Top", COMMON(int v; if (ReadCoordinate(name, value, v)) face.SetTop(v))},
    {u"Width", COMMON(int v; if (ReadCoordinate(name, value, v) && v >= 0) {
         // A negative size is ignored. An accepted one goes to the control and also to the
         // element, where GetSize finds it.
         face.SetWidth(v);
         width = v;
     })},
    {u"Height", COMMON(int v; if (ReadCoordinate(name, value, v) && v >= 0) {
         face.SetHeight(v);
         height = v;
     })},
    {u"Text", COMMON(const std::u16string text = zml::Localize(value); face.SetText(text);
                     if (text == value) c.localize = 0; else c.languageKey = value)},
    {u"Cursor",
     COMMON(if (value == u"None") face.SetCursor(MAKEINTRESOURCEW(kNoneCursor), 0); else {
         // A name that is not in the table keeps this value, the arrow.
         WORD id = 32512;
         for (const CursorName& cursor : kCursors)
             if (value == cursor.name)
                 id = cursor.id;
         face.SetCursor(MAKEINTRESOURCEW(id), 1);
     })},
    {u"Foreground", COMMON(face.SetForeColor(zml::ReadColor(value)))},
    {u"Foreground.Disabled", COMMON(face.SetDisabledForeColor(zml::ReadColor(value)))},
    {u"FontFamily", COMMON(face.SetFontFamily(value))},
    {u"FontSize",
     COMMON(double v; if (ReadFinite(name, value, v)) face.SetFontSize(HeldTo(v, 1, 100)))},
    {u"FontWeight", COMMON(SetStyleBit(c, 1, value == u"Bold"))},
    {u"FontItalic", COMMON(SetStyleBit(c, 2, value == u"True"))},
    {u"FontUnderline", COMMON(SetStyleBit(c, 4, value == u"True"))},
    {u"FontUnit",
     COMMON(if (value == u"pixel") c.fontUnit = 2; else if (value == u"point") c.fontUnit = 3)},
    {u"Text.HorizontalAlignment", COMMON(if (value == u"Left") face.SetTextHAlign(0);
                                         else if (value == u"Right") face.SetTextHAlign(2))},
    {u"Text.VerticalAlignment", COMMON(if (value == u"Top") face.SetTextVAlign(0);
                                       else if (value == u"Bottom") face.SetTextVAlign(2))},
    {u"Tooltip", COMMON(SetLocalizedTooltip(c, value))},
    {u"ToolTip", COMMON(SetLocalizedTooltip(c, value))},
    {u"Tag", COMMON(face.SetTag(zml::Localize(value)))},
    {u"Visibility", COMMON(c.SetVisible(value == u"Hidden" ? 0 : 1, 0))},
    {u"Opacity", COMMON(face.SetTransparency(zml::TransparencyFromOpacity(ParseDouble(value))))},
    {u"TransformOrigin",
     COMMON(const auto pieces = SplitString(value, u","); if (pieces.size() == 2) {
         // Each part is held to 0 through 1 by itself: "0.5,2" stores 0.5 and 1.
         c.transformOriginX = HeldTo(ParseDouble(pieces[0]), 0, 1);
         c.transformOriginY = HeldTo(ParseDouble(pieces[1]), 0, 1);
     })},
    {u"RotateAngle", COMMON(double v; if (ReadFinite(name, value, v))
                                          face.SetRotateAngle(HeldTo(v, 0, 360), false))},
    {u"ScaleX", COMMON(const double v = ParseDouble(value);
                       face.SetScaleX(!(v >= 0.1) ? 1.0 : std::min(v, 10.0)))},
    {u"ScaleY", COMMON(const double v = ParseDouble(value);
                       face.SetScaleY(!(v >= 0.1) ? 1.0 : std::min(v, 10.0)))},
    {u"SkewAngleX", COMMON(c.shearX = std::clamp(zml::ReadInt(value), -45, 45) / 45.0)},
    {u"SkewAngleY", COMMON(c.shearY = std::clamp(zml::ReadInt(value), -45, 45) / 45.0)},
    {u"Background", COMMON(if (value == u"Transparent") c.hasBackColor = 0;
                           else face.SetBackColor(zml::ReadColor(value)))},
    {u"Freeze", COMMON(if (value == u"True") face.SetFreeze(1))},
};

#undef COMMON

}  // namespace

CZmlObject::CZmlObject(IxSkinObject* wrapped, bool owned) {
    Wrap(wrapped, owned);
}

// For an object that is not a CxSkinCtrl, ctrl becomes null and the common attributes do not
// apply. A null control is never marked as owned. A control wrapped earlier is not freed here,
// only forgotten.
void CZmlObject::Wrap(IxSkinObject* wrapped, bool owned) {
    control = wrapped;
    ctrl = dynamic_cast<CxSkinCtrl*>(wrapped);
    ownsControl = wrapped != nullptr && owned;
}

CZmlObject::~CZmlObject() {
    if (IsControlPlaced())
        return;
    // Made here and never placed or handed over: nothing else will ever free it.
    if (ctrl != nullptr)
        ctrl->DestroyChildren();
    delete dynamic_cast<CxSkinObject*>(control);
}

// Tells whether this element has nothing to free. That includes having no control and not owning
// it, not just a control that sits in a parent window. An owned object that is not a CxSkinCtrl
// never counts as placed; it stops being this element's concern only when ownership is given up.
bool CZmlObject::IsControlPlaced() {
    if (control == nullptr || !ownsControl)
        return true;
    return ctrl != nullptr && ctrl->CLayerWnd::parent != nullptr;
}

// Returns 0 for a name that is not in the table, which tells a derived element to try its own. An
// empty value also gives 0 and changes nothing, so it cannot be used to clear a text.
int CZmlObject::SetAttribute(const std::u16string& name, const std::u16string& value) {
    if (ctrl == nullptr || value.empty())
        return 0;
    for (const CommonAttribute& attribute : kCommon) {
        if (name == attribute.name)
            return zml::Guarded(name,
                                [&] { attribute.apply(*this, *ctrl, name, value, width, height); });
    }
    return 0;
}

int CZmlObject::Create() {
    if (control == nullptr)
        return 0;
    // The parent is looked at only after the control's own Create. A missing one is reported but
    // does not stop the build.
    control->Create();
    if (ctrl != nullptr && !IsControlPlaced())
        ReportZmlProblem(u"has no parent control to be placed in");
    return 0;
}

void CZmlObject::NotifyLoaded() {
    if (control == nullptr)
        return;
    auto* object = dynamic_cast<CxSkinObject*>(control);
    // Without a handler there is nobody to tell, and the Dialog step below is skipped as well.
    if (object == nullptr || object->attachedHandler == nullptr)
        return;
    // A dialog lays its window out from what its markup stored before its handler hears of it.
    if (GetTypeName() == u"Dialog")
        control->Create();
    GetZmlShellServices()->OnMarkupLoaded(object->attachedHandler);
}

std::u16string CZmlObject::GetTypeName() {
    return control != nullptr ? control->GetTypeName() : std::u16string();
}

void CZmlObject::SetId(int32_t id) {
    if (control != nullptr)
        control->SetId(id);
}

// Links the elements only and leaves the control's parent unset. A menu item works this way: its
// Create later reaches the menu through the stored parent.
void CZmlObject::AttachAsItem(IZmlObject* parentElement) {
    if (parentElement == nullptr)
        return;
    parent = parentElement;
    if (auto* base = dynamic_cast<CZmlObject*>(parentElement))
        base->AddChildElement(this);
}

// Links both trees, the elements and their controls. Without a control nothing is linked, not even
// the elements.
void CZmlObject::AttachToParent(IZmlObject* parentElement) {
    if (control == nullptr || parentElement == nullptr)
        return;
    parent = parentElement;
    if (auto* base = dynamic_cast<CZmlObject*>(parentElement))
        base->AddChildElement(this);
    control->SetParent(parentElement->GetControl());
}

void CZmlObject::GetSize(int32_t& w, int32_t& h) {
    w = width;
    h = height;
}

void CZmlObject::Release() {
    // Unlinking comes first, so the parent never holds a pointer to a deleted element.
    if (auto* base = dynamic_cast<CZmlObject*>(parent))
        base->RemoveChildElement(this);
    parent = nullptr;
    // Children go before this element, while its control still exists. A child normally removes
    // itself from the list during its Release, so the loop reads the last entry afresh each time.
    while (!children.empty()) {
        IZmlObject* child = children.back();
        child->Release();
        // A child that kept itself out of the list must not be released twice.
        if (!children.empty() && children.back() == child)
            children.pop_back();
    }
    // The element must have been made with new, and nothing may touch it after this call.
    delete this;
}

void CZmlObject::AddChildElement(IZmlObject* child) {
    children.push_back(child);
}

// A child that is not in the list is ignored, so removing it twice does no harm.
void CZmlObject::RemoveChildElement(IZmlObject* child) {
    auto found = std::find(children.begin(), children.end(), child);
    if (found != children.end())
        children.erase(found);
}
