// Kernel-streaming request records as byte blocks (the input buffer of IOCTL_KS_PROPERTY and
// IOCTL_KS_ENABLE_EVENT). Header-only, so that a client process builds its requests without
// linking the kernel layer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ks/ksmedia.h"

namespace plat {

template <class T>
std::vector<uint8_t> KsRequestBytes(const T& record) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

inline std::vector<uint8_t> KsPropertyRequest(const GUID& set, ULONG id, ULONG flags) {
    KSPROPERTY property{};
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return KsRequestBytes(property);
}

inline std::vector<uint8_t> KsPinPropertyRequest(const GUID& set, ULONG id, ULONG flags,
                                                 ULONG pinId) {
    KSP_PIN request{};
    request.Property.Set = set;
    request.Property.Id = id;
    request.Property.Flags = flags;
    request.PinId = pinId;
    return KsRequestBytes(request);
}

// A node property: KSPROPERTY_TYPE_TOPOLOGY is added to the flags.
inline std::vector<uint8_t> KsNodePropertyRequest(const GUID& set, ULONG id, ULONG flags,
                                                  ULONG nodeId) {
    KSNODEPROPERTY request{};
    request.Property.Set = set;
    request.Property.Id = id;
    request.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeId = nodeId;
    return KsRequestBytes(request);
}

inline std::vector<uint8_t> KsChannelPropertyRequest(const GUID& set, ULONG id, ULONG flags,
                                                     ULONG nodeId, LONG channel) {
    KSNODEPROPERTY_AUDIO_CHANNEL request{};
    request.NodeProperty.Property.Set = set;
    request.NodeProperty.Property.Id = id;
    request.NodeProperty.Property.Flags = flags | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeProperty.NodeId = nodeId;
    request.Channel = channel;
    return KsRequestBytes(request);
}

// An event request; a node event when nodeId is not KSFILTER_NODE.
inline std::vector<uint8_t> KsEventRequest(const GUID& set, ULONG id, ULONG flags,
                                           ULONG nodeId = KSFILTER_NODE) {
    if (nodeId == KSFILTER_NODE) {
        KSEVENT event{};
        event.Set = set;
        event.Id = id;
        event.Flags = flags;
        return KsRequestBytes(event);
    }
    KSE_NODE event{};
    event.Event.Set = set;
    event.Event.Id = id;
    event.Event.Flags = flags | KSEVENT_TYPE_TOPOLOGY;
    event.NodeId = nodeId;
    return KsRequestBytes(event);
}

}  // namespace plat
