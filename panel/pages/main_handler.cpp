/*
 * Fills the main window's frame with pages built from skin markup, and carries device changes,
 * button clicks and language switches to the page and the two side panels. A page change runs
 * through SwitchPage, which releases any hold, caches or destroys the page left, then shows a
 * cached copy or has LoadPageIntoFrame build a new one. currentPage, currentPageName and
 * cachedPages are the shared state of that path, and connectionLost stops the refreshes that read
 * the device. FindSidePanels must have run before the panels' handlers can be reached. Skin
 * problems are counted per markup controller and told later through a posted message.
 */
#include "panel/pages/main_handler.h"

#include <cstring>
#include <fstream>

#include "panel/markup/zml_controller.h"
#include "panel/markup/zml_window.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/page_link_interfaces.h"
#include "panel/pages/system_tray.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/channel_balance.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_tab.h"
#include "platform/common/printf_engine.h"
#include "platform/common/utf.h"
#include "platform/win32/file_api.h"
#include "platform/win32/user_clock.h"
#include "platform/win32/windows_path.h"
#include "platform/win32user/winuser.h"

namespace {

const char16_t kStartPage[] = u"SpeakerSetting";
// A placeholder name, not a page of the skin: LoadPage answers it with the start page.
const char16_t kFramePage[] = u"FrameContent";

AppSettings* Settings() {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->settings.get() : nullptr;
}

// Without an application object the answer is true, so RefreshVolumePages then skips its waits.
bool IsVistaOrLater() {
    CLumivetApp* app = GetLumivetApp();
    return app == nullptr || app->isVistaOrLater != 0;
}

void RememberPage(const std::u16string& name) {
    if (AppSettings* settings = Settings())
        settings->LastAPOName = name;
}

// Tests for the all-zero rectangle, not for zero size: {5, 5, 5, 5} does not count as empty.
bool IsEmpty(const RECT& r) {
    return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
}

template <class Link>
Link* LinkOf(IHandler* handler) {
    // The cast goes across to CBaseHandler, up to CDynamicObject and from there to the link
    // interface. A null handler, or one of another kind, comes out as null, so callers test just
    // the result.
    return dynamic_cast<Link*>(static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(handler)));
}

}  // namespace

CDynamicClass* MainHandlerClass() {
    // The static local makes the registration happen once, on the first call; later calls return
    // the same entry.
    static CDynamicClass* entry =
        RegisterHandlerClass(u"MainWindow", CreateHandlerObject<CMainHandler>);
    return entry;
}

CMainHandler::CMainHandler() {
    name = u"MainWindow";
    ReadPackageVersion();
}

CMainHandler::~CMainHandler() {
    // SwitchPage leaves a page's cache entry in place while the page is shown, so the current page
    // can be listed here too. It is skipped, and the loop destroys the cached pages that are off
    // show.
    for (auto& [pageName, page] : cachedPages)
        if (page != currentPage)
            DropPage(page);
    cachedPages.clear();
    speakerTest.Shutdown();
}

// The handler is told first, while its controls still exist; the children go next and the layer
// last. The pointer is dead afterwards, so the caller must have cleared its own references to it.
void CMainHandler::DropPage(CLayerWnd* page) {
    if (IHandler* handler = HandlerOfLayer(page))
        handler->OnDeactivate();
    page->DestroyChildren();
    delete page;
}

// The command is posted, not sent, so the click handler that asked for it returns before the
// window starts to hide or close.
void CMainHandler::PostCommand(UINT command) {
    CWnd* host = rootPanel ? rootPanel->GetHost() : nullptr;
    if (host != nullptr && host->m_hWnd != nullptr)
        host->PostMessage(WM_COMMAND, command, 0);
}

void CMainHandler::CloseMainWindow() {
    AppSettings* settings = Settings();
    // Hidden to the tray only where a tray icon can bring the window back.
    auto* dialog = dynamic_cast<CLumivetDlg*>(rootPanel ? rootPanel->GetHost() : nullptr);
    // A host that is not a CLumivetDlg cannot be asked about its icon, so the setting alone
    // decides. With the setting on but no icon shown, the command is the exit.
    const bool hide =
        settings && settings->SystemTray != 0 && (dialog == nullptr || dialog->TrayIconShown());
    PostCommand(hide ? kCommandHideToTray : kCommandExit);
}

void CMainHandler::ReadPackageVersion() {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr)
        return;
    std::string host;
    const std::u16string path = plat::FormatWide(u"%s\\Information.info", app->appFolder.c_str());
    if (!plat::HostPathOf(path.c_str(), &host))
        return;
    // A file that cannot be opened fails the first getline, and packageVersion keeps its value.
    std::ifstream in(host, std::ios::binary);
    static const char kModule[] = "<Module Name=\"";
    static const char kVersion[] = "Version=\"";
    std::string line;
    // Reading goes on after a match, so the last matching piece gives the version. In <Module
    // Name="Package" Version="1.2"> the name runs from 14 to its quote at 21, the version from 32
    // to its quote at 35, and the result is 1.2.
    while (std::getline(in, line)) {
        // Lines are read in pieces of at most 255 bytes, as a fixed line buffer would.
        for (size_t start = 0; start < line.size() || start == 0; start += 255) {
            const std::string piece = line.substr(start, 255);
            // kModule is 14 characters long, so a piece of 13 or fewer cannot hold it. Such a
            // piece is also the last of its line, which makes it right to break rather than
            // continue; an empty line ends here as well.
            if (piece.size() <= 13)
                break;
            const size_t nameAt = piece.find(kModule);
            if (nameAt == std::string::npos)
                continue;
            const size_t nameStart = nameAt + std::strlen(kModule);
            const size_t nameEnd = piece.find('"', nameStart);
            // The length goes into the comparison, so a longer name that merely begins with
            // Package does not match.
            if (nameEnd == std::string::npos ||
                piece.compare(nameStart, nameEnd - nameStart, "Package") != 0)
                continue;
            // The search starts behind the name's closing quote, so a Version attribute is found
            // only when it follows Name.
            const size_t versionAt = piece.find(kVersion, nameEnd + 1);
            if (versionAt == std::string::npos)
                continue;
            const size_t versionStart = versionAt + std::strlen(kVersion);
            const size_t versionEnd = piece.find('"', versionStart);
            if (versionEnd == std::string::npos)
                continue;
            packageVersion =
                plat::Utf8ToUtf16(piece.substr(versionStart, versionEnd - versionStart));
        }
    }
}

CLayerWnd* CMainHandler::PanelLayer(IHandler* panel) {
    auto* handler = dynamic_cast<CBaseHandler*>(panel);
    return handler ? handler->rootPanel : nullptr;
}

IProfilePanelLink* CMainHandler::ProfileLink() {
    return LinkOf<IProfilePanelLink>(profilePanel);
}

IStatusPanelLink* CMainHandler::StatusLink() {
    return LinkOf<IStatusPanelLink>(statusPanel);
}

// A control that is not found leaves the earlier pointer as it was.
void CMainHandler::FindSidePanels() {
    if (CxSkinCtrl* status = FindControl(u"PanelStatus"))
        statusPanel = HandlerOfLayer(status);
    if (CxSkinCtrl* profile = FindControl(u"PanelProfile"))
        profilePanel = HandlerOfLayer(profile);
}

void CMainHandler::UpdateTabs() {
    auto* tabs = dynamic_cast<CxSkinTab*>(FindControl(u"TabAPO"));
    if (tabs == nullptr || currentPageName.empty())
        return;
    // Tab items carry the names of the pages they open: OnTabItemClick passes the item's name to
    // SwitchPage unchanged.
    tabs->SelectItem(currentPageName);
    tabs->Redraw(1);
}

void CMainHandler::OnMarkupLoaded() {
    NoteSkinProblems();
    FindSidePanels();
    UpdateTabs();
    // The balance the device holds is written back once, so that both channels follow the
    // panel's balance law from the start.
    int left = 0, right = 0;
    GetLeftRightLevels(EndpointType_Speaker, &left, &right);
    SetLeftRightLevels(EndpointType_Speaker, left, right);
}

void CMainHandler::Refresh(bool redraw) {
    // Zero means that no side panel has been chosen yet. ShowPanels sets shownPanel to 2, so this
    // runs on the first refresh and not on later ones.
    if (shownPanel == 0) {
        ShowPanels(2, true, 0);
        FindSidePanels();
    }
    CBaseHandler::Refresh(redraw);
}

// A value of 1 shows the status panel, any other value the profile panel. The choice is recorded
// even when a panel's layer is missing and nothing can be switched, so Refresh does not choose
// again.
void CMainHandler::ShowPanels(int which, bool noRedraw, int) {
    shownPanel = which;
    // A side panel whose markup names no handler is still a panel of the window: it is shown and
    // hidden with the other.
    CLayerWnd* status = PanelLayer(statusPanel);
    CLayerWnd* profile = PanelLayer(profilePanel);
    if (status == nullptr)
        status = FindControl(u"PanelStatus");
    if (profile == nullptr)
        profile = FindControl(u"PanelProfile");
    if (status == nullptr || profile == nullptr)
        return;
    CLayerWnd* shown = profile;
    if (which == 1) {
        if (statusPanel != nullptr)
            statusPanel->Initialize();
        status->SetVisible(1, 0);
        profile->SetVisible(0, noRedraw ? 0 : 1);
        shown = status;
    } else {
        // The current profile is cleared before Initialize, so that the panel is set up without
        // the earlier choice; OnDefaultDeviceChanged keeps the same order.
        if (IProfilePanelLink* link = ProfileLink())
            link->ClearCurrentProfile();
        if (profilePanel != nullptr)
            profilePanel->Initialize();
        profile->SetVisible(1, 0);
        status->SetVisible(0, noRedraw ? 0 : 1);
    }
    shown->Invalidate(1);
}

bool CMainHandler::LoadPage(const std::u16string& pageName, IZmlObject* parent, const RECT& area,
                            bool show) {
    // The frame's request succeeds even when no device is there and no page gets loaded;
    // LoadStartPage has then kept the area for a later ReloadPages.
    if (pageName != kFramePage)
        return CBaseHandler::LoadPage(pageName, parent, area, show);
    LoadStartPage(0, area);
    return true;
}

// Returns the device count (zero or less) when there is no device, else 1 or 0 for whether a page
// is shown. The page remembered in the settings is tried first.
int CMainHandler::LoadStartPage(int, const RECT& area) {
    IDriverInstance* driver = GetDriverInstance();
    const int count = driver ? driver->GetDeviceCount() : 0;
    if (count < 1) {
        pageArea = area;
        return count;
    }
    AppSettings* settings = Settings();
    currentPageName = settings ? settings->LastAPOName : std::u16string();
    // The remembered page may not exist in the skin in use; the name is then dropped and the start
    // page takes its place.
    if (!currentPageName.empty() && !PathFileExistsW(SkinPagePath(currentPageName).c_str()))
        currentPageName.clear();
    if (currentPageName.empty())
        currentPageName = kStartPage;
    // An empty area means that the caller has none to give, and the one kept from before stays in
    // force.
    if (!IsEmpty(area))
        pageArea = area;
    pageLoaded = LoadPageIntoFrame(currentPageName, pageArea) ? 1 : 0;
    // The page last shown may belong to an endpoint this headset does not have (a microphone
    // page on a headset without one): the start is then on a page it has.
    IHandler* shown = currentPage != nullptr ? HandlerOfLayer(currentPage) : nullptr;
    if (pageLoaded && shown != nullptr && !shown->IsEndpointPresent() &&
        currentPageName != kStartPage) {
        // The forced switch destroys the unsuitable page instead of caching it. SwitchPage returns
        // nothing, so success is read from the page and name it leaves behind.
        SwitchPage(kStartPage, true);
        pageLoaded = currentPage != nullptr && currentPageName == kStartPage ? 1 : 0;
    }
    return pageLoaded;
}

// Builds the page and makes it current. On failure currentPage and currentPageName stay as the
// caller left them; after SwitchPage has taken the old page away, that means no current page.
bool CMainHandler::LoadPageIntoFrame(const std::u16string& pageName, const RECT& area) {
    auto* dialog = dynamic_cast<CxSkinDialog*>(rootPanel ? rootPanel->GetHost() : nullptr);
    IZmlController* controller = GetPanelMarkupController();
    if (dialog == nullptr || controller == nullptr)
        return false;
    CZmlObject* window = CreateZmlWindow(dialog);
    const ZmlRect rect{area.left, area.top, area.right, area.bottom};
    auto* page =
        dynamic_cast<CLayerWnd*>(controller->CreateFromFile(SkinPagePath(pageName), window, &rect));
    bool loaded = false;
    if (page != nullptr) {
        // Set before the handler's refresh, so that a call back into this object during the
        // refresh already finds the new page.
        currentPage = page;
        if (IHandler* handler = HandlerOfLayer(page))
            handler->Refresh(true);
        else
            page->Invalidate(1);
        currentPageName = pageName;
        loaded = true;
    } else {
        rootPanel->Invalidate(0);
    }
    window->Release();
    // Hover follows the new content under a pointer that has not moved.
    rootPanel->OnMouseMove(0, POINT{0, 0});
    RememberPage(currentPageName);
    // A page cut short or missing an image is not left for the user to guess at.
    NoteSkinProblems();
    return loaded;
}

// Does nothing for the page already shown, unless forced. A forced switch destroys the page left,
// so forcing the current name builds it anew; a cached copy of a different target is still used.
// The hold is released before the page goes, or heldPage could point at a deleted layer.
void CMainHandler::SwitchPage(const std::u16string& pageName, bool force) {
    CCritSecHold hold(lock);
    if (pageName.empty() || (!force && pageName == currentPageName) || rootPanel == nullptr)
        return;
    // The page left gets its own state back; the one shown is held in turn while the driver is
    // out of reach.
    HoldPage(false);
    if (currentPage != nullptr) {
        // The page is detached first in both cases: a cached one must not stay in the frame, and a
        // destroyed one must not stay in the root's list of children.
        rootPanel->RemoveChild(currentPage);
        IHandler* handler = HandlerOfLayer(currentPage);
        if (!force && handler != nullptr && handler->CanCachePage()) {
            // A page shown from the cache still has its entry, so the name is looked up first to
            // avoid a second one.
            bool cached = false;
            for (const auto& entry : cachedPages)
                cached = cached || entry.first == currentPageName;
            if (!cached)
                cachedPages.emplace_back(currentPageName, currentPage);
            currentPage->SetVisible(0, 1);
        } else {
            // A page dropped while a cached copy of the same name stands would leave that entry
            // pointing at a deleted layer.
            for (auto it = cachedPages.begin(); it != cachedPages.end(); ++it)
                if (it->second == currentPage) {
                    cachedPages.erase(it);
                    break;
                }
            DropPage(currentPage);
        }
        // Cleared at once, so that a failed load below does not leave a pointer to a page that is
        // cached or gone.
        currentPage = nullptr;
    }
    CLayerWnd* cached = nullptr;
    for (const auto& entry : cachedPages)
        if (entry.first == pageName)
            cached = entry.second;
    if (cached != nullptr) {
        currentPage = cached;
        currentPageName = pageName;
        rootPanel->AddChild(cached, -1);
        cached->SetVisible(1, 1);
        // A page kept from before shows what it read then until the driver can be read again.
        if (!connectionLost)
            if (IHandler* handler = HandlerOfLayer(cached))
                handler->Refresh(true);
    } else {
        LoadPageIntoFrame(pageName, pageArea);
    }
    // Taken after the new page is current, so the hold falls on that page. While connected the
    // argument is false and nothing is left to release.
    HoldPage(connectionLost);
    UpdateTabs();
    rootPanel->Invalidate(1);
    // LoadPageIntoFrame has already stored the name of a page it built; a page taken from the
    // cache has it stored here.
    RememberPage(currentPageName);
}

void CMainHandler::OnTabItemClick(const std::u16string&, const std::u16string& itemName) {
    SwitchPage(itemName, false);
}

namespace {
// The skin problems told so far, of the controller that found them (it keeps them in order): a
// main window made anew does not tell them again.
struct ToldSkinProblems {
    // Used just for comparison and not dereferenced, so it may outlive the controller.
    const CZmlController* controller = nullptr;
    size_t count = 0;
};
ToldSkinProblems g_toldSkinProblems;

// A different controller starts again from zero. The result is a reference, through which callers
// record what has been told.
size_t& ToldCount(const CZmlController* controller) {
    if (g_toldSkinProblems.controller != controller)
        g_toldSkinProblems = {controller, 0};
    return g_toldSkinProblems.count;
}
}  // namespace

int CMainHandler::OnButtonClick(const std::u16string& controlName) {
    CWnd* host = rootPanel ? rootPanel->GetHost() : nullptr;
    // The dialog lives on the stack for the length of its modal loop, so markupBuilt can still be
    // read after it has closed.
    auto runDialog = [&](const char16_t* page) {
        CUIDialog dialog(CUIDialog::kDialogTemplate, host);
        dialog.markupPath = SkinPagePath(page);
        dialog.DoModal();
        // A button that opens nothing says why; a dialog built with problems has them told.
        if (!dialog.markupBuilt) {
            SayWhyNot(u"ml_Main_WindowMissing");
            // The box just shown stands for the problems found so far. With 3 diagnostics the
            // count becomes 3, and NoteSkinProblems below finds nothing new to post.
            if (auto* controller = dynamic_cast<CZmlController*>(GetPanelMarkupController()))
                ToldCount(controller) = controller->GetDiagnostics().size();
        }
        NoteSkinProblems();
    };
    if (controlName == u"BtnOK" || controlName == u"BtnClose" || controlName == u"BtnCancel") {
        CloseMainWindow();
    } else if (controlName == u"BtnMinimize") {
        MinimizeMainWindow();
    } else if (controlName == u"BtnInfo") {
        runDialog(u"DialogInfo");
    } else if (controlName == u"BtnWeb") {
        CxSkinCtrl* control = FindControl(controlName);
        // The address comes from the control's tag in the markup; with an empty tag the button
        // does nothing.
        const std::u16string link = control ? control->GetTag() : std::u16string();
        if (!link.empty())
            OpenWebLink(link);
    } else if (controlName == u"BtnSetting") {
        runDialog(u"Dialog_AppSetting");
    } else if (controlName == u"PanelSwitchButton") {
        // From 1 it goes to 2; from 2, or from 0 when nothing was chosen yet, it goes to 1.
        ShowPanels(shownPanel == 1 ? 2 : 1, true, 0);
    }
    return 1;
}

// Posts instead of showing a box, because it is called while pages are being built. The flag keeps
// one message on its way at a time, and a failed post leaves it false so that the next call tries
// again.
void CMainHandler::NoteSkinProblems() {
    auto* controller = dynamic_cast<CZmlController*>(GetPanelMarkupController());
    auto* dialog = dynamic_cast<CLumivetDlg*>(GetHostWindow());
    if (!skinProblemsPosted && controller != nullptr && dialog != nullptr &&
        dialog->m_hWnd != nullptr && controller->GetDiagnostics().size() > ToldCount(controller))
        skinProblemsPosted = dialog->PostMessage(kMsgSkinProblems, 0, 0) != 0;
}

void CMainHandler::TellSkinProblems() {
    // Cleared before the early returns below: when the box cannot be shown now, the count stays
    // behind and a later NoteSkinProblems can post again.
    skinProblemsPosted = false;
    auto* controller = dynamic_cast<CZmlController*>(GetPanelMarkupController());
    auto* dialog = dynamic_cast<CLumivetDlg*>(GetHostWindow());
    // Not over another dialog of the panel or the tray's popup, nor before the window shows or
    // while the panel ends: the next page or dialog built tells them then.
    if (controller == nullptr || dialog == nullptr || IsPanelQuitting() ||
        !dialog->openDialogs.empty() ||
        (dialog->tray != nullptr && dialog->tray->popup != nullptr) ||
        !dialog->CWnd::IsWindowVisible())
        return;
    const std::vector<ZmlDiagnostic>& all = controller->GetDiagnostics();
    size_t& told = ToldCount(controller);
    if (all.size() <= told)
        return;
    // The copy is taken and the count raised before the box opens. Its message loop may bring
    // further problems or a second call here, which must neither disturb this list nor repeat it.
    const std::vector<ZmlDiagnostic> untold(all.begin() + long(told), all.end());
    told = all.size();
    if (CLumivetApp* app = GetLumivetApp())
        app->ShowMessageBox(GetHostWindow(),
                            LocalizeText(u"ml_Main_SkinFileBroken") + u"\n" +
                                DescribeSkinProblems(untold, GetSkinFolder(), 1),
                            LocalizeText(u"ml_DialogMsgBox_Error"), 16);
}

// Writes the first problems one to a line and counts the rest: with 3 problems and shown at 1, the
// text is the first one followed by " (+2)".
std::u16string CMainHandler::DescribeSkinProblems(const std::vector<ZmlDiagnostic>& problems,
                                                  const std::u16string& skinFolder, size_t shown) {
    std::u16string text;
    for (size_t i = 0; i < problems.size() && i < shown; ++i) {
        ZmlDiagnostic line = problems[i];
        const std::u16string& file = line.place.file;
        // The skin folder is cut from the front of the path to keep the line short; a file outside
        // that folder keeps its full path.
        if (!skinFolder.empty() && file.size() > skinFolder.size() &&
            file.compare(0, skinFolder.size(), skinFolder) == 0)
            line.place.file = file.substr(skinFolder.size());
        text += (i == 0 ? u"" : u"\n") + line.Text();
    }
    if (problems.size() > shown)
        text += plat::FormatWide(u" (+%d)", int(problems.size() - shown));
    return text;
}

void CMainHandler::ShowConnectionLost(bool lost) {
    connectionLost = lost;
    if (CxSkinCtrl* line = FindControl(u"ConnectionState"))
        line->SetVisible(lost ? 1 : 0, 1);
    HoldPage(lost);
}

// May be called repeatedly with the same value. The enabled state is saved on the first hold only:
// a second save would record the 0 set here, and the release would then leave the page disabled. A
// page that was disabled before the hold stays so after it.
void CMainHandler::HoldPage(bool hold) {
    if (hold && heldPage == nullptr && currentPage != nullptr) {
        heldPage = currentPage;
        heldPageEnabled = currentPage->enabled;
        currentPage->enabled = 0;
        currentPage->Invalidate(1);
    } else if (!hold && heldPage != nullptr) {
        heldPage->enabled = heldPageEnabled;
        heldPage->Invalidate(1);
        heldPage = nullptr;
    }
    // The side panels are held with the page: a profile chosen now would be written to nothing
    // and compared with reads that all fail.
    if (hold && heldPanels.empty()) {
        for (IHandler* panel : {statusPanel, profilePanel})
            if (CLayerWnd* layer = PanelLayer(panel)) {
                // The layers are kept by pointer, so they must live until the release.
                heldPanels.emplace_back(layer, layer->enabled);
                layer->enabled = 0;
                layer->Invalidate(1);
            }
    } else if (!hold) {
        for (const auto& [layer, enabled] : heldPanels) {
            layer->enabled = enabled;
            layer->Invalidate(1);
        }
        heldPanels.clear();
    }
}

// A null text means that anything may have changed. The show argument governs the status panel
// alone; the profile panel and the current page are told regardless of it.
void CMainHandler::NotifyPropertyChanged(const char16_t* text, int show) {
    const std::u16string property = text ? text : u"";
    CxSkinCtrl* status = FindControl(u"PanelStatus");
    if (status != nullptr && status->visible && show) {
        if (text == nullptr) {
            Initialize();
            if (statusPanel != nullptr)
                statusPanel->Initialize();
        } else if (IStatusPanelLink* link = StatusLink()) {
            // The status panel gets the property without its endpoint: "Speaker.Volume" is passed
            // as "Volume", and a name without a dot as it stands.
            const size_t dot = property.find(u'.');
            link->OnStatusPropertyChanged(dot == std::u16string::npos ? property
                                                                      : property.substr(dot + 1));
        }
    }
    CxSkinCtrl* profile = FindControl(u"PanelProfile");
    IProfilePanelLink* link = ProfileLink();
    if (profile != nullptr && profile->visible && link != nullptr) {
        std::u16string key;
        if (!property.empty() && property.find(u'.') != std::u16string::npos) {
            key = property;
        } else if (!property.empty()) {
            IDriverInstance* driver = GetDriverInstance();
            const std::u16string render = driver ? driver->GetDefaultRenderName() : u"";
            // The profile panel compares names that include the endpoint. A bare "Volume" becomes
            // "Speaker.Volume" when the default render name is "Speaker".
            key = plat::FormatWide(u"%s%c%s", render.c_str(), u'.', property.c_str());
        }
        if (!key.empty() && link->UpdateMatchForProperty(key))
            link->SelectCurrentProfile(true);
    }
    if (currentPage != nullptr)
        if (IHandler* page = HandlerOfLayer(currentPage))
            page->OnPropertyChanged(property);
}

// The driver must not be null. The level is written only on success, which GetProperty reports as
// 0.
bool ReadSpeakerMasterVolume(IDriverInstance* driver, float* level) {
    float value = 0;
    int32_t channel = -1;
    void* valuePlace = &value;
    void* channelPlace = &channel;
    if (driver->GetProperty(EndpointType_Speaker, u"VolumeScalarControl", &valuePlace,
                            PropertyValue_Float, 4, &channelPlace, PropertyValue_Integer, 4, 1,
                            0) != 0)
        return false;
    *level = value;
    return true;
}

// The level is 0 when there is no driver, when the read fails and when the value is negative.
void CMainHandler::CacheMasterVolume() {
    masterLevel = 0;
    IDriverInstance* driver = GetDriverInstance();
    float value = 0;
    if (driver != nullptr && ReadSpeakerMasterVolume(driver, &value))
        masterLevel = value > 0 ? value : 0;
}

void CMainHandler::OnDeactivate() {
    if (currentPage != nullptr)
        if (IHandler* page = HandlerOfLayer(currentPage))
            page->OnDeactivate();
}

void CMainHandler::ApplyLanguage(CLayerWnd* layer, int toDisplay) {
    CBaseHandler::ApplyLanguage(layer, toDisplay);
    // Cached pages are detached from the root panel, so they get the language here. The page on
    // show may have an entry too and is skipped.
    for (const auto& entry : cachedPages)
        if (entry.second != currentPage)
            CBaseHandler::ApplyLanguage(entry.second, toDisplay);
}

void CMainHandler::RefreshVolumePage() {
    if (connectionLost)
        return;
    if (IHandler* page = FindChildHandler(u"VolHandler"))
        page->Refresh(true);
}

// Refreshes the volume page only when its state has changed, and lets the profile panel match the
// change first. At most one pause of 200 ms is taken, whichever of the two checks asks for it.
void CMainHandler::RefreshVolumePages() {
    CCritSecHold hold(lock);
    if (connectionLost)
        return;
    IHandler* page = FindChildHandler(u"VolHandler");
    if (page == nullptr)
        return;
    IDriverInstance* driver = GetDriverInstance();
    auto* volume = LinkOf<IVolumePageLink>(page);
    // Before Vista the device reports a change before it shows it; one late look catches it.
    auto settled = [&] {
        // True when a second look is not needed. Before Vista, a set made 400 ms ago counts as
        // settled, while one made 5000 ms ago does not and leads to the pause.
        return IsVistaOrLater() || driver == nullptr ||
               GetTickCount() - driver->GetLastSetTick() <= 1000;
    };
    bool retried = false;
    bool changed = volume != nullptr && volume->HasVolumeStateChanged();
    if (!changed && !settled()) {
        Sleep(200);
        retried = true;
        changed = volume != nullptr && volume->HasVolumeStateChanged();
    }
    if (IProfilePanelLink* profile = ProfileLink()) {
        std::u16string text = profile->FindChangedProperty(u"Vol");
        if (text.empty() && !retried && !settled()) {
            Sleep(200);
            text = profile->FindChangedProperty(u"Vol");
        }
        if (!text.empty() && profile->UpdateMatchForProperty(text))
            profile->SelectCurrentProfile(true);
    }
    if (changed)
        page->Refresh(true);
}

// Returns whether the profile panel found a changed property. A refresh of the status panel alone,
// in the last branch, still returns false.
bool CMainHandler::RefreshChangedPages() {
    CCritSecHold hold(lock);
    if (connectionLost)
        return false;
    IProfilePanelLink* profile = ProfileLink();
    const std::u16string text = profile ? profile->FindChangedProperty(u"") : std::u16string();
    if (!text.empty()) {
        // A copy of the list, because a refresh may add or remove children during the loop.
        const auto children = rootPanel ? rootPanel->children : std::vector<CLayerWnd*>();
        for (CLayerWnd* child : children) {
            if (!child->visible || !child->IsContainer())
                continue;
            IHandler* handler = HandlerOfLayer(child);
            if (handler == nullptr)
                continue;
            // The side panels are reached through NotifyPropertyChanged, which also tells the
            // current page; other visible containers are asked whether their own state has
            // changed.
            if (handler == statusPanel || handler == profilePanel)
                NotifyPropertyChanged(text.c_str(), 1);
            else if (handler->IsDeviceStateChanged() != 0)
                handler->Refresh(true);
        }
    } else if (statusPanel != nullptr && shownPanel == 1 &&
               statusPanel->IsDeviceStateChanged() != 0) {
        statusPanel->Refresh(true);
    }
    return !text.empty();
}

void CMainHandler::OnDefaultDeviceChanged() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr || !driver->RefreshDefaultDevices())
        return;
    driver->RestoreListenToDevice();
    Initialize();
    if (statusPanel != nullptr)
        statusPanel->Initialize();
    if (profilePanel != nullptr) {
        if (IProfilePanelLink* link = ProfileLink())
            link->ClearCurrentProfile();
        profilePanel->Initialize();
    }
}

// The page name is made from the endpoint's name: "Speaker" gives "SpeakerSetting". An unknown
// type gives an empty name and no switch.
void CMainHandler::ShowSettingPage(int32_t endpointType) {
    IDriverInstance* driver = GetDriverInstance();
    const std::u16string endpoint = driver ? driver->EndpointNameFromType(endpointType) : u"";
    if (endpoint.empty())
        return;
    if (auto* main = dynamic_cast<CMainHandler*>(
            static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(GetMainHandler()))))
        main->SwitchPage(endpoint + u"Setting", false);
}

// With a page on show its handler is only initialised again. Without one, as after a start with no
// device, the start page is loaded into the area kept then. The lock must admit the same thread
// twice, since SwitchPage takes it again.
void CMainHandler::ReloadPages() {
    CCritSecHold hold(lock);
    if (currentPage != nullptr) {
        if (!currentPageName.empty()) {
            if (IHandler* page = HandlerOfLayer(currentPage))
                page->Initialize();
        } else {
            SwitchPage(kStartPage, false);
        }
        return;
    }
    LoadStartPage(0, pageArea);
    UpdateTabs();
    for (const char16_t* page : {u"SpeakerEQ", u"SpeakerEM"})
        if (CxSkinCtrl* control = FindControl(page))
            if (IHandler* handler = HandlerOfLayer(control))
                handler->Refresh(true);
}

void CMainHandler::BroadcastName() {
    if (currentPage != nullptr)
        if (IHandler* page = HandlerOfLayer(currentPage))
            page->GetName();
    for (const auto& entry : cachedPages)
        if (IHandler* page = HandlerOfLayer(entry.second))
            page->GetName();
}

void CMainHandler::ApplyFactoryDefault() {
    CxSkinCtrl* control = FindControl(u"PanelProfile");
    IProfilePanelLink* link = ProfileLink();
    // A link that is not null was obtained from profilePanel, which is why that pointer is used
    // below without a test of its own.
    if (control == nullptr || HandlerOfLayer(control) == nullptr || link == nullptr)
        return;
    BroadcastName();
    if (!link->ApplyFactoryDefault())
        return;
    // Reached only when the defaults were applied; the window, the page and both panels then read
    // their state again.
    Initialize();
    ReloadPages();
    if (statusPanel != nullptr)
        statusPanel->Initialize();
    profilePanel->Initialize();
}
