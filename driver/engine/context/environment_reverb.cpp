/*
 * Translates EAX 1.0, EAX 2.0 and percent-based environment settings into the one parameter record
 * the reverb engine takes. Setters store values and mark them pending; the apply methods limit
 * them, write them to m_params and set the bits of the changed words in m_paramsMask. EAX 2.0
 * changes pass through a second, committed mask that Commit applies, while the others are picked
 * up by Update, which ends by pushing record and mask to the engine. While m_locked is set, only a
 * record given through SetEnvironment is applied, and the other changes wait in their masks.
 */
#include "driver/engine/context/environment_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/dsp_alloc.h"

namespace {

// Rows of the EAX 2.0 environments: Room -1000, no rolloff, HF limit word 2.0, air absorption
// -5.0 and HF reference 5000 in every row.
constexpr ReverbEngineParams EaxA(LONG roomHF, float decayTime, float decayHFRatio,
                                  LONG reflections, float reflectionsDelay, LONG reverb,
                                  float reverbDelay, float size, float diffusion, float word14,
                                  float word15, ULONG flags) {
    // The position of a value in this list is also its bit number in the parameter mask: Room is
    // word 0, the HF limit word 5, the size word 10 and the flags word 16. Moving a field would
    // break the link to the Bit() calls below.
    return {-1000,       roomHF,           0.0f,   decayTime,   decayHFRatio, 2.0f,
            reflections, reflectionsDelay, reverb, reverbDelay, size,         diffusion,
            -5.0f,       5000.0f,          word14, word15,      flags};
}

// Rows of the EAX 1.0 environments: as above with their own Room and no flags.
constexpr ReverbEngineParams EaxB(LONG room, LONG roomHF, float decayTime, float decayHFRatio,
                                  LONG reflections, float reflectionsDelay, LONG reverb,
                                  float reverbDelay, float size, float diffusion, float word14,
                                  float word15) {
    return {
        room,   roomHF,      0.0f, decayTime, decayHFRatio, 2.0f,    reflections, reflectionsDelay,
        reverb, reverbDelay, size, diffusion, -5.0f,        5000.0f, word14,      word15,
        0};
}

// The row number is the environment index. ApplyEax2 copies a row whole into the engine
// parameters, and LoadPresetIntoListener copies the fields that the listener record also has. The
// size references in SetEax2Defaults repeat the values of row 0, so the two must be changed
// together.
constexpr ReverbEngineParams kEax2Presets[kEnvironmentPresetCount] = {
    EaxA(-100, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 7.5f, 1.0f, 0.0f, 0.0f, 0x3F),       // 0
    EaxA(-6000, 0.17f, 0.1f, -1204, 0.001f, 207, 0.002f, 1.4f, 1.0f, 0.0f, 0.0f, 0x3F),       // 1
    EaxA(-454, 0.4f, 0.83f, -1646, 0.002f, 53, 0.003f, 1.9f, 1.0f, 0.0f, 0.0f, 0x3F),         // 2
    EaxA(-1200, 1.49f, 0.54f, -370, 0.007f, 1030, 0.011f, 1.4f, 1.0f, 0.0f, 0.0f, 0x3F),      // 3
    EaxA(-6000, 0.5f, 0.1f, -1376, 0.003f, -1104, 0.004f, 2.5f, 1.0f, 0.1f, 0.03f, 0x3F),     // 4
    EaxA(-300, 2.31f, 0.64f, -711, 0.012f, 83, 0.017f, 11.6f, 1.0f, 0.0f, 0.0f, 0x3F),        // 5
    EaxA(-476, 4.32f, 0.59f, -789, 0.02f, -289, 0.03f, 21.6f, 1.0f, 0.0f, 0.0f, 0x3F),        // 6
    EaxA(-500, 3.92f, 0.7f, -1230, 0.02f, -2, 0.029f, 19.6f, 1.0f, 0.0f, 0.0f, 0x3F),         // 7
    EaxA(0, 2.91f, 1.3f, -602, 0.015f, -302, 0.022f, 14.6f, 1.0f, 0.0f, 0.0f, 0x1F),          // 8
    EaxA(-698, 7.24f, 0.33f, -1166, 0.02f, 16, 0.03f, 36.2f, 1.0f, 0.1f, 0.61f, 0x3F),        // 9
    EaxA(-1000, 10.05f, 0.23f, -602, 0.02f, 198, 0.03f, 50.3f, 1.0f, 0.0f, 0.0f, 0x3F),       // 10
    EaxA(-4000, 0.3f, 0.1f, -1831, 0.002f, -1630, 0.03f, 1.9f, 1.0f, 0.0f, 0.0f, 0x3F),       // 11
    EaxA(-300, 1.49f, 0.59f, -1219, 0.007f, 441, 0.011f, 1.8f, 0.9f, 0.0f, 0.0f, 0x3F),       // 12
    EaxA(-237, 2.7f, 0.79f, -1214, 0.013f, 395, 0.02f, 13.5f, 1.0f, 0.0f, 0.0f, 0x3F),        // 13
    EaxA(-270, 1.49f, 0.86f, -1214, 0.007f, -4, 0.011f, 7.5f, 0.76f, 0.0f, 0.0f, 0x3F),       // 14
    EaxA(-3300, 1.49f, 0.54f, -2560, 0.162f, -229, 0.088f, 38.0f, 0.79f, 5.1f, 0.32f, 0x3F),  // 15
    EaxA(-800, 1.49f, 0.67f, -2273, 0.007f, -1691, 0.011f, 7.5f, 0.5f, 0.9f, 0.9f, 0x3F),     // 16
    EaxA(-2500, 1.49f, 0.21f, -2780, 0.3f, -1434, 0.1f, 100.0f, 0.27f, 0.2f, 0.52f, 0x1F),    // 17
    EaxA(-1000, 1.49f, 0.83f, -10000, 0.061f, 500, 0.025f, 17.5f, 1.0f, 4.8f, 0.56f, 0x3F),   // 18
    EaxA(-2000, 1.49f, 0.5f, -2466, 0.179f, -1926, 0.1f, 42.5f, 0.21f, 0.0f, 0.0f, 0x3F),     // 19
    EaxA(0, 1.65f, 1.5f, -1363, 0.008f, -1153, 0.012f, 8.3f, 1.0f, 1.2f, 0.61f, 0x1F),        // 20
    EaxA(-1000, 2.81f, 0.14f, 429, 0.014f, 1023, 0.021f, 1.7f, 0.8f, 0.0f, 0.0f, 0x3F),       // 21
    EaxA(-4000, 1.49f, 0.1f, -449, 0.007f, 1700, 0.011f, 1.8f, 1.0f, 0.9f, 0.34f, 0x3F),      // 22
    EaxA(0, 8.39f, 1.39f, -115, 0.002f, 1485, 0.03f, 1.9f, 0.5f, 4.0f, 1.0f, 0x1F),           // 23
    EaxA(-400, 17.23f, 0.56f, -1713, 0.02f, -113, 0.03f, 1.8f, 0.6f, 1.2f, 0.35f, 0x1F),      // 24
    EaxA(-151, 7.56f, 0.91f, -626, 0.02f, 1374, 0.03f, 1.0f, 0.5f, 0.3f, 1.0f, 0x1F),         // 25
};

// Here Room differs from row to row, since the EAX 1.0 volume is derived from it, and DecayHFRatio
// doubles as the damping. Decay time and damping of row 0 are repeated in SetEax1Defaults.
constexpr ReverbEngineParams kEax1Presets[kEnvironmentPresetCount] = {
    EaxB(-602, -290, 1.49f, 0.83f, -2000, 0.007f, -520, 0.011f, 7.5f, 1.0f, 0.0f, 0.0f),    // 0
    EaxB(-1204, -6000, 0.17f, 0.1f, 0, 0.001f, -1410, 0.001f, 1.4f, 1.0f, 0.0f, 0.0f),      // 1
    EaxB(-760, -450, 0.4f, 0.83f, -890, 0.002f, -810, 0.003f, 1.9f, 1.0f, 0.0f, 0.0f),      // 2
    EaxB(-370, -280, 1.49f, 0.54f, 0, 0.007f, -1120, 0.011f, 1.4f, 1.0f, 0.0f, 0.0f),       // 3
    EaxB(-1364, -6000, 0.5f, 0.1f, -10, 0.002f, -260, 0.003f, 2.5f, 1.0f, 0.1f, 0.03f),     // 4
    EaxB(-602, -530, 2.31f, 0.64f, -810, 0.011f, -20, 0.017f, 11.6f, 1.0f, 0.0f, 0.0f),     // 5
    EaxB(-789, -480, 4.32f, 0.59f, 0, 0.02f, -10, 0.03f, 21.6f, 1.0f, 0.0f, 0.0f),          // 6
    EaxB(-602, -370, 3.92f, 0.7f, -630, 0.019f, -20, 0.029f, 19.6f, 1.0f, 0.0f, 0.0f),      // 7
    EaxB(-602, 0, 2.91f, 1.3f, 0, 0.014f, -120, 0.021f, 14.6f, 1.0f, 0.0f, 0.0f),           // 8
    EaxB(-885, -700, 7.24f, 0.33f, -280, 0.02f, -80, 0.03f, 36.2f, 1.0f, 0.1f, 0.61f),      // 9
    EaxB(-602, -800, 10.05f, 0.23f, 0, 0.02f, -70, 0.03f, 50.2f, 1.0f, 0.0f, 0.0f),         // 10
    EaxB(-1631, -6000, 0.3f, 0.1f, -200, 0.001f, -560, 0.002f, 1.9f, 1.0f, 0.0f, 0.0f),     // 11
    EaxB(-885, -400, 1.49f, 0.59f, -540, 0.007f, -500, 0.011f, 1.8f, 1.0f, 0.0f, 0.0f),     // 12
    EaxB(-705, -240, 2.7f, 0.79f, -710, 0.013f, -650, 0.02f, 13.5f, 1.0f, 0.0f, 0.0f),      // 13
    EaxB(-1204, -270, 1.49f, 0.86f, 0, 0.007f, -310, 0.011f, 7.5f, 0.0f, 0.0f, 0.0f),       // 14
    EaxB(-1909, -1300, 1.49f, 0.54f, 0, 0.007f, -220, 0.011f, 7.5f, 0.5f, 5.1f, 0.32f),     // 15
    EaxB(-1909, -800, 1.49f, 0.67f, -360, 0.007f, -220, 0.011f, 7.5f, 0.5f, 0.9f, 0.9f),    // 16
    EaxB(-1424, -10000, 1.49f, 0.21f, 0, 0.28f, -10000, 0.04f, 46.5f, 0.0f, 0.2f, 0.52f),   // 17
    EaxB(0, -390, 1.49f, 0.83f, -170, 0.007f, -290, 0.011f, 7.5f, 0.64f, 4.8f, 0.56f),      // 18
    EaxB(-2026, -850, 1.49f, 0.83f, -310, 0.28f, -10000, 0.04f, 46.5f, 0.0f, 0.0f, 0.0f),   // 19
    EaxB(-1364, 0, 1.65f, 1.5f, 0, 0.008f, -210, 0.012f, 8.3f, 1.0f, 1.2f, 0.61f),          // 20
    EaxB(-372, -1130, 2.81f, 0.14f, 0, 0.014f, -590, 0.021f, 1.7f, 1.0f, 0.0f, 0.0f),       // 21
    EaxB(0, -3360, 1.49f, 0.1f, -450, 0.007f, -790, 0.011f, 1.8f, 1.0f, 0.9f, 0.34f),       // 22
    EaxB(-116, -130, 8.39f, 1.39f, -10000, 0.02f, -640, 0.03f, 1.9f, 0.0f, 4.0f, 1.0f),     // 23
    EaxB(-1714, -180, 17.23f, 0.56f, -10000, 0.02f, -740, 0.03f, 2.0f, 0.0f, 1.2f, 0.35f),  // 24
    EaxB(-627, -150, 7.56f, 0.91f, -10000, 0.02f, -840, 0.03f, 1.0f, 0.5f, 0.3f, 1.0f),     // 25
};

// Each entry is the Room level of the same row in kEax1Presets as a linear gain, cut to two
// decimals: row 2 has Room -760, and 10^(-760/2000) is 0.417, kept here as 0.41.
constexpr float kEax1Volumes[kEnvironmentPresetCount] = {
    0.5f,  0.25f, 0.41f, 0.65f, 0.2f,  0.5f, 0.4f,  0.5f, 0.5f,  0.36f, 0.5f,  0.15f, 0.36f,
    0.44f, 0.25f, 0.11f, 0.11f, 0.19f, 1.0f, 0.09f, 0.2f, 0.65f, 1.0f,  0.87f, 0.13f, 0.48f};

ULONG PresetIndex(ULONG index) {
    // Any index past the end gives the last row, 25. The type is unsigned, so a negative number
    // passed in by a caller arrives as a huge one and ends there too.
    return std::min(index, kEnvironmentPresetCount - 1);
}

// Limits applied to the values; a value that is not a number takes the lower limit.
float Limit(float value, float low, float high) {
    // The test is written as a negation because a comparison with a value that is not a number is
    // false; the plain form value < low would let it through.
    if (!(value >= low))
        return low;
    return value > high ? high : value;
}

LONG Limit(LONG value, LONG low, LONG high) {
    return std::clamp(value, low, high);
}

LONG IntOf(double x) {
    return LevelFromFloat(x);
}

constexpr ULONG Bit(ULONG word) {
    return 1u << word;
}

// With the decay limit flag off the result is the fixed 20.0. With it on, an absorption of 0 gives
// the same 20.0, -5.0 gives about 6.32 and -10.0 gives 2.0. Callers limit the absorption to
// -100..0 first, which keeps the result at or below 20.
float HfLimitFor(float airAbsorptionHF, ULONG flags) {
    if ((flags & kEax2DecayHFLimit) == 0)
        return 20.0f;
    return 20.0f * static_cast<float>(std::pow(10.0, airAbsorptionHF / 10.0));
}

// The size grows with the decay time and shrinks with density, whose factor runs from 2 at 0
// percent to 1 at 100 percent. A decay of 2.31 s at density 0 gives 2 * 5 * 1.31 = 13.1. Decay
// times up to 1 s give zero or less and end at the lower limit 1, long ones at 60.
float SizeFromDecay(float density, float decayTime) {
    const float size = (2.0f - Limit(density, 0.0f, 100.0f) / 100.0f) * 5.0f * (decayTime - 1.0f);
    return Limit(size, 1.0f, 60.0f);
}

// When bits has the field's bit: limits the field (written back), stores it in the parameter
// record's word and marks the engine bits of that word.
template <typename T>
void StoreLimited(ULONG bits, ULONG bit, T& field, T& word, T low, T high, ULONG engineBits,
                  ULONG& mask) {
    // A field whose bit is clear is left exactly as it is, even when its value is out of range.
    // The field, the word and both limits must share one type T, which is why the callers spell
    // out LONG{-10000}.
    if ((bits & bit) == 0)
        return;
    field = Limit(field, low, high);
    word = field;
    mask |= engineBits;
}

// Limits the fields of e named by bits (bit i for field i) and stores them in the parameter
// record; the engine bits of the words changed are returned.
ULONG MapEnvironment(ReverbEnvironment& e, ULONG bits, ReverbEngineParams& p) {
    ULONG engine = 0;
    StoreLimited(bits, 0x1, e.Room, p.Room, LONG{-10000}, LONG{0}, Bit(0), engine);
    StoreLimited(bits, 0x2, e.RoomHF, p.RoomHF, LONG{-10000}, LONG{0}, Bit(1), engine);
    StoreLimited(bits, 0x4, e.RoomRolloffFactor, p.RoomRolloffFactor, 0.0f, 10.0f, Bit(2), engine);
    // The environment size is derived from the decay time, so a new decay time marks word 10
    // besides its own word 3.
    StoreLimited(bits, 0x8, e.DecayTime, p.DecayTime, 0.1f, 20.0f, Bit(3) | Bit(10), engine);
    // The decay time is read from p, where it has just been limited. Density may still be
    // unlimited at this point, which does no harm because SizeFromDecay limits it itself.
    if (bits & 0x8)
        p.EnvironmentSize = SizeFromDecay(e.Density, p.DecayTime);
    StoreLimited(bits, 0x10, e.DecayHFRatio, p.DecayHFRatio, 0.1f, 2.0f, Bit(4), engine);
    StoreLimited(bits, 0x20, e.Reflections, p.Reflections, LONG{-10000}, LONG{1000}, Bit(6),
                 engine);
    StoreLimited(bits, 0x40, e.ReflectionsDelay, p.ReflectionsDelay, 0.0f, 0.3f, Bit(7), engine);
    StoreLimited(bits, 0x80, e.Reverb, p.Reverb, LONG{-10000}, LONG{2000}, Bit(8), engine);
    StoreLimited(bits, 0x100, e.ReverbDelay, p.ReverbDelay, 0.0f, 0.1f, Bit(9), engine);
    // Diffusion is a percentage in the environment record and a fraction in the engine record, so
    // 79 is stored as 0.79.
    if (bits & 0x200) {
        e.Diffusion = Limit(e.Diffusion, 0.0f, 100.0f);
        p.Diffusion = e.Diffusion / 100.0f;
        engine |= Bit(11);
    }
    // This must come after the decay time is stored: when both change, the size has to follow the
    // new decay. When only the density changes, the decay time already in p is used.
    if (bits & 0x400) {
        e.Density = Limit(e.Density, 0.0f, 100.0f);
        p.EnvironmentSize = SizeFromDecay(e.Density, p.DecayTime);
        engine |= Bit(10);
    }
    StoreLimited(bits, 0x800, e.HFReference, p.HFReference, 20.0f, 20000.0f, Bit(13), engine);
    return engine;
}

}  // namespace

const ReverbEngineParams& Eax2EnvironmentPreset(ULONG index) {
    return kEax2Presets[PresetIndex(index)];
}
const ReverbEngineParams& Eax1EnvironmentPreset(ULONG index) {
    return kEax1Presets[PresetIndex(index)];
}
float Eax1EnvironmentVolume(ULONG index) {
    return kEax1Volumes[PresetIndex(index)];
}

// ---- CReverbControl ----

void* CReverbControl::operator new(size_t size) noexcept {
    // As the operator is noexcept, a null block makes the new expression give null without running
    // the constructor, so the creator has to test the pointer.
    return DspAlloc(size);
}

void CReverbControl::operator delete(void* block) noexcept {
    DspFree(block);
}

// Only the list nodes belong to this object; the registered sources themselves are not touched.
// The next pointer is read before its node is freed.
CReverbControl::~CReverbControl() {
    while (m_sources != nullptr) {
        SourceNode* next = m_sources->next;
        DspFree(m_sources);
        m_sources = next;
    }
}

// The HF limit of 20.0 is what HfLimitFor gives without the decay limit flag. The mask is
// assigned, not or-ed, so bits gathered before the reset are replaced by the reset set. Values
// wanted after a reset must therefore be applied after it.
void CReverbControl::ResetParams() {
    m_params = {};
    m_params.HfLimit = 20.0f;
    m_params.HFReference = 5000.0f;
    m_paramsMask = kReverbMaskAfterReset;
}

// Without an engine nothing is sent and the mask stays as it is. The mask goes by address, so the
// engine can change it; no bit is cleared here after the call.
void CReverbControl::PushToEngine() {
    if (m_engine != nullptr && m_paramsMask != 0)
        m_engine->SetParams(&m_params, &m_paramsMask);
}

// Returns 0 when no node can be allocated, and the source is then not in the list. There is no
// check for duplicates: a source registered twice counts twice and needs two calls of
// UnregisterSource.
ULONG CReverbControl::RegisterSource(CReverbParameters* source) {
    auto* node = static_cast<SourceNode*>(DspAlloc(sizeof(SourceNode)));
    if (node == nullptr)
        return 0;
    node->source = source;
    node->next = m_sources;
    m_sources = node;
    return 1;
}

void CReverbControl::UnregisterSource(CReverbParameters* source) {
    // Walking the links instead of the nodes lets the first node be removed like any other. The
    // newest registration of the source goes, and an unknown source changes nothing.
    for (SourceNode** link = &m_sources; *link != nullptr; link = &(*link)->next) {
        if ((*link)->source == source) {
            SourceNode* node = *link;
            *link = node->next;
            DspFree(node);
            return;
        }
    }
}

ULONG CReverbControl::GetSourceCount() const {
    ULONG count = 0;
    for (const SourceNode* node = m_sources; node != nullptr; node = node->next)
        ++count;
    return count;
}

// ---- CEax1Reverb ----

void CEax1Reverb::ApplyEax1() {
    // The environment comes first because its row replaces the whole parameter record; volume,
    // decay time or damping applied before it would be lost.
    if (m_eax1Pending & kEax1Environment) {
        m_eax1.Environment = PresetIndex(m_eax1.Environment);
        m_params = kEax1Presets[m_eax1.Environment];
        // Values given together with the environment (the whole record at once) win over the
        // preset's own; the rest follow the preset.
        if ((m_eax1Pending & kEax1Volume) == 0) {
            // Turns the level in hundredths of a decibel into a linear gain: Room -602 gives
            // 10^-0.301, or about 0.5.
            m_eax1.Volume = static_cast<float>(std::pow(10.0, m_params.Room / 2000.0));
        }
        if ((m_eax1Pending & kEax1DecayTime) == 0)
            m_eax1.DecayTime = m_params.DecayTime;
        if ((m_eax1Pending & kEax1Damping) == 0)
            m_eax1.Damping = m_params.DecayHFRatio;
        m_paramsMask |= kReverbMaskAllWords;
        // Marking all three sends the values just taken from the preset through the same limits
        // and conversions as values given by a caller.
        m_eax1Pending |= kEax1Volume | kEax1DecayTime | kEax1Damping;
    }
    if (m_eax1Pending & kEax1Volume) {
        m_eax1.Volume = Limit(m_eax1.Volume, 0.0f, 1.0f);
        // Zero volume has no finite logarithm, so it is mapped straight to -10000, the lowest
        // level. A volume of 0.5 gives about -602.
        m_params.Room = m_eax1.Volume > 0.0f ? IntOf(2000.0 * std::log10(m_eax1.Volume)) : -10000;
        m_paramsMask |= Bit(0);
    }
    if (m_eax1Pending & kEax1DecayTime) {
        // The limited value is written back to the EAX 1.0 record as well, so record and engine
        // parameters agree. The environment size keeps its value here, unlike in MapEnvironment.
        m_params.DecayTime = m_eax1.DecayTime = Limit(m_eax1.DecayTime, 0.1f, 20.0f);
        m_paramsMask |= Bit(3);
    }
    if (m_eax1Pending & kEax1Damping) {
        m_params.DecayHFRatio = m_eax1.Damping = Limit(m_eax1.Damping, 0.0f, 2.0f);
        m_paramsMask |= Bit(4);
    }
    m_eax1Pending = 0;
}

// The inverse of the conversions in ApplyEax1, used after another kind of setting has changed the
// engine parameters. It sets no pending bit, so the rebuilt values are not themselves taken as a
// new change.
void CEax1Reverb::BuildEax1View() {
    m_eax1.Volume = static_cast<float>(std::pow(10.0, m_params.Room / 2000.0));
    m_eax1.DecayTime = m_params.DecayTime;
    m_eax1.Damping = m_params.DecayHFRatio;
}

// ---- CI3dl2Reverb ----

void CI3dl2Reverb::SaveEnvironment() const {
    // The copy is optional; a null pointer means that nobody keeps one.
    if (m_environmentCopy != nullptr)
        *m_environmentCopy = m_pending;
}

// The reset gives the words that MapEnvironment does not write, such as the air absorption, their
// starting values instead of those left by an earlier preset. Under a lock the engine parameters
// must stay, so the record just waits with its mask until Update finds the lock gone.
void CI3dl2Reverb::SetPendingEnvironment(const ReverbEnvironment& record) {
    m_pending = record;
    m_pendingMask = kEnvironmentAllFields;
    if (m_locked == 0)
        ResetParams();
}

// MapEnvironment limits m_pending in place, so the record then holds the values in use. Clearing
// the mask keeps the next Update from applying it again.
void CI3dl2Reverb::ApplyPendingEnvironment() {
    m_paramsMask |= MapEnvironment(m_pending, m_pendingMask, m_params);
    m_pendingMask = 0;
    BuildEax1View();
}

// Update calls this even while m_locked is set, since this is how the locking environment itself
// reaches the engine. The bits returned by MapEnvironment are not needed, because the full reset
// set is marked instead.
void CI3dl2Reverb::ApplyCurrentEnvironment() {
    MapEnvironment(m_current, kEnvironmentAllFields, m_params);
    m_paramsMask |= kReverbMaskAfterReset;
    // The density is held across the copy, as the assignment of m_current would overwrite it. The
    // other fields take the limited values, with the diffusion converted back from the engine's
    // fraction to percent.
    const float density = m_pending.Density;
    m_pending = m_current;
    m_pending.Diffusion = m_params.Diffusion * 100.0f;
    m_pending.Density = density;
    m_currentPending = 0;
    SaveEnvironment();
    BuildEax1View();
}

// ---- CEnvironmentReverb ----

void CEnvironmentReverb::AttachEngine(CReverbEngine* engine) {
    // Engine parameters gathered before the attachment are dropped by the reset, while the setting
    // records and their pending masks survive. With a null engine PushToEngine sends nothing.
    m_engine = engine;
    ResetParams();
}

// Nothing reaches the engine until the next Update. A nonzero lock then holds back the pending
// environment, the EAX 1.0 changes and the EAX 2.0 changes; their masks are kept, so they take
// effect once a later call passes 0.
void CEnvironmentReverb::SetEnvironment(const ReverbEnvironment& record, ULONG locked) {
    m_current = record;
    m_locked = locked;
    m_currentPending = 1;
    ResetParams();
}

// Only the marks are dropped; the records keep the values that were written to them.
void CEnvironmentReverb::ClearPending() {
    m_currentPending = 0;
    m_pendingMask = 0;
    // The EAX 2.0 changes not yet applied go too, those committed by a deferred request among
    // them: what the caller sets next is applied alone.
    m_eax2Pending = 0;
    m_eax2Committed = 0;
}

// Differs from ResetMode4 only in the mode it sets. Both load the default environment as a pending
// record, which takes effect at the next Update without a lock.
void CEnvironmentReverb::ResetMode2() {
    m_mode = kModeI3dl2;
    SetPendingEnvironment(kDefaultReverbEnvironment);
}

void CEnvironmentReverb::ResetMode4() {
    m_mode = kModeGlobal;
    SetPendingEnvironment(kDefaultReverbEnvironment);
}

// These six values are the base from which ScaleBySize works. As scaling does not refresh them,
// repeated size changes do not pile up: going from 7.5 to 15 and back to 7.5 restores the original
// decay time.
void CEnvironmentReverb::RefreshSizeReferences() {
    m_references = {m_eax2.DecayTime, m_eax2.Reflections, m_eax2.ReflectionsDelay,
                    m_eax2.Reverb,    m_eax2.ReverbDelay, m_eax2.EnvironmentSize};
}

// A setter stores the value unchecked; ApplyEax2 limits it when the change is committed. The last
// argument is true for the five properties that follow the room size. Setting one of them takes a
// new base of all six values, so that the new value belongs to the size in force at that moment.
#define EAX2_SETTER(Name, Type, Field, PendingBit, RefreshesReferences) \
    HRESULT CEnvironmentReverb::Name(const Type* value) {               \
        if (value == nullptr)                                           \
            return E_POINTER;                                           \
        m_eax2.Field = *value;                                          \
        m_eax2Pending |= PendingBit;                                    \
        if (RefreshesReferences)                                        \
            RefreshSizeReferences();                                    \
        return S_OK;                                                    \
    }

EAX2_SETTER(SetRoom, LONG, Room, kEax2Room, false)
EAX2_SETTER(SetRoomHF, LONG, RoomHF, kEax2RoomHF, false)
EAX2_SETTER(SetRoomRolloffFactor, float, RoomRolloffFactor, kEax2RoomRolloffFactor, false)
EAX2_SETTER(SetDecayTime, float, DecayTime, kEax2DecayTime, true)
EAX2_SETTER(SetDecayHFRatio, float, DecayHFRatio, kEax2DecayHFRatio, false)
EAX2_SETTER(SetReflections, LONG, Reflections, kEax2Reflections, true)
EAX2_SETTER(SetReflectionsDelay, float, ReflectionsDelay, kEax2ReflectionsDelay, true)
EAX2_SETTER(SetReverb, LONG, Reverb, kEax2Reverb, true)
EAX2_SETTER(SetReverbDelay, float, ReverbDelay, kEax2ReverbDelay, true)
EAX2_SETTER(SetEnvironmentDiffusion, float, EnvironmentDiffusion, kEax2EnvironmentDiffusion, false)
EAX2_SETTER(SetAirAbsorptionHF, float, AirAbsorptionHF, kEax2AirAbsorptionHF, false)
EAX2_SETTER(SetFlags, ULONG, Flags, kEax2Flags, false)

#undef EAX2_SETTER

HRESULT CEnvironmentReverb::SetAllProperties(const Eax2ListenerRecord* record) {
    if (record == nullptr)
        return E_POINTER;
    // The record is taken as it stands: its size does not scale its other values, but they become
    // the new base for later size changes.
    m_eax2 = *record;
    m_eax2Pending |= kEax2AllFields;
    RefreshSizeReferences();
    if (m_locked == 0)
        ResetParams();
    return S_OK;
}

// The index must already be within the table, as it is not checked here. The HF limit, the HF
// reference and words 14 and 15 have no field in the listener record; they reach the engine when
// ApplyEax2 copies the row.
void CEnvironmentReverb::LoadPresetIntoListener(ULONG index) {
    const ReverbEngineParams& row = kEax2Presets[index];
    m_eax2.Room = row.Room;
    m_eax2.RoomHF = row.RoomHF;
    m_eax2.RoomRolloffFactor = row.RoomRolloffFactor;
    m_eax2.DecayTime = row.DecayTime;
    m_eax2.DecayHFRatio = row.DecayHFRatio;
    m_eax2.Reflections = row.Reflections;
    m_eax2.ReflectionsDelay = row.ReflectionsDelay;
    m_eax2.Reverb = row.Reverb;
    m_eax2.ReverbDelay = row.ReverbDelay;
    m_eax2.EnvironmentSize = row.EnvironmentSize;
    m_eax2.EnvironmentDiffusion = row.Diffusion;
    m_eax2.AirAbsorptionHF = row.AirAbsorptionHF;
    m_eax2.Flags = row.Flags;
}

void CEnvironmentReverb::SetEnvironmentPreset(ULONG index) {
    // The index comes from an application: it never reaches past the table.
    m_eax2.Environment = PresetIndex(index);
    // The references are taken after the preset is loaded, so a later size change scales the
    // preset's own values. One pending bit is enough, because ApplyEax2 copies the complete row
    // for it.
    LoadPresetIntoListener(m_eax2.Environment);
    RefreshSizeReferences();
    m_eax2Pending |= kEax2Environment;
}

// The size must be stored before the scaling, which reads it from the record. With no scale flag
// set, the size changes alone.
void CEnvironmentReverb::SetEnvironmentSize(float size) {
    m_eax2.EnvironmentSize = size;
    if (m_eax2.Flags & kEax2ScaleFlags)
        ScaleBySize();
    m_eax2Pending |= kEax2EnvironmentSize;
}

void CEnvironmentReverb::ScaleBySize() {
    // Keeps both sizes within 1 to 100, with 7.5 in place of anything not finite. The ratio thus
    // stays between 0.01 and 100, with no division by zero.
    const auto sizeOf = [](float value) {
        return Limit(std::isfinite(value) ? value : 7.5f, 1.0f, 100.0f);
    };
    const float size = sizeOf(m_eax2.EnvironmentSize);
    // The reference was stored as an application gave it; limited like the size, so the ratio
    // is always defined.
    const float reference = sizeOf(m_references.EnvironmentSize);
    // Times grow with the ratio and levels fall with its logarithm. Going from 7.5 to 15 gives r =
    // 2 and m of about -602: a decay of 1.49 s becomes 2.98 s, and reflections of -2602 become
    // about -3204.
    const float r = size / reference;
    const LONG m = IntOf(2000.0 * std::log10(static_cast<double>(reference) / size));
    const ULONG flags = m_eax2.Flags;
    const auto scaleTime = [&](ULONG flag, float& field, float reference_, float high,
                               ULONG pending) {
        if ((flags & flag) == 0)
            return;
        // Computed from the reference and not from the present value, which may already be scaled.
        // A decay time may not fall below 0.1 s, while the delays may reach 0.
        field = Limit(reference_ * r, flag == kEax2DecayTimeScale ? 0.1f : 0.0f, high);
        m_eax2Pending |= pending;
    };
    const auto scaleLevel = [&](ULONG flag, LONG& field, LONG reference_, LONG high,
                                ULONG pending) {
        if ((flags & flag) == 0)
            return;
        // The reference is stored as the application gave it and can lie anywhere in the LONG
        // range, so the sum is formed in 64 bits; in 32 bits it could overflow before the clamp.
        field = static_cast<LONG>(std::clamp<LONGLONG>(LONGLONG{reference_} + m, -10000, high));
        m_eax2Pending |= pending;
    };
    scaleTime(kEax2DecayTimeScale, m_eax2.DecayTime, m_references.DecayTime, 20.0f, kEax2DecayTime);
    scaleLevel(kEax2ReflectionsScale, m_eax2.Reflections, m_references.Reflections, 1000,
               kEax2Reflections);
    scaleTime(kEax2ReflectionsDelayScale, m_eax2.ReflectionsDelay, m_references.ReflectionsDelay,
              0.3f, kEax2ReflectionsDelay);
    scaleLevel(kEax2ReverbScale, m_eax2.Reverb, m_references.Reverb, 2000, kEax2Reverb);
    scaleTime(kEax2ReverbDelayScale, m_eax2.ReverbDelay, m_references.ReverbDelay, 0.1f,
              kEax2ReverbDelay);
}

// The bits are or-ed, so several calls before one Commit add up. Values still only pending are not
// seen by ApplyEax2.
void CEnvironmentReverb::CommitPending() {
    m_eax2Committed |= m_eax2Pending;
    m_eax2Pending = 0;
}

// Under a lock the committed bits stay for a later call. Update runs in either case, as it also
// serves the other kinds of settings.
void CEnvironmentReverb::Commit() {
    if (m_locked == 0 && m_eax2Committed != 0)
        ApplyEax2();
    Update();
}

void CEnvironmentReverb::ApplyEax2() {
    const ULONG c = m_eax2Committed;
    Eax2ListenerRecord& l = m_eax2;
    ReverbEngineParams& p = m_params;
    // The row replaces every engine parameter, so it has to be copied before the single fields.
    // Properties committed together with an environment are then laid over the preset.
    if (c & kEax2Environment) {
        l.Environment = PresetIndex(l.Environment);
        p = kEax2Presets[l.Environment];
        m_paramsMask |= kReverbMaskAllWords;
    }
    ULONG& mask = m_paramsMask;
    StoreLimited(c, kEax2Room, l.Room, p.Room, LONG{-10000}, LONG{0}, Bit(0), mask);
    StoreLimited(c, kEax2RoomHF, l.RoomHF, p.RoomHF, LONG{-10000}, LONG{0}, Bit(1), mask);
    StoreLimited(c, kEax2RoomRolloffFactor, l.RoomRolloffFactor, p.RoomRolloffFactor, 0.0f, 10.0f,
                 Bit(2), mask);
    StoreLimited(c, kEax2DecayTime, l.DecayTime, p.DecayTime, 0.1f, 20.0f, Bit(3), mask);
    StoreLimited(c, kEax2DecayHFRatio, l.DecayHFRatio, p.DecayHFRatio, 0.1f, 2.0f, Bit(4), mask);
    StoreLimited(c, kEax2Reflections, l.Reflections, p.Reflections, LONG{-10000}, LONG{1000},
                 Bit(6), mask);
    StoreLimited(c, kEax2ReflectionsDelay, l.ReflectionsDelay, p.ReflectionsDelay, 0.0f, 0.3f,
                 Bit(7), mask);
    StoreLimited(c, kEax2Reverb, l.Reverb, p.Reverb, LONG{-10000}, LONG{2000}, Bit(8), mask);
    StoreLimited(c, kEax2ReverbDelay, l.ReverbDelay, p.ReverbDelay, 0.0f, 0.1f, Bit(9), mask);
    // A size that is not a number is taken as the default room, as size scaling takes it.
    if (std::isnan(l.EnvironmentSize))
        l.EnvironmentSize = 7.5f;
    StoreLimited(c, kEax2EnvironmentSize, l.EnvironmentSize, p.EnvironmentSize, 1.0f, 100.0f,
                 Bit(10), mask);
    StoreLimited(c, kEax2EnvironmentDiffusion, l.EnvironmentDiffusion, p.Diffusion, 0.0f, 1.0f,
                 Bit(11), mask);
    // The HF limit in word 5 depends on both the air absorption and the flags, so a change of
    // either one computes and marks it again.
    if (c & kEax2AirAbsorptionHF) {
        p.AirAbsorptionHF = l.AirAbsorptionHF = Limit(l.AirAbsorptionHF, -100.0f, 0.0f);
        p.HfLimit = HfLimitFor(l.AirAbsorptionHF, l.Flags);
        m_paramsMask |= Bit(12) | Bit(5);
    }
    if (c & kEax2Flags) {
        // The absorption is limited here too, since this branch can run without the one above,
        // when the field still holds an unchecked value.
        p.HfLimit = HfLimitFor(Limit(l.AirAbsorptionHF, -100.0f, 0.0f), l.Flags);
        m_paramsMask |= Bit(16) | Bit(5);
    }
    m_eax2Committed = 0;
    // Both views are built last, from the limited parameters, so they show the values in use and
    // not the ones requested.
    BuildI3dl2View();
    BuildEax1View();
}

// Density keeps its old value, because the engine record holds only a size and no density. The
// pending mask is left alone, so the rebuilt record does not count as a new change.
void CEnvironmentReverb::BuildI3dl2View() {
    const ReverbEngineParams& p = m_params;
    m_pending.Room = p.Room;
    m_pending.RoomHF = p.RoomHF;
    m_pending.RoomRolloffFactor = p.RoomRolloffFactor;
    m_pending.DecayTime = p.DecayTime;
    m_pending.DecayHFRatio = p.DecayHFRatio;
    m_pending.Reflections = p.Reflections;
    m_pending.ReflectionsDelay = p.ReflectionsDelay;
    m_pending.Reverb = p.Reverb;
    m_pending.ReverbDelay = p.ReverbDelay;
    m_pending.Diffusion = p.Diffusion * 100.0f;
    m_pending.HFReference = p.HFReference;
    SaveEnvironment();
}

HRESULT CEnvironmentReverb::SetEax1All(const Eax1ListenerRecord* record) {
    if (record == nullptr)
        return E_POINTER;
    m_eax1 = *record;
    // With all four bits set, ApplyEax1 loads the preset of the environment first and then lets
    // the volume, decay time and damping of this record replace the preset's.
    m_eax1Pending = kEax1Environment | kEax1Volume | kEax1DecayTime | kEax1Damping;
    if (m_locked == 0)
        ResetParams();
    return S_OK;
}

void CEnvironmentReverb::SetEax1Environment(ULONG index) {
    // The index comes from an application: it never reaches past the tables.
    const ULONG row = PresetIndex(index);
    m_eax1.Environment = row;
    // These three values are for reading until the change is applied. Only the environment bit is
    // added, so if no other is pending, ApplyEax1 derives them again from the row, and a volume of
    // 0.41 becomes about 0.417.
    m_eax1.Volume = kEax1Volumes[row];
    m_eax1.DecayTime = kEax1Presets[row].DecayTime;
    m_eax1.Damping = kEax1Presets[row].DecayHFRatio;
    m_eax1Pending |= kEax1Environment;
}

// Like the two setters below, this stores the value unchecked; ApplyEax1 limits it at the next
// Update that finds no lock.
void CEnvironmentReverb::SetEax1Volume(float volume) {
    m_eax1.Volume = volume;
    m_eax1Pending |= kEax1Volume;
}

void CEnvironmentReverb::SetEax1DecayTime(float decayTime) {
    m_eax1.DecayTime = decayTime;
    m_eax1Pending |= kEax1DecayTime;
}

void CEnvironmentReverb::SetEax1Damping(float damping) {
    m_eax1.Damping = damping;
    m_eax1Pending |= kEax1Damping;
}

void CEnvironmentReverb::SetEax2Defaults() {
    m_mode = kModeEax2;
    m_eax2 = kEax2ListenerDefaults;
    // The size references of row 0 of the EAX 2.0 presets, set directly so that a size change
    // right after the defaults scales from them.
    m_references = {1.49f, -2602, 0.007f, 200, 0.011f, 7.5f};
    // The environment goes straight to the committed mask, so the next Commit applies it without a
    // call of CommitPending. Bits already pending move along and now stand for the default values.
    m_eax2Committed |= m_eax2Pending | kEax2Environment;
    m_eax2Pending = 0;
}

void CEnvironmentReverb::SetEax1Defaults() {
    m_mode = kModeEax1;
    // Environment 0 with the volume, decay time and damping that the tables give for row 0.
    m_eax1 = {0, 0.5f, 1.49f, 0.83f};
    m_eax1Pending |= kEax1Environment;
}

// Changes only the parameter record and its mask; sending them is left to PushToEngine. Under a
// lock the pending bits are kept.
void CEnvironmentReverb::UpdateEax1() {
    if (m_locked == 0 && m_eax1Pending != 0)
        ApplyEax1();
}

// The environment from SetEnvironment goes first and is the only step that ignores the lock.
// Committed EAX 2.0 changes are not looked at here, so they need Commit. The single push at the
// end sends the combined result of all steps, not the states in between.
void CEnvironmentReverb::Update() {
    if (m_currentPending != 0)
        ApplyCurrentEnvironment();
    if (m_locked == 0 && m_pendingMask != 0)
        ApplyPendingEnvironment();
    UpdateEax1();
    PushToEngine();
}
