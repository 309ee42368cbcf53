// What a program asks of the system about itself: the command line (as Windows passes it, one
// string, and split by the shell's rules), the system locale as a Windows locale id, and the
// Windows version. The simulated machine reports Windows 8 or later (6.2), the version a program
// without a compatibility manifest sees on current Windows, unless a test chooses another one, so
// that a program's paths for older systems can be run too.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/windef.h"

using LCID = DWORD;
using LANGID = WORD;

#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)
#define MAKELCID(lgid, srtid) ((DWORD)((((DWORD)((WORD)(srtid))) << 16) | ((DWORD)((WORD)(lgid)))))
#define LANGIDFROMLCID(lcid) ((WORD)(lcid))
#define SORT_DEFAULT 0x0
#define SUBLANG_DEFAULT 0x01
#define LANG_ENGLISH 0x09

// The system locale: the one set by plat::SetSystemLocale, else derived from $LC_ALL,
// $LC_MESSAGES or $LANG ("de_DE.UTF-8" gives 0x0407); English (United States) otherwise.
LCID GetSystemDefaultLCID();
LCID GetUserDefaultLCID();
LANGID GetSystemDefaultLangID();
LANGID GetUserDefaultLangID();

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001

// The size field must name one of the two records, else ERROR_INSUFFICIENT_BUFFER.
BOOL GetVersionExW(LPOSVERSIONINFOW info);

LPWSTR GetCommandLineW();
// Splits a command line with the rules of the Microsoft runtime (quotes, backslashes before
// quotes); an empty line gives the program's path. The result is one block freed by LocalFree.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* argc);
HLOCAL LocalFree(HLOCAL memory);

namespace plat {

void SetSystemLocale(LCID lcid);  // 0 returns to the environment's locale
// The version GetVersionExW reports (5.1 is Windows XP, 6.0 Vista); 0.0 returns to 6.2.
void SetWindowsVersion(DWORD major, DWORD minor, DWORD build);
// The LCID of a POSIX locale name ("pt_BR.UTF-8"); English (United States) when unknown.
LCID LcidFromLocaleName(const std::string& name);

void SetCommandLine(std::u16string_view commandLine);
// Builds the command line from separate arguments, quoting them so that CommandLineToArgvW
// gives them back.
void SetCommandLineArguments(const std::vector<std::u16string>& arguments);

}  // namespace plat
