// The configuration of the maker's variant D chip, and how the driver's registry switches cut it
// down before it is parsed. The chip always reports its whole fixed layout: 7.1 playback through
// a mixer that also takes the microphone and line monitors, with 8-, 2-, 4- and 6-channel
// alternate settings, and microphone, line, S/PDIF and stereo-mix recording through a selector.
// The switches remove inputs, monitor and recording paths and channel layouts; the rewrite
// drops those entities and alternate settings from the descriptor the adapter keeps and mends
// the lengths, source lists and channel counts that depended on them, so the rest of the driver
// simply sees a smaller device.
//
// Entity ids of the layout: IT 1 playback (USB streaming, 8 channels) -> MU 12 (1, 9, 11) ->
// FU 13 -> OT 3 (speakers); IT 5 microphone -> FU 8 (recording), FU 9 (monitor); IT 6 line ->
// FU 15 (recording), FU 11 (monitor); IT 7 S/PDIF in -> FU 16 (recording); MU 14 (the playback
// mix, 2 channels) -> FU 2 (stereo mix); SU 17 (8, 15, 16, 2) -> OT 10 (USB streaming).
// Interface 1 (playback): alternate setting 0, then 1 (8 channels), 2 (2), 3 (4), 4 (6); interface
// 2 (recording): alternate setting 1, then 2 and 0. Anything after the layout (the chip's HID
// interface 3) is kept as it is.
//
// The rewrite trusts nothing: a configuration that is not this layout, section by section, is
// refused before a byte is changed.
#pragma once

#include "platform/kernel/ntdef.h"

// The switches, in the order they are read and kept. A set switch disables, except the two
// "Support" switches, which offer an output.
enum VariantDSwitch : ULONG {
    kDisableMicInTerminal,
    kDisableLineInTerminal,
    kDisableSpdifInTerminal,
    kDisableMicInAAUnit,
    kDisableLineInAAUnit,
    kDisableMicInRecUnit,
    kDisableLineInRecUnit,
    kDisableStereoMixRecUnit,
    kSupportHPOut,
    kSupportSpdifOut,
    kDisable2ChOutSupported,
    kDisable4ChOutSupported,
    kDisable6ChOutSupported,
    kDisable8ChOutSupported,
    kVariantDSwitchCount
};

struct VariantDSwitchRow {
    const char16_t* name;  // the value under the driver's Settings key
    UCHAR absent;          // the switch when the value is absent
};
extern const VariantDSwitchRow kVariantDSwitches[kVariantDSwitchCount];

// The length of the fixed layout (the configuration may go on after it).
inline constexpr ULONG kVariantDLayoutLength = 509;

// Whether the configuration (Length bytes, its wTotalLength included) is the fixed layout:
// STATUS_SUCCESS, or STATUS_DEVICE_CONFIGURATION_ERROR.
NTSTATUS CheckVariantDLayout(const UCHAR* Configuration, ULONG Length);

// Applies the switches (the derived ones first, on the caller's copy) and rewrites the
// configuration in place; *NewLength gets its new wTotalLength. Fails without a change when the
// layout is not the chip's or when both the 6- and 8-channel layouts are disabled
// (STATUS_UNSUCCESSFUL: no playback layout would be left that the chip's channels fit).
NTSTATUS RewriteVariantDConfiguration(UCHAR (&Switches)[kVariantDSwitchCount], PUCHAR Configuration,
                                      ULONG Length, PULONG NewLength);
