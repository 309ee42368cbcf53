// The controls a feature unit offers its nodes: switches (mute, automatic gain, loudness ...) as
// one byte per channel, levels (volume, tone ...) as 16.16 dB per channel with the range the
// device reports. Channels are the node's channel indexes; the unit maps them onto the device's.
#pragma once

#include "platform/portcls/unknown.h"

// Feature-unit control selectors.
inline constexpr ULONG kControlMute = 1;
inline constexpr ULONG kControlVolume = 2;
inline constexpr ULONG kControlBass = 3;
inline constexpr ULONG kControlMid = 4;
inline constexpr ULONG kControlTreble = 5;
inline constexpr ULONG kControlGraphicEqualizer = 6;
inline constexpr ULONG kControlAutomaticGain = 7;
inline constexpr ULONG kControlDelay = 8;
inline constexpr ULONG kControlBassBoost = 9;
inline constexpr ULONG kControlLoudness = 10;

// {AE45E80C-D8A3-4E59-B8DF-C0EC0B62F3CC}
inline constexpr GUID IID_IFeatureSwitchControl = {
    0xAE45E80C, 0xD8A3, 0x4E59, {0xB8, 0xDF, 0xC0, 0xEC, 0x0B, 0x62, 0xF3, 0xCC}};
// {934E9EE1-3402-4AE4-B520-E1E4925FAC8E}
inline constexpr GUID IID_IFeatureLevelControl = {
    0x934E9EE1, 0x3402, 0x4AE4, {0xB5, 0x20, 0xE1, 0xE4, 0x92, 0x5F, 0xAC, 0x8E}};

struct IFeatureSwitchControl : public IUnknown {
    virtual NTSTATUS GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) = 0;
    virtual NTSTATUS SetControl(ULONG Selector, ULONG Channel, UCHAR Value) = 0;
    // The channels that have the control (STATUS_UNSUCCESSFUL and 0 when none has it).
    virtual NTSTATUS GetChannelCount(ULONG Selector, PULONG Count) = 0;
};

struct IFeatureLevelControl : public IUnknown {
    virtual NTSTATUS GetControl(ULONG Selector, ULONG Channel, PLONG Level) = 0;
    virtual NTSTATUS SetControl(ULONG Selector, ULONG Channel, LONG Level) = 0;
    virtual NTSTATUS GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) = 0;
    virtual NTSTATUS GetChannelCount(ULONG Selector, PULONG Count) = 0;
};
