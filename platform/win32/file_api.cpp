// Files on the simulated machine's disk: open, read, write, seek, find-first/find-next with
// wildcards, folders, attributes (those the host cannot keep are kept beside the file), moves
// and copies, the program's module and the current, Windows and temporary folders. The shell's
// folder and path functions are in shell_path.cpp.
#include "platform/win32/file_api.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/common/utf.h"
#include "platform/common/wide_case.h"
#include "platform/win32/last_error.h"
#include "platform/win32/wide_string.h"
#include "platform/win32/windows_path.h"

namespace {

using plat::FailWith;

constexpr char kAttributeName[] = "user.tolvan.attributes";
// The attribute bits a host mode cannot express. DIRECTORY and READONLY are left out because
// AttributesOf derives them from stat, so a stored copy could disagree with the disk.
constexpr DWORD kStoredAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
// A fixed token that is only handed out and compared. GetModuleHandleW returns it and
// GetModuleFileNameW accepts it, so both must use this constant.
const HMODULE kProgramModule = reinterpret_cast<HMODULE>(uintptr_t(0x140000000));

// An open file behind a handle. It owns the descriptor, and calls hold it through a shared_ptr, so
// the descriptor closes when the last holder lets go, not in the middle of a read.
class CFileObject : public plat::CWin32Object {
public:
    CFileObject(int fd, bool canRead, bool canWrite, std::string host, bool deleteOnClose)
        : fd(fd),
          canRead(canRead),
          canWrite(canWrite),
          host(std::move(host)),
          deleteOnClose(deleteOnClose) {}
    ~CFileObject() override {
        close(fd);
        if (deleteOnClose)
            unlink(host.c_str());
    }
    int fd;
    // The access the caller asked for, kept apart from the descriptor's own mode, which can be
    // wider: a truncating open without write access uses O_RDWR, and an open that asks for neither
    // access uses O_RDONLY. ReadFile, WriteFile and SetEndOfFile test these flags.
    bool canRead;
    bool canWrite;
    std::string host;
    bool deleteOnClose;
};

// A search result taken whole by FindFirstFileW. Later changes in the folder do not show in it,
// and no host directory stays open between calls.
class CFindObject : public plat::CWin32Object {
public:
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

// Attributes kept in process memory where the disk cannot store extended attributes.
std::mutex& AttributeMutex() {
    static std::mutex mutex;
    return mutex;
}
// Keyed by host path, so an entry belongs to a name and not to a file. Hold AttributeMutex for
// every access.
std::map<std::string, DWORD>& AttributeFallback() {
    static std::map<std::string, DWORD> attributes;
    return attributes;
}

// The extended attribute wins over the process map, and counts only when it has exactly the size
// of a DWORD. False means that neither place has a value, which AttributesOf treats differently
// from a stored zero.
bool ReadStoredAttributes(const std::string& host, DWORD* value) {
    if (getxattr(host.c_str(), kAttributeName, value, sizeof(*value)) == ssize_t(sizeof(*value))) {
        return true;
    }
    std::lock_guard<std::mutex> lock(AttributeMutex());
    auto it = AttributeFallback().find(host);
    if (it == AttributeFallback().end())
        return false;
    *value = it->second;
    return true;
}

void StoreAttributes(const std::string& host, DWORD value) {
    if (setxattr(host.c_str(), kAttributeName, &value, sizeof(value), 0) == 0)
        return;
    std::lock_guard<std::mutex> lock(AttributeMutex());
    AttributeFallback()[host] = value;
}

// Clears only the process map, since an extended attribute disappears with its file. Without this
// a new file under a deleted file's name would take over the old bits.
void ForgetAttributes(const std::string& host) {
    std::lock_guard<std::mutex> lock(AttributeMutex());
    AttributeFallback().erase(host);
}

// Combines the stored bits with what stat tells. A writable file with nothing stored gives ARCHIVE
// (0x20); with a stored zero it gives NORMAL (0x80), as no bit is left; with HIDDEN stored and
// mode 0444 it gives 0x03. Folders never report READONLY here.
DWORD AttributesOf(const std::string& host, const struct stat& st) {
    DWORD stored = 0;
    bool known = ReadStoredAttributes(host, &stored);
    DWORD attributes = stored & kStoredAttributes;
    if (S_ISDIR(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (!known)
            attributes |= FILE_ATTRIBUTE_ARCHIVE;
        if (!(st.st_mode & S_IWUSR))
            attributes |= FILE_ATTRIBUTE_READONLY;
    }
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Counts 100-nanosecond units and splits them into a low and a high half. The start of 1970
// becomes 116444736000000000, that is high 0x019DB1DE and low 0xD53E8000.
FILETIME FileTimeOf(const struct timespec& ts) {
    // Seconds from 1601-01-01 to 1970-01-01.
    uint64_t t = (uint64_t(ts.tv_sec) + 11644473600ull) * 10000000ull + uint64_t(ts.tv_nsec) / 100;
    return FILETIME{DWORD(t), DWORD(t >> 32)};
}

// "/a/b" gives "/a", while "/a" and a name without a slash both give "/".
std::string ParentOf(const std::string& host) {
    size_t at = host.find_last_of('/');
    return at == std::string::npos || at == 0 ? std::string("/") : host.substr(0, at);
}

bool IsDirectory(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing entry is "file not found" when its folder exists and "path not found" otherwise.
DWORD ErrorForMissing(const std::string& host, int error) {
    // Only ENOENT needs the look at the parent folder. Other codes pass to the general mapping, so
    // callers can hand over whatever errno they got.
    if (error == ENOENT)
        return IsDirectory(ParentOf(host)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return plat::Win32ErrorFromErrno(error);
}

// Callers return at once on false without setting an error of their own, so the last error has to
// be set by then.
bool Resolve(LPCWSTR path, std::string* host, plat::WindowsPath* parsed = nullptr) {
    return plat::HostPathOf(path, host, parsed);
}

std::shared_ptr<CFileObject> FileOf(HANDLE handle) {
    auto file = plat::LookupHandleAs<CFileObject>(handle);
    if (!file)
        SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

// Copies text with the convention of the Get*Directory functions: the length when it fits with
// its terminator, else the size needed including the terminator (and nothing written).
DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
    // A size equal to the text length is too small, because the terminator needs a place. For 10
    // characters, size 10 writes nothing and returns 11; size 11 writes all and returns 10.
    if (!buffer || size <= text.size())
        return DWORD(text.size() + 1);
    memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return DWORD(text.size());
}

bool CopyFileContents(const std::string& from, const std::string& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return FailWith(ErrorForMissing(from, errno), false);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        // Saved first because close may overwrite errno.
        int error = errno;
        close(in);
        return FailWith(ErrorForMissing(to, error), false);
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero is the end of the source and a success; a negative count is a failure whose
            // errno is read after the loop.
            ok = n == 0;
            break;
        }
        // A write may take fewer bytes than offered, so the rest of the block is offered again
        // from where it stopped.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    // Taken before the two closes, which could replace the code of the failed read or write.
    int error = errno;
    close(in);
    close(out);
    if (!ok)
        return FailWith(plat::Win32ErrorFromErrno(error), false);
    return true;
}

// Moves `count` bytes with `step(at)` (a read or a write of what is left from byte `at`, as the
// system call answers) until all have moved, a step moves none (the end of a file) or one fails;
// interrupted steps are taken again. *done counts the bytes moved. Returns 0, or the failure's
// errno.
template <class Step>
int MoveAll(DWORD count, DWORD* done, Step step) {
    // A short step is no end: if 60 of 100 bytes move, the next step starts at byte 60 and asks
    // for 40. With a count of zero no step is made and the result is success.
    while (*done < count) {
        const ssize_t n = step(*done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        *done += DWORD(n);
    }
    return 0;
}

}  // namespace

// Checks by stat what the host would judge differently, turns the disposition into open flags,
// then wraps the descriptor in a handle. On success the last error is set too, since it tells the
// caller whether the file was already there.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    std::string host;
    if (!Resolve(fileName, &host))
        return INVALID_HANDLE_VALUE;
    bool wantRead = desiredAccess & (GENERIC_READ | GENERIC_ALL | 0x0001);
    bool wantWrite = desiredAccess & (GENERIC_WRITE | GENERIC_ALL | 0x0002 | 0x0004);
    struct stat st;
    bool exists = stat(host.c_str(), &st) == 0;
    // Folders are refused whatever the flags, FILE_FLAG_BACKUP_SEMANTICS included.
    if (exists && S_ISDIR(st.st_mode))
        return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    // The owner's write bit stands for READONLY. It is tested here because a privileged process
    // could open such a file for writing on the host.
    if (exists && wantWrite && !(st.st_mode & S_IWUSR)) {
        return FailWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
    }
    int flags = O_CLOEXEC | (wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (creationDisposition) {
        case CREATE_NEW:
            if (exists)
                return FailWith(ERROR_FILE_EXISTS, INVALID_HANDLE_VALUE);
            // O_EXCL makes the host refuse a file that appears between the stat above and the open
            // below, so CREATE_NEW never opens someone else's file.
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            if (!wantWrite)
                return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
            flags |= O_TRUNC;
            break;
        default:
            return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    }
    // Comes after the switch, so TRUNCATE_EXISTING without write access reports a bad parameter
    // even when the file is missing.
    if (!exists &&
        (creationDisposition == OPEN_EXISTING || creationDisposition == TRUNCATE_EXISTING)) {
        return FailWith(ErrorForMissing(host, ENOENT), INVALID_HANDLE_VALUE);
    }
    // O_TRUNC needs write access on the host even for a handle that only reads.
    if ((flags & O_TRUNC) && !wantWrite)
        flags = (flags & ~O_RDONLY) | O_RDWR;
    // The mode matters only if open creates the file. Mode 0444 does not limit the descriptor
    // being returned, so the creator of a read-only file can still fill it.
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd = open(host.c_str(), flags, mode);
    if (fd < 0)
        return FailWith(ErrorForMissing(host, errno), INVALID_HANDLE_VALUE);
    // Only a new file takes attributes from the call; opening or truncating an existing one keeps
    // what it has.
    if (!exists) {
        DWORD stored = flagsAndAttributes & kStoredAttributes;
        if (stored)
            StoreAttributes(host, stored);
    }
    auto object = std::make_shared<CFileObject>(
        fd, wantRead, wantWrite, host, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
    HANDLE handle = plat::InsertHandle(std::move(object));
    // For example, OPEN_ALWAYS on an existing file returns a valid handle with
    // ERROR_ALREADY_EXISTS, and on a new one ERROR_SUCCESS. OPEN_EXISTING reports ERROR_SUCCESS,
    // as the caller already knew.
    bool reportExisting =
        exists && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Reads from the file's current position until the request is filled or the file ends. At the end
// of the file the call succeeds with a count of 0, which is how callers recognise the end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    // Cleared before any check, so each failure below leaves a count of 0.
    if (read)
        *read = 0;
    auto f = FileOf(file);
    if (!f)
        return FALSE;
    if (overlapped)
        return FailWith(ERROR_NOT_SUPPORTED, FALSE);
    if (!f->canRead)
        return FailWith(ERROR_ACCESS_DENIED, FALSE);
    if (!buffer && toRead)
        return FailWith(ERROR_NOACCESS, FALSE);
    DWORD done = 0;
    const int error = MoveAll(toRead, &done, [&](DWORD at) {
        // The leading :: is needed because the parameter named read hides the system call.
        return ::read(f->fd, static_cast<char*>(buffer) + at, toRead - at);
    });
    if (error != 0)
        return FailWith(plat::Win32ErrorFromErrno(error), FALSE);
    if (read)
        *read = done;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
               LPOVERLAPPED overlapped) {
    if (written)
        *written = 0;
    auto f = FileOf(file);
    if (!f)
        return FALSE;
    if (overlapped)
        return FailWith(ERROR_NOT_SUPPORTED, FALSE);
    if (!f->canWrite)
        return FailWith(ERROR_ACCESS_DENIED, FALSE);
    // A null buffer is accepted when there is nothing to write.
    if (!buffer && toWrite)
        return FailWith(ERROR_NOACCESS, FALSE);
    DWORD done = 0;
    const int error = MoveAll(toWrite, &done, [&](DWORD at) {
        return ::write(f->fd, static_cast<const char*>(buffer) + at, toWrite - at);
    });
    // What went out before a failure is counted, as a short write on Windows is.
    if (written)
        *written = done;
    if (error != 0)
        return FailWith(plat::Win32ErrorFromErrno(error), FALSE);
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto f = FileOf(file);
    if (!f)
        return FALSE;
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return FailWith(plat::Win32ErrorFromErrno(errno), FALSE);
    if (size)
        size->QuadPart = st.st_size;
    return TRUE;
}

// The 32-bit form of GetFileSizeEx. A file of 5 GiB (0x140000000) gives a high part of 1 and
// returns 0x40000000; without sizeHigh the upper half is dropped.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return INVALID_FILE_SIZE;
    if (sizeHigh)
        *sizeHigh = DWORD(uint64_t(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);  // a low part of 0xFFFFFFFF is then not a failure
    return DWORD(size.QuadPart);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                      DWORD moveMethod) {
    auto f = FileOf(file);
    if (!f)
        return FALSE;
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    // Each move is turned into an absolute one, so that a target before the start can be told
    // apart and reported as ERROR_NEGATIVE_SEEK. In a file of 100 bytes, FILE_END with -30 has
    // base 100 and goes to 70. A target past the end is allowed and does not grow the file by
    // itself.
    off_t base = whence == SEEK_SET ? 0 : lseek(f->fd, 0, whence);
    if (base + distance.QuadPart < 0)
        return FailWith(ERROR_NEGATIVE_SEEK, FALSE);
    off_t pos = lseek(f->fd, base + distance.QuadPart, SEEK_SET);
    if (pos < 0)
        return FailWith(plat::Win32ErrorFromErrno(errno), FALSE);
    if (newPosition)
        newPosition->QuadPart = pos;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
    LARGE_INTEGER d;
    // With a high part, both halves go through uint32_t so that a negative low half does not
    // spread its sign over the upper bits: high -1 and low -10 join to -10. Without one, the
    // distance is an ordinary signed 32-bit number.
    d.QuadPart = distanceHigh
                     ? LONGLONG((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                     : LONGLONG(distance);
    LARGE_INTEGER pos;
    if (!SetFilePointerEx(file, d, &pos, moveMethod))
        return INVALID_SET_FILE_POINTER;
    if (distanceHigh)
        *distanceHigh = LONG(uint64_t(pos.QuadPart) >> 32);
    // A position whose low half is 0xFFFFFFFF looks like INVALID_SET_FILE_POINTER, so callers need
    // the cleared error to tell the two apart.
    SetLastError(ERROR_SUCCESS);
    return DWORD(pos.QuadPart);
}

// Makes the current position the file's length. At position 10 a file of 100 bytes is cut to 10;
// at position 200 it grows, and the added bytes read as zeros.
BOOL SetEndOfFile(HANDLE file) {
    auto f = FileOf(file);
    if (!f)
        return FALSE;
    if (!f->canWrite)
        return FailWith(ERROR_ACCESS_DENIED, FALSE);
    off_t pos = lseek(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(f->fd, pos) != 0)
        return FailWith(plat::Win32ErrorFromErrno(errno), FALSE);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto f = FileOf(file);
    if (!f)
        return FALSE;
    if (fsync(f->fd) != 0)
        return FailWith(plat::Win32ErrorFromErrno(errno), FALSE);
    return TRUE;
}

// Reads the whole folder, keeps the entries that match the pattern, sorts them and returns the
// first. The handle carries the rest for FindNextFileW and must be released with FindClose.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern || !data)
        return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    plat::WindowsPath path;
    DWORD error = ERROR_SUCCESS;
    if (!plat::ParseWindowsPath(pattern, &path, &error, true)) {
        return FailWith(error, INVALID_HANDLE_VALUE);
    }
    if (path.components.empty())
        return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    // Only the last component is matched as a pattern; the ones before it name the folder.
    // "C:\Logs\*.txt" searches the folder Logs for "*.txt".
    std::u16string spec = path.components.back();
    path.components.pop_back();
    std::string folder = plat::HostPathOf(path);
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return FailWith(ERROR_PATH_NOT_FOUND, INVALID_HANDLE_VALUE);
    auto find = std::make_shared<CFindObject>();
    auto add = [&](const std::u16string& name, const std::string& host) {
        struct stat st;
        // cFileName holds MAX_PATH characters with the terminator, so a longer name is left out
        // rather than cut, and the memcpy below relies on that. An entry that stat cannot reach,
        // such as a broken link, is left out as well.
        if (name.size() >= MAX_PATH || stat(host.c_str(), &st) != 0)
            return;
        if (!plat::MatchWildcard(spec, name))
            return;
        WIN32_FIND_DATAW entry{};
        entry.dwFileAttributes = AttributesOf(host, st);
        entry.ftCreationTime = FileTimeOf(st.st_ctim);
        entry.ftLastAccessTime = FileTimeOf(st.st_atim);
        entry.ftLastWriteTime = FileTimeOf(st.st_mtim);
        // Folders report size 0, not the size the host gives to the directory itself.
        uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
        entry.nFileSizeHigh = DWORD(size >> 32);
        entry.nFileSizeLow = DWORD(size);
        memcpy(entry.cFileName, name.c_str(), (name.size() + 1) * sizeof(char16_t));
        find->entries.push_back(entry);
    };
    // Every folder but a drive's root lists "." and ".." first, as on Windows.
    if (!path.components.empty()) {
        add(u".", folder);
        add(u"..", ParentOf(folder));
    }
    // The dot entries pass through the pattern too, so there may be fewer than two. The sort
    // starts after those that were kept, which leaves them in front.
    size_t dots = find->entries.size();
    while (dirent* e = readdir(dir)) {
        // The host lists these in every folder, a drive's root included. They were added above
        // where they belong and would otherwise appear twice.
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        add(plat::Utf8ToUtf16(e->d_name), folder + "/" + e->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting by name without regard to case makes the result
    // repeatable.
    std::sort(find->entries.begin() + dots, find->entries.end(), [](const auto& a, const auto& b) {
        return plat::CompareNoCase(a.cFileName, b.cFileName) < 0;
    });
    if (find->entries.empty())
        return FailWith(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
    *data = find->entries[0];
    // Entry 0 has just been handed out, so FindNextFileW continues with entry 1.
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return plat::InsertHandle(std::move(find));
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    auto find = plat::LookupHandleAs<CFindObject>(handle);
    if (!find || !data)
        return FailWith(ERROR_INVALID_HANDLE, FALSE);
    // The index stays at the end, so further calls keep answering ERROR_NO_MORE_FILES until the
    // search is closed.
    if (find->next >= find->entries.size())
        return FailWith(ERROR_NO_MORE_FILES, FALSE);
    *data = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The typed lookup keeps a file's handle from being removed through this function.
    if (!plat::LookupHandleAs<CFindObject>(handle))
        return FailWith(ERROR_INVALID_HANDLE, FALSE);
    plat::RemoveHandle(handle);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    std::string host;
    if (!Resolve(path, &host))
        return FALSE;
    if (mkdir(host.c_str(), 0777) != 0) {
        int error = errno;
        if (error == EEXIST)
            return FailWith(ERROR_ALREADY_EXISTS, FALSE);
        // mkdir makes only the last folder of the path, so ENOENT here means that a parent is
        // missing.
        return FailWith(error == ENOENT ? ERROR_PATH_NOT_FOUND : plat::Win32ErrorFromErrno(error),
                        FALSE);
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    std::string host;
    if (!Resolve(path, &host))
        return FALSE;
    if (rmdir(host.c_str()) != 0) {
        int error = errno;
        // The path names a file, which has to go through DeleteFileW instead.
        if (error == ENOTDIR)
            return FailWith(ERROR_DIRECTORY, FALSE);
        return FailWith(ErrorForMissing(host, error), FALSE);
    }
    ForgetAttributes(host);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    std::string host;
    if (!Resolve(path, &host))
        return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return FailWith(ErrorForMissing(host, errno), FALSE);
    // On the host, unlink depends on the folder's permissions and would delete a read-only file,
    // so the refusal has to be made here. Folders are left to RemoveDirectoryW.
    if (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))
        return FailWith(ERROR_ACCESS_DENIED, FALSE);
    if (unlink(host.c_str()) != 0)
        return FailWith(plat::Win32ErrorFromErrno(errno), FALSE);
    ForgetAttributes(host);
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    std::string host;
    if (!Resolve(path, &host))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return FailWith(ErrorForMissing(host, errno), INVALID_FILE_ATTRIBUTES);
    return AttributesOf(host, st);
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    std::string host;
    if (!Resolve(path, &host))
        return FALSE;
    struct stat st;
    if (stat(host.c_str(), &st) != 0)
        return FailWith(ErrorForMissing(host, errno), FALSE);
    // A folder keeps its host mode, so READONLY has no effect on one; its other bits are still
    // stored below.
    if (!S_ISDIR(st.st_mode)) {
        mode_t mode = st.st_mode & 07777;
        // Setting READONLY removes write permission for everyone, while clearing it gives it back
        // to the owner only: 0666 becomes 0444 and then 0644.
        mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
        if (chmod(host.c_str(), mode) != 0)
            return FailWith(plat::Win32ErrorFromErrno(errno), FALSE);
    }
    // A zero is stored too. It marks the file as known, so AttributesOf stops assuming ARCHIVE and
    // reports NORMAL for a writable file.
    StoreAttributes(host, attributes & kStoredAttributes);
    return TRUE;
}

// Renames on the host where it can, and falls back to copy and delete for a file that changes disk
// when MOVEFILE_COPY_ALLOWED is given. The target is checked first because rename replaces an
// existing file without asking.
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    std::string hostFrom, hostTo;
    if (!Resolve(from, &hostFrom) || !Resolve(to, &hostTo))
        return FALSE;
    struct stat st;
    if (stat(hostFrom.c_str(), &st) != 0)
        return FailWith(ErrorForMissing(hostFrom, errno), FALSE);
    struct stat dst;
    if (stat(hostTo.c_str(), &dst) == 0) {
        // Renaming a file to another spelling of its own name is allowed.
        bool sameFile = dst.st_ino == st.st_ino && dst.st_dev == st.st_dev;
        if (!sameFile && !(flags & MOVEFILE_REPLACE_EXISTING))
            return FailWith(ERROR_ALREADY_EXISTS, FALSE);
        // A folder is not replaced even with MOVEFILE_REPLACE_EXISTING.
        if (!sameFile && S_ISDIR(dst.st_mode))
            return FailWith(ERROR_ACCESS_DENIED, FALSE);
    }
    if (rename(hostFrom.c_str(), hostTo.c_str()) == 0) {
        ForgetAttributes(hostFrom);
        return TRUE;
    }
    int error = errno;
    if (error == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && !S_ISDIR(st.st_mode)) {
        if (!CopyFileContents(hostFrom, hostTo))
            return FALSE;
        // Reached only after a full copy, so a failed copy leaves the source in place.
        unlink(hostFrom.c_str());
        return TRUE;
    }
    // The source was found above, so ENOENT is judged by the target: its folder is missing.
    return FailWith(error == EXDEV ? ERROR_NOT_SAME_DEVICE : ErrorForMissing(hostTo, error), FALSE);
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
    // Without the replace flag, an existing target other than the file itself fails with
    // ERROR_ALREADY_EXISTS.
    return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    std::string hostFrom, hostTo;
    if (!Resolve(from, &hostFrom) || !Resolve(to, &hostTo))
        return FALSE;
    struct stat st;
    if (stat(hostFrom.c_str(), &st) != 0)
        return FailWith(ErrorForMissing(hostFrom, errno), FALSE);
    if (S_ISDIR(st.st_mode))
        return FailWith(ERROR_ACCESS_DENIED, FALSE);
    struct stat dst;
    if (stat(hostTo.c_str(), &dst) == 0) {
        if (failIfExists)
            return FailWith(ERROR_FILE_EXISTS, FALSE);
        // Allowing an existing target does not extend to a read-only one or a folder.
        if (S_ISDIR(dst.st_mode) || !(dst.st_mode & S_IWUSR))
            return FailWith(ERROR_ACCESS_DENIED, FALSE);
    }
    return CopyFileContents(hostFrom, hostTo) ? TRUE : FALSE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName)
        return kProgramModule;
    std::u16string self = plat::ModuleFileName();
    // Points into self, which must outlive the comparison below. The program is recognised by full
    // path or bare file name, without regard to case.
    std::u16string_view name = PathFindFileNameW(self.c_str());
    if (plat::EqualNoCase(moduleName, self) || plat::EqualNoCase(moduleName, name))
        return kProgramModule;
    return FailWith(ERROR_MOD_NOT_FOUND, HMODULE(nullptr));
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (module && module != kProgramModule)
        return FailWith(ERROR_MOD_NOT_FOUND, DWORD(0));
    if (!fileName || size == 0)
        return FailWith(ERROR_INSUFFICIENT_BUFFER, DWORD(0));
    std::u16string path = plat::ModuleFileName();
    // A path of 20 characters needs size 21. With size 20 the code below writes 19 characters and
    // a terminator and returns 20.
    if (path.size() < size) {
        memcpy(fileName, path.c_str(), (path.size() + 1) * sizeof(char16_t));
        SetLastError(ERROR_SUCCESS);
        return DWORD(path.size());
    }
    memcpy(fileName, path.data(), (size - 1) * sizeof(char16_t));
    fileName[size - 1] = 0;
    return FailWith(ERROR_INSUFFICIENT_BUFFER, size);
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    return CopyOut(plat::CurrentDirectory(), buffer, size);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
    std::string host;
    plat::WindowsPath parsed;
    if (!Resolve(path, &host, &parsed))
        return FALSE;
    if (!IsDirectory(host))
        return FailWith(ErrorForMissing(host, ENOENT), FALSE);
    // The parsed Windows path is what gets kept; the host path served only to check that the
    // folder exists.
    return plat::SetCurrentDirectoryPath(parsed) ? TRUE : FALSE;
}

DWORD GetFullPathNameW(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    if (!path)
        return FailWith(ERROR_INVALID_PARAMETER, DWORD(0));
    plat::WindowsPath parsed;
    DWORD error = ERROR_SUCCESS;
    if (!plat::ParseWindowsPath(path, &parsed, &error, true))
        return FailWith(error, DWORD(0));
    std::u16string full = plat::FormatWindowsPath(parsed);
    size_t len = wcslen(path);
    // Puts back a closing separator that the caller wrote, if formatting left it off. The test of
    // the last character keeps a root such as "C:\" from getting a second one.
    if (len > 0 && plat::IsPathSeparator(path[len - 1]) && full.back() != u'\\')
        full += u'\\';
    DWORD r = CopyOut(full, buffer, size);
    // CopyOut returns the plain length only when it has written the text, so filePart is never
    // pointed into an unfilled buffer. In "C:\Logs\a.txt" the last backslash is at 7, so the name
    // starts at buffer + 8; after a closing backslash there is no name and the result is null.
    if (filePart && r == full.size()) {
        size_t at = full.find_last_of(u'\\');
        *filePart = at + 1 < full.size() ? buffer + at + 1 : nullptr;
    }
    return r;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    return CopyOut(plat::kWindowsFolder, buffer, size);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    // The closing backslash belongs to the result, so a file name can be appended directly. The
    // text has 33 characters and needs a buffer of 34.
    return CopyOut(u"C:\\Users\\User\\AppData\\Local\\Temp\\", buffer, size);
}
