/*
 * Keeps one global state that the exported functions act on and that a test fills and reads
 * directly. GetDeviceById hands out an endpoint's identity, and PropertyControl finds the endpoint
 * again by the key in it, then reads or stores a text under the property name and optional
 * parameter. PlayTestSound and the listening calls note their arguments and return the result the
 * test chose. The lock is taken in PropertyControl alone.
 */
#include "vorna_lib_double.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

VornaDoubleState g_state;
// The binding calls from several threads at once, as the real library allows.
std::mutex g_lock;

std::u16string Number(long long value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// Six decimals are kept, so 0.5 becomes "0.500000". The largest float has 39 digits before the
// point, which with sign, point and decimals makes 47 characters, well within the buffer.
std::u16string FloatText(float value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", double(value));
    return std::u16string(text, text + std::strlen(text));
}

// The first integer alone separates stored values: MuteControl with a parameter starting with 0 is
// kept as "MuteControl@0", whatever integers follow. Without a parameter the bare name is the key.
std::u16string KeyOf(const std::u16string& name, const void* parameter) {
    if (parameter == nullptr)
        return name;
    int32_t first = 0;
    std::memcpy(&first, parameter, sizeof(first));
    return name + u"@" + Number(first);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) VornaDoubleState* VornaLibTestDouble() {
    return &g_state;
}

__attribute__((visibility("default"))) int VornaLibInitWithGUID(const GUID*) {
    g_state.initialised = true;
    return 0;
}

__attribute__((visibility("default"))) int VornaLibUnInit() {
    g_state.uninitialised = true;
    return 0;
}

__attribute__((visibility("default"))) int CreateDeviceList() {
    return g_state.createDeviceListResult;
}

__attribute__((visibility("default"))) int GetDeviceCount(uint32_t flow, uint32_t* count) {
    if (flow > 1 || count == nullptr)
        return kVornaInvalidArgument;
    *count = uint32_t(g_state.endpoints[flow].size());
    return 0;
}

__attribute__((visibility("default"))) int GetDeviceById(uint32_t flow, uint32_t index,
                                                         VornaDeviceEntry* entry) {
    if (flow > 1 || entry == nullptr || index >= g_state.endpoints[flow].size())
        return kVornaInvalidArgument;
    const VornaDoubleEndpoint& endpoint = g_state.endpoints[flow][index];
    entry->identity = endpoint.identity;
    std::memset(entry->displayName, 0, sizeof(entry->displayName));
    // At most one character less than the field holds is copied, so the zeroes set above always
    // leave a terminator, even after a long name is cut.
    std::memcpy(entry->displayName, endpoint.displayName.data(),
                std::min<size_t>(endpoint.displayName.size(), kVornaDisplayNameChars - 1) * 2);
    return 0;
}

__attribute__((visibility("default"))) int PropertyControl(DeviceIdentity* identity,
                                                           const char16_t* name, void** value,
                                                           void** parameter, int set) {
    std::lock_guard<std::mutex> guard(g_lock);
    VornaDoubleCall call;
    call.set = set;
    call.key = identity ? identity->key : 0xFFFFFFFF;
    call.name = name ? name : u"";
    call.hasValue = value && *value;
    call.hasParameter = parameter && *parameter;
    // Twelve bytes are read whatever the property needs, so a parameter block must be at least
    // three integers long.
    if (call.hasParameter)
        std::memcpy(call.parameter, *parameter, sizeof(call.parameter));
    VornaDoubleEndpoint* endpoint = identity ? g_state.ByKey(identity->key) : nullptr;
    // An unknown key fails just like a listed name. A name in failingWrites can still be read.
    const bool fails = endpoint == nullptr || g_state.failing.count(call.name) ||
                       (set && g_state.failingWrites.count(call.name));
    const std::u16string key = KeyOf(call.name, call.hasParameter ? *parameter : nullptr);
    int result = fails ? kVornaFailed : 0;
    // A write without a value succeeds but stores nothing, since neither branch below applies to
    // it.
    if (!fails && set && call.hasValue) {
        const auto type = g_state.types.find(call.name);
        const int kind = type == g_state.types.end() ? 1 : type->second;
        if (kind == 2) {
            float number = 0;
            std::memcpy(&number, *value, 4);
            call.valueText = FloatText(number);
        } else if (kind == 3) {
            call.valueText = static_cast<const char16_t*>(*value);
        } else if (kind == 5) {
            // Just two bytes are read, because a short's caller need not supply four. The number
            // is unsigned, so the bits of -1 are stored as "65535".
            uint16_t number = 0;
            std::memcpy(&number, *value, 2);
            call.valueText = Number(number);
        } else {
            int32_t number = 0;
            std::memcpy(&number, *value, 4);
            call.valueText = Number(number);
        }
        endpoint->values[key] = call.valueText;
    } else if (!fails && !set) {
        // A text stored under the bare name answers for any parameter that has no text of its own,
        // so a test can set one answer for all channels, and a later write to "name@0" overrides
        // it for 0 alone.
        auto found = endpoint->values.find(key);
        if (found == endpoint->values.end())
            found = endpoint->values.find(call.name);
        if (found == endpoint->values.end() || !call.hasValue) {
            result = kVornaNotSupported;
        } else {
            // Answers fill the whole buffer when they are that long; the caller must bound them.
            const std::u16string& text = found->second;
            // Characters are copied without a terminating zero, and the rest of the buffer keeps
            // what the caller had in it.
            std::memcpy(*value, text.data(), std::min<size_t>(text.size() * 2, kVornaBufferBytes));
        }
    }
    // Logged last so that valueText is filled in. Failed calls are logged too, with an empty
    // valueText.
    g_state.calls.push_back(call);
    return result;
}

__attribute__((visibility("default"))) int RegisterCallbackFunction(VornaEventCallback callback,
                                                                    void*) {
    g_state.callback = callback;
    return 0;
}

__attribute__((visibility("default"))) int PlayTestSound(const char16_t* path, uint32_t mask,
                                                         DeviceIdentity* identity) {
    g_state.playedPath = path ? path : u"";
    g_state.playedMask = mask;
    g_state.playedKey = identity ? identity->key : 0xFFFFFFFF;
    return g_state.playResult;
}

__attribute__((visibility("default"))) int StopTestSound() {
    return 0;
}

__attribute__((visibility("default"))) int CloseTestSound() {
    return 0;
}

__attribute__((visibility("default"))) int ShowAsioPanel(const GUID* guid) {
    ++g_state.asioPanelCalls;
    if (guid)
        g_state.asioPanelGuid = *guid;
    return 0;
}

__attribute__((visibility("default"))) int RunListen2Device(DeviceIdentity* identity) {
    // A null identity is logged as key 0, which belongs to no endpoint.
    g_state.listenCalls.push_back("run " + std::to_string(identity ? identity->key : 0));
    return g_state.listenRunResult;
}

__attribute__((visibility("default"))) int StopListen2Device(DeviceIdentity* identity) {
    g_state.listenCalls.push_back("stop " + std::to_string(identity ? identity->key : 0));
    return g_state.listenStopResult;
}

}  // extern "C"
