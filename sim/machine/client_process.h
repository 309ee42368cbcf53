// A gateway connection that is a client process of its own, as music software is to an ASIO
// driver: the connection's files, handles and the buffers the driver maps are that process's. The
// driver signals the process's events; each event the client makes here is paired with a
// descriptor the client waits on, which becomes readable when the driver signals the event: each
// read takes one signal, 8 bytes holding a count of 1 (signals that come while the client has not
// read the last one are that one, as an event is signalled once however often it is set). The
// descriptor is the client's own end of a channel whose other end only the server holds: nothing
// the client does to it can make signalling wait. One thread of the server passes on the signals
// of all the process's events: a client's events do not cost the machine a thread each.
// The buffers the driver maps into the process are handed to the client as descriptors of their
// memory, which both processes map: each descriptor holds that one buffer's pages and nothing
// else.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/ntddk.h"

namespace sim {

class ClientProcess {
public:
    // Events one client may make.
    static constexpr size_t kMaxEvents = 8;

    explicit ClientProcess(bool is32Bit);
    // Ends the events' thread and the process (its handles close).
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    PEPROCESS Process() const { return process_; }
    bool Is32Bit() const;

    // A new event of the process: its handle in the process and the client's descriptor (the
    // caller passes it on and closes it).
    NTSTATUS CreateEvent(uint64_t* handle, int* descriptor);
    // Descriptors of the memory of the buffers whose addresses (in the process) the driver
    // answered a buffer request with: 4 or 8 bytes each, by the process's width. Empty when one
    // of them is not a buffer mapped into the process. Runs in the process's context.
    std::vector<int> ShareBuffers(const std::vector<uint8_t>& addresses) const;

private:
    struct Bridge;
    static VOID BridgeThread(PVOID context);
    void PassSignals();

    PEPROCESS process_;
    // The bridges are only added while the thread runs; it takes them anew at each wake.
    std::mutex lock_;
    std::vector<std::unique_ptr<Bridge>> bridges_;
    bool stopping_ = false;
    KEVENT wake_;                // a bridge added, or the thread is to end
    PETHREAD thread_ = nullptr;  // started with the first event
};

}  // namespace sim
