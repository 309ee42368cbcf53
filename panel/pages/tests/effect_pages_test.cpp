// The environment, karaoke, microphone effect and bass management pages against the binding's
// double: what each control writes, what the pages show of the device, the change reports they
// send, the switches (shown as the device has them, changed only by the user) and the defaults.
#include <gtest/gtest.h>

#include "effect_pages_fixture.h"
#include "panel/pages/em_handler.h"
#include "panel/pages/karaoke_handler.h"
#include "panel/pages/mic_karaoke_handler.h"
#include "panel/pages/ombrel_handler.h"
#include "panel/pages/page_property.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"

namespace {

using pages_test::EffectPageTest;

// Markup of one control of the test pages, on the plain image.
std::string Control(const std::string& tag, const std::string& name,
                    const std::string& extra = "") {
    // Tags without a branch here, such as ComboBox, TextBlock or Canvas, keep an empty string and
    // so get no image attributes. A new tag that draws from an image needs its own branch.
    std::string images;
    if (tag == "Slider")
        images = " Image.Bar.Normal=\"plain.png\" Image.Thumb.Normal=\"plain.png\"";
    else if (tag == "Button" || tag == "CheckBox" || tag == "RadioButton")
        images = " Image.Normal=\"plain.png\" Image.Selected=\"plain.png\"";
    // The controls of a parent share one rectangle and overlap. The tests can live with that
    // because they find controls by name and call the handler's methods directly, without a mouse
    // position. The extra text goes in as it is, so it must be complete attributes.
    return "<" + tag + " Name=\"" + name + "\" Left=\"10\" Top=\"10\" Width=\"40\" Height=\"20\"" +
           images + " " + extra + "/>\n";
}

// The items are numbered from 0 and the tests pass these indices to OnComboSelChanged, so the
// count must be one more than the highest index a test uses.
std::string ComboWithItems(const std::string& name, int items) {
    std::string m =
        "<ComboBox Name=\"" + name + "\" Left=\"10\" Top=\"40\" Width=\"160\" Height=\"24\">\n";
    for (int i = 0; i < items; ++i)
        m += "  <ComboBoxItem Content=\"Item " + std::to_string(i) + "\"/>\n";
    return m + "</ComboBox>\n";
}

// Returns -1 when the control is missing or is no CxSkinButton2. A misspelled name therefore fails
// a comparison with 0 as well as one with 1, and cannot pass for an unchecked button. The page
// itself must not be null.
int Checked(CBaseHandler* page, const char16_t* name) {
    auto* button = dynamic_cast<CxSkinButton2*>(page->FindControl(name));
    return button ? button->GetCheckState() : -1;
}

// ---- Environment ----

// Drags the page's slider over levels the device refuses: the steps, then the release at the last.
// Each step must put the slider back to `held` and ask nothing; what the release asks is returned.
std::vector<std::string> DragOverARefusal(pages_test::CAnsweringSubsystems& answering,
                                          CBaseHandler* page, const char16_t* name,
                                          const std::vector<float>& steps, float held) {
    // The caller sets the refusal in the double before calling. It also passes at least one step,
    // since steps.back() below has no meaning on an empty vector.
    auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(name));
    EXPECT_NE(slider, nullptr) << plat::U8(name);
    // EXPECT_NE records the failure but goes on, so the function has to leave by itself before the
    // slider is used. The empty result then also fails the caller's comparison with the expected
    // box.
    if (slider == nullptr)
        return {};
    // Boxes from earlier in the test are dropped, so that what is counted belongs to this drag.
    answering.boxes.clear();
    for (float step : steps) {
        page->OnSliderPosChanged(name, step, page_property::kDragStep);
        EXPECT_FLOAT_EQ(slider->GetPos(), held) << plat::U8(name) << " at " << step;
        // A box at a step would interrupt the user in the middle of the drag, so the refusal stays
        // silent until the release.
        EXPECT_TRUE(answering.boxes.empty()) << plat::U8(name) << " at " << step;
    }
    // The release repeats the last step's level. With steps {4, 6, 9} the page gets 4, 6 and 9 as
    // drag steps and then 9 once more as the final position.
    page->OnSliderPosChanged(name, steps.back(), page_property::kFinalPosition);
    EXPECT_FLOAT_EQ(slider->GetPos(), held) << plat::U8(name) << " let go";
    std::vector<std::string> asked;
    // The swap hands the boxes to the caller and leaves the list empty, so a second drag in the
    // same test starts from nothing.
    asked.swap(answering.boxes);
    return asked;
}

// Works on the speaker's values. SetUp puts a switched-on room of size 1 and environment 0 into
// the double, and a test changes these before it calls Page when the page has to load something
// else.
class EnvironmentPage : public EffectPageTest {
protected:
    // Builds the page from the double's present values, so a test sets those first. Each call
    // replaces the dialog in host, and a page pointer from an earlier call must not be used after
    // it. Returns null when the build fails, which the tests check with ASSERT_NE.
    CEMHandler* Page() {
        std::string m = Control("Button", "BtnEnableEM");
        for (const char* room : {"BtnSmallRoom", "BtnMediumRoom", "BtnLargeRoom"})
            m += Control("RadioButton", room, "GroupName=\"Size\"");
        for (const char* shortcut :
             {"BtnBathroom", "BtnConcertHall", "BtnUnderWater", "BtnPsychotic"})
            m += Control("RadioButton", shortcut, "GroupName=\"Shortcut\"");
        for (const char* label : {"TextRoomSize", "EM_Logo", "TextEM", "BtnEffectInCombox"})
            m += Control("TextBlock", label, "Text=\"x\"");
        // The list's index is the environment number itself, so 27 items are needed to reach 26,
        // the highest number the tests select.
        m += ComboWithItems("EffectList", 27);
        CEMHandler* page = Build<CEMHandler>("SpeakerEM", m);
        // Whatever loading the page wrote or reported is thrown away, so that a test sees the
        // results of its own actions.
        TakeWrites();
        TakeNotes();
        return page;
    }
    // The base class goes first because it makes the application and marks the device as listed.
    // The values are stored straight in the double and so do not pass through a page.
    void SetUp() override {
        EffectPageTest::SetUp();
        Value(u"Enable_RFX_GFX") = 1;
        Value(u"RFX_ROOMSIZE") = 1;
        Value(u"RFX_ENVIRONMENT") = 0;
    }
};

// Each environment is loaded into a page of its own, so the selection comes from the device's
// value and not from a click. Environment 5 has no shortcut, and the four buttons must then stay
// unchecked.
TEST_F(EnvironmentPage, TheListAndTheShortcutsShowTheDevicesEnvironment) {
    const struct {
        int32_t environment;
        const char16_t* checked;  // the shortcut shown checked, or none
    } kCases[] = {{8, u"BtnConcertHall"},
                  {5, nullptr},
                  {4, u"BtnBathroom"},
                  {23, u"BtnUnderWater"},
                  {26, u"BtnPsychotic"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.environment);
        Value(u"RFX_ENVIRONMENT") = c.environment;
        CEMHandler* page = Page();
        ASSERT_NE(page, nullptr);
        auto* list = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"EffectList"));
        EXPECT_EQ(list->GetCurSel(), c.environment);
        // The expected state is a bool compared with 0 or 1. The name is compared as a string,
        // because two equal literals need not share an address, and the null test keeps a case
        // without a shortcut from building a string from null.
        for (const char16_t* shortcut :
             {u"BtnBathroom", u"BtnConcertHall", u"BtnUnderWater", u"BtnPsychotic"})
            EXPECT_EQ(Checked(page, shortcut), c.checked && std::u16string(c.checked) == shortcut)
                << plat::U8(shortcut);
        // SetUp's room size 1 is the medium room, whichever environment is shown.
        EXPECT_EQ(Checked(page, u"BtnMediumRoom"), 1);
        EXPECT_TRUE(TakeWrites().empty());
    }
}

TEST_F(EnvironmentPage, ShortcutsAndTheListWriteTheEnvironment) {
    CEMHandler* page = Page();
    ASSERT_NE(page, nullptr);
    auto* list = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"EffectList"));
    // The shortcut has to move the list as well, so the two ways of choosing an environment agree:
    // the click selects item 26 and writes 26.
    page->OnButtonClick(u"BtnPsychotic");
    EXPECT_EQ(list->GetCurSel(), 26);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"RFX_ENVIRONMENT=26"});
    // The second part of a note is the show argument of NotifyPropertyChanged. The environment is
    // reported with 0, while the switch further down is reported with 1.
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"RFX_ENVIRONMENT:0"});
    page->OnComboSelChanged(u"EffectList", 23);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"RFX_ENVIRONMENT=23"});
    EXPECT_EQ(Checked(page, u"BtnUnderWater"), 1);
    EXPECT_EQ(Checked(page, u"BtnPsychotic"), 0);
    // Environment 12 belongs to no shortcut, so the one checked by the 23 before it has to be
    // cleared.
    page->OnComboSelChanged(u"EffectList", 12);
    for (const char16_t* shortcut :
         {u"BtnBathroom", u"BtnConcertHall", u"BtnUnderWater", u"BtnPsychotic"})
        EXPECT_EQ(Checked(page, shortcut), 0);
    page->OnButtonClick(u"BtnLargeRoom");
    // The log was last emptied after 23, so the write of 12 is still in it and comes before the
    // room's. The large room is size 2.
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"RFX_ENVIRONMENT=12", "RFX_ROOMSIZE=2"}));
}

TEST_F(EnvironmentPage, ARefusedRoomSizeShowsTheDevicesSizeAgain) {
    CEMHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // Key takes the endpoint type and then the property's name. The type must be the one the page
    // writes to, or the refusal would not be met.
    driver.failingWrites.insert(panel_test::DriverInstanceDouble::Key(1, u"RFX_ROOMSIZE"));
    auto* small = dynamic_cast<CxSkinButton2*>(page->FindControl(u"BtnSmallRoom"));
    // The small room is checked by hand, as a click on a radio button would leave it. Without this
    // the test could not tell a page that puts the mark back from one that does nothing.
    small->SetCheckState(1, 0);
    page->OnButtonClick(u"BtnSmallRoom");
    EXPECT_EQ(Checked(page, u"BtnMediumRoom"), 1);
    EXPECT_EQ(Checked(page, u"BtnSmallRoom"), 0);
    EXPECT_TRUE(TakeNotes().empty());
    // A size the page does not know selects none.
    Value(u"RFX_ROOMSIZE") = 3;
    // The marks are cleared by hand first, since the medium room is still checked from the refusal
    // above. After that a checked button could only come from the refresh.
    for (const char16_t* room : {u"BtnSmallRoom", u"BtnMediumRoom", u"BtnLargeRoom"})
        dynamic_cast<CxSkinButton2*>(page->FindControl(room))->SetCheckState(0, 0);
    page->Refresh(false);
    for (const char16_t* room : {u"BtnSmallRoom", u"BtnMediumRoom", u"BtnLargeRoom"})
        EXPECT_EQ(Checked(page, room), 0);
}

TEST_F(EnvironmentPage, SwitchedOffTheRoomStaysOffAndItsControlsAreDisabled) {
    CEMHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // SetUp left the switch at 1, so this click asks for 0. The shown state and the device's value
    // both have to follow.
    page->OnButtonClick(u"BtnEnableEM");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_RFX_GFX=0"});
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"Enable_RFX_GFX:1"});
    EXPECT_EQ(Checked(page, u"BtnEnableEM"), 0);
    // Shown again, the page does not switch the room back on.
    page->Initialize();
    EXPECT_TRUE(TakeWrites().empty());
    EXPECT_EQ(Value(u"Enable_RFX_GFX"), 0);
    // The page disables the list and the shortcuts but leaves its own switch enabled, as otherwise
    // the user could not switch the room on again.
    EXPECT_FALSE(page->FindControl(u"EffectList")->IsEnabled(0));
    EXPECT_FALSE(page->FindControl(u"BtnBathroom")->IsEnabled(0));
    EXPECT_TRUE(page->FindControl(u"BtnEnableEM")->IsEnabled(0));
    // A device that cannot answer the switch leaves everything but the switch disabled.
    driver.failingReads.insert(panel_test::DriverInstanceDouble::Key(1, u"Enable_RFX_GFX"));
    // GetControlEnabled is asked directly, so the failing read is met without refreshing the page
    // first.
    EXPECT_FALSE(page->GetControlEnabled(u"TextEM"));
    EXPECT_TRUE(page->GetControlEnabled(u"BtnEnableEM"));
    // Refused, the switch shows off.
    driver.failingReads.clear();
    // The device still has 0 here, so the click asks for 1 and is refused. A refused switch
    // reports no change to the main window either.
    driver.failingWrites.insert(panel_test::DriverInstanceDouble::Key(1, u"Enable_RFX_GFX"));
    page->OnButtonClick(u"BtnEnableEM");
    EXPECT_EQ(Checked(page, u"BtnEnableEM"), 0);
    EXPECT_TRUE(TakeNotes().empty());
}

// A switch the device does not take says why in the panel's message box, by the binding's
// result, and shows the device's state; a driver out of reach is said by the main window's line
// instead, so no box asks for a click then.
TEST_F(EnvironmentPage, ARefusedSwitchSaysWhyInTheMessageBox) {
    CEMHandler* page = Page();
    ASSERT_NE(page, nullptr);
    const struct {
        int result;
        const char* box;  // the key of the box's text; none: no box
    } kCases[] = {
        {kVornaFailed, "ml_Page_Refused_Failed"},
        {kVornaNotSupported, "ml_Page_Refused_NotOffered"},
        {kVornaUnknownProperty, "ml_Page_Refused_NotOffered"},
        {kVornaInvalidArgument, "ml_Page_Refused_Value"},
        {kDeviceNotListed, "ml_Page_Refused_NoEndpoint"},
        {kVornaNoConnection, nullptr},
    };
    // An entry in writeRefusals gives the exact result of the refused write, which is what the
    // choice of the box depends on.
    const std::u16string key = panel_test::DriverInstanceDouble::Key(1, u"Enable_RFX_GFX");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.result);
        // The value goes back to 0 for each case, so that each click asks to switch on and the
        // state to return to is off.
        Value(u"Enable_RFX_GFX") = 0;
        driver.writeRefusals[key] = c.result;
        answering->boxes.clear();
        page->OnButtonClick(u"BtnEnableEM");
        // A case with a null box expects an empty list. The condition is needed because a
        // std::string must not be built from a null pointer. Two results, not supported and
        // unknown property, share one text.
        EXPECT_EQ(answering->boxes,
                  c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{});
        EXPECT_EQ(Checked(page, u"BtnEnableEM"), 0);
        EXPECT_EQ(Value(u"Enable_RFX_GFX"), 0);
        EXPECT_TRUE(TakeNotes().empty());
    }
    // Taken, the switch says nothing.
    driver.writeRefusals.clear();
    answering->boxes.clear();
    // The last case left the switch at 0, so this click switches on and shows that a successful
    // write opens no box.
    page->OnButtonClick(u"BtnEnableEM");
    EXPECT_TRUE(answering->boxes.empty());
    EXPECT_EQ(Checked(page, u"BtnEnableEM"), 1);
}

TEST_F(EnvironmentPage, DefaultsAndTheChangeCheck) {
    // SetUp has given the double a value for each of the three properties, so no default may
    // overwrite what the device already has.
    CEMHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_TRUE(TakeWrites().empty());
    // With its integers gone the double has no stored value to answer with, and the three defaults
    // are written in the order given below.
    driver.integers.clear();
    CEMHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"Enable_RFX_GFX=0", "RFX_ROOMSIZE=0",
                                                      "RFX_ENVIRONMENT=0"}));
}

// ---- Karaoke ----

class KaraokePage : public EffectPageTest {
protected:
    // The page is loaded but not initialized here, so a test that needs Initialize calls it
    // itself. The handler recognizes the control names exactly as they are spelled in this markup,
    // so changing one here cuts the control off from the code behind it.
    CKaraokeHandler* Page() {
        std::string m;
        for (const char* button :
             {"BtnEnableKeyShifting", "BtnEnableVocalCanellation", "BtnKSReset", "BtnVCReset"})
            m += Control("Button", button);
        m += Control("Slider", "KeyShifting", "Minimum=\"-12\" Maximum=\"12\"");
        m += Control("Slider", "VocalCanellation", "Minimum=\"0\" Maximum=\"100\"");
        m += Control("TextBox", "KeyShiftValue");
        m += Control("TextBox", "VocalCancelValue");
        CKaraokeHandler* page = Build<CKaraokeHandler>("SpeakerKaraoke", m);
        TakeWrites();
        TakeNotes();
        return page;
    }
    // The box must be one of the text boxes in Page's markup, because the result of the cast is
    // used without a null test.
    std::u16string Shown(CBaseHandler* page, const char16_t* box) {
        return dynamic_cast<CxSkinTextBox*>(page->FindControl(box))->GetText();
    }
};

TEST_F(KaraokePage, LevelsAreWrittenTruncatedAndShownAndResetsPutTheirOwnBack) {
    // The features are set before the page is built, because loading already decides from them
    // which controls are live.
    driver.features[u"PitchShifter"] = 1;
    driver.features[u"VocalFading"] = 1;
    CKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // Before the device answers, the vocal level is the page's own 50.
    EXPECT_EQ(Shown(page, u"VocalCancelValue"), u"50");
    // The two key shift rows pin down truncation toward zero: 4.9 becomes 4 and -4.9 becomes -4,
    // where rounding down would give -5. In the last row 77.5 becomes 77, where rounding to the
    // nearest would give 78.
    const struct {
        const char16_t* slider;
        float position;
        const char* written;
        const char16_t* box;
        const char16_t* shown;
    } kMoves[] = {{u"KeyShifting", 4.9f, "KEYSHIFT_LEVEL=4", u"KeyShiftValue", u"4"},
                  {u"KeyShifting", -4.9f, "KEYSHIFT_LEVEL=-4", u"KeyShiftValue", u"-4"},
                  {u"VocalCanellation", 77.5f, "VOCALCANCEL_LEVEL=77", u"VocalCancelValue", u"77"}};
    for (const auto& m : kMoves) {
        EXPECT_EQ(page->OnSliderPosChanged(m.slider, m.position, 0), 1);
        EXPECT_EQ(TakeWrites(), std::vector<std::string>{m.written});
        EXPECT_EQ(Shown(page, m.box), m.shown);
    }
    // The resets are pressed in the opposite order to the moves, and the two writes show that each
    // button touches its own level: 50 for the vocal level, 0 for the key shift.
    page->OnButtonClick(u"BtnVCReset");
    page->OnButtonClick(u"BtnKSReset");
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"VOCALCANCEL_LEVEL=50", "KEYSHIFT_LEVEL=0"}));
    EXPECT_EQ(Shown(page, u"VocalCancelValue"), u"50");
    EXPECT_FLOAT_EQ(dynamic_cast<CxSkinSlider*>(page->FindControl(u"VocalCanellation"))->GetPos(),
                    50);
    // Five notes stand for three moves and two resets. These levels are reported on every move,
    // even one sent with 0 as its last argument, unlike the echo level of the microphone page,
    // which is reported at the release.
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"KEYSHIFT_LEVEL:0", "KEYSHIFT_LEVEL:0",
                                                     "VOCALCANCEL_LEVEL:0", "VOCALCANCEL_LEVEL:0",
                                                     "KEYSHIFT_LEVEL:0"}));
    // A refused level keeps the page's value and text.
    driver.failingWrites.insert(panel_test::DriverInstanceDouble::Key(1, u"KEYSHIFT_LEVEL"));
    page->OnSliderPosChanged(u"KeyShifting", 7, 1);
    // The level is 0 from the reset just before, so neither the field nor the text may have taken
    // the refused 7.
    EXPECT_EQ(page->keyShiftLevel, 0);
    EXPECT_EQ(Shown(page, u"KeyShiftValue"), u"0");
}

// The key shift and the vocal fading over levels the device refuses: back to the page's level at
// every step of the drag, and one box at the release saying why.
TEST_F(KaraokePage, RefusedLevelsGoBackAndAreSaidOncePerDrag) {
    driver.features[u"PitchShifter"] = 1;
    driver.features[u"VocalFading"] = 1;
    // The levels differ from the 0 and 50 that the resets put back, so a slider returned to a
    // fixed default and not to the present level would be noticed.
    Value(u"KEYSHIFT_LEVEL") = 2;
    Value(u"VOCALCANCEL_LEVEL") = 40;
    CKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // After this the page must hold 2 and 40, the levels the drags go back to. The refusals are
    // set afterwards, so they meet nothing but the drags.
    page->Initialize();
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(1, u"KEYSHIFT_LEVEL")] =
        kVornaInvalidArgument;
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(1, u"VOCALCANCEL_LEVEL")] =
        kVornaNotSupported;
    // The slider is put back to 2 after 4, 6 and 9, and again at the release, which asks the
    // single box. An invalid argument gives the text about the value.
    EXPECT_EQ(DragOverARefusal(*answering, page, u"KeyShifting", {4, 6, 9}, 2),
              std::vector<std::string>{"ml_Page_Refused_Value"});
    EXPECT_EQ(Shown(page, u"KeyShiftValue"), u"2");
    EXPECT_EQ(DragOverARefusal(*answering, page, u"VocalCanellation", {60, 90}, 40),
              std::vector<std::string>{"ml_Page_Refused_NotOffered"});
    EXPECT_EQ(Shown(page, u"VocalCancelValue"), u"40");
}

// An effect the chip does not offer has every control of its own greyed (a live slider or Reset
// would only be answered by a refusal); the other effect's controls stay live, switched off or on.
TEST_F(KaraokePage, AnEffectTheChipDoesNotOfferIsGreyedWholeAndShownOff) {
    driver.features[u"VocalFading"] = 1;
    // The device reports both effects as switched on, so the unchecked key shift button below
    // follows from the missing feature and not from the device's value.
    Value(u"Enable_KEYSHIFT_GFX") = 1;
    Value(u"Enable_VOCALCANCEL_GFX") = 1;
    CKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    for (const char16_t* name :
         {u"BtnEnableKeyShifting", u"KeyShifting", u"KeyShiftValue", u"BtnKSReset"})
        EXPECT_FALSE(page->FindControl(name)->IsEnabled(0)) << plat::U8(name);
    for (const char16_t* name :
         {u"BtnEnableVocalCanellation", u"VocalCanellation", u"VocalCancelValue", u"BtnVCReset"})
        EXPECT_TRUE(page->FindControl(name)->IsEnabled(0)) << plat::U8(name);
    EXPECT_EQ(Checked(page, u"BtnEnableKeyShifting"), 0);
    EXPECT_EQ(Checked(page, u"BtnEnableVocalCanellation"), 1);
    // The switch is still written when asked, and shown off again.
    EXPECT_EQ(page->SetKeyShiftEnabled(), 1);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_KEYSHIFT_GFX=1"});
    EXPECT_EQ(Checked(page, u"BtnEnableKeyShifting"), 0);
    page->OnButtonClick(u"BtnEnableVocalCanellation");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_VOCALCANCEL_GFX=0"});
    // The direct call above may have left notes of its own, so just the last one is compared.
    EXPECT_EQ(TakeNotes().back(), "Enable_VOCALCANCEL_GFX:1");
    // Switched off, an offered effect's level stays live.
    EXPECT_TRUE(page->FindControl(u"VocalCanellation")->IsEnabled(0));
    // A headset without karaoke: both effects greyed whole.
    driver.features.clear();
    // The page takes up changed features at a refresh, without being built again.
    page->Refresh(false);
    for (const char16_t* name : {u"BtnEnableVocalCanellation", u"VocalCanellation",
                                 u"VocalCancelValue", u"BtnVCReset", u"KeyShifting"})
        EXPECT_FALSE(page->FindControl(name)->IsEnabled(0)) << plat::U8(name);
}

TEST_F(KaraokePage, DefaultsAreWrittenOnlyWhenTheDeviceCannotAnswer) {
    // The test stores the key shift switch alone, and that is enough to hold back the defaults of
    // the other three properties too.
    Value(u"Enable_KEYSHIFT_GFX") = 0;
    CKaraokeHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_TRUE(TakeWrites().empty());
    driver.integers.clear();
    CKaraokeHandler::InitDefaults(EndpointType_Speaker);
    // The vocal level's default is 50, the same value its reset button writes, and the key shift's
    // is 0, again the same as its reset.
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"Enable_KEYSHIFT_GFX=0", "Enable_VOCALCANCEL_GFX=0",
                                        "VOCALCANCEL_LEVEL=50", "KEYSHIFT_LEVEL=0"}));
}

// ---- Microphone effects ----

class MicrophonePage : public EffectPageTest {
protected:
    // Both effects are offered from the start, and a test about a lesser headset erases a feature
    // before it calls Page.
    void SetUp() override {
        EffectPageTest::SetUp();
        // The karaoke chip's microphone: it offers both effects.
        driver.features[u"MicInSingingEcho"] = 1;
        driver.features[u"MicInMagicVoice"] = 1;
    }
    // Without the voice changer the canvas and everything in it are left out, as on a page whose
    // skin has no such panel. Unlike the karaoke fixture's, this Page also calls Initialize.
    CMicInKaraokeHandler* Page(bool withVoiceChanger = true) {
        std::string m = Control("Button", "BtnEnableMircophoneEffects");
        m += Control("Slider", "EchoLevel", "Minimum=\"0\" Maximum=\"100\"");
        m += Control("Button", "BtnMEReset");
        for (const char* label : {"MicrophoneEcho", "Tick", "Low", "Default", "High"})
            m += Control("TextBlock", label, "Text=\"x\"");
        if (withVoiceChanger) {
            // The panel starts hidden in the markup. The tests still find its controls by name and
            // read their state, which does not depend on the panel being seen.
            m += "<Canvas Name=\"CanvasMagicVoice\" Left=\"0\" Top=\"100\" Width=\"300\" "
                 "Height=\"100\" Visibility=\"Hidden\">\n";
            m += Control("Button", "BtnEnableMagicVoice");
            for (const char* voice : {"BtnMonster", "BtnCartoon", "BtnMan", "BtnWoman"})
                m += Control("RadioButton", voice, "GroupName=\"Voice\"");
            m += Control("TextBlock", "MagicVoice", "Text=\"x\"");
            m += "</Canvas>\n";
        }
        CMicInKaraokeHandler* page = Build<CMicInKaraokeHandler>("MicInKaraoke", m);
        // A failed build is passed on as null for the test's ASSERT_NE to report, so Initialize
        // must not be called on it.
        if (page != nullptr)
            page->Initialize();
        TakeWrites();
        TakeNotes();
        return page;
    }
    // The microphone's properties lie in the same map as the speaker's but under another endpoint
    // type. Value without a type would set the speaker's and leave this page unaffected.
    int32_t& Mic(const std::u16string& name) { return Value(name, EndpointType_MicIn); }
};

TEST_F(MicrophonePage, TheEffectsExcludeEachOtherAndBothAreReportedEchoFirst) {
    // The voice changer starts on with voice 2, which is the button BtnMan, so switching the echo
    // on has something to switch off.
    Mic(u"Enable_MAGICVOICE") = 1;
    Mic(u"MagicVoice_Selection") = 2;
    CMicInKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(Checked(page, u"BtnMan"), 1);
    EXPECT_EQ(page->OnButtonClick(u"BtnEnableMircophoneEffects"), 1);
    // The running effect is written off before the other is written on, so the device is not asked
    // to have both on at once. The order of the vector is part of the check.
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"Enable_MAGICVOICE=0", "Enable_MICECHO=1"}));
    // The notes come in a fixed order, echo first, although the writes went the other way round.
    // They carry the endpoint's name in front, which TakeWrites cuts from the logged writes.
    EXPECT_EQ(TakeNotes(),
              (std::vector<std::string>{"MicIn.Enable_MICECHO:1", "MicIn.Enable_MAGICVOICE:1"}));
    EXPECT_EQ(Checked(page, u"BtnEnableMagicVoice"), 0);
    EXPECT_FALSE(page->FindControl(u"BtnCartoon")->IsEnabled(0));
    EXPECT_TRUE(page->FindControl(u"EchoLevel")->IsEnabled(0));
    // Switching the voice changer on puts the echo off; switching it off leaves the echo alone.
    page->OnButtonClick(u"BtnEnableMagicVoice");
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"Enable_MICECHO=0", "Enable_MAGICVOICE=1"}));
    EXPECT_FALSE(page->FindControl(u"EchoLevel")->IsEnabled(0));
    page->OnButtonClick(u"BtnEnableMagicVoice");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_MAGICVOICE=0"});
    // A refused switch shows off, after the other was already written off.
    driver.failingWrites.insert(
        panel_test::DriverInstanceDouble::Key(EndpointType_MicIn, u"Enable_MICECHO"));
    // The value is put into the double behind the page's back, so the page has to refresh before
    // it knows that the voice changer is on. The writes and notes of that refresh are dropped.
    Mic(u"Enable_MAGICVOICE") = 1;
    page->Refresh(false);
    TakeWrites();
    TakeNotes();
    EXPECT_EQ(page->OnButtonClick(u"BtnEnableMircophoneEffects"), 0);
    // The log keeps a refused write as well, so Enable_MICECHO=1 appears here although the device
    // did not take it. By then the voice changer is already off.
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"Enable_MAGICVOICE=0", "Enable_MICECHO=1"}));
    EXPECT_EQ(Checked(page, u"BtnEnableMircophoneEffects"), 0);
    // Both changes are reported even though the echo was refused, because the voice changer did
    // change.
    EXPECT_EQ(TakeNotes().size(), 2u);
}

// The default headset's microphone has the voice changer and no echo: the echo's switch is greyed
// and shows off, whatever the device answers for it, as are its level and labels; the voice
// changer works. An echo asked all the same is refused by the device after the voice changer went
// off: the page shows what the device now has, both off.
TEST_F(MicrophonePage, AHeadsetWithoutEchoGreysItAndARefusedEchoShowsTheDevicesState) {
    driver.features.erase(u"MicInSingingEcho");
    // The device claims that the echo is on, which shows that the page goes by the feature before
    // it looks at the value.
    Mic(u"Enable_MICECHO") = 1;
    Mic(u"Enable_MAGICVOICE") = 1;
    CMicInKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->FindControl(u"BtnEnableMircophoneEffects")->IsEnabled(0));
    EXPECT_EQ(Checked(page, u"BtnEnableMircophoneEffects"), 0);
    for (const char16_t* name : {u"EchoLevel", u"BtnMEReset", u"MicrophoneEcho", u"High"})
        EXPECT_FALSE(page->FindControl(name)->IsEnabled(0)) << plat::U8(name);
    EXPECT_TRUE(page->FindControl(u"BtnEnableMagicVoice")->IsEnabled(0));
    EXPECT_EQ(Checked(page, u"BtnEnableMagicVoice"), 1);
    EXPECT_TRUE(page->FindControl(u"BtnCartoon")->IsEnabled(0));

    // The echo is set to off in the double, so that after the refused write the device's state is
    // off for both effects.
    Mic(u"Enable_MICECHO") = 0;
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(
        EndpointType_MicIn, u"Enable_MICECHO")] = kVornaNotSupported;
    EXPECT_EQ(page->OnButtonClick(u"BtnEnableMircophoneEffects"), 0);
    // The attempt costs the user the voice changer: its write to 0 succeeds first and is not
    // undone when the echo is refused.
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"Enable_MAGICVOICE=0", "Enable_MICECHO=1"}));
    EXPECT_EQ(answering->boxes, std::vector<std::string>{"ml_Page_Refused_NotOffered"});
    EXPECT_EQ(Mic(u"Enable_MAGICVOICE"), 0);
    // The field, the switch and the voice buttons have to follow the 0 now in the device. A page
    // that kept its old state would still show the voice changer on.
    EXPECT_EQ(page->magicVoiceEnabled, 0);
    EXPECT_EQ(Checked(page, u"BtnEnableMagicVoice"), 0);
    EXPECT_FALSE(page->FindControl(u"BtnCartoon")->IsEnabled(0));
    EXPECT_EQ(Checked(page, u"BtnEnableMircophoneEffects"), 0);

    // A headset without either effect greys both switches.
    driver.features.erase(u"MicInMagicVoice");
    page->Refresh(false);
    EXPECT_FALSE(page->FindControl(u"BtnEnableMagicVoice")->IsEnabled(0));
    EXPECT_FALSE(page->FindControl(u"BtnEnableMircophoneEffects")->IsEnabled(0));
}

TEST_F(MicrophonePage, TheEchoLevelIsWrittenOnEveryMoveAndReportedWhenLetGo) {
    CMicInKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // The last argument tells a drag step, 0, from the release, 1. Both moves are written, 3.2 as
    // 3 and 7.8 as 7, but just the second is reported.
    page->OnSliderPosChanged(u"EchoLevel", 3.2f, 0);
    page->OnSliderPosChanged(u"EchoLevel", 7.8f, 1);
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"MICECHO_Level=3", "MICECHO_Level=7"}));
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"MicIn.MICECHO_Level:0"});
    // The page keeps the slider's exact position, 7.8, while the device got the whole number 7.
    EXPECT_FLOAT_EQ(page->echoLevel, 7.8f);
    page->OnButtonClick(u"BtnMEReset");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"MICECHO_Level=0"});
    EXPECT_FLOAT_EQ(dynamic_cast<CxSkinSlider*>(page->FindControl(u"EchoLevel"))->GetPos(), 0);
}

TEST_F(MicrophonePage, ARefusedEchoLevelGoesBackAndIsSaidOncePerDrag) {
    // The echo is on and its level is 30 before the page is built, so 30 is the position both
    // refused steps and the release return to.
    Mic(u"Enable_MICECHO") = 1;
    Mic(u"MICECHO_Level") = 30;
    CMicInKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(EndpointType_MicIn,
                                                               u"MICECHO_Level")] = kVornaFailed;
    EXPECT_EQ(DragOverARefusal(*answering, page, u"EchoLevel", {40, 70}, 30),
              std::vector<std::string>{"ml_Page_Refused_Failed"});
    // The field must return with the slider, or the page would keep a level the device does not
    // have.
    EXPECT_FLOAT_EQ(page->echoLevel, 30);
    // The change is still told once, at the release, as for any move.
    EXPECT_EQ(TakeNotes(), std::vector<std::string>{"MicIn.MICECHO_Level:0"});
}

TEST_F(MicrophonePage, AVoiceIsWrittenAndReportedEvenWhenRefused) {
    CMicInKaraokeHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // The voice buttons stand for numbers in the order of the markup, counted from 0: cartoon is 1
    // and man is 2.
    page->OnButtonClick(u"BtnCartoon");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"MagicVoice_Selection=1"});
    driver.failingWrites.insert(
        panel_test::DriverInstanceDouble::Key(EndpointType_MicIn, u"MagicVoice_Selection"));
    // The refused click returns 0 and leaves the selection at 1, the voice taken before. The two
    // equal notes below come from the accepted and the refused click.
    EXPECT_EQ(page->OnButtonClick(u"BtnWoman"), 0);
    EXPECT_EQ(page->magicVoiceSelection, 1);
    EXPECT_EQ(TakeNotes(), (std::vector<std::string>{"MicIn.MagicVoice_Selection:0",
                                                     "MicIn.MagicVoice_Selection:0"}));
}

TEST_F(MicrophonePage, APageWithoutTheVoiceChangerPanelLeavesItsControlsAlone) {
    Mic(u"Enable_MAGICVOICE") = 1;
    CMicInKaraokeHandler* page = Page(false);
    ASSERT_NE(page, nullptr);
    // The state is read from the device even when there are no controls to show it, so the handler
    // has to cope with a null result for each of the panel's controls.
    EXPECT_EQ(page->magicVoiceEnabled, 1);
    EXPECT_EQ(page->FindControl(u"BtnEnableMagicVoice"), nullptr);
}

TEST_F(MicrophonePage, DefaultsFollowWhatTheEndpointOffers) {
    // The last two arguments say whether the echo and the voice changer are offered, in that
    // order. With 0 and 1 the echo's defaults are not written at all.
    CMicInKaraokeHandler::InitDefaults(EndpointType_MicIn, 0, 1);
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"Enable_MAGICVOICE=0", "MagicVoice_Selection=1"}));
    CMicInKaraokeHandler::InitDefaults(EndpointType_MicIn, 1, 1);
    // The voice changer answers now; only the echo is written.
    EXPECT_EQ(TakeWrites(), (std::vector<std::string>{"Enable_MICECHO=0", "MICECHO_Level=0"}));
}

// ---- Bass management ----

class BassPage : public EffectPageTest {
protected:
    // Builds the page for the channel count and levels now in the double and initializes it, so a
    // test sets DevChannelNumControl beforehand.
    COmbrelHandler* Page() {
        std::string m = Control("Button", "BtnEnableOmbrel");
        m += "<Canvas Name=\"MainContent\" Left=\"0\" Top=\"40\" Width=\"500\" Height=\"300\">\n";
        m += Control("Slider", "CutFrequency", "Minimum=\"40\" Maximum=\"250\"");
        m += Control("Slider", "BassLevel", "Minimum=\"-12\" Maximum=\"12\"");
        // Every row of the handler's speaker table gets its small and its large image, so the
        // markup follows the table when a speaker is added or renamed.
        for (const OmbrelSpeaker& s : kOmbrelSpeakerTable) {
            m += Control("Image", plat::U8(s.smallImage), "Source=\"plain.png\"");
            m += Control("Image", plat::U8(s.largeImage), "Source=\"plain.png\"");
        }
        // Each list has two items, and the index is the size: 0 for small, 1 for large.
        for (const char* combo : {"FrontLR", "CenterCombox", "SideLR", "BackLR"})
            m += ComboWithItems(combo, 2);
        for (const char* title : {"ComboxTitle_C", "ComboxTitle_LsRs", "ComboxTitle_LbRb"})
            m += Control("TextBlock", title, "Text=\"x\"");
        m += Control("Image", "ImgWoofer", "Source=\"plain.png\"");
        m += "</Canvas>\n";
        COmbrelHandler* page = Build<COmbrelHandler>("SpeakerOmbrel", m);
        if (page != nullptr)
            page->Initialize();
        TakeWrites();
        TakeNotes();
        return page;
    }
    // Reads the control's own visible field and does not look at its parents. A control that is
    // not in the markup counts as hidden, so names in a list of hidden controls must match the
    // markup exactly.
    bool Shown(CBaseHandler* page, const char16_t* name) {
        CxSkinCtrl* control = page->FindControl(name);
        return control != nullptr && control->visible != 0;
    }
    void SetUp() override {
        EffectPageTest::SetUp();
        Value(u"Enable_BM_GFX") = 1;
        Value(u"BM_Slider_Frequency") = 120;
        // The device's scale is shifted against the slider's: its 7 is shown as -5, which is 12
        // less. The tests below rely on this pair in both directions.
        Value(u"BM_Slider_BassLevel") = 7;
        Value(u"BM_LargeSpeaker") = 0;
    }
};

TEST_F(BassPage, TheLayoutShowsTheSpeakersOfTheChannelCount) {
    // Two channels leave the front pair, six add the center, the back pair and the woofer, and
    // eight add the side pair. The lists name samples of each group.
    const struct {
        int32_t channels;
        std::vector<const char16_t*> shown, hidden;
    } kLayouts[] = {
        {2,
         {u"FrontL", u"FrontR", u"FrontLR"},
         {u"Center", u"BackLB", u"SideLS", u"BackLR", u"CenterCombox", u"SideLR", u"ImgWoofer",
          u"ComboxTitle_LbRb", u"ComboxTitle_C", u"ComboxTitle_LsRs"}},
        {6,
         {u"FrontL", u"Center", u"BackRB", u"BackLR", u"CenterCombox", u"ImgWoofer"},
         {u"SideLS", u"SideRS", u"SideLR", u"ComboxTitle_LsRs"}},
        {8, {u"SideLS", u"SideLR", u"Center", u"BackLB"}, {}},
    };
    for (const auto& layout : kLayouts) {
        SCOPED_TRACE(layout.channels);
        Value(u"DevChannelNumControl") = layout.channels;
        COmbrelHandler* page = Page();
        ASSERT_NE(page, nullptr);
        for (const char16_t* name : layout.shown)
            EXPECT_TRUE(Shown(page, name)) << plat::U8(name);
        for (const char16_t* name : layout.hidden)
            EXPECT_FALSE(Shown(page, name)) << plat::U8(name);
        // The levels come from SetUp and must be the same in every layout, including the shift
        // from 7 to -5.
        EXPECT_EQ(page->bassLevel, -5);
        EXPECT_EQ(page->cutFrequency, 120u);
    }
}

TEST_F(BassPage, SpeakerSizesAreWrittenAsTheMaskOfTheLargeOnes) {
    Value(u"DevChannelNumControl") = 8;
    Value(u"BM_LargeSpeaker") = 1;  // front left alone
    COmbrelHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // Bit 1 of the mask makes the front left speaker large, so its large picture takes the place
    // of the small one.
    EXPECT_FALSE(Shown(page, u"FrontL"));
    EXPECT_TRUE(Shown(page, u"FrontL_LARGE"));
    page->OnComboSelChanged(u"SideLR", 1);
    // A list for a pair writes once for each speaker, adding one bit at a time to the mask: 1 +
    // 512 = 513, then 513 + 1024 = 1537. The front left bit has to survive both writes.
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"BM_LargeSpeaker=513", "BM_LargeSpeaker=1537"}));
    EXPECT_TRUE(Shown(page, u"SideRS_LARGE"));
    page->OnComboSelChanged(u"FrontLR", 1);
    page->OnComboSelChanged(u"CenterCombox", 1);
    page->OnComboSelChanged(u"BackLR", 1);
    // The three lists add 54 to 1537, that is 2 + 4 + 16 + 32, which gives 1591. Several writes
    // lead there, so just the last is compared.
    EXPECT_EQ(TakeWrites().back(), "BM_LargeSpeaker=1591");  // every speaker large
    EXPECT_EQ(page->ApplySpeakerSize(7, 1), 0);
}

TEST_F(BassPage, LevelsAndTheSwitch) {
    COmbrelHandler* page = Page();
    ASSERT_NE(page, nullptr);
    // The slider's -5 goes back to the device as 7, the reverse of the shift made when loading.
    // The frequency 80.6 is cut to 80.
    page->OnSliderPosChanged(u"BassLevel", -5.0f, 1);
    page->OnSliderPosChanged(u"CutFrequency", 80.6f, 1);
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"BM_Slider_BassLevel=7", "BM_Slider_Frequency=80"}));
    EXPECT_EQ(TakeNotes(),
              (std::vector<std::string>{"BM_Slider_BassLevel:0", "BM_Slider_Frequency:0"}));
    // Off, the content is disabled after the refresh that follows the write.
    page->OnButtonClick(u"BtnEnableOmbrel");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"Enable_BM_GFX=0"});
    // Disabling the canvas that holds the content must also reach the controls inside it, which is
    // why the slider is asked as well.
    EXPECT_FALSE(page->FindControl(u"MainContent")->IsEnabled(0));
    EXPECT_FALSE(page->FindControl(u"BassLevel")->IsEnabled(0));
    // A device that refuses bass management (no chip offers it) keeps the page as it was.
    driver.failingWrites.insert(panel_test::DriverInstanceDouble::Key(1, u"Enable_BM_GFX"));
    // SetEnabled returns 0 for the refused write, and the page stays off as the click above left
    // it.
    EXPECT_EQ(page->SetEnabled(1), 0);
    EXPECT_EQ(page->enabled, 0);
    EXPECT_EQ(Checked(page, u"BtnEnableOmbrel"), 0);
}

// The bass level and the crossover over levels the device refuses: back to the device's levels
// at every step, one box at each release; the endpoint gone is said as not connected.
TEST_F(BassPage, RefusedLevelsGoBackAndAreSaidOncePerDrag) {
    COmbrelHandler* page = Page();
    ASSERT_NE(page, nullptr);
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(1, u"BM_Slider_BassLevel")] =
        kDeviceNotListed;
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(1, u"BM_Slider_Frequency")] =
        kVornaInvalidArgument;
    // The position to return to is given on the slider's scale, -5, not as the device's 7.
    EXPECT_EQ(DragOverARefusal(*answering, page, u"BassLevel", {0, 3}, -5),
              std::vector<std::string>{"ml_Page_Refused_NoEndpoint"});
    // The second drag checks its own box list, since the helper took the first drag's box away.
    EXPECT_EQ(DragOverARefusal(*answering, page, u"CutFrequency", {150, 200, 240}, 120),
              std::vector<std::string>{"ml_Page_Refused_Value"});
    EXPECT_EQ(page->bassLevel, -5);
    EXPECT_EQ(page->cutFrequency, 120u);
}

TEST_F(BassPage, DefaultsAreWrittenOnlyWhenTheDeviceCannotAnswer) {
    // SetUp has stored the four properties, so there is nothing to fill in.
    COmbrelHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_TRUE(TakeWrites().empty());
    driver.integers.clear();
    COmbrelHandler::InitDefaults(EndpointType_Speaker);
    // The bass level's default of 12 is on the device's scale. With the same shift of 12 that
    // turns 7 into -5, it is 0 on the slider, the middle of its range.
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"Enable_BM_GFX=0", "BM_Slider_Frequency=100",
                                        "BM_Slider_BassLevel=12", "BM_LargeSpeaker=0"}));
}

}  // namespace
