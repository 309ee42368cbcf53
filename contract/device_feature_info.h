// DeviceFeatureInfo: the 32-byte record that tells, for one endpoint, which engine features the
// driver offers on it and whether the ASIO interface may use it. The device-level object keeps one
// for the whole device, the audio functions derive one per endpoint, the terminal pin nodes keep
// the one of their endpoint kind, and the wave filter hands it whole to the control panel.
#pragma once

#include <cstddef>

#include "platform/common/wintypes.h"

struct DeviceFeatureInfo {
    ULONG featureMask;   // engine features of the endpoint (bits below)
    ULONG reserved1[3];  // zero
    ULONG decoderMask;   // decoder features; see DecoderMaskInForce
    ULONG reserved2;     // zero
    ULONG flags;         // GX environment (bits 0 and 2 together), ASIO (bit 1)
    ULONG reserved3;     // zero
};
static_assert(sizeof(DeviceFeatureInfo) == 32);
static_assert(offsetof(DeviceFeatureInfo, decoderMask) == 16);
static_assert(offsetof(DeviceFeatureInfo, flags) == 24);

// featureMask bits. The bits "for the panel" mean nothing to the driver: it carries them in the
// record unchanged for the control panel.
inline constexpr ULONG kFeatureVirtualSpeaker = 1u << 0;
inline constexpr ULONG kFeaturePanelBit1 = 1u << 1;
inline constexpr ULONG kFeatureEqualiser = 1u << 2;
inline constexpr ULONG kFeatureBassManagement = 1u << 3;
inline constexpr ULONG kFeatureSmartVolume = 1u << 4;
// Either of these switches the decoder features off.
inline constexpr ULONG kFeatureDecodersOffA = 1u << 5;
inline constexpr ULONG kFeatureDecodersOffB = 1u << 6;
inline constexpr ULONG kFeatureDecodersOff = kFeatureDecodersOffA | kFeatureDecodersOffB;
inline constexpr ULONG kFeaturePanelBit7 = 1u << 7;
// The microphone array's voice processing: any of the three offers the array item; without the
// stereo bit the array's second microphone is not a voice channel.
inline constexpr ULONG kFeatureMicArrayStereo = 1u << 9;
inline constexpr ULONG kFeatureMicArrayA = 1u << 10;
inline constexpr ULONG kFeatureMicArrayB = 1u << 12;
inline constexpr ULONG kFeatureMicArray =
    kFeatureMicArrayStereo | kFeatureMicArrayA | kFeatureMicArrayB;
// Karaoke: its pitch shift and its vocal fading.
inline constexpr ULONG kFeaturePitchShift = 1u << 13;
inline constexpr ULONG kFeatureVocalFading = 1u << 14;
inline constexpr ULONG kFeatureKaraoke = kFeaturePitchShift | kFeatureVocalFading;
// The microphone effects: echo and the voice changer's magic voice.
inline constexpr ULONG kFeatureMicEcho = 1u << 15;
inline constexpr ULONG kFeaturePanelBit16 = 1u << 16;
inline constexpr ULONG kFeatureMagicVoice = 1u << 17;
inline constexpr ULONG kFeatureMicEffects = kFeatureMicEcho | kFeatureMagicVoice;
// The effect parameter records: any of them creates the effect parameter item.
inline constexpr ULONG kFeatureVoiceClarity = 1u << 18;
inline constexpr ULONG kFeatureVirtualBass = 1u << 19;
inline constexpr ULONG kFeatureAdaptiveVolume = 1u << 20;
inline constexpr ULONG kFeatureEnhancer = 1u << 21;
inline constexpr ULONG kFeatureEffectParameters =
    kFeatureVoiceClarity | kFeatureVirtualBass | kFeatureAdaptiveVolume | kFeatureEnhancer;
// Marks a microphone endpoint of a device that keeps its whole record on every endpoint.
inline constexpr ULONG kFeatureMicrophoneMark = 1u << 23;

// decoderMask bits.
inline constexpr ULONG kDecoderHeadphoneVirtualiser = 1u << 2;
inline constexpr ULONG kDecoderMx2x = 1u << 3;
inline constexpr ULONG kDecoderNexa = 1u << 6;

// flags bits. The GX environment needs both of its bits; the panel's bits are carried for it.
inline constexpr ULONG kDeviceFeatureGxLow = 1u << 0;
inline constexpr ULONG kDeviceFeatureAsio = 1u << 1;
inline constexpr ULONG kDeviceFeatureGxHigh = 1u << 2;
inline constexpr ULONG kDeviceFeatureGx = kDeviceFeatureGxLow | kDeviceFeatureGxHigh;
inline constexpr ULONG kDeviceFeaturePanelFlag4 = 1u << 4;
inline constexpr ULONG kDeviceFeaturePanelFlag6 = 1u << 6;

// The decoder features the record offers: its decoderMask, unless a decoders-off bit is set.
inline ULONG DecoderMaskInForce(const DeviceFeatureInfo& info) {
    return (info.featureMask & kFeatureDecodersOff) ? 0 : info.decoderMask;
}
inline bool IsAsioCapable(const DeviceFeatureInfo& info) {
    return (info.flags & kDeviceFeatureAsio) != 0;
}
// The GX environment effect needs both of its flag bits.
inline bool OffersGxEnvironment(const DeviceFeatureInfo& info) {
    return (info.flags & kDeviceFeatureGx) == kDeviceFeatureGx;
}
