// The driver's private kernel-streaming property set on every wave filter. Configuration clients
// find the filters under the driver's enumeration interface class and, with filter-level get and
// set requests, read the endpoint's feature record, read and set its output format and
// environment bytes, set the global reverb, and read and write the effect items' values. The ids
// and value layouts here are what the configuration library's property-name map points at.
#pragma once

#include "platform/portcls/portcls.h"

// {54E1B8FD-AEC0-49AB-8923-816C2E7478C5}
inline constexpr GUID DspPropertySet = {
    0x54E1B8FD, 0xAEC0, 0x49AB, {0x89, 0x23, 0x81, 0x6C, 0x2E, 0x74, 0x78, 0xC5}};

// Property ids of the set.
inline constexpr ULONG kDspPropCapabilities = 1;   // get: the 32-byte DeviceFeatureInfo
inline constexpr ULONG kDspPropCurrentFormat = 2;  // get, set: 40-byte WAVEFORMATEXTENSIBLE
inline constexpr ULONG kDspPropTestFormat = 3;     // set: is this format the endpoint's?
inline constexpr ULONG kDspPropGlobalReverb = 4;   // get, set: {preset word, room size}
inline constexpr ULONG kDspPropEnvironment = 11;   // get, set: three bytes
inline constexpr ULONG kDspPropMicEnc = 12;
inline constexpr ULONG kDspPropMicBeamforming = 18;
inline constexpr ULONG kDspPropMicNoiseReduction = 19;
inline constexpr ULONG kDspPropVoiceClarity = 3001;
inline constexpr ULONG kDspPropVirtualBass = 3002;
inline constexpr ULONG kDspPropAdaptiveVolume = 3003;
inline constexpr ULONG kDspPropClarivex = 3004;
// The other ids (5 to 10, 13 to 17, 3000) are the item ids themselves (items/dsp_property_item.h).

// The global reverb preset word: the preset in bits 0-7 (28 turns the reverb off in the old
// mode), bit 8 new mode with reverb on, bit 9 new mode with reverb off, bit 10 new mode alone.
inline constexpr ULONG kReverbPresetMask = 0xFF;
inline constexpr ULONG kReverbOffPreset = 28;
inline constexpr ULONG kReverbNewModeOn = 1u << 8;
inline constexpr ULONG kReverbNewModeOff = 1u << 9;
inline constexpr ULONG kReverbNewModeOnly = 1u << 10;

// The wave filter's own automation table: the component id and the private set, in the order
// configuration clients see them.
extern const PCAUTOMATION_TABLE gWaveFilterAutomation;

// The new-mode byte of the global reverb: one for the whole driver.
UCHAR GlobalReverbNewMode();
