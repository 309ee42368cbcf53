// Music software inside the simulated machine: a user process of its own (64-bit or 32-bit) with
// the driver's ASIO interface open, sending its requests as such software does. The handles it
// passes are the process's, and the driver maps the shared buffers into it.
#pragma once

#include <string>

#include "platform/kernel/ntddk.h"

namespace sim {

class AsioProcess {
public:
    // The process, and the interface of `link` opened in it (openStatus says how that went).
    explicit AsioProcess(const std::u16string& link, bool is32Bit = false);
    // Closes the file if it is open and ends the process.
    ~AsioProcess();
    AsioProcess(const AsioProcess&) = delete;
    AsioProcess& operator=(const AsioProcess&) = delete;

    // The file closes as when the process ends with it open.
    void Close();
    // One request from the process; *returned gets the bytes the driver reported.
    NTSTATUS Request(ULONG code, const void* input, ULONG inputBytes, void* output,
                     ULONG outputBytes, ULONG* returned = nullptr);

    bool Is32Bit() const;
    PEPROCESS Process() const { return process_; }
    PFILE_OBJECT File() const { return file_; }
    NTSTATUS openStatus = STATUS_UNSUCCESSFUL;

private:
    PEPROCESS process_;
    PFILE_OBJECT file_ = nullptr;
};

}  // namespace sim
