// Where an azimuth lies between the speakers of a layout: the two speakers that enclose it and
// how far along the arc between them it sits. Shared by the virtual-speaker panner and the bass
// manager's re-pan. Degrees, positive to the listener's right.
#pragma once

#include "platform/kernel/ntdef.h"

namespace spatial {

// A difference of angles brought into 0..360 (one turn added to a negative one).
inline float WrapDegrees(float x) {
    return x < 0.0f ? x + 360.0f : x;
}

// Into -180..180; both ends stay as they are.
inline float IntoHalfTurn(float angle) {
    while (angle > 180.0f)
        angle -= 360.0f;
    while (angle < -180.0f)
        angle += 360.0f;
    return angle;
}

struct SpeakerArc {
    ULONG a;       // the nearest speaker counter-clockwise (at or left of the angle)
    ULONG b;       // the nearest speaker clockwise (at or right of it)
    float offset;  // degrees from speaker a to the angle
    float span;    // degrees from speaker a to speaker b through the angle
};

// A later speaker replaces the best so far only when strictly nearer, so on ties the lowest
// number wins.
inline SpeakerArc EnclosingSpeakers(const float* speakers, ULONG count, float angle) {
    SpeakerArc arc{0, 0, 0.0f, 0.0f};
    for (ULONG k = 1; k < count; ++k) {
        if (WrapDegrees(angle - speakers[k]) < WrapDegrees(angle - speakers[arc.a]))
            arc.a = k;
        if (WrapDegrees(speakers[k] - angle) < WrapDegrees(speakers[arc.b] - angle))
            arc.b = k;
    }
    arc.offset = WrapDegrees(angle - speakers[arc.a]);
    arc.span = WrapDegrees(arc.offset + speakers[arc.b] - angle);
    return arc;
}

}  // namespace spatial
