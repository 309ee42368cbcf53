// The control panel's application object: folders, start switches, settings, language table,
// the single-instance rule and the fixed start-up and shutdown order. Also the process-wide
// helpers through which the rest of the panel reaches the skin folder and the language texts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "panel/markup/profile_parser.h"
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

// What the application object asks of the window layer and of the subsystems that start after
// it (markup controller, device binding, main dialog, skinned dialogs, graphics). The program
// supplies the real ones; tests supply doubles.
struct IAppHost {
    // The system's default locale (a Windows LCID), for the first choice of language.
    virtual DWORD GetSystemDefaultLocale() = 0;
    // A plain system message box with an OK button (the skin is not loaded yet).
    virtual void ShowPlainMessage(const std::u16string& text) = 0;
    // A modal markup dialog (dialog resource 200) owned by parent; returns its result.
    virtual int RunMarkupDialog(HWND parent, const std::u16string& markupPath) = 0;
    virtual void StartGraphics() = 0;
    virtual void ShutdownGraphics() = 0;
    virtual void CreateMarkupController() = 0;
    virtual void ReleaseMarkupController() = 0;
    // Creates the process-wide device binding when missing and initialises it; false on failure.
    virtual bool StartDeviceBinding() = 0;
    virtual void ReleaseDeviceBinding() = 0;
    // Creates, runs modally and destroys the main dialog.
    virtual void RunMainDialog() = 0;
    virtual void ShutdownSkinLibrary() = 0;
    virtual ~IAppHost() = default;
};

class CLumivetApp : public IProfileParserListener {
public:
    explicit CLumivetApp(IAppHost* host);
    virtual ~CLumivetApp();
    CLumivetApp(const CLumivetApp&) = delete;
    CLumivetApp& operator=(const CLumivetApp&) = delete;

    // Brings the panel up and runs it; always reports failure so that ExitInstance runs.
    bool InitInstance(int argc, const char16_t* const* argv);
    // Takes everything down in a fixed order; the result is the exit code.
    int ExitInstance();

    void InitPaths();
    void ParseCommandLine(int argc, const char16_t* const* argv);
    std::u16string GetCommonAppDataFolder();
    void DeleteDataFiles();
    void ShowDeviceMissingMessage();
    int ShowMessageBox(HWND parent, const std::u16string& text, const std::u16string& title, int type);

    // Language table.
    bool LoadLanguage(const std::u16string& lang);
    std::u16string GetLanguageText(const std::u16string& key) const;
    void SetLanguageText(const std::u16string& key, const std::u16string& text);
    std::u16string FindKeyByText(const std::u16string& text) const;
    void OnLanguageElement(IXmlObject* root);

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
    int32_t isVistaOrLater = 0;
    int32_t isWin7OrLater = 0;

    // True only when dataFolder is the panel's own folder under the common application data
    // folder; "/u" deletes nothing anywhere else.
    bool dataFolderIsOwn = false;

private:
    IAppHost* host;
    // The single-instance mutex; held for the life of the application object.
    HANDLE instanceMutex = nullptr;
    bool graphicsStarted = false;
};

// The application object of this process (the one most recently constructed), or null.
CLumivetApp* GetLumivetApp();

std::u16string GetSkinFolder();
std::u16string ResolveSkinPath(const std::u16string& path);
std::u16string LocalizeText(const std::u16string& text);
std::u16string TranslateText(const std::u16string& text, int toDisplay);
std::u16string GetCurrentLanguage();
std::u16string FindLanguageKeyByText(const std::u16string& text);
