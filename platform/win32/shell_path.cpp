// The shell's folder and path functions: the known folders (created on request), folders
// made with their missing parents, and the path helpers that take a path apart and put it
// together in the caller's buffer, without touching the disk.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/file_api.h"
#include "platform/win32/last_error.h"
#include "platform/win32/shell_folders.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_path.h"

using plat::FailWith;
using plat::IsPathSeparator;

// The folder is looked up without the create flag, made if the flag asks for it, and then copied
// out. No buffer length is passed in, so path must have room for the folder and its terminator.
// The token and flags arguments do not affect the result.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path) {
    if (!path)
        return E_INVALIDARG;
    // Emptied before anything can fail, so a caller that ignores the result reads an empty string,
    // not stale text.
    path[0] = 0;
    const char16_t* folder = plat::KnownFolderPath(csidl & ~CSIDL_FLAG_CREATE);
    if (!folder)
        return E_INVALIDARG;
    if (csidl & CSIDL_FLAG_CREATE) {
        int r = SHCreateDirectoryExW(owner, folder, nullptr);
        // A folder that is already there is the usual case and counts as success.
        if (r != ERROR_SUCCESS && r != ERROR_ALREADY_EXISTS)
            return HRESULT_FROM_WIN32(r);
    }
    memcpy(path, folder, (wcslen(folder) + 1) * sizeof(char16_t));
    return S_OK;
}

BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create) {
    return SUCCEEDED(
        SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path));
}

// Walks from the drive down and makes each missing folder on the way. The returned code is also
// left as the last error. Folders made before a failure stay in place.
int SHCreateDirectoryExW(HWND owner, LPCWSTR path, const SECURITY_ATTRIBUTES* security) {
    if (!path || PathIsRelativeW(path))
        return FailWith(ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME);
    plat::WindowsPath parsed;
    DWORD error = ERROR_SUCCESS;
    if (!plat::ParseWindowsPath(path, &parsed, &error))
        return FailWith(error, int(error));
    plat::WindowsPath partial;
    partial.drive = parsed.drive;
    std::string host = plat::HostPathOf(partial);
    // The result is ignored because the folder normally exists. If it could not be made, the mkdir
    // of the first component fails and reports it. A bare root has no components and so ends as
    // ERROR_ALREADY_EXISTS.
    mkdir(host.c_str(), 0777);  // the drive's folder
    bool created = false;
    for (const auto& name : parsed.components) {
        partial.components.push_back(name);
        host = plat::HostPathOf(partial);
        struct stat st;
        if (stat(host.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                // Comparing addresses finds the last component even when names repeat, as in
                // "C:\a\a"; this needs the loop to go by reference. A file in the place of the
                // last folder gives ERROR_FILE_EXISTS, one further up gives ERROR_PATH_NOT_FOUND.
                DWORD code =
                    &name == &parsed.components.back() ? ERROR_FILE_EXISTS : ERROR_PATH_NOT_FOUND;
                return FailWith(code, int(code));
            }
            continue;
        }
        if (mkdir(host.c_str(), 0777) != 0) {
            DWORD code = plat::Win32ErrorFromErrno(errno);
            return FailWith(code, int(code));
        }
        created = true;
    }
    if (!created)
        return FailWith(ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS);
    SetLastError(ERROR_SUCCESS);
    return ERROR_SUCCESS;
}

BOOL PathFileExistsW(LPCWSTR path) {
    if (!path)
        return FALSE;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

BOOL PathIsDirectoryW(LPCWSTR path) {
    if (!path)
        return FALSE;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return FALSE;
    // Success is the attribute bit, not TRUE, so callers must test for nonzero.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FILE_ATTRIBUTE_DIRECTORY : FALSE;
}

// Only the first two characters decide: "\a" and "C:a" both count as not relative, while a null or
// empty path is relative. SHCreateDirectoryExW and PathCombineW depend on this answer.
BOOL PathIsRelativeW(LPCWSTR path) {
    if (!path || !*path)
        return TRUE;
    if (IsPathSeparator(path[0]))
        return FALSE;
    return path[1] == u':' ? FALSE : TRUE;
}

LPWSTR PathFindFileNameW(LPCWSTR path) {
    if (!path)
        return nullptr;
    LPCWSTR name = path;
    for (LPCWSTR p = path; *p; ++p) {
        // A separator starts a new name only when more text follows it, so "C:\dir\" yields "dir\"
        // and not an empty string.
        if ((IsPathSeparator(*p) || *p == u':') && p[1] && !IsPathSeparator(p[1]))
            name = p + 1;
    }
    return const_cast<LPWSTR>(name);
}

LPWSTR PathFindExtensionW(LPCWSTR path) {
    if (!path)
        return nullptr;
    LPCWSTR dot = nullptr;
    LPCWSTR p = path;
    for (; *p; ++p) {
        // A dot before a separator or a blank belongs to no extension: "a.b\c" has none, and
        // "x.tar.gz" has ".gz".
        if (IsPathSeparator(*p) || *p == u' ') {
            dot = nullptr;
        } else if (*p == u'.') {
            dot = p;
        }
    }
    // Without an extension the result points at the terminator, so callers can read it as an empty
    // string.
    return const_cast<LPWSTR>(dot ? dot : p);
}

BOOL PathRemoveFileSpecW(LPWSTR path) {
    if (!path || !*path)
        return FALSE;
    size_t len = wcslen(path);
    size_t sep = std::u16string::npos;
    for (size_t i = 0; i < len; ++i) {
        if (IsPathSeparator(path[i]))
            sep = i;
    }
    bool drive = len >= 2 && path[1] == u':';
    // The number of characters to keep. "C:\a\b" has its last separator at 4 and becomes "C:\a";
    // "C:\a" has it at 2 and keeps 3, giving "C:\"; "C:a" becomes "C:" and "a" becomes empty.
    size_t cut;
    if (sep == std::u16string::npos) {
        cut = drive ? 2 : 0;
    } else if (sep == 0 || (drive && sep == 2)) {
        cut = sep + 1;  // a root keeps its backslash
    } else {
        cut = sep;
    }
    // Nothing lies beyond the cut, as with "C:\", so the path is left alone.
    if (cut >= len)
        return FALSE;
    path[cut] = 0;
    return TRUE;
}

LPWSTR PathAddBackslashW(LPWSTR path) {
    if (!path)
        return nullptr;
    size_t len = wcslen(path);
    if (len && path[len - 1] == u'\\')
        return path + len;
    // The buffer is taken to hold MAX_PATH characters, and both the backslash and the terminator
    // must fit.
    if (len + 1 >= MAX_PATH)
        return nullptr;
    path[len] = u'\\';
    path[len + 1] = 0;
    return path + len + 1;
}

LPWSTR PathRemoveBackslashW(LPWSTR path) {
    if (!path)
        return nullptr;
    size_t len = wcslen(path);
    if (!len)
        return path;
    // The backslash of "\" or "C:\" is part of the root, and removing it would change the meaning
    // of the path.
    bool root = len == 1 || (len == 3 && path[1] == u':');
    if (path[len - 1] == u'\\' && !root) {
        path[len - 1] = 0;
        return path + len - 1;
    }
    return path + len - 1;
}

BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
    if (!path || !more)
        return FALSE;
    // Leading separators are dropped so that "\b" is appended below "C:\a" and does not double the
    // backslash.
    while (IsPathSeparator(*more))
        ++more;
    std::u16string joined = path;
    if (!joined.empty() && joined.back() != u'\\' && *more)
        joined += u'\\';
    joined += more;
    // The join is built aside, so path is unchanged when the result does not fit.
    if (joined.size() >= MAX_PATH)
        return FALSE;
    memcpy(path, joined.c_str(), (joined.size() + 1) * sizeof(char16_t));
    return TRUE;
}

LPWSTR PathCombineW(LPWSTR dest, LPCWSTR dir, LPCWSTR file) {
    if (!dest || (!dir && !file))
        return nullptr;
    std::u16string text;
    if (file && *file && !PathIsRelativeW(file)) {
        text = file;
        // A file that starts at the root takes its drive from dir: "C:\a" with "\b" gives "C:\b".
        if (IsPathSeparator(file[0]) && dir && dir[0] && dir[1] == u':')
            text = std::u16string(dir, 2) + text;
    } else {
        text = dir ? dir : u"";
        if (file && *file) {
            if (!text.empty() && text.back() != u'\\')
                text += u'\\';
            text += file;
        }
    }
    // Canonicalise "." and ".." without touching the disk.
    std::u16string prefix;
    size_t start = 0;
    // The drive is set apart so that ".." cannot remove it.
    if (text.size() >= 2 && text[1] == u':') {
        prefix = text.substr(0, 2);
        start = 2;
    }
    bool rooted = start < text.size() && IsPathSeparator(text[start]);
    std::vector<std::u16string> parts;
    // When the text ends in a separator, i reaches text.size() and yields one last empty part,
    // which is dropped like those between doubled separators.
    for (size_t i = start; i <= text.size();) {
        size_t end = i;
        while (end < text.size() && !IsPathSeparator(text[end]))
            ++end;
        std::u16string part = text.substr(i, end - i);
        if (part == u"..") {
            // A ".." above the top is dropped: "C:\a\..\..\b" gives "C:\b".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        i = end + 1;
    }
    std::u16string out = prefix + (rooted ? u"\\" : u"");
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? u"\\" : u"") + parts[i];
    // A trailing separator survives the split, but a root that already ends in one gets no second.
    if (!text.empty() && IsPathSeparator(text.back()) && !out.empty() && out.back() != u'\\')
        out += u'\\';
    if (out.size() >= MAX_PATH)
        return nullptr;
    // All input was copied into text first, so dest may be the same buffer as dir.
    memcpy(dest, out.c_str(), (out.size() + 1) * sizeof(char16_t));
    return dest;
}
