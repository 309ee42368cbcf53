// The driver's private kernel-streaming property set on every wave filter, as its clients see it:
// the set, its property ids, the effect items' ids and the little-endian records each id carries.
// The driver serves these records and the configuration library, the tools and the tests build
// and read them from this one header, so a change made here reaches every side.
//
// Configuration clients find the filters under the enumeration interface class
// (contract/device_interface_classes.h) and send filter-level get and set requests. A record's
// size is the value length a request carries; a shorter value is refused.
#pragma once

#include <cstddef>

#include "platform/common/wintypes.h"

// {54E1B8FD-AEC0-49AB-8923-816C2E7478C5}
inline constexpr GUID DspPropertySet = {
    0x54E1B8FD, 0xAEC0, 0x49AB, {0x89, 0x23, 0x81, 0x6C, 0x2E, 0x74, 0x78, 0xC5}};

// Property ids of the set.
inline constexpr ULONG kDspPropCapabilities = 1;   // get: the 32-byte DeviceFeatureInfo
inline constexpr ULONG kDspPropCurrentFormat = 2;  // get, set: 40-byte WAVEFORMATEXTENSIBLE
inline constexpr ULONG kDspPropTestFormat = 3;     // set: is this format the endpoint's?
inline constexpr ULONG kDspPropGlobalReverb = 4;   // get, set: GlobalReverbRecord
inline constexpr ULONG kDspPropEnvironment = 11;   // get, set: EnvironmentRecord
// The microphone array item's three switches, each a MicArraySwitchRecord.
inline constexpr ULONG kDspPropMicEnc = 12;
inline constexpr ULONG kDspPropMicBeamforming = 18;
inline constexpr ULONG kDspPropMicNoiseReduction = 19;
// The effect parameter item's four records.
inline constexpr ULONG kDspPropVoiceClarity = 3001;
inline constexpr ULONG kDspPropVirtualBass = 3002;
inline constexpr ULONG kDspPropAdaptiveVolume = 3003;
inline constexpr ULONG kDspPropClarivex = 3004;
// The other ids (5 to 10, 13 to 17, 3000) are the item ids themselves.

// Item ids in the wave miniport's item list; the ids a client sends for the items that serve one.
inline constexpr LONG kItemEq = 5;                // EqRequest
inline constexpr LONG kItemVirtualSpeaker = 6;    // VirtualSpeakerRequest
inline constexpr LONG kItemBassManagement = 7;    // BassManagementRequest
inline constexpr LONG kItemSmartVolume = 8;       // SmartVolumeRecord
inline constexpr LONG kItemMicEffect = 9;         // MicEffectRequest
inline constexpr LONG kItemSfxEffect = 10;        // SfxEffectRecord, its short form
inline constexpr LONG kItemVantorHeadphone = 13;  // VantorHeadphoneParamRecord
inline constexpr LONG kItemMx2x = 14;             // Mx2xParamRecord
inline constexpr LONG kItemNexa = 15;             // NexaParamRecord
inline constexpr LONG kItemKaraoke = 16;          // KaraokeRequest
inline constexpr LONG kItemSfxEffectEx = 17;      // SfxEffectRecord, any of its forms
inline constexpr LONG kItemGx = 3000;             // GxParamRecord
// Reached through the property ids above, never sent as ids themselves.
inline constexpr LONG kItemEffectParams = 0x8BB9;
inline constexpr LONG kItemMicArray = 0x800C;

// The read selector's flag: a set whose first word has it stores the record for the next get.
inline constexpr ULONG kReadSelectorFlag = 0x80000000u;

// The global reverb (id 4): the preset word and the room size (0 small, 2 large). The preset
// word holds the preset in bits 0-7 (28 turns the reverb off in the old mode), bit 8 new mode
// with reverb on, bit 9 new mode with reverb off, bit 10 new mode alone.
struct GlobalReverbRecord {
    ULONG PresetWord;
    ULONG RoomSize;
};
static_assert(sizeof(GlobalReverbRecord) == 8);
inline constexpr ULONG kReverbPresetMask = 0xFF;
inline constexpr ULONG kReverbOffPreset = 28;
inline constexpr ULONG kReverbNewModeOn = 1u << 8;
inline constexpr ULONG kReverbNewModeOff = 1u << 9;
inline constexpr ULONG kReverbNewModeOnly = 1u << 10;

// The channel handling (id 11): three switches of one byte each.
struct EnvironmentRecord {
    UCHAR ChannelCopy;    // stereo copied onto every speaker
    UCHAR SwapCentreLfe;  // centre and LFE exchanged
    UCHAR SwapSideBack;   // the side and back pairs exchanged
};
static_assert(sizeof(EnvironmentRecord) == 3);

// The equaliser request, the value of item 5: {selector: 0-9 a band, 10 the enable, bit 31 read
// selector; the band's 16.16 dB gain, or the enable in its low byte}.
struct EqRequest {
    ULONG Selector;
    LONG Value;
};
static_assert(sizeof(EqRequest) == 8);
inline constexpr ULONG kEqBands = 10;
inline constexpr ULONG kEqEnableSelector = 10;

// The virtual-speaker request, the value of item 6.
struct VirtualSpeakerRequest {
    ULONG Selector;   // 0-7 a speaker, 8 the effect, 9 the head; bit 31: read selector
    ULONG Operation;  // per selector
    ULONG Operand[3];
};
static_assert(sizeof(VirtualSpeakerRequest) == 20);
inline constexpr ULONG kVirtualSpeakerWhole = 8;   // the selector of the effect as a whole
inline constexpr ULONG kVirtualSpeakerEnable = 3;  // its operation that switches it

// The bass-management request, the value of item 7.
struct BassManagementRequest {
    LONG Selector;  // speaker 0-7 or 8 the whole; negative: read selector
    ULONG Group;    // 0 sizes and bass, 1 delays and compensation
    ULONG Value[3];
};
static_assert(sizeof(BassManagementRequest) == 20);
inline constexpr LONG kBassManagementWhole = 8;  // the selector of what is no speaker's

// Smart volume, item 8: its level, 0 off.
struct SmartVolumeRecord {
    ULONG Level;
};
static_assert(sizeof(SmartVolumeRecord) == 4);

// The microphone-effect request, the value of item 9.
struct MicEffectRequest {
    LONG Selector;  // 0 master, 1 mode, 2 echo, 3 echo gain, 4 preset, 5 magic voice; < 0 read
    LONG Value;     // a byte for the switches
};
static_assert(sizeof(MicEffectRequest) == 8);

// The room virtualiser, items 10 (the short form only) and 17 (any form).
struct SfxEffectRecord {
    ULONG Enable;
    ULONG Mode;           // 0 speakers, 1 headphones
    ULONG SpeakerRoom;    // 0-3
    ULONG HeadphoneRoom;  // 0-2
    ULONG Level;          // 0-4
    ULONG RoomSize;       // 0-3
    ULONG SpeakerBank;    // 0-1
    ULONG HeadphoneBank;  // 0-1
    float Gain;           // 0.0-6.02 dB
};
static_assert(sizeof(SfxEffectRecord) == 36);
// The record's three lengths: its first four words, its first six, all of it.
inline constexpr ULONG kSfxShortForm = offsetof(SfxEffectRecord, Level);
inline constexpr ULONG kSfxMiddleForm = offsetof(SfxEffectRecord, SpeakerBank);
inline constexpr ULONG kSfxFullForm = sizeof(SfxEffectRecord);

// The headphone virtualiser, item 13.
struct VantorHeadphoneParamRecord {
    UCHAR Enable;
    UCHAR Carried[3];
    ULONG Room;
};
static_assert(sizeof(VantorHeadphoneParamRecord) == 8);

// The Mx2x matrix decoder, item 14.
struct Mx2xParamRecord {
    ULONG Enable;
    ULONG Mode;
    ULONG FirstSteering;   // 0-14
    ULONG SecondSteering;  // 0-7
    LONG Flag;
};
static_assert(sizeof(Mx2xParamRecord) == 20);

// The Nexa matrix decoder, item 15.
struct NexaParamRecord {
    ULONG Enable;
    ULONG Mode;
    float Gain;
    ULONG Step;  // 0-14
};
static_assert(sizeof(NexaParamRecord) == 16);

// The karaoke request, the value of item 16: {selector: 0 karaoke, 1 pitch-shift enable, 2 pitch
// shift, 3 vocal-fading enable, 4 vocal-fading level, bit 31 read selector; the value}.
struct KaraokeRequest {
    ULONG Selector;
    LONG Value;
};
static_assert(sizeof(KaraokeRequest) == 8);

// The GX listener options, item 3000.
struct GxParamRecord {
    float Level;
    ULONG Word1;
    ULONG Word2;
    ULONG Word3;
    ULONG Word4;
    ULONG Word5;
};
static_assert(sizeof(GxParamRecord) == 24);

// The effect parameter item's records, one per property id 3001 to 3004.
struct VoiceClarityParam {
    ULONG Enable;
    ULONG Level;
    ULONG SecondLevel;  // 0 turns the second stage off
};
struct VirtualBassParam {
    ULONG Enable;
    ULONG Engine;  // 0 or 1
    ULONG Level;
    ULONG Frequency;  // Hz
};
struct AdaptiveVolumeParam {
    ULONG Enable;
    ULONG Curve;
    ULONG Level;  // 0-100: target loudness level x 0.2 - 37 dB
};
struct ClarivexParam {
    ULONG Enable;
    ULONG Level;
};
static_assert(sizeof(VoiceClarityParam) == 12 && sizeof(VirtualBassParam) == 16 &&
              sizeof(AdaptiveVolumeParam) == 12 && sizeof(ClarivexParam) == 8);

// The microphone array's switches, property ids 12, 18 and 19: one word each.
struct MicArraySwitchRecord {
    ULONG On;
};
static_assert(sizeof(MicArraySwitchRecord) == 4);
