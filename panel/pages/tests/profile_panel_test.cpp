// The profile panel and its dialogs on a device double: the strip's items and their places, a
// click that applies a profile and the panel's knowledge of which profile the device equals,
// damaged profiles left out and reported, the add dialog's names (trimmed, refused, asked about
// before anything is overwritten) and files, the delete dialog, and the factory default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "panel/markup/profile_control.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_profile_handler.h"
#include "panel/pages/profile_dialog_handlers.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/ui_dialog.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_text_box.h"

namespace {

using plat::U16;
using plat::U8;

const char kHostMarkup[] =
    "<Window Name=\"TestOuter\" Width=\"400\" Height=\"300\" Background.Image=\"background.png\">\n"
    "  <Embed Name=\"PanelProfile\" Left=\"0\" Top=\"0\" Width=\"400\" Height=\"300\"/>\n"
    "</Window>\n";

const char kPanelMarkup[] =
    "<Canvas Name=\"PanelProfile\" Width=\"400\" Height=\"300\">\n"
    "  <Button Name=\"ScrollLeft\" Left=\"0\" Top=\"20\" Width=\"10\" Height=\"40\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  <Panel Name=\"PanelProfileList\" Left=\"10\" Top=\"10\" Width=\"300\" Height=\"100\" "
    "Page.cx=\"100\">\n"
    "    <Embed Name=\"PanelProfileListContent\" Left=\"0\" Top=\"5\" Width=\"300\" "
    "Height=\"90\"/>\n"
    "  </Panel>\n"
    "  <Button Name=\"ScrollRight\" Left=\"310\" Top=\"20\" Width=\"10\" Height=\"40\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  <Button Name=\"AddProfile\" Left=\"10\" Top=\"150\" Width=\"40\" Height=\"20\"/>\n"
    "  <Button Name=\"DeleteProfile\" Left=\"60\" Top=\"150\" Width=\"40\" Height=\"20\"/>\n"
    "</Canvas>\n";

const char kItemMarkup[] =
    "<RadioButton Name=\"Item\" GroupName=\"Profiles\" Left=\"0\" Top=\"0\" Width=\"90\" "
    "Height=\"80\" Image.Normal=\"plain.png\" Tooltip=\"tip\" />\n";

const char kAddMarkup[] =
    "<Window Name=\"Dialog_AddProFile\" Width=\"300\" Height=\"160\" "
    "Background.Image=\"background.png\">\n"
    "  <TextBox Name=\"AddProfileName\" Left=\"10\" Top=\"10\" Width=\"200\" Height=\"24\"/>\n"
    "  <TextBox Name=\"AddProfileDescription\" Left=\"10\" Top=\"40\" Width=\"200\" "
    "Height=\"24\"/>\n"
    "  <Button Name=\"AddProFileBtnYes\" Left=\"10\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"AddProFileBtnNo\" Left=\"100\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

const char kDeleteMarkup[] =
    "<Window Name=\"Dialog_DelProFile\" Width=\"300\" Height=\"160\" "
    "Background.Image=\"background.png\">\n"
    "  <ComboBox Name=\"DelProfileBox\" Left=\"10\" Top=\"10\" Width=\"200\" Height=\"24\"/>\n"
    "  <TextBlock Name=\"PanelProfileSeletDescription\" Left=\"10\" Top=\"40\" Width=\"200\" "
    "Height=\"24\"/>\n"
    "  <Button Name=\"DelProFileBtnYes\" Left=\"10\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"DelProFileBtnNo\" Left=\"100\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

const char kMessageBoxMarkup[] =
    "<Window Name=\"DialogMessageBox\" Width=\"300\" Height=\"140\" "
    "Background.Image=\"background.png\">\n"
    "  <Button Name=\"BtnClose\" Left=\"120\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"BtnYes\" Left=\"60\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"BtnNo\" Left=\"180\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

std::string EqProfile(int on, int band1, const char* endpoint = "Speakers") {
    return std::string("<Profile Name=\"UserDefine\">\n  <Endpoint Name=\"") + endpoint +
           "\" DataFlow=\"Out\">\n    <ApoEffect Name=\"SpeakerEQ\">\n"
           "      <Property Name=\"Enable_EQ_GFX\" Value=\"" +
           std::to_string(on) +
           "\" UIName=\"\" ValueType=\"\" Args=\"\" ArgsType=\"\" />\n"
           "      <Property Name=\"EQ_Slider1\" Value=\"" +
           std::to_string(band1) +
           "\" UIName=\"\" ValueType=\"\" Args=\"\" ArgsType=\"\" />\n"
           "    </ApoEffect>\n  </Endpoint>\n</Profile>\n";
}

using pages_test::HostedDialog;

class ProfilePanel : public pages_test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        driver.listed = 1;
        driver.features[u"SpeakerEQ"] = 1;
        driver.integers[u"1.Enable_EQ_GFX"] = 0;
        driver.integers[u"1.EQ_Slider1"] = 0;
        WriteSkin("Host.zml", kHostMarkup);
        WriteSkin("PanelProfile.zml", kPanelMarkup);
        WriteSkin("Dialog_AddProFile.zml", kAddMarkup);
        WriteSkin("Dialog_DelProFile.zml", kDeleteMarkup);
        WriteSkin("DialogMessageBox.zml", kMessageBoxMarkup);
        WriteProgram("profile/UserDefine.zml", kItemMarkup);
        WriteProgram("profile/UserDefineFormwork.zml", kItemMarkup);
    }
    void TearDown() override {
        dialog.reset();
        main.reset();
        if (CProfileControl* control = GetProfileControl())
            control->Release();
        PagesTest::TearDown();
    }
    void WriteProgram(const std::string& name, const std::string& text) {
        folder.Write("Program/" + name, text);
    }
    // A file of the data folder, on the host.
    std::filesystem::path DataHost(const std::string& name) {
        std::string host;
        plat::HostPathOf((app->dataFolder + U16(name)).c_str(), &host);
        return host;
    }
    void WriteData(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(DataHost(name).parent_path());
        std::ofstream(DataHost(name), std::ios::binary) << text;
    }
    void BuiltIn(const std::string& base, const std::string& profile) {
        WriteProgram("profile/default/" + base + ".zml", kItemMarkup);
        WriteProgram("profile/default/" + base + ".profile", profile);
    }
    void User(const std::string& base, const std::string& profile) {
        WriteData("Profile/" + base + ".zml", kItemMarkup);
        WriteData("Profile/" + base + ".profile", profile);
    }
    // The main window (so that dialogs are listed) and the panel inside a host page.
    CPanelProfileHandler* Open() {
        main = std::make_unique<CLumivetDlg>();
        main->modeless = 1;
        app->m_pMainWnd = main.get();
        main->Create(CLumivetDlg::kTemplate, nullptr);
        dialog = std::make_unique<HostedDialog>(SkinPagePath(u"Host"));
        auto* outer = dynamic_cast<CBaseHandler*>(dialog->attachedHandler);
        if (outer == nullptr)
            return nullptr;
        CxSkinCtrl* panel = outer->FindControl(u"PanelProfile");
        panel_ = panel ? dynamic_cast<CPanelProfileHandler*>(static_cast<CDynamicObject*>(
                             dynamic_cast<CBaseHandler*>(HandlerOfLayer(panel))))
                       : nullptr;
        if (panel_ != nullptr)
            panel_->Refresh(true);
        return panel_;
    }
    CxSkinCtrl* Item(const std::u16string& name) {
        const auto found = panel_->items.find(name);
        return found == panel_->items.end() ? nullptr : found->second;
    }
    int ItemLeft(const std::u16string& name) {
        RECT r;
        Item(name)->GetRect(&r);
        return r.left;
    }
    bool Checked(const std::u16string& name) {
        auto* radio = dynamic_cast<CxSkinRadioButton*>(Item(name));
        return radio != nullptr && radio->GetCheckState() != 0;
    }
    // Runs the add dialog with the name and description typed, and the answers to the boxes it
    // shows (6 yes, 7 no), in order.
    void RunAdd(const std::u16string& name, const std::u16string& description,
                std::vector<int> answers = {}) {
        steps.Post([=, this] {
            CUIDialog* add = main->openDialogs.empty() ? nullptr : main->openDialogs.back();
            ASSERT_NE(add, nullptr);
            auto* page = dynamic_cast<CBaseHandler*>(add->attachedHandler);
            ASSERT_NE(page, nullptr);
            dynamic_cast<CxSkinTextBox*>(page->FindControl(u"AddProfileName"))
                ->SetText(name, false);
            dynamic_cast<CxSkinTextBox*>(page->FindControl(u"AddProfileDescription"))
                ->SetText(description, false);
            for (int answer : answers)
                AnswerBox(answer);
            page->OnButtonClick(u"AddProFileBtnYes");
        });
        panel_->AddProfile();
    }
    // Posts the answer to the next message box the test meets.
    void AnswerBox(int answer) {
        steps.Post([=, this] {
            CUIDialog* box = main->openDialogs.empty() ? nullptr : main->openDialogs.back();
            ASSERT_NE(box, nullptr);
            auto* page = dynamic_cast<CBaseHandler*>(box->attachedHandler);
            ASSERT_NE(page, nullptr);
            page->OnButtonClick(answer == IDYES ? u"BtnYes" : u"BtnNo");
        });
    }
    std::string MessageText() { return U8(app->GetLanguageText(u"ml_Message_Text")); }

    std::unique_ptr<CLumivetDlg> main;
    std::unique_ptr<HostedDialog> dialog;
    CPanelProfileHandler* panel_ = nullptr;
    pages_test::CStepWindow steps;
};

TEST_F(ProfilePanel, ItemsStandAPageApartBuiltInFirstAndAnUnreadableProfileIsLeftOutAndReported) {
    BuiltIn("A", EqProfile(1, 3));
    BuiltIn("B", EqProfile(1, 4));
    BuiltIn("C", EqProfile(1, 5));
    User("X", EqProfile(1, 6));
    ASSERT_NE(Open(), nullptr) << Problems();
    for (const char16_t* name : {u"A*", u"B*", u"C*", u"Profile_X", u"UserDefine$"})
        ASSERT_NE(Item(name), nullptr) << U8(name);
    EXPECT_EQ(ItemLeft(u"A*"), 0);
    EXPECT_EQ(ItemLeft(u"B*"), 104);
    EXPECT_EQ(ItemLeft(u"C*"), 208);
    EXPECT_EQ(ItemLeft(u"Profile_X"), 312);
    EXPECT_EQ(ItemLeft(u"UserDefine$"), 416);
    // The device equals none of them: the user's own settings are current.
    EXPECT_EQ(panel_->currentProfile, u"P_UD");
    EXPECT_TRUE(Checked(u"UserDefine$"));
    // The strip is wider than the list: the right arrow pages on, the left one has nowhere to go.
    EXPECT_FALSE(panel_->GetControlEnabled(u"ScrollLeft"));
    EXPECT_TRUE(panel_->GetControlEnabled(u"ScrollRight"));
    dialog.reset();

    // B's profile is damaged: its item is hidden, the others close up, and the user is told.
    BuiltIn("B", EqProfile(1, 4).substr(0, 120));
    ASSERT_NE(Open(), nullptr);
    EXPECT_FALSE(Item(u"B*")->visible);
    EXPECT_EQ(ItemLeft(u"A*"), 0);
    EXPECT_EQ(ItemLeft(u"C*"), 104);
    EXPECT_EQ(ItemLeft(u"Profile_X"), 208);
    EXPECT_EQ(ItemLeft(u"UserDefine$"), 312);
    EXPECT_EQ(panel_->profiles.count(u"B*"), 0u);
    AnswerBox(IDYES);
    Run();
    EXPECT_EQ(MessageText(),
              "ml_PanelProfile_Problem_Title\n\"B\": ml_PanelProfile_Problem_Unreadable");
    // Told once: a later refresh says nothing more.
    app->SetLanguageText(u"ml_Message_Text", u"");
    panel_->Refresh(true);
    Run();
    EXPECT_EQ(MessageText(), "");
}

TEST_F(ProfilePanel, ProfilesOfOtherHeadsetsOrWithBadValuesAreLeftOutWithTheirReason) {
    BuiltIn("A", EqProfile(1, 3));
    // A built-in profile for features this headset lacks is left out without a word.
    BuiltIn("Z",
            "<Profile Name=\"UserDefine\">\n  <Endpoint Name=\"Speakers\" DataFlow=\"Out\">\n"
            "    <ApoEffect Name=\"SpeakerEM\">\n      <Property Name=\"Enable_RFX_GFX\" "
            "Value=\"1\" UIName=\"\" ValueType=\"\" Args=\"\" ArgsType=\"\" />\n"
            "    </ApoEffect>\n  </Endpoint>\n</Profile>\n");
    User("Range", EqProfile(1, 40));
    User("Other",
         "<Profile Name=\"UserDefine\">\n  <Endpoint Name=\"Headphone\" "
         "DataFlow=\"Out\">\n    <ApoEffect Name=\"HeadPhonePitchShifter\">\n"
         "      <Property Name=\"Enable_KEYSHIFT_GFX\" Value=\"1\" UIName=\"\" "
         "ValueType=\"\" Args=\"\" ArgsType=\"\" />\n    </ApoEffect>\n  "
         "</Endpoint>\n</Profile>\n");
    driver.endpointStates[u"HeadPhone"] = 0;
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(panel_->profiles.count(u"Profile_Range"), 0u);
    ASSERT_EQ(panel_->profiles.count(u"Profile_Other"), 1u);
    EXPECT_EQ(panel_->profiles[u"Profile_Other"]->applicable, 0);
    EXPECT_FALSE(Item(u"Profile_Other")->visible);
    EXPECT_FALSE(Item(u"Profile_Range")->visible);
    EXPECT_FALSE(Item(u"Z*")->visible);
    EXPECT_EQ(ItemLeft(u"UserDefine$"), 104);
    AnswerBox(IDYES);
    Run();
    EXPECT_EQ(MessageText(),
              "ml_PanelProfile_Problem_Title\n"
              "\"Range\": ml_PanelProfile_Problem_Range (EQ_Slider1=40)\n"
              "\"Other\": ml_PanelProfile_Problem_OtherDevice (Headphone)");
}

TEST_F(ProfilePanel, AClickAppliesTheProfileAndTheCurrentProfileFollowsTheDevice) {
    BuiltIn("A", EqProfile(1, 3));
    BuiltIn("B", EqProfile(0, 0));
    ASSERT_NE(Open(), nullptr);
    // EQ off: B (whose slider does not count while EQ is off) is current.
    EXPECT_EQ(panel_->currentProfile, u"B*");
    EXPECT_TRUE(Checked(u"B*"));

    driver.writes.clear();
    panel_->OnButtonClick(u"A*");
    EXPECT_EQ(driver.integers[u"1.Enable_EQ_GFX"], 1);
    EXPECT_EQ(driver.integers[u"1.EQ_Slider1"], 3);
    EXPECT_EQ(panel_->currentProfile, u"A*");
    EXPECT_TRUE(Checked(u"A*"));
    EXPECT_FALSE(Checked(u"B*"));
    // Every switch is reset first; then the profile's values differ from the device's.
    EXPECT_NE(std::find(driver.writes.begin(), driver.writes.end(), "7.Enable_KEYSHIFT_GFX"),
              driver.writes.end());

    // A click on the current profile or on the user's own item writes nothing.
    driver.writes.clear();
    panel_->OnButtonClick(u"A*");
    EXPECT_FALSE(panel_->SelectProfile(u"UserDefine$"));
    EXPECT_TRUE(driver.writes.empty());

    // The slider moved elsewhere: no profile holds the settings any more.
    driver.integers[u"1.EQ_Slider1"] = 7;
    EXPECT_TRUE(panel_->UpdateMatchForProperty(u"Speaker.EQ_Slider1"));
    panel_->SelectCurrentProfile(false);
    EXPECT_EQ(panel_->currentProfile, u"P_UD");
    EXPECT_TRUE(Checked(u"UserDefine$"));
    // Switching EQ off makes B current again.
    driver.integers[u"1.Enable_EQ_GFX"] = 0;
    EXPECT_TRUE(panel_->UpdateMatchForProperty(u"Speaker.Enable_EQ_GFX"));
    EXPECT_EQ(panel_->currentProfile, u"B*");
    EXPECT_FALSE(panel_->UpdateMatchForProperty(u"Speaker"));

    // The cache follows what was read: a change made elsewhere is found, filtered by feature.
    driver.integers[u"1.EQ_Slider1"] = -2;
    EXPECT_EQ(panel_->FindChangedProperty(u"EQ"), u"Speaker.EQ_Slider1");
    EXPECT_EQ(panel_->FindChangedProperty(u"Vol"), u"");
}

// While the driver cannot be reached the main window holds the profile panel with its page: a
// click on a profile applies nothing and does not mark it, and nothing is compared with the
// failed reads (which would all read as zeros). Back, the panel is enabled and a click applies.
TEST_F(ProfilePanel, WhileTheDriverIsAwayNoProfileIsAppliedOrComparedAndThePanelIsHeld) {
    WriteSkin("Host.zml",
              "<Window Name=\"MainWindow\" Width=\"400\" Height=\"300\" "
              "Background.Image=\"background.png\">\n"
              "  <Embed Name=\"PanelProfile\" Left=\"0\" Top=\"0\" Width=\"400\" "
              "Height=\"300\"/>\n"
              "  <TextBlock Name=\"ConnectionState\" Left=\"10\" Top=\"270\" Width=\"300\" "
              "Height=\"20\" Text=\"Lost\" Visibility=\"Hidden\"/>\n"
              "</Window>\n");
    BuiltIn("A", EqProfile(1, 3));
    BuiltIn("B", EqProfile(0, 0));
    ASSERT_NE(Open(), nullptr);
    auto* window = dynamic_cast<CMainHandler*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(dialog->attachedHandler)));
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(panel_->currentProfile, u"B*");
    ASSERT_TRUE(panel_->rootPanel->IsEnabled(0));

    window->ShowConnectionLost(true);
    EXPECT_FALSE(panel_->rootPanel->IsEnabled(0));
    driver.writes.clear();
    // The item a click reaches is checked by the click itself, before the panel hears of it.
    dynamic_cast<CxSkinRadioButton*>(Item(u"A*"))->Select(1);
    EXPECT_FALSE(panel_->SelectProfile(u"A*"));
    EXPECT_TRUE(driver.writes.empty());
    EXPECT_EQ(panel_->currentProfile, u"B*");
    EXPECT_TRUE(Checked(u"B*"));
    EXPECT_FALSE(Checked(u"A*"));
    // A change heard now is not compared; nothing is found changed.
    driver.integers[u"1.Enable_EQ_GFX"] = 1;
    driver.integers[u"1.EQ_Slider1"] = 3;
    EXPECT_FALSE(panel_->UpdateMatchForProperty(u"Speaker.Enable_EQ_GFX"));
    EXPECT_EQ(panel_->FindChangedProperty(u""), u"");
    panel_->SelectCurrentProfile(false);
    EXPECT_EQ(panel_->currentProfile, u"B*");

    window->ShowConnectionLost(false);
    EXPECT_TRUE(panel_->rootPanel->IsEnabled(0));
    driver.integers[u"1.Enable_EQ_GFX"] = 0;
    driver.integers[u"1.EQ_Slider1"] = 0;
    EXPECT_TRUE(panel_->SelectProfile(u"A*"));
    EXPECT_EQ(driver.integers[u"1.EQ_Slider1"], 3);
    EXPECT_EQ(panel_->currentProfile, u"A*");
}

TEST_F(ProfilePanel, AddingWritesTheProfileAndItsItemInTheProfileFolderUnderATrimmedName) {
    BuiltIn("A", EqProfile(1, 3));
    ASSERT_NE(Open(), nullptr);
    ASSERT_TRUE(Checked(u"UserDefine$"));
    driver.integers[u"1.Enable_EQ_GFX"] = 1;
    driver.integers[u"1.EQ_Slider1"] = -4;
    RunAdd(u"  Night  ", u"");
    EXPECT_TRUE(std::filesystem::exists(DataHost("Profile/Night.profile")));
    EXPECT_TRUE(std::filesystem::exists(DataHost("Profile/Night.zml")));
    ASSERT_NE(Item(u"Profile_Night"), nullptr);
    EXPECT_EQ(panel_->currentProfile, u"Profile_Night");
    EXPECT_TRUE(Checked(u"Profile_Night"));
    EXPECT_EQ(Item(u"Profile_Night")->GetTooltip(), u"Night");
    EXPECT_EQ(Item(u"Profile_Night")->GetText(), u"Night");
    std::ifstream in(DataHost("Profile/Night.profile"));
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(written.find("Name=\"EQ_Slider1\" Value=\"-4\""), std::string::npos) << written;

    // The settings equal a listed profile now: adding again only warns.
    app->SetLanguageText(u"ml_Message_Text", u"");
    AnswerBox(IDYES);
    EXPECT_FALSE(panel_->AddProfile());
    EXPECT_EQ(MessageText(), "ml_PanelProfile_HasTheSameSettingInProfileList");
}

// Return in the name box or in the description box saves, as Save does; the new profile, the
// selected one, is scrolled into the strip's view.
TEST_F(ProfilePanel, ReturnInEitherBoxSavesAndTheNewProfileIsScrolledIntoView) {
    for (const char* name : {"A", "B", "C", "D"})
        User(name, EqProfile(1, name[0] - 'A' + 1));
    ASSERT_NE(Open(), nullptr);
    driver.integers[u"1.Enable_EQ_GFX"] = 1;
    int band = -1;
    for (const char16_t* box : {u"AddProfileName", u"AddProfileDescription"}) {
        SCOPED_TRACE(U8(box));
        // Settings that no listed profile holds: the user's own, which can be saved.
        driver.integers[u"1.EQ_Slider1"] = band--;
        panel_->ClearCurrentProfile();
        panel_->Refresh(true);
        const std::u16string name = std::u16string(u"Zz") + box;
        steps.Post([=, this] {
            CUIDialog* add = main->openDialogs.empty() ? nullptr : main->openDialogs.back();
            ASSERT_NE(add, nullptr);
            auto* page = dynamic_cast<CBaseHandler*>(add->attachedHandler);
            auto* typed = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"AddProfileName"));
            ASSERT_NE(typed, nullptr) << MessageText();
            typed->SetText(name, false);
            EXPECT_EQ(add->GetFocusLayer(), typed);
            page->FindControl(box)->SetFocus();
            MSG enter = {add->m_hWnd, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
            add->PreTranslateMessage(&enter);
            // Should Return not have saved, the dialog is left with No.
            if (!std::filesystem::exists(DataHost("Profile/" + U8(name) + ".profile"))) {
                ADD_FAILURE() << "Return left the dialog open";
                add->EndDialog(IDNO);
            }
        });
        panel_->AddProfile();
        const std::u16string itemName = u"Profile_" + name;
        ASSERT_NE(Item(itemName), nullptr);
        EXPECT_TRUE(std::filesystem::exists(DataHost("Profile/" + U8(name) + ".profile")));
        EXPECT_TRUE(Checked(itemName));
        RECT strip, item;
        panel_->FindControl(u"PanelProfileList")->GetRectInHost(&strip);
        Item(itemName)->GetRectInHost(&item);
        EXPECT_GE(item.left, strip.left);
        EXPECT_LE(item.right, strip.right);
    }
}

// Save with no name asks for one; once that box is closed (by its keyboard) the keyboard is in
// the name box again, whether Return in the box or a click on Save asked: what is typed next
// is the name, and Return saves it.
TEST_F(ProfilePanel, AfterTheBoxThatAsksForANameTheKeyboardIsInTheNameBox) {
    ASSERT_NE(Open(), nullptr);
    driver.integers[u"1.Enable_EQ_GFX"] = 1;
    auto key = [](CUIDialog* dialog, UINT message, WPARAM code) {
        MSG msg = {dialog->m_hWnd, message, code, 0, 0, {}};
        if (!dialog->PreTranslateMessage(&msg))
            ::SendMessageW(dialog->m_hWnd, message, code, 0);
    };
    for (const bool byClick : {false, true}) {
        SCOPED_TRACE(byClick ? "Save clicked" : "Return in the name box");
        driver.integers[u"1.EQ_Slider1"] = byClick ? -2 : -3;
        panel_->ClearCurrentProfile();
        panel_->Refresh(true);
        const std::u16string name = byClick ? u"Ab" : u"Cd";
        CxSkinTextBox* nameBox = nullptr;
        CLayerWnd* focusAfterBox = nullptr;
        steps.Post([&, this] {
            CUIDialog* add = main->openDialogs.back();
            auto* page = dynamic_cast<CBaseHandler*>(add->attachedHandler);
            nameBox = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"AddProfileName"));
            ASSERT_EQ(add->GetFocusLayer(), nameBox);
            // The box that asks for a name: closed with Return, then the name typed and saved.
            steps.Post([&, add, this] {
                CUIDialog* box = main->openDialogs.back();
                ASSERT_NE(box, add) << "no box asked for a name";
                key(box, WM_KEYDOWN, VK_RETURN);
                steps.Post([&, add] {
                    focusAfterBox = add->GetFocusLayer();
                    for (char16_t c : name)
                        key(add, WM_CHAR, c);
                    // A second box (Return pressed Save with the name lost) is closed too.
                    auto saved = std::make_shared<bool>(false);
                    steps.Post([&key, saved, this] {
                        if (!*saved && main->openDialogs.size() >= 2)
                            key(main->openDialogs.back(), WM_KEYDOWN, VK_RETURN);
                    });
                    key(add, WM_KEYDOWN, VK_RETURN);
                    *saved = true;
                    if (!main->openDialogs.empty() && main->openDialogs.back() == add)
                        add->EndDialog(IDNO);
                });
            });
            // A click gives the button the keyboard before it presses it.
            auto* save = dynamic_cast<CxSkinButton2*>(page->FindControl(u"AddProFileBtnYes"));
            if (byClick) {
                save->SetFocus();
                save->PressByKey();
            } else
                key(add, WM_KEYDOWN, VK_RETURN);
        });
        panel_->AddProfile();
        EXPECT_EQ(focusAfterBox, nameBox);
        EXPECT_EQ(MessageText(), "ml_PanelProfile_ProfileName_Prompt");
        EXPECT_TRUE(std::filesystem::exists(DataHost("Profile/" + U8(name) + ".profile")));
    }
}

TEST_F(ProfilePanel, NamesThatCannotBeFileNamesAreRefusedAndNothingIsWritten) {
    ASSERT_NE(Open(), nullptr);
    const std::u16string kRefused[] = {
        u"..\\..\\evil",          u"a/b", u"CON", u"lpt1.txt", u"Night.", u"tab\tname",
        std::u16string(300, u'n')};
    for (const std::u16string& name : kRefused) {
        SCOPED_TRACE(U8(name));
        app->SetLanguageText(u"ml_Message_Text", u"");
        RunAdd(name, u"d", {IDYES});
        EXPECT_FALSE(MessageText().empty());
        EXPECT_EQ(panel_->items.size(), 1u);
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.Root()))
        if (entry.path().extension() == ".profile" || entry.path().extension() == ".saving")
            files.push_back(entry.path().string());
    EXPECT_TRUE(files.empty()) << files.front();
    // A name of spaces only asks for a name and keeps the dialog open (here, until the test's
    // second step closes it).
    app->SetLanguageText(u"ml_Message_Text", u"");
    steps.Post([this] {
        CUIDialog* add = main->openDialogs.back();
        auto* page = dynamic_cast<CBaseHandler*>(add->attachedHandler);
        dynamic_cast<CxSkinTextBox*>(page->FindControl(u"AddProfileName"))->SetText(u"   ", false);
        AnswerBox(IDYES);
        page->OnButtonClick(u"AddProFileBtnYes");
        EXPECT_EQ(main->openDialogs.back(), add);
        page->OnButtonClick(u"AddProFileBtnNo");
    });
    panel_->AddProfile();
    EXPECT_EQ(MessageText(), "ml_PanelProfile_ProfileName_Prompt");
}

TEST_F(ProfilePanel, AnExistingNameIsOverwrittenOnlyWhenTheUserSaysSo) {
    User("Evening", EqProfile(1, 2));
    ASSERT_NE(Open(), nullptr);
    driver.integers[u"1.Enable_EQ_GFX"] = 1;
    driver.integers[u"1.EQ_Slider1"] = 9;
    ASSERT_TRUE(Checked(u"UserDefine$"));
    // Another spelling of the name is the same profile; "no" writes nothing.
    RunAdd(u"evening", u"late", {IDNO});
    std::ifstream first(DataHost("Profile/Evening.profile"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(first)), {}), EqProfile(1, 2));
    EXPECT_EQ(panel_->items.size(), 2u);
    // "Yes" replaces it, keeping its name; the item takes the new description.
    RunAdd(u"evening", u"late", {IDYES});
    std::ifstream second(DataHost("Profile/Evening.profile"));
    const std::string written((std::istreambuf_iterator<char>(second)), {});
    EXPECT_NE(written.find("Value=\"9\""), std::string::npos) << written;
    EXPECT_EQ(panel_->items.size(), 2u);
    EXPECT_EQ(Item(u"Profile_Evening")->GetTooltip(), u"late");
    EXPECT_EQ(panel_->currentProfile, u"Profile_Evening");
}

TEST_F(ProfilePanel, DeletingTheCurrentProfileRemovesItsFilesAndMakesTheUsersSettingsCurrent) {
    User("Evening", EqProfile(0, 0));
    ASSERT_NE(Open(), nullptr);
    ASSERT_EQ(panel_->currentProfile, u"Profile_Evening");
    // "No" to the confirmation deletes nothing; "Yes" deletes, and with the last entry gone the
    // dialog closes.
    steps.Post([this] {
        CUIDialog* del = main->openDialogs.back();
        auto* page = dynamic_cast<CBaseHandler*>(del->attachedHandler);
        auto* box = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"DelProfileBox"));
        ASSERT_EQ(box->GetCount(), 1);
        EXPECT_EQ(box->GetItemText(0), u"Evening.profile");
        AnswerBox(IDNO);
        steps.Post([this, page] {
            AnswerBox(IDYES);
            page->OnButtonClick(u"DelProFileBtnYes");
        });
        page->OnButtonClick(u"DelProFileBtnYes");
    });
    panel_->DeleteProfile();
    // The question named the profile it deleted.
    EXPECT_EQ(MessageText(), "ml_PanelProfile_ProfileName_DeleteConfirm\n\"Evening\"");
    EXPECT_FALSE(std::filesystem::exists(DataHost("Profile/Evening.profile")));
    EXPECT_FALSE(std::filesystem::exists(DataHost("Profile/Evening.zml")));
    EXPECT_EQ(Item(u"Profile_Evening"), nullptr);
    EXPECT_EQ(panel_->currentProfile, u"P_UD");
    EXPECT_TRUE(Checked(u"UserDefine$"));
}

// The delete dialog lists each profile by its name, not by its file, and shows the profile's own
// description under it: the one it was added with, none for a profile whose markup has none, and
// never the one of the entry chosen before.
TEST_F(ProfilePanel, TheDeleteDialogShowsEachProfilesNameAndItsOwnDescription) {
    WriteData("Profile/Evening.zml",
              "<RadioButton Name=\"Evening\" GroupName=\"Profiles\" Left=\"0\" Top=\"0\" "
              "Width=\"90\" Height=\"80\" Image.Normal=\"plain.png\" "
              "Tooltip=\"Quiet evening\" Tooltip.Check=\"Quiet evening\" />\n");
    WriteData("Profile/Evening.profile", EqProfile(0, 0));
    WriteData("Profile/Night.zml",
              "<RadioButton Name=\"Night\" GroupName=\"Profiles\" Left=\"0\" Top=\"0\" "
              "Width=\"90\" Height=\"80\" Image.Normal=\"plain.png\" />\n");
    WriteData("Profile/Night.profile", EqProfile(1, 3));
    ASSERT_NE(Open(), nullptr);
    std::vector<std::u16string> shown, texts;
    std::u16string label, first, second, again;
    steps.Post([&] {
        CUIDialog* del = main->openDialogs.back();
        auto* page = dynamic_cast<CBaseHandler*>(del->attachedHandler);
        auto* box = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"DelProfileBox"));
        CxSkinCtrl* description = page->FindControl(u"PanelProfileSeletDescription");
        ASSERT_TRUE(box && description);
        for (int i = 0; i < box->GetCount(); ++i) {
            shown.push_back(box->GetListBox()->GetItemDisplayText(i));
            texts.push_back(box->GetItemText(i));
        }
        // The keyboard starts on the list: Down chooses the next profile at once.
        EXPECT_EQ(del->GetFocusLayer(), box);
        label = box->GetText();
        first = description->GetText();
        dynamic_cast<IxSkinComboBoxListener*>(page)->OnComboSelChanged(u"DelProfileBox", 1);
        second = description->GetText();
        dynamic_cast<IxSkinComboBoxListener*>(page)->OnComboSelChanged(u"DelProfileBox", 0);
        again = description->GetText();
        page->OnButtonClick(u"DelProFileBtnNo");
    });
    panel_->DeleteProfile();
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"Evening", u"Night"}));
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"Evening.profile", u"Night.profile"}));
    EXPECT_EQ(label, u"Evening");
    EXPECT_EQ(first, u"Quiet evening");
    EXPECT_EQ(second, u"");
    EXPECT_EQ(again, u"Quiet evening");
}

TEST_F(ProfilePanel, TheFactoryDefaultIsAppliedWholeWithoutTouchingTheCurrentProfile) {
    WriteProgram("FactoryDefault.xml",
                 "<Profile Name=\"FactoryDefault\">\n"
                 "  <Endpoint Name=\"Speakers\" DataFlow=\"Out\">\n"
                 "    <ApoEffect Name=\"SpeakerVol\">\n"
                 "      <Property Name=\"VolumeControl\" Value=\"-20\" UIName=\"\" ValueType=\"\" "
                 "Args=\"-1\" ArgsType=\"\" />\n"
                 "      <Property Name=\"SomethingElse\" Value=\"5\" UIName=\"\" ValueType=\"\" "
                 "Args=\"\" ArgsType=\"\" />\n"
                 "      <Property Name=\"Enable_EQ_GFX\" Value=\"1\" UIName=\"\" ValueType=\"\" "
                 "Args=\"\" ArgsType=\"\" />\n"
                 "    </ApoEffect>\n  </Endpoint>\n</Profile>\n");
    ASSERT_NE(Open(), nullptr);
    EXPECT_TRUE(panel_->ApplyFactoryDefault());
    EXPECT_FLOAT_EQ(driver.floats[u"1.VolumeControl"], -20.0f);
    EXPECT_EQ(driver.integers[u"1.SomethingElse"], 5);
    EXPECT_EQ(driver.integers[u"1.Enable_EQ_GFX"], 1);
    EXPECT_EQ(panel_->currentProfile, u"P_UD");
    std::filesystem::remove(folder.Native("Program/FactoryDefault.xml"));
    EXPECT_FALSE(panel_->ApplyFactoryDefault());
}

}  // namespace
