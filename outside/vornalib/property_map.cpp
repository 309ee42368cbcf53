#include "outside/vornalib/property_map.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/device_feature_info.h"

namespace vorna {
namespace {

// How a write's bytes are read and how a read answers.
enum class Type { Integer = 1, Float = 2, Text = 3, Short = 5 };

// The endpoints a name applies to, by the panel's endpoint number.
constexpr uint32_t Bit(uint32_t type) {
    return 1u << type;
}
constexpr uint32_t kPlayback =
    Bit(kTypeSpeaker) | Bit(kTypeHeadphones) | Bit(kTypeSpdif) | Bit(kTypeHdmi);
constexpr uint32_t kSpeakers = Bit(kTypeSpeaker) | Bit(kTypeHeadphones);
constexpr uint32_t kRecording =
    Bit(kTypeMicrophone) | Bit(kTypeLineIn) | Bit(kTypeAuxIn) | Bit(kTypeSpdif);
constexpr uint32_t kMicrophone = Bit(kTypeMicrophone);
constexpr uint32_t kEvery = kPlayback | kRecording;

// Where the driver keeps a name's value.
enum class Target {
    DeviceId,       // the device's instance path, from the filter's link
    Features,       // the endpoint's feature record, private id 1, as eight numbers
    DriverVersion,  // the wave filter's component id: version.revision
    Volume,         // KSPROPERTY_AUDIO_VOLUMELEVEL on the path's volume node number `id`
    VolumeRange,    // that node's range: `offset` 0 top, 1 floor, 2 step (dB)
    Mute,           // KSPROPERTY_AUDIO_MUTE on the path's mute node number `id`
    Tone,           // KSPROPERTY_AUDIO_BASS or _TREBLE (`id`) on the path's tone node
    Default,        // the audio stack's default endpoint of the endpoint's data flow
    Format,      // a field of the output format, private id 2: `offset` 0 rate, 1 bits, 2 channels
    TestFormat,  // whether the endpoint plays a format, private id 3
    Reverb,      // the global reverb, private id 4: `offset` 0 switch, 1 environment, 2 room
    Item,        // a field of a private record (an effect item), below
    SpeakerPlace,  // a virtual speaker's place, item 6: `selector` the speaker, `offset` 0
                   // angle, 1 distance
    SpeakerSizes,  // the large speakers of bass management, item 7, as a channel mask
    ShiftLevel,    // the virtual speaker page's level for a distance, or the reverse (`offset`)
    EchoCancel,    // whether the microphone array's voice engine cancels echo (below)
    NotOffered,    // a name the panel knows and this driver has nothing for
};

// A field of a private record.
enum class Field { U8, U32, I32, F32 };

// Laws between the panel's value and the driver's field.
enum class Law {
    Same,           // the value itself
    Db,             // decibels <-> 16.16 fixed-point decibels
    Plus,           // driver = panel + param (a numbering that starts elsewhere)
    Environment,    // the panel's environment list <-> the driver's global reverb presets
    EchoLevel,      // echo level 0..100 <-> echo gain level/5 - 20 dB (0 is -20 dB, 100 is 0 dB)
    KaraokeSwitch,  // a karaoke stage's switch; the karaoke itself is on while either stage is
    MicSwitch,      // echo (param 0) or magic voice (1): switching one on puts the voice changer
                    // in its mode and switches the other off
    VolumeScalar,   // 0..1 <-> decibels linear across the node's range: 0 its floor, 1 its top
};

struct Entry {
    const char16_t* name;
    Type type;
    uint32_t kinds;
    Target target;
    uint32_t id = 0;        // the private set's id, a node number, a KS property id
    uint32_t size = 0;      // the record's bytes
    int32_t selector = -1;  // the record's first word (an item's selector); -1: none
    uint32_t word1 = 0;     // its second word with a selector (an operation, a group)
    uint32_t offset = 0;    // the field's byte offset, or which of a target's fields
    Field field = Field::U32;
    Law law = Law::Same;
    double param = 0;
    bool writable = false;
    double min = 0, max = 0;  // the panel's range of a write
};

Entry Read(const char16_t* name, Type type, uint32_t kinds, Target target, uint32_t id = 0,
           uint32_t offset = 0) {
    Entry e{name, type, kinds, target};
    e.id = id;
    e.offset = offset;
    return e;
}

Entry Write(Entry e, double min, double max, Law law = Law::Same, double param = 0) {
    e.writable = true;
    e.min = min;
    e.max = max;
    e.law = law;
    e.param = param;
    return e;
}

// A field of a private record; with a selector the record is read by a set with bit 31 of the
// selector, then a get, and written with the selector as it is.
Entry Field_(const char16_t* name, Type type, uint32_t kinds, uint32_t id, uint32_t size,
             int32_t selector, uint32_t word1, uint32_t offset, Field field) {
    Entry e{name, type, kinds, Target::Item};
    e.id = id;
    e.size = size;
    e.selector = selector;
    e.word1 = word1;
    e.offset = offset;
    e.field = field;
    return e;
}

Entry Switch(const char16_t* name, uint32_t kinds, uint32_t id, uint32_t size, int32_t selector,
             uint32_t word1, uint32_t offset, Field field, Law law = Law::Same, double param = 0) {
    return Write(Field_(name, Type::Integer, kinds, id, size, selector, word1, offset, field), 0, 1,
                 law, param);
}

// A switch the panel only shows: the driver's record says whether the effect runs.
Entry Indicator(const char16_t* name, uint32_t kinds, uint32_t id, uint32_t size, uint32_t offset,
                Field field) {
    return Field_(name, Type::Integer, kinds, id, size, -1, 0, offset, field);
}

Entry Missing(const char16_t* name, Type type, uint32_t kinds) {
    return Read(name, type, kinds, Target::NotOffered);
}

// The fields of the driver's records (contract/private_property_set.h) that the map reaches by
// offset: the value after a selector, a virtual speaker's operands, bass management's values.
constexpr uint32_t kEqValue = offsetof(EqRequest, Value);
constexpr uint32_t kKaraokeValue = offsetof(KaraokeRequest, Value);
constexpr uint32_t kMicEffectValue = offsetof(MicEffectRequest, Value);
constexpr uint32_t kSpeakerOperand = offsetof(VirtualSpeakerRequest, Operand);
constexpr uint32_t kBassValue = offsetof(BassManagementRequest, Value);
constexpr uint32_t kWord = sizeof(ULONG);

// Selectors of the virtual speaker item by the panel's speaker names.
constexpr int32_t kSpeakerLF = 0, kSpeakerRF = 1, kSpeakerC = 2, kSpeakerLFE = 3, kSpeakerLS = 4,
                  kSpeakerRS = 5, kSpeakerLB = 6, kSpeakerRB = 7;

Entry Place(const char16_t* name, int32_t speaker, uint32_t which) {
    Entry e =
        Read(name, Type::Integer, kSpeakers, Target::SpeakerPlace, kItemVirtualSpeaker, which);
    e.selector = speaker;
    return which == 0 ? Write(e, -180, 180) : Write(e, 0, 100);
}

std::vector<Entry> BuildTable() {
    std::vector<Entry> t;
    // What the endpoint is.
    t.push_back(Read(u"GetDeviceID", Type::Text, kEvery, Target::DeviceId));
    t.push_back(
        Read(u"GetSupportFeature", Type::Text, kEvery, Target::Features, kDspPropCapabilities));
    t.push_back(Read(u"GetDriverVer", Type::Text, kEvery, Target::DriverVersion));
    for (const char16_t* name :
         {u"GetAudioCodecName", u"Get3DAudioEngine", u"GetDirectXVer", u"GetAudioController"})
        t.push_back(Missing(name, Type::Text, kEvery));
    for (const char16_t* name :
         {u"IsSupportVantorLiveEncode", u"IsSupportOrvixInteractive", u"IsSupportTovuSurround71"})
        t.push_back(Missing(name, Type::Integer, kPlayback));
    t.push_back(Write(Read(u"DefaultDeviceControl", Type::Integer, kEvery, Target::Default), 1, 1));

    // Volumes: the first volume and mute nodes on the endpoint's path, and the second stage of a
    // recording path (the "AA" names). A channel of -1 is the loudest channel: a read answers its
    // level, a write moves every channel with it (mute: a read answers the first channel, a
    // write sets every channel).
    t.push_back(Write(Read(u"VolumeScalarControl", Type::Float, kEvery, Target::Volume, 0), 0, 1,
                      Law::VolumeScalar));
    t.push_back(
        Write(Read(u"VolumeControl", Type::Float, kEvery, Target::Volume, 0), -200, 200, Law::Db));
    t.push_back(Write(Read(u"MuteControl", Type::Integer, kEvery, Target::Mute, 0), 0, 1));
    t.push_back(Write(Read(u"AAVolumeScalarControl", Type::Float, kRecording, Target::Volume, 1), 0,
                      1, Law::VolumeScalar));
    t.push_back(Write(Read(u"AAVolumeControl", Type::Float, kRecording, Target::Volume, 1), -200,
                      200, Law::Db));
    t.push_back(Write(Read(u"AAMuteControl", Type::Integer, kRecording, Target::Mute, 1), 0, 1));
    t.push_back(Read(u"GetMaxVol", Type::Float, kEvery, Target::VolumeRange, 0, 0));
    t.push_back(Read(u"GetMinVol", Type::Float, kEvery, Target::VolumeRange, 0, 1));
    t.push_back(Read(u"GetVolStep", Type::Float, kEvery, Target::VolumeRange, 0, 2));
    t.push_back(Read(u"GetAAMaxVol", Type::Float, kRecording, Target::VolumeRange, 1, 0));
    t.push_back(Read(u"GetAAMinVol", Type::Float, kRecording, Target::VolumeRange, 1, 1));
    t.push_back(Read(u"GetAAVolStep", Type::Float, kRecording, Target::VolumeRange, 1, 2));
    // The line-in monitor on a playback endpoint, and a microphone boost stage: this driver's
    // topology has neither.
    for (const char16_t* name :
         {u"AAVolumeScalarControlEx", u"AAVolumeControlEx", u"AAMuteControlEx", u"GetAAMaxVolEx",
          u"GetAAMinVolEx", u"GetAAVolStepEx"})
        t.push_back(Missing(name, name[2] == u'M' ? Type::Integer : Type::Float, kPlayback));
    t.push_back(Missing(u"BoostControl", Type::Float, kRecording));
    t.push_back(
        Write(Read(u"HWEQBassControl", Type::Float, kSpeakers, Target::Tone, KSPROPERTY_AUDIO_BASS),
              -200, 200, Law::Db));
    t.push_back(Write(
        Read(u"HWEQTrebleControl", Type::Float, kSpeakers, Target::Tone, KSPROPERTY_AUDIO_TREBLE),
        -200, 200, Law::Db));

    // The output format.
    t.push_back(Write(Read(u"DevSampleRateControl", Type::Integer, kPlayback, Target::Format,
                           kDspPropCurrentFormat, 0),
                      8000, 192000));
    t.push_back(Write(Read(u"DevBitDepthControl", Type::Short, kPlayback, Target::Format,
                           kDspPropCurrentFormat, 1),
                      8, 32));
    t.push_back(Write(Read(u"DevChannelNumControl", Type::Short, kPlayback, Target::Format,
                           kDspPropCurrentFormat, 2),
                      1, 8));
    t.push_back(
        Read(u"IsSupportFormat", Type::Integer, kPlayback, Target::TestFormat, kDspPropTestFormat));

    // Equaliser (item 5): ten bands of +-dB, one slider step a whole decibel.
    t.push_back(Switch(u"Enable_EQ_GFX", kPlayback, kItemEq, sizeof(EqRequest), kEqEnableSelector,
                       0, kEqValue, Field::U8));
    static const char16_t* const kSliders[kEqBands] = {
        u"EQ_Slider1", u"EQ_Slider2", u"EQ_Slider3", u"EQ_Slider4", u"EQ_Slider5",
        u"EQ_Slider6", u"EQ_Slider7", u"EQ_Slider8", u"EQ_Slider9", u"EQ_Slider10"};
    for (int32_t band = 0; band < int32_t(kEqBands); ++band)
        t.push_back(Write(Field_(kSliders[band], Type::Integer, kPlayback, kItemEq,
                                 sizeof(EqRequest), band, 0, kEqValue, Field::I32),
                          -20, 20, Law::Db));

    // Environment (the global reverb), in the driver's three room sizes: the panel lists no room
    // first (the driver's silent preset 0), then the classic environments in their order, whose
    // rooms the driver keeps in that order but for the padded cell, which comes last.
    t.push_back(Write(
        Read(u"Enable_RFX_GFX", Type::Integer, kPlayback, Target::Reverb, kDspPropGlobalReverb, 0),
        0, 1));
    t.push_back(Write(
        Read(u"RFX_ENVIRONMENT", Type::Integer, kPlayback, Target::Reverb, kDspPropGlobalReverb, 1),
        0, 26, Law::Environment));
    t.push_back(Write(
        Read(u"RFX_ROOMSIZE", Type::Integer, kPlayback, Target::Reverb, kDspPropGlobalReverb, 2), 0,
        2));

    // Karaoke (item 16): key shift in semitones, vocal fading 0..100.
    t.push_back(Switch(u"Enable_KEYSHIFT_GFX", kPlayback, kItemKaraoke, sizeof(KaraokeRequest), 1,
                       0, kKaraokeValue, Field::U8, Law::KaraokeSwitch, 3));
    t.push_back(Write(Field_(u"KEYSHIFT_LEVEL", Type::Integer, kPlayback, kItemKaraoke,
                             sizeof(KaraokeRequest), 2, 0, kKaraokeValue, Field::I32),
                      -12, 12));
    t.push_back(Switch(u"Enable_VOCALCANCEL_GFX", kPlayback, kItemKaraoke, sizeof(KaraokeRequest),
                       3, 0, kKaraokeValue, Field::U8, Law::KaraokeSwitch, 1));
    t.push_back(Write(Field_(u"VOCALCANCEL_LEVEL", Type::Integer, kPlayback, kItemKaraoke,
                             sizeof(KaraokeRequest), 4, 0, kKaraokeValue, Field::I32),
                      0, 100));

    // Microphone effects (item 9): echo and magic voice, one at a time. The magic-voice choices
    // 0..3 are the voice changer's presets 1..4 (preset 0 is the plain voice).
    t.push_back(Switch(u"Enable_MICECHO", kMicrophone, kItemMicEffect, sizeof(MicEffectRequest), 2,
                       0, kMicEffectValue, Field::U8, Law::MicSwitch, 0));
    t.push_back(Write(Field_(u"MICECHO_Level", Type::Integer, kMicrophone, kItemMicEffect,
                             sizeof(MicEffectRequest), 3, 0, kMicEffectValue, Field::I32),
                      0, 100, Law::EchoLevel));
    t.push_back(Switch(u"Enable_MAGICVOICE", kMicrophone, kItemMicEffect, sizeof(MicEffectRequest),
                       5, 0, kMicEffectValue, Field::U8, Law::MicSwitch, 1));
    t.push_back(Write(Field_(u"MagicVoice_Selection", Type::Integer, kMicrophone, kItemMicEffect,
                             sizeof(MicEffectRequest), 4, 0, kMicEffectValue, Field::I32),
                      0, 3, Law::Plus, 1));

    // Microphone array (item 0x800C through its three ids): ENC and beamforming exclude each
    // other in the driver.
    t.push_back(Switch(u"Enable_ENC_LFX", kMicrophone, kDspPropMicEnc, sizeof(MicArraySwitchRecord),
                       -1, 0, 0, Field::U32));
    t.push_back(Switch(u"HWENCControl", kMicrophone, kDspPropMicEnc, sizeof(MicArraySwitchRecord),
                       -1, 0, 0, Field::U32));
    t.push_back(Indicator(u"Enable_MICARRAY_LFX", kMicrophone, kDspPropMicBeamforming,
                          sizeof(MicArraySwitchRecord), 0, Field::U32));
    // The voice engine cancels echo only when asked to, and the array item has no switch that
    // asks it (its three switch ENC, beamforming and noise reduction): where the item exists the
    // echo canceller is off.
    t.push_back(
        Read(u"Enable_AEC_LFX", Type::Integer, kMicrophone, Target::EchoCancel, kDspPropMicEnc));

    // Virtual speakers (item 6). A speaker's place is its angle in degrees (0 ahead, positive to
    // the right) and its distance in the horizontal plane, 50 being the radius of the circle the
    // driver's default speakers stand on (0.7180703 of its unit); its height is kept.
    t.push_back(Switch(u"Enable_SS_LFX", kSpeakers, kItemVirtualSpeaker,
                       sizeof(VirtualSpeakerRequest), kVirtualSpeakerWhole, kVirtualSpeakerEnable,
                       kSpeakerOperand, Field::U8));
    struct Speaker {
        const char16_t* angle;
        const char16_t* distance;
        int32_t selector;
    };
    static const Speaker kSpeakerNames[] = {
        {u"SS_C_ANGLE", u"SS_C_DIST", kSpeakerC},    {u"SS_LF_ANGLE", u"SS_LF_DIST", kSpeakerLF},
        {u"SS_RF_ANGLE", u"SS_RF_DIST", kSpeakerRF}, {u"SS_LB_ANGLE", u"SS_LB_DIST", kSpeakerLB},
        {u"SS_RB_ANGLE", u"SS_RB_DIST", kSpeakerRB}, {u"SS_LS_ANGLE", u"SS_LS_DIST", kSpeakerLS},
        {u"SS_RS_ANGLE", u"SS_RS_DIST", kSpeakerRS}, {u"SS_LFE_ANGLE", u"SS_LFE_DIST", kSpeakerLFE},
    };
    for (const Speaker& s : kSpeakerNames) {
        t.push_back(Place(s.angle, s.selector, 0));
        t.push_back(Place(s.distance, s.selector, 1));
    }
    // The virtual speaker page's loudness for a distance, and back: +4 dB at 19, the nearest
    // place the page's room gives a speaker, falling evenly to -13 dB at 50, the room's circle
    // (the farthest place it shows); nearer and farther distances keep those ends.
    t.push_back(
        Read(u"GetSpeakerShiftVolumeLevel", Type::Integer, kSpeakers, Target::ShiftLevel, 0, 0));
    t.push_back(
        Read(u"GetSpeakerShiftDistanceByDB", Type::Integer, kSpeakers, Target::ShiftLevel, 0, 1));

    // Channel handling (the three environment bytes): the upmix of stereo onto every speaker,
    // and the swaps of centre with LFE and of the side with the back pair.
    t.push_back(Switch(u"Enable_Channel_COPY_LFX", kPlayback, kDspPropEnvironment,
                       sizeof(EnvironmentRecord), -1, 0, offsetof(EnvironmentRecord, ChannelCopy),
                       Field::U8));
    t.push_back(Switch(u"Enable_SwapLfeCn_LFX", kPlayback, kDspPropEnvironment,
                       sizeof(EnvironmentRecord), -1, 0, offsetof(EnvironmentRecord, SwapCentreLfe),
                       Field::U8));
    t.push_back(Switch(u"Enable_SwapSrBk_LFX", kPlayback, kDspPropEnvironment,
                       sizeof(EnvironmentRecord), -1, 0, offsetof(EnvironmentRecord, SwapSideBack),
                       Field::U8));

    // Speaker and headphone virtualisation (item 10) and the decoders (items 13, 14, 15).
    t.push_back(Switch(u"Enable_VERDIK_HPSPK_LFX", kSpeakers, kItemSfxEffect, kSfxShortForm, -1, 0,
                       offsetof(SfxEffectRecord, Enable), Field::U32));
    t.push_back(Switch(u"VERDIK_HPSPK_USEHP", kSpeakers, kItemSfxEffect, kSfxShortForm, -1, 0,
                       offsetof(SfxEffectRecord, Mode), Field::U32));
    t.push_back(Switch(u"Enable_DHDVS_LFX", kSpeakers, kItemVantorHeadphone,
                       sizeof(VantorHeadphoneParamRecord), -1, 0,
                       offsetof(VantorHeadphoneParamRecord, Enable), Field::U8));
    t.push_back(Switch(u"Enable_MXIIX_LFX", kPlayback, kItemMx2x, sizeof(Mx2xParamRecord), -1, 0,
                       offsetof(Mx2xParamRecord, Enable), Field::U32));
    t.push_back(Switch(u"Enable_NEXAPC_LFX", kPlayback, kItemNexa, sizeof(NexaParamRecord), -1, 0,
                       offsetof(NexaParamRecord, Enable), Field::U32));

    // Bass management (item 7, group 0 selector 8: mode, corner frequency, gain). The panel's
    // bass level is the gain plus 12 dB.
    t.push_back(Switch(u"Enable_BM_GFX", kPlayback, kItemBassManagement,
                       sizeof(BassManagementRequest), kBassManagementWhole, 0, kBassValue,
                       Field::U32));
    t.push_back(Write(Field_(u"BM_Slider_Frequency", Type::Integer, kPlayback, kItemBassManagement,
                             sizeof(BassManagementRequest), kBassManagementWhole, 0,
                             kBassValue + kWord, Field::U32),
                      20, 500));
    t.push_back(Write(Field_(u"BM_Slider_BassLevel", Type::Integer, kPlayback, kItemBassManagement,
                             sizeof(BassManagementRequest), kBassManagementWhole, 0,
                             kBassValue + 2 * kWord, Field::F32),
                      0, 24, Law::Plus, -12));
    t.push_back(Write(Read(u"BM_LargeSpeaker", Type::Integer, kPlayback, Target::SpeakerSizes,
                           kItemBassManagement),
                      0, 0x63F));

    // Smart volume (item 8, its level: 0 off) and the enhancers (items 3001 to 3004).
    t.push_back(Switch(u"Enable_SMART_VOLUME_GFX", kPlayback, kItemSmartVolume,
                       sizeof(SmartVolumeRecord), -1, 0, offsetof(SmartVolumeRecord, Level),
                       Field::U32));
    t.push_back(Indicator(u"Enable_VOICECLARITY_LFX", kPlayback, kDspPropVoiceClarity,
                          sizeof(VoiceClarityParam), offsetof(VoiceClarityParam, Enable),
                          Field::U32));
    t.push_back(Indicator(u"Enable_VIRTUALBASS_LFX", kPlayback, kDspPropVirtualBass,
                          sizeof(VirtualBassParam), offsetof(VirtualBassParam, Enable),
                          Field::U32));
    t.push_back(Indicator(u"Enable_ADAPTIVEVOLUME_GFX", kPlayback, kDspPropAdaptiveVolume,
                          sizeof(AdaptiveVolumeParam), offsetof(AdaptiveVolumeParam, Enable),
                          Field::U32));
    t.push_back(Indicator(u"Enable_CLARIVEX_LFX", kPlayback, kDspPropClarivex,
                          sizeof(ClarivexParam), offsetof(ClarivexParam, Enable), Field::U32));

    // Effects of other products of the maker that this driver does not have.
    for (const char16_t* name :
         {u"EXControl", u"TovuSurround71Control", u"VantorLiveEncodeControl", u"VantorPCXv4Control",
          u"Enable_SURRSPACE_LFX", u"OrvixInteractiveControl", u"Enable_WidePCIIPlus"})
        t.push_back(Missing(name, Type::Integer, kPlayback));
    return t;
}

const std::vector<Entry>& Table() {
    static const std::vector<Entry> table = BuildTable();
    return table;
}

const Entry* Find(const std::u16string& name) {
    for (const Entry& e : Table())
        if (name == e.name)
            return &e;
    return nullptr;
}

// Little-endian words in records.
uint32_t U32At(const std::vector<uint8_t>& r, size_t at) {
    uint32_t v = 0;
    if (at + 4 <= r.size())
        std::memcpy(&v, r.data() + at, 4);
    return v;
}
void PutU32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    if (at + 4 <= r.size())
        std::memcpy(r.data() + at, &v, 4);
}
float F32At(const std::vector<uint8_t>& r, size_t at) {
    float v = 0;
    if (at + 4 <= r.size())
        std::memcpy(&v, r.data() + at, 4);
    return v;
}
void PutF32(std::vector<uint8_t>& r, size_t at, float v) {
    if (at + 4 <= r.size())
        std::memcpy(r.data() + at, &v, 4);
}

double FieldAt(const std::vector<uint8_t>& r, size_t at, Field field) {
    switch (field) {
        case Field::U8:
            return at < r.size() ? r[at] : 0;
        case Field::U32:
            return U32At(r, at);
        case Field::I32:
            return int32_t(U32At(r, at));
        case Field::F32:
            return F32At(r, at);
    }
    return 0;
}

void PutField(std::vector<uint8_t>& r, size_t at, Field field, double v) {
    switch (field) {
        case Field::U8:
            if (at < r.size())
                r[at] = uint8_t(std::lround(v));
            return;
        case Field::U32:
        case Field::I32:
            PutU32(r, at, uint32_t(int32_t(std::lround(v))));
            return;
        case Field::F32:
            PutF32(r, at, float(v));
            return;
    }
}

constexpr double kDbUnit = 65536.0;

// The driver's global reverb preset of each of the panel's environments: 0 none, 1 generic,
// 2 padded cell, 3 room, 4 bathroom ... 8 concert hall ... 23 underwater ... 26 psychotic.
constexpr int kEnvironmentPresets[27] = {0,  1,  26, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

double EnvironmentOfPreset(double preset) {
    for (int i = 0; i < 27; ++i)
        if (kEnvironmentPresets[i] == preset)
            return i;
    return -1;  // a room the panel does not list (set by another client)
}

double ToPanel(const Entry& e, double raw) {
    switch (e.law) {
        case Law::Db:
            return raw / kDbUnit;
        case Law::Plus:
            return raw - e.param;
        case Law::Environment:
            return EnvironmentOfPreset(raw);
        case Law::EchoLevel:
            return (raw / kDbUnit + 20.0) * 5.0;
        default:
            return raw;
    }
}

double ToDriver(const Entry& e, double value) {
    switch (e.law) {
        case Law::Db:
            return value * kDbUnit;
        case Law::Plus:
            return value + e.param;
        case Law::Environment:
            return kEnvironmentPresets[std::clamp(int(value), 0, 26)];
        case Law::EchoLevel:
            return (value / 5.0 - 20.0) * kDbUnit;
        default:
            return value;
    }
}

int Failed(NTSTATUS status) {
    return NT_SUCCESS(status) ? kVornaOk : kVornaFailed;
}

// The virtual speaker and bass-management requests name an operation (a group) in their second
// word and carry their values after it; the equaliser, karaoke and microphone-effect requests
// carry the value itself in the second word.
bool HasOperationWord(uint32_t id) {
    return id == uint32_t(kItemVirtualSpeaker) || id == uint32_t(kItemBassManagement);
}

// A private record: read through its selector (a set with bit 31, then a get) when it has one.
int ReadRecord(PropertyContext& c, const Endpoint& ep, uint32_t id, uint32_t size, int32_t selector,
               uint32_t word1, std::vector<uint8_t>* record) {
    record->assign(size, 0);
    if (selector >= 0) {
        std::vector<uint8_t> ask(size, 0);
        PutU32(ask, 0, uint32_t(selector) | kReadSelectorFlag);
        if (HasOperationWord(id))
            PutU32(ask, offsetof(VirtualSpeakerRequest, Operation), word1);
        if (!NT_SUCCESS(c.ks.Dsp(ep.wave, id, true, &ask)))
            return kVornaFailed;
    }
    return Failed(c.ks.Dsp(ep.wave, id, false, record));
}

int WriteRecord(PropertyContext& c, const Endpoint& ep, uint32_t id, int32_t selector,
                uint32_t word1, std::vector<uint8_t> record) {
    if (selector >= 0) {
        PutU32(record, 0, uint32_t(selector));
        if (HasOperationWord(id))
            PutU32(record, offsetof(VirtualSpeakerRequest, Operation), word1);
    }
    return Failed(c.ks.Dsp(ep.wave, id, true, &record));
}

// One field of a record, read, changed and written back.
int WriteItemField(PropertyContext& c, const Endpoint& ep, uint32_t id, uint32_t size,
                   int32_t selector, uint32_t word1, uint32_t offset, Field field, double raw) {
    std::vector<uint8_t> record(size, 0);
    // A request that carries its value right after the selector is the whole value: nothing of
    // it needs reading first (and a read may need an offer that the write does not).
    if (selector < 0 || HasOperationWord(id)) {
        const int read = ReadRecord(c, ep, id, size, selector, word1, &record);
        if (read != kVornaOk)
            return read;
    }
    PutField(record, offset, field, raw);
    return WriteRecord(c, ep, id, selector, word1, std::move(record));
}

int ReadItemField(PropertyContext& c, const Endpoint& ep, uint32_t id, uint32_t size,
                  int32_t selector, uint32_t word1, uint32_t offset, Field field, double* raw) {
    std::vector<uint8_t> record;
    const int read = ReadRecord(c, ep, id, size, selector, word1, &record);
    if (read == kVornaOk)
        *raw = FieldAt(record, offset, field);
    return read;
}

// Node properties of the topology filter.
int32_t ChannelOf(const uint8_t* parameter, size_t bytes) {
    int32_t channel = -1;
    if (parameter && bytes >= 4)
        std::memcpy(&channel, parameter, 4);
    return channel;
}

int QueryRange(PropertyContext& c, const Endpoint& ep, ULONG node, ULONG property,
               NodeRange* range) {
    return Failed(c.ranges ? c.ranges->Query(c.ks, ep.topology, node, property, range)
                           : c.ks.QueryNodeRange(ep.topology, node, property, range));
}

// Volumes and mutes are kept between calls; tone levels are not (nothing tells their changes).
NodeLevelCache* LevelsFor(PropertyContext& c, ULONG property) {
    return property == KSPROPERTY_AUDIO_VOLUMELEVEL || property == KSPROPERTY_AUDIO_MUTE ? c.levels
                                                                                         : nullptr;
}

int NodeGet(PropertyContext& c, const Endpoint& ep, ULONG node, ULONG property, LONG channel,
            LONG* value) {
    NodeLevelCache* levels = LevelsFor(c, property);
    return Failed(levels ? levels->Get(c.ks, ep.topology, node, property, channel, value)
                         : c.ks.GetNodeChannel(ep.topology, node, property, channel, value));
}

// One channel's set; `value` is what the driver holds after it.
int NodePut(PropertyContext& c, const Endpoint& ep, ULONG node, ULONG property, LONG channel,
            LONG value) {
    NodeLevelCache* levels = LevelsFor(c, property);
    return Failed(levels ? levels->Set(c.ks, ep.topology, node, property, channel, value)
                         : c.ks.SetNodeChannel(ep.topology, node, property, channel, value));
}

// The channels' levels of a volume node, from the first channel on.
int NodeLevels(PropertyContext& c, const Endpoint& ep, ULONG node, const NodeRange& range,
               std::vector<LONG>* levels) {
    levels->assign(range.channels, 0);
    for (ULONG ch = 0; ch < range.channels; ++ch)
        if (NodeGet(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, LONG(ch), &(*levels)[ch]) !=
            kVornaOk)
            return kVornaFailed;
    return range.channels == 0 ? kVornaFailed : kVornaOk;
}

// The volume of all channels (channel -1) is the loudest channel's: reading it answers that
// channel's level, and setting it moves every channel with the loudest, each keeping its distance
// to it (a channel the move takes past the range stops at its end). So the panel's balance, which
// it keeps as the channels' distances, survives a move of the master volume.
int MasterLevelGet(PropertyContext& c, const Endpoint& ep, ULONG node, LONG* level) {
    NodeRange range;
    std::vector<LONG> levels;
    if (QueryRange(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, &range) != kVornaOk ||
        NodeLevels(c, ep, node, range, &levels) != kVornaOk)
        return kVornaFailed;
    *level = *std::max_element(levels.begin(), levels.end());
    return kVornaOk;
}

int MasterLevelSet(PropertyContext& c, const Endpoint& ep, ULONG node, const NodeRange& range,
                   LONG level) {
    std::vector<LONG> levels;
    if (NodeLevels(c, ep, node, range, &levels) != kVornaOk)
        return kVornaFailed;
    const LONG move = level - *std::max_element(levels.begin(), levels.end());
    for (ULONG ch = 0; ch < range.channels; ++ch) {
        const LONG moved = std::clamp(levels[ch] + move, range.floor, range.top);
        if (NodePut(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, LONG(ch), moved) != kVornaOk)
            return kVornaFailed;
    }
    return kVornaOk;
}

// A write of every channel for channel -1.
int NodeSet(PropertyContext& c, const Endpoint& ep, ULONG node, ULONG property, LONG channel,
            LONG value) {
    ULONG first = ULONG(channel), last = ULONG(channel);
    if (channel < 0) {
        NodeRange range;
        if (QueryRange(c, ep, node, property, &range) != kVornaOk)
            return kVornaFailed;
        first = 0;
        last = range.channels - 1;
    }
    for (ULONG ch = first; ch <= last; ++ch)
        if (NodePut(c, ep, node, property, LONG(ch), value) != kVornaOk)
            return kVornaFailed;
    return kVornaOk;
}

const std::vector<ULONG>* NodesOf(const Endpoint& ep, Target target) {
    switch (target) {
        case Target::Volume:
        case Target::VolumeRange:
            return &ep.volumeNodes;
        case Target::Mute:
            return &ep.muteNodes;
        case Target::Tone:
            return &ep.toneNodes;
        default:
            return nullptr;
    }
}

// Volume, range, mute and tone; `value` in the panel's terms.
int ReadNode(PropertyContext& c, const Endpoint& ep, const Entry& e, const uint8_t* parameter,
             size_t parameterBytes, double* value) {
    const std::vector<ULONG>& nodes = *NodesOf(ep, e.target);
    const size_t stage = e.target == Target::Tone ? 0 : e.id;
    if (stage >= nodes.size())
        return kVornaNotSupported;
    const ULONG node = nodes[stage];
    LONG channel = ChannelOf(parameter, parameterBytes);
    if (channel < 0)
        channel = 0;
    // A channel the node does not have is refused, as the driver would refuse it, from the kept
    // range: a page that looks at every channel a headset may have asks nothing of the others.
    if (c.ranges && (e.target == Target::Mute || e.target == Target::Volume)) {
        NodeRange range;
        const ULONG property =
            e.target == Target::Mute ? KSPROPERTY_AUDIO_MUTE : KSPROPERTY_AUDIO_VOLUMELEVEL;
        if (QueryRange(c, ep, node, property, &range) == kVornaOk &&
            ULONG(channel) >= range.channels)
            return kVornaFailed;
    }
    LONG raw = 0;
    switch (e.target) {
        case Target::Mute: {
            const int read = NodeGet(c, ep, node, KSPROPERTY_AUDIO_MUTE, channel, &raw);
            *value = raw != 0;
            return read;
        }
        case Target::Tone: {
            const int read = NodeGet(c, ep, node, e.id, channel, &raw);
            *value = raw / kDbUnit;
            return read;
        }
        case Target::VolumeRange: {
            NodeRange range;
            const int read = QueryRange(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, &range);
            const LONG pick[3] = {range.top, range.floor, range.step};
            *value = pick[e.offset] / kDbUnit;
            return read;
        }
        default:
            break;
    }
    const int read = ChannelOf(parameter, parameterBytes) < 0
                         ? MasterLevelGet(c, ep, node, &raw)
                         : NodeGet(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, channel, &raw);
    if (read != kVornaOk || e.law != Law::VolumeScalar) {
        *value = raw / kDbUnit;
        return read;
    }
    NodeRange range;
    if (QueryRange(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, &range) != kVornaOk ||
        range.top <= range.floor)
        return kVornaFailed;
    const double scalar = double(raw - range.floor) / double(range.top - range.floor);
    *value = scalar < 0 ? 0 : scalar > 1 ? 1 : scalar;
    return kVornaOk;
}

int WriteNode(PropertyContext& c, const Endpoint& ep, const Entry& e, double value,
              const uint8_t* parameter, size_t parameterBytes) {
    const std::vector<ULONG>& nodes = *NodesOf(ep, e.target);
    const size_t stage = e.target == Target::Tone ? 0 : e.id;
    if (stage >= nodes.size())
        return kVornaNotSupported;
    const ULONG node = nodes[stage];
    const LONG channel = ChannelOf(parameter, parameterBytes);
    if (e.target == Target::Mute)
        return NodeSet(c, ep, node, KSPROPERTY_AUDIO_MUTE, channel, value != 0);
    if (e.target == Target::Tone)
        return NodeSet(c, ep, node, e.id, channel, LONG(std::lround(value * kDbUnit)));
    NodeRange range;
    if (QueryRange(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, &range) != kVornaOk)
        return kVornaFailed;
    LONG level = e.law == Law::VolumeScalar
                     ? LONG(std::lround(range.floor + value * double(range.top - range.floor)))
                     : LONG(std::lround(value * kDbUnit));
    // A level lands inside the node's range (where the driver would put it) and on the nearest
    // of its steps: what the device plays is then what a read answers, and what is kept of the
    // write.
    if (range.top >= range.floor)
        level = std::clamp(level, range.floor, range.top);
    if (range.step > 0 && range.top > range.floor) {
        level =
            range.floor + LONG(std::lround(double(level - range.floor) / range.step)) * range.step;
        level = std::min(level, range.top);
    }
    if (channel < 0)
        return MasterLevelSet(c, ep, node, range, level);
    return NodeSet(c, ep, node, KSPROPERTY_AUDIO_VOLUMELEVEL, channel, level);
}

// The output format (a 40-byte WAVEFORMATEXTENSIBLE image).
WAVEFORMATEXTENSIBLE PcmFormat(WORD channels, WORD bits, DWORD rate) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = WORD((bits + 7) / 8 * 8);
    f.Format.nBlockAlign = WORD(channels * f.Format.wBitsPerSample / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = plat::KsDefaultChannelMask(channels);
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

int ReadFormat(PropertyContext& c, const Endpoint& ep, WAVEFORMATEXTENSIBLE* format) {
    std::vector<uint8_t> record(sizeof(WAVEFORMATEXTENSIBLE));
    const int read = Failed(c.ks.Dsp(ep.wave, kDspPropCurrentFormat, false, &record));
    std::memcpy(format, record.data(), sizeof(*format));
    return read;
}

int WriteFormat(PropertyContext& c, const Endpoint& ep, uint32_t which, double value) {
    WAVEFORMATEXTENSIBLE f{};
    if (ReadFormat(c, ep, &f) != kVornaOk)
        return kVornaFailed;
    WORD channels = f.Format.nChannels;
    WORD bits = f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.Samples.wValidBitsPerSample
                    ? f.Samples.wValidBitsPerSample
                    : f.Format.wBitsPerSample;
    DWORD rate = f.Format.nSamplesPerSec;
    const long v = std::lround(value);
    if (which == 0)
        rate = DWORD(v);
    else if (which == 1)
        bits = WORD(v);
    else
        channels = WORD(v);
    const WAVEFORMATEXTENSIBLE next = PcmFormat(channels, bits, rate);
    std::vector<uint8_t> record(sizeof(next));
    std::memcpy(record.data(), &next, sizeof(next));
    return Failed(c.ks.Dsp(ep.wave, kDspPropCurrentFormat, true, &record));
}

// The global reverb in the driver's new mode, which keeps the preset while reverb is off.
struct Reverb {
    bool on = false;
    uint32_t preset = 1;
    uint32_t room = 0;
};

int ReadReverb(PropertyContext& c, const Endpoint& ep, Reverb* r) {
    std::vector<uint8_t> record(sizeof(GlobalReverbRecord), 0);
    if (!NT_SUCCESS(c.ks.Dsp(ep.wave, kDspPropGlobalReverb, false, &record)))
        return kVornaFailed;
    const uint32_t word = U32At(record, offsetof(GlobalReverbRecord, PresetWord));
    r->room = U32At(record, offsetof(GlobalReverbRecord, RoomSize));
    if (word & (kReverbNewModeOn | kReverbNewModeOff)) {
        r->on = (word & kReverbNewModeOn) != 0;
        r->preset = word & kReverbPresetMask;
    } else {
        r->on = word != kReverbOffPreset;
        r->preset = r->on ? word : 1;
    }
    return kVornaOk;
}

int WriteReverb(PropertyContext& c, const Endpoint& ep, uint32_t which, double value) {
    Reverb r;
    if (ReadReverb(c, ep, &r) != kVornaOk)
        return kVornaFailed;
    const uint32_t v = uint32_t(std::lround(value));
    if (which == 0)
        r.on = v != 0;
    else if (which == 1)
        r.preset = v;
    else
        r.room = v;
    // Preset 0 is the silent room (no environment); the off preset is not a room.
    if (r.preset >= kReverbOffPreset)
        r.preset = 1;
    std::vector<uint8_t> record(sizeof(GlobalReverbRecord), 0);
    PutU32(record, offsetof(GlobalReverbRecord, PresetWord),
           r.preset | (r.on ? kReverbNewModeOn : kReverbNewModeOff));
    PutU32(record, offsetof(GlobalReverbRecord, RoomSize), r.room);
    return Failed(c.ks.Dsp(ep.wave, kDspPropGlobalReverb, true, &record));
}

// A virtual speaker: its place in the driver's unit (x right, y up, z ahead).
constexpr double kCircleRadius = 0.7180703;
constexpr double kPi = 3.14159265358979323846;

int ReadSpeaker(PropertyContext& c, const Endpoint& ep, int32_t speaker, float xyz[3]) {
    std::vector<uint8_t> record;
    const int read =
        ReadRecord(c, ep, kItemVirtualSpeaker, sizeof(VirtualSpeakerRequest), speaker, 0, &record);
    for (int i = 0; i < 3; ++i)
        xyz[i] = F32At(record, kSpeakerOperand + kWord * size_t(i));
    return read;
}

int ReadPlace(PropertyContext& c, const Endpoint& ep, const Entry& e, double* value) {
    float xyz[3];
    const int read = ReadSpeaker(c, ep, e.selector, xyz);
    if (e.offset == 0)
        *value = std::atan2(xyz[0], xyz[2]) * 180.0 / kPi;
    else
        *value = 50.0 * std::hypot(xyz[0], xyz[2]) / kCircleRadius;
    return read;
}

int WritePlace(PropertyContext& c, const Endpoint& ep, const Entry& e, double value) {
    float xyz[3];
    if (ReadSpeaker(c, ep, e.selector, xyz) != kVornaOk)
        return kVornaFailed;
    double angle = std::atan2(xyz[0], xyz[2]);
    double radius = std::hypot(xyz[0], xyz[2]);
    if (e.offset == 0)
        angle = value * kPi / 180.0;
    else
        radius = value / 50.0 * kCircleRadius;
    std::vector<uint8_t> record(sizeof(VirtualSpeakerRequest), 0);
    PutF32(record, kSpeakerOperand, float(radius * std::sin(angle)));
    PutF32(record, kSpeakerOperand + kWord, xyz[1]);
    PutF32(record, kSpeakerOperand + 2 * kWord, float(radius * std::cos(angle)));
    return WriteRecord(c, ep, kItemVirtualSpeaker, e.selector, 0, std::move(record));
}

// Bass management's large speakers: the item's speaker selectors and their channel-mask bits.
struct SizeBit {
    int32_t selector;
    uint32_t mask;
};
constexpr SizeBit kSizeBits[] = {{0, 0x1},   {1, 0x2},  {2, 0x4}, {4, 0x200},
                                 {5, 0x400}, {6, 0x10}, {7, 0x20}};
constexpr uint32_t kSizeMask = 0x637;

int ReadSizes(PropertyContext& c, const Endpoint& ep, double* value) {
    uint32_t mask = 0;
    for (const SizeBit& b : kSizeBits) {
        double big = 0;
        const int read = ReadItemField(c, ep, kItemBassManagement, sizeof(BassManagementRequest),
                                       b.selector, 0, kBassValue, Field::U32, &big);
        if (read != kVornaOk)
            return read;
        mask |= big != 0 ? b.mask : 0;
    }
    *value = mask;
    return kVornaOk;
}

int WriteSizes(PropertyContext& c, const Endpoint& ep, double value) {
    const uint32_t mask = uint32_t(std::lround(value));
    if (mask & ~kSizeMask)
        return kVornaInvalidArgument;  // a speaker bass management has no size for
    for (const SizeBit& b : kSizeBits) {
        std::vector<uint8_t> record(sizeof(BassManagementRequest), 0);
        PutU32(record, kBassValue, (mask & b.mask) ? 1 : 0);
        const int written =
            WriteRecord(c, ep, kItemBassManagement, b.selector, 0, std::move(record));
        if (written != kVornaOk)
            return written;
    }
    return kVornaOk;
}

// The virtual speaker page's distance law (see the table).
constexpr double kNearest = 19, kFarthest = 50, kLoudest = 4, kQuietest = -13;
double LevelOfDistance(double d) {
    d = std::clamp(d, kNearest, kFarthest);
    return kLoudest - (d - kNearest) * (kLoudest - kQuietest) / (kFarthest - kNearest);
}
double DistanceOfLevel(double db) {
    db = std::clamp(db, kQuietest, kLoudest);
    return kNearest + (kLoudest - db) * (kFarthest - kNearest) / (kLoudest - kQuietest);
}

int ReadShift(const Entry& e, const uint8_t* parameter, size_t bytes, double* value) {
    int32_t words[2] = {};
    if (parameter == nullptr || bytes < sizeof(words))
        return kVornaInvalidArgument;
    std::memcpy(words, parameter, sizeof(words));
    if (words[0] != 28)
        return kVornaInvalidArgument;
    *value = e.offset == 0 ? LevelOfDistance(words[1]) : DistanceOfLevel(words[1]);
    return kVornaOk;
}

// Switches that take another switch along.
int WriteSwitch(PropertyContext& c, const Endpoint& ep, const Entry& e, double value) {
    auto set = [&](int32_t selector, double v) {
        return WriteItemField(c, ep, e.id, e.size, selector, 0, 4, Field::U8, v);
    };
    if (e.law == Law::KaraokeSwitch) {
        const int written = set(e.selector, value);
        if (written != kVornaOk)
            return written;
        double partner = 0;
        ReadItemField(c, ep, e.id, e.size, int32_t(e.param), 0, 4, Field::U8, &partner);
        return set(0, (value != 0 || partner != 0) ? 1 : 0);  // the karaoke itself
    }
    // Echo (selector 2) or magic voice (5); the voice changer's mode is selector 1, its master
    // switch selector 0.
    const bool magic = e.param != 0;
    if (value != 0) {
        set(magic ? 2 : 5, 0);  // the other effect, when the endpoint has it
        const int mode = WriteItemField(c, ep, e.id, e.size, 1, 0, 4, Field::I32, magic ? 1 : 0);
        if (mode != kVornaOk)
            return mode;
    }
    const int written = set(e.selector, value);
    if (written != kVornaOk)
        return written;
    return set(0, value != 0 ? 1 : 0);
}

void Answer(const Entry& e, double value, char16_t* answer, size_t chars) {
    char text[64];
    if (e.type == Type::Float)
        std::snprintf(text, sizeof(text), "%.6g", value);
    else
        std::snprintf(text, sizeof(text), "%ld", std::lround(value));
    size_t i = 0;
    for (; text[i] && i + 1 < chars; ++i)
        answer[i] = char16_t(text[i]);
    answer[i] = 0;
}

void AnswerText(const std::u16string& text, char16_t* answer, size_t chars) {
    const size_t n = text.size() < chars - 1 ? text.size() : chars - 1;
    std::memcpy(answer, text.data(), n * sizeof(char16_t));
    answer[n] = 0;
}

int ReadText(PropertyContext& c, const Endpoint& ep, const Entry& e, char16_t* answer,
             size_t chars) {
    if (e.target == Target::DeviceId) {
        AnswerText(ep.deviceId, answer, chars);
        return kVornaOk;
    }
    if (e.target == Target::Features) {
        std::vector<uint8_t> record(sizeof(DeviceFeatureInfo), 0);
        if (!NT_SUCCESS(c.ks.Dsp(ep.wave, kDspPropCapabilities, false, &record)))
            return kVornaFailed;
        std::u16string text;
        for (size_t word = 0; word < sizeof(DeviceFeatureInfo) / kWord; ++word) {
            const std::string number = std::to_string(U32At(record, kWord * word));
            if (word)
                text += u',';
            text.append(number.begin(), number.end());
        }
        AnswerText(text, answer, chars);
        return kVornaOk;
    }
    // The driver's version: the wave filter's component id.
    std::vector<uint8_t> record(sizeof(KSCOMPONENTID), 0);
    if (!NT_SUCCESS(
            c.ks.Send(ep.wave,
                      plat::KsPropertyRequest(KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
                                              KSPROPERTY_TYPE_GET),
                      &record)))
        return kVornaFailed;
    KSCOMPONENTID id{};
    std::memcpy(&id, record.data(), sizeof(id));
    const std::string version = std::to_string(id.Version) + "." + std::to_string(id.Revision);
    AnswerText(std::u16string(version.begin(), version.end()), answer, chars);
    return kVornaOk;
}

int TestFormat(PropertyContext& c, const Endpoint& ep, const uint8_t* parameter, size_t bytes,
               double* value) {
    // {16-bit channels, 16-bit bits, 32-bit rate}
    if (parameter == nullptr || bytes < 8)
        return kVornaInvalidArgument;
    uint16_t channels = 0, bits = 0;
    uint32_t rate = 0;
    std::memcpy(&channels, parameter, 2);
    std::memcpy(&bits, parameter + 2, 2);
    std::memcpy(&rate, parameter + 4, 4);
    if (channels == 0 || channels > 8 || bits == 0 || bits > 32 || rate == 0 || rate > 768000)
        return kVornaInvalidArgument;
    const WAVEFORMATEXTENSIBLE format = PcmFormat(channels, bits, rate);
    std::vector<uint8_t> record(sizeof(format));
    std::memcpy(record.data(), &format, sizeof(format));
    const NTSTATUS status = c.ks.Dsp(ep.wave, kDspPropTestFormat, true, &record);
    if (status != STATUS_SUCCESS && status != STATUS_NO_MATCH)
        return kVornaFailed;
    *value = status == STATUS_SUCCESS;
    return kVornaOk;
}

}  // namespace

int ReadProperty(PropertyContext& c, const Endpoint& ep, const std::u16string& name,
                 const uint8_t* parameter, size_t parameterBytes, char16_t* answer,
                 size_t answerChars) {
    const Entry* e = Find(name);
    if (e == nullptr)
        return kVornaUnknownProperty;
    if (answer == nullptr || answerChars < 2)
        return kVornaInvalidArgument;
    answer[0] = 0;
    if ((e->kinds & Bit(ep.identity.endpointType)) == 0 || e->target == Target::NotOffered)
        return kVornaNotSupported;
    if (e->type == Type::Text)
        return ReadText(c, ep, *e, answer, answerChars);
    double value = 0;
    int result = kVornaOk;
    switch (e->target) {
        case Target::Volume:
        case Target::VolumeRange:
        case Target::Mute:
        case Target::Tone:
            result = ReadNode(c, ep, *e, parameter, parameterBytes, &value);
            break;
        case Target::Default:
            value = c.defaults.Get(ep.identity.dataFlow) == ep.waveLink;
            break;
        case Target::Format: {
            WAVEFORMATEXTENSIBLE f{};
            result = ReadFormat(c, ep, &f);
            const bool valid =
                f.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && f.Samples.wValidBitsPerSample != 0;
            const double pick[3] = {
                double(f.Format.nSamplesPerSec),
                double(valid ? f.Samples.wValidBitsPerSample : f.Format.wBitsPerSample),
                double(f.Format.nChannels)};
            value = pick[e->offset];
            break;
        }
        case Target::TestFormat:
            result = TestFormat(c, ep, parameter, parameterBytes, &value);
            break;
        case Target::Reverb: {
            Reverb r;
            result = ReadReverb(c, ep, &r);
            const double pick[3] = {double(r.on), double(r.preset), double(r.room)};
            value = ToPanel(*e, pick[e->offset]);
            break;
        }
        case Target::Item: {
            double raw = 0;
            result = ReadItemField(c, ep, e->id, e->size, e->selector, e->word1, e->offset,
                                   e->field, &raw);
            value = ToPanel(*e, raw);
            break;
        }
        case Target::SpeakerPlace:
            result = ReadPlace(c, ep, *e, &value);
            break;
        case Target::SpeakerSizes:
            result = ReadSizes(c, ep, &value);
            break;
        case Target::ShiftLevel:
            result = ReadShift(*e, parameter, parameterBytes, &value);
            break;
        case Target::EchoCancel: {
            double enc = 0;  // read only to learn that the endpoint has the array item
            result = ReadItemField(c, ep, e->id, 4, -1, 0, 0, Field::U32, &enc);
            value = 0;
            break;
        }
        default:
            return kVornaNotSupported;
    }
    if (result == kVornaOk)
        Answer(*e, value, answer, answerChars);
    return result;
}

int WriteProperty(PropertyContext& c, const Endpoint& ep, const std::u16string& name,
                  const uint8_t* valueBytes, size_t valueSize, const uint8_t* parameter,
                  size_t parameterBytes) {
    const Entry* e = Find(name);
    if (e == nullptr)
        return kVornaUnknownProperty;
    if ((e->kinds & Bit(ep.identity.endpointType)) == 0 || e->target == Target::NotOffered)
        return kVornaNotSupported;
    if (!e->writable)
        return kVornaReadOnly;
    // The value's bytes by the name's type.
    double value = 0;
    if (valueBytes == nullptr)
        return kVornaInvalidArgument;
    if (e->type == Type::Float) {
        float f = 0;
        if (valueSize < sizeof(f))
            return kVornaInvalidArgument;
        std::memcpy(&f, valueBytes, sizeof(f));
        value = f;
    } else if (e->type == Type::Short) {
        int16_t s = 0;
        if (valueSize < sizeof(s))
            return kVornaInvalidArgument;
        std::memcpy(&s, valueBytes, sizeof(s));
        value = s;
    } else {
        int32_t i = 0;
        if (valueSize < sizeof(i))
            return kVornaInvalidArgument;
        std::memcpy(&i, valueBytes, sizeof(i));
        value = i;
    }
    if (!(value >= e->min && value <= e->max))  // NaN fails too
        return kVornaInvalidArgument;
    switch (e->target) {
        case Target::Volume:
        case Target::Mute:
        case Target::Tone:
            return WriteNode(c, ep, *e, value, parameter, parameterBytes);
        case Target::Default:
            return c.defaults.Set(ep.identity.dataFlow, ep.waveLink) ? kVornaOk : kVornaFailed;
        case Target::Format:
            return WriteFormat(c, ep, e->offset, value);
        case Target::Reverb:
            return WriteReverb(c, ep, e->offset, ToDriver(*e, value));
        case Target::Item:
            if (e->law == Law::KaraokeSwitch || e->law == Law::MicSwitch)
                return WriteSwitch(c, ep, *e, value);
            return WriteItemField(c, ep, e->id, e->size, e->selector, e->word1, e->offset, e->field,
                                  ToDriver(*e, value));
        case Target::SpeakerPlace:
            return WritePlace(c, ep, *e, value);
        case Target::SpeakerSizes:
            return WriteSizes(c, ep, value);
        default:
            return kVornaReadOnly;
    }
}

int PropertyValueTypeOf(const std::u16string& name) {
    const Entry* e = Find(name);
    return e ? int(e->type) : -1;
}

size_t PropertyCount() {
    return Table().size();
}

std::u16string PropertyName(size_t index) {
    return index < Table().size() ? Table()[index].name : u"";
}

}  // namespace vorna
