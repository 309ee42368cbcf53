/*
 * Shortens a device's USB configuration descriptor in place, removing the audio entities and
 * alternate settings that a set of switches turns off. CheckVariantDLayout first proves that the
 * bytes follow the fixed section table, since the later steps use its offsets without further
 * tests. RewriteVariantDConfiguration then makes the switches consistent, derives a Plan from them
 * and lets Kept and PlaceSection drop, copy, patch or rebuild the sections into a work buffer.
 * Source ids that pointed to a removed unit are redirected on the way. Finally the two total
 * lengths are corrected and the result is copied back.
 */
#include "driver/adapter/functions/variant_d_configuration.h"

#include "platform/kernel/pool.h"
#include "platform/kernel/rtl_string.h"

const VariantDSwitchRow kVariantDSwitches[kVariantDSwitchCount] = {
    {u"DisableMicInTerminal", 0},   {u"DisableLineInTerminal", 0},   {u"DisableSpdifInTerminal", 0},
    {u"DisableMicInAAUnit", 0},     {u"DisableLineInAAUnit", 0},     {u"DisableMicInRecUnit", 0},
    {u"DisableLineInRecUnit", 0},   {u"DisableStereoMixRecUnit", 1}, {u"SupportHPOut", 1},
    {u"SupportSpdifOut", 1},        {u"Disable2ChOutSupported", 0},  {u"Disable4ChOutSupported", 0},
    {u"Disable6ChOutSupported", 0}, {u"Disable8ChOutSupported", 0},
};

namespace {

constexpr ULONG kWorkTag = 0x44434155;  // "UACD"

constexpr UCHAR kConfigurationType = 2;
constexpr UCHAR kInterfaceType = 4;
constexpr UCHAR kCsInterface = 0x24;
constexpr UCHAR kInputTerminal = 2, kOutputTerminal = 3, kMixerUnit = 4, kSelectorUnit = 5,
                kFeatureUnit = 6;

// The recording sources in the selector's order.
constexpr UCHAR kMicRecording = 8, kLineRecording = 15, kSpdifRecording = 16, kStereoMix = 2;
// Entity ids, as they are written into the source lists of the playback mixer and into feature
// unit 13.
constexpr UCHAR kPlaybackInput = 1, kMicMonitor = 9, kLineMonitor = 11;

// When a section of the layout stays.
enum class Keep {
    // Each value stands for one test in Kept, so the table can stay constant while the answer
    // depends on the switches. A value without a case there would drop its section.
    Always,
    MicTerminal,
    MicRecording,
    MicMonitor,
    PlaybackMixer,
    StereoMixRecording,
    RecordingTerminal,
    RecordingSelector,
    LineTerminal,
    LineRecording,
    LineMonitor,
    SpdifTerminal,
    StereoMix,
    SpdifRecording,
    EightChannels,
    TwoChannels,
    FourChannels,
    SixChannels,
    RecordingRest,
};

// One section of the layout: where it is, how long, and what its first descriptor must be (a
// class-specific AudioControl descriptor: subtype and entity id; an interface: its number and
// alternate setting; the head: the configuration itself).
struct Section {
    // Offsets count from the start of the configuration and reach 0x1C6, too large for a byte.
    USHORT offset;
    UCHAR length;
    UCHAR type;
    UCHAR subtype;  // or the interface number
    UCHAR id;       // or the alternate setting
    Keep keep;
};

// The sections are in ascending order without gaps: each offset is the previous one plus its
// length, for example 0x48 + 25 = 0x61. Bytes left between two rows would be lost in the rewrite.
// CheckVariantDLayout takes row 17 for the playback interface, so a row inserted above it shifts
// that index.
constexpr Section kLayout[] = {
    {0x00, 28, kConfigurationType, 0, 0, Keep::Always},
    {0x1C, 12, kCsInterface, kInputTerminal, kPlaybackInput, Keep::Always},
    {0x28, 12, kCsInterface, kInputTerminal, 5, Keep::MicTerminal},
    {0x34, 10, kCsInterface, kFeatureUnit, kMicRecording, Keep::MicRecording},
    {0x3E, 10, kCsInterface, kFeatureUnit, kMicMonitor, Keep::MicMonitor},
    {0x48, 25, kCsInterface, kMixerUnit, 12, Keep::PlaybackMixer},
    {0x61, 16, kCsInterface, kFeatureUnit, 13, Keep::Always},
    {0x71, 9, kCsInterface, kOutputTerminal, 3, Keep::Always},
    {0x7A, 13, kCsInterface, kMixerUnit, 14, Keep::StereoMixRecording},
    {0x87, 9, kCsInterface, kOutputTerminal, 10, Keep::RecordingTerminal},
    {0x90, 10, kCsInterface, kSelectorUnit, 17, Keep::RecordingSelector},
    {0x9A, 12, kCsInterface, kInputTerminal, 6, Keep::LineTerminal},
    {0xA6, 10, kCsInterface, kFeatureUnit, kLineRecording, Keep::LineRecording},
    {0xB0, 10, kCsInterface, kFeatureUnit, kLineMonitor, Keep::LineMonitor},
    {0xBA, 12, kCsInterface, kInputTerminal, 7, Keep::SpdifTerminal},
    {0xC6, 10, kCsInterface, kFeatureUnit, kStereoMix, Keep::StereoMix},
    {0xD0, 10, kCsInterface, kFeatureUnit, kSpdifRecording, Keep::SpdifRecording},
    {0xDA, 9, kInterfaceType, 1, 0, Keep::Always},
    {0xE3, 46, kInterfaceType, 1, 1, Keep::EightChannels},
    {0x111, 46, kInterfaceType, 1, 2, Keep::TwoChannels},
    {0x13F, 46, kInterfaceType, 1, 3, Keep::FourChannels},
    {0x16D, 46, kInterfaceType, 1, 4, Keep::SixChannels},
    {0x19B, 43, kInterfaceType, 2, 1, Keep::Always},
    {0x1C6, 55, kInterfaceType, 2, 2, Keep::RecordingRest},
};
constexpr ULONG kRecordingFirstPart = 0x19B;
// The 3-byte rate of the recording's first format: the chip records at 96 kHz whatever it says.
constexpr ULONG kRecordingRateAt = 24;
// Little-endian 0x017700, which is 96000.
constexpr UCHAR kRecordingRate[3] = {0x00, 0x77, 0x01};
// The configuration and interface descriptors take 9 bytes each, so the AudioControl header starts
// at 18. Its 10 bytes complete the 28 of the first section.
constexpr ULONG kAcHeaderAt = 18;

USHORT Word(const UCHAR* p) {
    return USHORT(p[0] | p[1] << 8);
}

// Stores the low 16 bits, low byte first; higher bits are dropped.
void PutWord(PUCHAR p, ULONG value) {
    p[0] = UCHAR(value);
    p[1] = UCHAR(value >> 8);
}

// The descriptors of a section fill it exactly, and its first one is what the layout says.
bool SectionMatches(const UCHAR* configuration, const Section& s) {
    // Walks the descriptors by their length bytes. A length below 2 is rejected, which also keeps
    // a zero from looping forever, and one that runs past the section's end fails too.
    const UCHAR* at = configuration + s.offset;
    for (ULONG used = 0; used < s.length;) {
        const UCHAR length = at[used];
        if (length < 2 || used + length > s.length)
            return false;
        used += length;
    }
    switch (s.type) {
        case kConfigurationType:
            // The head must be a 9-byte configuration, a 9-byte interface of class 1 and subclass
            // 1 at offset 9, and a 10-byte class-specific header at 18.
            return at[0] == 9 && at[1] == kConfigurationType && at[9] == 9 &&
                   at[10] == kInterfaceType && at[14] == 1 && at[15] == 1 && at[18] == 10 &&
                   at[19] == kCsInterface && at[20] == 1;
        case kCsInterface:
            // An entity section is a single descriptor, so its own length must equal the
            // section's.
            return at[0] == s.length && at[1] == kCsInterface && at[2] == s.subtype &&
                   at[3] == s.id;
        default:
            return at[0] == 9 && at[1] == kInterfaceType && at[2] == s.subtype && at[3] == s.id;
    }
}

// The switches turned into positive answers, worked out once so that the keep tests and the
// builders agree on them.
struct Plan {
    bool mic, line, spdif, stereoMix;  // recording sources
    bool micMonitor, lineMonitor;
    bool allInputsOff;
    ULONG sources;
    bool eight;  // the 8-channel layout stays
};

// A nonzero switch means disabled. The result is sound only for switches whose dependencies have
// already been applied, as RewriteVariantDConfiguration does before calling this.
Plan MakePlan(const UCHAR (&s)[kVariantDSwitchCount]) {
    Plan p{};
    p.mic = !s[kDisableMicInRecUnit];
    p.line = !s[kDisableLineInRecUnit];
    // S/PDIF has a single input switch, which therefore governs its terminal, its recording unit
    // and its place in the selector.
    p.spdif = !s[kDisableSpdifInTerminal];
    p.stereoMix = !s[kDisableStereoMixRecUnit];
    p.micMonitor = !s[kDisableMicInAAUnit];
    p.lineMonitor = !s[kDisableLineInAAUnit];
    p.allInputsOff =
        s[kDisableMicInTerminal] && s[kDisableLineInTerminal] && s[kDisableSpdifInTerminal];
    p.sources = ULONG(p.mic) + ULONG(p.line) + ULONG(p.spdif) + ULONG(p.stereoMix);
    p.eight = !s[kDisable8ChOutSupported];
    return p;
}

bool Kept(Keep keep, const Plan& p, const UCHAR (&s)[kVariantDSwitchCount]) {
    switch (keep) {
        case Keep::Always:
            return true;
        case Keep::MicTerminal:
            return !s[kDisableMicInTerminal];
        case Keep::MicRecording:
            return p.mic;
        case Keep::MicMonitor:
            return p.micMonitor;
        case Keep::PlaybackMixer:
            // One monitor is enough to need the mixer. With none, feature unit 13 is fed by the
            // playback terminal directly.
            return p.micMonitor || p.lineMonitor;
        case Keep::StereoMixRecording:
            return p.stereoMix && p.micMonitor && p.lineMonitor;
        case Keep::RecordingTerminal:
        case Keep::RecordingRest:
            return !p.allInputsOff;
        case Keep::RecordingSelector:
            // A selector with fewer than two inputs has nothing to choose; PlaceSection then links
            // the remaining source to terminal 10 itself.
            return p.sources >= 2;
        case Keep::LineTerminal:
            return !s[kDisableLineInTerminal];
        case Keep::LineRecording:
            return p.line;
        case Keep::LineMonitor:
            return p.lineMonitor;
        case Keep::SpdifTerminal:
        case Keep::SpdifRecording:
            return p.spdif;
        case Keep::StereoMix:
            return p.stereoMix;
        case Keep::EightChannels:
            return p.eight;
        case Keep::TwoChannels:
            return !s[kDisable2ChOutSupported];
        case Keep::FourChannels:
            return !s[kDisable4ChOutSupported];
        case Keep::SixChannels:
            return !s[kDisable6ChOutSupported];
    }
    return false;
}

// The playback mixer with the monitors that stay; its length.
ULONG BuildMixer(const UCHAR* from, PUCHAR out, const Plan& p) {
    // Takes over length, type, subtype and id; the length is overwritten once it is known.
    RtlCopyMemory(out, from, 4);
    const UCHAR channels = p.eight ? 8 : 6;
    const ULONG monitors = ULONG(p.micMonitor) + ULONG(p.lineMonitor);
    ULONG n = 4;
    out[n++] = UCHAR(1 + monitors);
    out[n++] = kPlaybackInput;
    if (p.micMonitor)
        out[n++] = kMicMonitor;
    if (p.lineMonitor)
        out[n++] = kLineMonitor;
    out[n++] = channels;
    // The number of bits set equals the channel count: eight in 0x063F, six in 0x003F.
    PutWord(out + n, p.eight ? 0x063F : 0x003F);
    n += 2;
    out[n++] = 0;  // iChannelNames
    // Each monitor counts as two input channels. With eight channels and both monitors there are
    // 12 inputs, so 8 * 12 = 96 bits or 12 bytes, and the mixer comes to its original 25 bytes.
    // With six channels and one monitor it is 48 bits, 6 bytes and 18 in all.
    const ULONG inputs = channels + 2 * monitors;
    const ULONG bitmap = (ULONG(channels) * inputs + 7) / 8;
    // The zeroed bitmap declares no programmable mixer control.
    RtlZeroMemory(out + n, bitmap);
    n += bitmap;
    out[n++] = 0;  // iMixer
    out[0] = UCHAR(n);
    return n;
}

// The recording selector with the sources that stay; its length.
ULONG BuildSelector(const UCHAR* from, PUCHAR out, const Plan& p) {
    RtlCopyMemory(out, from, 4);
    // Starts at 5 to leave byte 4 for the input count, which is known only after the loop.
    // Microphone and line alone give a count of 2, the ids 8 and 15 and a length of 8; all four
    // sources give the original 10.
    ULONG n = 5;
    for (const auto& [present, id] : {std::pair{p.mic, kMicRecording},
                                      {p.line, kLineRecording},
                                      {p.spdif, kSpdifRecording},
                                      {p.stereoMix, kStereoMix}})
        if (present)
            out[n++] = id;
    out[4] = UCHAR(n - 5);
    out[n++] = 0;  // iSelector
    out[0] = UCHAR(n);
    return n;
}

// Copies, rebuilds or patches one kept section into `out`; its new length.
ULONG PlaceSection(const UCHAR* configuration, const Section& s, const Plan& p, PUCHAR out) {
    const UCHAR* from = configuration + s.offset;
    // The id is part of the test because the layout has a second mixer, 14, which is copied
    // unchanged.
    if (s.type == kCsInterface && s.subtype == kMixerUnit && s.id == 12)
        return BuildMixer(from, out, p);
    if (s.type == kCsInterface && s.subtype == kSelectorUnit)
        return BuildSelector(from, out, p);
    ULONG length = s.length;
    // Copies the section at full length even if it is shortened below. The surplus bytes lie
    // beyond the returned length, so the next section or the tail overwrites them, or they are not
    // copied back.
    RtlCopyMemory(out, from, length);
    if (s.type == kCsInterface && s.id == kPlaybackInput && !p.eight) {
        // Byte 7 is the terminal's channel count and bytes 8 and 9 its channel configuration,
        // which must agree with what BuildMixer writes.
        out[7] = 6;
        PutWord(out + 8, 0x003F);
    } else if (s.type == kCsInterface && s.subtype == kFeatureUnit && s.id == 13) {
        // Without monitors mixer 12 is dropped, so the unit's source id would name a missing
        // entity; the playback terminal takes its place.
        if (!p.micMonitor && !p.lineMonitor)
            out[4] = kPlaybackInput;
        if (!p.eight) {
            // The last two channels go; the entry of channel 7 becomes iFeature.
            length = 14;
            // The 16-byte unit holds the master controls at byte 6, channels 1 to 8 at 7 to 14 and
            // iFeature at 15. Six channels end at byte 12, which puts iFeature at 13 and makes the
            // length 14.
            out[0] = UCHAR(length);
            out[13] = 0;
        }
    } else if (s.type == kCsInterface && s.subtype == kOutputTerminal && s.id == 10 &&
               p.sources < 2) {
        // The one source left feeds the terminal itself (a lone stereo mix too: the selector
        // that named it is gone).
        for (const auto& [present, id] : {std::pair{p.mic, kMicRecording},
                                          {p.line, kLineRecording},
                                          {p.spdif, kSpdifRecording},
                                          {p.stereoMix, kStereoMix}})
            if (present)
                out[7] = id;
    } else if (s.offset == kRecordingFirstPart) {
        RtlCopyMemory(out + kRecordingRateAt, kRecordingRate, sizeof(kRecordingRate));
    }
    return length;
}

}  // namespace

NTSTATUS CheckVariantDLayout(const UCHAR* Configuration, ULONG Length) {
    // The length test comes before any read, so that the section offsets are known to lie inside
    // the buffer.
    if (!Configuration || Length < kVariantDLayoutLength)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    // The configuration's own total length must cover the layout and fit in the buffer; the
    // rewrite uses it for its allocation and tail.
    const ULONG total = Word(Configuration + 2);
    if (total < kVariantDLayoutLength || total > Length)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    for (const Section& s : kLayout)
        if (!SectionMatches(Configuration, s))
            return STATUS_DEVICE_CONFIGURATION_ERROR;
    // The AudioControl part ends where the playback interface begins.
    if (Word(Configuration + kAcHeaderAt + 5) != kLayout[17].offset - kAcHeaderAt)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    return STATUS_SUCCESS;
}

NTSTATUS RewriteVariantDConfiguration(UCHAR (&Switches)[kVariantDSwitchCount], PUCHAR Configuration,
                                      ULONG Length, PULONG NewLength) {
    if (!NewLength)
        return STATUS_INVALID_PARAMETER;
    // Checked before anything is changed: a configuration with another layout leaves both it and
    // the switches as they were.
    NTSTATUS status = CheckVariantDLayout(Configuration, Length);
    if (!NT_SUCCESS(status))
        return status;
    // A reference, so the implied switches set below are also visible to the caller.
    UCHAR(&s)[kVariantDSwitchCount] = Switches;
    // A missing terminal takes its monitor, recording unit and stereo mix with it, as they would
    // otherwise refer to an entity that is gone.
    if (s[kDisableMicInTerminal])
        s[kDisableMicInAAUnit] = s[kDisableMicInRecUnit] = s[kDisableStereoMixRecUnit] = 1;
    if (s[kDisableLineInTerminal])
        s[kDisableLineInAAUnit] = s[kDisableLineInRecUnit] = s[kDisableStereoMixRecUnit] = 1;
    // Stereo mix is kept only with both monitors. This follows the terminal rules because those
    // may have just turned a monitor off.
    if (s[kDisableMicInAAUnit] || s[kDisableLineInAAUnit])
        s[kDisableStereoMixRecUnit] = 1;
    // BuildMixer and PlaceSection lay out eight channels or six, so one of the two must remain.
    // The 2- and 4-channel settings do not count here.
    if (s[kDisable6ChOutSupported] && s[kDisable8ChOutSupported])
        return STATUS_UNSUCCESSFUL;
    const ULONG total = Word(Configuration + 2);
    // The old total is enough room, because a rebuilt or patched section is at most as long as the
    // one it replaces.
    auto* work = static_cast<PUCHAR>(ExAllocatePoolZero(PagedPool, total, kWorkTag));
    if (!work)
        return STATUS_UNSUCCESSFUL;
    const Plan plan = MakePlan(s);
    ULONG n = 0;
    ULONG controlBytes = 0;
    for (const Section& section : kLayout) {
        if (!Kept(section.keep, plan, s))
            continue;
        const ULONG placed = PlaceSection(Configuration, section, plan, work + n);
        // Sums the entities that follow the AudioControl header. The header itself belongs to the
        // first section, which is why its 10 bytes are added separately below.
        if (section.type == kCsInterface)
            controlBytes += placed;
        n += placed;
    }
    // What follows the layout (the HID interface) stays, so the interfaces the configuration
    // counts are all still there.
    const ULONG tail = total - kVariantDLayoutLength;
    RtlCopyMemory(work + n, Configuration + kVariantDLayoutLength, tail);
    n += tail;
    // With every section kept this is 10 + 190 = 200, the value CheckVariantDLayout requires.
    PutWord(work + kAcHeaderAt + 5, 10 + controlBytes);
    PutWord(work + 2, n);
    // The caller's buffer is written only now, when the work copy is complete, so the failures
    // above leave the descriptor intact. Bytes past the new length keep their old contents.
    RtlCopyMemory(Configuration, work, n);
    ExFreePoolWithTag(work, kWorkTag);
    *NewLength = n;
    return STATUS_SUCCESS;
}
