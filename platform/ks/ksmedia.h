// Kernel-streaming audio: wave formats and audio data ranges, the audio property set, node types,
// pin categories and names, and the property sets of 3D sound and environmental reverb that audio
// filters answer.
#pragma once

#include "platform/ks/ks.h"

// Data formats of audio.
DEFINE_KS_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
               0x38, 0x9B, 0x71);
// Equals KsSubFormatFromTag(1). The next three sub-formats follow the same pattern with tags
// 0x0003, 0x0092 and 0x0164, so a wave format tag and its GUID convert directly.
DEFINE_KS_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00,
               0x38, 0x9B, 0x71);
DEFINE_KS_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA,
               0x00, 0x38, 0x9B, 0x71);
DEFINE_KS_GUID(KSDATAFORMAT_SUBTYPE_IEC61937_AC3, 0x00000092, 0x0000, 0x0010, 0x80, 0x00, 0x00,
               0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_KS_GUID(KSDATAFORMAT_SUBTYPE_IEC61937_WMA_PRO, 0x00000164, 0x0000, 0x0010, 0x80, 0x00, 0x00,
               0xAA, 0x00, 0x38, 0x9B, 0x71);
// Not built from a wave format tag, so KsSubFormatFromTag cannot produce it; it belongs in ranges
// made by KsAudioRange.
DEFINE_KS_GUID(KSDATAFORMAT_SUBTYPE_ANALOG, 0x6DBA3190, 0x67BD, 0x11CF, 0xA0, 0xF7, 0x00, 0x20,
               0xAF, 0xD1, 0x56, 0xE4);
// As the specifier of a format, it tells the reader that a WAVEFORMATEX follows the 64-byte
// header; KsPcmRange puts it in a KSDATARANGE_AUDIO as well.
DEFINE_KS_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00,
               0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_KS_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0,
               0x4F, 0xD9, 0xBA, 0xF3);

// The sub-format GUID of a wave format tag: {tag-0000-0010-8000-00AA00389B71}.
inline constexpr GUID KsSubFormatFromTag(USHORT tag) {
    // The tag fills the first field and the rest is fixed, so tag 0x0092 yields
    // KSDATAFORMAT_SUBTYPE_IEC61937_AC3.
    return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

#pragma pack(push, 1)
// WAVEFORMATEX with its 22 extra bytes: valid bits, the speaker mask and the sub-format.
typedef struct {
    // Must stay first, so that a pointer to the whole record also reads as a WAVEFORMATEX. Its
    // cbSize tells such a reader that 22 more bytes follow.
    WAVEFORMATEX Format;
    // The three names share the same two bytes; KsPcmFormatExtensible fills them as
    // wValidBitsPerSample.
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    // SPEAKER_ bits of the channels present, or 0 when no usual layout exists for the count.
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;
#pragma pack(pop)
// 18 bytes of WAVEFORMATEX, 2 for the union, 4 for the mask and 16 for the GUID. The cbSize of the
// extensible form is derived from this size.
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A data format whose specifier is KSDATAFORMAT_SPECIFIER_WAVEFORMATEX (the wave format's extra
// bytes follow it).
#pragma pack(push, 1)
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
// Same header and specifier as the plain record, with a longer tail, so FormatSize is 104 here and
// 82 there.
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEXTENSIBLE WaveFormatExt;
} KSDATAFORMAT_WAVEFORMATEXTENSIBLE, *PKSDATAFORMAT_WAVEFORMATEXTENSIBLE;
#pragma pack(pop)
// 64 + 18. Without the packing, the header's 8-byte alignment would pad the record to 88, and a
// FormatSize taken from sizeof would count 6 bytes that are not format.
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEX) == 82);
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == 104);

// Starts with the common range header, so a pointer to it can stand in the DataRanges array of a
// KSPIN_DESCRIPTOR. A reader must check FormatSize and the GUIDs before using the fields after the
// header.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;
// The fields end at 64 + 5 * 4 = 84; the header's 8-byte alignment rounds this up to 88. Unlike
// the wave formats above, this record is not packed, and FormatSize includes the 4 tail bytes.
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

// Speaker masks.
#define SPEAKER_FRONT_LEFT 0x1
#define SPEAKER_FRONT_RIGHT 0x2
#define SPEAKER_FRONT_CENTER 0x4
#define SPEAKER_LOW_FREQUENCY 0x8
#define SPEAKER_BACK_LEFT 0x10
#define SPEAKER_BACK_RIGHT 0x20
// The side pair does not follow on from 0x20, so a speaker's bit cannot be computed from its
// channel index.
#define SPEAKER_SIDE_LEFT 0x200
#define SPEAKER_SIDE_RIGHT 0x400
// A single channel maps to the centre speaker, mask 0x4, not to front left.
#define KSAUDIO_SPEAKER_MONO SPEAKER_FRONT_CENTER
#define KSAUDIO_SPEAKER_STEREO (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
#define KSAUDIO_SPEAKER_QUAD (KSAUDIO_SPEAKER_STEREO | SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT)
// 0x33 | 0x4 | 0x8 = 0x3F. The surround pair is the back one, not the side one.
#define KSAUDIO_SPEAKER_5POINT1 \
    (KSAUDIO_SPEAKER_QUAD | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY)
// 0x3F plus the side pair 0x600 gives 0x63F, eight bits for eight channels.
#define KSAUDIO_SPEAKER_7POINT1_SURROUND                                                         \
    (KSAUDIO_SPEAKER_STEREO | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT | \
     SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT)

namespace plat {

// A data range of the audio major format in the sub-format given, with no specifier: a bridge
// pin's analog range (KSDATAFORMAT_SUBTYPE_ANALOG), or a stream's that says no more than its
// sub-format.
inline KSDATARANGE KsAudioRange(const GUID& subFormat) {
    // The range is the bare 64-byte header, so FormatSize tells a reader that no channel, bit or
    // rate limits follow, as they would in a KSDATARANGE_AUDIO. Flags and SampleSize stay zero.
    KSDATARANGE range{};
    range.FormatSize = sizeof(KSDATARANGE);
    range.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range.SubFormat = subFormat;
    range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    return range;
}

// The usual speaker mask of a channel count: mono, stereo, quad, 5.1 and 7.1 with the side pair;
// 0 for any other count.
inline DWORD KsDefaultChannelMask(ULONG channels) {
    // In every case with a mask, the number of bits set equals the channel count; a new case
    // should keep this. Six channels give 0x3F, for example.
    switch (channels) {
        case 1:
            return KSAUDIO_SPEAKER_MONO;
        case 2:
            return KSAUDIO_SPEAKER_STEREO;
        case 4:
            return KSAUDIO_SPEAKER_QUAD;
        case 6:
            return KSAUDIO_SPEAKER_5POINT1;
        case 8:
            return KSAUDIO_SPEAKER_7POINT1_SURROUND;
        // Counts such as 3, 5 or 7 end here, and KsPcmFormatExtensible then stores 0 as the mask
        // without reporting an error.
        default:
            return 0;
    }
}

}  // namespace plat

// The audio property set.
DEFINE_KS_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54,
               0x00, 0x00);
// Ids are counted on from 1, so the order is part of the interface: KSPROPERTY_AUDIO_MUTE is 13
// and KSPROPERTY_AUDIO_PEAKMETER is 37. Inserting or removing a name in the middle would renumber
// all that follow and break clients that send the numbers.
typedef enum {
    KSPROPERTY_AUDIO_LATENCY = 1,
    KSPROPERTY_AUDIO_COPY_PROTECTION,
    KSPROPERTY_AUDIO_CHANNEL_CONFIG,
    KSPROPERTY_AUDIO_VOLUMELEVEL,
    KSPROPERTY_AUDIO_POSITION,
    KSPROPERTY_AUDIO_DYNAMIC_RANGE,
    KSPROPERTY_AUDIO_QUALITY,
    KSPROPERTY_AUDIO_SAMPLING_RATE,
    KSPROPERTY_AUDIO_DYNAMIC_SAMPLING_RATE,
    KSPROPERTY_AUDIO_MIX_LEVEL_TABLE,
    KSPROPERTY_AUDIO_MIX_LEVEL_CAPS,
    KSPROPERTY_AUDIO_MUX_SOURCE,
    KSPROPERTY_AUDIO_MUTE,
    KSPROPERTY_AUDIO_BASS,
    KSPROPERTY_AUDIO_MID,
    KSPROPERTY_AUDIO_TREBLE,
    KSPROPERTY_AUDIO_BASS_BOOST,
    KSPROPERTY_AUDIO_EQ_LEVEL,
    KSPROPERTY_AUDIO_NUM_EQ_BANDS,
    KSPROPERTY_AUDIO_EQ_BANDS,
    KSPROPERTY_AUDIO_AGC,
    KSPROPERTY_AUDIO_DELAY,
    KSPROPERTY_AUDIO_LOUDNESS,
    KSPROPERTY_AUDIO_WIDE_MODE,
    KSPROPERTY_AUDIO_WIDENESS,
    KSPROPERTY_AUDIO_REVERB_LEVEL,
    KSPROPERTY_AUDIO_CHORUS_LEVEL,
    KSPROPERTY_AUDIO_DEV_SPECIFIC,
    KSPROPERTY_AUDIO_DEMUX_DEST,
    KSPROPERTY_AUDIO_STEREO_ENHANCE,
    KSPROPERTY_AUDIO_MANUFACTURE_GUID,
    KSPROPERTY_AUDIO_PRODUCT_GUID,
    KSPROPERTY_AUDIO_CPU_RESOURCES,
    KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY,
    KSPROPERTY_AUDIO_SURROUND_ENCODE,
    KSPROPERTY_AUDIO_3D_INTERFACE,
    KSPROPERTY_AUDIO_PEAKMETER
} KSPROPERTY_AUDIO;

// A per-channel node property (volume, mute, tone...): the channel follows the node id.
typedef struct {
    // Must come first, so that code knowing just KSNODEPROPERTY or KSPROPERTY can read the set, id
    // and node from the same buffer.
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    // Brings 32 + 4 bytes to a multiple of the 8-byte alignment by name; KsChannelPropertyRequest
    // leaves it zero.
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;
static_assert(sizeof(KSNODEPROPERTY_AUDIO_CHANNEL) == 40);

// The fields end at 32 + 3 * 4 = 44, but alignment makes sizeof 48, so a size check against sizeof
// also asks for the 4 tail bytes.
typedef struct {
    KSNODEPROPERTY NodeProperty;
    ULONG DevSpecificId;
    ULONG DeviceInfo;
    ULONG Length;
} KSNODEPROPERTY_AUDIO_DEV_SPECIFIC, *PKSNODEPROPERTY_AUDIO_DEV_SPECIFIC;

// Value of KSPROPERTY_AUDIO_POSITION: the play and write positions as byte offsets. Having a fixed
// size, it can be read with KsGetValue.
typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;
static_assert(sizeof(KSAUDIO_POSITION) == 16);

typedef struct {
    // A mask of SPEAKER_ bits held in a signed LONG, for instance 0x3F for
    // KSAUDIO_SPEAKER_5POINT1.
    LONG ActiveSpeakerPositions;
} KSAUDIO_CHANNEL_CONFIG, *PKSAUDIO_CHANNEL_CONFIG;

// Values of KSPROPERTY_AUDIO_CPU_RESOURCES. Zero is a real answer here, so it must not be taken
// for a value that was never filled in.
#define KSPROPERTY_AUDIO_CPU_RESOURCES_NOT_HOST_CPU 0x00000000
#define KSPROPERTY_AUDIO_CPU_RESOURCES_HOST_CPU 0x7FFFFFFF

// Control changes of audio nodes.
DEFINE_KS_GUID(KSEVENTSETID_AudioControlChange, 0xE85E9698, 0xFA2F, 0x11D1, 0x95, 0xBD, 0x00, 0xC0,
               0x4F, 0xB9, 0x25, 0xD3);
// An event id within the set above. KsEventRequest with a node id builds the KSE_NODE record for
// it and adds KSEVENT_TYPE_TOPOLOGY.
#define KSEVENT_CONTROL_CHANGE 0

// Node types.
DEFINE_KS_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
// From KSNODETYPE_DAC to KSNODETYPE_DEV_SPECIFIC the GUIDs differ in their first two fields alone,
// and the second repeats: this type, SRC and SUPERMIX all have 0xC555. Compare whole GUIDs.
DEFINE_KS_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
DEFINE_KS_GUID(KSNODETYPE_SRC, 0x9DB7B9E0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
DEFINE_KS_GUID(KSNODETYPE_SUPERMIX, 0xE573ADC0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25,
               0x5A, 0xC1);
DEFINE_KS_GUID(KSNODETYPE_MUX, 0x2CEAF780, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
DEFINE_KS_GUID(KSNODETYPE_SUM, 0xDA441A60, 0xC556, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
DEFINE_KS_GUID(KSNODETYPE_MUTE, 0x02B223C0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25,
               0x5A, 0xC1);
DEFINE_KS_GUID(KSNODETYPE_TONE, 0x7607E580, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25,
               0x5A, 0xC1);
DEFINE_KS_GUID(KSNODETYPE_AGC, 0xE88C9BA0, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A,
               0xC1);
DEFINE_KS_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25,
               0x5A, 0xC1);
DEFINE_KS_GUID(KSNODETYPE_LOUDNESS, 0x41887440, 0xC558, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25,
               0x5A, 0xC1);
DEFINE_KS_GUID(KSNODETYPE_3D_EFFECTS, 0x55515860, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9,
               0x25, 0x5A, 0xC1);
// Its node is addressed with KSPROPERTY_AUDIO_DEV_SPECIFIC and the longer
// KSNODEPROPERTY_AUDIO_DEV_SPECIFIC request.
DEFINE_KS_GUID(KSNODETYPE_DEV_SPECIFIC, 0x941C7AC0, 0xC559, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9,
               0x25, 0x5A, 0xC1);

// Terminal node types and pin categories (the USB audio terminal types).
DEFINE_KS_GUID(KSNODETYPE_MICROPHONE, 0xDFF21BE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9,
               0x22, 0x31, 0x96);
// The first field is 0xDFF219E0 plus the USB terminal type: speaker 0x0301 gives 0xDFF21CE1, and
// headphones 0x0302 give 0xDFF21CE2. The other fields are the same from KSNODETYPE_MICROPHONE to
// KSNODETYPE_SPDIF_INTERFACE.
DEFINE_KS_GUID(KSNODETYPE_SPEAKER, 0xDFF21CE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22,
               0x31, 0x96);
DEFINE_KS_GUID(KSNODETYPE_HEADPHONES, 0xDFF21CE2, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9,
               0x22, 0x31, 0x96);
DEFINE_KS_GUID(KSNODETYPE_ANALOG_CONNECTOR, 0xDFF21FE1, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0,
               0xC9, 0x22, 0x31, 0x96);
DEFINE_KS_GUID(KSNODETYPE_LINE_CONNECTOR, 0xDFF21FE3, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9,
               0x22, 0x31, 0x96);
DEFINE_KS_GUID(KSNODETYPE_SPDIF_INTERFACE, 0xDFF21FE5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9,
               0x22, 0x31, 0x96);
// This GUID and the DisplayPort one are not derived from a USB terminal type, so the sum used for
// the types above does not apply to them.
DEFINE_KS_GUID(KSNODETYPE_HDMI_INTERFACE, 0xD1B9CC2A, 0xF519, 0x417F, 0x91, 0xC9, 0x55, 0xFA, 0x65,
               0x48, 0x10, 0x01);
DEFINE_KS_GUID(KSNODETYPE_DISPLAYPORT_INTERFACE, 0xE47E4031, 0x3EA6, 0x418D, 0x8F, 0x9B, 0xB7, 0x38,
               0x43, 0xCC, 0xBA, 0x97);

// Pin names and node names.
DEFINE_KS_GUID(PINNAME_CAPTURE, 0xFB6C4281, 0x0353, 0x11D1, 0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC,
               0x16, 0xBA);
// Names one particular node, whereas KSNODETYPE_TONE gives just the kind; the name can tell a bass
// control from a treble one.
DEFINE_KS_GUID(KSAUDFNAME_BASS, 0x185FEDE0, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9,
               0x25, 0xD3);
DEFINE_KS_GUID(KSAUDFNAME_TREBLE, 0x185FEDE1, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9,
               0x25, 0xD3);

// 3D sound and environmental reverb property sets that wave filters answer.
DEFINE_KS_GUID(KSPROPSETID_DirectSound3DBuffer, 0x437B3411, 0xD060, 0x11D0, 0x85, 0x83, 0x00, 0xC0,
               0x4F, 0xD9, 0xBA, 0xF3);
DEFINE_KS_GUID(KSPROPSETID_DirectSound3DListener, 0x437B3414, 0xD060, 0x11D0, 0x85, 0x83, 0x00,
               0xC0, 0x4F, 0xD9, 0xBA, 0xF3);
// Differs from KSPROPSETID_Audio in the last digit of the first field alone, 0x45FFAAA1 against
// 0x45FFAAA0, so the two are easily confused.
DEFINE_KS_GUID(KSPROPSETID_Audio2, 0x45FFAAA1, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54,
               0x00, 0x00);
DEFINE_KS_GUID(KSPROPSETID_StreamSet, 0x24A4A6C0, 0x900D, 0x11D1, 0xB9, 0xD1, 0xD9, 0xD0, 0x9B,
               0xDE, 0x7E, 0x20);
DEFINE_KS_GUID(KSPROPSETID_VoiceManager, 0x62A69BAE, 0xDF9D, 0x11D1, 0x99, 0xA6, 0x00, 0xC0, 0x4F,
               0xC9, 0x9D, 0x46);
DEFINE_KS_GUID(DSPROPSETID_EAX10_ListenerProperties, 0x4A4E6FC1, 0xC341, 0x11D1, 0xB7, 0x3A, 0x44,
               0x45, 0x53, 0x54, 0x00, 0x00);
DEFINE_KS_GUID(DSPROPSETID_EAX10_BufferProperties, 0x4A4E6FC0, 0xC341, 0x11D1, 0xB7, 0x3A, 0x44,
               0x45, 0x53, 0x54, 0x00, 0x00);
DEFINE_KS_GUID(DSPROPSETID_EAX20_ListenerProperties, 0x0306A6A8, 0xB224, 0x11D2, 0x99, 0xE5, 0x00,
               0x00, 0xE8, 0xD8, 0xC7, 0x22);
DEFINE_KS_GUID(DSPROPSETID_EAX20_BufferProperties, 0x0306A6A7, 0xB224, 0x11D2, 0x99, 0xE5, 0x00,
               0x00, 0xE8, 0xD8, 0xC7, 0x22);
// The listener set has the lower number here, 0x0520 against 0x0521 for the buffer set, the
// reverse of both EAX pairs above. Do not derive one GUID of a pair from the other by a fixed
// step.
DEFINE_KS_GUID(DSPROPSETID_I3DL2_ListenerProperties, 0xDA0F0520, 0x300A, 0x11D3, 0x8A, 0x2B, 0x00,
               0x60, 0x97, 0x0D, 0xB0, 0x11);
DEFINE_KS_GUID(DSPROPSETID_I3DL2_BufferProperties, 0xDA0F0521, 0x300A, 0x11D3, 0x8A, 0x2B, 0x00,
               0x60, 0x97, 0x0D, 0xB0, 0x11);
DEFINE_KS_GUID(DSPROPSETID_ZOOMFX_BufferProperties, 0xCD5368E0, 0x3450, 0x11D3, 0x8B, 0x6E, 0x00,
               0x10, 0x5A, 0x9B, 0x7B, 0xBC);
