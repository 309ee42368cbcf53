// Endpoint kinds: every endpoint and terminal of the device has one. The kind's name forms the
// endpoint's name ("SPKOut00", "MicIn01"), picks its pin category and chooses its feature record.
#pragma once

#include "platform/kernel/ntdef.h"

enum EndpointKind : ULONG {
    kKindStream = 0,
    kKindSpeaker = 1,
    kKindHeadphones = 2,
    kKindSpdif = 3,
    kKindHdmi = 4,
    kKindDisplayPort = 5,
    kKindLine = 6,
    kKindMicrophone = 7,
    kKindAux = 8,
    kKindCd = 9,
    kKindVideo = 10,
    kKindFrontMicrophone = 11,
    kKindTelephone = 12,
    kKindHandSet = 13,
    kKindHeadSet = 14,
    kKindSpeakerphone = 15,
    kKindStereoMix = 16,
    kKindFrontHeadphones = 17,
    kKindRecording = 18,
};
inline constexpr ULONG kEndpointKindCount = 19;

inline constexpr const char16_t* kEndpointKindNames[kEndpointKindCount] = {
    u"Stream",  u"SPK",          u"HP",        u"SPDIF", u"HDMI", u"DisplayPort", u"Line",
    u"Mic",     u"Aux",          u"CD",        u"Video", u"FMic", u"Telephone",   u"HandSet",
    u"HeadSet", u"Speakerphone", u"StereoMix", u"FHP",   u"Rec"};

// The name of a kind; an unknown kind is named as the streaming kind so a name is always formed.
inline const char16_t* EndpointKindName(ULONG kind) {
    return kind < kEndpointKindCount ? kEndpointKindNames[kind] : kEndpointKindNames[0];
}
