// The panel's record of the last known value of each device property, as text, keyed by
// endpoint name and property name (and the channel for the four volume properties). It lives
// as long as the device binding; enumeration does not clear it. It has its own lock, so a read
// on one thread and a write on another never touch the map at once.
#pragma once

#include <map>
#include <mutex>
#include <string>

class PropertyCache {
public:
    void SetValue(const std::u16string& key, const std::u16string& value);
    // The text, empty when the key was never stored.
    std::u16string GetValue(const std::u16string& key) const;
    bool Find(const std::u16string& key, std::u16string* value) const;
    void Destroy();

    // endpointName "." name, with "Render."/"Capture." for DefaultDeviceControl and ".%d" of
    // the channel for the four volume properties when a parameter is given.
    static std::u16string MakeKey(const std::u16string& endpointName, bool renderFlow,
                                  const std::u16string& name, bool hasParameter, int channel);
    // The text under which a value is kept: integers "%d", floats "%f", shorts "%d" of the
    // unsigned 16 bits; text and any other type keep nothing (an empty text).
    static std::u16string FormatValue(const void* value, int valueType);

private:
    mutable std::mutex lock;
    std::map<std::u16string, std::u16string> values;
};
