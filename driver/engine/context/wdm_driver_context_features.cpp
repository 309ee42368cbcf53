// The feature interfaces of the engine object: each operation stores its words in the parameter
// block and marks them; the render graph takes them at its next block. Values that arrive from
// applications through the miniport's property items are checked before they are stored.
#include "driver/engine/context/feature_interfaces.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <numbers>

#include "driver/effects/spatial/headphone_virtualizer.h"
#include "driver/effects/spatial/sfx_room.h"
#include "driver/effects/spatial/speaker_virtualizer.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/dsp_trace.h"
#include "driver/engine/core/speaker_layouts.h"
#include "driver/engine/graph/render_mixer.h"

#include "driver/engine/context/ds3d_listener.h"

namespace {

using Word = DspParameterBlock::Word;

// Smallest distance or coordinate that counts as nonzero in the speaker geometry. It guards the
// divisions by distance and also sets the lowest 0 dB distance that SetZeroDbDistance accepts.
constexpr double kEpsilon = 1.1920929e-7;
// Cap on the linear gain of a near speaker, about +7.5 dB. PutSpeakerGain reaches it once the 0 dB
// distance is about 1.54 times the speaker's distance, since the ratio is squared.
constexpr double kMaxSpeakerGain = 2.37;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// The caller's speaker number (FL, FR, C, LFE, LS, RS, LB, RB) to the engine's channel slot.
constexpr ULONG kSpeakerSlot[8] = {0, 1, 4, 7, 2, 3, 5, 6};

// The band gains lie in one flat run of words, a row of ten for each of the eight channels.
// Channel 2, band 3 is word 2 * 10 + 3 = 23 of the run, in both the set gains and the applied
// ones.
constexpr ULONG kEqBands = 10;
constexpr ULONG kEqChannels = 8;

// Bits of the karaoke mark word, one for each setting. Each setter marks its own bit, so the
// values must stay distinct powers of two.
enum KaraokeItem : ULONG {
    kKaraokeItemOn = 1,
    kKaraokeItemKeyShiftOn = 2,
    kKaraokeItemKey = 4,
    kKaraokeItemFadingOn = 8,
    kKaraokeItemFadingLevel = 16
};

// Bits of the flags argument of SetGlobalReverb. They are independent: 3 asks for both, and 1
// locks the default environment.
enum GlobalReverbFlag : ULONG { kGlobalReverbLocked = 1, kGlobalReverb2D = 2 };

// Clamps before the cast, because converting a double outside the LONG range is undefined. An
// infinite input ends at the nearer limit, which PutSpeakerGain relies on for a gain of 0.
LONG SaturateToLong(double value) {
    constexpr double lo = std::numeric_limits<LONG>::min();
    constexpr double hi = std::numeric_limits<LONG>::max();
    return static_cast<LONG>(std::clamp(value, lo, hi));
}

bool IsInRange(float value, float lo, float hi) {
    return value >= lo && value <= hi;
}  // NaN fails

}  // namespace

// The value is written before its mark is set, so the mark does not stand for a value that has yet
// to be stored. Keep this order in setters that write the two by hand.
HRESULT CWdmDriverContext::PutMarkedWord(ULONG word, ULONG value, ULONG markWord, ULONG bit) {
    m_parameters->PutWord(word, value);
    m_parameters->SetMark(markWord, bit);
    return 0;
}

// For words that carry no mark. The constant success result lets one-line setters return the call
// directly.
HRESULT CWdmDriverContext::StoreWord(ULONG word, ULONG value) {
    m_parameters->PutWord(word, value);
    return 0;
}

HRESULT CWdmDriverContext::StoreFloat(ULONG word, float value) {
    m_parameters->PutFloat(word, value);
    return 0;
}

// The bound is inclusive: with last = 4 the values 0 to 4 are stored. A larger value is refused
// before anything is written, so the old setting stays.
HRESULT CWdmDriverContext::PutBoundedWord(ULONG word, ULONG value, ULONG last) {
    return value > last ? E_INVALIDARG : StoreWord(word, value);
}

HRESULT CWdmDriverContext::PutCountedEnable(ULONG word, ULONG on, ULONG counterWord) {
    // Repeating the current state returns early. Without this, an application that sends "on"
    // twice would restart the fade-in of an effect that is already playing.
    if (m_parameters->GetWord(word) == on)
        return 0;
    m_parameters->PutWord(word, on);
    // The effect passes its first blocks dry and fades in from a fresh count.
    if (on != 0)
        m_parameters->PutWord(counterWord, 0);
    return 0;
}

// IStreamOptionsControl.

HRESULT CWdmDriverContext::SetStreamOptionA(ULONG option) {
    // The three stream options are kept in the object itself; no parameter word is written and no
    // mark is set.
    m_streamOptions[0] = option;
    return 0;
}

HRESULT CWdmDriverContext::SetStreamOptionB(ULONG option) {
    m_streamOptions[1] = option;
    return 0;
}

HRESULT CWdmDriverContext::SetStreamOptionC(ULONG option) {
    m_streamOptions[2] = option;
    return 0;
}

// IGlobalReverbControl.

HRESULT CWdmDriverContext::SetGlobalReverb(const ReverbEnvironment* environment, ULONG flags) {
    const ULONG on = (flags & kGlobalReverb2D) != 0 ? 1 : 0;
    const ULONG locked = (flags & kGlobalReverbLocked) != 0 ? 1 : 0;
    // An environment is needed only when the 2D reverb is switched on. This check must come before
    // the dereference below; with the reverb off, a null pointer is accepted because the default
    // environment is used instead.
    if (on != 0 && environment == nullptr)
        return E_INVALIDARG;
    DspTrace("%s", on != 0 ? "bGlobalReverb2DEnable is TRUE" : "bGlobalReverb2DEnable is FALSE");
    DspTrace("%s", locked != 0 ? "bGlobalReverbLocked is TRUE" : "bGlobalReverbLocked is FALSE");
    m_globalReverb2D = on;
    // The opposite of the 2D switch: the default environment is in force exactly when the caller's
    // is not.
    m_defaultEnvironment = on != 0 ? 0 : 1;
    DspTrace("bDefaultEnv = %d", static_cast<int>(m_defaultEnvironment));
    // The environment and its lock state are set first, then ApplyGlobalReverb acts on them and
    // its result becomes the result of the whole call.
    SetGlobalEnvironment(on != 0 ? *environment : kDefaultReverbEnvironment, locked);
    return ApplyGlobalReverb();
}

// Both return levels are stored before the changed flag is raised, so that one flag covers the
// pair.
HRESULT CWdmDriverContext::SetReverbMix(LONG frontLevel, LONG rearLevel) {
    m_parameters->PutLong(Word::kReverbReturnFront, frontLevel);
    m_parameters->PutLong(Word::kReverbReturnRear, rearLevel);
    m_parameters->PutWord(Word::kReverbReturnChanged, 1);
    return 0;
}

// IVoiceOptionsControl.

HRESULT CWdmDriverContext::SetVoiceOption(ULONG option) {
    m_voiceOption = option;
    return 0;
}

// ITovu3DControl.

HRESULT CWdmDriverContext::Enable3D(ULONG on) {
    m_parameters->Put3DEnable(on);
    return 0;
}

// The gain is the square of zeroDb / distance, capped at kMaxSpeakerGain. It is stored twice, as a
// linear float and as decibels in 1/65536 steps. With a 0 dB distance of 1 and a speaker at 2, the
// ratio is 0.5, the gain 0.25, and the decibel word about -12.04 * 65536 = -789132. The 0 dB
// distance must already be in the block.
void CWdmDriverContext::PutSpeakerGain(ULONG slot, double distance) {
    const double zeroDb = m_parameters->GetFloat(Word::kZeroDbDistance);
    // A distance at or below kEpsilon, including a stored 0, skips the division and takes the
    // capped gain.
    const double ratio = distance > kEpsilon ? zeroDb / distance : 0.0;
    const double gain =
        distance > kEpsilon ? std::min(ratio * ratio, kMaxSpeakerGain) : kMaxSpeakerGain;
    m_parameters->PutFloat(Word::kSpeakerGain0 + slot, static_cast<float>(gain));
    // A far speaker's gain may round to 0: its decibel value stops at the word's floor.
    m_parameters->PutLong(Word::kSpeakerGainDb0 + slot,
                          SaturateToLong(20.0 * std::log10(gain) * 65536.0));
}

// A live panner takes a new position at once (cross-faded on its next block).
void CWdmDriverContext::SendSpeakerAngle(ULONG slot) {
    // With no mixer there is nothing to notify; the position stays in the parameter words.
    if (m_renderMixer == nullptr)
        return;
    // Azimuth, elevation and gain are read back from the block, so the caller must have stored all
    // three before this call.
    m_renderMixer->SetChannelAngle(slot, m_parameters->GetFloat(Word::kSpeakerAzimuth0 + slot),
                                   m_parameters->GetFloat(Word::kSpeakerElevation0 + slot),
                                   m_parameters->GetFloat(Word::kSpeakerGain0 + slot));
}

// Turns a position relative to the listener into azimuth, elevation and distance. Azimuth is 0
// straight ahead on +z, 90 on +x and 180 behind. For x = 1, y = 0, z = 1 the azimuth is 45, the
// elevation 0 and the distance about 1.414. All arguments are checked before the first word is
// written, so a refused call leaves the old position whole.
HRESULT CWdmDriverContext::SetSpeakerPosition(LONG speaker, float x, float y, float z) {
    if (speaker < 0 || speaker > 7)
        return E_INVALIDARG;
    // NaN or infinity would otherwise spread through the angles, the distance and the gain into
    // the panner.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return E_INVALIDARG;
    const ULONG slot = kSpeakerSlot[speaker];
    double dz = z;
    // A speaker on the listener has no direction: it is put just in front. Speakers straight
    // behind or to either side keep theirs.
    if (std::fabs(x) < kEpsilon && std::fabs(y) < kEpsilon && std::fabs(dz) < kEpsilon)
        dz = kEpsilon;
    // The squares are taken in double, where even the largest float coordinates do not overflow.
    // The lower bound keeps the divisor of the next step above zero.
    const double distance = std::max(std::sqrt(double(x) * x + double(y) * y + dz * dz), kEpsilon);
    const double azimuth = std::clamp(std::atan2(double(x), dz) * kDegreesPerRadian, -180.0, 180.0);
    // Rounding can push the quotient slightly past 1 for a speaker straight above or below, and
    // asin would then return NaN.
    const double sine = std::clamp(y / distance, -1.0, 1.0);
    const double elevation = std::clamp(std::asin(sine) * kDegreesPerRadian, -90.0, 90.0);
    m_parameters->PutFloat(Word::kSpeakerAzimuth0 + slot, static_cast<float>(azimuth));
    m_parameters->PutFloat(Word::kSpeakerElevation0 + slot, static_cast<float>(elevation));
    // The distance is kept because SetZeroDbDistance later recomputes the gain from it without
    // knowing the original coordinates.
    m_parameters->PutFloat(Word::kSpeakerDistance0 + slot, static_cast<float>(distance));
    // The gain must be stored before SendSpeakerAngle, which reads it from the block.
    PutSpeakerGain(slot, distance);
    SendSpeakerAngle(slot);
    return 0;
}

HRESULT CWdmDriverContext::SetZeroDbDistance(float distance) {
    // Written as a negated comparison so that NaN is refused together with zero, negative and tiny
    // values.
    if (!(distance > kEpsilon))
        return E_INVALIDARG;
    // Stored before the loop, because PutSpeakerGain reads the 0 dB distance from the block. Every
    // speaker's gain depends on it, so all eight are recomputed and sent to a live mixer.
    m_parameters->PutFloat(Word::kZeroDbDistance, distance);
    for (ULONG slot = 0; slot < 8; ++slot) {
        PutSpeakerGain(slot, m_parameters->GetFloat(Word::kSpeakerDistance0 + slot));
        SendSpeakerAngle(slot);
    }
    return 0;
}

// Returns the decibel value that PutSpeakerGain stored, in units of 1/65536 dB. The caller's
// number goes through the same slot table as in SetSpeakerPosition.
HRESULT CWdmDriverContext::GetSpeakerGain(LONG speaker, LONG* gain) {
    if (speaker < 0 || speaker > 7 || gain == nullptr)
        return E_INVALIDARG;
    *gain = m_parameters->GetLong(Word::kSpeakerGainDb0 + kSpeakerSlot[speaker]);
    return 0;
}

// IEqControl.

HRESULT CWdmDriverContext::EnableEq(ULONG on) {
    return StoreWord(Word::kEqOn, on);
}

// Keeps two rows for a channel: the gains as set, and the applied gains derived from them. The
// whole applied row is rewritten on each change, because one band moves the mean that is taken off
// all ten. The callers check the indexes and set the mark.
void CWdmDriverContext::PutBandGain(ULONG channel, ULONG band, LONG gain) {
    const ULONG row = channel * kEqBands;
    m_parameters->PutLong(Word::kEqGains + row + band, gain);
    // Ten LONG gains can add up to more than a LONG holds, hence the wider sum.
    long long sum = 0;
    for (ULONG b = 0; b < kEqBands; ++b)
        sum += m_parameters->GetLong(Word::kEqGains + row + b);
    // A channel lifted as a whole plays at its shape alone, so boosts cannot clip the output.
    const long long mean = sum / static_cast<long long>(kEqBands);
    // Only a mean of 1 or more is taken off. One band at 100 and the rest at 0 give a mean of 10,
    // so the applied row is 90 there and -10 elsewhere. The division truncates: a sum of 9 gives a
    // mean of 0 and leaves the row as set, as does a negative mean. The set gains are left alone,
    // so repeated calls do not subtract twice.
    for (ULONG b = 0; b < kEqBands; ++b) {
        const long long set = m_parameters->GetLong(Word::kEqGains + row + b);
        const long long applied = mean >= 1 ? set - mean : set;
        m_parameters->PutLong(Word::kEqApplied + row + b,
                              SaturateToLong(static_cast<double>(applied)));
    }
}

HRESULT CWdmDriverContext::SetBandGain(ULONG band, LONG gain) {
    if (band >= kEqBands)
        return E_INVALIDARG;
    // All eight rows are updated, even those that the current layout does not output, so the rows
    // are already right if the layout grows.
    for (ULONG c = 0; c < kEqChannels; ++c)
        PutBandGain(c, band, gain);
    // Every channel the current layout outputs takes the new row.
    const ULONG channels = OutputChannelsOf(m_parameters->GetWord(Word::kSpeakerCode));
    // One bit for each output channel, from bit 0 up: six channels give (1 << 6) - 1 = 63.
    m_parameters->SetMark(Word::kEqMark, (1u << channels) - 1);
    return 0;
}

HRESULT CWdmDriverContext::SetChannelBandGain(ULONG channel, ULONG band, LONG gain) {
    if (channel >= kEqChannels || band >= kEqBands)
        return E_INVALIDARG;
    PutBandGain(channel, band, gain);
    // Added to the channels still waiting, whose changes must not be lost.
    m_parameters->SetMark(Word::kEqMark, 1u << channel);
    return 0;
}

// IKaraokeControl.

HRESULT CWdmDriverContext::EnableKaraoke(ULONG on) {
    return PutMarkedWord(Word::kKaraokeOn, on, Word::kKaraokeMark, kKaraokeItemOn);
}

HRESULT CWdmDriverContext::EnablePitchShift(ULONG on) {
    return PutMarkedWord(Word::kKeyShiftOn, on, Word::kKaraokeMark, kKaraokeItemKeyShiftOn);
}

// A downward shift is kept as its two's complement bits: -3 is stored as 0xFFFFFFFD, so a reader
// must take the word back as signed.
HRESULT CWdmDriverContext::SetPitchShiftLevel(LONG semitones) {
    return PutMarkedWord(Word::kKeyShift, static_cast<ULONG>(semitones), Word::kKaraokeMark,
                         kKaraokeItemKey);
}

HRESULT CWdmDriverContext::EnableVocalFading(ULONG on) {
    return PutMarkedWord(Word::kVocalFadingOn, on, Word::kKaraokeMark, kKaraokeItemFadingOn);
}

HRESULT CWdmDriverContext::SetVocalFadingLevel(ULONG level) {
    return PutMarkedWord(Word::kVocalFadingLevel, level, Word::kKaraokeMark,
                         kKaraokeItemFadingLevel);
}

// IMx2xControl.

HRESULT CWdmDriverContext::SetMx2xParams(Mx2xParam* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    // The record is handled as five raw words. They are copied to a local array because PutMx2x
    // may change them, and the changed words are what goes back to the caller.
    ULONG words[5];
    std::memcpy(words, record, sizeof(words));
    m_parameters->PutMx2x(words);
    // The caller keeps its record with the mode flag the block gave it.
    std::memcpy(record, words, sizeof(words));
    return 0;
}

HRESULT CWdmDriverContext::GetMx2xParams(Mx2xParam* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    // Copies the record straight out of the block, so the words from kMx2xOn on must stay adjacent
    // and in the record's field order.
    std::memcpy(record, m_parameters->WordAddress(Word::kMx2xOn), sizeof(Mx2xParam));
    return 0;
}

// IVantorHeadphoneControl, IVantorHeadphoneV2Control, ISpeakerRoomConvolverControl. A live
// render mixer of the matching layout makes or restarts its stage before the switch is stored;
// when it cannot (for the HRTF convolver also: no filter-coefficient file, or one whose records
// do not parse), the switch keeps its old value.

HRESULT CWdmDriverContext::EnableVantorHeadphone(ULONG on) {
    // The mixer call returns 0 on failure, and every such failure is reported as E_OUTOFMEMORY.
    // With no mixer, or with another layout, the call is skipped and the switch is just stored.
    if (RendersFor(SpeakerCode::kHeadphones) && m_renderMixer->EnableHrtfConvolver(on) == 0)
        return E_OUTOFMEMORY;
    m_parameters->PutVantorHeadphoneEnable(on);
    return 0;
}

HRESULT CWdmDriverContext::SetVantorHeadphoneRoom(ULONG room) {
    // The room is stored whatever the layout is, and passed on only when the mixer is rendering
    // for headphones.
    m_parameters->PutVantorHeadphoneRoom(room);
    if (RendersFor(SpeakerCode::kHeadphones))
        m_renderMixer->SetConvolverRoom(room);
    return 0;
}

HRESULT CWdmDriverContext::EnableVantorHeadphoneV2(ULONG on) {
    if (RendersFor(SpeakerCode::kHeadphones) && m_renderMixer->EnableVantorHeadphoneV2(on) == 0)
        return E_OUTOFMEMORY;
    m_parameters->PutVantorHeadphoneV2Enable(on);
    return 0;
}

HRESULT CWdmDriverContext::EnableSpeakerRoomConvolver(ULONG on) {
    // The stereo speaker path drives the same mixer convolver as the headphone path. The layout
    // test keeps a setting for one from reaching the convolver while it serves the other.
    if (RendersFor(SpeakerCode::kStereo) && m_renderMixer->EnableHrtfConvolver(on) == 0)
        return E_OUTOFMEMORY;
    m_parameters->PutSpeakerConvolverEnable(on);
    return 0;
}

HRESULT CWdmDriverContext::SetSpeakerConvolverRoom(ULONG room) {
    m_parameters->PutSpeakerConvolverRoom(room);
    if (RendersFor(SpeakerCode::kStereo))
        m_renderMixer->SetConvolverRoom(room);
    return 0;
}

// The null test comes first, and callers rely on it: they use m_renderMixer without a check of
// their own once this returns true.
bool CWdmDriverContext::RendersFor(ULONG speakerCode) const {
    return m_renderMixer != nullptr && m_parameters->GetWord(Word::kSpeakerCode) == speakerCode;
}

// INexaControl.

HRESULT CWdmDriverContext::SetNexaParams(const NexaParam* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    // Four raw words are read from the record. Unlike SetMx2xParams, nothing is written back, so
    // the caller's record can be const.
    ULONG words[4];
    std::memcpy(words, record, sizeof(words));
    m_parameters->PutNexa(words);
    return 0;
}

HRESULT CWdmDriverContext::SetNexaOption(ULONG option) {
    return StoreWord(Word::kNexaOption, option);
}

// IBassManagementControl (its first two operations also serve the main interface).

HRESULT CWdmDriverContext::SetBassManagement(ULONG mode, ULONG subMode) {
    m_parameters->PutWord(Word::kBassManagement, mode);
    // Sub-mode 0 clears both switches, 1 sets full range and 2 sets large keep, so the two are not
    // on together after a valid sub-mode. A value above 2 changes the mode alone and leaves both
    // as they were.
    if (subMode <= 2) {
        m_parameters->PutWord(Word::kBassFullRange, subMode == 1 ? 1 : 0);
        m_parameters->PutWord(Word::kBassLargeKeep, subMode == 2 ? 1 : 0);
    }
    m_parameters->SetMark(Word::kBassMark, DspParameterBlock::kBassItemMode);
    return 0;
}

HRESULT CWdmDriverContext::SetBassCornerFrequency(ULONG frequency) {
    return PutMarkedWord(Word::kBassCornerFrequency, frequency, Word::kBassMark,
                         DspParameterBlock::kBassItemCorner);
}

HRESULT CWdmDriverContext::SetBassGain(float gainDb) {
    // Both ends are allowed, and a refused gain leaves the word and the mark untouched.
    if (!IsInRange(gainDb, -12.0f, 12.0f))
        return E_INVALIDARG;
    m_parameters->PutFloat(Word::kBassGain, gainDb);
    m_parameters->SetMark(Word::kBassMark, DspParameterBlock::kBassItemGain);
    return 0;
}

HRESULT CWdmDriverContext::SetSpeakerSize(ULONG channel, ULONG size) {
    if (channel > 7)
        return E_INVALIDARG;
    // The channel number is added to the word index as it stands, without the kSpeakerSlot mapping
    // that SetSpeakerLocation applies. One mark bit covers the sizes of all eight channels.
    return PutMarkedWord(Word::kSpeakerSize0 + channel, size, Word::kBassMark,
                         DspParameterBlock::kBassItemSizes);
}

HRESULT CWdmDriverContext::SetSpeakerCompensation(ULONG on) {
    return PutMarkedWord(Word::kSpeakerCompensation, on, Word::kBassMark,
                         DspParameterBlock::kBassItemCompensation);
}

HRESULT CWdmDriverContext::SetSpeakerLocation(ULONG speaker, float x, float z) {
    if (speaker > 7)
        return E_INVALIDARG;
    // These x and z words belong to bass management and are separate from the azimuth, elevation
    // and distance that SetSpeakerPosition stores. One mark bit covers all the positions.
    const ULONG slot = kSpeakerSlot[speaker];
    m_parameters->PutFloat(Word::kSpeakerX0 + slot, x);
    m_parameters->PutFloat(Word::kSpeakerZ0 + slot, z);
    m_parameters->SetMark(Word::kBassMark, DspParameterBlock::kBassItemPositions);
    return 0;
}

HRESULT CWdmDriverContext::SetSpeakerDelays(ULONG centreMs, ULONG sideMs, ULONG backMs) {
    m_parameters->PutWord(Word::kCentreDelay, centreMs);
    m_parameters->PutWord(Word::kSideDelay, sideMs);
    m_parameters->PutWord(Word::kBackDelay, backMs);
    // A single mark is set after all three delays are stored, so they are announced as one change.
    m_parameters->SetMark(Word::kBassMark, DspParameterBlock::kBassItemDelays);
    return 0;
}

// ISmartVolumeControl.

HRESULT CWdmDriverContext::SetSmartVolume(ULONG level) {
    m_parameters->PutWord(Word::kSmartVolumeLevel, level);
    // The level has no mark here; a live mixer is told directly, and without one the stored word
    // is all that changes.
    if (m_renderMixer != nullptr)
        m_renderMixer->SetSmartVolumeParams(level);
    return 0;
}

HRESULT CWdmDriverContext::SetSmartVolumeOption(ULONG option) {
    return PutMarkedWord(Word::kSmartVolumeOption, option, Word::kChannelLevelMark,
                         DspParameterBlock::kAllConsumers);
}

// IGxControl (SetRolloffScale also serves the main interface).

template <typename Apply>
void CWdmDriverContext::PushListenerOption(Apply apply) {
    // Walks the linked list of listeners, edits each one's current options in place and then
    // reports the change. The link is read after OnListenerChanged returns, so that call must not
    // remove or free the listener it is given. With an empty list nothing happens here, and only
    // the word stored by the caller changes.
    for (CDs3dListener* listener = m_listenerHead; listener != nullptr;
         listener = listener->m_next) {
        apply(listener->CurrentOptions());
        OnListenerChanged(listener);
    }
}

HRESULT CWdmDriverContext::SetRolloffScale(float scale) {
    StoreFloat(Word::kRolloffScale, scale);
    // The value goes both to the parameter word and to each listener's options. The focus setters
    // below follow the same pattern, and leaving out either half would let the two disagree.
    PushListenerOption([scale](Ds3dListenerOptions& o) { o.rolloffScale = scale; });
    return 0;
}

HRESULT CWdmDriverContext::EnableFocus(ULONG on) {
    StoreWord(Word::kFocusOn, on);
    PushListenerOption([on](Ds3dListenerOptions& o) { o.focusOn = on; });
    return 0;
}

HRESULT CWdmDriverContext::SetFocusSymmetric(ULONG on) {
    StoreWord(Word::kFocusSymmetric, on);
    PushListenerOption([on](Ds3dListenerOptions& o) { o.focusSymmetric = on; });
    return 0;
}

HRESULT CWdmDriverContext::SetFocusWidth(LONG degrees) {
    // Signed focus values are stored as their bit pattern, -30 as 0xFFFFFFE2, while the listeners
    // receive the signed number itself.
    StoreWord(Word::kFocusWidth, static_cast<ULONG>(degrees));
    PushListenerOption([degrees](Ds3dListenerOptions& o) { o.focusWidth = degrees; });
    return 0;
}

HRESULT CWdmDriverContext::SetFocusLevel(LONG millibels) {
    StoreWord(Word::kFocusLevel, static_cast<ULONG>(millibels));
    PushListenerOption([millibels](Ds3dListenerOptions& o) { o.focusLevel = millibels; });
    return 0;
}

HRESULT CWdmDriverContext::SetFocusAzimuth(LONG degrees) {
    StoreWord(Word::kFocusAzimuth, static_cast<ULONG>(degrees));
    PushListenerOption([degrees](Ds3dListenerOptions& o) { o.focusAzimuth = degrees; });
    return 0;
}

// IEffectParamControl.

HRESULT CWdmDriverContext::SetVoiceClarityEnable(ULONG on) {
    return StoreWord(Word::kVoiceClarityOn, on);
}

HRESULT CWdmDriverContext::SetVoiceClarityLevel(ULONG level) {
    return StoreWord(Word::kVoiceClarityLevel, level);
}

HRESULT CWdmDriverContext::SetVoiceClaritySecondLevel(ULONG level) {
    return StoreWord(Word::kVoiceClaritySecondLevel, level);
}

HRESULT CWdmDriverContext::SetVirtualBassEnable(ULONG on) {
    // Goes through the counted form, so only a real change from off to on restarts the counter.
    // The adaptive volume switch does the same.
    return PutCountedEnable(Word::kVirtualBassOn, on, Word::kVirtualBassCounter);
}

HRESULT CWdmDriverContext::SetVirtualBassEngine(ULONG engine) {
    return StoreWord(Word::kVirtualBassEngine, engine);
}

HRESULT CWdmDriverContext::SetVirtualBassLevel(ULONG level) {
    return StoreWord(Word::kVirtualBassLevel, level);
}

HRESULT CWdmDriverContext::SetVirtualBassFrequency(ULONG frequency) {
    return StoreWord(Word::kVirtualBassFrequency, frequency);
}

HRESULT CWdmDriverContext::SetClarivexEnable(ULONG on) {
    return StoreWord(Word::kClarivexOn, on);
}

HRESULT CWdmDriverContext::SetClarivexLevel(ULONG level) {
    return StoreWord(Word::kClarivexLevel, level);
}

HRESULT CWdmDriverContext::SetAdaptiveVolumeEnable(ULONG on) {
    return PutCountedEnable(Word::kAdaptiveVolumeOn, on, Word::kAdaptiveVolumeCounter);
}

HRESULT CWdmDriverContext::SetAdaptiveVolumeLevel(ULONG level) {
    return StoreWord(Word::kAdaptiveVolumeLevel, level);
}

HRESULT CWdmDriverContext::SetAdaptiveVolumeCurve(ULONG curve) {
    return StoreWord(Word::kAdaptiveVolumeCurve, curve);
}

// IHeadphoneVirtualizerControl, ISpeakerVirtualizerControl.

HRESULT CWdmDriverContext::EnableHeadphoneVirtualizer(ULONG on) {
    // Switching off clears only the word. The object stays with the parameter block, which is why
    // a later switch-on finds it again.
    if (on == 0) {
        m_parameters->PutWord(Word::kHeadphoneVirtualizerOn, 0);
        return 0;
    }
    // Made and reset once; switched off and on again it carries on with its state.
    if (m_parameters->GetOwnedObject(DspParameterBlock::kHeadphoneVirtualizer) == nullptr) {
        void* block = DspAlloc(sizeof(CHeadphoneVirtualizer));
        auto* virtualizer = block != nullptr ? new (block) CHeadphoneVirtualizer(this) : nullptr;
        // The object was built by placement new in DspAlloc memory, so it needs an explicit
        // destructor call and DspFree; a plain delete would not match. The same function serves
        // the failure path and, later, the parameter block as owner.
        const auto destroy = [](void* object) {
            static_cast<CHeadphoneVirtualizer*>(object)->~CHeadphoneVirtualizer();
            DspFree(object);
        };
        // Covers both a failed allocation and a failed Init, which reports failure as 0. A
        // half-made object is destroyed here and is not handed to the block, so the next call
        // starts again from nothing.
        if (virtualizer == nullptr || virtualizer->Init() == 0) {
            if (virtualizer != nullptr)
                destroy(virtualizer);
            m_parameters->PutWord(Word::kHeadphoneVirtualizerOn, 0);
            return E_OUTOFMEMORY;
        }
        virtualizer->Reset();
        m_parameters->SetOwnedObject(DspParameterBlock::kHeadphoneVirtualizer, virtualizer,
                                     destroy);
    }
    // Set last, once the object exists, has been reset and is owned by the block, so the switch is
    // not on without an object behind it.
    m_parameters->PutWord(Word::kHeadphoneVirtualizerOn, 1);
    return 0;
}

HRESULT CWdmDriverContext::EnableHeadphoneCentre(ULONG on) {
    return StoreWord(Word::kHeadphoneCentreOn, on);
}

HRESULT CWdmDriverContext::SetHeadphoneCentreLevel(float level) {
    return StoreFloat(Word::kHeadphoneCentreLevel, level);
}

HRESULT CWdmDriverContext::EnableHeadphoneBass(ULONG on) {
    return StoreWord(Word::kHeadphoneBassOn, on);
}

HRESULT CWdmDriverContext::SetHeadphoneBassLevel(float level) {
    return StoreFloat(Word::kHeadphoneBassLevel, level);
}

HRESULT CWdmDriverContext::EnableSpeakerVirtualizer(ULONG on) {
    if (on == 0) {
        m_parameters->PutWord(Word::kSpeakerVirtualizerOn, 0);
        return 0;
    }
    // Made and reset once; switched off and on again it carries on with its state.
    if (m_parameters->GetOwnedObject(DspParameterBlock::kSpeakerVirtualizer) == nullptr) {
        void* block = DspAlloc(sizeof(CSpeakerVirtualizer));
        // Allocation is the only step checked for failure here; this virtualizer has no Init call
        // as the headphone one does.
        if (block == nullptr) {
            m_parameters->PutWord(Word::kSpeakerVirtualizerOn, 0);
            return E_OUTOFMEMORY;
        }
        auto* virtualizer = new (block) CSpeakerVirtualizer(this);
        virtualizer->Reset();
        m_parameters->SetOwnedObject(
            DspParameterBlock::kSpeakerVirtualizer, virtualizer, [](void* object) {
                static_cast<CSpeakerVirtualizer*>(object)->~CSpeakerVirtualizer();
                DspFree(object);
            });
    }
    m_parameters->PutWord(Word::kSpeakerVirtualizerOn, 1);
    return 0;
}

HRESULT CWdmDriverContext::SetSpeakerSpread(float spread) {
    // The range is 0 to 10 with both ends included; NaN is refused too.
    if (!IsInRange(spread, 0.0f, 10.0f))
        return E_INVALIDARG;
    m_parameters->PutFloat(Word::kSpeakerFrontSpread, spread);
    return 0;
}

HRESULT CWdmDriverContext::EnableSpeakerCentre(ULONG on) {
    return StoreWord(Word::kSpeakerCentreOn, on);
}

HRESULT CWdmDriverContext::SetSpeakerCentreLevel(float level) {
    return StoreFloat(Word::kSpeakerCentreLevel, level);
}

HRESULT CWdmDriverContext::EnableSpeakerBass(ULONG on) {
    return StoreWord(Word::kSpeakerBassOn, on);
}

HRESULT CWdmDriverContext::SetSpeakerBassLevel(float level) {
    return StoreFloat(Word::kSpeakerBassLevel, level);
}

// IExtraOptionsControl.

HRESULT CWdmDriverContext::SetExtraOptionA(ULONG option) {
    return StoreWord(Word::kExtraOption0, option);
}

HRESULT CWdmDriverContext::SetExtraOptionB(ULONG option) {
    return StoreWord(Word::kExtraOption1, option);
}

// ISfxControl.

HRESULT CWdmDriverContext::EnableSfx(ULONG on) {
    if (on == 0) {
        m_parameters->PutWord(Word::kRoomOn, 0);
        return 0;
    }
    auto* room =
        static_cast<CSfxRoom*>(m_parameters->GetOwnedObject(DspParameterBlock::kRoomWrapper));
    // The room object is made at the first switch-on and then reused. The setup below runs on
    // every switch-on, so a mode, room or internal rate changed in the meantime is picked up.
    if (room == nullptr) {
        void* block = DspAlloc(sizeof(CSfxRoom));
        if (block == nullptr)
            return E_OUTOFMEMORY;
        room = new (block) CSfxRoom;
        m_parameters->SetOwnedObject(DspParameterBlock::kRoomWrapper, room, [](void* object) {
            static_cast<CSfxRoom*>(object)->~CSfxRoom();
            DspFree(object);
        });
    }
    room->SetEnable(1);
    const bool speakers = m_parameters->GetWord(Word::kRoomMode) == 0;
    room->SetSpeakerMode(speakers ? 1 : 0);
    const WAVEFORMATEX format = CSfxRoom::EngineFormat(GetInternalRate());
    room->SetFormat(&format);
    // Only the room for the chosen mode is loaded; mode 0 means speakers and 1 headphones. The
    // other room number stays in its word until the mode changes and EnableSfx runs again.
    if (speakers)
        room->SetSpeakerRoom(m_parameters->GetWord(Word::kSpeakerRoom));
    else
        room->SetHeadphoneRoom(m_parameters->GetWord(Word::kHeadphoneRoom));
    // The switch goes on only after the room is fully configured. The counter restarts on every
    // call, even if the room was already on, unlike in PutCountedEnable.
    m_parameters->PutWord(Word::kRoomOn, 1);
    m_parameters->PutWord(Word::kRoomCounter, 0);
    return 0;
}

HRESULT CWdmDriverContext::SetSFXMode(ULONG mode) {
    DspTrace("CWdmDriverContext::SetSFXMode(%d)\n", static_cast<int>(mode));
    // Stores the mode without touching a live room object; EnableSfx reads the word when it sets
    // the room up.
    return PutBoundedWord(Word::kRoomMode, mode, 1);
}

HRESULT CWdmDriverContext::SetSFXSpkRoom(ULONG room) {
    if (room > 3)
        return E_INVALIDARG;
    // The fourth speaker room plays as the third.
    const ULONG stored = room == 3 ? 2 : room;
    DspTrace("CWdmDriverContext::SetSFXSpkRoom(%d)\n", static_cast<int>(stored));
    m_parameters->PutWord(Word::kSpeakerRoom, stored);
    return 0;
}

HRESULT CWdmDriverContext::SetSFXHpRoom(ULONG room) {
    if (room > 2)
        return E_INVALIDARG;
    DspTrace("CWdmDriverContext::SetSFXHpRoom(%d)\n", static_cast<int>(room));
    m_parameters->PutWord(Word::kHeadphoneRoom, room);
    return 0;
}

HRESULT CWdmDriverContext::SetSfxLevel(ULONG index) {
    return PutBoundedWord(Word::kRoomLevel, index, 4);
}

HRESULT CWdmDriverContext::SetSfxRoomSize(ULONG size) {
    return PutBoundedWord(Word::kSpeakerRoomSize, size, 3);
}

HRESULT CWdmDriverContext::SetSfxSpeakerBank(ULONG bank) {
    return PutBoundedWord(Word::kSpeakerPresetBank, bank, 1);
}

HRESULT CWdmDriverContext::SetSfxHeadphoneBank(ULONG bank) {
    return PutBoundedWord(Word::kHeadphonePresetBank, bank, 1);
}

HRESULT CWdmDriverContext::SetSfxGain(float gainDb) {
    // The gain can only lift the level: 0 dB leaves it alone and the upper end, 6.02 dB, is about
    // a factor of two in amplitude.
    if (!IsInRange(gainDb, 0.0f, 6.02f))
        return E_INVALIDARG;
    m_parameters->PutFloat(Word::kRoomGain, gainDb);
    return 0;
}
