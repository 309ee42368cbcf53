/*
 * Keeps the engine's settings in one array of 32-bit words that writers and consumers share
 * without a lock. The group writers that announce a change store their words first and then set
 * every consumer's bit in the group's mark word; a Take method clears its consumer's bit first and
 * then reads the words. The Is methods derive from the speaker code and the switches which
 * processing is active. The block also holds objects for others in slots and destroys them with
 * itself.
 */
#include "driver/engine/core/parameter_block.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "driver/engine/core/dsp_alloc.h"

namespace {

constexpr ULONG kBit31 = 0x80000000u;
// Signed 16.16 decibels: -96 x 65536 = -6291456.
constexpr LONG kMinus96Db = -96 * 65536;

// Version texts of the identity area.
constexpr char kIdentityText[] =
    "Tolvan effects engine\0"
    "TOLVANMZ4 render engine 1.0.0";

// Gives atomic access to a word of the plain array, so the array can still be cleared and filled
// with memset and memcpy while no one else sees the block.
std::atomic_ref<ULONG> AtomicWord(ULONG& word) {
    return std::atomic_ref<ULONG>(word);
}

}  // namespace

DspParameterBlock::DspParameterBlock() {
    // Words not set below start at 0, so a new setting needs a line here only when its default is
    // something else.
    std::memset(m_words, 0, sizeof(m_words));
    PutFloat(kRolloffScale, 1.0f);
    PutLong(kFocusLevel, 2000);
    PutLong(kFocusWidth, 60);
    PutWord(kHeadphoneRoom, 1);
    PutWord(kRoomLevel, 3);
    PutWord(kSpeakerRoomSize, 3);
    PutWord(kVoiceClarityLevel, 5);
    PutWord(kVirtualBassLevel, 5);
    PutWord(kAdaptiveVolumeLevel, 100);
    PutWord(kSpeakerCode, 4);
    PutWord(kSpeakerSize0, 1);
    PutWord(kSpeakerSize0 + 1, 1);
    PutWord(kBassCornerFrequency, 100);
    PutWord(kNexaOption, 1);
    // In the word order of a PutMx2x record: word 1, here 2, is the mode that PutMx2x tests.
    const ULONG mx2x[5] = {0, 2, 7, 3, 0};
    for (ULONG i = 0; i < 5; ++i)
        PutWord(kMx2xOn + i, mx2x[i]);
    PutWord(kEnvironmentOn, 1);
    PutWord(kEnvironmentBalance, 7);
    PutWord(kEnvironmentCentre, 3);
    PutWord(kNexaOn + 1, 1);
    PutFloat(kNexaOn + 2, 0.5f);
    PutWord(kVantorHeadphoneRoom, 1);
    PutWord(kSpeakerConvolverRoom, 4);
    for (ULONG i = 0; i < 10; ++i)
        PutLong(kLevelMeters + i, kMinus96Db);
    PutWord(k3DPanMode, 1);
    PutFloat(kZeroDbDistance, 1.0f);
    const float azimuth[8] = {-45, 45, -135, 135, 0, -165, 165, 90};
    for (ULONG i = 0; i < 8; ++i) {
        PutFloat(kSpeakerAzimuth0 + i, azimuth[i]);
        PutFloat(kSpeakerDistance0 + i, 1.0f);
        // Distance and zero-dB distance are both 1: each speaker starts at 0 dB (its decibel
        // word's 0), not silent.
        PutFloat(kSpeakerGain0 + i, 1.0f);
    }
    PutWord(kKaraokeOn, 1);
    PutWord(kWord336, 1);
    PutLong(kKeyShift, 2);
    PutWord(kMicEchoLevel, 32767);
    PutWord(kOutputGain, 32768);
    for (ULONG i = 0; i < 10; ++i)
        PutFloat(kEnhancementState0 + i, 1.0f);
    // The text holds a zero byte between its two strings; sizeof copies both and the final
    // terminator, where a string copy would stop after the first.
    std::memcpy(&m_words[kIdentityArea], kIdentityText, sizeof(kIdentityText));

    // Every consumer starts with every group to read.
    PutWord(kMx2xMark, kAllConsumers);
    PutWord(kNexaMark, kAllConsumers);
    PutWord(kEnvironmentMark, kAllConsumers);
    PutWord(k3DMark, kAllConsumers);
    PutWord(kChannelLevelMark, kAllConsumers);
    PutWord(kBassMark, 111);
    PutWord(kKaraokeMark, 31);
    PutWord(kReverbReturnChanged, 0);
}

// Slots are emptied in ascending order. An object registered without a destroyer is only
// forgotten, so its owner has to free it.
DspParameterBlock::~DspParameterBlock() {
    for (ULONG slot = 0; slot < kOwnedCount; ++slot) {
        if (m_objects[slot] != nullptr && m_destroyers[slot] != nullptr)
            m_destroyers[slot](m_objects[slot]);
        m_objects[slot] = nullptr;
    }
}

void* DspParameterBlock::operator new(size_t size) noexcept {
    return DspAlloc(size, kDspPoolTag);
}

void DspParameterBlock::operator delete(void* block) noexcept {
    DspFree(block);
}

// Relaxed, so a word read alone is never torn but says nothing about other words; the order
// between a group's words and its mark comes from SetMark, ClearMark and TestMark.
ULONG DspParameterBlock::GetWord(ULONG index) const {
    return AtomicWord(const_cast<ULONG&>(m_words[index])).load(std::memory_order_relaxed);
}

float DspParameterBlock::GetFloat(ULONG index) const {
    return std::bit_cast<float>(GetWord(index));
}

void DspParameterBlock::PutWord(ULONG index, ULONG value) {
    AtomicWord(m_words[index]).store(value, std::memory_order_relaxed);
}

void DspParameterBlock::PutFloat(ULONG index, float value) {
    PutWord(index, std::bit_cast<ULONG>(value));
}

// An atomic OR keeps the bits already pending for other consumers. Its release order makes the
// words stored before it visible to a consumer that sees the bit through TestMark or ClearMark.
void DspParameterBlock::SetMark(ULONG markWord, ULONG bits) {
    AtomicWord(m_words[markWord]).fetch_or(bits, std::memory_order_release);
}

// An atomic AND, so a bit that a writer sets for another consumer at the same moment is not lost.
// The acquire half keeps the caller's reads of the group after the clear.
void DspParameterBlock::ClearMark(ULONG markWord, ULONG bits) {
    AtomicWord(m_words[markWord]).fetch_and(~bits, std::memory_order_acq_rel);
}

ULONG DspParameterBlock::TestMark(ULONG markWord, ULONG bits) const {
    return (AtomicWord(const_cast<ULONG&>(m_words[markWord])).load(std::memory_order_acquire) &
            bits) != 0
               ? 1
               : 0;
}

ULONG DspParameterBlock::TakeEnvironment(ULONG* out, ULONG bit) {
    if (out == nullptr)
        return 0;
    // The clear must come before the reads. If a writer changes the group during the copy, the
    // record may mix old and new words, but the writer's SetMark then leaves the bit set and the
    // consumer takes the group again; clearing afterwards could wipe that mark and leave the
    // mixture in use.
    ClearMark(kEnvironmentMark, bit);
    for (ULONG i = 0; i < 3; ++i)
        out[i] = GetWord(kEnvironmentOn + i);
    return 1;
}

ULONG DspParameterBlock::PutEnvironment(const ULONG* record) {
    if (record == nullptr)
        return 0;
    for (ULONG i = 0; i < 3; ++i)
        PutWord(kEnvironmentOn + i, record[i]);
    // Set last: a mark raised before the words were stored could be taken and cleared with the old
    // values, and the new ones would go unnoticed.
    SetMark(kEnvironmentMark, kAllConsumers);
    return 1;
}

ULONG DspParameterBlock::TakeMx2x(ULONG* out, ULONG bit) {
    if (out == nullptr)
        return 0;
    ClearMark(kMx2xMark, bit);
    for (ULONG i = 0; i < 5; ++i)
        out[i] = GetWord(kMx2xOn + i);
    return 1;
}

ULONG DspParameterBlock::PutMx2x(ULONG* record) {
    if (record == nullptr)
        return 0;
    // Bit 31 is stripped from the stored words, so a record flagged by an earlier call can be
    // passed in again. With mode 3 and word 2 equal to 5, the block stores 5 and the caller's word
    // becomes 0x80000005; a later call with that record stores 5 again.
    for (ULONG i = 0; i < 5; ++i)
        PutWord(kMx2xOn + i, record[i] & ~kBit31);
    SetMark(kMx2xMark, kAllConsumers);
    // The caller keeps its record; a mode-3 record is flagged in its image, shift and spread.
    if (record[1] == 3) {
        for (ULONG i = 2; i < 5; ++i)
            record[i] |= kBit31;
    } else if (record[1] == 2) {
        for (ULONG i = 2; i < 5; ++i)
            record[i] &= ~kBit31;
    }
    return 1;
}

ULONG DspParameterBlock::TakeNexa(ULONG* out, ULONG bit) {
    if (out == nullptr)
        return 0;
    ClearMark(kNexaMark, bit);
    for (ULONG i = 0; i < 4; ++i)
        out[i] = GetWord(kNexaOn + i);
    return 1;
}

ULONG DspParameterBlock::PutNexa(const ULONG* record) {
    if (record == nullptr)
        return 0;
    for (ULONG i = 0; i < 3; ++i)
        PutWord(kNexaOn + i, record[i]);
    PutWord(kNexaStep, record[3]);
    SetMark(kNexaMark, kAllConsumers);
    return 1;
}

void DspParameterBlock::Put3DEnable(ULONG on) {
    PutWord(k3DOn, on);
    SetMark(k3DMark, kAllConsumers);
}

ULONG DspParameterBlock::Take3DEnable(ULONG bit) {
    // With no consumer's bit pending, the plain read spares the interlocked clear. The switch is
    // returned either way, so the result does not tell whether it changed.
    if (GetWord(k3DMark) != 0)
        ClearMark(k3DMark, bit);
    return GetWord(k3DOn);
}

// Hands out a pointer into the block, not a copy: later writes show through it, and it is valid
// only while the block lives. The pointer is set even when the result is 0, which means only that
// nothing is pending for this consumer.
ULONG DspParameterBlock::TakeChannelLevels(const LONG** out, ULONG bit) {
    if (out != nullptr)
        *out = reinterpret_cast<const LONG*>(&m_words[kChannelLevel0]);
    if (TestMark(kChannelLevelMark, bit) == 0)
        return 0;
    ClearMark(kChannelLevelMark, bit);
    return 1;
}

// The bass group has one bit per item instead of one per consumer, so each Take here clears only
// its own item and leaves the others pending. An item therefore suits a single consumer: a second
// one would find the bit already cleared.
void DspParameterBlock::TakeBassManagement(ULONG* mode, ULONG* fullRange, ULONG* largeKeep) {
    ClearMark(kBassMark, kBassItemMode);
    if (mode != nullptr)
        *mode = GetWord(kBassManagement);
    if (fullRange != nullptr)
        *fullRange = GetWord(kBassFullRange);
    if (largeKeep != nullptr)
        *largeKeep = GetWord(kBassLargeKeep);
}

ULONG DspParameterBlock::TakeBassCornerFrequency() {
    ClearMark(kBassMark, kBassItemCorner);
    return GetWord(kBassCornerFrequency);
}

float DspParameterBlock::TakeBassGain() {
    ClearMark(kBassMark, kBassItemGain);
    return GetFloat(kBassGain);
}

// The returned words are the live ones, as with TakeChannelLevels.
const ULONG* DspParameterBlock::TakeSpeakerSizes() {
    ClearMark(kBassMark, kBassItemSizes);
    return &m_words[kSpeakerSize0];
}

void DspParameterBlock::TakeSpeakerLocations(const float** x, const float** z) {
    ClearMark(kBassMark, kBassItemPositions);
    if (x != nullptr)
        *x = reinterpret_cast<const float*>(&m_words[kSpeakerX0]);
    if (z != nullptr)
        *z = reinterpret_cast<const float*>(&m_words[kSpeakerZ0]);
}

ULONG DspParameterBlock::TakeSpeakerCompensation() {
    ClearMark(kBassMark, kBassItemCompensation);
    return GetWord(kSpeakerCompensation);
}

void DspParameterBlock::TakeSpeakerDelays(ULONG* centre, ULONG* side, ULONG* back) {
    // The item counts as taken even when the caller passes null for some of the delays.
    ClearMark(kBassMark, kBassItemDelays);
    if (centre != nullptr)
        *centre = GetWord(kCentreDelay);
    if (side != nullptr)
        *side = GetWord(kSideDelay);
    if (back != nullptr)
        *back = GetWord(kBackDelay);
}

// Sets no mark, so a reader of the meters has to poll them.
void DspParameterBlock::PutLevelMeters(const LONG* values) {
    if (values == nullptr)
        return;
    for (ULONG i = 0; i < 10; ++i)
        PutLong(kLevelMeters + i, values[i]);
}

// Returns 1 whether or not the word changed and sets no mark; a caller whose consumers must notice
// the change has to call SetMark as well.
ULONG DspParameterBlock::PutIfChanged(ULONG index, ULONG value) {
    if (GetWord(index) != value)
        PutWord(index, value);
    return 1;
}

ULONG DspParameterBlock::IsVantorHeadphoneActive() const {
    return Code() == 1 && GetWord(kVantorHeadphoneOn) != 0 ? 1 : 0;
}

ULONG DspParameterBlock::IsVantorHeadphoneV2Active() const {
    return Code() == 1 && GetWord(kVantorHeadphoneV2On) != 0 ? 1 : 0;
}

ULONG DspParameterBlock::IsSpeakerConvolverActive() const {
    const ULONG code = Code();
    return (code == 4 || code == 20) && GetWord(kSpeakerConvolverOn) != 0 ? 1 : 0;
}

// Code 1 is decided by the headphone switches, codes 4 and 20 by the speaker ones, and the room
// switch counts for all three. With only kRoomOn set, code 20 gives 1 but code 6 gives 0, because
// other codes leave before the room is looked at.
ULONG DspParameterBlock::IsVirtualizerActive() const {
    const ULONG code = Code();
    if (code == 1 && (GetWord(kVantorHeadphoneOn) != 0 || GetWord(kVantorHeadphoneV2On) != 0))
        return 1;
    if ((code == 4 || code == 20) && GetWord(kSpeakerConvolverOn) != 0)
        return 1;
    if (code != 1 && code != 4 && code != 20)
        return 0;
    const ULONG virtualizer =
        code == 1 ? GetWord(kHeadphoneVirtualizerOn) : GetWord(kSpeakerVirtualizerOn);
    if (virtualizer != 0)
        return 1;
    return GetWord(kRoomOn) != 0 ? 1 : 0;
}

// enableWord is the index of the decoder's switch, not its value. Under codes 1 and 4 the switch
// is not enough: one of that code's virtualizing stages or the room must be on too.
ULONG DspParameterBlock::IsDecoderActive(ULONG enableWord) const {
    if (GetWord(enableWord) == 0)
        return 0;
    const ULONG code = Code();
    if (code == 1) {
        return GetWord(kVantorHeadphoneOn) != 0 || GetWord(kVantorHeadphoneV2On) != 0 ||
                       GetWord(kHeadphoneVirtualizerOn) != 0 || GetWord(kRoomOn) != 0
                   ? 1
                   : 0;
    }
    if (code == 4) {
        return GetWord(kSpeakerConvolverOn) != 0 || GetWord(kSpeakerVirtualizerOn) != 0 ||
                       GetWord(kRoomOn) != 0
                   ? 1
                   : 0;
    }
    // For the other codes, 20 among them, the decoder's own switch decides alone.
    return 1;
}

// Counterpart of IsUpmixToStereoActive. In upmix mode 1, codes 1 and 4 make exactly one of the two
// true, depending on kVantorHeadphoneOn or kSpeakerConvolverOn; codes 3, 5 and 6 always choose
// this one, and any other code neither.
ULONG DspParameterBlock::IsUpmixToOutputActive() const {
    if (GetWord(kUpmixMode) != 1)
        return 0;
    const ULONG code = Code();
    if (code == 3 || code == 5 || code == 6)
        return 1;
    if (code == 4 && GetWord(kSpeakerConvolverOn) != 0)
        return 1;
    if (code == 1 && GetWord(kVantorHeadphoneOn) != 0)
        return 1;
    return 0;
}

ULONG DspParameterBlock::IsUpmixToStereoActive() const {
    if (GetWord(kUpmixMode) != 1)
        return 0;
    const ULONG code = Code();
    if (code == 4 && GetWord(kSpeakerConvolverOn) == 0)
        return 1;
    // kVantorHeadphoneV2On is not consulted: with it on and kVantorHeadphoneOn off, code 1 still
    // upmixes to stereo.
    if (code == 1 && GetWord(kVantorHeadphoneOn) == 0)
        return 1;
    return 0;
}

// An object already in the slot is replaced without being destroyed, so the caller must deal with
// it first. The release store pairs with the acquire in GetOwnedObject: a reader that gets the
// pointer also sees the object as it was built before this call.
void DspParameterBlock::SetOwnedObject(OwnedObject slot, void* object, ObjectDestroyer destroy) {
    m_destroyers[slot] = destroy;
    std::atomic_ref<void*>(m_objects[slot]).store(object, std::memory_order_release);
}

void* DspParameterBlock::GetOwnedObject(OwnedObject slot) const {
    return std::atomic_ref<void*>(const_cast<void*&>(m_objects[slot]))
        .load(std::memory_order_acquire);
}
