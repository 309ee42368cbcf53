/*
 * Maps USB terminal types to endpoint kinds through pure functions that share no state. Input and
 * output terminals have separate mappings because the same type can mean different things by
 * direction, and each mapping has a default, so an unknown type still gets a kind. The jack test
 * and the colour lookup are equally total: no input makes them fail.
 */
#include "driver/device/units/terminal_types.h"

#include "driver/device/endpoint_kinds.h"

namespace {

bool IsMicrophone(USHORT type) {
    return type >= 0x0201 && type <= 0x0206;
}
bool IsSpeakerphone(USHORT type) {
    return type >= 0x0403 && type <= 0x0405;
}

}  // namespace

// The two ranges do not overlap the cases below, so handset 0x0401 and headset 0x0402 reach the
// switch while 0x0403 to 0x0405 do not.
ULONG InputTerminalKind(USHORT TerminalType) {
    if (IsMicrophone(TerminalType))
        return kKindMicrophone;
    if (IsSpeakerphone(TerminalType))
        return kKindSpeakerphone;
    switch (TerminalType) {
        case kTerminalUsbStreaming:
            return kKindStream;
        case kTerminalHandset:
            return kKindHandSet;
        case kTerminalHeadset:
            return kKindHeadSet;
        case kTerminalLineConnector:
            return kKindLine;
        case kTerminalSpdif:
            return kKindSpdif;
        default:  // headphones, analog connectors and the rest
            return kKindAux;
    }
}

// Finer than InputTerminalKind for some types: 0x0202 gives the front microphone here but the
// plain microphone there, and 0x0302 gives headphones here but aux there.
ULONG InputTerminalTypeToKind(USHORT TerminalType) {
    switch (TerminalType) {
        case kTerminalMicrophone:
            return kKindMicrophone;
        case kTerminalDesktopMicrophone:
            return kKindFrontMicrophone;
        case kTerminalHeadphones:
            return kKindHeadphones;
        case kTerminalHandset:
            return kKindHandSet;
        case kTerminalHeadset:
            return kKindHeadSet;
        case kTerminalSpdif:
            return kKindSpdif;
        default:  // streaming, other microphones, speakerphones, connectors and the rest
            return kKindLine;
    }
}

// The analog connector 0x0601 is a line output here, although InputTerminalKind makes it aux.
ULONG OutputTerminalKind(USHORT TerminalType) {
    switch (TerminalType) {
        case kTerminalUsbStreaming:
            return kKindStream;
        case kTerminalHeadphones:
            return kKindHeadphones;
        case kTerminalHandset:
            return kKindHandSet;
        case kTerminalHeadset:
            return kKindHeadSet;
        case kTerminalAnalogConnector:
        case kTerminalLineConnector:
            return kKindLine;
        case kTerminalSpdif:
            return kKindSpdif;
        default:  // microphones, speakerphones and the rest
            return kKindSpeaker;
    }
}

ULONG OutputTerminalTypeToKind(USHORT TerminalType) {
    return TerminalType == kTerminalUsbStreaming ? ULONG(kKindSpeaker)
                                                 : OutputTerminalKind(TerminalType);
}

ULONG ReportedOutputTerminalKind(USHORT TerminalType) {
    // What the device reports is a physical type; anything else counts as a speaker.
    return TerminalType == kTerminalUsbStreaming ? ULONG(kKindSpeaker)
                                                 : OutputTerminalKind(TerminalType);
}

// The range 0x0401 to 0x0405 takes in handset, headset and speakerphones. Streaming 0x0101 and
// headphones 0x0302 give false.
bool InputTerminalHasJacks(USHORT TerminalType) {
    return IsMicrophone(TerminalType) || (TerminalType >= 0x0401 && TerminalType <= 0x0405) ||
           TerminalType == kTerminalAnalogConnector || TerminalType == kTerminalLineConnector ||
           TerminalType == kTerminalSpdif;
}

ULONG JackColor(ULONG Index) {
    static const ULONG kColors[16] = {0x000000, 0x000000, 0x808080, 0x0000FF, 0x00FF00, 0xFF0000,
                                      0xFF8000, 0xFFFF00, 0x800080, 0xFF0080, 0x000000, 0x000000,
                                      0x000000, 0x000000, 0xFFFFFF, 0x000000};
    // The mask keeps the lookup inside the 16 entries: index 0x12 becomes 2 and gives 0x808080.
    return kColors[Index & 15];
}
