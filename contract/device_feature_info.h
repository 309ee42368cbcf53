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

// featureMask bits.
inline constexpr ULONG kFeatureVirtualSpeaker = 1u << 0;
inline constexpr ULONG kFeatureEqualiser = 1u << 2;
inline constexpr ULONG kFeatureBassManagement = 1u << 3;
inline constexpr ULONG kFeatureSmartVolume = 1u << 4;
// Either of these switches the decoder features off.
inline constexpr ULONG kFeatureDecodersOff = (1u << 5) | (1u << 6);
inline constexpr ULONG kFeatureMicArray = (1u << 9) | (1u << 10) | (1u << 12);
inline constexpr ULONG kFeatureKaraoke = (1u << 13) | (1u << 14);
inline constexpr ULONG kFeatureMicEffects = (1u << 15) | (1u << 17);
// Voice clarity, virtual bass, adaptive volume and the enhancer: any of them creates the effect
// parameter item.
inline constexpr ULONG kFeatureEffectParameters = 0xFu << 18;

// decoderMask bits.
inline constexpr ULONG kDecoderHeadphoneVirtualiser = 1u << 2;
inline constexpr ULONG kDecoderMx2x = 1u << 3;
inline constexpr ULONG kDecoderNexa = 1u << 6;

// flags bits.
inline constexpr ULONG kDeviceFeatureAsio = 1u << 1;
inline constexpr ULONG kDeviceFeatureGx = (1u << 0) | (1u << 2);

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
