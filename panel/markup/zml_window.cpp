/*
 * Connects markup elements to a dialog, a panel or a page to be loaded. The window and canvas
 * elements act on their control as each attribute arrives, and their Name attribute also creates
 * the page handler registered under that name and attaches it to the control. The embed element
 * only stores its attributes; its Create then looks for a handler starting from the parent's
 * control and has the shell load the page through it. AttachToParent must therefore come before
 * Create.
 */
#include "panel/markup/zml_window.h"

#include "panel/markup/zml_parser.h"
#include "panel/markup/zml_shell_services.h"
#include "panel/markup/zml_values.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32user/window_messages.h"
#include "platform/win32user/winuser.h"

namespace {

// "None", "Uniform", "UniformToFill"; -1 for any other word.
int StretchMode(const std::u16string& value) {
    // The three modes are told apart by exact, case-sensitive words; callers test for a negative
    // result before they store the mode.
    if (value == u"None")
        return SkinStretch_None;
    if (value == u"Uniform")
        return SkinStretch_Uniform;
    if (value == u"UniformToFill")
        return SkinStretch_UniformFill;
    return -1;
}

// Binds the handler registered under the name to the skin object, which owns it from then on.
// A name given twice (by a style and by the element) must not leave two handlers behind.
void BindHandler(CxSkinObject* object, CLayerWnd* rootPanel, const std::u16string& name) {
    IHandler* handler = GetZmlShellServices()->CreateHandlerByName(name);
    // The lookup comes before the release, so a name without a registered handler leaves the
    // attached one in place.
    if (handler == nullptr)
        return;
    // The old handler is released before its pointer is overwritten, as this field is the only way
    // here to reach it.
    if (object->attachedHandler != nullptr)
        GetSkinShellServices()->ReleaseHandler(object->attachedHandler);
    object->attachedHandler = handler;
    GetZmlShellServices()->SetRootPanel(handler, rootPanel);
}

// A size of the window surface: 0 takes the background image's, a negative one has no meaning.
bool ReadWindowSize(const std::u16string& name, const std::u16string& value, int& out) {
    if (!zml::ReadCoordinate(name, value, out))
        return false;
    // By now the caller's variable already holds the negative number, so it may be used only when
    // this function returns true.
    if (out < 0) {
        zml::ReportBadValue(name, value, u"is negative and is ignored");
        return false;
    }
    return true;
}

}  // namespace

CZmlWindow::CZmlWindow(CxSkinDialog* target)
    : CZmlObject(target != nullptr ? static_cast<IxSkinObject*>(target) : nullptr),
      dialog(target) {}

int CZmlWindow::SetAttribute(const std::u16string& name, const std::u16string& value) {
    // Without a dialog, or with an empty value, each name counts as taken and nothing changes. The
    // canvas and the embed answer 0 to an empty value instead.
    if (dialog == nullptr || value.empty())
        return 1;
    int v = 0;
    if (name == u"Name") {
        // The dialog is its own root panel, seen as its CLayerDialog base.
        BindHandler(dialog, static_cast<CLayerDialog*>(dialog), value);
        dialog->SetName(value.c_str());
    } else if (name == u"Title") {
        dialog->SetTitle(zml::Localize(value).c_str());
    } else if (name == u"Background.Image") {
        std::u16string path;
        if (zml::ResolveImage(name, value, path)) {
            // The path is handed over whether or not the image loads; ImageLoads is called just
            // for its report and its answer is dropped.
            static_cast<CLayerDialog*>(dialog)->SetBackgroundImage(path);
            zml::ImageLoads(name, value, path);
        }
    } else if (name == u"Stretch") {
        if (StretchMode(value) >= 0)
            dialog->CLayerDialog::backgroundStretchMode = StretchMode(value);
    } else if (name == u"AllowsTransparency") {
    } else if (name == u"Opacity") {
        // Opacity and transparency run in opposite directions: 0.25 becomes 75.
        dialog->SetTransparency(zml::TransparencyFromOpacity(ParseDouble(value)), false);
    } else if (name == u"Topmost") {
        // Stacking order belongs to a window that exists, so without a handle the attribute is
        // taken and does nothing. The flags make the call ignore the zero position and size and
        // keep the focus where it is.
        if (dialog->m_hWnd != nullptr)
            SetWindowPos(dialog->m_hWnd, value == u"True" ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0,
                         0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    } else if (name == u"AutoHidden") {
        dialog->SetAutoHidden(value == u"True" ? 1 : 0);
    } else if (name == u"Width") {
        // The element's own size and the dialog's are set together, and only after the value has
        // passed, so the two stay equal.
        if (ReadWindowSize(name, value, v))
            width = dialog->width = v;
    } else if (name == u"Height") {
        if (ReadWindowSize(name, value, v))
            height = dialog->height = v;
    } else if (name == u"CornerRadius") {
        if (ReadWindowSize(name, value, v))
            dialog->cornerRadius = v;
    } else if (name == u"ImageCornerX") {
        if (ReadWindowSize(name, value, v))
            dialog->imageCornerX = v;
    } else if (name == u"ImageCornerY") {
        if (ReadWindowSize(name, value, v))
            dialog->imageCornerY = v;
    } else {
        // 0 tells the caller that the window has no such attribute.
        return 0;
    }
    return 1;
}

CZmlCanvas::CZmlCanvas(IxSkinObject* existing) {
    // The second argument separates a control that was passed in from one made here.
    if (existing != nullptr)
        Wrap(existing, false);
    else
        Wrap(new CxSkinPanel, true);
    // This is null when the wrapped control is not a panel; SetAttribute then handles the name
    // itself and passes the rest to the common attributes.
    panel = dynamic_cast<CxSkinPanel*>(GetControl());
}

int CZmlCanvas::SetAttribute(const std::u16string& name, const std::u16string& value) {
    if (GetControl() == nullptr || value.empty())
        return 0;
    // The name is dealt with ahead of the panel test, so any wrapped control that Ctrl() returns
    // can get a page handler, with that control as its root panel.
    if (name == u"Name" && Ctrl() != nullptr) {
        static_cast<IxSkinCtrl*>(Ctrl())->SetName(value);
        BindHandler(Ctrl(), Ctrl(), value);
        return 1;
    }
    if (panel == nullptr)
        return CZmlObject::SetAttribute(name, value);
    if (name == u"Background.Image") {
        std::u16string path;
        if (!zml::ResolveImage(name, value, path))
            return 1;
        // The panel takes a bitmap rather than a path, so the image is loaded here and a failed
        // load never reaches the panel.
        Gdiplus::Bitmap* image = LoadSkinBitmap(path, 1);
        if (image == nullptr) {
            zml::ReportBadValue(name, value, u"names an image that cannot be loaded");
            return 0;
        }
        return zml::Guarded(name, [&] { panel->SetBackgroundBitmap(image); });
    }
    if (name == u"Stretch") {
        if (StretchMode(value) >= 0)
            panel->backgroundStretchMode = StretchMode(value);
        return 1;
    }
    // The last letter picks the axis: Scroll.cy is vertical, Page.cx horizontal. It is worked out
    // for every name but used just by the two pairs below.
    const bool vertical = name.size() > 3 && name.back() == u'y';
    if (name == u"Scroll.cx" || name == u"Scroll.cy") {
        // An out-of-range size is reported and skipped, yet the attribute still counts as taken.
        zml::WithCoordinate(name, value, [&](int v) { panel->SetScrollSize(v, vertical); });
        return 1;
    }
    if (name == u"Page.cx" || name == u"Page.cy") {
        zml::WithCoordinate(name, value, [&](int v) { panel->SetPageSize(v, vertical); });
        return 1;
    }
    if (name == u"Animate.Style") {
        // Any word other than these two selects style 0.
        panel->SetAnimateStyle(value == u"D3D" ? 2 : value == u"2D" ? 1 : 0);
        return 1;
    }
    return CZmlObject::SetAttribute(name, value);
}

int CZmlEmbed::SetAttribute(const std::u16string& name, const std::u16string& value) {
    if (value.empty())
        return 0;
    // The four numbers differ only in where they are stored, so the name picks the field and one
    // range check serves them all.
    int32_t* area = name == u"Left"     ? &areaLeft
                    : name == u"Top"    ? &areaTop
                    : name == u"Width"  ? &areaWidth
                    : name == u"Height" ? &areaHeight
                                        : nullptr;
    if (area != nullptr) {
        zml::WithCoordinate(name, value, [&](int v) { *area = v; });
    } else if (name == u"Name") {
        pageName = value;
    } else if (name == u"Visibility") {
        // Only the exact word Hidden hides the page; any other value shows it.
        visible = value == u"Hidden" ? 0 : 1;
    } else {
        return 0;
    }
    return 1;
}

// The parent's control is remembered here because Create starts its search for a page handler from
// it.
void CZmlEmbed::AttachToParent(IZmlObject* parentElement) {
    AttachAsItem(parentElement);
    if (parentElement != nullptr)
        parentControl = parentElement->GetControl();
}

int CZmlEmbed::Create() {
    // Width and height become right and bottom edges: left 10 with width 200 gives right 210. Each
    // part is at most 32767 in size, so the sums fit in 32 bits.
    const RECT area = {areaLeft, areaTop, areaLeft + areaWidth, areaTop + areaHeight};
    IHandler* handler = GetEventHandler(dynamic_cast<CxSkinObject*>(parentControl));
    if (parentControl == nullptr || handler == nullptr) {
        ReportZmlProblem(u"finds no page handler above it and loads nothing");
        return 0;
    }
    // The page is a file of the skin folder named after it.
    if (!IsInsideSkinFolder(pageName)) {
        zml::ReportBadValue(u"Name", pageName, u"names no page of the skin folder");
        return 0;
    }
    // The result is the shell's own answer, 0 when nothing was built.
    return GetZmlShellServices()->LoadPage(handler, pageName, parent, area, visible);
}

CZmlObject* CreateZmlWindow(CxSkinDialog* dialog) {
    return new CZmlWindow(dialog);
}

CZmlObject* CreateZmlCanvas(IxSkinObject* control) {
    return new CZmlCanvas(control);
}
