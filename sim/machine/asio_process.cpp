/*
 * Creates a user process, opens one device file in its context and re-enters that context for each
 * later request and for the close.
 */
#include "sim/machine/asio_process.h"

#include "platform/kernel/io.h"
#include "platform/kernel/object.h"

namespace sim {

AsioProcess::AsioProcess(const std::u16string& link, bool is32Bit)
    : process_(plat::CreateUserProcess(is32Bit)) {
    plat::ScopedProcessContext in(process_);
    openStatus = plat::OpenDeviceFile(link.c_str(), GENERIC_READ | GENERIC_WRITE, &file_);
}

AsioProcess::~AsioProcess() {
    // The close runs in the process's context, so it has to come before the process is terminated
    // and its reference dropped.
    Close();
    plat::TerminateProcess(process_);
    ObDereferenceObject(process_);
}

void AsioProcess::Close() {
    if (!file_)
        return;
    plat::ScopedProcessContext in(process_);
    plat::CloseDeviceFile(file_);
    // A later Close, such as the destructor's after an explicit one, then returns at once.
    file_ = nullptr;
}

NTSTATUS AsioProcess::Request(ULONG code, const void* input, ULONG inputBytes, void* output,
                              ULONG outputBytes, ULONG* returned) {
    plat::ScopedProcessContext in(process_);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = plat::DeviceIoControlFile(file_, code, const_cast<void*>(input),
                                                      inputBytes, output, outputBytes, &io);
    if (returned)
        *returned = ULONG(io.Information);
    return status;
}

bool AsioProcess::Is32Bit() const {
    return plat::IsProcess32Bit(process_);
}

}  // namespace sim
