#include "outside/vornalib/endpoint_list.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace vorna {
namespace {

struct Topology {
    uint64_t file = 0;
    std::vector<GUID> nodeTypes;
    std::vector<KSTOPOLOGY_CONNECTION> connections;
    std::vector<GUID> pinCategories;
};

template <class T>
std::vector<T> ListOf(KsLink& ks, uint64_t file, const GUID& set, ULONG id) {
    std::vector<uint8_t> bytes;
    ULONG count = 0;
    std::vector<T> items;
    if (!NT_SUCCESS(ks.GetList(file, plat::KsPropertyRequest(set, id, KSPROPERTY_TYPE_GET),
                               sizeof(T), &bytes, &count)))
        return items;
    items.resize(count);
    std::memcpy(items.data(), bytes.data(), count * sizeof(T));
    return items;
}

ULONG PinValue(KsLink& ks, uint64_t file, ULONG id, ULONG pin) {
    ULONG value = 0;
    if (!NT_SUCCESS(ks.GetUlong(
            file, plat::KsPinPropertyRequest(KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET, pin),
            &value)))
        return ULONG(-1);
    return value;
}

bool ReadTopology(KsLink& ks, const std::u16string& link, Topology* t) {
    t->file = ks.Open(link);
    if (t->file == 0)
        return false;
    t->nodeTypes = ListOf<GUID>(ks, t->file, KSPROPSETID_Topology, KSPROPERTY_TOPOLOGY_NODES);
    t->connections = ListOf<KSTOPOLOGY_CONNECTION>(ks, t->file, KSPROPSETID_Topology,
                                                   KSPROPERTY_TOPOLOGY_CONNECTIONS);
    ULONG pins = 0;
    ks.GetUlong(
        t->file,
        plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
        &pins);
    for (ULONG pin = 0; pin < pins && pin < 64; ++pin) {
        std::vector<uint8_t> category(sizeof(GUID));
        GUID g{};
        if (NT_SUCCESS(ks.Send(t->file,
                               plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY,
                                                          KSPROPERTY_TYPE_GET, pin),
                               &category)))
            std::memcpy(&g, category.data(), sizeof(g));
        t->pinCategories.push_back(g);
    }
    return true;
}

// Which way a path runs through the topology from the pin the wave filter is connected to: a
// playback path with the data, from that pin to the output terminal; a recording path against it,
// back to the input terminal it records.
enum class Direction { WithData, AgainstData };

// The input a selector node records from (its connections' node pins count from 1); 0 when the
// driver does not say.
ULONG SelectedInput(KsLink& ks, const Topology& t, ULONG node) {
    ULONG input = 0;
    if (!NT_SUCCESS(
            ks.GetUlong(t.file,
                        plat::KsNodePropertyRequest(KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE,
                                                    KSPROPERTY_TYPE_GET, node),
                        &input)))
        return 0;
    return input;
}

// The path from the topology pin the wave filter is connected to, to the nearest pin that is a
// terminal (a category other than the plain audio one): that pin and the nodes between. The walk
// goes one way only: undirected, a playback path could leave through a mixer's other input to the
// microphone it monitors, and a recording path through a selector to whichever input lies
// nearest. At a selector a recording path takes the input the selector records, so a headset
// whose microphone and line input share one recording lists the microphone with its controls
// while the selector is on it. Where a path fans out to several terminals at the same distance
// (one playback that feeds speakers, headphones and an S/PDIF output), the device's first
// terminal is the endpoint's, whatever order the connections are listed in.
bool WalkToTerminal(KsLink& ks, const Topology& t, ULONG from, Direction direction, ULONG* terminal,
                    std::vector<ULONG>* nodes) {
    // Vertices: nodes 0..n-1, filter pins n..n+p-1.
    const size_t n = t.nodeTypes.size();
    const size_t count = n + t.pinCategories.size();
    auto vertex = [&](ULONG node, ULONG pin) -> size_t {
        return node == KSFILTER_NODE ? n + pin : node;
    };
    const size_t start = n + from;
    if (start >= count)
        return false;
    std::vector<size_t> parent(count, SIZE_MAX);
    parent[start] = start;
    // Breadth first, one distance at a time; the first distance that reaches a terminal ends it.
    std::vector<size_t> level{start};
    while (!level.empty()) {
        size_t found = SIZE_MAX;
        for (size_t at : level)
            if (at >= n && at != start && !IsEqualGUID(t.pinCategories[at - n], KSCATEGORY_AUDIO))
                found = std::min(found, at);
        if (found != SIZE_MAX) {
            *terminal = ULONG(found - n);
            for (size_t v = parent[found]; v != start; v = parent[v])
                nodes->insert(nodes->begin(), ULONG(v));
            return true;
        }
        std::vector<size_t> next;
        for (size_t at : level) {
            const ULONG selected = direction == Direction::AgainstData && at < n &&
                                           IsEqualGUID(t.nodeTypes[at], KSNODETYPE_MUX)
                                       ? SelectedInput(ks, t, ULONG(at))
                                       : 0;
            for (const KSTOPOLOGY_CONNECTION& c : t.connections) {
                const size_t a = vertex(c.FromNode, c.FromNodePin);
                const size_t b = vertex(c.ToNode, c.ToNodePin);
                if (a >= count || b >= count)
                    continue;  // a connection the filter's own lists do not cover
                const bool with = direction == Direction::WithData;
                if ((with ? a : b) != at || (selected != 0 && c.ToNodePin != selected))
                    continue;
                const size_t there = with ? b : a;
                if (parent[there] == SIZE_MAX) {
                    parent[there] = at;
                    next.push_back(there);
                }
            }
        }
        level = std::move(next);
    }
    return false;
}

const char16_t* DisplayNameOf(uint32_t type) {
    switch (type) {
        case kTypeSpeaker:
            return u"Speakers";
        case kTypeHeadphones:
            return u"Headphones";
        case kTypeMicrophone:
            return u"Microphone";
        case kTypeLineIn:
            return u"Line In";
        case kTypeSpdif:
            return u"S/PDIF";
        case kTypeAuxIn:
            return u"Aux In";
        case kTypeHdmi:
            return u"HDMI";
    }
    return u"";
}

// The endpoint of one wave filter; false when it is not one (no bridge pin to a terminal).
bool Describe(KsLink& ks, std::map<std::u16string, Topology>& topologies, Endpoint* e) {
    ULONG pins = 0;
    if (!NT_SUCCESS(ks.GetUlong(
            e->wave,
            plat::KsPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET),
            &pins)))
        return false;
    ULONG bridge = ULONG(-1);
    bool haveStream = false;
    for (ULONG pin = 0; pin < pins && pin < 16; ++pin) {
        const ULONG communication = PinValue(ks, e->wave, KSPROPERTY_PIN_COMMUNICATION, pin);
        if (communication == KSPIN_COMMUNICATION_NONE && bridge == ULONG(-1))
            bridge = pin;
        else if ((communication == KSPIN_COMMUNICATION_SINK ||
                  communication == KSPIN_COMMUNICATION_BOTH) &&
                 !haveStream) {
            e->streamPin = pin;
            haveStream = true;
        }
    }
    if (bridge == ULONG(-1) || !haveStream)
        return false;
    // A render filter's bridge pin sends its audio out to the device.
    const ULONG flow = PinValue(ks, e->wave, KSPROPERTY_PIN_DATAFLOW, bridge);
    std::vector<uint8_t> answer(1024);
    if (!NT_SUCCESS(
            ks.Send(e->wave,
                    plat::KsPinPropertyRequest(KSPROPSETID_Pin, KSPROPERTY_PIN_PHYSICALCONNECTION,
                                               KSPROPERTY_TYPE_GET, bridge),
                    &answer)))
        return false;
    KSPIN_PHYSICALCONNECTION header{};
    std::memcpy(&header, answer.data(), offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName));
    const size_t chars =
        (std::min<size_t>(header.Size, answer.size()) -
         std::min<size_t>(header.Size, offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName))) /
        sizeof(char16_t);
    std::u16string link(chars, u'\0');
    std::memcpy(link.data(), answer.data() + offsetof(KSPIN_PHYSICALCONNECTION, SymbolicLinkName),
                chars * sizeof(char16_t));
    link = link.c_str();  // up to its terminator
    auto found = topologies.find(link);
    if (found == topologies.end()) {
        Topology t;
        if (!ReadTopology(ks, link, &t))
            return false;
        found = topologies.emplace(link, std::move(t)).first;
    }
    const Topology& t = found->second;
    ULONG terminal = 0;
    std::vector<ULONG> path;
    const Direction direction =
        flow == KSPIN_DATAFLOW_OUT ? Direction::WithData : Direction::AgainstData;
    if (!WalkToTerminal(ks, t, header.Pin, direction, &terminal, &path))
        return false;
    const uint32_t type = EndpointTypeOfCategory(t.pinCategories[terminal]);
    if (type == 0)
        return false;
    e->topologyLink = link;
    e->topology = t.file;
    for (ULONG node : path) {
        const GUID& kind = t.nodeTypes[node];
        if (IsEqualGUID(kind, KSNODETYPE_VOLUME))
            e->volumeNodes.push_back(node);
        else if (IsEqualGUID(kind, KSNODETYPE_MUTE))
            e->muteNodes.push_back(node);
        else if (IsEqualGUID(kind, KSNODETYPE_TONE))
            e->toneNodes.push_back(node);
    }
    // Controls nearest the stream first: on a capture path the walk started at the stream's end.
    e->identity.endpointType = type;
    e->identity.dataFlow = flow == KSPIN_DATAFLOW_OUT ? 0 : 1;
    e->identity.state = 1;
    e->deviceId = DeviceIdOfLink(e->waveLink);
    e->displayName = DisplayNameOf(type);
    return true;
}

}  // namespace

uint32_t EndpointTypeOfCategory(const GUID& category) {
    struct Kind {
        const GUID* category;
        uint32_t type;
    };
    static const Kind kKinds[] = {
        {&KSNODETYPE_SPEAKER, kTypeSpeaker},       {&KSNODETYPE_HEADPHONES, kTypeHeadphones},
        {&KSNODETYPE_MICROPHONE, kTypeMicrophone}, {&KSNODETYPE_LINE_CONNECTOR, kTypeLineIn},
        {&KSNODETYPE_SPDIF_INTERFACE, kTypeSpdif}, {&KSNODETYPE_ANALOG_CONNECTOR, kTypeAuxIn},
        {&KSNODETYPE_HDMI_INTERFACE, kTypeHdmi},
    };
    for (const Kind& k : kKinds)
        if (IsEqualGUID(*k.category, category))
            return k.type;
    return 0;
}

std::u16string DeviceIdOfLink(const std::u16string& link) {
    size_t start = 0;
    for (const char16_t* prefix : {u"\\\\?\\", u"\\??\\"})
        if (link.rfind(prefix, 0) == 0)
            start = 4;
    const size_t end = link.find(u"#{", start);
    std::u16string id =
        link.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    for (char16_t& c : id)
        if (c == u'#')
            c = u'\\';
    return id;
}

void NumberMainOutputs(std::vector<Endpoint>* endpoints) {
    auto outputOf = [&](const std::u16string& device, uint32_t type) -> Endpoint* {
        for (Endpoint& e : *endpoints)
            if (e.identity.dataFlow == 0 && e.identity.endpointType == type && e.deviceId == device)
                return &e;
        return nullptr;
    };
    for (Endpoint& e : *endpoints) {
        if (e.identity.dataFlow != 0 || e.identity.endpointType != kTypeHeadphones)
            continue;
        if (outputOf(e.deviceId, kTypeSpeaker) == nullptr &&
            outputOf(e.deviceId, kTypeHeadphones) == &e)
            e.identity.endpointType = kTypeSpeaker;
    }
}

std::vector<Endpoint> DiscoverEndpoints(KsLink& ks) {
    std::vector<Endpoint> found;
    std::map<std::u16string, Topology> topologies;
    for (const std::u16string& link : ks.Interfaces(GUID_EnumPrivateInterface)) {
        Endpoint e;
        e.waveLink = link;
        e.wave = ks.Open(link);
        if (e.wave == 0)
            continue;
        if (Describe(ks, topologies, &e))
            found.push_back(std::move(e));
        else
            ks.Close(e.wave);
    }
    // Render first, then capture; each endpoint's key is its place in that order.
    std::stable_sort(found.begin(), found.end(), [](const Endpoint& a, const Endpoint& b) {
        return a.identity.dataFlow < b.identity.dataFlow;
    });
    for (size_t i = 0; i < found.size(); ++i)
        found[i].identity.key = uint32_t(i + 1);
    NumberMainOutputs(&found);
    // A topology no endpoint uses is closed again.
    for (auto& [link, t] : topologies) {
        bool used = false;
        for (const Endpoint& e : found)
            used = used || e.topology == t.file;
        if (!used)
            ks.Close(t.file);
    }
    return found;
}

void CloseEndpoints(KsLink& ks, std::vector<Endpoint>* endpoints) {
    std::vector<uint64_t> topologies;
    for (Endpoint& e : *endpoints) {
        ks.Close(e.wave);
        if (std::find(topologies.begin(), topologies.end(), e.topology) == topologies.end())
            topologies.push_back(e.topology);
    }
    for (uint64_t t : topologies)
        ks.Close(t);
    endpoints->clear();
}

}  // namespace vorna
