/*
 * Runs the control panel's process from start to exit and gives the skin code free functions for
 * paths and texts. InitInstance works out the folders, reads the switches, loads settings and
 * language, gives way to an instance already running, brings up GDI+, markup and the device
 * binding, and then stays in the main dialog until it closes. ExitInstance undoes whatever part of
 * that was reached, guided by flags and null tests. The free functions at the end find the
 * application object through GetLumivetApp and have a fallback for when there is none.
 */
#include "panel/shell/lumivet_app.h"

#include <cstdlib>
#include <ctime>

#include "panel/markup/profile_control.h"
#include "panel/shell/app_settings.h"
#include "panel/skin/class_registry.h"
#include "platform/common/printf_engine.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/mfc/dialog.h"
#include "platform/win32/file_api.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"
#include "platform/win32/system_info.h"
#include "platform/win32/winreg.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_messages.h"
#include "platform/win32user/window_registry.h"

namespace {

// The GDI+ start-up token, one per process; 0 while GDI+ is not started.
ULONG_PTR g_gdiplusToken = 0;

// Set for the duration of a device-missing message so that a second one never stacks up.
bool g_deviceMissingShown = false;

// Names both the data folder and the folder under Skin, so a change moves both.
const char16_t kSkinName[] = u"Tolvan2";

}  // namespace

// Null when there is no application object or when it is of another class, as in a test program.
// The free functions below rely on that.
CLumivetApp* GetLumivetApp() {
    return dynamic_cast<CLumivetApp*>(AfxGetApp());
}

CLumivetApp::CLumivetApp(IAppSubsystems* appSubsystems)
    : subsystems(appSubsystems), skinServices(appSubsystems) {
    productName = u"Tolvan Skarrow KD240 Control Panel";
    companyName = u"Orvalu";
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Windows gives every process that registers this string the same message number, which lets a
    // second instance reach the first by broadcast.
    activateMessage = RegisterWindowMessageW(u"Pelquor_self_activated");
    SetSkinShellServices(&skinServices);
}

CLumivetApp::~CLumivetApp() {
    if (instanceMutex != nullptr)
        CloseHandle(instanceMutex);
    // The skin library holds a pointer to a member of this object, so it must be withdrawn here,
    // but only if no other object has put its own in place since.
    if (GetSkinShellServices() == &skinServices)
        SetSkinShellServices(nullptr);
}

// Must run before settings, language or skin are used. Each folder ends in a backslash, so file
// names are appended directly. appFolder comes first because GetCommonAppDataFolder returns it as
// its fallback.
void CLumivetApp::InitPaths() {
    WCHAR modulePath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, modulePath, MAX_PATH);
    const std::u16string module = modulePath;
    const size_t slash = module.find_last_of(u'\\');
    // "C:\Program Files\Tolvan\Panel.exe" gives "C:\Program Files\Tolvan\", with the backslash
    // kept.
    appFolder = slash == std::u16string::npos ? std::u16string() : module.substr(0, slash + 1);

    dataFolder = appFolder;
    dataFolderIsOwn = false;
    if (useCommonAppData != 0) {
        const std::u16string common = GetCommonAppDataFolder();
        // A fallback to the program folder must never become a folder whose files "/u" deletes.
        if (common != appFolder) {
            dataFolder = plat::FormatWide(u"%s%s\\", common.c_str(), kSkinName);
            dataFolderIsOwn = true;
        }
        SHCreateDirectoryExW(nullptr, dataFolder.c_str(), nullptr);
        SHCreateDirectoryExW(nullptr, plat::FormatWide(u"%sProfile\\", dataFolder.c_str()).c_str(),
                             nullptr);
        SHCreateDirectoryExW(
            nullptr, plat::FormatWide(u"%sEffectPlugins\\", dataFolder.c_str()).c_str(), nullptr);
    }
    skinFolder = plat::FormatWide(u"%sSkin\\", appFolder.c_str()) + kSkinName + u"\\";
    profileTemplateFolder = plat::FormatWide(u"%sprofile\\", appFolder.c_str());
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    isVistaOrLater = isWin7OrLater = 0;
    if (GetVersionExW(&version)) {
        // Version 5.2 gives 502 and sets neither flag, 6.0 gives 600 and sets only the first, and
        // 6.1 gives 601 and sets both. If the version cannot be read, both stay 0.
        const DWORD number = version.dwMajorVersion * 100 + version.dwMinorVersion;
        isVistaOrLater = number > 502;
        isWin7OrLater = number > 600;
    }
}

std::u16string CLumivetApp::GetCommonAppDataFolder() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return appFolder;
    WCHAR buffer[MAX_PATH] = {};
    DWORD type = 0;
    DWORD size = sizeof(buffer);
    std::u16string text;
    if (RegQueryValueExW(key, u"Common AppData", nullptr, &type, reinterpret_cast<LPBYTE>(buffer),
                         &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        // Registry text need not end in a zero, so the last unit is forced to one before the
        // buffer is read as a string.
        buffer[MAX_PATH - 1] = 0;
        text = buffer;
    }
    RegCloseKey(key);
    size_t percents = 0;
    for (char16_t c : text)
        percents += c == u'%';
    // An unexpanded or missing value leaves the panel without a data folder of its own.
    if (percents == 1 || text.empty())
        return appFolder;
    return text + u"\\";
}

void CLumivetApp::ParseCommandLine() {
    static const struct {
        const char16_t* text;
        int32_t flag;
    } kSwitches[] = {{u"/d", StartFlag_RunWithoutDevice},
                     {u"/h", StartFlag_Hidden},
                     {u"/u", StartFlag_DeleteData},
                     {u"/q", StartFlag_Quit},
                     {u"/i", StartFlag_FactoryDefault}};
    startFlags = 0;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr)
        return;
    for (int i = 1; i < argc; ++i) {
        // Switches must match exactly, including case, and unknown ones are ignored. They add up:
        // "/q /u" sets both the quit and the delete flag. Counting starts at 1 because the first
        // entry is the program itself.
        const std::u16string argument = argv[i];
        for (const auto& s : kSwitches)
            if (argument == s.text)
                startFlags |= s.flag;
    }
    LocalFree(reinterpret_cast<HLOCAL>(argv));
}

void CLumivetApp::DeleteDataFiles() {
    if (!dataFolderIsOwn || dataFolder.empty())
        return;
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW(plat::FormatWide(u"%s*.*", dataFolder.c_str()).c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        // Only files directly in the data folder go. Subfolders such as Profile keep their
        // contents, and the "." and ".." entries are passed over here too.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const std::u16string path = dataFolder + found.cFileName;
        // Files whose name begins with a dot stay.
        if (path.find(u"\\.", 1) != std::u16string::npos)
            continue;
        DeleteFileW(path.c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

int CLumivetApp::ShowMessageBox(CWnd* parent, const std::u16string& text,
                                const std::u16string& title, int type) {
    // Text, title and type travel to the box as entries of the language table, so each call
    // replaces those of the box before it.
    if (languageTable) {
        SetLanguageText(u"ml_Message_Text", text);
        SetLanguageText(u"ml_Message_Title", title);
        SetLanguageText(u"ml_Message_Type", plat::FormatWide(u"%d", type));
    }
    std::unique_ptr<CDialog> dialog(subsystems->CreateMarkupDialog(
        200, parent, plat::FormatWide(u"%s%s.zml", skinFolder.c_str(), u"DialogMessageBox")));
    // A box that cannot be made answers as a box closed without a choice.
    if (!dialog)
        return -1;
    return static_cast<int>(dialog->DoModal());
}

void CLumivetApp::ShowDeviceMissingMessage() {
    const std::u16string text = GetLanguageText(u"ml_Main_DeviceNotExist");
    const std::u16string title = GetLanguageText(u"ml_Main_Info");
    if (g_deviceMissingShown)
        return;
    // DoModal keeps handling messages while the box is open, so this function can be entered again
    // before it returns.
    g_deviceMissingShown = true;
    ShowMessageBox(nullptr, text, title, 16);
    g_deviceMissingShown = false;
}

// Every path returns FALSE. MFC then skips its own message loop and goes straight to ExitInstance;
// the main dialog's DoModal serves as the loop.
BOOL CLumivetApp::InitInstance() {
    InitPaths();
    ParseCommandLine();
    settings = std::make_unique<AppSettings>(*this, GetSystemDefaultLCID());

    if (!LoadLanguage(settings->GetLanguage()) && !LoadLanguage(u"en-US")) {
        // The skin is not loaded yet, so only the system's own box can say it.
        MessageBoxW(nullptr, u"Failed to find language resource!", nullptr, MB_OK);
        return FALSE;
    }

    // The mutex only marks a running instance; it is never waited on.
    instanceMutex = CreateMutexW(nullptr, FALSE, productName.c_str());
    // The error code must be read before any other system call can replace it. CreateMutexW
    // returns a valid handle even when the mutex already existed, so only this code tells the
    // second instance from the first.
    if (instanceMutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        const std::u16string title = GetLanguageText(u"ml_Main_Title");
        if (FindWindowW(nullptr, title.c_str()) != nullptr) {
            // With any switch given, the hidden bit is flipped before sending: "/h" alone goes out
            // as 0, and "/q" goes out with the hidden bit added.
            if (startFlags != 0)
                startFlags ^= StartFlag_Hidden;
            SendMessageW(HWND_BROADCAST, activateMessage, static_cast<WPARAM>(startFlags), 0);
        }
        return FALSE;
    }

    if (startFlags & StartFlag_Quit) {
        if (startFlags & StartFlag_DeleteData)
            DeleteDataFiles();
        // "/q" ends the program before GDI+ and the device are touched, unless "/i" is given too,
        // in which case the start goes on.
        if (!(startFlags & StartFlag_FactoryDefault))
            return FALSE;
    }

    // Control containment needs nothing here: the panel hosts no foreign controls.
    Gdiplus::GdiplusStartupInput input;
    if (g_gdiplusToken == 0)
        Gdiplus::GdiplusStartup(&g_gdiplusToken, &input, nullptr);

    subsystems->CreateMarkupController();
    // Early returns also end in ExitInstance, which uses this flag and driverCreated to release
    // only what was made.
    markupControllerCreated = true;

    driverCreated = subsystems->CreateDeviceBinding();
    // driverCreated is set before the initialization is tried, so a binding that was created but
    // failed to initialize is still released. With "/d" the panel goes on in no-device mode.
    if (!driverCreated || !subsystems->InitializeDeviceBinding()) {
        if (startFlags & StartFlag_RunWithoutDevice) {
            startFlags |= StartFlag_NoDeviceMode;
        } else {
            ShowDeviceMissingMessage();
            return FALSE;
        }
    }

    std::unique_ptr<CDialog> mainDialog(subsystems->CreateMainDialog());
    if (mainDialog) {
        m_pMainWnd = mainDialog.get();
        mainDialog->DoModal();
        // The dialog is destroyed when this function ends. Without the reset, MFC would find a
        // dangling main window pointer on its way out.
        m_pMainWnd = nullptr;
    }
    return FALSE;
}

int CLumivetApp::ExitInstance() {
    if (settings) {
        settings->Save();
        settings.reset();
    }
    if (markupControllerCreated) {
        subsystems->ReleaseMarkupController();
        markupControllerCreated = false;
    }
    if (CProfileControl* control = GetProfileControl())
        control->Release();
    if (driverCreated) {
        subsystems->ReleaseDeviceBinding();
        driverCreated = false;
    }
    languageTable.reset();
    // Comes after the settings are saved; the other way round, a file that Save wrote into the
    // data folder could remain.
    if (startFlags & StartFlag_DeleteData)
        DeleteDataFiles();
    ShutdownSkinLibrary();
    // GDI+ goes after the skin library, because GDI+ objects must be released before
    // GdiplusShutdown.
    if (g_gdiplusToken != 0) {
        Gdiplus::GdiplusShutdown(g_gdiplusToken);
        g_gdiplusToken = 0;
    }
    return CWinApp::ExitInstance();
}

std::u16string GetSkinFolder() {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->skinFolder : std::u16string();
}

std::u16string ResolveSkinPath(const std::u16string& path) {
    // An empty path or one with a drive letter is returned as it is; anything else is taken as
    // relative to the skin folder.
    if (path.empty() || (path.size() >= 2 && path[1] == u':'))
        return path;
    return plat::FormatWide(u"%s%s", GetSkinFolder().c_str(), path.c_str());
}

std::u16string LocalizeText(const std::u16string& text) {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr || text.compare(0, 3, u"ml_") != 0)
        return text;
    const std::u16string translated = app->GetLanguageText(text);
    // A key without a translation is shown as the key itself, so a missing text is visible and not
    // blank.
    return translated.empty() ? text : translated;
}

std::u16string TranslateText(const std::u16string& text, int toDisplay) {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr)
        return {};
    // Nonzero turns a key into its text; 0 goes the other way and looks up the key of a displayed
    // text.
    return toDisplay != 0 ? app->GetLanguageText(text) : app->FindKeyByText(text);
}

std::u16string GetCurrentLanguage() {
    CLumivetApp* app = GetLumivetApp();
    const std::u16string lang =
        app && app->settings ? app->settings->GetLanguage() : std::u16string();
    // Also covers calls made before InitInstance has created the settings or after ExitInstance
    // has dropped them.
    return lang.empty() ? u"en-US" : lang;
}

std::u16string FindLanguageKeyByText(const std::u16string& text) {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->FindKeyByText(text) : std::u16string();
}
