// Windows paths on the simulated machine's disk. Paths stay Windows paths in the panel's code
// ("C:\ProgramData\Tolvan2\setting.ini", either separator, relative to the current folder or to
// the current drive's root); here they are normalised and mapped onto the machine's root, one
// folder per drive letter, matching existing names without regard to case. ".." never climbs
// above a drive's root, so no path reaches outside the machine's root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/windef.h"

namespace plat {

struct WindowsPath {
    char16_t drive = u'C';                   // upper-case drive letter
    std::vector<std::u16string> components;  // below the drive's root
};

// Normalises a path: separators, ".", "..", trailing dots and spaces of names. Fails with
// ERROR_INVALID_NAME for characters Windows does not allow in names (wildcards are allowed in
// the last component when allowWildcards is set), ERROR_BAD_NETPATH for UNC paths and
// ERROR_PATH_NOT_FOUND for an empty path. Device paths ("\\?\C:\...") are accepted.
bool ParseWindowsPath(std::u16string_view path, WindowsPath* out, DWORD* error,
                      bool allowWildcards = false);

// "C:\a\b" (just "C:\" for the root).
std::u16string FormatWindowsPath(const WindowsPath& path);

// The host path of a normalised path under MachineRoot().
std::string HostPathOf(const WindowsPath& path);
// Parses and maps in one step; false (and SetLastError) for a path that cannot be mapped.
bool HostPathOf(LPCWSTR path, std::string* host, WindowsPath* parsed = nullptr);

// The program file of this process as the panel sees it (GetModuleFileNameW); tests and the
// machine may install another. The current folder starts as the program's folder.
void SetModuleFileName(std::u16string_view windowsPath);
std::u16string ModuleFileName();
std::u16string CurrentDirectory();
bool SetCurrentDirectoryPath(const WindowsPath& path);

inline bool IsPathSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// Whether a name matches a pattern of '*' and '?' the way FindFirstFile matches: without regard
// to case, "*.*" matches every name, and a pattern ending in '.' matches names without one.
bool MatchWildcard(std::u16string_view pattern, std::u16string_view name);

// The known folders of the simulated machine, as Windows paths without a trailing backslash.
inline constexpr char16_t kWindowsFolder[] = u"C:\\Windows";
inline constexpr char16_t kProgramFilesFolder[] = u"C:\\Program Files";
inline constexpr char16_t kCommonAppDataFolder[] = u"C:\\ProgramData";
inline constexpr char16_t kUserProfileFolder[] = u"C:\\Users\\User";

}  // namespace plat
