#include "sim/machine/client_process.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <cstring>

#include "platform/kernel/mdl.h"
#include "platform/kernel/thread.h"

namespace sim {

// One event and the thread that passes its signals on to the client's descriptor.
struct ClientProcess::Bridge {
    PKEVENT event = nullptr;  // referenced
    KEVENT stop;
    int descriptor = -1;  // the server's end: it only sends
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
        // The event is signalled already while the client has not taken the last signal: a
        // client that does not read holds one signal, and the bridge never waits for it.
        int unread = 0;
        if (ioctl(bridge->descriptor, SIOCOUTQ, &unread) == 0 && unread > 0)
            continue;
        const uint64_t one = 1;
        (void)!send(bridge->descriptor, &one, sizeof(one), MSG_DONTWAIT | MSG_NOSIGNAL);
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
    // The client's end is a descriptor of its own, not the server's: what it writes there or
    // does to its flags never reaches the bridge, whose end only sends (the client's writes are
    // refused).
    int ends[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0)
        shutdown(ends[0], SHUT_RD);
    bridge->descriptor = ends[0];
    const int client = ends[1];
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
