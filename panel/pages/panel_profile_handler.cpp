/*
 * Fills a scrolling strip with one item per profile, keeps the selected item in step with the
 * device, and applies, adds and deletes profiles. Item controls and profile records live in two
 * maps, items and profiles, joined by the same item name; an item may have no record. Enumeration
 * builds both, with the profile control calling back into OnProfileLoaded or OnProfileError.
 * Refresh then lays out the items, measures the scroll range and selects the match, in that order.
 * Problems met on the way collect in pendingProblems and are reported later through a posted
 * message.
 */
#include "panel/pages/panel_profile_handler.h"

#include <algorithm>

#include "panel/markup/zml_controller.h"
#include "panel/markup/zml_window.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"
#include "platform/mfc/wnd.h"
#include "platform/win32/file_api.h"
#include "platform/win32/wide_string.h"

// A hidden window of the panel's own whose posted message shows the report of left-out profiles
// once the refresh that found them has finished (a modal box must not open in the middle of a
// refresh of the main window).
class CProfileNoticeWindow : public CWnd {
public:
    static constexpr UINT kReportMessage = WM_APP + 45;

    explicit CProfileNoticeWindow(CPanelProfileHandler* owner) : owner(owner) {
        // Created without WS_VISIBLE, so the popup stays hidden and serves only to receive the
        // posted message.
        CreateEx(0, nullptr, u"", WS_POPUP, 0, 0, 1, 1, nullptr);
    }
    ~CProfileNoticeWindow() override {
        // Destroying the window also drops messages still queued for it, so a posted report cannot
        // reach the handler once this object is gone.
        if (m_hWnd != nullptr)
            DestroyWindow();
    }
    // Does nothing when the window could not be created or a report is already queued; PM_NOREMOVE
    // leaves the queued one in place.
    void Post() {
        MSG waiting;
        // One report for however many refreshes found something.
        if (m_hWnd != nullptr &&
            !PeekMessageW(&waiting, m_hWnd, kReportMessage, kReportMessage, PM_NOREMOVE))
            PostMessage(kReportMessage, 0, 0);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kReportMessage) {
            owner->ReportProfileProblems();
            return 0;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }

private:
    // Not owned: the handler creates this window and deletes it first in its own destructor, so
    // the pointer outlives its use.
    CPanelProfileHandler* owner;
};

namespace {

const char16_t kListName[] = u"PanelProfileList";
const char16_t kContentPage[] = u"PanelProfileListContent";

CLumivetApp* App() {
    return GetLumivetApp();
}

std::u16string DataFolder() {
    CLumivetApp* app = App();
    return app ? app->dataFolder : std::u16string();
}

std::u16string TemplateFolder() {
    CLumivetApp* app = App();
    return app ? app->profileTemplateFolder : std::u16string();
}

// The path of a user profile's list-item markup.
std::u16string UserItemPath(const std::u16string& name) {
    return plat::FormatWide(u"%sProfile\\%s.zml", DataFolder().c_str(), name.c_str());
}

// Reads one property as a double, whatever its kind, so callers can compare values in one type.
// The value is written even when the read fails, and is then 0 if the driver left the local
// untouched; a caller that ignores the result therefore compares against 0.
bool ReadValue(IDriverInstance* driver, int32_t type, const std::u16string& name, int32_t kind,
               int store, int fromCache, double* value) {
    if (kind == ProfileValue_Float) {
        float f = 0;
        void* place = &f;
        const int result = driver->GetProperty(type, name, &place, PropertyValue_Float, 4, nullptr,
                                               0, 0, store, fromCache);
        *value = f;
        return result == 0;
    }
    int32_t i = 0;
    void* place = &i;
    // A short asks for 2 bytes, which land in the low half of the zeroed integer; the cast to
    // int16_t restores the sign, so 0xFFFF becomes -1 and not 65535.
    const bool shortValue = kind == ProfileValue_Short;
    const int result =
        driver->GetProperty(type, name, &place, shortValue ? PropertyValue_Integer : 0,
                            shortValue ? 2 : 4, nullptr, 0, 0, store, fromCache);
    *value = shortValue ? double(int16_t(i & 0xFFFF)) : double(i);
    return result == 0;
}

const char16_t* ProblemKey(ProfileFault fault) {
    switch (fault) {
        case ProfileFault::UnknownVocabulary:
            return u"ml_PanelProfile_Problem_Vocabulary";
        case ProfileFault::OutOfRange:
            return u"ml_PanelProfile_Problem_Range";
        case ProfileFault::OtherDevice:
            return u"ml_PanelProfile_Problem_OtherDevice";
        default:
            return u"ml_PanelProfile_Problem_Unreadable";
    }
}

}  // namespace

CDynamicClass* PanelProfileHandlerClass() {
    // The static makes the registration happen once, on the first call; later calls return the
    // same entry.
    static CDynamicClass* entry =
        RegisterHandlerClass(u"PanelProfile", CreateHandlerObject<CPanelProfileHandler>);
    return entry;
}

CPanelProfileHandler::CPanelProfileHandler() {
    InitProfileState();
}

CPanelProfileHandler::~CPanelProfileHandler() {
    // The notice window holds a pointer back to this handler, so it goes before the maps it would
    // report from.
    delete notice;
    notice = nullptr;
    // The handler goes with its panel, whose tree has already taken the items down with it.
    profiles.clear();
    items.clear();
}

// Puts the handler back to the state before any enumeration. It does not empty items or profiles,
// so Refresh calls ClearProfileList first. With itemsEnumerated at 0 the next LoadPage or Refresh
// builds the strip again.
void CPanelProfileHandler::InitProfileState() {
    name = u"PanelProfile";
    walker.ClearAttributes();
    currentProfile.clear();
    recheckNeeded = 1;
    factoryMode = 0;
    walker.BuildPropertyMap();
    itemsEnumerated = 0;
    loadingBuiltIn = 0;
    loadingName.clear();
    IDriverInstance* driver = GetDriverInstance();
    // The endpoint states are remembered here because Refresh compares them with the driver's
    // current ones to decide whether the strip must be rebuilt. Without a driver both are 0.
    headphoneState = driver ? driver->GetEndpointState(u"HeadPhone") : 0;
    speakerState = driver ? driver->GetEndpointState(u"Speaker") : 0;
}

CxSkinPanel* CPanelProfileHandler::ProfileList() {
    return dynamic_cast<CxSkinPanel*>(FindControl(kListName));
}

// Takes the item out of the map and out of its parent before deleting it, so that neither keeps a
// pointer to a deleted control. The record goes too, and a name without an item still loses its
// record. It deletes no file.
void CPanelProfileHandler::RemoveItem(const std::u16string& itemName) {
    const auto found = items.find(itemName);
    if (found != items.end()) {
        CxSkinCtrl* item = found->second;
        items.erase(found);
        if (CLayerWnd* list = ProfileList())
            list->RemoveChild(item);
        else if (item->parent != nullptr)
            item->parent->RemoveChild(item);
        item->DestroyChildren();
        delete item;
    }
    profiles.erase(itemName);
    if (currentProfile == itemName)
        currentProfile = kNoProfile;
}

void CPanelProfileHandler::ClearProfileList() {
    profiles.clear();
    walker.ClearPropertyMap();
    // A copy is walked because RemoveItem erases from items, and the name it receives is a
    // reference that must stay valid after that entry is gone.
    const auto names = items;
    for (const auto& [itemName, item] : names)
        RemoveItem(itemName);
    items.clear();
}

bool CPanelProfileHandler::LoadPage(const std::u16string& pageName, IZmlObject* parent,
                                    const RECT& area, bool show) {
    if (pageName != kContentPage)
        return CBaseHandler::LoadPage(pageName, parent, area, show);
    // The content page is not loaded as markup: its place is filled with profile items instead.
    // Parent and area are kept because Refresh needs them to enumerate later, for instance when no
    // device was there at this point.
    contentPanel = parent ? parent->GetControl() : nullptr;
    contentArea = area;
    if (itemsEnumerated == 0)
        EnumerateProfileItems(contentPanel, contentArea);
    return false;
}

void CPanelProfileHandler::EnumerateProfileItems(IxSkinObject* content, const RECT& area) {
    IDriverInstance* driver = GetDriverInstance();
    // Leaving here keeps itemsEnumerated at 0, so the next Refresh tries again.
    if (driver == nullptr || driver->GetDeviceCount() <= 0 || content == nullptr)
        return;
    const std::u16string templates = TemplateFolder();
    AddProfileItems(plat::FormatWide(u"%s%s", templates.c_str(), u"default\\*.zml"), content, area,
                    true, true);
    AddProfileItems(plat::FormatWide(u"%sProfile\\*.zml", DataFolder().c_str()), content, area,
                    true, false);
    AddProfileItems(plat::FormatWide(u"%s%s", templates.c_str(), u"*.zml"), content, area, false,
                    false);
    // The cache learns every value a profile can hold, so that later looks at the cache compare
    // against what the device had.
    for (const ProfilePropertyRow& row : ProfilePropertyTable()) {
        // Store 1 with fromCache 0 reads the device and keeps the answer. FindChangedProperty
        // depends on this, since it compares the device with the cache. Features the endpoint does
        // not support are skipped.
        ForEachEndpointKind(row, [&](int32_t type) {
            double ignored = 0;
            if (driver->IsFeatureSupported(driver->EndpointNameFromType(type) + row.feature))
                ReadValue(driver, type, row.name, row.valueKind, 1, 0, &ignored);
        });
    }
    itemsEnumerated = 1;
    recheckNeeded = 1;
    // An empty name makes the next SelectCurrentProfile search for the profile that matches the
    // device.
    currentProfile.clear();
}

// Creates the control that a markup file describes, or gives null when the controller, the parent
// or a fitting control is missing. The canvas is needed only during creation and is released
// whatever the outcome.
CxSkinCtrl* CPanelProfileHandler::BuildItem(const std::u16string& path, IxSkinObject* parent,
                                            const RECT& area) {
    IZmlController* controller = GetPanelMarkupController();
    if (controller == nullptr || parent == nullptr)
        return nullptr;
    CZmlObject* canvas = CreateZmlCanvas(parent);
    const ZmlRect rect{area.left, area.top, area.right, area.bottom};
    auto* item = dynamic_cast<CxSkinCtrl*>(controller->CreateFromFile(path, canvas, &rect));
    canvas->Release();
    return item;
}

void CPanelProfileHandler::AddProfileItems(const std::u16string& pattern, IxSkinObject* parent,
                                           const RECT& area, bool named, bool builtIn) {
    std::vector<std::u16string> files;
    // The pattern for the template folder itself would match this file as well, so it is named as
    // an exclusion.
    const std::vector<std::u16string> excluded = {
        plat::FormatWide(u"%sUserDefineFormwork.zml", TemplateFolder().c_str())};
    ListProfileItemFiles(files, excluded, pattern, named);
    for (const std::u16string& path : files) {
        CxSkinCtrl* item = BuildItem(path, parent, area);
        if (item == nullptr)
            continue;
        // The item is named from its markup path, while LoadProfileFile names the record from the
        // profile path. Both must give the same name, because that is how an item finds its
        // record. The unnamed item becomes kUserDefineItem and gets no record.
        const std::u16string itemName = named ? ProfileItemName(path, builtIn) : kUserDefineItem;
        item->SetName(itemName);
        items.emplace(itemName, item);
        const std::u16string profilePath = ProfileFileOf(path);
        if (named && !profilePath.empty())
            LoadProfileFile(profilePath, builtIn);
    }
}

void CPanelProfileHandler::LoadProfileFile(const std::u16string& path, bool builtIn) {
    loadingBuiltIn = builtIn ? 1 : 0;
    CProfileControl* control = GetProfileControl();
    if (control == nullptr)
        return;
    control->SetListener(this);
    // The callbacks receive only a tree or a message, so name and path are left here for them.
    // This relies on Load calling back before it returns, since both are cleared right after it.
    loadingName = ProfileItemName(path, builtIn);
    loadingPath = path;
    control->Load(path);
    loadingName.clear();
    loadingPath.clear();
}

void CPanelProfileHandler::NoteProblem(const std::u16string& itemName, const std::u16string& path,
                                       const ProfileCheck& check) {
    // The same fault of the same profile is pending only once; the detail is not compared. Two
    // different faults of one profile give two entries.
    for (const Problem& p : pendingProblems)
        if (p.itemName == itemName && p.check.fault == check.fault)
            return;
    pendingProblems.push_back({itemName, path, check});
}

// Receives the tree of either load. In factory mode it is applied to the device and released;
// otherwise it is checked and becomes a record in profiles. The tree is released here on the
// factory and fault paths, and handed to the ProfileRecord on the remaining one.
void CPanelProfileHandler::OnProfileLoaded(IXmlObject* root) {
    if (root == nullptr)
        return;
    if (factoryMode != 0) {
        walker.defaultDeviceWindow = GetHostWindow() ? GetHostWindow()->m_hWnd : nullptr;
        walker.ClearAttributes();
        walker.Walk(root, CProfileWalker::Apply, nullptr);
        root->Release();
        factoryMode = 0;
        return;
    }
    // The old record goes before the check, so a file that has become damaged leaves no outdated
    // record behind; PlaceItem then hides its item.
    profiles.erase(loadingName);
    // What the file holds is checked before anything of it is kept: a damaged profile is left out
    // of the strip instead of being applied half.
    const ProfileCheck check = CheckProfileTree(root);
    if (check.fault != ProfileFault::None) {
        root->Release();
        NoteProblem(loadingName, loadingPath, check);
        // With the name cleared, an OnProfileError that follows for the same load notes no second
        // problem.
        loadingName.clear();
        return;
    }
    auto record = std::make_unique<ProfileRecord>(root);
    record->path = loadingPath;
    walker.ClearAttributes();
    walker.Walk(root, CProfileWalker::Collect, record.get());
    AddMissingSwitches(walker, *record);
    profiles[loadingName] = std::move(record);
    loadingName.clear();
}

int CPanelProfileHandler::OnProfileError(std::u16string message) {
    // A failed factory load is not noted, as it belongs to no item in the strip; its caller gets
    // the result of Load instead.
    if (factoryMode == 0 && !loadingName.empty())
        NoteProblem(loadingName, loadingPath, ProfileCheck{ProfileFault::Unreadable, u""});
    return DiscardProfileMessage(std::move(message));
}

void CPanelProfileHandler::Refresh(bool redraw) {
    IDriverInstance* driver = GetDriverInstance();
    // A change in either endpoint state rebuilds the strip: the lists are emptied, the new states
    // remembered, and the enumeration below runs again because itemsEnumerated is back at 0.
    if (driver != nullptr && (driver->GetEndpointState(u"Speaker") != speakerState ||
                              driver->GetEndpointState(u"HeadPhone") != headphoneState)) {
        ClearProfileList();
        InitProfileState();
    }
    if (itemsEnumerated == 0)
        EnumerateProfileItems(contentPanel, contentArea);
    // Must come before the measuring below, which uses the positions and shown flags it sets.
    LayoutItems();
    if (CxSkinPanel* list = ProfileList()) {
        bool any = false;
        int smallest = 0, largest = 0;
        for (const auto& [itemName, item] : items) {
            const auto record = profiles.find(itemName);
            // Only items whose record is marked as not shown are left out. The kUserDefineItem
            // entry has no record and so counts towards the width.
            if (record != profiles.end() && record->second && !record->second->shown)
                continue;
            RECT r;
            item->GetRect(&r);
            smallest = any ? std::min<int>(smallest, r.left) : r.left;
            largest = any ? std::max<int>(largest, r.right) : r.right;
            any = true;
        }
        RECT listRect;
        list->GetRect(&listRect);
        const int listWidth = listRect.right - listRect.left;
        // The scroll range is what does not fit. Items spanning -200 to 700 in a list 600 wide
        // give 900 - 600 = 300, the same as unscrolled at 0 to 900, since scrolling shifts both
        // ends.
        list->SetScrollSize((largest - smallest) - listWidth, false);
        // When the last item ends inside the list, for instance at 450 of 600 after a deletion,
        // the strip goes back to its start so that no empty space is left on the right.
        if (largest < listWidth)
            list->SetScrollPos(0, false, false);
    }
    EnableScrollButtons(false);
    SelectCurrentProfile(false);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    // Checked last because enumeration, layout and selection can each note problems.
    if (!pendingProblems.empty()) {
        if (notice == nullptr)
            notice = new CProfileNoticeWindow(this);
        notice->Post();
    }
}

void CPanelProfileHandler::ReportProfileProblems() {
    std::u16string lines;
    size_t shown = 0;
    for (const Problem& p : pendingProblems) {
        // The key is the item name and the fault number. It stays in reportedProblems, so later
        // refreshes that find the same fault again do not tell the user twice.
        const std::u16string key = p.itemName + u"|" + plat::FormatWide(u"%d", int(p.check.fault));
        if (!reportedProblems.insert(key).second)
            continue;
        std::u16string profileName = FileBaseName(p.path);
        if (profileName.empty())
            profileName = p.itemName;
        std::u16string line = plat::FormatWide(u"\"%s\": %s", profileName.c_str(),
                                               LocalizeText(ProblemKey(p.check.fault)).c_str());
        if (!p.check.detail.empty())
            line += plat::FormatWide(u" (%s)", p.check.detail.c_str());
        // The box has room for a few; the rest are counted.
        if (shown < 3)
            lines += u"\n" + line;
        ++shown;
    }
    // Cleared before the box opens, so problems found while it is up are kept for the next report.
    pendingProblems.clear();
    if (shown == 0)
        return;
    // Five new problems give three lines and a last line with the number 2.
    if (shown > 3)
        lines += plat::FormatWide(u"\n%s %d", LocalizeText(u"ml_PanelProfile_Problem_More").c_str(),
                                  int(shown - 3));
    if (CLumivetApp* app = App())
        app->ShowMessageBox(GetHostWindow(), LocalizeText(u"ml_PanelProfile_Problem_Title") + lines,
                            LocalizeText(u"ml_DialogMsgBox_Warning"), 0x30);
}

void CPanelProfileHandler::RefreshApplicability() {
    // The check runs only when asked for: after a reset, an enumeration or an added profile, or
    // through SetRecheckNeeded. Otherwise the flags from the last run stand.
    if (recheckNeeded != 1)
        return;
    for (auto& [itemName, record] : profiles) {
        if (!record)
            continue;
        record->applicable = record->root != nullptr ? 1 : 0;
        if (record->applicable) {
            // A profile made on another headset would write to endpoints and effects this one
            // does not have: it is left out until such a headset is there. The user is told of
            // his own; the program's are simply those that fit.
            const ProfileCheck fits = CheckProfileFitsDevice(record->root);
            if (fits.fault != ProfileFault::None) {
                record->applicable = 0;
                // A name ending in an asterisk marks one of the program's own profiles, which are
                // left out without a message.
                if (itemName.back() != u'*')
                    NoteProblem(itemName, record->path, fits);
            }
        }
        const auto item = items.find(itemName);
        // PlaceItem reads this enabled state back to decide whether the item is visible.
        if (item != items.end())
            item->second->Enable(record->applicable, 0);
    }
    recheckNeeded = 0;
}

void CPanelProfileHandler::LayoutItems() {
    RefreshApplicability();
    CxSkinPanel* list = ProfileList();
    // Items stand one page plus 4 percent apart, cut to whole pixels: a page of 510 gives 530. The
    // scroll position is subtracted, so at position 100 the third item goes to 2 * 530 - 100 =
    // 960.
    const int spacing = list ? int(list->GetPageSize(false) * 1.04) : 0;
    const int position = list ? list->GetScrollPos(false) : 0;
    int count = 0;
    // Names with an asterisk come first, then the user's profiles; one running count spans both
    // loops, so the second group follows the first directly.
    for (const auto& [itemName, item] : items)
        if (itemName.find(u'*') != std::u16string::npos)
            PlaceItem(item, spacing, position, &count);
    for (const auto& [itemName, item] : items)
        if (itemName.find(u'*') == std::u16string::npos && itemName != kUserDefineItem)
            PlaceItem(item, spacing, position, &count);
    // Placed apart from the others, behind the last counted item: it has no record, and PlaceItem
    // would hide it for that.
    if (const auto user = items.find(kUserDefineItem); user != items.end()) {
        RECT r;
        user->second->GetRect(&r);
        user->second->MoveTo(count * spacing - position, r.top);
    }
}

// Shows and places one item, or hides it. The count grows only for an item that is shown, so
// hidden ones leave no gap. The record's shown flag is kept in step because Refresh and
// SelectCurrentProfile rely on it.
void CPanelProfileHandler::PlaceItem(CxSkinCtrl* item, int spacing, int position, int* count) {
    IDriverInstance* driver = GetDriverInstance();
    const bool visible =
        item->IsEnabled(1) && driver != nullptr && !driver->GetDefaultRenderName().empty();
    item->SetVisible(visible ? 1 : 0, 0);
    const auto found = profiles.find(item->name);
    ProfileRecord* record = found == profiles.end() ? nullptr : found->second.get();
    if (!visible) {
        if (record != nullptr)
            record->shown = 0;
        return;
    }
    if (record == nullptr) {
        item->SetVisible(0, 0);
        return;
    }
    if (record->applicable) {
        record->shown = 1;
        RECT r;
        item->GetRect(&r);
        item->MoveTo(*count * spacing - position, r.top);
        *count += 1;
    } else {
        item->SetVisible(0, 0);
        record->shown = 0;
    }
}

// Selects the item of the current profile. A new match is searched only when no profile is set or
// the set one is hidden, and only while the driver can be reached; otherwise the old choice stays.
// kNoProfile is shown as the kUserDefineItem entry.
void CPanelProfileHandler::SelectCurrentProfile(bool redraw) {
    const auto user = items.find(kUserDefineItem);
    if (user != items.end())
        if (auto* button = dynamic_cast<CxSkinButton2*>(user->second))
            button->SetCheckState(0, 0);
    const auto current = profiles.find(currentProfile);
    if (!DriverAway() && (currentProfile.empty() || (current != profiles.end() && current->second &&
                                                     !current->second->shown))) {
        // Brings the applicable flags up to date before the search looks through the profiles.
        RefreshApplicability();
        currentProfile = FindMatchingProfile(profiles);
    }
    const std::u16string selected = currentProfile == kNoProfile ? kUserDefineItem : currentProfile;
    if (const auto item = items.find(selected); item != items.end())
        if (auto* radio = dynamic_cast<CxSkinRadioButton*>(item->second))
            radio->Select(1);
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

CMainHandler* CPanelProfileHandler::MainPage() {
    return dynamic_cast<CMainHandler*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(GetMainHandler())));
}

bool CPanelProfileHandler::DriverAway() {
    // Without a main page the driver counts as reachable.
    CMainHandler* main = MainPage();
    return main != nullptr && main->connectionLost;
}

bool CPanelProfileHandler::SelectProfile(const std::u16string& itemName) {
    const auto found = profiles.find(itemName);
    if (profiles.empty() || itemName == kUserDefineItem || found == profiles.end() ||
        !found->second)
        return false;
    // Out of reach, the driver takes nothing and every read fails: the profile is not applied,
    // and the strip shows the one it showed.
    if (DriverAway()) {
        // The click may already have marked the other item, so the mark is put back on the current
        // profile.
        if (itemName != currentProfile)
            SelectCurrentProfile(true);
        return false;
    }
    if (itemName != currentProfile) {
        // The reset stands before the walk so that the profile's own values are written last.
        // Choosing the profile that is already current writes nothing and still returns true.
        ResetAllSwitches();
        walker.defaultDeviceWindow = GetHostWindow() ? GetHostWindow()->m_hWnd : nullptr;
        walker.ClearAttributes();
        walker.Walk(found->second->root, CProfileWalker::Apply, nullptr);
        // Set before the main handler and its pages refresh, so that they already meet the new
        // profile.
        currentProfile = itemName;
        if (IHandler* main = GetMainHandler())
            main->Initialize();
        if (CMainHandler* main = MainPage())
            main->ReloadPages();
    }
    return true;
}

std::vector<std::u16string> CPanelProfileHandler::CollectUserProfileNames() const {
    // Every listed user profile, those left out as unusable too, so that a damaged profile can
    // still be deleted and a new one is never written over it unasked.
    std::vector<std::u16string> names;
    for (const auto& [itemName, item] : items)
        if (itemName.find(u'*') == std::u16string::npos && itemName != kUserDefineItem)
            names.push_back(itemName);
    return names;
}

bool CPanelProfileHandler::AddProfile() {
    // The settings to keep cannot be read, nor compared with the profiles.
    if (DriverAway())
        return false;
    const auto user = items.find(kUserDefineItem);
    auto* button = user == items.end() ? nullptr : dynamic_cast<CxSkinButton2*>(user->second);
    // A new profile is offered only while the kUserDefineItem entry is checked and no listed
    // profile has these settings; otherwise the user gets a warning. True means the dialog was
    // opened, not that a profile was added.
    if (button != nullptr && button->GetCheckState() && NoListedProfileMatches(profiles)) {
        RunAddDialog(SkinPagePath(u"Dialog_AddProFile"));
        return true;
    }
    if (CLumivetApp* app = App())
        app->ShowMessageBox(GetHostWindow(),
                            LocalizeText(u"ml_PanelProfile_HasTheSameSettingInProfileList"),
                            LocalizeText(u"ml_DialogMsgBox_Warning"), 0x30);
    return false;
}

bool CPanelProfileHandler::RunAddDialog(const std::u16string& markupPath) {
    CUIDialog dialog(CUIDialog::kDialogTemplate, GetHostWindow());
    dialog.markupPath = markupPath;
    dialog.stringList = CollectUserProfileNames();
    const INT_PTR result = dialog.DoModal();
    CxSkinPanel* list = ProfileList();
    if (result != IDYES || list == nullptr)
        return false;
    const std::u16string profileName = dialog.GetParam(u"AddingFile");
    const std::u16string path = UserItemPath(profileName);
    const std::u16string itemName = ProfileItemName(path, false);
    const auto existing = items.find(itemName);
    // An unknown name gets a new item built from the markup file. A known one means the profile
    // was overwritten: its control stays and only the tooltips change, while the load below
    // replaces the record.
    if (existing == items.end()) {
        // Where the strip's items were built, so that the new one stands in line with them.
        RECT area;
        if (contentPanel == static_cast<IxSkinObject*>(list))
            area = contentArea;
        else
            list->GetClientRect(&area);
        CxSkinCtrl* item = BuildItem(path, list, area);
        if (item == nullptr)
            return false;
        item->SetName(itemName);
        items.emplace(itemName, item);
    } else {
        const std::u16string description = dialog.GetParam(u"DescriptionName");
        existing->second->SetTooltip(description);
        if (auto* button = dynamic_cast<CxSkinButton2*>(existing->second))
            button->SetCheckTooltip(description);
    }
    // Set before Initialize so that the new profile is already the current one when the panel is
    // refreshed.
    currentProfile = itemName;
    // Without a record PlaceItem would hide the new item.
    LoadProfileFile(ProfileFileOf(path), false);
    // A profile just written from the device is usable on it.
    recheckNeeded = 1;
    Initialize();
    // The new profile is the selected one: the user sees it without scrolling for it.
    ScrollIntoView(itemName);
    return true;
}

void CPanelProfileHandler::ScrollIntoView(const std::u16string& itemName) {
    CxSkinPanel* list = ProfileList();
    const auto item = items.find(itemName);
    if (list == nullptr || item == items.end() || !item->second->visible)
        return;
    RECT shown, at;
    list->GetRectInHost(&shown);
    item->second->GetRectInHost(&at);
    int move = 0;
    // In a list from 0 to 500, an item at 520 to 1020 needs a move of 520. One at 520 to 1120
    // would need 620, which pushes its left edge to -100, so the next test aligns the left edge
    // instead, with 520.
    if (at.right > shown.right)
        move = at.right - shown.right;
    if (at.left + (move > 0 ? -move : 0) < shown.left)
        move = at.left - shown.left;
    // The upper bound is raised to 0 because the scroll size comes from item width minus list
    // width and can be negative, and std::clamp needs a lower bound no greater than the upper one.
    const int position =
        std::clamp(list->GetScrollPos(false) + move, 0, std::max(list->GetScrollSize(false), 0));
    if (position == list->GetScrollPos(false))
        return;
    list->SetScrollPos(position, false, false);
    EnableScrollButtons(true);
}

void CPanelProfileHandler::DeleteProfile() {
    if (!CollectUserProfileNames().empty())
        RunDeleteDialog(SkinPagePath(u"Dialog_DelProFile"));
}

void CPanelProfileHandler::RunDeleteDialog(const std::u16string& markupPath) {
    CUIDialog dialog(CUIDialog::kDialogTemplate, GetHostWindow());
    dialog.markupPath = markupPath;
    dialog.stringList = CollectUserProfileNames();
    dialog.DoModal();
    if (ProfileList() != nullptr) {
        // The dialog hands back a count and the names under the keys 0, 1 and so on. An empty
        // count reads as 0 and removes nothing, which is why the dialog's result need not be
        // checked. Only items and records are removed here.
        const int deleted = _wtoi(dialog.GetParam(u"DeletingFileCount").c_str());
        for (int i = 0; i < deleted; ++i)
            RemoveItem(ProfileItemName(dialog.GetParam(plat::FormatWide(u"%d", i)), false));
    }
    Initialize();
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

bool CPanelProfileHandler::ApplyFactoryDefault() {
    CLumivetApp* app = App();
    CProfileControl* control = GetProfileControl();
    if (app == nullptr || control == nullptr)
        return false;
    const std::u16string path =
        plat::FormatWide(u"%s%s", app->appFolder.c_str(), u"FactoryDefault.xml");
    // The flag sends the loaded tree to the device instead of into profiles. It is reset after
    // Load too, because a failed load never reaches the reset in OnProfileLoaded.
    factoryMode = 1;
    control->SetListener(this);
    const bool loaded = control->Load(path);
    factoryMode = 0;
    return loaded;
}

void CPanelProfileHandler::DeleteAllUserProfiles(bool reinitialise) {
    // Collected up front, because RemoveItem shrinks items while the names are still needed.
    const std::vector<std::u16string> names = CollectUserProfileNames();
    if (names.empty())
        return;
    std::vector<std::u16string> files;
    ListProfileItemFiles(files, {}, plat::FormatWide(u"%sProfile\\*.zml", DataFolder().c_str()),
                         true);
    for (const std::u16string& path : files) {
        // A profile consists of two files, the item markup and the profile file derived from its
        // path; both go.
        DeleteFileW(path.c_str());
        DeleteFileW(ProfileFileOf(path).c_str());
    }
    if (ProfileList() != nullptr)
        for (const std::u16string& itemName : names)
            RemoveItem(itemName);
    if (reinitialise)
        Initialize();
}

bool CPanelProfileHandler::FindChangedProperty(std::u16string* changed,
                                               const std::u16string& feature) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr || DriverAway())
        return false;
    bool found = false;
    for (const ProfilePropertyRow& row : ProfilePropertyTable()) {
        if (found || !(row.flags & RowFlag_Compared) ||
            (!feature.empty() && row.feature != feature))
            continue;
        // The loop over endpoint kinds is not broken off, so the lambda itself skips the rest
        // after the first hit. The result has the form endpoint, dot, property name.
        ForEachEndpointKind(row, [&](int32_t type) {
            const std::u16string endpoint = driver->EndpointNameFromType(type);
            if (found || !driver->IsFeatureSupported(endpoint + row.feature))
                return;
            // The device against what the cache last learnt of it.
            double device = 0, cached = 0;
            // Neither read stores, so looking does not hide the change: it is found again until
            // something else updates the cache.
            ReadValue(driver, type, row.name, row.valueKind, 0, 0, &device);
            ReadValue(driver, type, row.name, row.valueKind, 0, 1, &cached);
            // Floats are compared with a tolerance of 0.05, so rounding on the device does not
            // count as a change; other kinds must be equal.
            found = row.valueKind == ProfileValue_Float
                        ? !IsNearlyEqual(float(device), float(cached), 0.05f)
                        : device != cached;
            if (found)
                *changed = endpoint + u"." + row.name;
        });
    }
    return found;
}

std::u16string CPanelProfileHandler::FindChangedProperty(const std::u16string& featureFilter) {
    std::u16string changed;
    return FindChangedProperty(&changed, featureFilter) ? changed : std::u16string();
}

// Decides after one property changed whether another profile now matches. The key is endpoint,
// dot, property, as FindChangedProperty builds it. The live value is read without storing,
// compared with the current profile and then with the others. It only updates currentProfile;
// marking the item is left to SelectCurrentProfile.
bool CPanelProfileHandler::UpdateMatchForProperty(const std::u16string& key) {
    const size_t dot = key.find(u'.');
    IDriverInstance* driver = GetDriverInstance();
    if (dot == std::u16string::npos || dot == 0 || driver == nullptr || DriverAway())
        return false;
    const std::u16string property = key.substr(dot + 1);
    const int32_t type = driver->EndpointTypeFromPrefix(key);
    const int32_t kind = walker.GetPropertyValueKind(property) == ProfileValue_Float
                             ? ProfileValue_Float
                             : ProfileValue_Integer;
    double live = 0;
    ReadValue(driver, type, property, kind, 0, 0, &live);
    auto equalsLive = [&](const ProfileEntry& entry) {
        return kind == ProfileValue_Float
                   ? IsNearlyEqual(float(live), float(ParseDouble(entry.valueText)), 0.05f)
                   : live == double(_wtoi(entry.valueText.c_str()));
    };
    const auto current = profiles.find(currentProfile);
    if (currentProfile != kNoProfile && current != profiles.end() && current->second) {
        // The current profile still holds when it does not contain the property, does not compare
        // it, or has the live value. For example, a live 5 against a stored 3 goes on to the
        // search, against a stored 5 it ends here.
        const auto entry = current->second->entries.find(key);
        if (entry == current->second->entries.end() || !entry->second.compared ||
            equalsLive(entry->second))
            return false;
    }
    const std::u16string before = currentProfile;
    std::u16string found;
    for (const auto& [itemName, record] : profiles) {
        if (itemName == currentProfile || !record)
            continue;
        const auto entry = record->entries.find(key);
        // The single entry is tested first, so the comparison of the whole profile runs only for
        // those that agree on this property. The first full match wins.
        if (entry != record->entries.end() && entry->second.compared && equalsLive(entry->second) &&
            ProfileMatchesDevice(record.get())) {
            found = itemName;
            break;
        }
    }
    // Kept in the cache as the value now in force.
    if (kind == ProfileValue_Float) {
        // Once stored, cache and device agree, and FindChangedProperty stops reporting this
        // property.
        double ignored = 0;
        ReadValue(driver, type, property, kind, 1, 0, &ignored);
    } else {
        int32_t value = 0;
        void* place = &value;
        driver->GetProperty(type, property, &place, PropertyValue_Integer, 4, nullptr, 0, 0, 1, 0);
    }
    currentProfile = found.empty() ? kNoProfile : found;
    return currentProfile != before;
}

void CPanelProfileHandler::EnableScrollButtons(bool redraw) {
    for (const char16_t* button : {u"ScrollLeft", u"ScrollRight"})
        if (CxSkinCtrl* control = FindControl(button))
            control->Enable(GetControlEnabled(button) ? 1 : 0, redraw ? 1 : 0);
}

bool CPanelProfileHandler::GetControlEnabled(const std::u16string& controlName) {
    CxSkinPanel* list = ProfileList();
    if (list == nullptr)
        return true;
    if (controlName == u"ScrollLeft")
        return list->GetScrollPos(false) != 0;
    if (controlName == u"ScrollRight")
        return list->GetScrollPos(false) < list->GetScrollSize(false);
    return true;
}

int CPanelProfileHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"ScrollLeft" || controlName == u"ScrollRight") {
        if (CxSkinPanel* list = ProfileList()) {
            if (controlName == u"ScrollLeft")
                list->PageBack(false);
            else
                list->PageForward(false);
        }
        // Paging may have reached an end of the strip, so both buttons are judged again.
        EnableScrollButtons(true);
    } else if (IsProfileItem(controlName)) {
        SelectProfile(controlName);
    } else if (controlName == u"AddProfile") {
        AddProfile();
    } else if (controlName == u"DeleteProfile") {
        DeleteProfile();
    }
    return 1;
}

void CPanelProfileHandler::OnPanelScrolled(bool, int) {
    // Scrolling that does not come from the two buttons must update them as well.
    EnableScrollButtons(true);
}
