// The equaliser page against the binding's double: the built-in presets and the bands, the
// preset list's items (built-in, the user's heading and presets), saving and deleting the
// user's presets with their checks and messages, the preset file across pages, the switch, the
// reset and the defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "effect_pages_fixture.h"
#include "panel/pages/eq_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "platform/win32/file_api.h"
#include "platform/win32user/winuser.h"

namespace {

// The page's controls as its markup has them: the switch, the list of the fourteen markup items
// (a heading, the twelve presets, a separator), the name box, the buttons and the ten sliders.
std::string EqControls() {
    std::string m =
        "<Button Name=\"BtnEnableEQ\" Left=\"460\" Top=\"10\" Width=\"40\" Height=\"20\" "
        "Image.Normal=\"plain.png\" Image.Selected=\"plain.png\"/>\n"
        "<ComboBox Name=\"EQProfileList\" Left=\"10\" Top=\"40\" Width=\"160\" Height=\"24\">\n"
        "  <ComboBoxItem Name=\"Static\" Content=\"Presets\"/>\n";
    for (int row = 0; row < 12; ++row)
        m += "  <ComboBoxItem Content=\"Preset " + std::to_string(row) + "\" ParentIndex=\"0\"/>\n";
    m += "  <ComboBoxItem Name=\"Separator\"/>\n</ComboBox>\n"
         "<TextBox Name=\"EQProfileName\" Left=\"180\" Top=\"40\" Width=\"120\" Height=\"24\" "
         "InputHintText=\"ml_SpeakerEQ_ProfileName_Prompt\"/>\n";
    for (const char* button : {"BtnSave", "BtnDelete", "BtnReset"})
        m += std::string("<Button Name=\"") + button +
             "\" Left=\"310\" Top=\"40\" Width=\"40\" Height=\"20\" Image.Normal=\"plain.png\"/>\n";
    for (int i = 0; i < kEqBandCount; ++i)
        m += "<Slider Name=\"" + plat::U8(kEqBandTable[i].slider) + "\" Left=\"" +
             std::to_string(20 + 40 * i) +
             "\" Top=\"80\" Width=\"20\" Height=\"200\" Orientation=\"Vertical\" "
             "Image.Bar.Normal=\"plain.png\" Image.Thumb.Normal=\"plain.png\" Minimum=\"-20\" "
             "Maximum=\"20\"/>\n<TextBlock Name=\"Text" +
             std::to_string(i) + "\" Left=\"" + std::to_string(20 + 40 * i) +
             "\" Top=\"290\" Width=\"30\" Height=\"14\" Text=\"b\"/>\n";
    return m;
}

class EqPage : public pages_test::EffectPageTest {
protected:
    void SetUp() override {
        EffectPageTest::SetUp();
        std::filesystem::create_directories(DataHost("EffectPlugins"));
        Value(u"Enable_EQ_GFX") = 1;
        for (const EqBandRow& row : kEqBandTable)
            Value(row.property) = 0;
    }
    std::filesystem::path DataHost(const std::string& name) const {
        std::string host;
        plat::HostPathOf((app->dataFolder + plat::U16(name)).c_str(), &host);
        return host;
    }
    std::filesystem::path PresetFile() const {
        return DataHost("EffectPlugins/SpeakerEQProfile.dat");
    }
    CEQHandler* Page() {
        page = Build<CEQHandler>("SpeakerEQ", EqControls());
        if (page != nullptr) {
            list = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"EQProfileList"));
            name = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"EQProfileName"));
        }
        TakeWrites();
        TakeNotes();
        return page;
    }
    void SetBands(const std::vector<int32_t>& levels) {
        for (int i = 0; i < kEqBandCount; ++i)
            Value(kEqBandTable[i].property) = levels[size_t(i)];
    }
    std::vector<std::string> BandWrites(const std::vector<int32_t>& levels) {
        std::vector<std::string> w;
        for (int i = 0; i < kEqBandCount; ++i)
            w.push_back(plat::U8(kEqBandTable[i].property) + "=" +
                        std::to_string(levels[size_t(i)]));
        return w;
    }
    // Saves the page's bands under the name typed into the box.
    int Save(const std::u16string& typed) {
        name->SetText(typed, false);
        return page->OnButtonClick(u"BtnSave");
    }
    std::vector<std::u16string> Items() {
        std::vector<std::u16string> items;
        for (int i = 0; i < list->GetCount(); ++i)
            items.push_back(list->GetItemText(i));
        return items;
    }

    CEQHandler* page = nullptr;
    CxSkinComboBox* list = nullptr;
    CxSkinTextBox* name = nullptr;
};

TEST_F(EqPage, ChoosingABuiltInPresetWritesItsRowAndTheHeadingsAndSeparatorNothing) {
    ASSERT_NE(Page(), nullptr);
    EXPECT_EQ(Problems(), "");
    page->OnComboSelChanged(u"EQProfileList", 4);
    EXPECT_EQ(TakeWrites(), BandWrites({12, 7, -3, 4, 13, 8, 3, -3, 8, 12}));
    // Each band is reported, without the status panel.
    const std::vector<std::string> notes = TakeNotes();
    ASSERT_EQ(notes.size(), 10u);
    EXPECT_EQ(notes[0], "EQ_Slider1:0");
    EXPECT_EQ(notes[9], "EQ_Slider10:0");
    EXPECT_EQ(page->presetIndex, 3);
    EXPECT_EQ(app->settings->EQIndex, 4);
    auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"Hz500"));
    EXPECT_FLOAT_EQ(slider->GetPos(), 13);
    page->OnComboSelChanged(u"EQProfileList", 1);
    EXPECT_EQ(TakeWrites(), BandWrites({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (int item : {0, 13, 14}) {
        page->OnComboSelChanged(u"EQProfileList", item);
        EXPECT_TRUE(TakeWrites().empty()) << item;
    }
}

TEST_F(EqPage, ASliderWritesItsBandTruncatedAndThePresetFollowsTheBands) {
    ASSERT_NE(Page(), nullptr);
    EXPECT_EQ(page->presetIndex, 0);  // every band at 0 is the flat row
    const struct {
        const char16_t* slider;
        float position;
        const char* written;
    } kMoves[] = {{u"Hz1K", 3.7f, "EQ_Slider6=3"},
                  {u"Hz1K", -3.7f, "EQ_Slider6=-3"},
                  {u"Hz16K", 20.0f, "EQ_Slider10=20"}};
    for (const auto& move : kMoves) {
        EXPECT_EQ(page->OnSliderPosChanged(move.slider, move.position, 0), 1);
        EXPECT_EQ(TakeWrites(), std::vector<std::string>{move.written});
        EXPECT_EQ(page->presetIndex, kEqUserMode);
    }
    // Moved back to a row's levels, the page is in that preset again.
    SetBands({5, 2, 0, -10, -5, 0, 6, 12, 11, 20});
    page->Refresh(false);
    page->OnSliderPosChanged(u"Hz16K", 10.2f, 1);
    EXPECT_EQ(page->presetIndex, 1);
    // A refused band keeps the page's level but is reported all the same.
    TakeNotes();
    driver.failingWrites.insert(panel_test::DriverInstanceDouble::Key(1, u"EQ_Slider1"));
    EXPECT_EQ(page->OnSliderPosChanged(u"Hz30", 9.0f, 1), 0);
    EXPECT_EQ(page->bands[0], 5);
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"EQ_Slider1:0"});
    EXPECT_EQ(page->OnSliderPosChanged(u"NotABand", 1.0f, 1), 0);
}

// A band level the device refuses: each step of the drag puts the slider back to the band the
// device holds and asks nothing; the release says why once.
TEST_F(EqPage, ARefusedBandGoesBackAndIsSaidOncePerDrag) {
    Value(u"EQ_Slider6") = 4;
    ASSERT_NE(Page(), nullptr);
    auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"Hz1K"));
    ASSERT_NE(slider, nullptr);
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(1, u"EQ_Slider6")] =
        kVornaInvalidArgument;
    answering->boxes.clear();
    for (float position : {6.0f, 9.0f}) {
        page->OnSliderPosChanged(u"Hz1K", position, 0);
        EXPECT_FLOAT_EQ(slider->GetPos(), 4) << position;
    }
    EXPECT_TRUE(answering->boxes.empty());
    page->OnSliderPosChanged(u"Hz1K", 9, 1);
    EXPECT_EQ(answering->boxes, std::vector<std::string>{"ml_Page_Refused_Value"});
    EXPECT_FLOAT_EQ(slider->GetPos(), 4);
    EXPECT_EQ(page->bands[5], 4);
    // Taken, a drag says nothing.
    driver.writeRefusals.clear();
    answering->boxes.clear();
    page->OnSliderPosChanged(u"Hz1K", 6, 0);
    page->OnSliderPosChanged(u"Hz1K", 7, 1);
    EXPECT_TRUE(answering->boxes.empty());
    EXPECT_EQ(page->bands[5], 7);
}

TEST_F(EqPage, NamesAreTrimmedAndRefusedNamesSayWhy) {
    ASSERT_NE(Page(), nullptr);
    SetBands({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    page->Refresh(false);
    const struct {
        std::u16string typed;
        const char* box;  // "" when saved
    } kNames[] = {
        {u"  Evening  ", ""},
        {u"a/b", "ml_SpeakerEQ_ProfileName_Invalid"},
        {u"why?", "ml_SpeakerEQ_ProfileName_Invalid"},
        {u"Preset name", "ml_SpeakerEQ_ProfileName_Invalid"},
        {u"", "ml_SpeakerEQ_ProfileName_Invalid"},
        {u"    ", "ml_SpeakerEQ_ProfileName_Invalid"},
        {std::u16string(256, u'x'), "ml_SpeakerEQ_ProfileName_Invalid"},
    };
    for (const auto& c : kNames) {
        SCOPED_TRACE(plat::U8(c.typed));
        answering->boxes.clear();
        const int result = Save(c.typed);
        if (*c.box == 0) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(answering->boxes.empty());
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(answering->boxes, std::vector<std::string>{c.box});
        }
    }
    ASSERT_EQ(page->userPresets.size(), 1u);
    EXPECT_EQ(page->userPresets.begin()->first, u"Evening");
    // Saved, the box is empty again; refused, it keeps what was typed.
    EXPECT_EQ(name->GetText(), std::u16string(256, u'x'));
    SetBands({2, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    page->Refresh(false);
    EXPECT_EQ(Save(u"Late"), 1);
    EXPECT_EQ(name->GetText(), u"");
}

TEST_F(EqPage, SavingChecksTheBuiltInRowsThenTheLevelsThenTheName) {
    ASSERT_NE(Page(), nullptr);
    // All bands at 0 are the flat preset: nothing is saved.
    EXPECT_EQ(Save(u"Zero"), 0);
    EXPECT_EQ(answering->boxes,
              std::vector<std::string>{"ml_SpeakerEQ_ProfileName_ContentSameAsPreset"});
    SetBands({1, 1, 1, 1, 1, 1, 1, 1, 1, 2});
    page->Refresh(false);
    ASSERT_EQ(Save(u"Mine"), 1);
    // The same levels under a new name are refused before the name is looked at.
    answering->boxes.clear();
    EXPECT_EQ(Save(u"Other"), 0);
    EXPECT_EQ(answering->boxes,
              std::vector<std::string>{"ml_PanelProfile_HasTheSameSettingInProfileList"});
    // New levels under the existing name: No keeps the old preset, Yes replaces it.
    SetBands({2, 2, 2, 2, 2, 2, 2, 2, 2, 3});
    page->Refresh(false);
    answering->boxes.clear();
    answering->answers = {IDNO, IDYES};
    EXPECT_EQ(Save(u"Mine"), 1);
    EXPECT_EQ(page->userPresets.at(u"Mine").bands[0], 1);
    EXPECT_EQ(Save(u"Mine"), 1);
    EXPECT_EQ(page->userPresets.at(u"Mine").bands[0], 2);
    EXPECT_EQ(answering->boxes,
              (std::vector<std::string>{"ml_SpeakerEQ_HasTheSameUserDefineName",
                                        "ml_SpeakerEQ_HasTheSameUserDefineName"}));
}

TEST_F(EqPage, TheListHoldsTheUsersHeadingAndPresetsInNameOrder) {
    ASSERT_NE(Page(), nullptr);
    ASSERT_EQ(list->GetCount(), kEqMarkupItems);
    int level = 1;
    for (const char16_t* preset : {u"b", u"A", u"Zed"}) {
        SetBands({level, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        ++level;
        page->Refresh(false);
        ASSERT_EQ(Save(preset), 1);
    }
    std::vector<std::u16string> items = Items();
    ASSERT_EQ(items.size(), 18u);
    EXPECT_EQ(items[0], u"Static");
    EXPECT_EQ(items[14], u"Static");
    // Code-unit order: capitals first.
    EXPECT_EQ(std::vector<std::u16string>(items.begin() + 15, items.end()),
              (std::vector<std::u16string>{u"C_A", u"C_Zed", u"C_b"}));
    EXPECT_EQ(list->GetItemDisplayText(14), u"Custom");
    // The bands are those of "Zed", which the list shows chosen; a rebuild with the same
    // presets keeps the items.
    EXPECT_EQ(page->listIndex, 16);
    EXPECT_EQ(list->GetCurSel(), 16);
    page->UpdateControls(false, true);
    EXPECT_EQ(Items(), items);
    // Choosing "A" writes its levels, after which the page is in user mode.
    page->OnComboSelChanged(u"EQProfileList", 15);
    EXPECT_EQ(TakeWrites(), BandWrites({2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(page->presetIndex, kEqUserMode);
    EXPECT_EQ(list->GetCurSel(), 15);
}

// A language switched while the list holds the user's presets: the heading of the user's part
// shows its own key's text in the new language, though English writes another key alike ("Custom"
// is also the profile panel's word for the user's own), the user's names stay as they were typed,
// one of them a language's word, and the empty name box's hint is the new language's.
TEST_F(EqPage, ALanguageSwitchTranslatesTheUsersHeadingByItsKeyAndLeavesTheUsersNames) {
    app->SetLanguageText(u"ml_SpeakerEQ_Item_Custom", u"Custom");
    app->SetLanguageText(u"ml_PanelProfile_UserDefine", u"Custom");
    app->SetLanguageText(u"ml_SpeakerEQ_ProfileName_Prompt", u"Preset name");
    ASSERT_NE(Page(), nullptr);
    int level = 1;
    for (const char16_t* preset : {u"Custom", u"Mine"}) {
        SetBands({level++, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        page->Refresh(false);
        ASSERT_EQ(Save(preset), 1);
    }
    ASSERT_EQ(list->GetCount(), kEqMarkupItems + 3);
    const std::u16string custom = list->GetItemDisplayText(kEqMarkupItems + 1),
                         mine = list->GetItemDisplayText(kEqMarkupItems + 2);
    EXPECT_EQ(list->GetItemDisplayText(kEqMarkupItems), u"Custom");
    EXPECT_EQ(name->GetInputHintText(), u"Preset name");
    page->ApplyLanguage(page->rootPanel, 0);
    app->SetLanguageText(u"ml_SpeakerEQ_Item_Custom", u"Benutzerdefiniert");
    app->SetLanguageText(u"ml_PanelProfile_UserDefine", u"Eigene");
    app->SetLanguageText(u"ml_SpeakerEQ_ProfileName_Prompt", u"Name");
    page->ApplyLanguage(page->rootPanel, 1);
    EXPECT_EQ(name->GetInputHintText(), u"Name");
    EXPECT_EQ(name->GetText(), u"");
    EXPECT_EQ(plat::U8(list->GetItemDisplayText(kEqMarkupItems)), "Benutzerdefiniert");
    EXPECT_EQ(list->GetItemDisplayText(kEqMarkupItems + 1), custom);
    EXPECT_EQ(list->GetItemDisplayText(kEqMarkupItems + 2), mine);
}

TEST_F(EqPage, DeletingRefusesTheMarkupsItemsAndKeepsTheListWholeForAMissingName) {
    ASSERT_NE(Page(), nullptr);
    SetBands({4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    page->Refresh(false);
    ASSERT_EQ(Save(u"Static"), 1);
    SetBands({5, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    page->Refresh(false);
    ASSERT_EQ(Save(u"Keep"), 1);
    ASSERT_EQ(list->GetCount(), 17);
    answering->boxes.clear();
    // A built-in preset, the separator, the user's "Static" (after "Keep" in name order).
    for (int item : {1, 13, 16}) {
        EXPECT_EQ(page->DeletePreset(item), 0) << item;
    }
    EXPECT_EQ(answering->boxes,
              std::vector<std::string>(3, "ml_SpeakerEQ_ProfileName_DeleteError"));
    // An item whose preset is gone is refused, and the list keeps the item.
    list->SetItemText(15, u"C_Gone");
    EXPECT_EQ(page->DeletePreset(15), 0);
    EXPECT_EQ(list->GetCount(), 17);
    list->SetItemText(15, u"C_Keep");
    // Deleted, the preset leaves the list and the file.
    EXPECT_EQ(page->DeletePreset(15), 1);
    EXPECT_EQ(page->userPresets.count(u"Keep"), 0u);
    EXPECT_EQ(list->GetCount(), 16);
    EqPresetTable onDisk;
    std::string problem;
    EXPECT_EQ(ReadEqPresetFile(page->presetFilePath, &onDisk, &problem), EqPresetFileRead::Read);
    ASSERT_EQ(onDisk.size(), 1u);
    EXPECT_EQ(onDisk.begin()->first, u"Static");
}

TEST_F(EqPage, SavedPresetsComeBackOnTheNextPageAndADamagedFileIsReported) {
    ASSERT_NE(Page(), nullptr);
    SetBands({6, 5, 4, 3, 2, 1, 0, -1, -2, -3});
    page->Refresh(false);
    ASSERT_EQ(Save(u"Slope"), 1);
    host.reset();
    ASSERT_NE(Page(), nullptr);
    ASSERT_EQ(page->userPresets.size(), 1u);
    EXPECT_EQ(list->GetCount(), 16);
    EXPECT_TRUE(answering->boxes.empty());

    // A record cut short after the first: the first is kept and the user is told once.
    host.reset();
    {
        std::ofstream file(PresetFile(), std::ios::binary | std::ios::app);
        file.write("\x05\x00\x00\x00\x41\x00", 6);
    }
    ASSERT_NE(Page(), nullptr);
    EXPECT_EQ(page->userPresets.size(), 1u);
    EXPECT_EQ(answering->boxes, std::vector<std::string>{"ml_SpeakerEQ_PresetFile_Damaged"});
    // The next save writes the file whole again.
    SetBands({1, 0, 0, 0, 0, 0, 0, 0, 0, 7});
    page->Refresh(false);
    ASSERT_EQ(Save(u"Two"), 1);
    EXPECT_EQ(std::filesystem::file_size(PresetFile()), size_t(2 * 44 + 2 * (5 + 3)));
}

TEST_F(EqPage, APresetThatCannotBeWrittenIsReportedAndThePreviousFileStays) {
    ASSERT_NE(Page(), nullptr);
    SetBands({3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    page->Refresh(false);
    ASSERT_EQ(Save(u"First"), 1);
    const auto before = std::filesystem::file_size(PresetFile());
    // The file cannot be written beside the old one (a folder has that name).
    std::filesystem::create_directories(PresetFile().string() + ".new");
    SetBands({4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    page->Refresh(false);
    answering->boxes.clear();
    EXPECT_EQ(Save(u"Second"), 0);
    EXPECT_EQ(answering->boxes, std::vector<std::string>{"ml_SpeakerEQ_ProfileName_SaveError"});
    EXPECT_EQ(std::filesystem::file_size(PresetFile()), before);
    // The preset stays for this session.
    EXPECT_EQ(page->userPresets.count(u"Second"), 1u);
}

TEST_F(EqPage, TheSwitchIsShownAsTheDeviceHasItAndOffStaysOff) {
    Value(u"Enable_EQ_GFX") = 0;
    ASSERT_NE(Page(), nullptr);
    // Showing the page switches nothing on.
    page->Initialize();
    EXPECT_TRUE(TakeWrites().empty());
    auto* button = dynamic_cast<CxSkinButton2*>(page->FindControl(u"BtnEnableEQ"));
    EXPECT_EQ(button->GetCheckState(), 0);
    EXPECT_FALSE(page->FindControl(u"Hz1K")->IsEnabled(0));
    EXPECT_EQ(page->OnButtonClick(u"BtnEnableEQ"), 1);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_EQ_GFX=1"});
    EXPECT_EQ(TakeNotes().back(), "Enable_EQ_GFX:1");
    EXPECT_EQ(button->GetCheckState(), 1);
    EXPECT_TRUE(page->FindControl(u"Hz1K")->IsEnabled(0));
    EXPECT_EQ(page->OnButtonClick(u"BtnEnableEQ"), 1);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_EQ_GFX=0"});
    EXPECT_EQ(Value(u"Enable_EQ_GFX"), 0);
    EXPECT_EQ(button->GetCheckState(), 0);
    // A device that takes the switch but cannot say what it is: one write, and the page ends.
    driver.failingReads.insert(panel_test::DriverInstanceDouble::Key(1, u"Enable_EQ_GFX"));
    EXPECT_EQ(page->OnButtonClick(u"BtnEnableEQ"), 1);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_EQ_GFX=1"});
}

TEST_F(EqPage, ResetFlattensTheBandsAndTheRoom) {
    SetBands({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Value(u"RFX_ENVIRONMENT") = 8;
    ASSERT_NE(Page(), nullptr);
    EXPECT_EQ(page->OnButtonClick(u"BtnReset"), 1);
    std::vector<std::string> expected = BandWrites({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    expected.push_back("RFX_ENVIRONMENT=0");
    EXPECT_EQ(TakeWrites(), expected);
    EXPECT_EQ(TakeNotes().back(), "RFX_ENVIRONMENT:0");
    EXPECT_EQ(list->GetCurSel(), 1);
}

TEST_F(EqPage, DefaultsAreWrittenOnlyWhenTheDeviceCannotAnswerTheSwitch) {
    Value(u"Enable_EQ_GFX") = 0;
    CEQHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_TRUE(TakeWrites().empty());
    driver.integers.clear();
    CEQHandler::InitDefaults(EndpointType_Speaker);
    std::vector<std::string> expected = {"Enable_EQ_GFX=0"};
    for (const std::string& band : BandWrites({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        expected.push_back(band);
    EXPECT_EQ(TakeWrites(), expected);
}

}  // namespace
