// An ASIO client's side of the driver, in a process of its own: it reaches the driver of
// `tolvan-sim --serve` through the gateway's socket as a client process of the width it names
// (64-bit or 32-bit), opens the ASIO interface and sends its requests. The events it hands to the
// driver are the process's own; each is also a descriptor the client can wait on, which becomes
// readable when the driver signals the event. The shared buffers the driver maps into the process
// arrive as memory the client maps as well: the client reads and writes them in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contract/asio_requests.h"
#include "outside/gateway/gateway_client.h"

namespace asioclient {

class AsioDevice {
public:
    AsioDevice() = default;
    ~AsioDevice();
    AsioDevice(const AsioDevice&) = delete;
    AsioDevice& operator=(const AsioDevice&) = delete;

    // Connects, takes the process's width and opens the first ASIO interface. False with the
    // reason in *error.
    bool Open(const std::string& socketPath, bool is32Bit, std::string* error);
    void Close();

    // One request: its status; *output gets the answer's bytes (output.size() on entry is the
    // answer's room), *returned the bytes the driver reported. A gone server gives
    // STATUS_DEVICE_NOT_CONNECTED.
    NTSTATUS Request(ULONG code, const std::vector<uint8_t>& input, std::vector<uint8_t>* output,
                     ULONG* returned = nullptr);
    NTSTATUS Set(ULONG code, ULONG value);
    // A 32-bit answer, or null with the status in *status.
    std::optional<ULONG> Get(ULONG code, NTSTATUS* status = nullptr);

    // A new event of the process: the handle to pass to the driver and a descriptor that is
    // readable after the driver signals it (each read takes 8 bytes: a count of 1). -1 on failure.
    int CreateEvent(uint64_t* handle);
    // The handle as the process passes it (4 or 8 bytes).
    std::vector<uint8_t> HandleBytes(uint64_t handle) const;
    NTSTATUS WithHandle(ULONG code, uint64_t handle);

    // The interface's endpoints and channels, or null with the status in *status.
    std::optional<asio::ChannelCounts> ChannelCounts(NTSTATUS* status = nullptr);
    // Every output, then every input channel of the counts, as a buffer request names them.
    static std::vector<asio::BufferRequestEntry> EveryChannel(const asio::ChannelCounts& counts);

    // Shared buffers for the channels given; *buffers gets each ASIO endpoint's header in this
    // process (in the driver's endpoint order). They stay mapped until DisposeBuffers or Close.
    NTSTATUS CreateBuffers(uint32_t frames, const std::vector<asio::BufferRequestEntry>& channels,
                           uint32_t endpoints, std::vector<asio::SharedBufferHeader*>* buffers);
    NTSTATUS DisposeBuffers();
    // The descriptor of the memory of the i-th buffer (in the order CreateBuffers gave them), kept
    // open while the buffer is mapped; -1 when there is none.
    int BufferDescriptor(size_t i) const;

    bool Is32Bit() const { return is32Bit_; }

private:
    void Unmap();

    gateway::GatewayClient client_;
    uint64_t file_ = 0;
    bool is32Bit_ = false;
    struct Mapping {
        void* address;
        size_t length;
        int descriptor;
    };
    std::vector<Mapping> mappings_;
    std::vector<int> events_;
};

}  // namespace asioclient
