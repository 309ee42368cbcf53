/*
 * Runs the dialogs that add and delete user profiles, each a ".profile" file and a ".zml" list
 * item of the same base name. Adding checks the name, asks before replacing, writes the settings
 * file and loads a template, which OnProfileLoaded turns into the list item. Deleting fills a
 * combo box from the folder, keeps `paths` in step with it by index, and loads the chosen item's
 * markup for its description. Both use the control that GetProfileControl returns, so each makes
 * itself the listener before it calls Load.
 */
#include "panel/pages/profile_dialog_handlers.h"

#include <algorithm>

#include "panel/pages/profile_table.h"
#include "panel/pages/profile_walker.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_text_box.h"
#include "platform/common/printf_engine.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/file_api.h"
#include "platform/win32user/winuser.h"

namespace {

// The result ends in a backslash, so callers append a file name directly and can compare it with
// what FolderOf returns. The data folder must bring its own trailing backslash, as none is added.
std::u16string ProfileFolder() {
    CLumivetApp* app = GetLumivetApp();
    return plat::FormatWide(u"%sProfile\\", app ? app->dataFolder.c_str() : u"");
}

// Only the space character is trimmed, and inner spaces stay: "  My mix " has its first other
// character at 2 and its last at 7, so 6 characters are kept. A name of spaces alone becomes
// empty, which CheckProfileName reports as Empty.
std::u16string TrimSpaces(const std::u16string& text) {
    const size_t first = text.find_first_not_of(u' ');
    if (first == std::u16string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(u' ') - first + 1);
}

// Only A to Z change; other letters are compared as they are.
char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// The file system compares names without case: "evening" and "Evening" are one profile.
bool SameName(const std::u16string& a, const std::u16string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return Lower(x) == Lower(y); });
}

// A box is owned by the dialog it answers, so that closing it brings that dialog back to the
// front with the keyboard.
int ShowBox(CWnd* dialog, const std::u16string& text, const std::u16string& title, int type) {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->ShowMessageBox(dialog ? dialog : AfxGetMainWnd(), text, title, type)
               : IDCANCEL;
}

}  // namespace

CDynamicClass* ProfileAddingDlgHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"Dialog_AddProFile", CreateHandlerObject<CProfileAddingDlgHandler>);
    return entry;
}

CDynamicClass* ProfileDeletingDlgHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"Dialog_DelProFile", CreateHandlerObject<CProfileDeletingDlgHandler>);
    return entry;
}

CUIDialog* CProfileAddingDlgHandler::Dialog() {
    // Null when the host window is missing or is not a CUIDialog; callers test for it.
    return dynamic_cast<CUIDialog*>(GetHostWindow());
}

void CProfileAddingDlgHandler::EndWith(int result) {
    if (CUIDialog* dialog = Dialog())
        dialog->EndDialog(result);
}

void CProfileAddingDlgHandler::ShowError(const char16_t* key, int type, const char16_t* titleKey) {
    ShowBox(GetHostWindow(), LocalizeText(key), LocalizeText(titleKey), type);
}

void CProfileAddingDlgHandler::Initialize() {
    if (rootPanel == nullptr)
        return;
    rootPanel->Invalidate(1);
    if (CxSkinCtrl* box = FindControl(u"AddProfileName"))
        box->SetFocus();
}

bool CProfileAddingDlgHandler::OnTextEnter(const std::u16string& controlName,
                                           const std::u16string&) {
    if (controlName != u"AddProfileName" && controlName != u"AddProfileDescription")
        return false;
    auto* save = dynamic_cast<CxSkinButton2*>(FindControl(u"AddProFileBtnYes"));
    if (save == nullptr)
        return false;
    save->PressByKey();
    return true;
}

int CProfileAddingDlgHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"AddProFileBtnNo") {
        EndWith(IDNO);
        return 1;
    }
    if (controlName != u"AddProFileBtnYes")
        return 0;
    auto* nameBox = dynamic_cast<CxSkinTextBox*>(FindControl(u"AddProfileName"));
    auto* descriptionBox = dynamic_cast<CxSkinTextBox*>(FindControl(u"AddProfileDescription"));
    std::u16string typed = TrimSpaces(nameBox ? nameBox->GetText() : std::u16string());
    const std::u16string typedDescription = descriptionBox ? descriptionBox->GetText() : u"";
    const std::u16string folder = ProfileFolder();
    // Only an empty name leaves the dialog open for another try; an invalid or too long one ends
    // it with IDNO before the error box appears.
    switch (CheckProfileName(typed, folder)) {
        case ProfileNameProblem::Empty:
            ShowError(u"ml_PanelProfile_ProfileName_Prompt", 0x10);
            // The keyboard goes to the box the prompt asked to fill, whichever control had it.
            if (nameBox != nullptr && Dialog() != nullptr && Dialog()->GetFocusLayer() != nameBox)
                nameBox->ReturnFocus();
            return 1;
        case ProfileNameProblem::Invalid:
            EndWith(IDNO);
            ShowError(u"ml_PanelProfile_ProfileName_Invalid", 0x10);
            return 1;
        case ProfileNameProblem::TooLong:
            EndWith(IDNO);
            ShowError(u"ml_PanelProfile_ProfileName_TooLong", 0x10);
            return 1;
        case ProfileNameProblem::None:
            break;
    }
    // A listed profile of that name (whatever its case) is replaced only when the user says so,
    // and keeps its own name; files of that name the panel does not list are asked about too.
    CUIDialog* dialog = Dialog();
    // Built from a full path to get the form used in the dialog's string list: "evening" gives
    // "Profile_evening", which is the folder's name, an underscore and the file's base name.
    const std::u16string itemName =
        ProfileItemName(plat::FormatWide(u"%s%s.zml", folder.c_str(), typed.c_str()), false);
    bool exists = false;
    if (dialog != nullptr)
        for (const std::u16string& listed : dialog->stringList)
            if (SameName(listed, itemName)) {
                exists = true;
                // Cuts at the first underscore, which ends the folder part, so underscores in the
                // name survive: "Profile_my_mix" gives "my_mix". From here on the files are
                // written under the listed spelling.
                typed = listed.substr(listed.find(u'_') + 1);
            }
    for (const char16_t* extension : {u".zml", u".profile"})
        exists = exists || PathFileExistsW((folder + typed + extension).c_str());
    if (exists &&
        ShowBox(GetHostWindow(), LocalizeText(u"ml_PanelProfile_HasTheSameUserDefineName"),
                LocalizeText(u"ml_DialogMsgBox_Warning"), 0x44) == IDNO) {
        EndWith(IDNO);
        return 1;
    }
    if (!WriteProfileFile(typed, typedDescription)) {
        EndWith(IDNO);
        ShowError(u"ml_PanelProfile_ProfileName_SaveError", 0x10);
        return 1;
    }
    EndWith(IDYES);
    return 1;
}

// Writes the settings file first and asks for the item template only if that worked, so a failed
// write starts no new list item. The item itself is written by OnProfileLoaded.
bool CProfileAddingDlgHandler::WriteProfileFile(const std::u16string& typedName,
                                                const std::u16string& typedDescription) {
    const std::u16string folder = ProfileFolder();
    const std::u16string profilePath =
        plat::FormatWide(u"%s%s.profile", folder.c_str(), typedName.c_str());
    // The name was checked; whatever it is, nothing is written outside the profile folder.
    if (FolderOf(profilePath) != folder ||
        CheckProfileName(typedName, folder) != ProfileNameProblem::None)
        return false;
    // Kept in fields because OnProfileLoaded receives only the template's root and needs both. The
    // dialog's parameters are set before the write, so they count only when the dialog ends with
    // IDYES.
    profileName = typedName;
    description = typedDescription.empty() ? typedName : typedDescription;
    if (CUIDialog* dialog = Dialog()) {
        dialog->SetParam(u"AddingFile", profileName);
        dialog->SetParam(u"DescriptionName", description);
    }
    if (!CreateProfileRoot(this, profilePath))
        return false;
    CProfileControl* control = GetProfileControl();
    CLumivetApp* app = GetLumivetApp();
    if (control == nullptr || app == nullptr)
        return true;
    control->SetListener(this);
    control->Load(
        plat::FormatWide(u"%s%s", app->profileTemplateFolder.c_str(), u"UserDefineFormwork.zml"));
    return true;
}

// Turns the template into the list item: the attributes set here change, and the rest is saved as
// loaded. The root is this method's to release, even when there is no control to save it.
void CProfileAddingDlgHandler::OnProfileLoaded(IXmlObject* root) {
    if (root == nullptr)
        return;
    const std::u16string markupPath =
        plat::FormatWide(u"%s%s.zml", ProfileFolder().c_str(), profileName.c_str());
    if (CProfileControl* control = GetProfileControl()) {
        control->SetListener(this);
        root->SetAttribute(u"Name", profileName);
        // The item shows the profile's name; its tool tips the description.
        root->SetAttribute(u"Text", profileName);
        root->SetAttribute(u"Tooltip", description);
        root->SetAttribute(u"Tooltip.Check", description);
        control->Save(markupPath, root);
    }
    root->Release();
}

CUIDialog* CProfileDeletingDlgHandler::Dialog() {
    return dynamic_cast<CUIDialog*>(GetHostWindow());
}

void CProfileDeletingDlgHandler::EndWith(int result) {
    if (CUIDialog* dialog = Dialog())
        dialog->EndDialog(result);
}

void CProfileDeletingDlgHandler::Initialize() {
    FillProfileList();
    // The keyboard starts on the list, so that the arrows choose a profile at once.
    if (CxSkinCtrl* box = FindControl(u"DelProfileBox"))
        box->SetFocus();
    if (rootPanel != nullptr && rootPanel->visible) {
        rootPanel->MarkDirty(1);
        rootPanel->Invalidate(1);
    }
}

void CProfileDeletingDlgHandler::FillProfileList() {
    auto* box = dynamic_cast<CxSkinComboBox*>(FindControl(u"DelProfileBox"));
    if (box == nullptr)
        return;
    // Files are listed only while the box is empty, so a second call keeps the entries and just
    // selects the first again. A ".zml" file counts only if its ".profile" sibling exists.
    if (box->GetCount() == 0) {
        paths.clear();
        ListProfileItemFiles(paths, {}, ProfileFolder() + u"*.zml", true);
        KeepListedProfiles();
        // An entry shows the profile's name, the one it was written under; the file it stands for
        // goes with it as the entry's text, which finds its description.
        for (const std::u16string& path : paths) {
            const int index = box->AddItem(FileBaseName(path));
            if (index >= 0)
                box->SetItemText(index, ProfileFileName(path));
        }
    }
    if (box->GetCount() > 0) {
        box->SetCurSel(0, true);
        // Called directly so that `selection` and the description match the entry just chosen.
        OnComboSelChanged(u"DelProfileBox", 0);
    }
}

// Drops files the panel did not list, by looking up each one's item name in the dialog's string
// list; the match is exact, case included. Without a dialog nothing counts as listed and `paths`
// ends empty.
void CProfileDeletingDlgHandler::KeepListedProfiles() {
    CUIDialog* dialog = Dialog();
    // Runs from the end because an erase shifts only the entries behind it, which have been
    // checked already; with three paths, i takes 2, 1 and 0.
    for (size_t i = paths.size(); i-- > 0;) {
        const std::u16string itemName = ProfileItemName(paths[i], false);
        const bool listed =
            dialog != nullptr && std::find(dialog->stringList.begin(), dialog->stringList.end(),
                                           itemName) != dialog->stringList.end();
        if (!listed)
            paths.erase(paths.begin() + ptrdiff_t(i));
    }
}

void CProfileDeletingDlgHandler::OnComboSelChanged(const std::u16string& controlName, int index) {
    selection = index;
    auto* box = dynamic_cast<CxSkinComboBox*>(FindControl(controlName));
    ShowDescription(box ? box->GetItemText(index) : std::u16string());
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

void CProfileDeletingDlgHandler::ShowDescription(const std::u16string& text) {
    // Emptied first: a profile whose markup has no description (or cannot be read) shows none,
    // not the one of the entry chosen before.
    if (CxSkinCtrl* description = FindControl(u"PanelProfileSeletDescription"))
        description->SetText(u"");
    if (text.empty())
        return;
    // Swaps the extension to reach the markup: "Evening.profile" leads to "Evening.zml" in the
    // profile folder. Cutting at the last dot keeps earlier ones, so "Mix.2.profile" gives
    // "Mix.2". The description then arrives through OnProfileLoaded.
    const size_t dot = text.rfind(u'.');
    const std::u16string base = dot == std::u16string::npos ? text : text.substr(0, dot);
    CProfileControl* control = GetProfileControl();
    if (control == nullptr)
        return;
    control->SetListener(this);
    control->Load(plat::FormatWide(u"%s%s.zml", ProfileFolder().c_str(), base.c_str()));
}

void CProfileDeletingDlgHandler::OnProfileLoaded(IXmlObject* root) {
    if (root == nullptr)
        return;
    if (CxSkinCtrl* description = FindControl(u"PanelProfileSeletDescription")) {
        std::u16string attribute, value;
        // Names are matched in full, so "Tooltip.Check" does not count as the description.
        for (int32_t i = 0; i < root->GetAttributeCount(); ++i) {
            root->GetAttribute(i, attribute, value);
            if (attribute == u"Tooltip")
                description->SetText(value);
        }
    }
    root->Release();
}

int CProfileDeletingDlgHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"DelProFileBtnNo") {
        EndWith(IDNO);
        return 1;
    }
    if (controlName != u"DelProFileBtnYes")
        return 0;
    auto* box = dynamic_cast<CxSkinComboBox*>(FindControl(u"DelProfileBox"));
    // The index must fit both the box and `paths`, as it is used on each below. The sign test
    // comes before the cast to size_t, which would turn a negative index into a huge one.
    const bool chosen = box != nullptr && box->GetCount() > 0 && selection >= 0 &&
                        selection < box->GetCount() && size_t(selection) < paths.size();
    // The question names the profile it deletes, on a line of its own, as the profile panel
    // names profiles in its other boxes.
    std::u16string question = LocalizeText(u"ml_PanelProfile_ProfileName_DeleteConfirm");
    if (chosen)
        question += plat::FormatWide(u"\n\"%s\"", FileBaseName(paths[size_t(selection)]).c_str());
    if (ShowBox(GetHostWindow(), question, LocalizeText(u"ml_DialogMsgBox_Confirm"), 0x43) !=
            IDYES ||
        !chosen)
        return 1;
    // A copy, because after the erase below a reference would stand for another entry or for none.
    const std::u16string path = paths[size_t(selection)];
    CUIDialog* dialog = Dialog();
    // The key is the count before this deletion, so keys start at "0": after two deletions the
    // paths are under "0" and "1", and "DeletingFileCount" is "2".
    if (dialog != nullptr)
        dialog->SetParam(plat::FormatWide(u"%d", deletedCount), path);
    deletedCount += 1;
    paths.erase(paths.begin() + selection);
    DeleteFileW(path.c_str());
    DeleteFileW(ProfileFileOf(path).c_str());
    // Takes out the entry at the same index as the path erased above; if only one of them went,
    // later choices would pick the wrong file.
    box->DeleteItem(selection);
    selection = 0;
    box->SetCurSel(0, true);
    OnComboSelChanged(u"DelProfileBox", 0);
    if (dialog != nullptr)
        dialog->SetParam(u"DeletingFileCount", plat::FormatWide(u"%d", deletedCount));
    // Closes the dialog when nothing is left to delete. IDNO hides no deletion, since paths and
    // count were stored as each was made.
    if (box->GetCount() == 0)
        EndWith(IDNO);
    return 1;
}
