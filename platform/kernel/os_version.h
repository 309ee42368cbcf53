// The operating-system version the kernel reports to drivers. The simulated machine plays
// Windows 7 (6.1) unless a test chooses another version, so version-dependent driver paths can
// be run both ways.
#pragma once

#include "platform/kernel/ntdef.h"

// NTDDI version values: major << 24 | minor << 16 | service pack << 8.
#define NTDDI_WIN2K 0x05000000
#define NTDDI_WINXP 0x05010000
#define NTDDI_WS03 0x05020000
#define NTDDI_VISTA 0x06000000
#define NTDDI_WIN7 0x06010000

BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion);
// TRUE when the running system is at least `Version`.
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

namespace plat {

// Sets the version the kernel reports (an NTDDI value) and its build number.
void SetOsVersion(ULONG ntddiVersion, ULONG buildNumber);
ULONG OsVersion();

}  // namespace plat
