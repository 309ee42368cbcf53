/*
 * Answers folder ids with fixed Windows paths and writes some of them to the registry's Shell
 * Folders key. InstallShellFolders takes its texts from KnownFolderPath, so both ways of asking
 * give the same folder.
 */
#include "platform/win32/shell_folders.h"

#include <string>

#include "platform/win32/file_api.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_path.h"
#include "platform/win32/winreg.h"

namespace plat {

namespace {

struct ShellFolderValue {
    // The hive the value goes to: the machine's for common folders, the user's for the others.
    HKEY root;
    const char16_t* name;
    int csidl;
};

constexpr char16_t kShellFoldersKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

LONG WriteString(HKEY key, const char16_t* name, const char16_t* text) {
    // The registry counts bytes and the size includes the terminator: the 16 characters of
    // "C:\Windows\Fonts" give 17 * 2 = 34.
    DWORD bytes = DWORD((wcslen(text) + 1) * sizeof(char16_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

}  // namespace

const char16_t* KnownFolderPath(int csidl) {
    switch (csidl) {
        case CSIDL_DESKTOP:
            return u"C:\\Users\\User\\Desktop";
        case CSIDL_PERSONAL:
            return u"C:\\Users\\User\\Documents";
        case CSIDL_FONTS:
            return u"C:\\Windows\\Fonts";
        case CSIDL_APPDATA:
            return u"C:\\Users\\User\\AppData\\Roaming";
        case CSIDL_LOCAL_APPDATA:
            return u"C:\\Users\\User\\AppData\\Local";
        case CSIDL_COMMON_APPDATA:
            return kCommonAppDataFolder;
        case CSIDL_WINDOWS:
            return kWindowsFolder;
        case CSIDL_SYSTEM:
            return u"C:\\Windows\\System32";
        case CSIDL_PROGRAM_FILES:
            return kProgramFilesFolder;
        case CSIDL_PROFILE:
            return kUserProfileFolder;
        case CSIDL_PROGRAM_FILESX86:
            return u"C:\\Program Files (x86)";
        case CSIDL_COMMON_DOCUMENTS:
            return u"C:\\Users\\Public\\Documents";
        default:
            // An id without a case gives null, so callers have to check before reading the text.
            return nullptr;
    }
}

LONG InstallShellFolders() {
    // Each id listed here needs a case in KnownFolderPath, because WriteString measures the
    // returned text without a null check.
    const ShellFolderValue values[] = {
        {HKEY_LOCAL_MACHINE, u"Common AppData", CSIDL_COMMON_APPDATA},
        {HKEY_LOCAL_MACHINE, u"Common Documents", CSIDL_COMMON_DOCUMENTS},
        {HKEY_CURRENT_USER, u"AppData", CSIDL_APPDATA},
        {HKEY_CURRENT_USER, u"Local AppData", CSIDL_LOCAL_APPDATA},
        {HKEY_CURRENT_USER, u"Personal", CSIDL_PERSONAL},
        {HKEY_CURRENT_USER, u"Desktop", CSIDL_DESKTOP},
        {HKEY_CURRENT_USER, u"Fonts", CSIDL_FONTS},
    };
    for (const auto& v : values) {
        HKEY key = nullptr;
        // Opens the key if it exists and creates it otherwise, so a second run just overwrites the
        // values. It is opened once per value because the root differs between entries.
        LONG r = RegCreateKeyExW(v.root, kShellFoldersKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, &key, nullptr);
        if (r != ERROR_SUCCESS)
            return r;
        r = WriteString(key, v.name, KnownFolderPath(v.csidl));
        // Closed before the result is checked, so a failed write does not leave the key open.
        RegCloseKey(key);
        // The first failure ends the run, and values written before it stay in the registry.
        if (r != ERROR_SUCCESS)
            return r;
    }
    return ERROR_SUCCESS;
}

}  // namespace plat
