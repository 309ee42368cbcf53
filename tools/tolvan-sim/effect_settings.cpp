/*
 * Turns NAME=VALUE text into writes of the driver's private properties and reads the results back.
 * One table describes each setting (property, record size, field, range and way of access), and
 * parsing, help text, writing and reading all work from it; a parsed value carries only its index
 * there. Values are gathered first, then applied with the master switches last, and only then read
 * back to see which effects really hold. Each read or write of a setting opens the speaker's or
 * microphone's filter for itself and closes it again.
 */
#include "tools/tolvan-sim/effect_settings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "contract/private_property_set.h"
#include "platform/ks/ks.h"
#include "platform/ks/ksmedia.h"

namespace sim {

namespace {

// How a record is reached.
enum class Access {
    Record,     // read whole, one field changed, written back whole
    Selector,   // written as {selector, value at 4}: the record names what it sets
    Operation,  // {selector, operation, value at 8}, read first through the selector
    Reverb,     // the global reverb: {preset, room size}, 28 switching it off
};

enum class Field { U8, U32, I32, F32, Db16 };  // Db16: decibels as 16.16 fixed point

// Table rows fill the members down to `max` by position, so their order here must match the rows.
// The members after it have defaults, which the small wrapper functions below change.
struct Setting {
    const char* name;
    const char* meaning;
    ULONG id;  // the private set's property id
    Access access;
    // Also the length of the buffer handed to the driver, so it must be the size of the whole
    // record and not of the field.
    ULONG size;  // the record's bytes
    ULONG offset;
    Field field;
    // Both ends are accepted; a switch has 0 and 1.
    double min, max;
    bool isSwitch = false;
    // Used by Selector and Operation access only; Record and Reverb settings leave it 0.
    ULONG selector = 0;
    ULONG operation = 0;
    bool microphone = false;  // on the microphone's filter, not the speaker's
    bool master = false;      // the switch of an effect whose parts are switched and tuned apart
    bool level = false;       // a value that is the effect itself: 0 off, else how it runs
};

// Fixes the range at 0 to 1 and lets the value be typed as on or off. The field's width is still
// the caller's, since some records hold their switch in a byte and others in a 32-bit word.
Setting Switch(const char* name, const char* meaning, ULONG id, Access access, ULONG size,
               ULONG offset, Field field) {
    Setting s{name, meaning, id, access, size, offset, field, 0, 1};
    s.isSwitch = true;
    return s;
}

// This and the next three wrappers take the row by value and return the changed copy, so they can
// be nested in any order around one row.
Setting Selected(Setting s, ULONG selector, ULONG operation = 0) {
    s.selector = selector;
    s.operation = operation;
    return s;
}

Setting Master(Setting s) {
    s.master = true;
    return s;
}

Setting Level(Setting s) {
    s.level = true;
    return s;
}

Setting Microphone(Setting s) {
    s.microphone = true;
    return s;
}

// A setting's index is its place in this list, and reports of what is on follow the same order.
// Names must be unique: the lookup stops at the first match, so a second row of the same name
// could not be reached.
std::vector<Setting> BuildTable() {
    std::vector<Setting> t;
    using A = Access;
    using F = Field;
    // The equaliser: a switch and ten bands, each on every channel.
    t.push_back(Master(Selected(Switch("eq", "the graphic equaliser", kItemEq, A::Selector,
                                       sizeof(EqRequest), offsetof(EqRequest, Value), F::U8),
                                kEqEnableSelector)));
    static const char* const kBands[10] = {"eq.band1", "eq.band2", "eq.band3", "eq.band4",
                                           "eq.band5", "eq.band6", "eq.band7", "eq.band8",
                                           "eq.band9", "eq.band10"};
    // The selector counts from 0 while the names count from 1: eq.band3 is written with selector
    // 2. The switch above shares the record and has a selector of its own.
    for (ULONG band = 0; band < 10; ++band)
        t.push_back(Selected(
            {kBands[band], "gain of one equaliser band in dB, band 1 lowest, 10 highest", kItemEq,
             A::Selector, sizeof(EqRequest), offsetof(EqRequest, Value), F::Db16, -20, 20},
            band));
    // The enhancer records of the effect parameter item.
    t.push_back(Switch("voiceclarity", "voice clarity", kDspPropVoiceClarity, A::Record,
                       sizeof(VoiceClarityParam), offsetof(VoiceClarityParam, Enable), F::U32));
    // Shares its record with the switch above, as the other Record rows of one property do.
    // Writing one of them therefore has to read the record first, or the others would be reset.
    t.push_back({"voiceclarity.level", "voice clarity level", kDspPropVoiceClarity, A::Record,
                 sizeof(VoiceClarityParam), offsetof(VoiceClarityParam, Level), F::U32, 0, 10});
    t.push_back({"voiceclarity.second", "voice clarity's second stage (0 off)",
                 kDspPropVoiceClarity, A::Record, sizeof(VoiceClarityParam),
                 offsetof(VoiceClarityParam, SecondLevel), F::U32, 0, 10});
    t.push_back(Switch("virtualbass", "virtual bass", kDspPropVirtualBass, A::Record,
                       sizeof(VirtualBassParam), offsetof(VirtualBassParam, Enable), F::U32));
    t.push_back({"virtualbass.engine", "virtual bass algorithm", kDspPropVirtualBass, A::Record,
                 sizeof(VirtualBassParam), offsetof(VirtualBassParam, Engine), F::U32, 0, 1});
    t.push_back({"virtualbass.level", "virtual bass level", kDspPropVirtualBass, A::Record,
                 sizeof(VirtualBassParam), offsetof(VirtualBassParam, Level), F::U32, 0, 10});
    t.push_back({"virtualbass.frequency", "virtual bass frequency (Hz)", kDspPropVirtualBass,
                 A::Record, sizeof(VirtualBassParam), offsetof(VirtualBassParam, Frequency), F::U32,
                 20, 500});
    t.push_back(Switch("adaptivevolume", "adaptive volume", kDspPropAdaptiveVolume, A::Record,
                       sizeof(AdaptiveVolumeParam), offsetof(AdaptiveVolumeParam, Enable), F::U32));
    t.push_back({"adaptivevolume.curve", "adaptive volume curve", kDspPropAdaptiveVolume, A::Record,
                 sizeof(AdaptiveVolumeParam), offsetof(AdaptiveVolumeParam, Curve), F::U32, 0, 1});
    t.push_back({"adaptivevolume.level",
                 "adaptive volume target (0 to 100 is -37 to -17 dB loudness)",
                 kDspPropAdaptiveVolume, A::Record, sizeof(AdaptiveVolumeParam),
                 offsetof(AdaptiveVolumeParam, Level), F::U32, 0, 100});
    t.push_back(Switch("clarivex", "the Clarivex enhancer", kDspPropClarivex, A::Record,
                       sizeof(ClarivexParam), offsetof(ClarivexParam, Enable), F::U32));
    t.push_back({"clarivex.level", "Clarivex level", kDspPropClarivex, A::Record,
                 sizeof(ClarivexParam), offsetof(ClarivexParam, Level), F::U32, 0, 10});
    // Smart volume: its level, 0 keeping only the ceiling.
    t.push_back(Level({"smartvolume", "smart volume (0 ceiling only, 1 levelling)",
                       kItemSmartVolume, A::Record, sizeof(SmartVolumeRecord),
                       offsetof(SmartVolumeRecord, Level), F::U32, 0, 1}));
    // The global reverb.
    t.push_back(Level({"reverb", "global reverb preset (0 off)", kDspPropGlobalReverb, A::Reverb,
                       sizeof(GlobalReverbRecord), offsetof(GlobalReverbRecord, PresetWord), F::U32,
                       0, 27}));
    // Lives in the same record as the preset but is no level: setting it leaves the reverb on or
    // off as it was.
    t.push_back({"reverb.room", "global reverb room size (0 small, 2 large)", kDspPropGlobalReverb,
                 A::Reverb, sizeof(GlobalReverbRecord), offsetof(GlobalReverbRecord, RoomSize),
                 F::U32, 0, 2});
    // The room virtualiser, its long record.
    t.push_back(Switch("roomvirtualiser", "the speaker/headphone room virtualiser",
                       kItemSfxEffectEx, A::Record, sizeof(SfxEffectRecord),
                       offsetof(SfxEffectRecord, Enable), F::U32));
    t.push_back({"roomvirtualiser.headphones", "room virtualiser mode (0 speakers, 1 headphones)",
                 kItemSfxEffectEx, A::Record, sizeof(SfxEffectRecord),
                 offsetof(SfxEffectRecord, Mode), F::U32, 0, 1});
    t.push_back({"roomvirtualiser.speakerroom", "room virtualiser speaker room", kItemSfxEffectEx,
                 A::Record, sizeof(SfxEffectRecord), offsetof(SfxEffectRecord, SpeakerRoom), F::U32,
                 0, 3});
    t.push_back({"roomvirtualiser.headphoneroom", "room virtualiser headphone room",
                 kItemSfxEffectEx, A::Record, sizeof(SfxEffectRecord),
                 offsetof(SfxEffectRecord, HeadphoneRoom), F::U32, 0, 2});
    t.push_back({"roomvirtualiser.level", "room virtualiser level index", kItemSfxEffectEx,
                 A::Record, sizeof(SfxEffectRecord), offsetof(SfxEffectRecord, Level), F::U32, 0,
                 4});
    t.push_back({"roomvirtualiser.roomsize", "room virtualiser speaker room size", kItemSfxEffectEx,
                 A::Record, sizeof(SfxEffectRecord), offsetof(SfxEffectRecord, RoomSize), F::U32, 0,
                 3});
    t.push_back({"roomvirtualiser.gain", "room virtualiser gain (dB)", kItemSfxEffectEx, A::Record,
                 sizeof(SfxEffectRecord), offsetof(SfxEffectRecord, Gain), F::F32, 0, 6.02});
    // Karaoke.
    t.push_back(
        Master(Selected(Switch("karaoke", "karaoke", kItemKaraoke, A::Selector,
                               sizeof(KaraokeRequest), offsetof(KaraokeRequest, Value), F::U8),
                        0)));
    t.push_back(Selected(Switch("karaoke.keyshift", "karaoke key shift", kItemKaraoke, A::Selector,
                                sizeof(KaraokeRequest), offsetof(KaraokeRequest, Value), F::U8),
                         1));
    // Karaoke requests have one Value place whose type depends on the selector: a byte for the
    // switches, a signed word here because keys go down as well as up, an unsigned word for the
    // fading level.
    t.push_back(Selected({"karaoke.key", "karaoke key (semitones)", kItemKaraoke, A::Selector,
                          sizeof(KaraokeRequest), offsetof(KaraokeRequest, Value), F::I32, -12, 12},
                         2));
    t.push_back(
        Selected(Switch("karaoke.vocalfading", "karaoke vocal fading", kItemKaraoke, A::Selector,
                        sizeof(KaraokeRequest), offsetof(KaraokeRequest, Value), F::U8),
                 3));
    t.push_back(Selected(
        {"karaoke.vocalfading.level", "karaoke vocal fading level", kItemKaraoke, A::Selector,
         sizeof(KaraokeRequest), offsetof(KaraokeRequest, Value), F::U32, 0, 100},
        4));
    // Virtualisers, decoders, virtual speakers and bass management.
    t.push_back(Switch("headphonevirtualiser", "the headphone virtualiser", kItemVantorHeadphone,
                       A::Record, sizeof(VantorHeadphoneParamRecord),
                       offsetof(VantorHeadphoneParamRecord, Enable), F::U8));
    t.push_back({"headphonevirtualiser.room", "headphone virtualiser room", kItemVantorHeadphone,
                 A::Record, sizeof(VantorHeadphoneParamRecord),
                 offsetof(VantorHeadphoneParamRecord, Room), F::U32, 0, 5});
    t.push_back(Switch("mx2x", "the Mx2x matrix decoder", kItemMx2x, A::Record,
                       sizeof(Mx2xParamRecord), offsetof(Mx2xParamRecord, Enable), F::U32));
    t.push_back(Switch("nexa", "the Nexa matrix decoder", kItemNexa, A::Record,
                       sizeof(NexaParamRecord), offsetof(NexaParamRecord, Enable), F::U32));
    // Reached by selector and operation together; the operand is a single byte, so the rest of the
    // record goes back as it was read.
    t.push_back(Selected(
        Switch("virtualspeakers", "the virtual speakers", kItemVirtualSpeaker, A::Operation,
               sizeof(VirtualSpeakerRequest), offsetof(VirtualSpeakerRequest, Operand), F::U8),
        kVirtualSpeakerWhole, kVirtualSpeakerEnable));
    t.push_back(Level(Selected(
        {"bassmanagement", "bass management mode (0 off)", kItemBassManagement, A::Operation,
         sizeof(BassManagementRequest), offsetof(BassManagementRequest, Value), F::U32, 0, 3},
        ULONG(kBassManagementWhole))));
    // The mode, frequency and gain are three consecutive 32-bit words from Value on, at 0, 4 and 8
    // bytes. All three rows use the same selector, and each write reads the words first to keep
    // the other two.
    t.push_back(Selected({"bassmanagement.frequency", "bass management corner frequency (Hz)",
                          kItemBassManagement, A::Operation, sizeof(BassManagementRequest),
                          offsetof(BassManagementRequest, Value) + sizeof(ULONG), F::U32, 20, 500},
                         ULONG(kBassManagementWhole)));
    t.push_back(
        Selected({"bassmanagement.gain", "bass management gain (dB)", kItemBassManagement,
                  A::Operation, sizeof(BassManagementRequest),
                  offsetof(BassManagementRequest, Value) + 2 * sizeof(ULONG), F::F32, -12, 12},
                 ULONG(kBassManagementWhole)));
    // The microphone's effect (the voice changer) and its array's voice functions.
    t.push_back(Microphone(
        Master(Selected(Switch("mic.effect", "the microphone effect", kItemMicEffect, A::Selector,
                               sizeof(MicEffectRequest), offsetof(MicEffectRequest, Value), F::U8),
                        0))));
    // The microphone effect's rows share one request record and differ by selector, 0 to 5.
    // Without the Microphone wrapper a row would be sent to the speaker's filter.
    t.push_back(Microphone(Selected(
        {"mic.mode", "microphone effect mode (0 echo, 1 magic voice)", kItemMicEffect, A::Selector,
         sizeof(MicEffectRequest), offsetof(MicEffectRequest, Value), F::U32, 0, 1},
        1)));
    t.push_back(Microphone(
        Selected(Switch("mic.echo", "the microphone echo", kItemMicEffect, A::Selector,
                        sizeof(MicEffectRequest), offsetof(MicEffectRequest, Value), F::U8),
                 2)));
    t.push_back(Microphone(
        Selected({"mic.echo.gain", "microphone echo gain (dB)", kItemMicEffect, A::Selector,
                  sizeof(MicEffectRequest), offsetof(MicEffectRequest, Value), F::Db16, -40, 12},
                 3)));
    t.push_back(Microphone(
        Selected({"mic.magicvoice.preset", "magic voice preset", kItemMicEffect, A::Selector,
                  sizeof(MicEffectRequest), offsetof(MicEffectRequest, Value), F::U32, 0, 4},
                 4)));
    t.push_back(Microphone(
        Selected(Switch("mic.magicvoice", "the magic voice", kItemMicEffect, A::Selector,
                        sizeof(MicEffectRequest), offsetof(MicEffectRequest, Value), F::U8),
                 5)));
    t.push_back(Microphone(Switch("mic.enc", "the microphone's environmental noise cancellation",
                                  kDspPropMicEnc, A::Record, sizeof(MicArraySwitchRecord),
                                  offsetof(MicArraySwitchRecord, On), F::U32)));
    t.push_back(Microphone(Switch("mic.beamforming", "the microphone array's beamforming",
                                  kDspPropMicBeamforming, A::Record, sizeof(MicArraySwitchRecord),
                                  offsetof(MicArraySwitchRecord, On), F::U32)));
    t.push_back(Microphone(Switch(
        "mic.noisereduction", "the microphone's noise reduction", kDspPropMicNoiseReduction,
        A::Record, sizeof(MicArraySwitchRecord), offsetof(MicArraySwitchRecord, On), F::U32)));
    return t;
}

// Built on first use and not changed afterwards, so indices and references into it stay good for
// the whole run.
const std::vector<Setting>& Table() {
    static const std::vector<Setting> table = BuildTable();
    return table;
}

// Strips spaces and tabs only; text of nothing else becomes empty.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Prints six significant digits without trailing zeros: 20 gives "20" and 6.02 gives "6.02".
std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Words the same limits that ParseValue enforces: eq.band1 gives "-20 to 20", karaoke.key "-12 to
// 12, whole numbers". A new kind of field that takes fractions must be excepted in both places.
std::string RangeOf(const Setting& s) {
    if (s.isSwitch)
        return "on, off, 1 or 0";
    std::string range = Number(s.min) + " to " + Number(s.max);
    if (s.field != Field::F32 && s.field != Field::Db16)
        range += ", whole numbers";
    return range;
}

// A decimal number as people write one: a sign, digits, a point and digits ("-3.5", "6", ".5").
// Hexadecimal, exponents, "inf" and "nan", which the C library would also read, are refused: a
// value that does not look like the number it sets is a typing mistake.
bool IsDecimal(const std::string& text) {
    // Steps over one leading sign; a second sign is met in the loop and refused.
    size_t at = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
    size_t digits = 0;
    bool point = false;
    for (; at < text.size(); ++at) {
        if (text[at] >= '0' && text[at] <= '9')
            ++digits;
        else if (text[at] == '.' && !point)
            point = true;
        else
            return false;
    }
    // A sign or a point alone has no digit and is refused, while "5." passes.
    return digits > 0;
}

// Leaves *value untouched when the text is refused. The words on and off are taken for switches
// only, in lower case; 1 and 0 go through the number path below.
bool ParseValue(const Setting& s, const std::string& text, double* value) {
    if (s.isSwitch && (text == "on" || text == "off")) {
        *value = text == "on" ? 1 : 0;
        return true;
    }
    if (!IsDecimal(text))
        return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // A very long run of digits can overflow to infinity, which is refused here along with
    // anything outside the range.
    if (end == nullptr || *end != '\0' || !std::isfinite(v) || v < s.min || v > s.max)
        return false;
    // Integer fields take no fraction, so 0.5 is refused for a switch but accepted for an
    // equaliser band. "6.0" is whole and passes.
    if (s.field != Field::F32 && s.field != Field::Db16 && v != std::floor(v))
        return false;
    *value = v;
    return true;
}

// Little-endian fields of a record.
void PutU32(std::vector<uint8_t>& r, size_t at, uint32_t v) {
    std::memcpy(r.data() + at, &v, 4);
}

// Expects a value already checked against the setting's range and a record of the setting's full
// size; neither is checked here. Only the field's own bytes change.
void PutField(std::vector<uint8_t>& r, const Setting& s, double v) {
    switch (s.field) {
        case Field::U8:
            r[s.offset] = uint8_t(v);
            return;
        case Field::U32:
        case Field::I32:
            // Going through a signed integer keeps negative values in two's complement: a key of
            // -12 is stored as 0xFFFFFFF4.
            PutU32(r, s.offset, uint32_t(int32_t(std::lround(v))));
            return;
        case Field::Db16:
            // One dB is 65536 steps: -3.5 dB becomes -229376, stored as 0xFFFC8000.
            PutU32(r, s.offset, uint32_t(int32_t(std::lround(v * 65536.0))));
            return;
        case Field::F32: {
            const float f = float(v);
            std::memcpy(r.data() + s.offset, &f, 4);
            return;
        }
    }
}

// The inverse of PutField: it must read each kind of field with the width and scale used there.
double FieldOf(const std::vector<uint8_t>& r, const Setting& s) {
    uint32_t word = 0;
    // A byte field is read alone below, so the bytes that follow it do not leak into its value.
    if (s.field != Field::U8)
        std::memcpy(&word, r.data() + s.offset, 4);
    switch (s.field) {
        case Field::U8:
            return r[s.offset];
        case Field::U32:
            return word;
        case Field::I32:
            return int32_t(word);
        case Field::Db16:
            // The cast to signed comes before the division; without it, a cut such as -3.5 dB
            // would read as a gain of over 65000.
            return int32_t(word) / 65536.0;
        case Field::F32: {
            float f;
            std::memcpy(&f, &word, 4);
            return f;
        }
    }
    return 0;
}

// One filter-level request of the private set on an open filter.
class PrivateSet {
public:
    // Borrows the gateway and the open handle: it does not close the filter, and it must not be
    // used after the caller has closed it.
    PrivateSet(Gateway& gateway, uint64_t filter) : gateway_(gateway), filter_(filter) {}

    // The vector's size on entry is the room offered to the driver, so it must be set to the
    // record's size before the call.
    NTSTATUS Get(ULONG id, std::vector<uint8_t>* value) {
        return Send(id, KSPROPERTY_TYPE_GET, value);
    }
    // Taken by value because the request wants a writable buffer; the caller's record is left as
    // it was.
    NTSTATUS Set(ULONG id, std::vector<uint8_t> value) {
        return Send(id, KSPROPERTY_TYPE_SET, &value);
    }

private:
    NTSTATUS Send(ULONG id, ULONG flags, std::vector<uint8_t>* value) {
        KSPROPERTY request{DspPropertySet, id, flags};
        ULONG returned = 0;
        // Kernel streaming carries the value in the output buffer for a set as well as for a get;
        // the input buffer holds only the property's identity.
        return gateway_.DeviceIoControl(filter_, IOCTL_KS_PROPERTY, &request, sizeof(request),
                                        value->data(), ULONG(value->size()), &returned);
    }

    Gateway& gateway_;
    uint64_t filter_;
};

// The record as the driver holds it; a record addressed by a selector is read through it.
NTSTATUS ReadRecord(PrivateSet& set, const Setting& s, std::vector<uint8_t>* record) {
    record->assign(s.size, 0);
    if (s.access == Access::Selector || s.access == Access::Operation) {
        // A set with the read flag changes no setting: it tells the driver which value the get
        // below should return. Equaliser band 3 is asked for as selector 2 with the flag added.
        PutU32(*record, 0, s.selector | kReadSelectorFlag);
        // The offset is taken from the virtual speaker request but serves bass management too, as
        // both records keep the operation in the same place.
        if (s.access == Access::Operation)
            PutU32(*record, offsetof(VirtualSpeakerRequest, Operation), s.operation);
        const NTSTATUS status = set.Set(s.id, *record);
        if (!NT_SUCCESS(status))
            return status;
    }
    return set.Get(s.id, record);
}

// Sends one value in the way its record calls for. Where a read has to come first and fails,
// nothing is written and the read's status is returned.
NTSTATUS Apply(PrivateSet& set, const Setting& s, double v) {
    std::vector<uint8_t> record(s.size, 0);
    switch (s.access) {
        // No read is needed: the selector names the one value being set, and the rest of the
        // request stays zero.
        case Access::Selector:
            PutU32(record, 0, s.selector);
            PutField(record, s, v);
            return set.Set(s.id, record);
        case Access::Operation: {
            const NTSTATUS status = ReadRecord(set, s, &record);
            if (!NT_SUCCESS(status))
                return status;
            // The record may still hold the read flag or what the driver returned, so the selector
            // and operation are put back plain. With the flag left in, this would be a request to
            // read.
            PutU32(record, 0, s.selector);
            PutU32(record, offsetof(VirtualSpeakerRequest, Operation), s.operation);
            PutField(record, s, v);
            return set.Set(s.id, record);
        }
        case Access::Reverb: {
            // Preset and room size travel together, so both are read and the one not being set is
            // written back.
            const NTSTATUS status = set.Get(s.id, &record);
            if (!NT_SUCCESS(status))
                return status;
            uint32_t preset = 0;
            std::memcpy(&preset, record.data() + offsetof(GlobalReverbRecord, PresetWord),
                        sizeof(preset));
            // The old-mode word: a preset with the reverb on, 28 with it off.
            preset &= kReverbPresetMask;
            // The user's 0 means off, which the driver's word expresses as the off preset:
            // reverb=0 stores 28, reverb=5 stores 5. When only the room size is set, the preset
            // just read is kept, so a reverb that is off stays off.
            if (s.offset == offsetof(GlobalReverbRecord, PresetWord))
                preset = v == 0 ? kReverbOffPreset : uint32_t(v);
            PutU32(record, offsetof(GlobalReverbRecord, PresetWord), preset);
            if (s.offset == offsetof(GlobalReverbRecord, RoomSize))
                PutU32(record, offsetof(GlobalReverbRecord, RoomSize), uint32_t(v));
            return set.Set(s.id, record);
        }
        case Access::Record: {
            const NTSTATUS status = set.Get(s.id, &record);
            if (!NT_SUCCESS(status))
                return status;
            // The other fields keep what the driver holds, so setting a level does not undo the
            // effect's switch.
            PutField(record, s, v);
            return set.Set(s.id, record);
        }
    }
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

std::string AcceptedEffectSettings() {
    std::ostringstream out;
    for (const Setting& s : Table())
        out << "  " << s.name << ": " << s.meaning << "; " << RangeOf(s) << "\n";
    return out.str();
}

// An index past the table gives an empty name instead of failing.
std::string EffectSettingName(size_t setting) {
    return setting < Table().size() ? Table()[setting].name : "";
}

namespace {

// A value as the command line gives it: "on" or "off" for a switch.
std::string ValueText(const Setting& s, double value) {
    return s.isSwitch ? (value != 0 ? "on" : "off") : Number(value);
}

}  // namespace

bool ParseEffectSettings(const std::string& list, std::vector<EffectValue>* values,
                         std::string* error) {
    // Starts a fresh list, where AddEffectSettings keeps what is already there.
    values->clear();
    return AddEffectSettings(list, values, error);
}

// Adds to the values gathered so far, so a clash with an earlier list is found as well as one
// within this list. It stops at the first bad item, and the items before it stay in *values.
bool AddEffectSettings(const std::string& list, std::vector<EffectValue>* values,
                       std::string* error) {
    bool any = false;
    std::istringstream items(list);
    // A comma at the very end adds no item, but two commas in a row give an empty one, which is
    // refused as not NAME=VALUE.
    for (std::string item; std::getline(items, item, ',');) {
        item = Trim(item);
        // The item is split at its first equals sign; a second one ends up in the value and is
        // refused there.
        const size_t equals = item.find('=');
        if (equals == std::string::npos) {
            *error = "--effects: \"" + item + "\" is not NAME=VALUE; the names are:\n" +
                     AcceptedEffectSettings();
            return false;
        }
        const std::string name = Trim(item.substr(0, equals));
        const std::string text = Trim(item.substr(equals + 1));
        const size_t index = EffectSettingIndex(name);
        if (index == Table().size()) {
            *error = "--effects: no effect setting is called \"" + name + "\"; the names are:\n" +
                     AcceptedEffectSettings();
            return false;
        }
        const Setting& s = Table()[index];
        double value = 0;
        if (!ParseValue(s, text, &value)) {
            *error = "--effects: " + name + " (" + s.meaning + ") takes " + RangeOf(s) +
                     ", not \"" + text + "\"";
            return false;
        }
        // A name given again with its value says nothing new; with another value, which one
        // the user meant is not the tool's to guess.
        const auto earlier = std::find_if(values->begin(), values->end(),
                                          [&](const EffectValue& v) { return v.setting == index; });
        // Compares parsed values and not text, so "eq=on,eq=1" agrees and is kept once, while
        // "eq=on,eq=off" is refused.
        if (earlier != values->end() && earlier->value != value) {
            *error = "--effects: " + name + " is given twice, as " + ValueText(s, earlier->value) +
                     " and as " + ValueText(s, value) + "; give each name one value";
            return false;
        }
        if (earlier == values->end())
            values->push_back({index, value});
        // Set for a repeated item too, so a list that only repeats earlier values is not reported
        // as empty.
        any = true;
    }
    if (!any) {
        *error = "--effects: no NAME=VALUE given; the names are:\n" + AcceptedEffectSettings();
        return false;
    }
    return true;
}

// An unknown name gives the table's size, which callers must test before indexing. The match is
// exact, including case.
size_t EffectSettingIndex(const std::string& name) {
    size_t index = 0;
    while (index < Table().size() && name != Table()[index].name)
        ++index;
    return index;
}

namespace {

const char* EndpointOf(const Setting& s) {
    return s.microphone ? "microphone" : "speaker";
}

// The wave filter of the setting's endpoint, opened as a client opens it; 0 with a message when
// there is none.
uint64_t OpenFilter(Machine& machine, const Setting& s, std::string* error) {
    const auto links = machine.Interfaces(s.microphone ? KSCATEGORY_CAPTURE : KSCATEGORY_RENDER);
    uint64_t filter = 0;
    // The empty test comes first because front() needs an element. Of several interfaces the first
    // is used. The caller owns the handle returned and must close it.
    if (links.empty() || !NT_SUCCESS(machine.ClientGateway().CreateFile(links.front(), &filter))) {
        *error =
            std::string("the headset has no ") + EndpointOf(s) + " filter to set " + s.name + " on";
        return 0;
    }
    return filter;
}

// Adds the hint about the headset only for the two statuses named here; other failures show their
// status text alone.
std::string Refusal(const char* what, const Setting& s, NTSTATUS status) {
    return std::string("the driver refused ") + what + " (" + s.meaning +
           "): " + StatusText(status) +
           (status == STATUS_INVALID_PARAMETER || status == STATUS_UNSUCCESSFUL
                ? std::string("; the headset's ") + EndpointOf(s) + " may not offer this effect"
                : std::string());
}

}  // namespace

// Reads through the same access path a write uses and gives the value in the user's units. *value
// is set only once the driver has answered.
bool ReadEffectSetting(Machine& machine, size_t setting, double* value, std::string* error) {
    if (setting >= Table().size()) {
        *error = "no such effect setting";
        return false;
    }
    const Setting& s = Table()[setting];
    const uint64_t filter = OpenFilter(machine, s, error);
    if (filter == 0)
        return false;
    PrivateSet set(machine.ClientGateway(), filter);
    std::vector<uint8_t> record;
    const NTSTATUS status = ReadRecord(set, s, &record);
    // Closed before the status is looked at, so a refused read does not leave the filter open.
    machine.ClientGateway().CloseHandle(filter);
    if (!NT_SUCCESS(status)) {
        *error = Refusal((std::string("reading ") + s.name).c_str(), s, status);
        return false;
    }
    *value = FieldOf(record, s);
    // Only the reverb's preset row matches, as the room size lies further into the record. Its
    // word is turned back into the user's scale: 28 is reported as 0, a running preset as its own
    // number.
    if (s.access == Access::Reverb && s.offset == 0) {
        const uint32_t preset = uint32_t(*value) & kReverbPresetMask;
        *value = preset == kReverbOffPreset ? 0 : preset;
    }
    return true;
}

// Puts master switches after everything else, since the driver keeps one off while none of its
// effects is on. The order is otherwise kept: eq, eq.band1, mic.enc becomes eq.band1, mic.enc, eq.
// Each index must lie within the table, as those from AddEffectSettings do.
std::vector<EffectValue> WriteOrder(const std::vector<EffectValue>& values) {
    std::vector<EffectValue> ordered = values;
    std::stable_partition(ordered.begin(), ordered.end(),
                          [](const EffectValue& v) { return !Table()[v.setting].master; });
    return ordered;
}

// Stops at the first refusal without undoing earlier writes; *applied then lists what did take
// effect. Lines are appended to it, and it is not cleared here.
bool ApplyEffectSettings(Machine& machine, const std::vector<EffectValue>& values,
                         std::vector<std::string>* applied, std::string* error) {
    for (const EffectValue& v : WriteOrder(values)) {
        const Setting& s = Table()[v.setting];
        const uint64_t filter = OpenFilter(machine, s, error);
        if (filter == 0)
            return false;
        PrivateSet set(machine.ClientGateway(), filter);
        const NTSTATUS status = Apply(set, s, v.value);
        // Both outcomes pass through this close; the next setting may belong to the other endpoint
        // and opens its own filter.
        machine.ClientGateway().CloseHandle(filter);
        if (!NT_SUCCESS(status)) {
            *error = Refusal((std::string(s.name) + " = " + Number(v.value)).c_str(), s, status);
            return false;
        }
        applied->push_back(std::string(s.name) + " = " + Number(v.value) + ": " + s.meaning);
    }
    return true;
}

// Meant to run after all the writes, because a later write can change whether a master switch
// holds. A single failed read ends it with false, leaving the states read so far.
bool ReadSwitches(Machine& machine, const std::vector<EffectValue>& values,
                  std::vector<SwitchState>* states, std::string* error) {
    states->clear();
    for (const EffectValue& v : WriteOrder(values)) {
        const Setting& s = Table()[v.setting];
        // Bands, frequencies and other plain values have no on or off to report.
        if (!s.isSwitch && !s.level)
            continue;
        auto same = [&](const SwitchState& state) { return state.name == s.name; };
        // The last value written is the one that holds.
        states->erase(std::remove_if(states->begin(), states->end(), same), states->end());
        double value = 0;
        if (!ReadEffectSetting(machine, v.setting, &value, error))
            return false;
        // Pairs what was asked with what the driver now holds, so a switch that did not stick
        // shows as asked but not on.
        states->push_back({s.name, v.value != 0, value != 0, s.master, s.level, v.value, value});
    }
    return true;
}

// Goes through the whole table and not just what the user set, so it also finds effects that were
// already on. These count as not asked for, and their asked value is 0.
std::vector<SwitchState> EffectsOn(Machine& machine) {
    std::vector<SwitchState> on;
    for (size_t setting = 0; setting < Table().size(); ++setting) {
        const Setting& s = Table()[setting];
        double value = 0;
        // Takes the message of a failed read and is then dropped: any failure here, a missing
        // filter included, just leaves the effect out.
        std::string refused;
        // An effect the headset does not offer is refused: it is not on.
        if ((s.isSwitch || s.level) && ReadEffectSetting(machine, setting, &value, &refused) &&
            value != 0)
            on.push_back({s.name, false, true, s.master, s.level, 0, value});
    }
    return on;
}

// A level shows its value because "on" would not say which: a running reverb reads as "reverb=5",
// a switch as its bare name.
std::string NameOf(const SwitchState& state) {
    return state.level ? state.name + "=" + Number(state.value) : state.name;
}

std::string DescribeSwitches(const std::vector<SwitchState>& states) {
    // Each state goes to one list at most. One that is off and was not asked on is mentioned in
    // neither.
    std::string on, keptOff;
    for (const SwitchState& state : states) {
        if (state.on)
            on += (on.empty() ? "" : ", ") + NameOf(state);
        else if (state.asked)
            keptOff += (keptOff.empty() ? "" : ", ") +
                       (state.level ? state.name + "=" + Number(state.askedValue) : state.name) +
                       (state.master ? " (the driver keeps a master switch off while none of "
                                       "its effects is on)"
                                     : "");
    }
    // With the equaliser on and smart volume refused its level this gives "effects on after all
    // writes: eq; asked on but off: smartvolume=1". The level shown in the second part is the one
    // asked for, as the value read back is 0.
    std::string text = "effects on after all writes: " + (on.empty() ? "none" : on);
    if (!keptOff.empty())
        text += "; asked on but off: " + keptOff;
    return text;
}

}  // namespace sim
