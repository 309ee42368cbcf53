#include "sim/machine/gateway.h"

#include <vector>

#include "platform/ks/ks_request.h"

namespace sim {

Gateway::~Gateway() {
    CloseAll();
}

NTSTATUS Gateway::CreateFile(const std::u16string& link, uint64_t* handle) {
    if (handle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *handle = 0;
    PFILE_OBJECT file = nullptr;
    const NTSTATUS status = plat::OpenDeviceFile(link.c_str(), GENERIC_READ | GENERIC_WRITE, &file);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> guard(lock_);
    *handle = next_++;
    files_[*handle] = file;
    return status;
}

PFILE_OBJECT Gateway::Reference(uint64_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = files_.find(handle);
    if (found == files_.end())
        return nullptr;
    ObReferenceObject(found->second);
    return found->second;
}

NTSTATUS Gateway::DeviceIoControl(uint64_t handle, ULONG code, const void* input, ULONG inputBytes,
                                  void* output, ULONG outputBytes, ULONG* returned) {
    if (returned)
        *returned = 0;
    PFILE_OBJECT file = Reference(handle);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    // The client's input stays the client's: the driver sees a copy.
    std::vector<uint8_t> copy;
    if (input && inputBytes)
        copy.assign(static_cast<const uint8_t*>(input),
                    static_cast<const uint8_t*>(input) + inputBytes);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        plat::DeviceIoControlFile(file, code, copy.empty() ? nullptr : copy.data(),
                                  ULONG(copy.size()), output, outputBytes, &io);
    ObDereferenceObject(file);
    if (returned)
        *returned = ULONG(io.Information);
    return status;
}

NTSTATUS Gateway::OpenPin(uint64_t filter, ULONG pinId, const void* format, ULONG formatSize,
                          uint64_t* pin) {
    if (pin == nullptr)
        return STATUS_INVALID_PARAMETER;
    *pin = 0;
    PFILE_OBJECT file = Reference(filter);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    PFILE_OBJECT pinFile = nullptr;
    const NTSTATUS status = plat::KsOpenPin(file, pinId, format, formatSize, &pinFile);
    ObDereferenceObject(file);
    if (!NT_SUCCESS(status))
        return status;
    std::lock_guard<std::mutex> guard(lock_);
    *pin = next_++;
    files_[*pin] = pinFile;
    return status;
}

NTSTATUS Gateway::AttachPinClient(uint64_t pin, plat::IPinDataClient* client) {
    PFILE_OBJECT file = Reference(pin);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    const NTSTATUS status = plat::PcAttachPinClient(file, client);
    ObDereferenceObject(file);
    return status;
}

NTSTATUS Gateway::DisableEvent(uint64_t handle, PKSEVENTDATA eventData) {
    PFILE_OBJECT file = Reference(handle);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = plat::DeviceIoControlFile(file, IOCTL_KS_DISABLE_EVENT, eventData,
                                                      sizeof(*eventData), nullptr, 0, &io);
    ObDereferenceObject(file);
    return status;
}

NTSTATUS Gateway::CloseHandle(uint64_t handle) {
    PFILE_OBJECT file = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = files_.find(handle);
        if (found == files_.end())
            return STATUS_INVALID_HANDLE;
        file = found->second;
        files_.erase(found);
    }
    return plat::CloseDeviceFile(file);
}

void Gateway::CloseAll() {
    std::map<uint64_t, PFILE_OBJECT> files;
    {
        std::lock_guard<std::mutex> guard(lock_);
        files.swap(files_);
    }
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        plat::CloseDeviceFile(it->second);
}

size_t Gateway::OpenHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.size();
}

}  // namespace sim
