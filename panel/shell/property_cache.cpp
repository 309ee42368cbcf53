/*
 * Keeps device property values as text in one map behind one mutex. A caller builds the key with
 * MakeKey and the text with FormatValue, both static and lock-free, then stores or looks it up. An
 * empty text counts as no value, so storing what FormatValue gives for an unsupported type reads
 * back as missing.
 */
#include "panel/shell/property_cache.h"

#include <cstdint>
#include <cstring>

#include "panel/skin/skin_utilities.h"

void PropertyCache::SetValue(const std::u16string& key, const std::u16string& value) {
    std::lock_guard<std::mutex> guard(lock);
    values[key] = value;
}

std::u16string PropertyCache::GetValue(const std::u16string& key) const {
    std::u16string value;
    // Takes no lock here: Find locks the same non-recursive mutex.
    Find(key, &value);
    return value;
}

bool PropertyCache::Find(const std::u16string& key, std::u16string* value) const {
    std::lock_guard<std::mutex> guard(lock);
    auto found = values.find(key);
    // On a miss *value keeps what the caller had in it.
    if (found == values.end() || found->second.empty())
        return false;
    *value = found->second;
    return true;
}

void PropertyCache::Destroy() {
    std::lock_guard<std::mutex> guard(lock);
    values.clear();
}

std::u16string PropertyCache::MakeKey(const std::u16string& endpointName, bool renderFlow,
                                      const std::u16string& name, bool hasParameter, int channel) {
    // The endpoint name is left out, so all endpoints of one direction share this entry.
    if (name.find(u"DefaultDeviceControl") != std::u16string::npos)
        return (renderFlow ? u"Render." : u"Capture.") + name;
    std::u16string key = endpointName + u"." + name;
    const bool perChannel = name == u"VolumeControl" || name == u"VolumeScalarControl" ||
                            name == u"AAVolumeControl" || name == u"AAVolumeScalarControl";
    // Channel -1 gets its own key, as in "Speakers.VolumeControl.-1"; lower channels fall back to
    // the key without a suffix.
    if (perChannel && hasParameter && channel >= -1)
        key += FormatString(u".%d", channel);
    return key;
}

std::u16string PropertyCache::FormatValue(const void* value, int valueType) {
    switch (valueType) {
        case 0:
        case 1: {
            int32_t number = 0;
            std::memcpy(&number, value, sizeof(number));
            return FormatString(u"%d", number);
        }
        case 2: {
            float number = 0;
            std::memcpy(&number, value, sizeof(number));
            return FormatString(u"%f", double(number));
        }
        case 5: {
            // Unsigned, so 0xFFFF becomes "65535" and not "-1".
            uint16_t number = 0;
            std::memcpy(&number, value, sizeof(number));
            return FormatString(u"%d", int(number));
        }
        default:
            return {};
    }
}
