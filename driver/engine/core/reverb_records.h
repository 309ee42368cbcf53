// The listener records of the environmental reverb that travel between the engine and the
// effects that own a room of their own: the I3DL2 environment and the EAX 2.0 listener record
// with its per-field change bits.
#pragma once

#include "platform/kernel/ntdef.h"

// The I3DL2 listener environment (also the global-reverb record of the engine).
struct ReverbEnvironment {
    LONG Room;
    LONG RoomHF;
    float RoomRolloffFactor;
    float DecayTime;
    float DecayHFRatio;
    LONG Reflections;
    float ReflectionsDelay;
    LONG Reverb;
    float ReverbDelay;
    float Diffusion;  // percent
    float Density;    // percent
    float HFReference;
};
static_assert(sizeof(ReverbEnvironment) == 48);

inline constexpr ReverbEnvironment kDefaultReverbEnvironment = {
    -10000, 0, 0.0f, 1.0f, 0.5f, -10000, 0.02f, -10000, 0.04f, 100.0f, 100.0f, 5000.0f};

// The EAX 2.0 listener record, in Get/Set order (property ids 2 to 15).
struct Eax2ListenerRecord {
    LONG Room;
    LONG RoomHF;
    float RoomRolloffFactor;
    float DecayTime;
    float DecayHFRatio;
    LONG Reflections;
    float ReflectionsDelay;
    LONG Reverb;
    float ReverbDelay;
    ULONG Environment;
    float EnvironmentSize;
    float EnvironmentDiffusion;
    float AirAbsorptionHF;
    ULONG Flags;
};
static_assert(sizeof(Eax2ListenerRecord) == 56);

inline constexpr Eax2ListenerRecord kEax2ListenerDefaults = {
    -1000, -100, 0.0f, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 0, 7.5f, 1.0f, -5.0f, 0x3F};

// Pending bits of the EAX 2.0 listener record, one per field in record order.
enum Eax2Pending : ULONG {
    kEax2Room = 0x1,
    kEax2RoomHF = 0x2,
    kEax2RoomRolloffFactor = 0x4,
    kEax2DecayTime = 0x8,
    kEax2DecayHFRatio = 0x10,
    kEax2Reflections = 0x20,
    kEax2ReflectionsDelay = 0x40,
    kEax2Reverb = 0x80,
    kEax2ReverbDelay = 0x100,
    kEax2Environment = 0x200,
    kEax2EnvironmentSize = 0x400,
    kEax2EnvironmentDiffusion = 0x800,
    kEax2AirAbsorptionHF = 0x1000,
    kEax2Flags = 0x2000,
    kEax2AllFields = 0x3FFF,
};
