// The shell's known folders of the simulated machine, and their registry record: programs of
// the Windows XP era read "Common AppData" and its kin from the "Shell Folders" keys rather than
// asking the shell, so the machine writes them there when it is set up.
#pragma once

#include "platform/win32/windef.h"

namespace plat {

// The Windows path of a CSIDL folder (without CSIDL_FLAG_CREATE), without a trailing
// backslash; null for a folder this machine does not have.
const char16_t* KnownFolderPath(int csidl);

// Writes the "Shell Folders" values of the local machine and of the current user. Needs the
// registry's administrator rights; returns the first Win32 error, or ERROR_SUCCESS.
LONG InstallShellFolders();

}  // namespace plat
