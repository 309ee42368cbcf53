/*
 * Serves kernel-style file calls on `\SystemRoot` names from read-only host file descriptors. An
 * open parses the name into components, resolves them to a host path ignoring case, opens that
 * path, checks what was opened, and only then wraps the descriptor in an object reached through a
 * handle. Reads and queries turn the handle back into that object, hold a reference while they
 * work and drop it before returning. The file position is the one piece of per-file state that
 * changes after the open, and it has its own lock. The descriptor is closed when the object is
 * deleted.
 */
#include "platform/kernel/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/common/wide_case.h"
#include "platform/kernel/pool.h"

namespace {

// The body of a file object. ZwCreateFile sets fd and synchronous before any handle exists and
// nothing changes them later, so they are read without a lock; position is read and written under
// positionLock.
struct DiskFile {
    int fd = -1;
    bool synchronous = false;
    std::mutex positionLock;
    LONGLONG position = 0;
    ~DiskFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Ends a body that ZwCreateFile built with placement new: the destructor closes the descriptor,
// while the storage was not allocated here and is not freed here.
VOID DeleteDiskFile(PVOID body) {
    static_cast<DiskFile*>(body)->~DiskFile();
}

// Any bit outside this set makes an open fail. Asking for FILE_READ_DATA | FILE_WRITE_DATA (0x3)
// leaves 0x2 after masking, so the whole request is refused rather than trimmed to reading.
constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | FILE_READ_EA | FILE_READ_ATTRIBUTES |
                                    FILE_EXECUTE | READ_CONTROL | SYNCHRONIZE | GENERIC_READ |
                                    GENERIC_EXECUTE;

// Judges one character of a component. The backslash is not listed because the parser has already
// split the name at it; '/' must be refused because the host would take it as a separator and see
// two components in one.
bool IsValidNameChar(char16_t c) {
    if (c < 0x20)
        return false;
    switch (c) {
        case u'/':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
            return false;
        default:
            return true;
    }
}

// Splits "\SystemRoot\a\b" into {a, b}. Fails with the status for the caller.
NTSTATUS ParseSystemRootName(PCUNICODE_STRING name, std::vector<std::u16string>* components) {
    // Length counts bytes, so an odd value cannot be a whole number of UTF-16 units.
    if (!name || !name->Buffer || name->Length == 0 || name->Length % 2 != 0)
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string_view path(name->Buffer, name->Length / sizeof(WCHAR));
    constexpr std::u16string_view kRoot = u"\\SystemRoot";
    if (path.size() < kRoot.size() || !plat::EqualNoCase(path.substr(0, kRoot.size()), kRoot))
        return STATUS_OBJECT_PATH_NOT_FOUND;
    std::u16string_view rest = path.substr(kRoot.size());
    // The bare root names the folder itself. With a trailing backslash it gets past this test, and
    // the empty component after it is refused as an invalid name.
    if (rest.empty())
        return STATUS_FILE_IS_A_DIRECTORY;
    if (rest[0] != u'\\')
        return STATUS_OBJECT_PATH_NOT_FOUND;  // "\SystemRootX"
    rest.remove_prefix(1);
    components->clear();
    // Each turn takes the text up to the next backslash; without one, substr takes all that is
    // left and the loop ends. `\SystemRoot\a\` yields "a" and then an empty component, which
    // fails. On failure the list may already hold the earlier components, so callers must use it
    // only on success.
    while (true) {
        const size_t end = rest.find(u'\\');
        const std::u16string_view component = rest.substr(0, end);
        if (component.empty() || component == u"." || component == u"..")
            return STATUS_OBJECT_NAME_INVALID;
        for (char16_t c : component)
            if (!IsValidNameChar(c))
                return STATUS_OBJECT_NAME_INVALID;
        // The converted text is dropped; only the verdict matters, so a name that cannot be turned
        // into a host name is refused here.
        bool valid = true;
        plat::Utf16ToUtf8(component, &valid);
        if (!valid)
            return STATUS_OBJECT_NAME_INVALID;
        components->emplace_back(component);
        if (end == std::u16string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return STATUS_SUCCESS;
}

// ENOENT alone does not tell whether the file or a folder above it is missing, so the caller says
// whether the parent folder exists.
NTSTATUS StatusFromErrno(int error, bool parentExists) {
    switch (error) {
        case ENOENT:
            return parentExists ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND;
        case ENOTDIR:
            return STATUS_OBJECT_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return STATUS_ACCESS_DENIED;
        case EISDIR:
            return STATUS_FILE_IS_A_DIRECTORY;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return STATUS_INSUFFICIENT_RESOURCES;
        case ENAMETOOLONG:
            return STATUS_OBJECT_NAME_INVALID;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host file is inside the host folder of \SystemRoot once symbolic links are followed.
bool LiesUnder(int fd, const std::string& folder) {
    // The kernel reports the descriptor's target with links resolved, so the folder must be
    // resolved as well or the prefixes would not match. realpath allocates the result, hence the
    // free below.
    char* resolvedFolder = ::realpath(folder.c_str(), nullptr);
    if (!resolvedFolder)
        return false;
    // The closing slash keeps a sibling such as "Windows2" from passing as something inside
    // "Windows".
    const std::string base = std::string(resolvedFolder) + "/";
    std::free(resolvedFolder);
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(link, target.data(), PATH_MAX);
    if (n <= 0)
        return false;
    return std::string(target.data(), size_t(n)).compare(0, base.size(), base) == 0;
}

// On success the caller owns a reference and must drop it with ObDereferenceObject.
NTSTATUS ReferenceDiskFile(HANDLE handle, ACCESS_MASK access, DiskFile** file) {
    PVOID object = nullptr;
    const NTSTATUS status = ObReferenceObjectByHandle(handle, access, plat::DiskFileObjectType(),
                                                      KernelMode, &object, nullptr);
    *file = static_cast<DiskFile*>(object);
    return status;
}

}  // namespace

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                      ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
    if (!FileHandle || !ObjectAttributes || !IoStatusBlock)
        return STATUS_INVALID_PARAMETER;
    *FileHandle = nullptr;
    // Every outcome past the null checks goes through here, so the status block agrees with the
    // returned status.
    auto finish = [&](NTSTATUS status, ULONG_PTR information) {
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = information;
        return status;
    };
    // Judged before the name is parsed, so these requests get the same answer whether or not the
    // file exists. FILE_OPEN_IF is refused too, even for an existing file.
    if ((DesiredAccess & ~kReadRights) != 0 || (CreateOptions & FILE_DELETE_ON_CLOSE) ||
        CreateDisposition != FILE_OPEN)
        return finish(STATUS_ACCESS_DENIED, 0);
    if ((CreateOptions & FILE_DIRECTORY_FILE) || EaBuffer || EaLength ||
        ObjectAttributes->RootDirectory)
        return finish(STATUS_NOT_SUPPORTED, 0);

    std::vector<std::u16string> components;
    NTSTATUS status = ParseSystemRootName(ObjectAttributes->ObjectName, &components);
    if (!NT_SUCCESS(status))
        return finish(status, 0);

    const std::string root = plat::SystemRootHostPath();
    const std::string path = plat::ResolveNoCase(root, components);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // Saved first because the stat call in IsDirectory can overwrite errno.
        const int error = errno;
        const std::string parent = path.substr(0, path.rfind('/'));
        status = StatusFromErrno(error, IsDirectory(parent));
        const bool missing =
            status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_OBJECT_PATH_NOT_FOUND;
        return finish(status, missing ? FILE_DOES_NOT_EXIST : 0);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        ::close(fd);
        return finish(directory ? STATUS_FILE_IS_A_DIRECTORY : STATUS_ACCESS_DENIED, 0);
    }
    if (!LiesUnder(fd, root)) {
        ::close(fd);
        return finish(STATUS_ACCESS_DENIED, 0);
    }

    PVOID body = nullptr;
    status = plat::CreateObject(plat::DiskFileObjectType(), sizeof(DiskFile), nullptr, &body);
    if (!NT_SUCCESS(status)) {
        ::close(fd);
        return finish(status, 0);
    }
    // From here the object owns the descriptor, so no later path may close it directly; the
    // failure paths above still had to.
    auto* file = new (body) DiskFile;
    file->fd = fd;
    file->synchronous =
        (CreateOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
    status = plat::InsertHandle(file, DesiredAccess ? DesiredAccess : FILE_GENERIC_READ,
                                ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE, FileHandle);
    // Drops the reference held since creation, whether or not a handle was made. With a handle,
    // the handle keeps the object alive.
    ObDereferenceObject(file);
    return finish(status, NT_SUCCESS(status) ? FILE_OPENED : 0);
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                    POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                    ULONG ShareAccess, ULONG OpenOptions) {
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0,
                        ShareAccess, FILE_OPEN, OpenOptions, nullptr, 0);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                    PLARGE_INTEGER ByteOffset, PULONG Key) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwReadFile");
    if (!IoStatusBlock || (!Buffer && Length))
        return STATUS_INVALID_PARAMETER;
    DiskFile* file = nullptr;
    NTSTATUS status = ReferenceDiskFile(FileHandle, FILE_READ_DATA, &file);
    if (!NT_SUCCESS(status))
        return status;

    // The marker is given as LowPart FILE_USE_FILE_POINTER_POSITION with HighPart -1.
    const bool atPosition =
        !ByteOffset ||
        (ByteOffset->u.LowPart == FILE_USE_FILE_POINTER_POSITION && ByteOffset->u.HighPart == -1);
    std::unique_lock positionGuard(file->positionLock, std::defer_lock);
    LONGLONG offset = 0;
    if (atPosition && !file->synchronous) {
        status = STATUS_INVALID_PARAMETER;  // an asynchronous handle has no current position
    } else if (atPosition) {
        positionGuard.lock();
        offset = file->position;
    } else if (ByteOffset->QuadPart < 0) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        offset = ByteOffset->QuadPart;
        // An explicit offset on a synchronous handle also takes the lock, because the read moves
        // the position afterwards.
        if (file->synchronous)
            positionGuard.lock();
    }
    // pread may return less than asked, so it is repeated until the buffer is full or the end is
    // reached. With a 10-byte file, offset 8 and Length 4, the first call gives 2 bytes and the
    // next 0, and the read succeeds with 2.
    ULONG done = 0;
    while (NT_SUCCESS(status) && done < Length) {
        const ssize_t n =
            ::pread(file->fd, static_cast<char*>(Buffer) + done, Length - done, offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            status = STATUS_UNSUCCESSFUL;
        if (n <= 0)
            break;
        done += ULONG(n);
    }
    // A zero-length read succeeds at any valid offset, even past the end.
    if (NT_SUCCESS(status) && done == 0 && Length > 0)
        status = STATUS_END_OF_FILE;
    // A read of 50 bytes at 100 leaves the position at 150; a failed read or one at the end of the
    // file leaves it alone.
    if (positionGuard.owns_lock() && NT_SUCCESS(status))
        file->position = offset + done;
    // Must come before the dereference, which may delete the object and the mutex inside it.
    if (positionGuard.owns_lock())
        positionGuard.unlock();
    ObDereferenceObject(file);
    // A refused offset leaves the status block untouched, unlike the other results from here on.
    if (status == STATUS_INVALID_PARAMETER)
        return status;
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = done;
    return status;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
    plat::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
    if (!IoStatusBlock || !FileInformation)
        return STATUS_INVALID_PARAMETER;
    if (FileInformationClass != FileStandardInformation &&
        FileInformationClass != FilePositionInformation)
        return STATUS_INVALID_INFO_CLASS;
    DiskFile* file = nullptr;
    NTSTATUS status = ReferenceDiskFile(FileHandle, 0, &file);
    if (!NT_SUCCESS(status))
        return status;
    ULONG written = 0;
    if (FileInformationClass == FileStandardInformation) {
        struct stat st;
        if (Length < sizeof(FILE_STANDARD_INFORMATION)) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else if (::fstat(file->fd, &st) != 0) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            FILE_STANDARD_INFORMATION info{};
            info.EndOfFile.QuadPart = st.st_size;
            // Rounds up to a multiple of 4096: 5000 bytes give 8192, 4096 stay 4096 and 0 stays 0.
            info.AllocationSize.QuadPart = (LONGLONG(st.st_size) + 4095) & ~LONGLONG(4095);
            info.NumberOfLinks = ULONG(st.st_nlink);
            info.DeletePending = FALSE;
            info.Directory = FALSE;
            std::memcpy(FileInformation, &info, sizeof(info));
            written = sizeof(info);
        }
    } else if (Length < sizeof(FILE_POSITION_INFORMATION)) {
        status = STATUS_INFO_LENGTH_MISMATCH;
    } else {
        FILE_POSITION_INFORMATION info{};
        {
            std::lock_guard guard(file->positionLock);
            info.CurrentByteOffset.QuadPart = file->position;
        }
        // Built in a local and copied as bytes, so the caller's buffer needs no particular
        // alignment.
        std::memcpy(FileInformation, &info, sizeof(info));
        written = sizeof(info);
    }
    ObDereferenceObject(file);
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = written;
    return status;
}

namespace plat {

POBJECT_TYPE DiskFileObjectType() {
    // Made on the first call; concurrent first callers wait for it and all get the same type.
    static POBJECT_TYPE type = CreateObjectType(u"File", PoolTag("DskF"), DeleteDiskFile);
    return type;
}

std::string SystemRootHostPath() {
    return ResolveNoCase(MachineRoot(), {u"C", u"Windows"});
}

}  // namespace plat
