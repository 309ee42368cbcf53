#include "sim/machine/client_process.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/kernel/mdl.h"
#include "platform/kernel/thread.h"

namespace sim {

// One event and the thread that passes its signals on to the client's descriptor.
struct ClientProcess::Bridge {
    PKEVENT event = nullptr;  // referenced
    KEVENT stop;
    int descriptor = -1;  // the server's end
    PETHREAD thread = nullptr;
};

ClientProcess::ClientProcess(bool is32Bit) : process_(plat::CreateUserProcess(is32Bit)) {}

ClientProcess::~ClientProcess() {
    for (auto& bridge : bridges_) {
        KeSetEvent(&bridge->stop, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(bridge->thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(bridge->thread);
        ObDereferenceObject(bridge->event);
        close(bridge->descriptor);
    }
    bridges_.clear();
    plat::TerminateProcess(process_);
    ObDereferenceObject(process_);
}

bool ClientProcess::Is32Bit() const {
    return plat::IsProcess32Bit(process_);
}

VOID ClientProcess::BridgeThread(PVOID context) {
    auto* bridge = static_cast<Bridge*>(context);
    PVOID objects[2] = {bridge->event, &bridge->stop};
    KWAIT_BLOCK blocks[2];
    while (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                    blocks) == STATUS_WAIT_0) {
        const uint64_t one = 1;
        // A client that does not read its descriptor only makes the count grow.
        [[maybe_unused]] const ssize_t written = write(bridge->descriptor, &one, sizeof(one));
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS ClientProcess::CreateEvent(uint64_t* handle, int* descriptor) {
    *handle = 0;
    *descriptor = -1;
    if (bridges_.size() >= kMaxEvents)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto bridge = std::make_unique<Bridge>();
    HANDLE h = nullptr;
    {
        plat::ScopedProcessContext in(process_);
        NTSTATUS status = ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE);
        if (!NT_SUCCESS(status))
            return status;
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(h, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                           &object, nullptr);
        if (!NT_SUCCESS(status)) {
            ZwClose(h);
            return status;
        }
        bridge->event = static_cast<PKEVENT>(object);
    }
    bridge->descriptor = eventfd(0, EFD_CLOEXEC);
    const int client = bridge->descriptor >= 0 ? fcntl(bridge->descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    KeInitializeEvent(&bridge->stop, NotificationEvent, FALSE);
    HANDLE thread = nullptr;
    if (client < 0 || !NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr,
                                                       nullptr, BridgeThread, bridge.get()))) {
        if (client >= 0)
            close(client);
        if (bridge->descriptor >= 0)
            close(bridge->descriptor);
        ObDereferenceObject(bridge->event);
        plat::ScopedProcessContext in(process_);
        ZwClose(h);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                              reinterpret_cast<PVOID*>(&bridge->thread), nullptr);
    ZwClose(thread);
    bridges_.push_back(std::move(bridge));
    *handle = reinterpret_cast<ULONG_PTR>(h);
    *descriptor = client;
    return STATUS_SUCCESS;
}

std::vector<int> ClientProcess::ShareBuffers(const std::vector<uint8_t>& addresses) const {
    const size_t width = Is32Bit() ? 4 : 8;
    std::vector<int> descriptors;
    plat::ScopedProcessContext in(process_);
    for (size_t at = 0; at + width <= addresses.size(); at += width) {
        uint64_t address = 0;
        std::memcpy(&address, addresses.data() + at, width);
        const int fd = plat::DuplicateUserMappingFile(reinterpret_cast<PVOID>(address));
        if (fd < 0) {
            for (int d : descriptors)
                close(d);
            return {};
        }
        descriptors.push_back(fd);
    }
    return descriptors;
}

}  // namespace sim
