// The language table of the application object: loading the language files of one language
// (over English's common file, with every other language's common file under both), and the
// lookups in both directions.
#include "panel/markup/profile_control.h"
#include "panel/shell/lumivet_app.h"
#include "platform/common/printf_engine.h"
#include "platform/win32/file_api.h"

namespace {

const char16_t* const kLanguages[] = {u"da-DK", u"de-DE", u"en-US", u"es-ES", u"fr-FR", u"id-ID",
                                      u"it-IT", u"ja-JP", u"ko-KR", u"nl-NL", u"pt-PT", u"ru-RU",
                                      u"sv-SE", u"th-TH", u"tr-TR", u"zh-CN", u"zh-TW"};
const char16_t kFallback[] = u"en-US";

// The language name comes from the settings, which users can edit: it names one folder below
// "lang" and nothing else.
bool IsPlainFolderName(const std::u16string& name) {
    return !name.empty() && name.find_first_of(u"\\/:") == std::u16string::npos && name != u"." &&
           name.find(u"..") == std::u16string::npos;
}

}  // namespace

bool CLumivetApp::LoadLanguage(const std::u16string& lang) {
    const std::u16string dir = plat::FormatWide(u"%slang\\%s\\", appFolder.c_str(), lang.c_str());
    if (languageTable)
        languageTable->clear();
    else
        languageTable = std::make_unique<LanguageTable>();
    otherLanguagesPending = false;
    textsSetSinceLoad.clear();
    if (!IsPlainFolderName(lang))
        return false;

    const std::u16string pattern = dir + u"*.xaml";
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);

    nameBeforeLoad = currentLanguageName;
    CProfileParser* parser = new CProfileParser(this);
    // A text the chosen language does not have yet is shown in English.
    if (lang != kFallback)
        parser->Load(plat::FormatWide(u"%slang\\%s\\common.xaml", appFolder.c_str(), kFallback));
    chosenLanguageKeys.clear();
    loadingChosenLanguage = true;
    find = FindFirstFileW(pattern.c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || found.cFileName[0] == u'.')
                continue;
            parser->Load(dir + found.cFileName);
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    loadingChosenLanguage = false;
    parser->Release();
    untranslatedTexts = 0;
    for (const auto& [key, text] : *languageTable)
        untranslatedTexts += IsUntranslated(key);
    // The other languages' common files give their names (for a list of languages) and the texts
    // that neither the chosen language nor English has; the start needs neither, so they are
    // read when something first asks for a text the table lacks, for a text's key or for the
    // count, or at once when nothing else gave a text.
    otherLanguagesPending = true;
    if (languageTable->empty())
        ReadOtherLanguages();
    return !languageTable->empty();
}

// The other languages' texts fill only the keys the chosen language and English left empty; of
// two other languages with the same key, the later in the list gives its text.
void CLumivetApp::ReadOtherLanguages() {
    if (!otherLanguagesPending || !languageTable)
        return;
    otherLanguagesPending = false;
    LanguageTable own;
    own.swap(*languageTable);
    const std::u16string chosenName = currentLanguageName;
    currentLanguageName = nameBeforeLoad;
    CProfileParser* parser = new CProfileParser(this);
    for (const char16_t* name : kLanguages)
        parser->Load(plat::FormatWide(u"%slang\\%s\\common.xaml", appFolder.c_str(), name));
    parser->Release();
    currentLanguageName = chosenName;
    for (auto& [key, text] : *languageTable) {
        const auto [at, added] = own.try_emplace(key, std::move(text));
        // A text the program set since the load stands, but it was a gap the count knew of.
        if (added || textsSetSinceLoad.count(key) != 0)
            untranslatedTexts += IsUntranslated(key);
    }
    textsSetSinceLoad.clear();
    languageTable->swap(own);
}

bool CLumivetApp::IsUntranslated(const std::u16string& key) const {
    return key.compare(0, 3, u"ml_") == 0 && chosenLanguageKeys.count(key) == 0;
}

void CLumivetApp::OnLanguageElement(IXmlObject* root) {
    const int32_t count = root->GetChildCount();
    std::u16string name, key;
    for (int32_t i = 0; i < count; ++i) {
        IXmlObject* child = root->GetChild(i);
        if (child->GetName() != u"sys:String" || child->GetAttributeCount() < 1)
            continue;
        child->GetAttribute(0, name, key);
        const std::u16string text = child->GetText();
        if (name != u"x:Key" || key.empty() || text.empty())
            continue;
        if (key == u"LanguageName") {
            currentLanguageName = text;
            if (languageTable)
                (*languageTable)[u"LanguageName"] = text;
        } else if (key == u"LanguageDescription") {
            if (languageTable)
                (*languageTable)[currentLanguageName] = text;
        } else if (languageTable) {
            (*languageTable)[key] = text;
            if (loadingChosenLanguage)
                chosenLanguageKeys.insert(key);
        }
    }
    root->Release();
}

int CLumivetApp::CountUntranslatedTexts() {
    ReadOtherLanguages();
    return untranslatedTexts;
}

bool CLumivetApp::TellOfUntranslatedTexts(const std::u16string& language) {
    return CountUntranslatedTexts() > 0 && languagesToldIncomplete.insert(language).second;
}

std::u16string CLumivetApp::GetLanguageText(const std::u16string& key) {
    if (!languageTable)
        return {};
    auto found = languageTable->find(key);
    if (found == languageTable->end() && otherLanguagesPending) {
        ReadOtherLanguages();
        found = languageTable->find(key);
    }
    return found == languageTable->end() ? std::u16string() : found->second;
}

void CLumivetApp::SetLanguageText(const std::u16string& key, const std::u16string& text) {
    if (languageTable && languageTable->insert_or_assign(key, text).second && otherLanguagesPending)
        textsSetSinceLoad.insert(key);
}

std::u16string CLumivetApp::FindKeyByText(const std::u16string& text) {
    ReadOtherLanguages();
    if (!languageTable)
        return {};
    for (const auto& [key, value] : *languageTable)
        if (value == text)
            return key;
    return {};
}

IXmlObject* CLumivetApp::CreateObject(const std::u16string& elementName) {
    return CreateProfileObject(elementName);
}

void CLumivetApp::OnParsed(IXmlObject* root) {
    OnLanguageElement(root);
}

// A broken or missing language file is skipped without a word.
int CLumivetApp::OnParseError(std::u16string message) {
    return 0;
}
