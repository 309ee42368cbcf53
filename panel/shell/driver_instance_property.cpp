// Property reads and writes of the device binding: the value types and the parsing of the
// library's text answers, the compare-before-write, the pseudo properties, the routing of the
// line input's second volume stage to the render endpoint that carries it, the two-channel
// split of those values, the computed balance and the property cache.
#include <cmath>
#include <cstring>

#include "panel/shell/channel_balance.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32/user_clock.h"
#include "platform/win32/wide_string.h"

namespace {

// A size of 0 asks for the type's own size: 2 bytes for a short and 4 for every other type. That
// includes text, so a text caller passing 0 gets room for two UTF-16 units only.
int DefaultSize(int type, int size) {
    return size != 0 ? size : type == PropertyValue_Short ? 2 : 4;
}

// Defaults the two sizes. The library sees fixed buffers: a caller's value or parameter that does
// not fit them is refused whole.
bool FitSizes(int valueType, int* valueSize, int parameterType, int* parameterSize) {
    *valueSize = DefaultSize(valueType, *valueSize);
    *parameterSize = DefaultSize(parameterType, *parameterSize);
    // Later copies into the fixed buffers use these sizes without another test, so this check has
    // to come before them. A size equal to the whole buffer still fits.
    return *valueSize >= 0 && *parameterSize >= 0 && size_t(*valueSize) <= kVornaBufferBytes &&
           size_t(*parameterSize) <= kVornaBufferBytes;
}

bool IsIntegerType(int type) {
    return type == PropertyValue_Integer0 || type == PropertyValue_Integer;
}

// The line input's second stage lives on the render endpoint under these names.
const std::u16string* MappedAAName(const std::u16string& name) {
    // Each pair holds the line input's name first and the render endpoint's second. The match is
    // on the whole name; a name outside the table yields null, and CallLibrary then sends it
    // unchanged.
    static const std::u16string kMap[][2] = {
        {u"AAMuteControl", u"AAMuteControlEx"},
        {u"AAVolumeControl", u"AAVolumeControlEx"},
        {u"AAVolumeScalarControl", u"AAVolumeScalarControlEx"},
        {u"GetAAMaxVol", u"GetAAMaxVolEx"},
        {u"GetAAMinVol", u"GetAAMinVolEx"},
        {u"GetAAVolStep", u"GetAAVolStepEx"},
    };
    for (const auto& pair : kMap)
        if (name == pair[0])
            return &pair[1];
    return nullptr;
}

// Matches anywhere in the name and is case sensitive. It is wider than the map above, so a name
// holding "AA" is routed or split even when it has no mapped counterpart.
bool HasAA(const std::u16string& name) {
    return name.find(u"AA") != std::u16string::npos;
}

// Copies instead of casting, so the address needs no alignment. Four bytes must be readable there,
// whatever size the value was declared with.
int32_t FirstInteger(const void* bytes) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof(value));
    return value;
}

// A text answer turned into the caller's bytes by the value type. Text is copied as it stands.
void ParseAnswer(const uint8_t* answer, int type, void* destination, int size) {
    // The number parsers below scan up to a zero unit and know nothing of the buffer's length.
    // They rely on ReadLocked having put a zero at its end before calling.
    const char16_t* text = reinterpret_cast<const char16_t*>(answer);
    if (IsIntegerType(type) || type == PropertyValue_Short) {
        // Parsed in 64 bits and cut to the low 32, so an unsigned answer keeps its bit pattern:
        // "4294967295" becomes -1. Text that does not begin with a number gives 0.
        const int32_t number = int32_t(_wtoi64(text));
        // A short takes the low two bytes of the number. When the caller's size exceeds four, the
        // bytes past the fourth are left as they were.
        std::memcpy(destination, &number, std::min<size_t>(size, sizeof(number)));
    } else if (type == PropertyValue_Float) {
        const float number = float(wcstod(text, nullptr));
        std::memcpy(destination, &number, std::min<size_t>(size, sizeof(number)));
    } else {
        // Exactly the asked number of bytes is copied, so the text's closing zero reaches the
        // caller only if the size has room for it.
        std::memcpy(destination, answer, size);
    }
}

bool ValuesEqual(const void* a, const void* b, int type) {
    if (type == PropertyValue_Float) {
        float x = 0, y = 0;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        // A level that has been through text need not come back bit for bit, so nearby floats
        // count as equal: -10.00 and -10.03 match, -10.0 and -10.1 do not.
        return std::fabs(double(x) - double(y)) < 0.05;
    }
    return std::memcmp(a, b, type == PropertyValue_Short ? 2 : 4) == 0;
}

}  // namespace

std::u16string CDriverInstance::CacheKey(const DeviceRecord* record, const std::u16string& name,
                                         const void* parameter) const {
    const int32_t type = int32_t(record->identity.endpointType);
    const bool render = type == 1 || type == 4 || type == 7 || type == 9;
    // A call without a parameter shares the cache entry of channel 0. The value -1, meaning both
    // channels, forms a key of its own.
    const int channel = parameter ? FirstInteger(parameter) : 0;
    return PropertyCache::MakeKey(EndpointNameOfType(type), render, name, true, channel);
}

int CDriverInstance::SetProperty(int32_t type, const std::u16string& name, const void* value,
                                 int valueType, int valueSize, const void* parameter,
                                 int parameterType, int parameterSize, int skipIfUnchanged) {
    // The list section stays held through the whole library call, because the record found here
    // belongs to that list. The write section and then the read section are entered inside it;
    // code taking more than one of them must keep this order or risk a deadlock.
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* record = FindActive(type);
    if (record == nullptr)
        return kDeviceNotListed;
    return SetDeviceProperty(record, name, value, valueType, valueSize, parameter, parameterType,
                             parameterSize, skipIfUnchanged, 1);
}

int CDriverInstance::SetAAProperty(const std::u16string& name, const void* value, int valueType,
                                   int valueSize, const void* parameter, int parameterType,
                                   int parameterSize) {
    CCritSecHold hold(info.deviceListSection);
    if (!IsAADeviceActive())
        return kDeviceNotListed;
    // The compare argument is 0 here, so a write to this endpoint goes out even when the value has
    // not changed.
    return SetDeviceProperty(aaRender, name, value, valueType, valueSize, parameter, parameterType,
                             parameterSize, 0, 1);
}

int CDriverInstance::GetProperty(int32_t type, const std::u16string& name, void** value,
                                 int valueType, int valueSize, void** parameter, int parameterType,
                                 int parameterSize, int storeInCache, int readFromCache) {
    CCritSecHold hold(info.deviceListSection);
    DeviceRecord* record = FindActive(type);
    // A missing record and a missing library entry point give the same kDeviceFailure here, while
    // SetProperty and ReadEndpoint answer kDeviceNotListed for the record.
    if (record == nullptr || !vorna.propertyControl)
        return kDeviceFailure;
    return GetDeviceProperty(record, name, value, valueType, valueSize, parameter, parameterType,
                             parameterSize, storeInCache, readFromCache, 1);
}

// Takes no list lock of its own. The wrappers that call it hold the section while they pick the
// record and until the read is over, and a null record is their way to say that there is no such
// endpoint.
int CDriverInstance::ReadEndpoint(DeviceRecord* record, const std::u16string& name, void** value,
                                  int valueType, int valueSize, void** parameter, int parameterType,
                                  int parameterSize, int storeInCache, int readFromCache) {
    if (record == nullptr)
        return kDeviceNotListed;
    if (!vorna.propertyControl)
        return kDeviceFailure;
    return GetDeviceProperty(record, name, value, valueType, valueSize, parameter, parameterType,
                             parameterSize, storeInCache, readFromCache, 1);
}

int CDriverInstance::GetAAProperty(const std::u16string& name, void** value, int valueType,
                                   int valueSize, void** parameter, int parameterType,
                                   int parameterSize, int storeInCache, int readFromCache) {
    CCritSecHold hold(info.deviceListSection);
    return ReadEndpoint(IsAADeviceActive() ? aaRender : nullptr, name, value, valueType, valueSize,
                        parameter, parameterType, parameterSize, storeInCache, readFromCache);
}

int CDriverInstance::GetDefaultRenderProperty(const std::u16string& name, void** value,
                                              int valueType, int valueSize, void** parameter,
                                              int parameterType, int parameterSize,
                                              int storeInCache, int readFromCache) {
    CCritSecHold hold(info.deviceListSection);
    return ReadEndpoint(defaultRender, name, value, valueType, valueSize, parameter, parameterType,
                        parameterSize, storeInCache, readFromCache);
}

int CDriverInstance::GetDefaultCaptureProperty(const std::u16string& name, void** value,
                                               int valueType, int valueSize, void** parameter,
                                               int parameterType, int parameterSize,
                                               int storeInCache, int readFromCache) {
    CCritSecHold hold(info.deviceListSection);
    return ReadEndpoint(defaultCapture, name, value, valueType, valueSize, parameter, parameterType,
                        parameterSize, storeInCache, readFromCache);
}

DWORD CDriverInstance::GetLastSetTick() {
    return info.lastSetTick;
}

int CDriverInstance::CallLibrary(DeviceRecord* record, const std::u16string& name, void* value,
                                 void* parameter, int set, uint32_t* aaParameter) {
    if (record->isAALineIn && HasAA(name)) {
        // The synthetic line input has no identity of its own: its second stage is a control of
        // the render endpoint, addressed with (line in, stage 1, channel).
        if (aaRender == nullptr)
            return kDeviceFailure;
        // For example, "AAMuteControl" for channel 1 goes out as "AAMuteControlEx" with the
        // parameter (line in, 1, 1).
        const std::u16string* mapped = MappedAAName(name);
        aaParameter[0] = EndpointType_LineIn;
        aaParameter[1] = 1;
        // The channel is copied into the three-part address, so the library never sees the
        // caller's parameter buffer on this route and a read hands it back unchanged. No parameter
        // means channel 0.
        aaParameter[2] = uint32_t(parameter ? FirstInteger(parameter) : 0);
        DeviceIdentity identity = aaRender->identity;
        void* parameterPlace = aaParameter;
        return vorna.propertyControl(&identity, (mapped ? *mapped : name).c_str(), &value,
                                     &parameterPlace, set);
    }
    // The library gets a pointer to a copy, so anything it writes there does not alter the record
    // in the device list.
    DeviceIdentity identity = record->identity;
    // The library takes the address of a pointer. Handing it local pointers means that a changed
    // pointer is lost on return; the answer is looked for only in the buffer passed in.
    void* valuePlace = value;
    void* parameterPlace = parameter;
    return vorna.propertyControl(&identity, name.c_str(), value ? &valuePlace : nullptr,
                                 parameter ? &parameterPlace : nullptr, set);
}

// With lock 0 the caller must already be inside the write section. WriteBothChannels uses this for
// its two inner writes, which share the write buffers with the outer call.
int CDriverInstance::SetDeviceProperty(DeviceRecord* record, const std::u16string& name,
                                       const void* value, int valueType, int valueSize,
                                       const void* parameter, int parameterType, int parameterSize,
                                       int compare, int lock) {
    if (!vorna.propertyControl || record == nullptr)
        return kDeviceFailure;
    if (!FitSizes(valueType, &valueSize, parameterType, &parameterSize))
        return kDeviceFailure;
    if (lock) {
        CCritSecHold hold(writeSection);
        return WriteLocked(record, name, value, valueType, valueSize, parameter, parameterType,
                           parameterSize, compare);
    }
    return WriteLocked(record, name, value, valueType, valueSize, parameter, parameterType,
                       parameterSize, compare);
}

int CDriverInstance::WriteLocked(DeviceRecord* record, const std::u16string& name,
                                 const void* value, int valueType, int valueSize,
                                 const void* parameter, int parameterType, int parameterSize,
                                 int compare) {
    // Stamped before the comparison, so a write that is skipped as unchanged or that fails moves
    // the tick as well.
    info.lastSetTick = GetTickCount();
    // Both buffers are cleared whole, so a short value is followed by zeros and not by the tail of
    // an earlier write.
    std::memset(writeValue.get(), 0, kVornaBufferBytes);
    std::memset(writeParameter.get(), 0, kVornaBufferBytes);
    if (value)
        std::memcpy(writeValue.get(), value, valueSize);
    if (parameter)
        std::memcpy(writeParameter.get(), parameter, parameterSize);

    // The comparison asks the device and not the cache, and stores what it learns. A failed read
    // does not stop the write; only a successful read with an equal value ends here, and it counts
    // as success.
    if (compare && value) {
        uint8_t current[kVornaBufferBytes] = {};
        void* place = current;
        // ReadLocked copies the parameter back after a read. The copy keeps that from reaching the
        // caller's const parameter.
        uint8_t parameterCopy[kVornaBufferBytes] = {};
        if (parameter)
            std::memcpy(parameterCopy, parameter, parameterSize);
        void* parameterPlace = parameterCopy;
        if (GetDeviceProperty(record, name, &place, valueType, valueSize,
                              parameter ? &parameterPlace : nullptr, parameterType, parameterSize,
                              1, 0, 1) == 0 &&
            ValuesEqual(current, value, valueType))
            return 0;
    }

    const int32_t type = int32_t(record->identity.endpointType);
    // Tests for the prefix only. These names are answered by AccessVirtualProperty, and the return
    // here bypasses both the library and the cache update below.
    if (name.rfind(u"__", 0) == 0)
        return info.AccessVirtualProperty(type, name, writeValue.get(), valueType, valueSize, 1,
                                          kVornaBufferBytes);
    // Only a float value is split over two channels; a switch written for both channels goes
    // to the library as it is.
    if (HasAA(name) && parameter && FirstInteger(parameter) == -1 &&
        valueType == PropertyValue_Float && value) {
        // The level is taken from the caller's value and passed on by copy, because the inner
        // writes overwrite the shared write buffer.
        float v = 0;
        std::memcpy(&v, value, 4);
        return WriteBothChannels(record, name, v, valueSize, parameterType, parameterSize, compare);
    }
    int status;
    // The balance is computed and not a library property. The comma expression makes the status 0
    // once SetChannelBalance has run; a null value is a failure.
    if (name == u"VolumeBalance") {
        status =
            value ? (SetChannelBalance(type, FirstInteger(writeValue.get())), 0) : kDeviceFailure;
    } else {
        uint32_t aaParameter[3] = {};
        status = CallLibrary(record, name, value ? writeValue.get() : nullptr,
                             parameter ? writeParameter.get() : nullptr, 1, aaParameter);
    }
    // A successful write refreshes the cache, so later cached reads see it without asking the
    // device. The key is taken from the zero-filled buffer, which gives four defined bytes even
    // for a two-byte parameter.
    if (status == 0 && value)
        cache.SetValue(CacheKey(record, name, parameter ? writeParameter.get() : nullptr),
                       PropertyCache::FormatValue(value, valueType));
    return status;
}

// Reads both channels, moves the louder one to v and fits the quieter one to it, then writes each
// in turn. The reads bypass the cache, so the spread comes from the device's present state. A
// level that cannot be read stays 0; if both fail, both channels get v.
int CDriverInstance::WriteBothChannels(DeviceRecord* record, const std::u16string& name, float v,
                                       int valueSize, int parameterType, int parameterSize,
                                       int compare) {
    float levels[2] = {};
    for (int32_t channel = 0; channel < 2; ++channel) {
        void* place = &levels[channel];
        int32_t parameter = channel;
        void* parameterPlace = &parameter;
        GetDeviceProperty(record, name, &place, PropertyValue_Float, 4, &parameterPlace,
                          parameterType, parameterSize, 0, 0, 0);
    }
    const float l = levels[0], r = levels[1];
    float out[2] = {v, v};
    // Scalar levels keep the quieter channel's ratio to the louder one. Levels in dB keep its
    // distance instead: a ratio of dB values has no meaning and divides by zero at 0 dB.
    const bool decibels = name.find(u"Scalar") == std::u16string::npos;
    // Channels closer than 0.05 count as level and both get v. For scalar levels, which are not
    // negative, the test also keeps the divisor at 0.05 or more.
    if (std::fabs(double(l) - double(r)) >= 0.05) {
        // In dB, -10 and -16 with v = -5 give -5 and -11, the 6 dB distance kept. As scalars, 0.8
        // and 0.4 with v = 0.6 give 0.6 and 0.3.
        if (l > r)
            out[1] = decibels ? v - (l - r) : v * r / l;
        else
            out[0] = decibels ? v - (r - l) : v * l / r;
    }
    int status = kDeviceFailure;
    for (int32_t channel = 0; channel < 2; ++channel) {
        int32_t parameter = channel;
        // The parameter is now 0 or 1 and never -1, so WriteLocked takes its single-channel path
        // and the recursion ends after one level. With compare set, each channel is compared and
        // skipped on its own.
        status = SetDeviceProperty(record, name, &out[channel], PropertyValue_Float, valueSize,
                                   &parameter, parameterType, parameterSize, compare, 0);
    }
    return status;
}

int CDriverInstance::GetDeviceProperty(DeviceRecord* record, const std::u16string& name,
                                       void** value, int valueType, int valueSize, void** parameter,
                                       int parameterType, int parameterSize, int storeInCache,
                                       int readFromCache, int lock) {
    if (record == nullptr)
        return kDeviceFailure;
    if (!FitSizes(valueType, &valueSize, parameterType, &parameterSize))
        return kDeviceFailure;
    // Lock 0 is for the two-channel helpers, which call back in here while their outer call is
    // still running.
    if (lock) {
        CCritSecHold hold(readSection);
        return ReadLocked(record, name, value, valueType, valueSize, parameter, parameterType,
                          parameterSize, storeInCache, readFromCache);
    }
    return ReadLocked(record, name, value, valueType, valueSize, parameter, parameterType,
                      parameterSize, storeInCache, readFromCache);
}

// Every source, be it pseudo property, cache, channel pair, balance or library, leaves its answer
// in readValue, and one common tail parses it. On failure the return comes before that tail, so
// the caller's value and parameter and the cache entry for this key stay untouched.
int CDriverInstance::ReadLocked(DeviceRecord* record, const std::u16string& name, void** value,
                                int valueType, int valueSize, void** parameter, int parameterType,
                                int parameterSize, int storeInCache, int readFromCache) {
    const bool hasParameter = parameter != nullptr && *parameter != nullptr;
    std::memset(readParameter.get(), 0, kVornaBufferBytes);
    if (hasParameter)
        std::memcpy(readParameter.get(), *parameter, parameterSize);
    std::memset(readValue.get(), 0, kVornaBufferBytes);
    const int32_t type = int32_t(record->identity.endpointType);
    // The key is built before the read, because the library or the inner channel reads may change
    // readParameter.
    const std::u16string key = CacheKey(record, name, hasParameter ? readParameter.get() : nullptr);

    int status;
    // Tested before the cache flag, so a pseudo property is computed afresh even when the caller
    // asked for a cached read.
    if (name.rfind(u"__", 0) == 0) {
        status = info.AccessVirtualProperty(type, name, readValue.get(), valueType, valueSize, 0,
                                            kVornaBufferBytes);
    } else if (readFromCache) {
        std::u16string text;
        if (cache.Find(key, &text)) {
            // The copy stops two bytes short of the buffer's end, which leaves the cleared last
            // unit as the text's zero.
            std::memcpy(readValue.get(), text.data(),
                        std::min(text.size() * 2, size_t(kVornaBufferBytes) - 2));
            status = 0;
        } else {
            if (valueType != PropertyValue_Text)
                readValue[0] = '0';
            // A miss is reported to the caller and does not fall back to the device.
            status = kCacheMiss;
        }
    } else if (HasAA(name) && hasParameter && FirstInteger(readParameter.get()) == -1) {
        // Unlike a write, a read for both channels is split whatever the value type. Switch states
        // 0 and 1 come back as "1.000000", which parses to the integer 1.
        status = ReadBothChannels(record, name, valueType, valueSize, parameterType, parameterSize,
                                  storeInCache);
    } else if (name == u"VolumeBalance") {
        // The balance is read through this same path, which reuses the read buffers.
        const std::u16string text = FormatString(u"%d", GetChannelBalance(type));
        std::memset(readValue.get(), 0, kVornaBufferBytes);
        std::memcpy(readValue.get(), text.data(), text.size() * 2);
        status = 0;
    } else {
        uint32_t aaParameter[3] = {};
        // The parameter buffer is passed even when the caller gave none; the library then sees
        // zeros.
        status = vorna.propertyControl ? CallLibrary(record, name, readValue.get(),
                                                     readParameter.get(), 0, aaParameter)
                                       : kDeviceFailure;
        // A read answers only whether it worked: the library's own reasons (a name it does not
        // know, a driver it cannot reach) are not results of the binding's reads.
        if (status != 0)
            status = kDeviceFailure;
    }
    if (status != 0)
        return status;
    // The answer is another program's text: it ends inside the buffer whatever it wrote.
    readValue[kVornaBufferBytes - 2] = 0;
    readValue[kVornaBufferBytes - 1] = 0;
    // A caller may pass no place for the value and learn only whether the read works. Nothing is
    // cached then, since the cache stores the parsed value and not the raw answer.
    if (value != nullptr && *value != nullptr) {
        ParseAnswer(readValue.get(), valueType, *value, valueSize);
        if (storeInCache)
            cache.SetValue(key, PropertyCache::FormatValue(*value, valueType));
    }
    // The library may answer through the parameter too, so it is copied back, limited to the size
    // the caller declared.
    if (hasParameter)
        std::memcpy(*parameter, readParameter.get(), parameterSize);
    return 0;
}

int CDriverInstance::ReadBothChannels(DeviceRecord* record, const std::u16string& name,
                                      int valueType, int valueSize, int parameterType,
                                      int parameterSize, int storeInCache) {
    float levels[2] = {};
    int status = kDeviceFailure;
    for (int32_t channel = 0; channel < 2; ++channel) {
        void* place = &levels[channel];
        int32_t parameter = channel;
        void* parameterPlace = &parameter;
        // The inner reads run with lock 0 inside the outer read, and channel 0 or 1 keeps them
        // from splitting again. Each one stores its own cache entry if the caller asked for
        // storing.
        status = GetDeviceProperty(record, name, &place, PropertyValue_Float, 4, &parameterPlace,
                                   parameterType, parameterSize, storeInCache, 0, 0);
    }
    if (status != 0)
        return status;
    // The answer is the louder channel; the caller's "all channels" stays in the parameter.
    const std::u16string text = FormatString(u"%f", double(std::max(levels[0], levels[1])));
    // Filled only now, because both inner reads used this same buffer. Levels 0.25 and 0.75 leave
    // "0.750000" here for the outer read to parse into the caller's type.
    std::memset(readValue.get(), 0, kVornaBufferBytes);
    std::memcpy(readValue.get(), text.data(), text.size() * 2);
    // The second inner read left channel 1 in readParameter, and the outer read would copy that
    // into the caller's parameter.
    const int32_t all = -1;
    std::memset(readParameter.get(), 0, kVornaBufferBytes);
    std::memcpy(readParameter.get(), &all, sizeof(all));
    return 0;
}
