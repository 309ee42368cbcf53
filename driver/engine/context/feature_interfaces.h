// The engine's feature interfaces, reached by QueryInterface on the engine object. Entry order
// is fixed: the miniport and its effect items call them by position. Almost every operation
// stores words in the parameter block and marks them changed; the render graph takes them at
// its next block.
#pragma once

#include "driver/engine/core/parameter_block.h"
#include "platform/kernel/ntdef.h"

struct ReverbEnvironment;

// {D5D02360-CC29-11D4-AF01-0050044F07BE}, also answered for
// {681CE8B0-1798-4463-B036-EA39489D2998}.
inline constexpr GUID IID_IStreamOptionsControl = {
    0xD5D02360, 0xCC29, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
inline constexpr GUID IID_IStreamOptionsControl2 = {
    0x681CE8B0, 0x1798, 0x4463, {0xB0, 0x36, 0xEA, 0x39, 0x48, 0x9D, 0x29, 0x98}};
// {D5D02361-CC29-11D4-AF01-0050044F07BE}
inline constexpr GUID IID_IGlobalReverbControl = {
    0xD5D02361, 0xCC29, 0x11D4, {0xAF, 0x01, 0x00, 0x50, 0x04, 0x4F, 0x07, 0xBE}};
// {432B19AE-C5E0-4FF1-B6C9-481A02F44A34}
inline constexpr GUID IID_IVoiceOptionsControl = {
    0x432B19AE, 0xC5E0, 0x4FF1, {0xB6, 0xC9, 0x48, 0x1A, 0x02, 0xF4, 0x4A, 0x34}};
// {3628B958-AEBA-4C5D-A8C2-5F55A41CB84C}
inline constexpr GUID IID_ITovu3DControl = {
    0x3628B958, 0xAEBA, 0x4C5D, {0xA8, 0xC2, 0x5F, 0x55, 0xA4, 0x1C, 0xB8, 0x4C}};
// {D95152C0-5C0E-4B06-94E1-6E70C176FABF}
inline constexpr GUID IID_IEqControl = {
    0xD95152C0, 0x5C0E, 0x4B06, {0x94, 0xE1, 0x6E, 0x70, 0xC1, 0x76, 0xFA, 0xBF}};
// {06CCCE43-2B65-4D5E-A80D-C05A7E75F175}
inline constexpr GUID IID_IKaraokeControl = {
    0x06CCCE43, 0x2B65, 0x4D5E, {0xA8, 0x0D, 0xC0, 0x5A, 0x7E, 0x75, 0xF1, 0x75}};
// {4FECDFA5-E409-47D4-B2FA-C06B987490A5}
inline constexpr GUID IID_IMx2xControl = {
    0x4FECDFA5, 0xE409, 0x47D4, {0xB2, 0xFA, 0xC0, 0x6B, 0x98, 0x74, 0x90, 0xA5}};
// {394D33A4-746B-461D-81DA-B6A5BD0354C6}
inline constexpr GUID IID_IVantorHeadphoneControl = {
    0x394D33A4, 0x746B, 0x461D, {0x81, 0xDA, 0xB6, 0xA5, 0xBD, 0x03, 0x54, 0xC6}};
// {4FF2DFB8-2989-43B1-8472-765C7F232F44}
inline constexpr GUID IID_IVantorHeadphoneV2Control = {
    0x4FF2DFB8, 0x2989, 0x43B1, {0x84, 0x72, 0x76, 0x5C, 0x7F, 0x23, 0x2F, 0x44}};
// {3C648A02-B230-4619-81A7-A27BB7E3BF79}
inline constexpr GUID IID_ISpeakerRoomConvolverControl = {
    0x3C648A02, 0xB230, 0x4619, {0x81, 0xA7, 0xA2, 0x7B, 0xB7, 0xE3, 0xBF, 0x79}};
// {0678CE9B-400A-40FD-909E-FEBFD996708B}
inline constexpr GUID IID_INexaControl = {
    0x0678CE9B, 0x400A, 0x40FD, {0x90, 0x9E, 0xFE, 0xBF, 0xD9, 0x96, 0x70, 0x8B}};
// {B8BD6E95-4A72-4EE4-BBFD-B694D186BBCB}
inline constexpr GUID IID_IBassManagementControl = {
    0xB8BD6E95, 0x4A72, 0x4EE4, {0xBB, 0xFD, 0xB6, 0x94, 0xD1, 0x86, 0xBB, 0xCB}};
// {ECEB3483-6F32-4ED9-B0D6-8ECF4AD614DD}
inline constexpr GUID IID_ISmartVolumeControl = {
    0xECEB3483, 0x6F32, 0x4ED9, {0xB0, 0xD6, 0x8E, 0xCF, 0x4A, 0xD6, 0x14, 0xDD}};
// {11CB4E16-F50E-41AA-AA9C-49DD2B4D2777}
inline constexpr GUID IID_IGxControl = {
    0x11CB4E16, 0xF50E, 0x41AA, {0xAA, 0x9C, 0x49, 0xDD, 0x2B, 0x4D, 0x27, 0x77}};
// {3F3C9658-1504-4AAD-96DF-92FD51084251}
inline constexpr GUID IID_IEffectParamControl = {
    0x3F3C9658, 0x1504, 0x4AAD, {0x96, 0xDF, 0x92, 0xFD, 0x51, 0x08, 0x42, 0x51}};
// {43455288-5BDF-4DB6-A87C-91D773FC3185}
inline constexpr GUID IID_IHeadphoneVirtualizerControl = {
    0x43455288, 0x5BDF, 0x4DB6, {0xA8, 0x7C, 0x91, 0xD7, 0x73, 0xFC, 0x31, 0x85}};
// {41FC17DA-09EA-4523-B757-AEC753FDEF99}
inline constexpr GUID IID_ISpeakerVirtualizerControl = {
    0x41FC17DA, 0x09EA, 0x4523, {0xB7, 0x57, 0xAE, 0xC7, 0x53, 0xFD, 0xEF, 0x99}};
// {A335D157-AC39-4B76-A465-7C7BAA17E7FC}
inline constexpr GUID IID_IExtraOptionsControl = {
    0xA335D157, 0xAC39, 0x4B76, {0xA4, 0x65, 0x7C, 0x7B, 0xAA, 0x17, 0xE7, 0xFC}};
// {556E80C9-C375-425E-B1FB-4C4AADE49286}
inline constexpr GUID IID_ISfxControl = {
    0x556E80C9, 0xC375, 0x425E, {0xB1, 0xFB, 0x4C, 0x4A, 0xAD, 0xE4, 0x92, 0x86}};

// Three stored stream options, reset to 0 when the stream manager opens; no stage reads them.
struct IStreamOptionsControl : IUnknown {
    virtual HRESULT SetStreamOptionA(ULONG option) = 0;
    virtual HRESULT SetStreamOptionB(ULONG option) = 0;
    virtual HRESULT SetStreamOptionC(ULONG option) = 0;
};

// flags: bit 1 global 2D reverb on (the environment given is used), bit 0 locked.
// Returns what applying it to the graph returns (E_NOTIMPL while no graph exists).
// Reverb return levels are 16.16 dB.
struct IGlobalReverbControl : IUnknown {
    virtual HRESULT SetGlobalReverb(const ReverbEnvironment* environment, ULONG flags) = 0;
    virtual HRESULT SetReverbMix(LONG frontLevel, LONG rearLevel) = 0;
};

// The voice option every voice copies when it is made; 1 after each open.
struct IVoiceOptionsControl : IUnknown {
    virtual HRESULT SetVoiceOption(ULONG option) = 0;
};

// Virtual-speaker positioning. Speakers are numbered front left, front right, centre, LFE,
// left surround, right surround, left back, right back; positions are metres with x to the
// right, y up and z to the front. Gains are 16.16 dB.
struct ITovu3DControl : IUnknown {
    virtual HRESULT Enable3D(ULONG on) = 0;
    virtual HRESULT SetSpeakerPosition(LONG speaker, float x, float y, float z) = 0;
    virtual HRESULT SetZeroDbDistance(float distance) = 0;
    virtual HRESULT GetSpeakerGain(LONG speaker, LONG* gain) = 0;
};

// Ten-band equaliser on eight channels; gains are 16.16 dB.
struct IEqControl : IUnknown {
    virtual HRESULT EnableEq(ULONG on) = 0;
    virtual HRESULT SetBandGain(ULONG band, LONG gain) = 0;
    virtual HRESULT SetChannelBandGain(ULONG channel, ULONG band, LONG gain) = 0;
};

struct IKaraokeControl : IUnknown {
    virtual HRESULT EnableKaraoke(ULONG on) = 0;
    virtual HRESULT EnablePitchShift(ULONG on) = 0;
    virtual HRESULT SetPitchShiftLevel(LONG semitones) = 0;
    virtual HRESULT EnableVocalFading(ULONG on) = 0;
    virtual HRESULT SetVocalFadingLevel(ULONG level) = 0;
};

// SetMx2xParams flags the caller's record (bit 31 of its last three words) by its mode.
struct IMx2xControl : IUnknown {
    virtual HRESULT SetMx2xParams(Mx2xParam* record) = 0;
    virtual HRESULT GetMx2xParams(Mx2xParam* record) = 0;
};

// The HRTF convolver in headphone mode.
struct IVantorHeadphoneControl : IUnknown {
    virtual HRESULT EnableVantorHeadphone(ULONG on) = 0;
    virtual HRESULT SetVantorHeadphoneRoom(ULONG room) = 0;
};

struct IVantorHeadphoneV2Control : IUnknown {
    virtual HRESULT EnableVantorHeadphoneV2(ULONG on) = 0;
};

// The HRTF convolver in stereo-speaker mode.
struct ISpeakerRoomConvolverControl : IUnknown {
    virtual HRESULT EnableSpeakerRoomConvolver(ULONG on) = 0;
    virtual HRESULT SetSpeakerConvolverRoom(ULONG room) = 0;
};

struct INexaControl : IUnknown {
    virtual HRESULT SetNexaParams(const NexaParam* record) = 0;
    virtual HRESULT SetNexaOption(ULONG option) = 0;
};

// Bass management. Sub-modes: 0 none, 1 full range, 2 large speakers keep their bass. Main
// channels and speakers are numbered as for ITovu3DControl; delays are milliseconds.
struct IBassManagementControl : IUnknown {
    virtual HRESULT SetBassManagement(ULONG mode, ULONG subMode) = 0;
    virtual HRESULT SetBassCornerFrequency(ULONG frequency) = 0;
    virtual HRESULT SetBassGain(float gainDb) = 0;
    virtual HRESULT SetSpeakerSize(ULONG channel, ULONG size) = 0;
    virtual HRESULT SetSpeakerCompensation(ULONG on) = 0;
    virtual HRESULT SetSpeakerLocation(ULONG speaker, float x, float z) = 0;
    virtual HRESULT SetSpeakerDelays(ULONG centreMs, ULONG sideMs, ULONG backMs) = 0;
};

struct ISmartVolumeControl : IUnknown {
    virtual HRESULT SetSmartVolume(ULONG level) = 0;
    virtual HRESULT SetSmartVolumeOption(ULONG option) = 0;
};

// The 3D listener options.
struct IGxControl : IUnknown {
    virtual HRESULT SetRolloffScale(float scale) = 0;
    virtual HRESULT EnableFocus(ULONG on) = 0;
    virtual HRESULT SetFocusSymmetric(ULONG on) = 0;
    virtual HRESULT SetFocusWidth(LONG degrees) = 0;
    virtual HRESULT SetFocusLevel(LONG millibels) = 0;
    virtual HRESULT SetFocusAzimuth(LONG degrees) = 0;
};

struct IEffectParamControl : IUnknown {
    virtual HRESULT SetVoiceClarityEnable(ULONG on) = 0;
    virtual HRESULT SetVoiceClarityLevel(ULONG level) = 0;
    virtual HRESULT SetVoiceClaritySecondLevel(ULONG level) = 0;
    virtual HRESULT SetVirtualBassEnable(ULONG on) = 0;
    virtual HRESULT SetVirtualBassEngine(ULONG engine) = 0;
    virtual HRESULT SetVirtualBassLevel(ULONG level) = 0;
    virtual HRESULT SetVirtualBassFrequency(ULONG frequency) = 0;
    virtual HRESULT SetClarivexEnable(ULONG on) = 0;
    virtual HRESULT SetClarivexLevel(ULONG level) = 0;
    virtual HRESULT SetAdaptiveVolumeEnable(ULONG on) = 0;
    virtual HRESULT SetAdaptiveVolumeLevel(ULONG level) = 0;
    virtual HRESULT SetAdaptiveVolumeCurve(ULONG curve) = 0;
};

struct IHeadphoneVirtualizerControl : IUnknown {
    virtual HRESULT EnableHeadphoneVirtualizer(ULONG on) = 0;
    virtual HRESULT EnableHeadphoneCentre(ULONG on) = 0;
    virtual HRESULT SetHeadphoneCentreLevel(float level) = 0;
    virtual HRESULT EnableHeadphoneBass(ULONG on) = 0;
    virtual HRESULT SetHeadphoneBassLevel(float level) = 0;
};

// Front spread 0 to 10.
struct ISpeakerVirtualizerControl : IUnknown {
    virtual HRESULT EnableSpeakerVirtualizer(ULONG on) = 0;
    virtual HRESULT SetSpeakerSpread(float spread) = 0;
    virtual HRESULT EnableSpeakerCentre(ULONG on) = 0;
    virtual HRESULT SetSpeakerCentreLevel(float level) = 0;
    virtual HRESULT EnableSpeakerBass(ULONG on) = 0;
    virtual HRESULT SetSpeakerBassLevel(float level) = 0;
};

// Two stored options; no stage reads them.
struct IExtraOptionsControl : IUnknown {
    virtual HRESULT SetExtraOptionA(ULONG option) = 0;
    virtual HRESULT SetExtraOptionB(ULONG option) = 0;
};

// The room virtualiser. Mode 0 speakers, 1 headphones; speaker rooms 0 to 3 (3 plays as 2),
// headphone rooms 0 to 2, level index 0 to 4, room size 0 to 3, banks 0 or 1, gain 0 to 6.02 dB.
struct ISfxControl : IUnknown {
    virtual HRESULT EnableSfx(ULONG on) = 0;
    virtual HRESULT SetSFXMode(ULONG mode) = 0;
    virtual HRESULT SetSFXSpkRoom(ULONG room) = 0;
    virtual HRESULT SetSFXHpRoom(ULONG room) = 0;
    virtual HRESULT SetSfxLevel(ULONG index) = 0;
    virtual HRESULT SetSfxRoomSize(ULONG size) = 0;
    virtual HRESULT SetSfxSpeakerBank(ULONG bank) = 0;
    virtual HRESULT SetSfxHeadphoneBank(ULONG bank) = 0;
    virtual HRESULT SetSfxGain(float gainDb) = 0;
};
