// A file read by the engine at PASSIVE_LEVEL: opened by name (optionally under \SystemRoot),
// read sequentially from a position the caller can move, closed on every way out.
#pragma once

#include "platform/kernel/ntdef.h"

class CKernelFile {
public:
    enum Origin : ULONG { kBegin = 0, kCurrent = 1, kEnd = 2 };

    CKernelFile() = default;
    CKernelFile(const CKernelFile&) = delete;
    CKernelFile& operator=(const CKernelFile&) = delete;
    ~CKernelFile() { Close(); }

    // underSystemRoot prefixes "\SystemRoot\"; the file is opened for shared reading, ignoring
    // case, synchronously. 1 on success, 0 on failure (a file already open stays open).
    ULONG Open(PCSTR path, ULONG underSystemRoot, ULONG read);
    // Moves the position; the end is the file's size (low 32 bits). Returns the new position.
    ULONG Seek(LONG offset, ULONG origin);
    // Reads count bytes at the position; *read gets the bytes transferred, which also advance
    // the position. 1 when the read succeeded (a short read near the end included), else 0.
    ULONG Read(PVOID buffer, ULONG count, PULONG read);
    // 1 when there was nothing to close or the close succeeded.
    ULONG Close();

    ULONG GetPosition() const { return m_position; }
    bool IsOpen() const { return m_handle != nullptr; }

private:
    HANDLE m_handle = nullptr;
    ULONG m_position = 0;
};
