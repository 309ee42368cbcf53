// The speaker layouts an engine renders for, named by the low byte of the speaker configuration
// word, and what each one means to the graph: the device's channels, the layout the render
// mixer works to, the layout bass management treats it as, and the outputs of a 3D voice. A
// code without a row is not a layout and is refused wherever one is set.
#pragma once

#include "platform/kernel/ntdef.h"

struct SpeakerCode {
    enum : ULONG {
        kHeadphones = 1,
        kMono = 2,
        kQuad = 3,
        kStereo = 4,
        kSurround = 5,
        k51 = 6,
        k71 = 7,
        kSixFourMain = 19,
        kSixStereoMain = 20,
    };
};

// The layouts bass management and the spatial stage work to: the main speakers of a layout.
struct BassLayout {
    enum : ULONG { kStereo = 2, kQuad = 4, kFive = 5, kSeven = 7 };
};

struct SpeakerLayout {
    ULONG code;
    // The code the render mixer works to: mono is mixed as stereo.
    ULONG kept;
    // Channels of the device's stream.
    ULONG outputs;
    // A BassLayout value: the main speakers bass management and the spatial stage work to.
    ULONG bassLayout;
    // 1 when the device has an LFE channel.
    ULONG lfe;
    // The channels a voice on the 3D and reverb buses feeds.
    ULONG outputs3D;
};

// The row of code, or null when code names no layout.
const SpeakerLayout* FindSpeakerLayout(ULONG code);

// The down-mix weights of the render mixer's matrix-encoded stereo (front) and of its
// six-channel matrix (surround). The upmix node raises those channels by their inverse when the
// render mixer will lower them again, so that the pair arrives at its own level.
inline constexpr float kMatrixFrontWeight = 0.376f;
inline constexpr float kMatrixSurroundWeight = 0.424f;
// A back pair folded into the surrounds beside that weight: each back channel to its own side
// (near) and to the other (far).
inline constexpr float kBackFoldNear = 0.369304f;
inline constexpr float kBackFoldFar = 0.20776f;
// -3 dB: the level of a pair lowered or shared between two pairs.
inline constexpr float kMinus3Db = 0.70794576f;
// The weight of the centre (and LFE) that the render mixer's stereo down-mixes fold into each
// front channel.
inline constexpr float kCentreFold = 0.70795f;
// -3 dB as the stereo input and the basic upmix copy a pair into the surrounds; the upmix works
// its gains out in double precision from it.
inline constexpr double kSurroundCopyLevel = 0.7079;
