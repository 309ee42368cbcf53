/*
 * Passes the signals of a client process's kernel events on to sockets, and turns buffer addresses
 * in that process into descriptors of their memory. CreateEvent starts the single bridge thread on
 * first use, adds a bridge under lock_ and sets wake_ so that PassSignals rebuilds its wait list.
 * The destructor waits for that thread to end before it frees the bridges and ends the process.
 */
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

// One event and the client's descriptor its signals are passed on to.
struct ClientProcess::Bridge {
    PKEVENT event = nullptr;  // referenced
    int descriptor = -1;      // the server's end: it only sends
};

ClientProcess::ClientProcess(bool is32Bit) : process_(plat::CreateUserProcess(is32Bit)) {
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
}

ClientProcess::~ClientProcess() {
    if (thread_) {
        {
            // The flag is set before the wake, so the thread finds it on its next pass. The thread
            // must have ended before the bridges go, since PassSignals uses them outside the lock.
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
    }
    for (auto& bridge : bridges_) {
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
    static_cast<ClientProcess*>(context)->PassSignals();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void ClientProcess::PassSignals() {
    static_assert(kMaxEvents + 1 <= MAXIMUM_WAIT_OBJECTS);
    // Waiting on more than THREAD_WAIT_OBJECTS objects needs wait blocks supplied by the caller.
    KWAIT_BLOCK blocks[kMaxEvents + 1];
    for (;;) {
        PVOID objects[kMaxEvents + 1] = {&wake_};
        Bridge* bridges[kMaxEvents] = {};
        ULONG count = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_)
                return;
            for (auto& bridge : bridges_) {
                // The plain pointer stays good after the lock is released: a growing vector moves
                // the owners, not the bridges, and these are destroyed only once this thread has
                // ended.
                bridges[count] = bridge.get();
                objects[++count] = bridge->event;
            }
        }
        const NTSTATUS status = KeWaitForMultipleObjects(count + 1, objects, WaitAny, Executive,
                                                         KernelMode, FALSE, nullptr, blocks);
        const ULONG index = ULONG(status - STATUS_WAIT_0);
        // Index 0 means wake_ was set, so the list is rebuilt; a value above count belongs to no
        // event. With two bridges, index 2 is the second one, bridges[1], because wake_ takes slot
        // 0 of objects.
        if (index == 0 || index > count)
            continue;
        // The event is signalled already while the client has not taken the last signal: a
        // client that does not read holds one signal, and the thread never waits for it.
        Bridge& fired = *bridges[index - 1];
        int unread = 0;
        if (ioctl(fired.descriptor, SIOCOUTQ, &unread) == 0 && unread > 0)
            continue;
        // If the client has closed its end, the send fails without raising SIGPIPE; the result is
        // dropped and the thread goes on.
        const uint64_t one = 1;
        (void)!send(fired.descriptor, &one, sizeof(one), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

NTSTATUS ClientProcess::CreateEvent(uint64_t* handle, int* descriptor) {
    *handle = 0;
    *descriptor = -1;
    // Keeps the fixed arrays in PassSignals large enough.
    if (bridges_.size() >= kMaxEvents)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (thread_ == nullptr) {
        HANDLE thread = nullptr;
        if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                             BridgeThread, this)))
            return STATUS_INSUFFICIENT_RESOURCES;
        // The object reference outlasts the handle closed below; the destructor waits on it and
        // then drops it.
        ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                  reinterpret_cast<PVOID*>(&thread_), nullptr);
        ZwClose(thread);
    }
    auto bridge = std::make_unique<Bridge>();
    HANDLE h = nullptr;
    {
        plat::ScopedProcessContext in(process_);
        NTSTATUS status = ZwCreateEvent(&h, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE);
        if (!NT_SUCCESS(status))
            return status;
        PVOID object = nullptr;
        // This reference keeps the event alive for the bridge even after its handle is closed.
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
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        ObDereferenceObject(bridge->event);
        // The handle is in the process's table, so closing it needs that context again.
        plat::ScopedProcessContext in(process_);
        ZwClose(h);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    shutdown(ends[0], SHUT_RD);
    bridge->descriptor = ends[0];
    {
        std::lock_guard<std::mutex> guard(lock_);
        bridges_.push_back(std::move(bridge));
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);  // the thread waits on the new event too
    *handle = reinterpret_cast<ULONG_PTR>(h);
    *descriptor = ends[1];
    return STATUS_SUCCESS;
}

std::vector<int> ClientProcess::ShareBuffers(const std::vector<uint8_t>& addresses) const {
    const size_t width = Is32Bit() ? 4 : 8;
    std::vector<int> descriptors;
    plat::ScopedProcessContext in(process_);
    for (size_t at = 0; at + width <= addresses.size(); at += width) {
        uint64_t address = 0;
        // A 32-bit address fills the low four bytes of the zeroed value on a little-endian host.
        std::memcpy(&address, addresses.data() + at, width);
        const int fd = plat::DuplicateUserMappingFile(reinterpret_cast<PVOID>(address));
        if (fd < 0) {
            // All or nothing: one address that cannot be duplicated closes the descriptors
            // gathered so far.
            for (int d : descriptors)
                close(d);
            return {};
        }
        descriptors.push_back(fd);
    }
    return descriptors;
}

}  // namespace sim
