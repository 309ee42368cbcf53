// A test double of the device binding: an in-memory headset whose endpoint counts the test
// sets, integer and float properties kept by "<type>.<name>", and a log of the calls that the
// shell and the pages make, for tests that drive the panel without the outside libraries. A test
// can make the writes or reads of a property fail, as a device that refuses them does, and set
// the texts the device answers. Integer reads with a parameter record can be answered by a
// function of the record's two words (the device side's conversions), the test tones it is asked
// to play are noted, and integers read to be kept or written are kept as the binding's property
// cache keeps them, which a read from the cache answers.
//
// With `perChannel` set it keeps more of the binding's ways, for the pages that address
// channels: a property given a parameter is kept per channel ("<type>.<name>@<channel>", and so
// logged), floats are kept in the property cache as integers are, an endpoint that is not active
// answers no read and takes no write, and "VolumeBalance" is the channel balance worked out from
// the channels' levels, as the binding works it out.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "panel/shell/channel_balance.h"
#include "panel/shell/driver_instance.h"
#include "platform/common/utf.h"

namespace panel_test {

class DriverInstanceDouble final : public IDriverInstance {
public:
    DriverInstanceDouble() { SetDriverInstance(this); }
    ~DriverInstanceDouble() override {
        if (GetDriverInstance() == this)
            SetDriverInstance(nullptr);
    }

    int Initialize() override { return supported > 0 ? 1 : 0; }
    void EnumerateDevices() override {
        Note("EnumerateDevices");
        listed = supported.load();
    }
    bool RefreshDefaultDevices() override { return defaultsChanged; }
    int RegisterDeviceCallback(VornaEventCallback cb) override {
        callback = cb;
        return 0;
    }
    void StartHidDevice(HidButtonCallback, void**) override { Note("StartHidDevice"); }
    void ToggleButtonFeature(int32_t type, uint32_t, std::u16string name, int32_t* state,
                             int) override {
        std::lock_guard<std::mutex> hold(lock);
        int32_t& value = integers[Key(type, name)];
        value = value ? 0 : 1;
        *state = value;
    }
    void MapHidButton(const HidButtonRecord*, int32_t* type, uint32_t* flow,
                      std::u16string* name) override {
        *type = EndpointType_Speaker;
        *flow = 0;
        *name = u"MuteControl";
    }
    void ReservedHidOperation() override {}
    void CloseHidDevice() override {}
    int SetProperty(int32_t type, const std::u16string& name, const void* value, int valueType,
                    int valueSize, const void* parameter, int, int parameterSize, int) override {
        if (perChannel && name == u"VolumeBalance") {
            SetChannelBalance(type, *static_cast<const int32_t*>(value));
            return 0;
        }
        std::lock_guard<std::mutex> hold(lock);
        const std::u16string key = KeyOf(type, name, parameter);
        writes.push_back(plat::U8(key));
        int32_t first = 0;
        if (parameter != nullptr && parameterSize >= 4)
            std::memcpy(&first, parameter, 4);
        writeParameters.push_back(parameter != nullptr ? std::to_string(first) : "none");
        std::string written;
        if (valueType == PropertyValue_Float) {
            char text[32];
            std::snprintf(text, sizeof(text), "%g", double(*static_cast<const float*>(value)));
            written = text;
        } else {
            written = std::to_string(valueSize == 2 ? *static_cast<const int16_t*>(value)
                                                    : *static_cast<const int32_t*>(value));
        }
        writeLog.push_back(plat::U8(key) + "=" + written);
        if (failingWrites.count(key))
            return kDeviceFailure;
        if (const auto refusal = writeRefusals.find(key); refusal != writeRefusals.end())
            return refusal->second;
        if (perChannel && !IsEndpointActive(type))
            return kDeviceNotListed;
        if (valueType == PropertyValue_Float) {
            floats[key] = *static_cast<const float*>(value);
            if (perChannel)
                cache[key] = floats[key];
        } else {
            integers[key] = valueSize == 2 ? *static_cast<const int16_t*>(value)
                                           : *static_cast<const int32_t*>(value);
            cache[key] = integers[key];
        }
        return 0;
    }
    int SetAAProperty(const std::u16string&, const void*, int, int, const void*, int,
                      int) override {
        return kDeviceFailure;
    }
    void GetEndpointTypes(std::vector<int32_t>& types) override { types = endpointTypes; }
    int GetProperty(int32_t type, const std::u16string& name, void** value, int valueType,
                    int valueSize, void** parameter, int, int parameterSize, int store,
                    int fromCache) override {
        if (perChannel && name == u"VolumeBalance" && fromCache == 0 && IsEndpointActive(type)) {
            const int32_t balance = GetChannelBalance(type);
            std::lock_guard<std::mutex> hold(lock);
            reads.push_back(plat::U8(KeyOf(type, name, parameter ? *parameter : nullptr)));
            if (store)
                cache[KeyOf(type, name, parameter ? *parameter : nullptr)] = balance;
            *static_cast<int32_t*>(*value) = balance;
            return 0;
        }
        std::lock_guard<std::mutex> hold(lock);
        const std::u16string key = KeyOf(type, name, parameter ? *parameter : nullptr);
        reads.push_back(plat::U8(key) + (perChannel && fromCache ? " (cache)" : ""));
        if (failingReads.count(key) && !fromCache)
            return kDeviceFailure;
        if (auto answer = answers.find(name); answer != answers.end() && parameter && *parameter &&
                                              parameterSize >= 8 && !fromCache) {
            int32_t words[2];
            std::memcpy(words, *parameter, sizeof(words));
            *static_cast<int32_t*>(*value) = answer->second(words[0], words[1]);
            return 0;
        }
        if (valueType == PropertyValue_Text && !fromCache) {
            auto found = texts.find(key);
            if (found == texts.end())
                return kDeviceFailure;
            const size_t chars = std::min<size_t>(found->second.size(), size_t(valueSize) / 2 - 1);
            std::memcpy(*value, found->second.data(), chars * 2);
            static_cast<char16_t*>(*value)[chars] = 0;
            return 0;
        }
        // Integers are always kept as the binding keeps them; floats only with `perChannel`.
        const bool kept = perChannel || valueType != PropertyValue_Float;
        double found = 0;
        if (kept && fromCache) {
            auto entry = cache.find(key);
            if (entry == cache.end())
                return kCacheMiss;
            found = entry->second;
        } else if (perChannel && !IsEndpointActive(type)) {
            return kDeviceFailure;
        } else if (valueType == PropertyValue_Float) {
            auto entry = floats.find(key);
            if (entry == floats.end())
                return kDeviceFailure;
            found = entry->second;
        } else {
            auto entry = integers.find(key);
            if (entry == integers.end())
                return kDeviceFailure;
            found = entry->second;
        }
        if (kept && store && !fromCache)
            cache[key] = found;
        if (valueType == PropertyValue_Float)
            *static_cast<float*>(*value) = float(found);
        else if (valueSize == 2)
            *static_cast<int16_t*>(*value) = int16_t(found);
        else
            *static_cast<int32_t*>(*value) = int32_t(found);
        return 0;
    }
    int GetAAProperty(const std::u16string&, void**, int, int, void**, int, int, int,
                      int) override {
        return kDeviceFailure;
    }
    int GetDefaultRenderProperty(const std::u16string& name, void** value, int valueType,
                                 int valueSize, void** parameter, int parameterType,
                                 int parameterSize, int store, int fromCache) override {
        return GetProperty(EndpointType_Speaker, name, value, valueType, valueSize, parameter,
                           parameterType, parameterSize, store, fromCache);
    }
    int GetDefaultCaptureProperty(const std::u16string& name, void** value, int valueType,
                                  int valueSize, void** parameter, int parameterType,
                                  int parameterSize, int store, int fromCache) override {
        return GetProperty(EndpointType_MicIn, name, value, valueType, valueSize, parameter,
                           parameterType, parameterSize, store, fromCache);
    }
    uint32_t GetEndpointState(const std::u16string& name) override {
        if (auto found = endpointStates.find(name); found != endpointStates.end())
            return found->second;
        return listed > 0 ? 1 : 4;
    }
    int IsFeatureSupported(const std::u16string& feature) override {
        return features.count(feature) ? 1 : 0;
    }
    uint32_t HasDefaultRenderFeatureBit1() override { return 0; }
    int SetDefaultRenderByName(const std::u16string&) override { return 0; }
    int SetDefaultCaptureByName(const std::u16string&) override { return 0; }
    int IsAADeviceActive() override { return listed > 0 ? 1 : 0; }
    bool PlayTestSound(const std::u16string& path, int channel) override {
        Note("PlayTestSound " + plat::U8(path) + " " + std::to_string(channel));
        return playTones;
    }
    bool StopTestSound() override {
        Note("StopTestSound");
        return true;
    }
    bool CloseTestSound() override {
        Note("CloseTestSound");
        return true;
    }
    std::u16string GetDefaultRenderName() override { return u"Speaker"; }
    std::u16string GetDefaultCaptureName() override { return u"MicIn"; }
    std::u16string GetAADeviceName() override { return u"Speaker"; }
    uint32_t GetMaxChannels() override { return maxChannels; }
    std::u16string GetEndpointDisplayName(const std::u16string& name) override { return name; }
    void ShowAsioPanel() override {}
    int RunListenToDevice(DeviceIdentity) override { return 0; }
    int StopListenToDevice(DeviceIdentity) override { return 0; }
    void RestoreListenToDevice() override { Note("RestoreListenToDevice"); }
    void StopAllListenToDevice(int force) override {
        Note("StopAllListenToDevice " + std::to_string(force));
    }
    int SetListenToDevice(int32_t type, int on) override {
        Note("SetListenToDevice " + std::to_string(type) + " " + std::to_string(on));
        return listenResult;
    }
    DeviceIdentity* GetDeviceIdentity(DeviceIdentity* identity, int32_t) override {
        return identity;
    }
    int32_t EndpointTypeFromName(const std::u16string& name) override {
        return EndpointTypeOfName(name);
    }
    // The endpoint whose name the text begins with, names tried in the binding's order.
    int32_t EndpointTypeFromPrefix(const std::u16string& text) override {
        for (const char16_t* name : {u"Speaker", u"HeadPhone", u"SPDIFOut", u"MicIn", u"LineIn",
                                     u"SPDIFIn", u"StereoMix", u"HDMI"})
            if (text.rfind(name, 0) == 0)
                return EndpointTypeOfName(name);
        return -1;
    }
    std::u16string EndpointNameFromType(int32_t type) override { return EndpointNameOfType(type); }
    DWORD GetLastSetTick() override { return 0; }
    int InitFeatureDefaults() override {
        Note("InitFeatureDefaults");
        return 0;
    }
    int CountSupportedDevices() override { return supported; }
    int GetDeviceCount() override { return listed; }
    int CountActiveDevices() override { return listed; }
    int IsEndpointActive(int32_t type) override {
        return listed > 0 && inactive.count(type) == 0 ? 1 : 0;
    }
    void Release() override {}

    static std::u16string Key(int32_t type, const std::u16string& name) {
        return plat::U16(std::to_string(type)) + u"." + name;
    }
    // The key of a property with a parameter: per channel with `perChannel`.
    std::u16string KeyOf(int32_t type, const std::u16string& name, const void* parameter) const {
        if (!perChannel || parameter == nullptr)
            return Key(type, name);
        return Key(type, name) + u"@" +
               plat::U16(std::to_string(*static_cast<const int32_t*>(parameter)));
    }
    void Note(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

    // Headsets plugged in, and those the last enumeration listed.
    std::atomic<int> supported{1};
    std::atomic<int> listed{0};
    bool defaultsChanged = false;
    VornaEventCallback callback = nullptr;
    std::mutex lock;
    std::map<std::u16string, int32_t> integers;
    std::map<std::u16string, float> floats;
    std::map<std::u16string, int> features;
    bool perChannel = false;
    // What reads with the store flag and writes kept, by key: integers, and floats with
    // `perChannel`.
    std::map<std::u16string, double> cache;
    uint32_t maxChannels = 2;
    // Endpoint types that are listed but not active.
    std::set<int32_t> inactive;
    // What SetListenToDevice answers (1 success).
    int listenResult = 0;
    std::vector<std::string> writes;
    // The first four bytes of each write's parameter as a number, or "none".
    std::vector<std::string> writeParameters;
    // The endpoints the device lists, in list order, and the state of those a test sets (the
    // others are active while a headset is listed).
    std::vector<int32_t> endpointTypes{EndpointType_Speaker};
    std::map<std::u16string, uint32_t> endpointStates;
    // Texts the device answers, by "<type>.<name>".
    std::map<std::u16string, std::u16string> texts;
    // Every write as "<type>.<name>=<value>", refused ones too.
    std::vector<std::string> writeLog;
    std::vector<std::string> reads;
    // "<type>.<name>" of the properties whose writes or reads the device refuses.
    std::set<std::u16string> failingWrites;
    // "<type>.<name>" of the properties whose writes get the binding's result given here (the
    // library's codes, or kDeviceNotListed).
    std::map<std::u16string, int> writeRefusals;
    std::set<std::u16string> failingReads;
    // Integer reads with a parameter record, by property name: the answer for the record's two
    // words.
    std::map<std::u16string, std::function<int32_t(int32_t, int32_t)>> answers;
    bool playTones = false;
    std::vector<std::string> calls;
};

}  // namespace panel_test
