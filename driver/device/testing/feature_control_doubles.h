// Test doubles of a feature unit's controls, as the device model's nodes bind to them: a switch or
// a level control of a few channels held in memory, which counts the writes it takes and refuses
// those to the channels a test lists, as a headset that stalls a control does.
#pragma once

#include <set>
#include <vector>

#include "driver/device/units/feature_control_interfaces.h"

namespace dtest {

// The status a double refuses a write with.
inline constexpr NTSTATUS kRefused = STATUS_DEVICE_DATA_ERROR;

// A feature unit's control `Control` (its value type `Value`, its interface id `Iid`) of
// `channels` channels, each at `start`. A channel the control does not have is refused with
// STATUS_INVALID_PARAMETER.
template <class Control, class Value, const GUID& Iid>
class CFeatureControlDouble : public Control, public CUnknown {
public:
    using ControlInterface = Control;
    CFeatureControlDouble(ULONG channels, Value start)
        : CUnknown(nullptr), device(channels, start) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetControl(ULONG, ULONG channel, Value* value) override {
        if (channel >= device.size())
            return STATUS_INVALID_PARAMETER;
        *value = device[channel];
        return STATUS_SUCCESS;
    }
    NTSTATUS SetControl(ULONG, ULONG channel, Value value) override {
        if (channel >= device.size())
            return STATUS_INVALID_PARAMETER;
        writes.push_back(channel);
        if (refused.count(channel))
            return kRefused;
        device[channel] = value;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetChannelCount(ULONG, PULONG count) override {
        *count = static_cast<ULONG>(device.size());
        return STATUS_SUCCESS;
    }

    std::vector<Value> device;  // what the device holds, per channel
    std::set<ULONG> refused;
    std::vector<ULONG> writes;  // channels, in the order they were written
};
template <class Control, class Value, const GUID& Iid>
NTSTATUS CFeatureControlDouble<Control, Value, Iid>::NonDelegatingQueryInterface(REFIID id,
                                                                                 PVOID* out) {
    if (out && IsEqualGUID(id, Iid)) {
        *out = static_cast<Control*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

// A switch control (one byte a channel: mute, automatic gain, loudness ...).
using CSwitchControlDouble =
    CFeatureControlDouble<IFeatureSwitchControl, UCHAR, IID_IFeatureSwitchControl>;

// A level control (16.16 dB a channel) with the range it reports.
class CLevelControlDouble
    : public CFeatureControlDouble<IFeatureLevelControl, LONG, IID_IFeatureLevelControl> {
public:
    CLevelControlDouble(ULONG channels, LONG start, LONG minimum, LONG maximum, LONG resolution)
        : CFeatureControlDouble(channels, start),
          minimum_(minimum),
          maximum_(maximum),
          resolution_(resolution) {}
    NTSTATUS GetRange(ULONG, PLONG max, PLONG min, PLONG res) override {
        *max = maximum_;
        *min = minimum_;
        *res = resolution_;
        return STATUS_SUCCESS;
    }

private:
    LONG minimum_;
    LONG maximum_;
    LONG resolution_;
};

}  // namespace dtest
