// The profile panel of the main window ("PanelProfile"): a horizontally scrolling strip of one
// radio-button item per profile (the built-in profiles shipped with the program, the user's own
// in the data folder, and a last "UserDefine$" item that stands for settings no profile holds).
// A click on an item applies its profile to the headset; the panel keeps track of which profile
// the device's settings equal; "AddProfile" and "DeleteProfile" open the profile dialogs; and the
// main window applies "FactoryDefault.xml" through it.
//
// A profile file that cannot be used (damaged, or made for another headset) gets no place in the
// strip; the panel says once which ones and why.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "panel/markup/profile_control.h"
#include "panel/pages/handler.h"
#include "panel/pages/page_link_interfaces.h"
#include "panel/pages/profile_walker.h"

class CxSkinCtrl;
class CxSkinPanel;
struct IxSkinObject;
class CProfileNoticeWindow;

struct IPanelProfileHandler {
    // Applies the profile of the item; false for "UserDefine$", an unknown name or no profiles.
    virtual bool SelectProfile(const std::u16string& itemName) = 0;
    // True when the add dialog was run.
    virtual bool AddProfile() = 0;
    virtual void DeleteProfile() = 0;
    // Builds one item per markup file matching the pattern into the parent at the area; named
    // items take their profile file's item name (and load it), the others are "UserDefine$".
    virtual void AddProfileItems(const std::u16string& pattern, IxSkinObject* parent,
                                 const RECT& area, bool named, bool builtIn) = 0;

protected:
    ~IPanelProfileHandler() = default;
};

class CPanelProfileHandler : public CBaseHandler,
                             public IPanelProfileHandler,
                             public IProfileControllerListener,
                             public IProfilePanelLink {
public:
    // The item that stands for the user's own settings, and the profile name of that state.
    static constexpr const char16_t* kUserDefineItem = u"UserDefine$";
    static constexpr const char16_t* kNoProfile = u"P_UD";

    CPanelProfileHandler();
    ~CPanelProfileHandler() override;

    // IHandler.
    bool LoadPage(const std::u16string& pageName, IZmlObject* parent, const RECT& area,
                  bool show) override;
    void Refresh(bool redraw) override;
    bool GetControlEnabled(const std::u16string& controlName) override;
    int OnButtonClick(const std::u16string& controlName) override;
    void OnPanelScrolled(bool vertical, int offset) override;
    // Deletes every user profile's files and items.
    virtual void DeleteAllUserProfiles(bool reinitialise);
    // The first compared property whose device value differs from the cache (of the feature,
    // when one is given): "<endpoint>.<property>".
    virtual bool FindChangedProperty(std::u16string* name, const std::u16string& feature);

    // IPanelProfileHandler.
    bool SelectProfile(const std::u16string& itemName) override;
    bool AddProfile() override;
    void DeleteProfile() override;
    void AddProfileItems(const std::u16string& pattern, IxSkinObject* parent, const RECT& area,
                         bool named, bool builtIn) override;

    // IProfileControllerListener.
    void OnProfileLoaded(IXmlObject* root) override;
    int OnProfileError(std::u16string message) override;

    // IProfilePanelLink (the main window's side).
    bool UpdateMatchForProperty(const std::u16string& key) override;
    void SelectCurrentProfile(bool redraw) override;
    std::u16string FindChangedProperty(const std::u16string& featureFilter) override;
    void ClearCurrentProfile() override { currentProfile.clear(); }
    void SetRecheckNeeded() override { recheckNeeded = 1; }
    bool ApplyFactoryDefault() override;

    // Shows, once per profile and problem, the profiles left out of the strip and why.
    void ReportProfileProblems();

    bool IsProfileItem(const std::u16string& controlName) const {
        return items.count(controlName) != 0;
    }

    std::map<std::u16string, CxSkinCtrl*> items;
    ProfileRecords profiles;
    std::u16string loadingName;
    // The file being loaded, for the report when it cannot be used.
    std::u16string loadingPath;
    int32_t loadingBuiltIn = 0;
    uint32_t speakerState = 0;
    uint32_t headphoneState = 0;
    int32_t recheckNeeded = 1;
    CProfileWalker walker;
    std::u16string currentProfile;
    int32_t factoryMode = 0;
    int32_t itemsEnumerated = 0;
    IxSkinObject* contentPanel = nullptr;
    RECT contentArea = {};

    // A profile left out of the strip, and why.
    struct Problem {
        std::u16string itemName;
        std::u16string path;
        ProfileCheck check;
    };
    std::vector<Problem> pendingProblems;
    std::set<std::u16string> reportedProblems;

private:
    class CMainHandler* MainPage();
    // The main window says the driver cannot be reached: nothing is applied or compared.
    bool DriverAway();
    void InitProfileState();
    void ClearProfileList();
    void EnumerateProfileItems(IxSkinObject* content, const RECT& area);
    void LoadProfileFile(const std::u16string& path, bool builtIn);
    void LayoutItems();
    void PlaceItem(CxSkinCtrl* item, int spacing, int position, int* count);
    void RefreshApplicability();
    void EnableScrollButtons(bool redraw);
    // Scrolls the strip the least that shows the whole item.
    void ScrollIntoView(const std::u16string& itemName);
    bool RunAddDialog(const std::u16string& markupPath);
    void RunDeleteDialog(const std::u16string& markupPath);
    // The names of the user profiles' items, in name order.
    std::vector<std::u16string> CollectUserProfileNames() const;
    // Takes the item out of the list and the strip, with its record.
    void RemoveItem(const std::u16string& itemName);
    // Builds one markup file into the parent at the area; the item's control or null.
    CxSkinCtrl* BuildItem(const std::u16string& path, IxSkinObject* parent, const RECT& area);
    CxSkinPanel* ProfileList();
    void NoteProblem(const std::u16string& itemName, const std::u16string& path,
                     const ProfileCheck& check);

    CProfileNoticeWindow* notice = nullptr;
};

// The registry entry of "PanelProfile".
CDynamicClass* PanelProfileHandlerClass();
