/*
 * Turns a Windows path text into a drive letter and a list of clean names, and from there into a
 * host path below the machine's root. Relative paths are completed from the current folder, which
 * is kept beside the program's file name in one mutex-guarded object shared by the process.
 * Mapping to the host first makes sure that the standard system folders exist, then looks up the
 * names without regard to case. The wildcard matcher stands apart and works on bare names only.
 */
#include "platform/win32/windows_path.h"

#include <filesystem>
#include <mutex>

#include "platform/common/machine_root.h"
#include "platform/common/wide_case.h"
#include "platform/win32/last_error.h"

namespace plat {

namespace {

// The mutex guards both strings. It is not recursive, and parsing a relative path calls
// CurrentDirectory, which takes it, so ParseWindowsPath must not be called while it is held.
struct ProcessPaths {
    std::mutex mutex;
    std::u16string module = u"C:\\Program Files\\Orvalu\\Tolvan Skarrow KD240\\TolvanPanel.exe";
    std::u16string current;  // empty: the program's folder
};

ProcessPaths& Paths() {
    static ProcessPaths paths;
    return paths;
}

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool IsInvalidNameChar(char16_t c, bool allowWildcards) {
    if (c < 32)
        return true;
    switch (c) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'|':
            return true;
        case u'*':
        case u'?':
            return !allowWildcards;
        default:
            return false;
    }
}

std::u16string FolderOf(const std::u16string& file) {
    size_t at = file.find_last_of(u"\\/");
    return at == std::u16string::npos ? file : file.substr(0, at);
}

// A Windows machine always has its system drive and the folders Windows itself creates; a fresh
// machine root gets them on first use, so that programs find what they may take for granted.
void EnsureSystemFolders(const std::string& root) {
    // The lock is held through the whole preparation, so a second thread waits until the folders
    // are there instead of using a half-made root. Remembering the root's text makes later calls
    // cheap and repeats the work when the root changes.
    static std::mutex mutex;
    static std::string prepared;
    std::lock_guard<std::mutex> lock(mutex);
    if (prepared == root)
        return;
    PrepareMachineRoot();
    for (const char16_t* folder :
         {kWindowsFolder, kProgramFilesFolder, kCommonAppDataFolder,
          u"C:\\Users\\Public\\Documents", u"C:\\Users\\User\\AppData\\Roaming",
          u"C:\\Users\\User\\AppData\\Local\\Temp"}) {
        // A folder that cannot be made does not throw and does not keep the others from being
        // tried.
        std::error_code ignored;
        std::u16string_view rest(folder);
        std::vector<std::u16string> parts{std::u16string(1, rest[0])};
        // Starts at 3 to skip "C:\"; the drive letter is already the first part.
        // "C:\Users\Public\Documents" becomes C, Users, Public, Documents.
        for (size_t start = 3; start < rest.size();) {
            size_t end = rest.find(u'\\', start);
            if (end == std::u16string_view::npos)
                end = rest.size();
            parts.emplace_back(rest.substr(start, end - start));
            start = end + 1;
        }
        std::filesystem::create_directories(ResolveNoCase(root, parts), ignored);
    }
    prepared = root;
}

}  // namespace

// Builds the answer in a local result and moves it to *out only at the end, so a failed parse
// leaves *out as it was. *error is written only on failure.
bool ParseWindowsPath(std::u16string_view path, WindowsPath* out, DWORD* error,
                      bool allowWildcards) {
    auto fail = [&](DWORD code) {
        *error = code;
        return false;
    };
    if (path.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    // This test must come before the one for two separators, or "\\?\C:\x" would be refused as a
    // network path. Without its four-character prefix it is parsed as "C:\x".
    if (path.size() >= 4 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]) &&
        (path[2] == u'?' || path[2] == u'.') && IsPathSeparator(path[3])) {
        path.remove_prefix(4);
    } else if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
        return fail(ERROR_BAD_NETPATH);
    }
    WindowsPath result;
    std::u16string_view rest;
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
        // "C:name" is relative to the drive's current folder; every drive's is its root here
        // unless it is the current folder's drive.
        result.drive = UpcaseChar(path[0]);
        rest = path.substr(2);
        if (rest.empty() || !IsPathSeparator(rest[0])) {
            WindowsPath cwd;
            DWORD ignored;
            if (ParseWindowsPath(CurrentDirectory(), &cwd, &ignored) && cwd.drive == result.drive) {
                result = cwd;
            }
        }
    } else {
        // Without a drive letter the current folder is the base. A leading separator keeps only
        // its drive: with "D:\a" current, "\x" gives D:\x and "x" gives D:\a\x.
        if (!ParseWindowsPath(CurrentDirectory(), &result, error))
            return false;
        if (IsPathSeparator(path[0]))
            result.components.clear();
        rest = path;
    }
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = start;
        while (end < rest.size() && !IsPathSeparator(rest[end]))
            ++end;
        std::u16string_view name = rest.substr(start, end - start);
        bool last = end >= rest.size();
        // ".." at the root is dropped: "C:\a\..\..\b" removes a, finds nothing more to remove, and
        // ends as C:\b.
        if (name == u"..") {
            if (!result.components.empty())
                result.components.pop_back();
        } else if (!name.empty() && name != u".") {
            // Windows drops trailing dots and spaces from names.
            size_t keep = name.size();
            while (keep > 0 && (name[keep - 1] == u'.' || name[keep - 1] == u' '))
                --keep;
            name = name.substr(0, keep);
            for (char16_t c : name) {
                // Wildcards pass only in the last piece, so "C:\*\a.txt" fails even with
                // allowWildcards. A trailing separator makes an empty last piece, so "C:\*.txt\"
                // fails too.
                if (IsInvalidNameChar(c, allowWildcards && last))
                    return fail(ERROR_INVALID_NAME);
            }
            // A name made only of dots and spaces, such as "...", is empty after trimming and adds
            // no component.
            if (!name.empty())
                result.components.emplace_back(name);
        }
        start = end + 1;
    }
    *out = std::move(result);
    return true;
}

std::u16string FormatWindowsPath(const WindowsPath& path) {
    std::u16string text{path.drive, u':'};
    if (path.components.empty())
        return text + u"\\";
    for (const auto& c : path.components)
        text += u"\\" + c;
    return text;
}

// The drive letter becomes the first folder below the root: C:\a\b is looked up as C, a, b.
std::string HostPathOf(const WindowsPath& path) {
    std::string root = MachineRoot();
    EnsureSystemFolders(root);
    std::vector<std::u16string> parts;
    parts.reserve(path.components.size() + 1);
    parts.push_back(std::u16string(1, path.drive));
    parts.insert(parts.end(), path.components.begin(), path.components.end());
    return ResolveNoCase(root, parts);
}

// On failure neither *host nor *parsed is touched. The host path is made before p is moved into
// *parsed, since it still needs p's components.
bool HostPathOf(LPCWSTR path, std::string* host, WindowsPath* parsed) {
    if (!path)
        return FailWith(ERROR_INVALID_PARAMETER, false);
    WindowsPath p;
    DWORD error = ERROR_SUCCESS;
    if (!ParseWindowsPath(path, &p, &error))
        return FailWith(error, false);
    *host = HostPathOf(p);
    if (parsed)
        *parsed = std::move(p);
    return true;
}

// Clearing the chosen current folder makes CurrentDirectory fall back to the new program's folder.
void SetModuleFileName(std::u16string_view windowsPath) {
    std::lock_guard<std::mutex> lock(Paths().mutex);
    Paths().module = windowsPath;
    Paths().current.clear();
}

std::u16string ModuleFileName() {
    std::lock_guard<std::mutex> lock(Paths().mutex);
    return Paths().module;
}

std::u16string CurrentDirectory() {
    std::lock_guard<std::mutex> lock(Paths().mutex);
    return Paths().current.empty() ? FolderOf(Paths().module) : Paths().current;
}

bool SetCurrentDirectoryPath(const WindowsPath& path) {
    std::lock_guard<std::mutex> lock(Paths().mutex);
    Paths().current = FormatWindowsPath(path);
    return true;
}

// Every '*' first matches nothing and is stretched by one character at each later mismatch. With
// "*ab" and "aab", a matches a, then b fails against a; the scan restarts with the star covering
// the first a, and "ab" fits.
bool MatchWildcard(std::u16string_view pattern, std::u16string_view name) {
    if (pattern == u"*.*" || pattern == u"*")
        return true;
    // The final '.' stands for "no dot in the name", so "*." matches "readme" but not
    // "readme.txt". It is removed because the name holds no dot to match it.
    if (!pattern.empty() && pattern.back() == u'.') {
        if (name.find(u'.') != std::u16string_view::npos)
            return false;
        pattern.remove_suffix(1);
    }
    // Iterative glob with one backtracking point for the last '*'.
    size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == u'?' || UpcaseChar(pattern[p]) == UpcaseChar(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            mark = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // The name is used up; only stars, which can match nothing, may be left in the pattern.
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

}  // namespace plat
