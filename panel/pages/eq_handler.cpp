/*
 * Keeps the ten band levels in step between the sliders, the device, the preset list and the
 * preset file. Device values come in through ReadDeviceState and reach the controls through
 * UpdateControls; a slider, a preset or the reset goes out through SetBand, which changes bands
 * once the device has taken the level. Presets are recognised by comparing levels: presetIndex
 * tells a built-in row from kEqUserMode and decides whether SavePreset accepts, while listIndex is
 * the list item and is kept in the settings as EQIndex.
 */
#include "panel/pages/eq_handler.h"

#include <algorithm>
#include <cstring>

#include "panel/pages/page_property.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "platform/common/printf_engine.h"
#include "platform/win32user/winuser.h"

using page_property::Notify;
using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

// The row number ties everything together: row i names the slider and the device property of
// bands[i], and column i of the preset table holds its level. A reordering has to be made in both
// tables.
const EqBandRow kEqBandTable[kEqBandCount] = {
    {u"EQ_Slider1", u"Hz30"},   {u"EQ_Slider2", u"Hz60"},  {u"EQ_Slider3", u"Hz120"},
    {u"EQ_Slider4", u"Hz250"},  {u"EQ_Slider5", u"Hz500"}, {u"EQ_Slider6", u"Hz1K"},
    {u"EQ_Slider7", u"Hz2K"},   {u"EQ_Slider8", u"Hz4K"},  {u"EQ_Slider9", u"Hz8K"},
    {u"EQ_Slider10", u"Hz16K"},
};

// Row r belongs to list item r + 1, because item 0 is a heading. Columns follow kEqBandTable, so
// the -10 in the second row is the level for Hz250. The first row is the flat setting that Reset
// selects.
const int32_t kEqPresetTable[kEqPresetRows][kEqBandCount] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {5, 2, 0, -10, -5, 0, 6, 12, 11, 10},
    {-13, -9, -4, 2, 8, 12, 2, -11, -2, 8},
    {12, 7, -3, 4, 13, 8, 3, -3, 8, 12},
    {-8, 6, 0, 8, -8, 10, -2, 13, 8, 1},
    {5, 5, 2, -2, -8, -12, -4, 0, 7, 9},
    {6, 3, -8, -12, -4, 3, 8, 10, 10, 7},
    {-6, 0, 4, 8, 9, 9, 5, 3, 2, 1},
    {-10, -11, -12, -6, 2, 8, 13, 13, 11, 14},
    {11, 7, 3, 0, 0, -6, -10, -10, -2, -2},
    {0, 7, -1, -7, -12, -8, 0, 10, 4, -5},
    {-13, -8, 0, 6, 14, 4, -4, -7, -8, -10},
};

namespace {

constexpr char16_t kSwitch[] = u"Enable_EQ_GFX";
constexpr char16_t kEnvironment[] = u"RFX_ENVIRONMENT";
constexpr int kSwitchKind = PropertyValue_Integer;
// The bands are read and written with another kind than the switch; each property has to keep to
// its own kind in reads, writes and comparisons.
constexpr int kBandKind = PropertyValue_Integer0;
// The tag of a heading item, which cannot be chosen.
constexpr char16_t kHeadingTag[] = u"Static";
// NameOfTag cuts this prefix by a written-out length of 2, so the two must change together.
constexpr char16_t kUserTagPrefix[] = u"C_";
// The characters a preset name may not hold (those a file name may not).
constexpr char16_t kForbiddenNameCharacters[] = u"/\\:*?\"<>|";

// These have no value of their own; UpdateControls enables or disables them with the switch.
const char16_t* const kEqLabelControls[] = {
    u"Text30", u"Text60",  u"Text120", u"Text250", u"Text500", u"Text1K",  u"Text2K",  u"Text4K",
    u"Text8K", u"Text16K", u"Text+20", u"Text-20", u"Text0",   u"TextDB1", u"TextDB2", u"TextDB3",
};

// A tag "C_Rock" gives "Rock", and a tag without the prefix comes back whole. One prefix is
// removed at most, so "C_C_x" gives "C_x" and a preset name may itself begin with "C_".
std::u16string NameOfTag(const std::u16string& tag) {
    return tag.rfind(kUserTagPrefix, 0) == 0 ? tag.substr(2) : tag;
}

bool SameBands(const int32_t* a, const int32_t* b) {
    return std::equal(a, a + kEqBandCount, b);
}

std::u16string TrimSpaces(std::u16string text) {
    while (!text.empty() && text.front() == u' ')
        text.erase(text.begin());
    while (!text.empty() && text.back() == u' ')
        text.pop_back();
    return text;
}

// Null when there is no application object or it has no settings yet; callers check before use.
AppSettings* Settings() {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->settings.get() : nullptr;
}

}  // namespace

CDynamicClass* SpeakerEQHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerEQ", CreateHandlerObject<CSpeakerEQHandler>);
    return entry;
}

CSpeakerEQHandler::CSpeakerEQHandler() {
    // The name must be set before the file is loaded, since it decides which preset file is read.
    name = u"SpeakerEQHandler";
    LoadPresetFile();
}

// Chooses one of three texts by the handler's name, with the third standing for every name but the
// first two. LoadPresetFile uses it for file paths as well as message keys.
const char16_t* CEQHandler::MessageKey(const char16_t* speaker, const char16_t* headphone,
                                       const char16_t* spdif) const {
    if (name == u"SpeakerEQHandler")
        return speaker;
    if (name == u"HeadPhoneEQHandler")
        return headphone;
    return spdif;
}

void CEQHandler::ShowError(const char16_t* speaker, const char16_t* headphone,
                           const char16_t* spdif) {
    page_property::ShowMessage(this, u"ml_DialogMsgBox_Error",
                               MessageKey(speaker, headphone, spdif), 16);
}

// The band is not range-checked here; callers pass 0 to kEqBandCount - 1.
void CEQHandler::NotifyBand(int band) {
    Notify(this, kEqBandTable[band].property, 0);
}

// All ten levels must agree. Ten zeros give row 0; moving a single band to 1 matches no row and
// gives kEqUserMode, which is what allows saving.
int CEQHandler::MatchPreset() const {
    for (int row = 0; row < kEqPresetRows; ++row)
        if (SameBands(kEqPresetTable[row], bands))
            return row;
    return kEqUserMode;
}

void CEQHandler::ReadDeviceState() {
    const int32_t type = GetEndpointType();
    int32_t value = 0;
    ReadInt(type, kSwitch, kSwitchKind, &value);
    enabled = value;
    for (int i = 0; i < kEqBandCount; ++i) {
        // Cleared for each band, so that a read which stores nothing gives 0 and not the level of
        // the band before.
        value = 0;
        ReadInt(type, kEqBandTable[i].property, kBandKind, &value);
        bands[i] = value;
    }
    if (AppSettings* settings = Settings())
        listIndex = settings->EQIndex;
    presetIndex = MatchPreset();
}

// The device is read first because the steps after it work from enabled and bands.
void CEQHandler::Refresh(bool redraw) {
    ReadDeviceState();
    // The switch is shown as the device has it; only the user's click changes it.
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(u"BtnEnableEQ")))
        button->SetCheckState(enabled, 0);
    UpdateControls(true, true);
    if (rootPanel != nullptr) {
        rootPanel->enabled = IsEndpointPresent() ? 1 : 0;
        if (redraw)
            rootPanel->Invalidate(1);
    }
}

// updateSliders moves the sliders and enables them with their labels; rebuildList handles the
// preset controls and works out listIndex anew from the levels. Callers that have just had an item
// chosen leave the list alone by passing false for the second.
void CEQHandler::UpdateControls(bool updateSliders, bool rebuildList) {
    if (updateSliders) {
        for (int i = 0; i < kEqBandCount; ++i) {
            CxSkinCtrl* control = FindControl(kEqBandTable[i].slider);
            if (control == nullptr)
                continue;
            if (auto* slider = dynamic_cast<CxSkinSlider*>(control))
                slider->SetPos(float(bands[i]), false);
            control->Enable(enabled, 0);
        }
        for (const char16_t* label : kEqLabelControls)
            if (CxSkinCtrl* control = FindControl(label))
                control->Enable(enabled, 0);
    }
    if (!rebuildList)
        return;
    for (const char16_t* control : {u"BtnSave", u"BtnDelete", u"EQProfileName"})
        if (CxSkinCtrl* found = FindControl(control))
            found->Enable(enabled, 0);
    auto* list = dynamic_cast<CxSkinComboBox*>(FindControl(u"EQProfileList"));
    if (list == nullptr)
        return;
    list->Enable(enabled, 0);
    int count = list->GetCount();
    const int n = int(userPresets.size());
    // The user part of the list stands when it has the heading and one item per preset.
    if (!(count - kEqMarkupItems == n + 1 && n != 0)) {
        // Removes the user part from the end, so the items from the markup keep their indexes.
        // With no presets left this also takes away the heading: after the last preset is deleted,
        // the heading alone remains and goes here.
        while (count > kEqMarkupItems) {
            list->DeleteItem(count - 1);
            count = list->GetCount();
        }
        if (n > 0) {
            const int heading = list->AddLanguageItem(u"ml_SpeakerEQ_Item_Custom");
            if (heading != -1)
                list->SetItemText(heading, kHeadingTag);
        }
        if (list->GetCount() != 0) {
            for (const auto& [presetName, record] : userPresets) {
                const int item = list->AddItem(presetName);
                if (item == -1)
                    continue;
                // The tag, not the visible text, leads back to the preset: the search below and
                // LoadPreset pass it through NameOfTag to find the record.
                list->SetItemText(item, MakePresetTag(presetName));
                list->SetItemIndent(item, kEqUserHeadingItem);
            }
        }
    }
    // Stays -1 when no item has the present levels, and the list is then set to no selection.
    listIndex = -1;
    int headings = 0;
    for (int i = 0; i < list->GetCount(); ++i) {
        const std::u16string tag = list->GetItemText(i);
        if (tag == kHeadingTag) {
            ++headings;
            continue;
        }
        const int32_t* candidate = nullptr;
        // Headings are skipped and counted to turn an item into a table row: with one heading
        // before it, item 3 is row 2. Items past the built-in ones are looked up among the user's
        // presets.
        if (i - headings < kEqPresetRows && i < kEqMarkupItems - 1) {
            candidate = kEqPresetTable[i - headings];
        } else {
            auto found = userPresets.find(NameOfTag(tag));
            if (found != userPresets.end())
                candidate = found->second.bands;
        }
        if (candidate != nullptr && SameBands(candidate, bands)) {
            // The first match wins, so a built-in preset is shown before a user preset with the
            // same levels.
            listIndex = i;
            break;
        }
    }
    list->SetCurSel(listIndex, false);
}

int CEQHandler::ToggleEnabled() {
    enabled = enabled == 0 ? 1 : 0;
    if (WriteAsked(this, GetEndpointType(), kSwitch, kSwitchKind, enabled) != 0)
        return 0;
    // Initialises the page again so that the sliders, labels and list follow the new switch.
    Initialize();
    Notify(this, kSwitch, 1);
    return 1;
}

// Gives 1 when the device took the level and 0 otherwise. bands changes after an accepted write,
// so on refusal it still holds the former level; levelResult keeps the write's code for the slider
// handler.
int CEQHandler::SetBand(int band, int32_t level) {
    if (band < 0 || band >= kEqBandCount)
        return 0;
    levelResult = WriteInt(GetEndpointType(), kEqBandTable[band].property, kBandKind, level);
    if (levelResult != 0)
        return 0;
    bands[band] = level;
    return 1;
}

int CEQHandler::ApplyPreset(int row) {
    // The unsigned comparison refuses negative rows too: choosing item 0 arrives as -1, which
    // becomes a huge number.
    if (unsigned(row) >= unsigned(kEqPresetRows))
        return 0;
    presetIndex = row;
    for (int i = 0; i < kEqBandCount; ++i) {
        SetBand(i, kEqPresetTable[row][i]);
        NotifyBand(i);
    }
    // Only the sliders are updated; the list already shows the item the user chose.
    UpdateControls(true, false);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    return 0;
}

int CEQHandler::LoadPreset(int item) {
    auto* list = dynamic_cast<CxSkinComboBox*>(FindControl(u"EQProfileList"));
    if (list == nullptr)
        return 0;
    if (list->GetCount() == 0) {
        ShowError(u"ml_SpeakerEQ_ProfileName_LoadError", u"ml_HeadPhoneEQ_ProfileName_LoadError",
                  u"ml_SPDIFOutEQ_ProfileName_LoadError");
        return 0;
    }
    auto found = userPresets.find(NameOfTag(list->GetItemText(item)));
    if (found == userPresets.end())
        return 0;
    // A preset equal to the present levels needs no writing and no refresh.
    if (!SameBands(found->second.bands, bands)) {
        // A copy: the refresh below reads the device into the bands.
        const EqPresetRecord preset = found->second;
        for (int i = 0; i < kEqBandCount; ++i) {
            SetBand(i, preset.bands[i]);
            NotifyBand(i);
        }
        Initialize();
    }
    // Set after Initialize, whose refresh works out presetIndex itself.
    presetIndex = kEqUserMode;
    return 0;
}

int CEQHandler::DeletePreset(int item) {
    auto* list = dynamic_cast<CxSkinComboBox*>(FindControl(u"EQProfileList"));
    if (list == nullptr)
        return 0;
    const std::u16string presetName = NameOfTag(list->GetItemText(item));
    // The name is looked up before the item goes: a refused deletion leaves the list whole.
    auto found = userPresets.find(presetName);
    // Items below kEqMarkupItems belong to the page and cannot be deleted, nor can a heading or an
    // item with no record.
    if (presetName.empty() || presetName == kHeadingTag || item < kEqMarkupItems ||
        found == userPresets.end()) {
        ShowError(u"ml_SpeakerEQ_ProfileName_DeleteError",
                  u"ml_HeadPhoneEQ_ProfileName_DeleteError",
                  u"ml_SPDIFOutEQ_ProfileName_DeleteError");
        return 0;
    }
    list->DeleteItem(item);
    userPresets.erase(found);
    const bool saved = SavePresetFile();
    // The item and its record are both gone by now, so the list still counts as complete and is
    // not rebuilt, unless that was the last preset. The selection is searched for again.
    UpdateControls(false, true);
    list->Redraw(1);
    const int count = list->GetCount();
    if (count >= 1) {
        if (listIndex >= count)
            listIndex = count - 1;
        if (presetIndex == kEqUserMode) {
            LoadPreset(listIndex);
            list->Redraw(0);
        }
    }
    // Reported last, when the list already shows the deletion; the preset is gone for this session
    // even if the file was not written.
    if (!saved)
        ShowError(u"ml_SpeakerEQ_ProfileName_SaveError", u"ml_HeadPhoneEQ_ProfileName_SaveError",
                  u"ml_SPDIFOutEQ_ProfileName_SaveError");
    return 1;
}

int CEQHandler::SavePreset() {
    // Levels equal to a built-in preset are not saved a second time; presetIndex has to be
    // kEqUserMode.
    if (presetIndex != kEqUserMode) {
        ShowError(u"ml_SpeakerEQ_ProfileName_ContentSameAsPreset",
                  u"ml_HeadPhoneEQ_ProfileName_ContentSameAsPreset",
                  u"ml_SPDIFOutEQ_ProfileName_ContentSameAsPreset");
        return 0;
    }
    auto* box = dynamic_cast<CxSkinTextBox*>(FindControl(u"EQProfileName"));
    if (box == nullptr)
        return 1;
    // Trimming comes before the checks, so a name of spaces alone is empty and refused, and " Rock
    // " is saved as "Rock".
    const std::u16string presetName = TrimSpaces(box->GetText());
    // A name the preset file cannot hold is refused like one a file name cannot.
    if (presetName.empty() || presetName.size() > kEqPresetNameLimit ||
        presetName == page_property::LanguageText(u"ml_SpeakerEQ_ProfileName_Prompt") ||
        presetName.find_first_of(kForbiddenNameCharacters) != std::u16string::npos) {
        ShowError(u"ml_SpeakerEQ_ProfileName_Invalid", u"ml_HeadPhoneEQ_ProfileName_Invalid",
                  u"ml_SPDIFOutEQ_ProfileName_Invalid");
        return 0;
    }
    // The box is emptied before the checks on duplicates, so a refusal below means typing the name
    // again.
    box->SetText(u"", false);
    box->OnKillFocus();
    // Levels already saved under any name are refused, so the question about replacing a name
    // comes up only when the levels differ from those stored.
    for (const auto& [existing, record] : userPresets) {
        if (SameBands(record.bands, bands)) {
            page_property::ShowMessage(this, u"ml_DialogMsgBox_Error",
                                       u"ml_PanelProfile_HasTheSameSettingInProfileList", 16);
            return 0;
        }
    }
    if (auto existing = userPresets.find(presetName); existing != userPresets.end()) {
        const int answer =
            page_property::ShowMessage(this, u"ml_DialogMsgBox_Warning",
                                       MessageKey(u"ml_SpeakerEQ_HasTheSameUserDefineName",
                                                  u"ml_HeadPhoneEQ_HasTheSameUserDefineName",
                                                  u"ml_SPDIFOutEQ_HasTheSameUserDefineName"),
                                       68);
        if (answer != IDYES)
            return 1;
        // The old record has to go first, because emplace leaves an existing key unchanged and
        // would report failure.
        userPresets.erase(existing);
    }
    if (!userPresets.emplace(presetName, EqPresetRecord(presetName, bands)).second) {
        ShowError(u"ml_SpeakerEQ_ProfileName_SaveError", u"ml_HeadPhoneEQ_ProfileName_SaveError",
                  u"ml_SPDIFOutEQ_ProfileName_SaveError");
        return 0;
    }
    // Comes before the file is saved, since SavePresetFile stores listIndex and this call sets it
    // to the new preset's item.
    UpdateControls(false, true);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    if (!SavePresetFile()) {
        // The preset stays in the list for this session; the file keeps what it had.
        ShowError(u"ml_SpeakerEQ_ProfileName_SaveError", u"ml_HeadPhoneEQ_ProfileName_SaveError",
                  u"ml_SPDIFOutEQ_ProfileName_SaveError");
        return 0;
    }
    return 1;
}

// Goes beyond the equaliser: after flattening the bands it also puts the environment property back
// to 0.
int CEQHandler::Reset() {
    for (int i = 0; i < kEqBandCount; ++i) {
        SetBand(i, 0);
        NotifyBand(i);
    }
    // Item 1 is the first preset after the heading, the row of zeros.
    if (auto* list = dynamic_cast<CxSkinComboBox*>(FindControl(u"EQProfileList")))
        list->SetCurSel(1, true);
    UpdateControls(true, false);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    if (WriteInt(GetEndpointType(), kEnvironment, PropertyValue_Integer, 0) == 0) {
        IHandler* main = GetMainHandler();
        // The environment page shows the same property, so its handler, when there is one, is
        // initialised again to pick up the 0.
        if (IHandler* environment = main ? main->FindChildHandler(u"EMHandler") : nullptr)
            environment->Initialize();
        Notify(this, kEnvironment, 0);
    }
    return 1;
}

int CEQHandler::OnSliderPosChanged(const std::u16string& controlName, float position, int reason) {
    int result = 0;
    for (int i = 0; i < kEqBandCount; ++i) {
        if (controlName != kEqBandTable[i].slider)
            continue;
        // The conversion drops the fraction toward zero: 7.9 is written as 7 and -7.9 as -7.
        result = SetBand(i, int32_t(position));
        // Gets 0 for an accepted level or the write's code for a refused one, with bands[i] as the
        // level last taken by the device.
        refusedLevel.Settle(this, controlName, result ? 0 : levelResult, float(bands[i]), reason);
        NotifyBand(i);
        break;
    }
    // Worked out again after each move, so that SavePreset judges the levels as they now are.
    presetIndex = MatchPreset();
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    return result;
}

void CEQHandler::OnComboSelChanged(const std::u16string&, int index) {
    listIndex = index;
    // Stored before the preset is loaded, because the refresh inside LoadPreset takes listIndex
    // back from the settings.
    if (AppSettings* settings = Settings())
        settings->EQIndex = index;
    if (index > kEqUserHeadingItem)
        LoadPreset(index);
    else
        ApplyPreset(index - 1);
}

int CEQHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"BtnEnableEQ")
        return ToggleEnabled();
    if (controlName == u"BtnSave")
        return SavePreset();
    if (controlName == u"BtnDelete")
        return DeletePreset(listIndex);
    if (controlName == u"BtnReset")
        return Reset();
    return 0;
}

// With the switch unchanged and off the bands are not compared, so levels changed while the
// equaliser is off give 0. Otherwise the first differing band ends the search.
int CEQHandler::IsDeviceStateChanged() {
    const int32_t type = GetEndpointType();
    int32_t live = 0, kept = 0;
    const bool differs =
        page_property::LiveDiffersFromKept(type, kSwitch, kSwitchKind, &live, &kept);
    if (live == 0 || differs)
        return differs ? 1 : 0;
    for (const EqBandRow& row : kEqBandTable)
        if (page_property::LiveDiffersFromKept(type, row.property, kBandKind, &live, &kept))
            return 1;
    return 0;
}

void CEQHandler::OnMarkupLoaded() {
    Initialize();
    // The constructor may have found the preset file unreadable; the message waits until the page
    // is loaded. Clearing the text first keeps a later load from repeating it.
    if (!presetFileProblem.empty()) {
        presetFileProblem.clear();
        page_property::ShowMessage(this, u"ml_DialogMsgBox_Error",
                                   u"ml_SpeakerEQ_PresetFile_Damaged", 16);
    }
}

void CEQHandler::ApplyLanguage(CLayerWnd* layer, int toDisplay) {
    CBaseHandler::ApplyLanguage(layer, toDisplay);
    // Follows the base class, so the tooltip takes the text the list has after the language
    // change.
    if (CxSkinCtrl* list = FindControl(u"EQProfileList"))
        list->UpdateTooltipText(list->GetText());
}

void CEQHandler::LoadPresetFile() {
    presetFilePath.clear();
    const char16_t* format = MessageKey(u"%s\\EffectPlugins\\SpeakerEQProfile.dat",
                                        u"%s\\EffectPlugins\\HeadphoneEQProfile.dat",
                                        u"%s\\EffectPlugins\\SPDIFOutEQProfile.dat");
    CLumivetApp* app = GetLumivetApp();
    // Without an application there is no data folder; the path stays empty and SavePresetFile then
    // reports failure.
    if (app == nullptr)
        return;
    presetFilePath = plat::FormatWide(format, app->dataFolder.c_str());
    std::string problem;
    // The fallback text matters because OnMarkupLoaded recognises a problem by the string not
    // being empty.
    if (ReadEqPresetFile(presetFilePath, &userPresets, &problem) != EqPresetFileRead::Read)
        presetFileProblem = problem.empty() ? "the file cannot be read" : problem;
}

bool CEQHandler::SavePresetFile() {
    std::string problem;
    const bool written =
        !presetFilePath.empty() && WriteEqPresetFile(presetFilePath, userPresets, &problem);
    // The selection is stored whether or not the file could be written.
    if (AppSettings* settings = Settings())
        settings->EQIndex = listIndex;
    return written;
}

void CEQHandler::InitDefaults(int32_t endpointType) {
    int32_t value = 0;
    // An endpoint whose switch can be read keeps its values; otherwise the equaliser starts off
    // and flat.
    if (ReadInt(endpointType, kSwitch, kSwitchKind, &value))
        return;
    WriteInt(endpointType, kSwitch, kSwitchKind, 0);
    for (const EqBandRow& row : kEqBandTable)
        WriteInt(endpointType, row.property, kBandKind, 0);
}
