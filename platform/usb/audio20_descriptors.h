// USB Audio Class 2.0: what differs from class 1.0 (audio_descriptors.h) in the class-specific
// descriptors, the requests and their control selectors, and the messages of the AudioControl
// interrupt endpoint.
//
// Class 2.0 describes every control with two bits (read, write) of a bitmap, sets the sampling
// rate on a clock entity rather than on the endpoint, and answers three requests for every
// control: CUR (the value), RANGE (one or more MIN/MAX/RES triples) and MEM (a block of memory).
// The descriptors are declared as byte offsets: most of them have variable parts, and the walks
// that read them check each length first.
#pragma once

#include "platform/usb/audio_descriptors.h"

#define USB_AUDIO20_BCD_ADC 0x0200
// bFunctionSubClass of the association and bCategory of the AudioControl header.
#define USB_AUDIO20_FUNCTION_SUBCLASS_UNDEFINED 0x00
#define USB_AUDIO20_CATEGORY_HEADSET 0x04

// AudioControl descriptor subtypes beyond class 1.0's (whose processing and extension units are
// renumbered: 0x07 is the effect unit, 0x08 the processing unit, 0x09 the extension unit).
#define USB_AUDIO20_AC_EFFECT_UNIT 0x07
#define USB_AUDIO20_AC_PROCESSING_UNIT 0x08
#define USB_AUDIO20_AC_EXTENSION_UNIT 0x09
#define USB_AUDIO20_AC_CLOCK_SOURCE 0x0A
#define USB_AUDIO20_AC_CLOCK_SELECTOR 0x0B
#define USB_AUDIO20_AC_CLOCK_MULTIPLIER 0x0C
#define USB_AUDIO20_AC_SAMPLE_RATE_CONVERTER 0x0D

// Requests (bRequest); the direction bit of bmRequestType tells a read from a write.
#define USB_AUDIO20_CUR 0x01
#define USB_AUDIO20_RANGE 0x02
#define USB_AUDIO20_MEM 0x03

// A control's two bits in a class 2.0 bitmap: control s (from 1) at bits 2(s-1) (readable) and
// 2(s-1)+1 (writable).
#define USB_AUDIO20_CONTROL_READ(selector) (1u << (2 * ((selector)-1)))
#define USB_AUDIO20_CONTROL_WRITE(selector) (1u << (2 * ((selector)-1) + 1))
#define USB_AUDIO20_CONTROL_RW(selector) \
    (USB_AUDIO20_CONTROL_READ(selector) | USB_AUDIO20_CONTROL_WRITE(selector))

// Clock source: bmAttributes (clock type in bits 0-1) and its control selectors.
#define USB_AUDIO20_CLOCK_EXTERNAL 0x00
#define USB_AUDIO20_CLOCK_INTERNAL_FIXED 0x01
#define USB_AUDIO20_CLOCK_INTERNAL_VARIABLE 0x02
#define USB_AUDIO20_CLOCK_INTERNAL_PROGRAMMABLE 0x03
#define USB_AUDIO20_CS_SAM_FREQ_CONTROL 0x01
#define USB_AUDIO20_CS_CLOCK_VALID_CONTROL 0x02

// Terminal control selectors (the connector control's CUR is the cluster of what is plugged in:
// bNrChannels, bmChannelConfig (4 bytes), iChannelNames).
#define USB_AUDIO20_TE_COPY_PROTECT_CONTROL 0x01
#define USB_AUDIO20_TE_CONNECTOR_CONTROL 0x02
#define USB_AUDIO20_TE_OVERLOAD_CONTROL 0x03
#define USB_AUDIO20_CONNECTOR_CLUSTER_LENGTH 6

// Feature unit control selectors beyond class 1.0's.
#define USB_AUDIO20_FU_INPUT_GAIN_CONTROL 0x0B
#define USB_AUDIO20_FU_INPUT_GAIN_PAD_CONTROL 0x0C
#define USB_AUDIO20_FU_PHASE_INVERTER_CONTROL 0x0D

// Selector unit control.
#define USB_AUDIO20_SU_SELECTOR_CONTROL 0x01

// AudioStreaming interface controls (bmControls of AS_GENERAL).
#define USB_AUDIO20_AS_ACT_ALT_SETTING_CONTROL 0x01
#define USB_AUDIO20_AS_VAL_ALT_SETTINGS_CONTROL 0x02

// bmFormats of a Type I stream.
#define USB_AUDIO20_FORMAT_PCM (1u << 0)
#define USB_AUDIO20_FORMAT_PCM8 (1u << 1)
#define USB_AUDIO20_FORMAT_IEEE_FLOAT (1u << 2)
#define USB_AUDIO20_FORMAT_TYPE_I_RAW_DATA (1u << 31)
// bmFormats of a Type III stream.
#define USB_AUDIO20_FORMAT_IEC61937_AC3 (1u << 0)
#define USB_AUDIO20_FORMAT_TYPE_III_WMA (1u << 12)

// Descriptor lengths (fixed parts).
#define USB_AUDIO20_AC_HEADER_LENGTH 9
#define USB_AUDIO20_CLOCK_SOURCE_LENGTH 8
#define USB_AUDIO20_INPUT_TERMINAL_LENGTH 17
#define USB_AUDIO20_OUTPUT_TERMINAL_LENGTH 12
// Feature unit: 6 + 4 * (channels + 1).
#define USB_AUDIO20_FEATURE_UNIT_FIXED_LENGTH 6
#define USB_AUDIO20_AS_GENERAL_LENGTH 16
#define USB_AUDIO20_FORMAT_TYPE_I_LENGTH 6
#define USB_AUDIO20_AS_ISO_ENDPOINT_LENGTH 8

// Offsets of the fields the driver and the simulated devices read.
#define USB_AUDIO20_IT_CLOCK_SOURCE 7
#define USB_AUDIO20_IT_CONTROLS 14
#define USB_AUDIO20_OT_SOURCE 7
#define USB_AUDIO20_OT_CLOCK_SOURCE 8
#define USB_AUDIO20_OT_CONTROLS 9
#define USB_AUDIO20_AS_TERMINAL_LINK 3
#define USB_AUDIO20_AS_CONTROLS 4
#define USB_AUDIO20_AS_FORMAT_TYPE 5
#define USB_AUDIO20_AS_FORMATS 6
#define USB_AUDIO20_AS_CHANNELS 10
#define USB_AUDIO20_AS_CHANNEL_CONFIG 11
#define USB_AUDIO20_FORMAT_SUBSLOT_SIZE 4
#define USB_AUDIO20_FORMAT_BIT_RESOLUTION 5

// The interrupt endpoint's 6-byte message: bInfo (bit 0 vendor-specific, bit 1 the originator is
// an endpoint rather than an interface), bAttribute (the request that changed: CUR or RANGE),
// wValue (control selector high, channel low), wIndex (entity high, interface low).
#define USB_AUDIO20_INTERRUPT_MESSAGE_LENGTH 6
#define USB_AUDIO20_INTERRUPT_VENDOR 0x01
#define USB_AUDIO20_INTERRUPT_ENDPOINT 0x02

// A little-endian 16- or 32-bit field of a descriptor or an answer.
inline ULONG UsbAudio20Read32(const UCHAR* p) {
    return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24;
}
inline USHORT UsbAudio20Read16(const UCHAR* p) {
    return USHORT(p[0] | p[1] << 8);
}
