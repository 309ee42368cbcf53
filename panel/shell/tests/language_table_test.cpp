/*
 * Checks how the application object builds its table of texts from the XAML files below
 * Program/lang and how lookups answer from it. The tests put language files into the fixture's
 * folder, call LoadLanguage and then read the table by key, by text or through the free helper
 * functions. One order of precedence runs through them: the chosen language first, then English,
 * then whatever another language has. A new LoadLanguage call starts the table afresh and drops
 * texts the program had set. The last test swaps the fixture's files for the shipped ones.
 */
#include "panel/shell/tests/shell_fixture.h"

#include <cstdlib>
#include <functional>

namespace {

class LanguageTable : public ShellTest {
protected:
    // The tests call LoadLanguage straight away, so the folders are worked out here first. The
    // base SetUp has to come before that, because it prepares the program folder that InitPaths
    // looks for.
    void SetUp() override {
        ShellTest::SetUp();
        app = std::make_unique<CLumivetApp>(&subsystems);
        app->InitPaths();
    }
    // Made anew for each test, so no loaded table carries over from one test to the next.
    std::unique_ptr<CLumivetApp> app;
};

TEST_F(LanguageTable, ChosenLanguageWinsAndOthersFillTheGaps) {
    WriteLanguage("de-DE", "common.xaml",
                  {{"LanguageName", "de-DE"},
                   {"LanguageDescription", "Deutsch"},
                   {"ml_Main_Title", "Bedienfeld"},
                   {"ml_OnlyGerman", "nur"}});
    // The same key with another text in a second language: whichever file is applied last decides
    // what ml_OnlyGerman shows.
    WriteLanguage("zh-TW", "common.xaml", {{"LanguageName", "zh-TW"}, {"ml_OnlyGerman", "late"}});
    // A second file in the same language folder, which shows that the load is not limited to
    // common.xaml.
    WriteLanguage("de-DE", "pages.xaml", {{"ml_Page", "Seite"}});
    // This file is well formed, so the leading dot of its name is the one thing that can keep
    // ml_Hidden out of the table.
    folder.Write("Program/lang/de-DE/.hidden.xaml",
                 "<r><sys:String x:Key=\"ml_Hidden\">x</sys:String></r>");
    // The string element is never closed. Such a file adds nothing, yet it must not make the whole
    // load fail or cost the language its other files.
    folder.Write("Program/lang/de-DE/broken.xaml", "<r><sys:String x:Key=\"ml_Broken\">x</r>");

    ASSERT_TRUE(app->LoadLanguage(u"de-DE"));
    EXPECT_EQ(app->GetLanguageText(u"ml_Main_Title"), u"Bedienfeld");
    EXPECT_EQ(app->GetLanguageText(u"ml_Main_Info"), u"Information");  // from en-US's common file
    EXPECT_EQ(app->GetLanguageText(u"ml_Page"), u"Seite");
    // de-DE's own common file is read again after every language's, so it wins over zh-TW.
    EXPECT_EQ(app->GetLanguageText(u"ml_OnlyGerman"), u"nur");
    EXPECT_EQ(app->GetLanguageText(u"LanguageName"), u"de-DE");
    // A file's LanguageDescription is also filed under its LanguageName, so looking up "en-US"
    // gives "English" even while de-DE is the chosen language.
    EXPECT_EQ(app->GetLanguageText(u"en-US"), u"English");
    EXPECT_EQ(app->GetLanguageText(u"de-DE"), u"Deutsch");
    EXPECT_EQ(app->GetLanguageText(u"ml_Hidden"), u"");
    EXPECT_EQ(app->GetLanguageText(u"ml_Broken"), u"");
    // An empty key is answered like an unknown one, with an empty text.
    EXPECT_EQ(app->GetLanguageText(u""), u"");
}

TEST_F(LanguageTable, ATextTheChosenLanguageLacksIsShownInEnglishAndCounted) {
    // Replaces the fixture's English common file, so that the count further down depends on just
    // the keys listed here.
    WriteLanguage("en-US", "common.xaml",
                  {{"LanguageName", "en-US"},
                   {"LanguageDescription", "English"},
                   {"ml_A", "Apply"},
                   {"ml_B", "Back"}});
    WriteLanguage("de-DE", "common.xaml", {{"LanguageName", "de-DE"}, {"ml_A", "Anwenden"}});
    WriteLanguage("zh-TW", "common.xaml", {{"LanguageName", "zh-TW"}, {"ml_B", "late"}});
    ASSERT_TRUE(app->LoadLanguage(u"de-DE"));
    EXPECT_EQ(app->GetLanguageText(u"ml_A"), u"Anwenden");
    // Not zh-TW's, although its file is read after English's in the list.
    EXPECT_EQ(app->GetLanguageText(u"ml_B"), u"Back");
    // Only ml_B counts. German also lacks LanguageDescription, but the entries by which a language
    // describes itself are not texts to translate.
    EXPECT_EQ(app->CountUntranslatedTexts(), 1);
    ASSERT_TRUE(app->LoadLanguage(u"en-US"));
    // With English chosen there is nothing to fall back from, so ml_A and ml_B both count as
    // translated.
    EXPECT_EQ(app->CountUntranslatedTexts(), 0);
}

// Another language's text shows where neither the chosen language nor English has one, however
// the table is first reached after the load: a lookup, a text's key, the count of texts the
// language lacks, or a text the program set meanwhile.
TEST_F(LanguageTable, OtherLanguagesFillTheGapsWhicheverWayTheTableIsReached) {
    WriteLanguage("de-DE", "common.xaml",
                  {{"LanguageName", "de-DE"},
                   {"LanguageDescription", "Deutsch"},
                   {"ml_Main_Title", "Bedienfeld"},
                   {"ml_Shared", "geteilt"}});
    // da-DK is read before zh-TW. It gives ml_OnlyOthers a text that zh-TW replaces, ml_Shared one
    // that German overrides, and ml_SetLater one that no other file has.
    WriteLanguage("da-DK", "common.xaml",
                  {{"LanguageName", "da-DK"},
                   {"LanguageDescription", "Dansk"},
                   {"ml_OnlyOthers", "tidlig"},
                   {"ml_Shared", "delt"},
                   {"ml_SetLater", "fra fil"}});
    // The text for ml_Main_Info must lose to English, although zh-TW is read later.
    WriteLanguage("zh-TW", "common.xaml",
                  {{"LanguageName", "zh-TW"}, {"ml_OnlyOthers", "late"}, {"ml_Main_Info", "late"}});
    folder.Write("Program/lang/fr-FR/common.xaml", "<r><sys:String x:Key=\"ml_Broken\">x</r>");

    // Each entry is the first access to the table after a load. The checks in the loop below are
    // the same for all of them, so a way in that skipped the other languages' texts would show up
    // there.
    const std::vector<std::function<void()>> firstReaches = {
        [&] { EXPECT_EQ(app->GetLanguageText(u"ml_Nowhere"), u""); },
        [&] { EXPECT_EQ(app->FindKeyByText(u"Bedienfeld"), u"ml_Main_Title"); },
        [&] { EXPECT_EQ(app->CountUntranslatedTexts(), 4); },
        [&] {
            // One key that a file has and one that no file has. The first must keep the program's
            // text when the other languages are merged in, and the second must not raise the count
            // of untranslated texts.
            app->SetLanguageText(u"ml_SetLater", u"gesetzt");
            app->SetLanguageText(u"ml_Message_Text", u"gesetzt");
        },
        [&] { app->SetLanguageText(u"ml_Main_Info", u"gesetzt"); },
    };
    for (size_t i = 0; i < firstReaches.size(); ++i) {
        SCOPED_TRACE(i);
        // Loading again in every round undoes what the round before set. In round 4, for example,
        // ml_SetLater is back to "fra fil" although round 3 had set it to "gesetzt".
        ASSERT_TRUE(app->LoadLanguage(u"de-DE"));
        firstReaches[i]();
        EXPECT_EQ(app->GetLanguageText(u"ml_OnlyOthers"), u"late");
        EXPECT_EQ(app->GetLanguageText(u"ml_Shared"), u"geteilt");
        EXPECT_EQ(app->GetLanguageText(u"ml_Main_Title"), u"Bedienfeld");
        EXPECT_EQ(app->GetLanguageText(u"ml_Broken"), u"");
        EXPECT_EQ(app->GetLanguageText(u"LanguageName"), u"de-DE");
        EXPECT_EQ(app->GetLanguageText(u"da-DK"), u"Dansk");
        // The Danish text was replaced by zh-TW's under the same key, so it can no longer be found
        // by searching for it.
        EXPECT_EQ(app->FindKeyByText(u"tidlig"), u"");
        // Had zh-TW's ml_Main_Info got past English, "late" would stand under two keys, and the
        // search would give ml_Main_Info, the first in key order.
        EXPECT_EQ(app->FindKeyByText(u"late"), u"ml_OnlyOthers");
        const bool setLater = i == 3, infoSet = i == 4;
        EXPECT_EQ(app->GetLanguageText(u"ml_SetLater"), setLater ? u"gesetzt" : u"fra fil");
        EXPECT_EQ(app->GetLanguageText(u"ml_Main_Info"), infoSet ? u"gesetzt" : u"Information");
        // English's ml_Main_Info and ml_Main_DeviceNotExist and the others' ml_OnlyOthers and
        // ml_SetLater; not a text the program set that no file has.
        EXPECT_EQ(app->CountUntranslatedTexts(), 4);
    }
}

TEST_F(LanguageTable, OnlyStringElementsKeyedFirstByXKey) {
    // Each element breaks or stretches one rule: x:Key as a later attribute, an empty text, no
    // attribute at all, a tag without the sys prefix, and one text under two keys. The odd
    // elements are passed over without spoiling the file.
    folder.Write("Program/lang/en-US/odd.xaml",
                 "<r>\n"
                 "  <sys:String Other=\"1\" x:Key=\"ml_SecondAttr\">no</sys:String>\n"
                 "  <sys:String x:Key=\"ml_Empty\"></sys:String>\n"
                 "  <sys:String>no attributes</sys:String>\n"
                 "  <String x:Key=\"ml_WrongTag\">no</String>\n"
                 "  <sys:String x:Key=\"ml_Same1\">Same</sys:String>\n"
                 "  <sys:String x:Key=\"ml_Same0\">Same</sys:String>\n"
                 "</r>");
    ASSERT_TRUE(app->LoadLanguage(u"en-US"));
    EXPECT_EQ(app->GetLanguageText(u"ml_SecondAttr"), u"");
    // An empty text and a missing key give the same answer, so a caller cannot tell them apart.
    EXPECT_EQ(app->GetLanguageText(u"ml_Empty"), u"");
    EXPECT_EQ(app->GetLanguageText(u"ml_WrongTag"), u"");
    // ml_Same1 comes first in the file but ml_Same0 is found: the search goes by key order, not by
    // the order of reading.
    EXPECT_EQ(FindLanguageKeyByText(u"Same"), u"ml_Same0");
    EXPECT_EQ(FindLanguageKeyByText(u"nothing like it"), u"");
}

TEST_F(LanguageTable, MissingOrUnsafeLanguageNamesLoadNothing) {
    EXPECT_FALSE(app->LoadLanguage(u"xx-XX"));
    // A failed load still leaves a table behind, an empty one, so lookups after it have something
    // to read.
    ASSERT_NE(app->languageTable, nullptr);
    EXPECT_TRUE(app->languageTable->empty());
    // Seen from Program/lang this folder is "..\elsewhere". The folder exists and its file is well
    // formed, so the load below has to fail because of the name alone.
    folder.Write("Program/elsewhere/evil.xaml",
                 "<r><sys:String x:Key=\"ml_Main_Title\">x</sys:String></r>");
    EXPECT_FALSE(app->LoadLanguage(u"..\\elsewhere"));
    EXPECT_FALSE(app->LoadLanguage(u""));
}

TEST_F(LanguageTable, HelpersTranslateAndResolve) {
    // The free functions below take no application argument. They work on the table of the one
    // living application object, which is the fixture's.
    ASSERT_TRUE(app->LoadLanguage(u"en-US"));
    EXPECT_EQ(LocalizeText(u"ml_Main_Title"), u"Panel");
    // A key without a text comes back as it is, so a missing translation stays visible instead of
    // leaving a blank.
    EXPECT_EQ(LocalizeText(u"ml_Missing"), u"ml_Missing");
    // The prefix is matched by case: "ML_" does not mark a key, and the text passes through.
    EXPECT_EQ(LocalizeText(u"ML_Main_Title"), u"ML_Main_Title");
    EXPECT_EQ(LocalizeText(u"plain"), u"plain");
    // The second argument gives the direction: 0 goes from a text to its key, 1 from a key to its
    // text. A text that no key has gives an empty string.
    EXPECT_EQ(TranslateText(u"Panel", 0), u"ml_Main_Title");
    EXPECT_EQ(TranslateText(u"ml_Main_Title", 1), u"Panel");
    EXPECT_EQ(TranslateText(u"42", 0), u"");

    // A path with a drive stays as it is and an empty one stays empty; only a relative path is put
    // below the skin folder.
    EXPECT_EQ(ResolveSkinPath(u"C:\\Skins\\a.png"), u"C:\\Skins\\a.png");
    EXPECT_EQ(ResolveSkinPath(u""), u"");
    EXPECT_EQ(ResolveSkinPath(u"Main\\a.png"), programFolder + u"Skin\\Tolvan2\\Main\\a.png");
    EXPECT_EQ(GetSkinFolder(), programFolder + u"Skin\\Tolvan2\\");
    EXPECT_EQ(GetCurrentLanguage(), u"en-US");  // no settings yet
}

TEST_F(LanguageTable, ShippedLanguageFilesCarryEveryKeyInEnglish) {
    // The variable has to name the source tree. Without it the test fails rather than being
    // skipped.
    const char* source = std::getenv("TOLVAN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // The fixture's files go first, as the copy does not overwrite existing files and their texts
    // would otherwise mix with the shipped ones.
    std::filesystem::remove_all(folder.Native("Program/lang"));
    std::filesystem::copy(std::string(source) + "/assets/lang", folder.Native("Program/lang"),
                          std::filesystem::copy_options::recursive);
    ASSERT_TRUE(app->LoadLanguage(u"en-US"));
    const char16_t* required[] = {u"ml_Main_Title",
                                  u"ml_Main_Info",
                                  u"ml_Main_DeviceNotExist",
                                  u"ml_Main_TrayMenu_SystemTray",
                                  u"ml_Main_TrayMenu_Configuration",
                                  u"ml_Main_TrayMenu_Exit",
                                  u"ml_DialogMsgBox_Error",
                                  u"ml_DialogMsgBox_Warning",
                                  u"ml_DialogMsgBox_Confirm",
                                  u"ml_EmailRequest_Error",
                                  u"ml_Main_ProgramMissing",
                                  u"ml_Main_WindowMissing",
                                  u"ml_SpeakerEQ_Item_Custom",
                                  u"ml_SpeakerEQ_ProfileName_Prompt",
                                  u"ml_SpeakerEQ_ProfileName_LoadError",
                                  u"ml_SpeakerEQ_ProfileName_DeleteError",
                                  u"ml_SpeakerEQ_ProfileName_ContentSameAsPreset",
                                  u"ml_SpeakerEQ_ProfileName_Invalid",
                                  u"ml_SpeakerEQ_ProfileName_SaveError",
                                  u"ml_SpeakerEQ_HasTheSameUserDefineName",
                                  u"ml_PanelProfile_HasTheSameSettingInProfileList",
                                  u"ml_PanelProfile_HasTheSameUserDefineName",
                                  u"ml_PanelProfile_ProfileName_Prompt",
                                  u"ml_PanelProfile_ProfileName_Invalid",
                                  u"ml_PanelProfile_ProfileName_DeleteConfirm"};
    for (const char16_t* key : required)
        EXPECT_FALSE(app->GetLanguageText(key).empty()) << plat::U8(key);
    // Every language names itself, so the settings page can list it with its description.
    const char16_t* languages[] = {u"da-DK", u"de-DE", u"en-US", u"es-ES", u"fr-FR", u"id-ID",
                                   u"it-IT", u"ja-JP", u"ko-KR", u"nl-NL", u"pt-PT", u"ru-RU",
                                   u"sv-SE", u"th-TH", u"tr-TR", u"zh-CN", u"zh-TW"};
    for (const char16_t* lang : languages)
        EXPECT_FALSE(app->GetLanguageText(lang).empty()) << plat::U8(lang);
    // The program sets this key itself while it runs, so no shipped file may carry a text for it.
    EXPECT_EQ(app->GetLanguageText(u"ml_Message_Text"), u"");

    // A shipped language has its own text for every key (the fallback to English is for a
    // language file that falls behind).
    ASSERT_TRUE(app->LoadLanguage(u"da-DK"));
    // The exact Danish words show that these texts do not come from the English fallback.
    EXPECT_EQ(app->GetLanguageText(u"ml_Main_TrayMenu_Exit"), u"Afslut");
    EXPECT_EQ(app->GetLanguageText(u"ml_SpeakerEQ_Item_Custom"), u"Brugerdefineret");
    EXPECT_EQ(app->CountUntranslatedTexts(), 0);
    EXPECT_EQ(app->GetLanguageText(u"LanguageName"), u"da-DK");
}

}  // namespace
