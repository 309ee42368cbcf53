// The two dialogs of the profile panel. "Dialog_AddProFile" names and describes the device's
// present settings and writes them as a new user profile (its ".profile" file and its list
// item's markup, in the data folder's Profile folder); "Dialog_DelProFile" deletes user profiles
// one at a time. The panel hands each dialog the item names of the listed user profiles in the
// dialog's string list and reads the outcome from its parameters: "AddingFile" and
// "DescriptionName" after an add (result 6), "DeletingFileCount" and "0", "1", ... (the deleted
// markup files) after the delete dialog.
//
// A profile name becomes a file name: one that could name another folder, a device or a file the
// folder cannot hold is refused before anything is written.
#pragma once

#include <string>
#include <vector>

#include "panel/markup/profile_control.h"
#include "panel/pages/handler.h"

class CUIDialog;

class CProfileAddingDlgHandler : public CBaseHandler, public IProfileControllerListener {
public:
    CProfileAddingDlgHandler() { name = u"Dialog_AddProFile"; }

    void Initialize() override;
    int OnButtonClick(const std::u16string& controlName) override;
    // Return in the name or the description box presses Save, the dialog's default button.
    bool OnTextEnter(const std::u16string& controlName, const std::u16string& text) override;
    // The list-item template, to be saved as the new profile's item.
    void OnProfileLoaded(IXmlObject* root) override;

    // Writes the profile from the device and its list item from the template; false when the
    // profile could not be written.
    bool WriteProfileFile(const std::u16string& profileName, const std::u16string& description);

    std::u16string profileName;
    std::u16string description;

private:
    void EndWith(int result);
    CUIDialog* Dialog();
    // Shows an error box of the language text; the dialog has been ended or stays as it is.
    void ShowError(const char16_t* key, int type,
                   const char16_t* titleKey = u"ml_DialogMsgBox_Error");
};

class CProfileDeletingDlgHandler : public CBaseHandler, public IProfileControllerListener {
public:
    CProfileDeletingDlgHandler() { name = u"Dialog_DelProFile"; }

    void Initialize() override;
    void OnComboSelChanged(const std::u16string& controlName, int index) override;
    int OnButtonClick(const std::u16string& controlName) override;
    // The markup of the selected entry, whose tool tip is its description.
    void OnProfileLoaded(IXmlObject* root) override;

    void FillProfileList();

    int32_t deletedCount = 0;
    int32_t selection = 0;
    std::vector<std::u16string> paths;

private:
    void KeepListedProfiles();
    void ShowDescription(const std::u16string& text);
    void EndWith(int result);
    CUIDialog* Dialog();
};

// The registry entries of "Dialog_AddProFile" and "Dialog_DelProFile".
CDynamicClass* ProfileAddingDlgHandlerClass();
CDynamicClass* ProfileDeletingDlgHandlerClass();
