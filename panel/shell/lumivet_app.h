// The control panel's application object: folders, start switches, settings, language table,
// the single-instance rule and the fixed start-up and shutdown order. Also the process-wide
// helpers through which the rest of the panel reaches the skin folder and the language texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "panel/markup/profile_parser.h"
#include "panel/shell/shell_skin_services.h"
#include "platform/mfc/win_app.h"
#include "platform/win32/windef.h"

class AppSettings;

// Bits of CLumivetApp::startFlags.
enum StartFlags : int32_t {
    StartFlag_RunWithoutDevice = 0x01,  // "/d"
    StartFlag_Hidden = 0x02,            // "/h"
    StartFlag_DeleteData = 0x04,        // "/u"
    StartFlag_Quit = 0x08,              // "/q"
    StartFlag_FactoryDefault = 0x10,    // "/i"
    StartFlag_NoDeviceMode = 0x20,      // "/d" given and no supported device found
};

// The key-to-text table of the current language, ordered by key.
using LanguageTable = std::map<std::u16string, std::u16string>;

class CDialog;
class CWnd;
struct IEventListener;
struct IHandler;

// The parts of the panel that the application object brings up, runs and takes down but that
// live above it and are not part of this library yet: the markup controller, the page-handler
// framework with its markup dialogs, the device binding and the main dialog. Each operation goes
// once its part is built here; until then the program supplies them, and tests supply doubles.
struct IAppSubsystems {
    // The process-wide markup controller; it loads the skin's design dictionary.
    virtual void CreateMarkupController() = 0;
    virtual void ReleaseMarkupController() = 0;
    // A new markup dialog (its template, its owner and its markup file), not yet run; the caller
    // runs it modally and deletes it.
    virtual CDialog* CreateMarkupDialog(UINT templateId, CWnd* parent,
                                        const std::u16string& markupPath) = 0;
    // The process-wide device binding, created when it does not exist yet; false when it could
    // not be created.
    virtual bool CreateDeviceBinding() = 0;
    // The binding's Initialize; false when it failed.
    virtual bool InitializeDeviceBinding() = 0;
    // Releases the binding, which unloads the outside libraries.
    virtual void ReleaseDeviceBinding() = 0;
    // A new main dialog, not yet run; the caller runs it modally and deletes it.
    virtual CDialog* CreateMainDialog() = 0;
    // The listener set a page handler reports through, and its own release operation; the skin
    // library reaches handlers only through these.
    virtual IEventListener* GetHandlerListeners(IHandler* handler) = 0;
    virtual void ReleaseHandler(IHandler* handler) = 0;
    // The main dialog's tray icon shown or removed, and its window restored and shown; nothing
    // while no main dialog runs.
    virtual void ShowTrayIcon(bool show) = 0;
    virtual void RestoreMainWindow() = 0;

protected:
    ~IAppSubsystems() = default;
};

class CLumivetApp : public CWinApp, public IProfileParserListener {
public:
    // Registers the activation message and hands the skin library the shell's services. The
    // subsystems are not owned and outlive the application object.
    explicit CLumivetApp(IAppSubsystems* subsystems);
    ~CLumivetApp() override;

    // Brings the panel up and runs it; always reports failure so that ExitInstance runs.
    BOOL InitInstance() override;
    // Takes everything down in a fixed order; the result is the framework's exit code.
    int ExitInstance() override;

    void InitPaths();
    // The switches of the process's command line.
    void ParseCommandLine();
    std::u16string GetCommonAppDataFolder();
    void DeleteDataFiles();
    void ShowDeviceMissingMessage();
    int ShowMessageBox(CWnd* parent, const std::u16string& text, const std::u16string& title,
                       int type);

    // Language table.
    bool LoadLanguage(const std::u16string& lang);
    std::u16string GetLanguageText(const std::u16string& key);
    void SetLanguageText(const std::u16string& key, const std::u16string& text);
    std::u16string FindKeyByText(const std::u16string& text);
    void OnLanguageElement(IXmlObject* root);
    void ReadOtherLanguages();
    bool IsUntranslated(const std::u16string& key) const;
    // The texts that the language last loaded does not have itself (shown in English, or in
    // another language where English has none), counted when it was loaded.
    int CountUntranslatedTexts();
    // Whether the user is still to be told that the language last loaded lacks texts: true
    // once per language for the life of the application, false for a complete language.
    bool TellOfUntranslatedTexts(const std::u16string& language);

    // The language files arrive through the profile parser.
    IXmlObject* CreateObject(const std::u16string& elementName) override;
    void OnParsed(IXmlObject* root) override;
    int OnParseError(std::u16string message) override;

    std::u16string appFolder;
    std::u16string skinFolder;
    std::u16string dataFolder;
    std::u16string profileTemplateFolder;
    std::u16string companyName;
    std::u16string productName;
    int32_t startFlags = 0;
    UINT activateMessage = 0;
    std::unique_ptr<LanguageTable> languageTable;
    int32_t useCommonAppData = 1;
    bool markupControllerCreated = false;
    bool driverCreated = false;
    std::unique_ptr<AppSettings> settings;
    std::u16string currentLanguageName;
    // The keys the chosen language's own files gave at the last load.
    std::set<std::u16string> chosenLanguageKeys;
    bool loadingChosenLanguage = false;
    // The other languages' common files are still to be read into the table (see LoadLanguage),
    // and the texts the program set in the table since the load.
    bool otherLanguagesPending = false;
    std::set<std::u16string> textsSetSinceLoad;
    std::u16string nameBeforeLoad;
    int untranslatedTexts = 0;
    std::set<std::u16string> languagesToldIncomplete;
    int32_t isVistaOrLater = 0;
    int32_t isWin7OrLater = 0;

    // True only when dataFolder is the panel's own folder under the common application data
    // folder; "/u" deletes nothing anywhere else.
    bool dataFolderIsOwn = false;

    IAppSubsystems* Subsystems() const { return subsystems; }

private:
    IAppSubsystems* subsystems;
    CShellSkinServices skinServices;
    // The single-instance mutex; held for the life of the application object.
    HANDLE instanceMutex = nullptr;
};

// The framework's application object when it is the panel's, else null.
CLumivetApp* GetLumivetApp();

std::u16string GetSkinFolder();
std::u16string ResolveSkinPath(const std::u16string& path);
std::u16string LocalizeText(const std::u16string& text);
std::u16string TranslateText(const std::u16string& text, int toDisplay);
std::u16string GetCurrentLanguage();
std::u16string FindLanguageKeyByText(const std::u16string& text);
