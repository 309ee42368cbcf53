/*
 * Turns the Windows version into a small class number and uses it to choose which sound tool to
 * start through the shell. Version 6.x gives class 7 or 9, which selects the newer recorder and
 * mixer; the other classes select the older programs. Each launcher returns the shell's result,
 * where a value above 32 means the program started.
 */
#include "panel/skin/skin_utilities.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/system_info.h"

namespace {
constexpr INT kShowNormal = 1;  // SW_SHOWNORMAL
}  // namespace

int GetOsVersionClassOf(const OSVERSIONINFOW& info) {
    constexpr DWORD kWin32Windows = 1;  // the 9x family
    if (info.dwPlatformId == kWin32Windows) {
        if (info.dwMajorVersion != 4)
            return 20;
        switch (info.dwMinorVersion) {
            case 0:
                return 0;
            case 10:
                // The service pack text has a leading blank, so its letter is at index 1: " A"
                // gives 2 and an empty text gives 1.
                return info.szCSDVersion[1] == u'A' ? 2 : 1;
            case 90:
                return 3;
            default:
                return 20;
        }
    }
    if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        if (info.dwMajorVersion <= 4)
            return 4;
        if (info.dwMajorVersion == 5)
            return info.dwMinorVersion == 0 ? 5 : 6;
        if (info.dwMajorVersion == 6)
            return info.dwMinorVersion == 1 ? 9 : 7;
        return 20;
    }
    return 20;
}

int GetOsVersionClass() {
    OSVERSIONINFOW info = {};
    // GetVersionExW needs the structure's size filled in before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(&info))
        return 20;
    return GetOsVersionClassOf(info);
}

namespace {

bool IsVistaFamily() {
    int code = GetOsVersionClass();
    return code == 7 || code == 9;
}

HINSTANCE Start(const char16_t* program, const char16_t* parameters) {
    return ShellExecuteW(nullptr, nullptr, program, parameters, nullptr, kShowNormal);
}

}  // namespace

HINSTANCE LaunchSoundControlPanel() {
    return Start(u"control.exe", u"mmsys.cpl");
}

HINSTANCE LaunchSoundRecorder() {
    return Start(IsVistaFamily() ? u"SoundRecorder.exe" : u"sndrec32.exe", nullptr);
}

HINSTANCE LaunchVolumeMixer() {
    return Start(IsVistaFamily() ? u"sndvol.exe" : u"sndvol32.exe", nullptr);
}

HINSTANCE LaunchMediaPlayer() {
    HINSTANCE result = Start(u"wmplayer.exe", nullptr);
    // Results up to 32 are error codes, so the older player is tried only after a failure.
    if (reinterpret_cast<INT_PTR>(result) <= 32)
        result = Start(u"mplayer2.exe", nullptr);
    return result;
}
