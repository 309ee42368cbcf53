// The handler of the main window's markup page "MainWindow": it loads one page at a time into
// the window's frame, switches pages when a tab is picked (keeping the pages it leaves for their
// next visit), remembers the last page in the settings, drives the status and profile side
// panels, and is the hub through which pages report changed device properties and the main
// dialog's device events reach the pages. It holds the speaker test that the pages share.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "panel/markup/zml_diagnostics.h"
#include "panel/pages/handler.h"
#include "panel/pages/speaker_test.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/crit_sec_lock.h"

struct IProfilePanelLink;
struct IStatusPanelLink;

struct IMainHandler {
    // Posts the window commands to the host window.
    virtual void ShowMainWindow() = 0;
    virtual void MinimizeMainWindow() = 0;
    virtual void CloseMainWindow() = 0;
    virtual void ReservedMainOperation() = 0;
    // text: "<endpoint>.<property>[@<channel>]", a bare property name, or null; show 1 also
    // updates the status panel.
    virtual void NotifyPropertyChanged(const char16_t* text, int show) = 0;
    virtual void CacheMasterVolume() = 0;

protected:
    ~IMainHandler() = default;
};

// The window commands of the main dialog that the main handler and the pages post.
constexpr UINT kCommandHideToTray = 1001;
constexpr UINT kCommandMinimize = 1002;
constexpr UINT kCommandWelcome = 1010;
constexpr UINT kCommandRestore = 32887;
constexpr UINT kCommandExit = 32888;
constexpr UINT kCommandSettings = 32889;
constexpr UINT kCommandQuit = 32890;
// The system's sound programs, opened from the tray.
constexpr UINT kCommandVolumeMixer = 32773;
constexpr UINT kCommandMediaPlayer = 32774;
constexpr UINT kCommandSoundRecorder = 32775;
constexpr UINT kCommandSoundSettings = 32776;

class CMainHandler : public CBaseHandler, public IMainHandler {
public:
    CMainHandler();
    ~CMainHandler() override;

    // IMainHandler.
    void ShowMainWindow() override { PostCommand(kCommandRestore); }
    void MinimizeMainWindow() override { PostCommand(kCommandMinimize); }
    void CloseMainWindow() override;
    void ReservedMainOperation() override {}
    void NotifyPropertyChanged(const char16_t* text, int show) override;
    void CacheMasterVolume() override;

    // IHandler.
    void OnDeactivate() override;
    bool LoadPage(const std::u16string& pageName, IZmlObject* parent, const RECT& area,
                  bool show) override;
    void Refresh(bool redraw) override;
    void OnMarkupLoaded() override;
    int IsDeviceStateChanged() override { return 0; }
    void ApplyLanguage(CLayerWnd* layer, int toDisplay) override;
    virtual void ShowPanels(int which, bool noRedraw, int unused);
    virtual void SwitchPage(const std::u16string& pageName, bool force);

    int OnButtonClick(const std::u16string& controlName) override;
    void OnTabItemClick(const std::u16string& tabName, const std::u16string& itemName) override;

    int LoadStartPage(int unused, const RECT& area);
    bool LoadPageIntoFrame(const std::u16string& pageName, const RECT& area);
    // Message 1131: the volume page re-reads the device when its state moved.
    void RefreshVolumePages();
    void RefreshVolumePage();
    // Message 1129.
    void OnDefaultDeviceChanged();
    // Message 1124: the "<endpoint>Setting" page of the endpoint type.
    void ShowSettingPage(int32_t endpointType);
    void ReloadPages();
    void BroadcastName();
    void ApplyFactoryDefault();
    // Timer 1234 with a refresh pending; true when a changed property was found.
    bool RefreshChangedPages();
    // "Package" version of "Information.info" in the program folder; "1.00" without one.
    void ReadPackageVersion();
    void UpdateTabs();
    // The window's message line "ConnectionState" says while the road to the driver is lost
    // (the configuration library tries again by itself); the pages keep what they showed until
    // the device is back and they read it again, and the page shown is held (HoldPage).
    void ShowConnectionLost(bool lost);
    // While the driver is out of reach the page shown is disabled, so that no control writes to
    // it and shows the failed read that follows; released, it gets its own state back.
    void HoldPage(bool hold);

    // What went wrong building the skin's files (a file cut short or missing, an image that is
    // not there) is told in the panel's message box, once, after the window it belongs to shows:
    // NoteSkinProblems asks the main window to tell it when there is something new, which
    // TellSkinProblems does.
    void NoteSkinProblems();
    void TellSkinProblems();
    // The lines of a box: the first `shown` problems, each with its file named from the skin's
    // folder, and the count of the rest (the panel's box has room for one, the system's plain
    // box sizes itself to its text).
    static std::u16string DescribeSkinProblems(const std::vector<ZmlDiagnostic>& problems,
                                               const std::u16string& skinFolder, size_t shown);

    // The side panels' own interfaces; null when the panel or its interface is missing.
    IProfilePanelLink* ProfileLink();
    IStatusPanelLink* StatusLink();

    CLayerWnd* currentPage = nullptr;
    std::u16string currentPageName;
    RECT pageArea = {};
    int32_t shownPanel = 0;
    // Whether the window has been asked to tell the skin's new problems.
    bool skinProblemsPosted = false;
    IHandler* statusPanel = nullptr;
    IHandler* profilePanel = nullptr;
    // The panel's one speaker test, so that a tone started on a page can be ended anywhere.
    CSpeakerTest speakerTest;
    std::vector<std::pair<std::u16string, CLayerWnd*>> cachedPages;
    CCritSecLock lock;
    int32_t pageLoaded = 0;
    float masterLevel = 0;
    std::u16string packageVersion = u"1.00";
    // While the road to the driver is lost, every read would fail and show as a level of 0: the
    // volume page's refreshes (a volume event, the tray's popup) and the look for changed
    // settings are left until the driver is back, whose device arrival reads the pages again.
    bool connectionLost = false;
    // The page held while the driver is out of reach, and its own enabled state.
    CLayerWnd* heldPage = nullptr;
    int heldPageEnabled = 1;
    // The side panels held with it, each with its own enabled state.
    std::vector<std::pair<CLayerWnd*, int>> heldPanels;

private:
    void PostCommand(UINT command);
    void FindSidePanels();
    // The side panel's own layer; null when it has none.
    static CLayerWnd* PanelLayer(IHandler* panel);
    static void DropPage(CLayerWnd* page);
};

// The speaker's volume of both channels (0 to 1), read from the device and kept in the property
// cache; false when it cannot be read.
bool ReadSpeakerMasterVolume(IDriverInstance* driver, float* level);

// The registry entry of "MainWindow".
CDynamicClass* MainHandlerClass();
