// The driver's endpoints as the configuration library finds them: every wave filter the driver
// lists under its enumeration interface is one endpoint. What kind of endpoint it is (speaker,
// headphones, microphone ...) is what the driver registered: the wave filter's bridge pin is
// connected to a pin of the device's topology filter, and the path through the topology from
// there ends at the terminal's pin, whose category names the kind. The volume, mute and tone
// nodes on that path are the endpoint's controls.
//
// The panel addresses a headset's playback as its speaker: the volume page, the effect pages and
// the tray popup all read and write the speaker endpoint. A headset whose only output is its
// headphones therefore lists that output as the speaker (its display name still says
// headphones, as the system shows it); the headphones number is kept for a headphone output
// beside a speaker output of the same device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outside/vornalib/ks_link.h"
#include "outside/vornalib/vorna_lib.h"

namespace vorna {

// The panel's endpoint numbering.
enum EndpointTypeNumber : uint32_t {
    kTypeSpeaker = 1,
    kTypeMicrophone = 2,
    kTypeLineIn = 3,
    kTypeSpdif = 4,
    kTypeAuxIn = 5,
    kTypeHeadphones = 7,
    kTypeHdmi = 9,
};

struct Endpoint {
    DeviceIdentity identity{};
    std::u16string waveLink;  // the wave filter's symbolic link under the enumeration class
    std::u16string topologyLink;
    std::u16string deviceId;  // the device's instance path
    std::u16string displayName;
    uint64_t wave = 0;  // open handles, the topology's shared by the device's endpoints
    uint64_t topology = 0;
    ULONG streamPin = 0;             // the wave filter's pin an application streams through
    std::vector<ULONG> volumeNodes;  // on the endpoint's path, nearest the stream first
    std::vector<ULONG> muteNodes;
    std::vector<ULONG> toneNodes;
};

// The kind of a terminal by its pin category; 0 for a category the panel has no number for.
uint32_t EndpointTypeOfCategory(const GUID& category);
// "USB\VID_3C77&PID_0240&MI_00\6&2e7a0c1&0&0000" of
// "\\?\USB#VID_3C77&PID_0240&MI_00#6&...#{class}\ref".
std::u16string DeviceIdOfLink(const std::u16string& link);

// Renumbers, device by device, the first headphone output of a device without a speaker output
// as the speaker (above).
void NumberMainOutputs(std::vector<Endpoint>* endpoints);

// Lists the endpoints (render first, then capture); their handles stay open until CloseAll.
std::vector<Endpoint> DiscoverEndpoints(KsLink& ks);
void CloseEndpoints(KsLink& ks, std::vector<Endpoint>* endpoints);

}  // namespace vorna
