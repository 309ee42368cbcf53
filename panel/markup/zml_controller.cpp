/*
 * Turns markup files into controls: as the parser's listener it makes an element for each tag,
 * passes on attributes and lets the element finish. CreateFromFile and LoadInto follow one course:
 * they need a parser, ask MayBuild, keep the path in building while Parse runs, and release the
 * elements afterwards. Element operations run inside Guard, which turns the exceptions it catches
 * into diagnostics. Problems go through ReportProblem, whose running count also lets
 * SetElementAttribute avoid reporting one mistake twice.
 */
#include "panel/markup/zml_controller.h"

#include <cstring>
#include <exception>

#include "panel/markup/zml_button.h"
#include "panel/markup/zml_combo_box.h"
#include "panel/markup/zml_controls.h"
#include "panel/markup/zml_list_ctrl.h"
#include "panel/markup/zml_menu.h"
#include "panel/markup/zml_panel_vs.h"
#include "panel/markup/zml_shell_services.h"
#include "panel/markup/zml_tab.h"
#include "panel/markup/zml_window.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "platform/common/wide_case.h"

namespace {

// Shared by the whole process, so controls built by different controllers draw their numbers from
// one sequence.
uint32_t controlIdCounter = 10000;

// The control is made together with the element, so the attribute setters that follow already have
// something to act on.
template <class Element>
IZmlObject* Make() {
    auto* element = new Element;
    element->CreateControl();
    return element;
}

struct TagEntry {
    const char16_t* tag;
    IZmlObject* (*create)();
};

// CreateElement compares tags exactly, so "button" does not match "Button". The entries for
// Canvas, Panel and SkinMenu wrap factories that take an existing control; LoadInto calls the same
// factories with its target, while a tag passes null.
const TagEntry kTags[] = {
    {u"Button", Make<CZmlButton>},
    {u"Canvas", [] { return static_cast<IZmlObject*>(CreateZmlCanvas(nullptr)); }},
    {u"Panel", [] { return static_cast<IZmlObject*>(CreateZmlCanvas(nullptr)); }},
    {u"CheckBox", Make<CZmlCheckbox>},
    {u"ComboBox", Make<CZmlComboBox>},
    {u"ComboBoxItem", Make<CZmlComboBoxItem>},
    {u"ListBox", Make<CZmlListBox>},
    {u"ListBoxItem", Make<CZmlListBoxItem>},
    {u"ListCtrlItem", Make<CZmlListCtrlItem>},
    {u"ListCtrl", Make<CZmlListCtrl>},
    {u"ListCtrl2", Make<CZmlListCtrl2>},
    {u"GroupListCtrl", Make<CZmlGroupListCtrl>},
    {u"Tab", Make<CZmlTab>},
    {u"TabItem", Make<CZmlTabItem>},
    {u"Image", Make<CZmlStatic>},
    {u"TextBlock", Make<CZmlStatic>},
    {u"RadioButton", Make<CZmlRadioButton>},
    {u"SkinMenu", [] { return static_cast<IZmlObject*>(CreateZmlMenu(nullptr)); }},
    {u"SkinMenuItem", Make<CZmlMenuItem>},
    {u"Shape", Make<CZmlShape>},
    {u"Slider", Make<CZmlSlider>},
    {u"TextBox", Make<CZmlTextbox>},
    {u"Embed", Make<CZmlEmbed>},
    {u"PanelVS", Make<CZmlPanelVS>},
    {u"RepeatButton", Make<CZmlRepeatButton>},
};

// Two Windows paths name one file when they differ only in case.
bool SamePath(const std::u16string& a, const std::u16string& b) {
    return plat::CompareNoCase(a, b) == 0;
}

}  // namespace

uint32_t NextControlId() {
    // The test comes before the increment: a counter of 60000 still yields 60001, and the next
    // call finds 60001, goes back to 30000 and returns 30001. Numbers up to 30000 are thus given
    // out once, while later ones can repeat.
    if (controlIdCounter > 60000)
        controlIdCounter = 30000;
    return ++controlIdCounter;
}

CZmlController* CreateZmlController() {
    return new CZmlController;
}

CZmlController::CZmlController() {
    // The result is not needed here: a failed load leaves parser null, and both build functions
    // test for that.
    LoadDesignDictionary();
}

CZmlController::~CZmlController() {
    if (parser != nullptr)
        parser->Release();
}

void CZmlController::Release() {
    // The object deletes itself, so it must have been made with new, as CreateZmlController does,
    // and must not be used after this call.
    delete this;
}

bool CZmlController::LoadDesignDictionary() {
    CZmlProblemScope scope(this);
    parser = new CZmlParser(this);
    parser->SetBaseFolder(GetZmlShellServices()->GetSkinFolder());
    const std::u16string path = GetSkinShellServices()->ResolveSkinPath(u"DesignDictResource.zml");
    if (parser->LoadResourceDictionary(path))
        return true;
    // The report has to precede the release, because ReportProblem asks the parser for the place.
    // Setting the pointer to null afterwards keeps the destructor from releasing it again.
    ReportProblem(u"the skin's design dictionary cannot be read; no markup can be built");
    parser->Release();
    parser = nullptr;
    return false;
}

void CZmlController::ReportProblem(const std::u16string& message) {
    // This counts problems that are not kept as well, so a caller can still notice a new one when
    // the list is full. With 500 stored, the next problem raises dropped to 1 and its message is
    // discarded.
    ++reported;
    if (diagnostics.size() >= kMaxDiagnostics) {
        ++dropped;
        return;
    }
    ZmlDiagnostic diagnostic;
    if (parser != nullptr)
        diagnostic.place = parser->GetPlace();
    diagnostic.message = message;
    diagnostics.push_back(std::move(diagnostic));
}

void CZmlController::ClearDiagnostics() {
    // The reported counter is left alone: it is only compared with an earlier reading of itself,
    // never shown as a total.
    diagnostics.clear();
    dropped = 0;
}

template <class Operation>
void CZmlController::Guard(Operation operation) {
    try {
        operation();
    } catch (CxSkinControlsException* e) {
        ReportProblem(e->message);
        // This exception is thrown as a pointer, so the handler must delete it, and only after its
        // message has been read.
        delete e;
    } catch (const std::exception& e) {
        ReportProblem(u"cannot be built (" + std::u16string(e.what(), e.what() + strlen(e.what())) +
                      u")");
    }
}

bool CZmlController::MayBuild(const std::u16string& path) {
    // The vector holds the paths of the builds now running, outermost first. With eight of them
    // open, a ninth is refused.
    if (building.size() >= kMaxBuildDepth) {
        ReportProblem(u"pages are nested too deep; \"" + path + u"\" is not built");
        return false;
    }
    // Every open path is compared, not just the innermost, so A embedding B embedding A is caught.
    // The same page used twice side by side is allowed, since its first build has been popped by
    // then.
    for (const std::u16string& open : building) {
        if (SamePath(open, path)) {
            ReportProblem(u"\"" + path + u"\" includes itself and is not built again");
            return false;
        }
    }
    return true;
}

IZmlObject* CZmlController::CreateElement(const std::u16string& tag, IZmlObject* parent) {
    if (tag.empty())
        return nullptr;
    IZmlObject* element = nullptr;
    for (const TagEntry& entry : kTags) {
        if (tag == entry.tag) {
            Guard([&] { element = entry.create(); });
            break;
        }
    }
    if (element == nullptr) {
        // Window has no entry in kTags, so it ends up here and gets a message that says where it
        // belongs.
        ReportProblem(tag == u"Window" ? u"a Window is only the root of a dialog's markup; "
                                         u"the element and what it holds are left out"
                                       : u"unknown element; it and what it holds are left out");
        return nullptr;
    }
    // The element gets its number and its parent before it is returned, so the caller's attributes
    // reach an element that already has both.
    element->SetId(static_cast<int32_t>(NextControlId()));
    element->AttachToParent(parent);
    return element;
}

void CZmlController::SetElementAttribute(IZmlObject* element, const std::u16string& name,
                                         const std::u16string& value) {
    if (element == nullptr)
        return;
    // If the setter complains about the value itself, the count rises, and the message about an
    // unknown attribute is then left out.
    const size_t before = reported;
    int taken = 0;
    Guard([&] { taken = element->SetAttribute(name, value); });
    // Styles hand every element the setters of their kind; only what the element's own start
    // tag says is its author's mistake.
    if (taken != 0 || value.empty() || reported != before || parser->GetPlace().fromStyle)
        return;
    // A result of 0 does not prove the name unknown, since an element may also return it for a
    // name it knows. KnowsAttribute settles that; an element that is not a CZmlObject cannot be
    // asked and is reported.
    auto* base = dynamic_cast<CZmlObject*>(element);
    if (base == nullptr || !base->KnowsAttribute(name))
        ReportProblem(u"unknown attribute \"" + name + u"\" is ignored");
}

void CZmlController::CreateElementControl(IZmlObject* element) {
    if (element != nullptr)
        Guard([&] { element->Create(); });
}

void CZmlController::NotifyElementLoaded(IZmlObject* element) {
    if (element != nullptr)
        Guard([&] { element->NotifyLoaded(); });
}

IXmlObject* CZmlController::CreateXmlObject(const std::u16string&) {
    return NewXmlObject();
}

IxSkinObject* CZmlController::CreateFromFile(const std::u16string& path, IZmlObject* parent,
                                             const ZmlRect* rect) {
    // Without a rectangle the parser would map the file onto the parent itself, which this
    // operation then releases.
    if (parser == nullptr || parent == nullptr || rect == nullptr)
        return nullptr;
    CZmlProblemScope scope(this);
    if (!MayBuild(path))
        return nullptr;
    // The path stays listed exactly as long as Parse runs, so that builds started from inside it
    // see it in MayBuild. An entry left behind would make later builds of this page look like
    // self-inclusion.
    building.push_back(path);
    IZmlObject* root = parser->Parse(path, parent, rect);
    building.pop_back();
    if (root == nullptr)
        return nullptr;
    // The control is fetched before the root element is released, because the element may not be
    // used after that.
    IxSkinObject* control = root->GetControl();
    // A root that found no place in a parent (a menu, or a control under an element without
    // one) belongs to the caller.
    if (auto* base = dynamic_cast<CZmlObject*>(root))
        base->HandOverControl();
    root->Release();
    return control;
}

bool CZmlController::LoadInto(const std::u16string& path, IxSkinObject* target,
                              const ZmlRect* rect) {
    if (parser == nullptr || target == nullptr)
        return false;
    CZmlProblemScope scope(this);
    if (!MayBuild(path))
        return false;
    IZmlObject* wrapper = nullptr;
    // The type name chooses the wrapper: "Dialog" gets a window and "SkinMenu" a menu, provided
    // the target really is a CxSkinMenu. Any other target is filled as a canvas.
    const std::u16string type = target->GetTypeName();
    auto* menu = dynamic_cast<CxSkinMenu*>(target);
    if (type == u"Dialog")
        wrapper = CreateZmlWindow(dynamic_cast<CxSkinDialog*>(target));
    else if (type == u"SkinMenu" && menu != nullptr)
        wrapper = CreateZmlMenu(menu);
    else
        wrapper = CreateZmlCanvas(target);
    building.push_back(path);
    IZmlObject* root = parser->Parse(path, wrapper, rect);
    building.pop_back();
    // Success means that the parser built the file onto the wrapper and returned that same object,
    // so one Release covers both. A different root is an element of its own: both are then
    // released and the load counts as failed.
    if (root == wrapper) {
        root->Release();
        return true;
    }
    if (root != nullptr)
        root->Release();
    wrapper->Release();
    return false;
}
