/*
 * Answers version queries from two atomics that start as Windows 7 build 7601 and change only
 * through plat::SetOsVersion.
 */
#include "platform/kernel/os_version.h"

#include <atomic>

namespace {
std::atomic<ULONG> g_version{NTDDI_WIN7};
std::atomic<ULONG> g_build{7601};
}  // namespace

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion) {
    // A single load serves both parts, so major and minor agree: 0x06010000 >> 24 gives 6, and
    // (0x06010000 >> 16) & 0xFF gives 1.
    const ULONG version = g_version.load();
    if (MajorVersion)
        *MajorVersion = version >> 24;
    if (MinorVersion)
        *MinorVersion = (version >> 16) & 0xFF;
    if (BuildNumber)
        *BuildNumber = g_build.load();
    if (CSDVersion)
        CSDVersion->Length = 0;
    return FALSE;  // a free build
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) {
    return g_version.load() >= Version ? TRUE : FALSE;
}

namespace plat {

void SetOsVersion(ULONG ntddiVersion, ULONG buildNumber) {
    g_version = ntddiVersion;
    g_build = buildNumber;
}

ULONG OsVersion() {
    return g_version.load();
}

}  // namespace plat
