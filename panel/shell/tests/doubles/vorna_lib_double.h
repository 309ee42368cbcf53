// Test double of the device-configuration library, built as a shared library that the binding
// under test loads by name. An in-memory store of endpoints and property texts: reads answer the
// stored text, writes store the value as text by the name's type, and every call is logged. A
// test reaches the double's state through the extra export VornaLibTestDouble.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "outside/vornalib/vorna_lib.h"

struct VornaDoubleCall {
    int set = 0;
    uint32_t key = 0;  // the identity's key: 1 + the endpoint's index, plus 100 on capture
    std::u16string name;
    bool hasValue = false;
    bool hasParameter = false;
    int32_t parameter[3] = {};
    std::u16string valueText;  // what a write stored
};

struct VornaDoubleEndpoint {
    DeviceIdentity identity{};
    std::u16string displayName;
    // Property texts by "name" or "name@first parameter integer".
    std::map<std::u16string, std::u16string> values;
};

struct VornaDoubleState {
    std::vector<VornaDoubleEndpoint> endpoints[2];  // render, capture
    int createDeviceListResult = 0;
    bool initialised = false;
    bool uninitialised = false;
    // The write type of a name (1 integer, 2 float, 3 text, 5 short); integers when not listed.
    std::map<std::u16string, int> types;
    // Names whose every call fails with -1, and names whose writes fail.
    std::set<std::u16string> failing;
    std::set<std::u16string> failingWrites;
    std::vector<VornaDoubleCall> calls;
    VornaEventCallback callback = nullptr;
    // Test tones and listening.
    int playResult = 0;
    std::u16string playedPath;
    uint32_t playedMask = 0;
    uint32_t playedKey = 0xFFFFFFFF;
    int listenStopResult = 0;
    int listenRunResult = 0;
    std::vector<std::string> listenCalls;  // "run 101", "stop 101"
    int asioPanelCalls = 0;
    GUID asioPanelGuid{};

    // The endpoint a test sets up: its key is 1 + its place in its list, plus 100 on capture (0 is
    // no endpoint's).
    VornaDoubleEndpoint& Add(uint32_t dataFlow, uint32_t type, uint32_t state,
                             const std::u16string& deviceId, const std::u16string& features) {
        VornaDoubleEndpoint endpoint;
        endpoint.identity = {uint32_t(endpoints[dataFlow].size() + 1 + 100 * dataFlow), type,
                             dataFlow, state};
        endpoint.values[u"GetDeviceID"] = deviceId;
        endpoint.values[u"GetSupportFeature"] = features;
        endpoints[dataFlow].push_back(endpoint);
        return endpoints[dataFlow].back();
    }
    VornaDoubleEndpoint* ByKey(uint32_t key) {
        const uint32_t flow = key > 100 ? 1 : 0;
        if (key == 0 || key == 100)
            return nullptr;
        const uint32_t index = key - 1 - 100 * flow;
        return index < endpoints[flow].size() ? &endpoints[flow][index] : nullptr;
    }
};

extern "C" VornaDoubleState* VornaLibTestDouble();
