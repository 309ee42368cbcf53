// USB Audio Class 1.0: class-specific descriptors of the AudioControl and AudioStreaming
// interfaces, request codes, control selectors, terminal types and format codes.
//
// Descriptors with variable parts are declared with their fixed part and a one-element array for
// the first variable field; the fields after a variable part are reached through the inline
// accessors below, which take the descriptor's bLength into account. Nothing here checks a
// descriptor against the buffer it came in: the walk that found it has done that.
#pragma once

#include "platform/usb/descriptors.h"

// Interface subclasses of the audio class.
#define USB_AUDIO_SUBCLASS_UNDEFINED 0x00
#define USB_AUDIO_SUBCLASS_AUDIOCONTROL 0x01
#define USB_AUDIO_SUBCLASS_AUDIOSTREAMING 0x02
#define USB_AUDIO_SUBCLASS_MIDISTREAMING 0x03
// Interface protocols: 0 for class 1.0, 0x20 for class 2.0.
#define USB_AUDIO_PROTOCOL_1_0 0x00
#define USB_AUDIO_PROTOCOL_2_0 0x20

// Class-specific descriptor types.
#define USB_AUDIO_CS_UNDEFINED 0x20
#define USB_AUDIO_CS_DEVICE 0x21
#define USB_AUDIO_CS_CONFIGURATION 0x22
#define USB_AUDIO_CS_STRING 0x23
#define USB_AUDIO_CS_INTERFACE 0x24
#define USB_AUDIO_CS_ENDPOINT 0x25

// AudioControl descriptor subtypes.
#define USB_AUDIO_AC_DESCRIPTOR_UNDEFINED 0x00
#define USB_AUDIO_AC_HEADER 0x01
#define USB_AUDIO_AC_INPUT_TERMINAL 0x02
#define USB_AUDIO_AC_OUTPUT_TERMINAL 0x03
#define USB_AUDIO_AC_MIXER_UNIT 0x04
#define USB_AUDIO_AC_SELECTOR_UNIT 0x05
#define USB_AUDIO_AC_FEATURE_UNIT 0x06
#define USB_AUDIO_AC_PROCESSING_UNIT 0x07
#define USB_AUDIO_AC_EXTENSION_UNIT 0x08

// AudioStreaming descriptor subtypes.
#define USB_AUDIO_AS_DESCRIPTOR_UNDEFINED 0x00
#define USB_AUDIO_AS_GENERAL 0x01
#define USB_AUDIO_AS_FORMAT_TYPE 0x02
#define USB_AUDIO_AS_FORMAT_SPECIFIC 0x03

// Class-specific endpoint descriptor subtype.
#define USB_AUDIO_EP_GENERAL 0x01

// Class-specific requests (bRequest). Bit 7 set: the device answers.
#define USB_AUDIO_REQUEST_CODE_UNDEFINED 0x00
#define USB_AUDIO_SET_CUR 0x01
#define USB_AUDIO_GET_CUR 0x81
#define USB_AUDIO_SET_MIN 0x02
#define USB_AUDIO_GET_MIN 0x82
#define USB_AUDIO_SET_MAX 0x03
#define USB_AUDIO_GET_MAX 0x83
#define USB_AUDIO_SET_RES 0x04
#define USB_AUDIO_GET_RES 0x84
#define USB_AUDIO_SET_MEM 0x05
#define USB_AUDIO_GET_MEM 0x85
#define USB_AUDIO_GET_STAT 0xFF

// Terminal control selectors.
#define USB_AUDIO_TE_CONTROL_UNDEFINED 0x00
#define USB_AUDIO_COPY_PROTECT_CONTROL 0x01

// Feature unit control selectors; control s is present in a bmaControls entry when bit s-1 is set.
#define USB_AUDIO_FU_CONTROL_UNDEFINED 0x00
#define USB_AUDIO_MUTE_CONTROL 0x01
#define USB_AUDIO_VOLUME_CONTROL 0x02
#define USB_AUDIO_BASS_CONTROL 0x03
#define USB_AUDIO_MID_CONTROL 0x04
#define USB_AUDIO_TREBLE_CONTROL 0x05
#define USB_AUDIO_GRAPHIC_EQUALIZER_CONTROL 0x06
#define USB_AUDIO_AUTOMATIC_GAIN_CONTROL 0x07
#define USB_AUDIO_DELAY_CONTROL 0x08
#define USB_AUDIO_BASS_BOOST_CONTROL 0x09
#define USB_AUDIO_LOUDNESS_CONTROL 0x0A
#define USB_AUDIO_FU_CONTROL_BIT(selector) (1u << ((selector)-1))

// Volume is a signed 16-bit value in 1/256 dB; this value means silence (minus infinity).
#define USB_AUDIO_VOLUME_SILENCE ((SHORT)0x8000)

// Endpoint control selectors.
#define USB_AUDIO_EP_CONTROL_UNDEFINED 0x00
#define USB_AUDIO_SAMPLING_FREQ_CONTROL 0x01
#define USB_AUDIO_PITCH_CONTROL 0x02
// bmAttributes of the class-specific endpoint descriptor.
#define USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ 0x01
#define USB_AUDIO_EP_ATTRIBUTE_PITCH 0x02
#define USB_AUDIO_EP_ATTRIBUTE_MAX_PACKETS_ONLY 0x80

// Status word of the AudioControl interrupt endpoint: bStatusType, bOriginator.
#define USB_AUDIO_STATUS_INTERRUPT_PENDING 0x80
#define USB_AUDIO_STATUS_MEMORY_CHANGED 0x40
#define USB_AUDIO_STATUS_ORIGINATOR_MASK 0x0F
#define USB_AUDIO_STATUS_ORIGINATOR_AC_INTERFACE 0x00
#define USB_AUDIO_STATUS_ORIGINATOR_AS_INTERFACE 0x01
#define USB_AUDIO_STATUS_ORIGINATOR_AS_ENDPOINT 0x02

// Terminal types (wTerminalType).
#define USB_AUDIO_TERMINAL_USB_UNDEFINED 0x0100
#define USB_AUDIO_TERMINAL_USB_STREAMING 0x0101
#define USB_AUDIO_TERMINAL_USB_VENDOR_SPECIFIC 0x01FF
#define USB_AUDIO_TERMINAL_INPUT_UNDEFINED 0x0200
#define USB_AUDIO_TERMINAL_MICROPHONE 0x0201
#define USB_AUDIO_TERMINAL_DESKTOP_MICROPHONE 0x0202
#define USB_AUDIO_TERMINAL_PERSONAL_MICROPHONE 0x0203
#define USB_AUDIO_TERMINAL_OMNI_DIRECTIONAL_MICROPHONE 0x0204
#define USB_AUDIO_TERMINAL_MICROPHONE_ARRAY 0x0205
#define USB_AUDIO_TERMINAL_PROCESSING_MICROPHONE_ARRAY 0x0206
#define USB_AUDIO_TERMINAL_OUTPUT_UNDEFINED 0x0300
#define USB_AUDIO_TERMINAL_SPEAKER 0x0301
#define USB_AUDIO_TERMINAL_HEADPHONES 0x0302
#define USB_AUDIO_TERMINAL_HEAD_MOUNTED_DISPLAY 0x0303
#define USB_AUDIO_TERMINAL_DESKTOP_SPEAKER 0x0304
#define USB_AUDIO_TERMINAL_ROOM_SPEAKER 0x0305
#define USB_AUDIO_TERMINAL_COMMUNICATION_SPEAKER 0x0306
#define USB_AUDIO_TERMINAL_LOW_FREQUENCY_EFFECTS_SPEAKER 0x0307
#define USB_AUDIO_TERMINAL_BIDIRECTIONAL_UNDEFINED 0x0400
#define USB_AUDIO_TERMINAL_HANDSET 0x0401
#define USB_AUDIO_TERMINAL_HEADSET 0x0402
#define USB_AUDIO_TERMINAL_SPEAKERPHONE 0x0403
#define USB_AUDIO_TERMINAL_ECHO_SUPPRESSING_SPEAKERPHONE 0x0404
#define USB_AUDIO_TERMINAL_ECHO_CANCELING_SPEAKERPHONE 0x0405
#define USB_AUDIO_TERMINAL_TELEPHONY_UNDEFINED 0x0500
#define USB_AUDIO_TERMINAL_PHONE_LINE 0x0501
#define USB_AUDIO_TERMINAL_TELEPHONE 0x0502
#define USB_AUDIO_TERMINAL_DOWN_LINE_PHONE 0x0503
#define USB_AUDIO_TERMINAL_EXTERNAL_UNDEFINED 0x0600
#define USB_AUDIO_TERMINAL_ANALOG_CONNECTOR 0x0601
#define USB_AUDIO_TERMINAL_DIGITAL_AUDIO_INTERFACE 0x0602
#define USB_AUDIO_TERMINAL_LINE_CONNECTOR 0x0603
#define USB_AUDIO_TERMINAL_LEGACY_AUDIO_CONNECTOR 0x0604
#define USB_AUDIO_TERMINAL_SPDIF_INTERFACE 0x0605
#define USB_AUDIO_TERMINAL_1394_DA_STREAM 0x0606
#define USB_AUDIO_TERMINAL_1394_DV_STREAM_SOUNDTRACK 0x0607
#define USB_AUDIO_TERMINAL_EMBEDDED_UNDEFINED 0x0700

// Spatial locations of wChannelConfig.
#define USB_AUDIO_CHANNEL_LEFT_FRONT 0x0001
#define USB_AUDIO_CHANNEL_RIGHT_FRONT 0x0002
#define USB_AUDIO_CHANNEL_CENTER_FRONT 0x0004
#define USB_AUDIO_CHANNEL_LOW_FREQUENCY_ENHANCEMENT 0x0008
#define USB_AUDIO_CHANNEL_LEFT_SURROUND 0x0010
#define USB_AUDIO_CHANNEL_RIGHT_SURROUND 0x0020
#define USB_AUDIO_CHANNEL_LEFT_OF_CENTER 0x0040
#define USB_AUDIO_CHANNEL_RIGHT_OF_CENTER 0x0080
#define USB_AUDIO_CHANNEL_SURROUND 0x0100
#define USB_AUDIO_CHANNEL_SIDE_LEFT 0x0200
#define USB_AUDIO_CHANNEL_SIDE_RIGHT 0x0400
#define USB_AUDIO_CHANNEL_TOP 0x0800

// Format types and format tags (wFormatTag of AS_GENERAL).
#define USB_AUDIO_FORMAT_TYPE_UNDEFINED 0x00
#define USB_AUDIO_FORMAT_TYPE_I 0x01
#define USB_AUDIO_FORMAT_TYPE_II 0x02
#define USB_AUDIO_FORMAT_TYPE_III 0x03
#define USB_AUDIO_FORMAT_TYPE_I_UNDEFINED 0x0000
#define USB_AUDIO_FORMAT_PCM 0x0001
#define USB_AUDIO_FORMAT_PCM8 0x0002
#define USB_AUDIO_FORMAT_IEEE_FLOAT 0x0003
#define USB_AUDIO_FORMAT_ALAW 0x0004
#define USB_AUDIO_FORMAT_MULAW 0x0005
#define USB_AUDIO_FORMAT_TYPE_II_UNDEFINED 0x1000
#define USB_AUDIO_FORMAT_MPEG 0x1001
#define USB_AUDIO_FORMAT_AC3 0x1002
#define USB_AUDIO_FORMAT_TYPE_III_UNDEFINED 0x2000
#define USB_AUDIO_FORMAT_IEC1937_AC3 0x2001
#define USB_AUDIO_FORMAT_IEC1937_MPEG1_LAYER1 0x2002
#define USB_AUDIO_FORMAT_IEC1937_MPEG1_LAYER2_3 0x2003
#define USB_AUDIO_FORMAT_IEC1937_MPEG2_EXT 0x2004
#define USB_AUDIO_FORMAT_IEC1937_MPEG2_LAYER1_LS 0x2005
#define USB_AUDIO_FORMAT_IEC1937_MPEG2_LAYER2_3_LS 0x2006

// Release number of the class the descriptors follow (bcdADC of the header).
#define USB_AUDIO_BCD_ADC_1_0 0x0100

#pragma pack(push, 1)

// Common head of every class-specific interface descriptor.
typedef struct _USB_AUDIO_CS_DESCRIPTOR_HEADER {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
} USB_AUDIO_CS_DESCRIPTOR_HEADER, *PUSB_AUDIO_CS_DESCRIPTOR_HEADER;

// AudioControl interface header; bLength = 8 + bInCollection. wTotalLength covers the header and
// every unit and terminal descriptor after it.
typedef struct _USB_AUDIO_AC_HEADER_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    USHORT bcdADC;
    USHORT wTotalLength;
    UCHAR bInCollection;
    UCHAR baInterfaceNr[1];
} USB_AUDIO_AC_HEADER_DESCRIPTOR, *PUSB_AUDIO_AC_HEADER_DESCRIPTOR;

typedef struct _USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bNrChannels;
    USHORT wChannelConfig;
    UCHAR iChannelNames;
    UCHAR iTerminal;
} USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO_INPUT_TERMINAL_DESCRIPTOR;

typedef struct _USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalID;
    USHORT wTerminalType;
    UCHAR bAssocTerminal;
    UCHAR bSourceID;
    UCHAR iTerminal;
} USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR, *PUSB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR;

// Mixer unit: bSourceID[bNrInPins], then bNrChannels, wChannelConfig, iChannelNames,
// bmControls[N], iMixer; bLength = 10 + bNrInPins + N.
typedef struct _USB_AUDIO_MIXER_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bNrInPins;
    UCHAR baSourceID[1];
} USB_AUDIO_MIXER_UNIT_DESCRIPTOR, *PUSB_AUDIO_MIXER_UNIT_DESCRIPTOR;

// Selector unit: baSourceID[bNrInPins], then iSelector; bLength = 6 + bNrInPins.
typedef struct _USB_AUDIO_SELECTOR_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bNrInPins;
    UCHAR baSourceID[1];
} USB_AUDIO_SELECTOR_UNIT_DESCRIPTOR, *PUSB_AUDIO_SELECTOR_UNIT_DESCRIPTOR;

// Feature unit: bmaControls[channels + 1] of bControlSize bytes each (master first), then
// iFeature; bLength = 7 + (channels + 1) * bControlSize.
typedef struct _USB_AUDIO_FEATURE_UNIT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bUnitID;
    UCHAR bSourceID;
    UCHAR bControlSize;
    UCHAR bmaControls[1];
} USB_AUDIO_FEATURE_UNIT_DESCRIPTOR, *PUSB_AUDIO_FEATURE_UNIT_DESCRIPTOR;

typedef struct _USB_AUDIO_AS_GENERAL_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bTerminalLink;
    UCHAR bDelay;  // frames
    USHORT wFormatTag;
} USB_AUDIO_AS_GENERAL_DESCRIPTOR, *PUSB_AUDIO_AS_GENERAL_DESCRIPTOR;

// Type I (and Type III) format: bSamFreqType 0 is a continuous range (tLower, tUpper), n > 0 is n
// discrete rates; each rate is 3 bytes little-endian. bLength = 8 + 3 * max(n, 2 when n = 0).
typedef struct _USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bFormatType;
    UCHAR bNrChannels;
    UCHAR bSubframeSize;  // bytes per sample
    UCHAR bBitResolution;
    UCHAR bSamFreqType;
    UCHAR tSamFreq[1][3];
} USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR, *PUSB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR;

// The standard endpoint descriptor as audio streaming interfaces carry it: two more bytes for
// synchronisation endpoints.
typedef struct _USB_AUDIO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    UCHAR bRefresh;
    UCHAR bSynchAddress;
} USB_AUDIO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO_ENDPOINT_DESCRIPTOR;

// Class-specific isochronous audio data endpoint descriptor.
typedef struct _USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bDescriptorSubtype;
    UCHAR bmAttributes;
    UCHAR bLockDelayUnits;
    USHORT wLockDelay;
} USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR, *PUSB_AUDIO_ISO_ENDPOINT_DESCRIPTOR;

#pragma pack(pop)

static_assert(sizeof(USB_AUDIO_CS_DESCRIPTOR_HEADER) == 3);
static_assert(sizeof(USB_AUDIO_AC_HEADER_DESCRIPTOR) == 9);  // one streaming interface
static_assert(sizeof(USB_AUDIO_INPUT_TERMINAL_DESCRIPTOR) == 12);
static_assert(sizeof(USB_AUDIO_OUTPUT_TERMINAL_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO_MIXER_UNIT_DESCRIPTOR) == 6);
static_assert(sizeof(USB_AUDIO_SELECTOR_UNIT_DESCRIPTOR) == 6);
static_assert(sizeof(USB_AUDIO_FEATURE_UNIT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO_AS_GENERAL_DESCRIPTOR) == 7);
static_assert(sizeof(USB_AUDIO_FORMAT_TYPE_I_DESCRIPTOR) == 11);  // one discrete rate
static_assert(sizeof(USB_AUDIO_ENDPOINT_DESCRIPTOR) == 9);
static_assert(sizeof(USB_AUDIO_ISO_ENDPOINT_DESCRIPTOR) == 7);

// Minimum lengths before the variable parts can be read.
#define USB_AUDIO_FEATURE_UNIT_MIN_LENGTH(controlSize) (7 + (controlSize))
#define USB_AUDIO_FORMAT_TYPE_I_MIN_LENGTH 8

// A 3-byte little-endian sampling frequency.
inline ULONG UsbAudioReadSampleRate(const UCHAR* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16;
}
inline void UsbAudioWriteSampleRate(UCHAR* p, ULONG rate) {
    p[0] = UCHAR(rate);
    p[1] = UCHAR(rate >> 8);
    p[2] = UCHAR(rate >> 16);
}

// Number of bmaControls entries (master included) of a feature unit descriptor; 0 when
// bControlSize is 0 or the descriptor is too short to hold the master entry.
inline ULONG UsbAudioFeatureUnitEntryCount(const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR* fu) {
    if (fu->bControlSize == 0 || fu->bLength < USB_AUDIO_FEATURE_UNIT_MIN_LENGTH(fu->bControlSize))
        return 0;
    return ULONG(fu->bLength - 7) / fu->bControlSize;
}

// Control bitmap of entry i (0 = master), bControlSize bytes little-endian; only the first four
// bytes count (no control selector needs more). The caller keeps i below the entry count.
inline ULONG UsbAudioFeatureUnitControls(const USB_AUDIO_FEATURE_UNIT_DESCRIPTOR* fu, ULONG i) {
    const UCHAR* entry = fu->bmaControls + i * fu->bControlSize;
    ULONG bits = 0;
    for (ULONG b = 0; b < fu->bControlSize && b < 4; ++b)
        bits |= ULONG(entry[b]) << (8 * b);
    return bits;
}
