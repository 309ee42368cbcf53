// Kernel-streaming requests to the driver's filters: properties of a filter, a pin or a node, and
// the driver's private property set on its wave filters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contract/device_interface_classes.h"
#include "contract/private_property_set.h"
#include "outside/gateway/gateway_client.h"
#include "platform/ks/ks_request_records.h"
#include "platform/ks/ksmedia.h"

namespace vorna {

// An audio node property's range: its channels and the bounds of the first (16.16 dB for the
// level properties).
struct NodeRange {
    ULONG channels = 0;
    LONG floor = 0, top = 0, step = 0;
    bool operator==(const NodeRange&) const = default;
};

// Kernel-streaming requests to the driver's filters. The requests themselves travel by a
// transport: the gateway's socket for the library, the machine's own gateway for the audio stack
// of the simulated machine, which finds endpoints the same way.
class KsLink {
public:
    virtual ~KsLink() = default;

    virtual std::vector<std::u16string> Interfaces(const GUID& interfaceClass) = 0;
    // 0 when it cannot be opened.
    virtual uint64_t Open(const std::u16string& link) = 0;
    virtual void Close(uint64_t file) = 0;
    // One property request; `value` is sent (a set's value) and receives the answer. *returned:
    // the bytes the driver reported. STATUS_UNSUCCESSFUL when the driver cannot be reached.
    virtual NTSTATUS Send(uint64_t file, const std::vector<uint8_t>& request,
                          std::vector<uint8_t>* value, uint32_t* returned = nullptr) = 0;

    NTSTATUS GetUlong(uint64_t file, const std::vector<uint8_t>& request, ULONG* value);
    // A whole KSMULTIPLE_ITEM answer's items (each `itemSize` bytes).
    NTSTATUS GetList(uint64_t file, const std::vector<uint8_t>& request, size_t itemSize,
                     std::vector<uint8_t>* items, ULONG* count);
    // The driver's private set, filter level: get fills `value` (its size is the record's), set
    // sends it.
    NTSTATUS Dsp(uint64_t wave, ULONG id, bool set, std::vector<uint8_t>* value);
    // An audio property of a topology node: its range (the answer to a basic-support request,
    // STATUS_UNSUCCESSFUL when it is short or names more than eight channels), and one channel's
    // value.
    NTSTATUS QueryNodeRange(uint64_t topology, ULONG node, ULONG property, NodeRange* range);
    NTSTATUS GetNodeChannel(uint64_t topology, ULONG node, ULONG property, LONG channel,
                            LONG* value);
    NTSTATUS SetNodeChannel(uint64_t topology, ULONG node, ULONG property, LONG channel,
                            LONG value);
};

// The requests over the gateway's socket.
class GatewayKsLink : public KsLink {
public:
    explicit GatewayKsLink(gateway::GatewayClient& client) : client_(client) {}

    std::vector<std::u16string> Interfaces(const GUID& interfaceClass) override;
    uint64_t Open(const std::u16string& link) override;
    void Close(uint64_t file) override;
    NTSTATUS Send(uint64_t file, const std::vector<uint8_t>& request, std::vector<uint8_t>* value,
                  uint32_t* returned = nullptr) override;

private:
    gateway::GatewayClient& client_;
};

}  // namespace vorna
