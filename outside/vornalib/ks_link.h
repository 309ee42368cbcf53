// Kernel-streaming requests to the driver's filters through the gateway: properties of a filter,
// a pin or a node, and the driver's private property set on its wave filters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outside/gateway/gateway_client.h"
#include "platform/ks/ksmedia.h"

namespace vorna {

// {54E1B8FD-AEC0-49AB-8923-816C2E7478C5}: the wave filters' private set of effect switches.
inline constexpr GUID kDspPropertySet = {
    0x54E1B8FD, 0xAEC0, 0x49AB, {0x89, 0x23, 0x81, 0x6C, 0x2E, 0x74, 0x78, 0xC5}};
// {075E194A-0067-4B96-8E3E-B1EC22B5A25C}: the class under which the driver lists its filters for
// configuration clients.
inline constexpr GUID kEnumInterfaceClass = {
    0x075E194A, 0x0067, 0x4B96, {0x8E, 0x3E, 0xB1, 0xEC, 0x22, 0xB5, 0xA2, 0x5C}};

// Request records (the input of IOCTL_KS_PROPERTY and IOCTL_KS_ENABLE_EVENT).
std::vector<uint8_t> PropertyRequest(const GUID& set, ULONG id, ULONG flags);
std::vector<uint8_t> PinRequest(const GUID& set, ULONG id, ULONG flags, ULONG pin);
std::vector<uint8_t> NodeRequest(const GUID& set, ULONG id, ULONG flags, ULONG node);
std::vector<uint8_t> ChannelRequest(const GUID& set, ULONG id, ULONG flags, ULONG node,
                                    LONG channel);
std::vector<uint8_t> NodeEventRequest(const GUID& set, ULONG id, ULONG node);

class KsLink {
public:
    explicit KsLink(gateway::GatewayClient& client) : client_(client) {}

    std::vector<std::u16string> Interfaces(const GUID& interfaceClass);
    // 0 when it cannot be opened.
    uint64_t Open(const std::u16string& link);
    void Close(uint64_t file);

    // One property request; `value` is sent (a set's value) and receives the answer. *returned:
    // the bytes the driver reported. STATUS_UNSUCCESSFUL when the gateway is gone.
    NTSTATUS Send(uint64_t file, const std::vector<uint8_t>& request, std::vector<uint8_t>* value,
                  uint32_t* returned = nullptr);
    NTSTATUS GetUlong(uint64_t file, const std::vector<uint8_t>& request, ULONG* value);
    // A whole KSMULTIPLE_ITEM answer's items (each `itemSize` bytes).
    NTSTATUS GetList(uint64_t file, const std::vector<uint8_t>& request, size_t itemSize,
                     std::vector<uint8_t>* items, ULONG* count);
    // The driver's private set, filter level: get fills `value` (its size is the record's), set
    // sends it.
    NTSTATUS Dsp(uint64_t wave, ULONG id, bool set, std::vector<uint8_t>* value);

    gateway::GatewayClient& Client() { return client_; }

private:
    gateway::GatewayClient& client_;
};

}  // namespace vorna
