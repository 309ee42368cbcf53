/*
 * Keeps the numbers clients hold apart from the driver's file objects: a map under one lock leads
 * from handle to file. An open reserves a null entry, calls the driver with the lock free, then
 * fills the entry or gives it back. Requests borrow a reference under the lock and run without it;
 * a close takes its entry out first. Opens and closes are counted, so that CloseAll can empty the
 * map, close what it found and wait for the rest.
 */
#include "sim/machine/gateway.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/ks/ks_request.h"

namespace sim {

// Set from the start: a CloseAll with no change under way must pass its wait, and a notification
// event stays set until BeginChange or CloseHandle clears it.
Gateway::Gateway() {
    KeInitializeEvent(&settled_, NotificationEvent, TRUE);
}

Gateway::~Gateway() {
    CloseAll();
}

// BeginChange fills generation while refused_ is initialised. This needs generation declared ahead
// of refused_ in the class, or its own "= 0" would run later and wipe the value.
Gateway::Change::Change(Gateway& gateway)
    : gateway_(gateway), refused_(!gateway.BeginChange(&generation)) {}

// A refused change was never counted; ending it would take changing_ below zero, which wraps.
Gateway::Change::~Change() {
    if (!refused_)
        gateway_.EndChange();
}

bool Gateway::BeginChange(uint64_t* generation) {
    std::lock_guard<std::mutex> guard(lock_);
    if (closingAll_ != 0)
        return false;
    // Only the outermost change touches the event: two overlapping opens count 0, 1, 2, 1, 0,
    // clearing it at the first step and setting it at the last.
    if (changing_++ == 0)
        KeClearEvent(&settled_);
    *generation = generation_;
    return true;
}

void Gateway::EndChange() {
    std::lock_guard<std::mutex> guard(lock_);
    if (--changing_ == 0)
        KeSetEvent(&settled_, IO_NO_INCREMENT, FALSE);
}

NTSTATUS Gateway::ReserveHandle(uint64_t* handle) {
    std::lock_guard<std::mutex> guard(lock_);
    try {
        // The number is used up only once its entry exists, so a failed insertion leaves next_ and
        // the caller's handle as they were.
        files_.emplace(next_, nullptr);
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *handle = next_++;
    return STATUS_SUCCESS;
}

NTSTATUS Gateway::EndOpen(const Change& change, PFILE_OBJECT file, uint64_t* handle) {
    bool gone = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        gone = change.generation != generation_;
        // The entry is missing when CloseAll swapped it away, but still there when it was reserved
        // after the swap. With a generation of 3 at the start and 4 now, such an entry is erased,
        // not filled.
        auto reserved = files_.find(*handle);
        if (reserved != files_.end() && !gone && file != nullptr)
            reserved->second = file;
        else if (reserved != files_.end())
            files_.erase(reserved);
    }
    if (file == nullptr || gone)
        *handle = 0;
    // A file opened while everything was being closed goes too, before CloseAll returns: its
    // device is going away.
    if (file != nullptr && gone)
        plat::CloseDeviceFile(file);
    // With no file this is success even after a CloseAll; the callers then return the failure of
    // the open itself.
    return file != nullptr && gone ? STATUS_DELETE_PENDING : STATUS_SUCCESS;
}

NTSTATUS Gateway::CreateFile(const std::u16string& link, uint64_t* handle) {
    if (handle == nullptr)
        return STATUS_INVALID_PARAMETER;
    *handle = 0;
    PFILE_OBJECT file = nullptr;
    // Lives until the return, past EndOpen, so a file EndOpen has to close is closed before
    // CloseAll stops waiting.
    const Change change(*this);
    if (change.Refused())
        return STATUS_DELETE_PENDING;
    NTSTATUS status = ReserveHandle(handle);
    if (!NT_SUCCESS(status))
        return status;
    status = plat::OpenDeviceFile(link.c_str(), GENERIC_READ | GENERIC_WRITE, &file);
    const NTSTATUS listed = EndOpen(change, NT_SUCCESS(status) ? file : nullptr, handle);
    return NT_SUCCESS(status) ? listed : status;
}

// The reference is taken under the lock, so a close on another thread cannot drop the file between
// finding and using it. The caller must dereference it.
PFILE_OBJECT Gateway::Reference(uint64_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = files_.find(handle);
    if (found == files_.end() || found->second == nullptr)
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
    // A null input with a length of 16 reaches the driver as null and 0 bytes.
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
    const Change change(*this);
    if (change.Refused())
        return STATUS_DELETE_PENDING;
    PFILE_OBJECT file = Reference(filter);
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = ReserveHandle(pin);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);
        return status;
    }
    PFILE_OBJECT pinFile = nullptr;
    status = plat::KsOpenPin(file, pinId, format, formatSize, &pinFile);
    ObDereferenceObject(file);
    const NTSTATUS listed = EndOpen(change, NT_SUCCESS(status) ? pinFile : nullptr, pin);
    return NT_SUCCESS(status) ? listed : status;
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
    // Goes straight to the platform call, since this class's DeviceIoControl would hand the driver
    // a copy at another address.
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
        if (found == files_.end() || found->second == nullptr)
            return STATUS_INVALID_HANDLE;
        file = found->second;
        files_.erase(found);
        // Counted under the same lock that removed the entry: a CloseAll that no longer finds the
        // file waits for this close instead.
        if (changing_++ == 0)
            KeClearEvent(&settled_);
    }
    // Its destructor runs after CloseDeviceFile has returned, or thrown, so the count covers the
    // whole close.
    struct Ended {
        Gateway& gateway;
        ~Ended() { gateway.EndChange(); }
    } ended{*this};
    return plat::CloseDeviceFile(file);
}

void Gateway::CloseAll() {
    std::map<uint64_t, PFILE_OBJECT> files;
    {
        std::lock_guard<std::mutex> guard(lock_);
        ++generation_;
        ++closingAll_;
        // Taking the map in one step leaves the closes to run without the lock. They go from the
        // highest handle down, so a pin at 0x101 closes before its filter at 0x100.
        files.swap(files_);
    }
    // Each close waits for the requests still inside the driver on its file.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (it->second != nullptr)
            plat::CloseDeviceFile(it->second);
    // Only the changes that began before: no open begins meanwhile, and every file opened
    // before is closed here or by its own open.
    KeWaitForSingleObject(&settled_, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    // A count, not a flag: with two CloseAll calls overlapping, opens stay refused until the later
    // one ends.
    --closingAll_;
}

// Handles only reserved are left out: one open file and one open under way give 1.
size_t Gateway::OpenHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return size_t(std::count_if(files_.begin(), files_.end(),
                                [](const auto& entry) { return entry.second != nullptr; }));
}

}  // namespace sim
