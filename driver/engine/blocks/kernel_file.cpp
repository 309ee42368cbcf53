/*
 * Wraps a kernel file handle together with a read position of its own. Open builds the full name,
 * converts it to Unicode and opens an existing file; Seek only changes the stored position, and
 * Read passes that position to the kernel explicitly and moves it on by the bytes received.
 */
#include "driver/engine/blocks/kernel_file.h"

#include <cstring>

#include "driver/engine/core/dsp_alloc.h"
#include "platform/kernel/file.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/rtl_string.h"

namespace {

constexpr char kSystemRootPrefix[] = "\\SystemRoot\\";

}  // namespace

ULONG CKernelFile::Open(PCSTR path, ULONG underSystemRoot, ULONG read) {
    if (path == nullptr || m_handle != nullptr)
        return 0;
    const size_t prefix = underSystemRoot != 0 ? sizeof(kSystemRootPrefix) - 1 : 0;
    // At two bytes a character, the longest name let through, 32766 characters, becomes 65532
    // bytes plus 2 for the terminator, which still fits a 16-bit length.
    const size_t length = std::strlen(path);
    // A counted string holds at most 65535 bytes; longer names cannot be files anyway.
    if (prefix + length >= 0x7FFF)
        return 0;
    auto* name = static_cast<char*>(DspAlloc(prefix + length + 1));
    if (name == nullptr)
        return 0;
    std::memcpy(name, kSystemRootPrefix, prefix);
    std::memcpy(name + prefix, path, length + 1);

    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, name);
    UNICODE_STRING unicode = {};
    NTSTATUS status = RtlAnsiStringToUnicodeString(&unicode, &ansi, TRUE);
    // The conversion allocated a buffer of its own, so the narrow copy can go now, before the
    // status is checked.
    DspFree(name);
    if (!NT_SUCCESS(status))
        return 0;

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE handle = nullptr;
    // FILE_OPEN fails when the file does not exist instead of creating it.
    status = ZwCreateFile(&handle, read != 0 ? GENERIC_READ : 0, &attributes, &io, nullptr,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, FILE_OPEN,
                          FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Freed only after the open, because attributes points at this string.
    RtlFreeUnicodeString(&unicode);
    if (!NT_SUCCESS(status))
        return 0;
    m_handle = handle;
    m_position = 0;
    return 1;
}

ULONG CKernelFile::Seek(LONG offset, ULONG origin) {
    switch (origin) {
        case kBegin:
            m_position = static_cast<ULONG>(offset);
            break;
        case kCurrent:
            // Unsigned wrap-around makes negative offsets work: position 100 with offset -10 gives
            // 90.
            m_position += static_cast<ULONG>(offset);
            break;
        case kEnd: {
            FILE_STANDARD_INFORMATION info = {};
            IO_STATUS_BLOCK io = {};
            // If there is no open file or the size query fails, the end counts as 0.
            ULONG end = 0;
            if (m_handle != nullptr &&
                NT_SUCCESS(ZwQueryInformationFile(m_handle, &io, &info, sizeof(info),
                                                  FileStandardInformation))) {
                end = static_cast<ULONG>(info.EndOfFile.u.LowPart);
            }
            m_position = end + static_cast<ULONG>(offset);
            break;
        }
        default:
            break;
    }
    return m_position;
}

ULONG CKernelFile::Read(PVOID buffer, ULONG count, PULONG read) {
    if (read != nullptr)
        *read = 0;
    if (m_handle == nullptr || buffer == nullptr)
        return 0;
    IO_STATUS_BLOCK io = {};
    LARGE_INTEGER offset;
    offset.QuadPart = m_position;
    const NTSTATUS status =
        ZwReadFile(m_handle, nullptr, nullptr, nullptr, &io, buffer, count, &offset, nullptr);
    // A read that starts at or past the end of the file fails with an end-of-file status, so it
    // reports 0 bytes and leaves the position alone.
    const ULONG transferred = NT_SUCCESS(status) ? static_cast<ULONG>(io.Information) : 0;
    m_position += transferred;
    if (read != nullptr)
        *read = transferred;
    return NT_SUCCESS(status) ? 1 : 0;
}

ULONG CKernelFile::Close() {
    if (m_handle == nullptr)
        return 1;
    const NTSTATUS status = ZwClose(m_handle);
    // Cleared even when ZwClose fails, so the destructor does not close the same handle again.
    m_handle = nullptr;
    return NT_SUCCESS(status) ? 1 : 0;
}
