// Every effect setting of one engine in one flat record of 32-bit words. The control path writes
// words and then sets change marks; render-graph nodes test their mark at the start of a block,
// take the group and clear their own bit. Marks are changed with atomic read-modify-write
// (release on set, acquire on take), so a mark set while a reader clears its bit is never lost
// and the values written before a mark are seen by the reader that takes it.
#pragma once

#include "platform/kernel/ntdef.h"

// Records the miniport hands over; the block stores their fields word by word.
// The matrix decoder: image shift 0 to 14, centre spread 0 to 7. Bit 31 of the last three
// words is the caller's mode-3 flag and never stored.
struct Mx2xParam {
    ULONG enable, mode, imageShift, centreSpread, wrap;
};
static_assert(sizeof(Mx2xParam) == 20);
// The filter-bank decoder.
struct NexaParam {
    ULONG enable, mode;
    float gain;
    ULONG step;
};
static_assert(sizeof(NexaParam) == 16);

class DspParameterBlock {
public:
    static constexpr ULONG kWordCount = 405;
    static constexpr ULONG kAllConsumers = 0xFFFFFFFF;

    // Consumer bits of the groups that carry one bit per reader.
    enum ConsumerBit : ULONG {
        kConsumerEngine = 1,
        kConsumerStereoUpmix = 2,
        kConsumerMultichannelUpmix = 4,
        kConsumerRenderMixer = 8,
    };

    // Word numbers (the numbering is shared with every stage that reads the block).
    enum Word : ULONG {
        kReverbReturnFront = 0,
        kReverbReturnRear = 1,
        kReverbReturnChanged = 2,
        kHeadphoneVirtualizerOn = 8,
        kSpeakerVirtualizerOn = 9,
        kHeadphoneCentreOn = 10,
        kHeadphoneBassOn = 11,
        kSpeakerCentreOn = 12,
        kSpeakerBassOn = 13,
        kSpeakerFrontSpread = 14,
        kHeadphoneCentreLevel = 15,
        kHeadphoneBassLevel = 16,
        kSpeakerCentreLevel = 17,
        kSpeakerBassLevel = 18,
        kExtraOption0 = 19,
        kExtraOption1 = 20,
        kRolloffScale = 21,
        kFocusOn = 22,
        kFocusSymmetric = 23,
        kFocusLevel = 24,
        kFocusWidth = 25,
        kFocusAzimuth = 26,
        kRoomOn = 27,
        kSpeakerRoom = 28,
        kHeadphoneRoom = 29,
        kRoomMode = 30,
        kSpeakerPresetBank = 31,
        kHeadphonePresetBank = 32,
        kRoomLevel = 33,
        kSpeakerRoomSize = 34,
        kRoomCounter = 35,
        kRoomGain = 36,
        kVoiceClarityOn = 40,
        kVoiceClarityLevel = 41,
        kVoiceClaritySecondLevel = 42,
        kVirtualBassOn = 43,
        kVirtualBassEngine = 44,
        kVirtualBassLevel = 45,
        kVirtualBassFrequency = 46,
        kAdaptiveVolumeOn = 47,
        kAdaptiveVolumeCurve = 48,
        kAdaptiveVolumeLevel = 49,
        kClarivexOn = 50,
        kClarivexLevel = 51,
        kVirtualBassCounter = 52,
        kAdaptiveVolumeCounter = 53,
        kSpeakerCode = 56,
        kBassManagement = 57,
        kBassFullRange = 58,
        kBassLargeKeep = 59,
        kSpeakerCompensation = 60,
        kSpeakerSize0 = 61,
        kBassCornerFrequency = 69,
        kBassMark = 70,
        kBassGain = 71,
        kSpeakerX0 = 72,
        kSpeakerZ0 = 80,
        kCentreDelay = 88,
        kSideDelay = 89,
        kBackDelay = 90,
        kMx2xMark = 91,
        kNexaMark = 92,
        kEnvironmentMark = 93,
        kNexaOption = 94,
        kMx2xOn = 95,
        kMx2xMode = 96,
        kEnvironmentOn = 100,
        kEnvironmentBalance = 101,
        kEnvironmentCentre = 102,
        kNexaOn = 103,
        kNexaStep = 106,
        kOutputBoost = 107,
        kWideSurround = 108,
        kVantorHeadphoneOn = 109,
        kVantorHeadphoneV2On = 110,
        kVantorHeadphoneRoom = 111,
        kSpeakerConvolverOn = 112,
        kSpeakerConvolverRoom = 113,
        kOutputSampleFormat = 114,
        kEqOn = 115,
        kEqGains = 116,
        kEqApplied = 196,
        kLevelMetersOn = 276,
        kLevelMeters = 277,
        kEqMark = 287,
        k3DPanMode = 288,
        k3DOn = 289,
        kZeroDbDistance = 290,
        kSpeakerAzimuth0 = 291,
        kSpeakerElevation0 = 299,
        kSpeakerDistance0 = 307,
        kSpeakerGain0 = 315,
        kSpeakerGainDb0 = 323,
        k3DMark = 331,
        kKaraokeMark = 332,
        kKaraokeOn = 333,
        kKeyShiftOn = 334,
        kVocalFadingOn = 335,
        kWord336 = 336,
        kKeyShift = 337,
        kVocalFadingLevel = 338,
        kMicEchoLevel = 339,
        kOutputGain = 340,
        kSmartVolumeOption = 341,
        kSmartVolumeLevel = 342,
        kEnhancementState0 = 343,
        kPeakMeters = 353,
        kChannelLevelMark = 357,
        kUpmixMode = 358,
        kBassBypass = 359,
        kDither = 360,
        kLfeMute = 361,
        kHighRatePath = 362,
        kChannelLevel0 = 363,
        kOutputRateCode = 371,
        kMainBusLength = 372,
        kIdentityArea = 373,
    };

    // Item bits of the bass-management mark (word 70).
    enum BassItem : ULONG {
        kBassItemMode = 1,
        kBassItemCorner = 2,
        kBassItemGain = 4,
        kBassItemSizes = 8,
        kBassItemPositions = 16,
        kBassItemCompensation = 32,
        kBassItemDelays = 64,
    };

    // Effect objects that live in the block and go with it.
    enum OwnedObject : ULONG {
        kHeadphoneVirtualizer = 0,
        kSpeakerVirtualizer = 1,
        kRoomWrapper = 2,
        kOwnedCount = 3
    };
    using ObjectDestroyer = void (*)(void* object);

    DspParameterBlock();
    ~DspParameterBlock();
    DspParameterBlock(const DspParameterBlock&) = delete;
    DspParameterBlock& operator=(const DspParameterBlock&) = delete;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    // Whole-word access.
    ULONG GetWord(ULONG index) const;
    LONG GetLong(ULONG index) const { return static_cast<LONG>(GetWord(index)); }
    float GetFloat(ULONG index) const;
    void PutWord(ULONG index, ULONG value);
    void PutLong(ULONG index, LONG value) { PutWord(index, static_cast<ULONG>(value)); }
    void PutFloat(ULONG index, float value);
    const ULONG* WordAddress(ULONG index) const { return &m_words[index]; }

    // Marks: set bits (after the values), clear bits, test.
    void SetMark(ULONG markWord, ULONG bits);
    void ClearMark(ULONG markWord, ULONG bits);
    ULONG TestMark(ULONG markWord, ULONG bits) const;

    // Groups with consumer bits.
    ULONG IsEnvironmentChanged(ULONG bit) const { return TestMark(kEnvironmentMark, bit); }
    ULONG TakeEnvironment(ULONG* out, ULONG bit);
    ULONG PutEnvironment(const ULONG* record);
    ULONG IsMx2xChanged(ULONG bit) const { return TestMark(kMx2xMark, bit); }
    ULONG TakeMx2x(ULONG* out, ULONG bit);
    // Stores the five words without bit 31, marks them, then flags the caller's record: mode 3
    // sets bit 31 of its words 2 to 4, mode 2 clears it.
    ULONG PutMx2x(ULONG* record);
    ULONG IsNexaChanged(ULONG bit) const { return TestMark(kNexaMark, bit); }
    ULONG TakeNexa(ULONG* out, ULONG bit);
    ULONG PutNexa(const ULONG* record);
    void Put3DEnable(ULONG on);
    ULONG Take3DEnable(ULONG bit);
    // out = the eight channel levels; 1 when the group's mark has bit (clearing it).
    ULONG TakeChannelLevels(const LONG** out, ULONG bit);

    // Bass group (item bits of word 70).
    void TakeBassManagement(ULONG* mode, ULONG* fullRange, ULONG* largeKeep);
    ULONG TakeBassCornerFrequency();
    float TakeBassGain();
    const ULONG* TakeSpeakerSizes();
    void TakeSpeakerLocations(const float** x, const float** z);
    ULONG TakeSpeakerCompensation();
    void TakeSpeakerDelays(ULONG* centre, ULONG* side, ULONG* back);

    // Plain puts: the word is stored only when it differs; 1.
    ULONG PutVantorHeadphoneEnable(ULONG on) { return PutIfChanged(kVantorHeadphoneOn, on); }
    ULONG PutVantorHeadphoneV2Enable(ULONG on) { return PutIfChanged(kVantorHeadphoneV2On, on); }
    ULONG PutSpeakerConvolverEnable(ULONG on) { return PutIfChanged(kSpeakerConvolverOn, on); }
    ULONG PutVantorHeadphoneRoom(ULONG room) { return PutIfChanged(kVantorHeadphoneRoom, room); }
    ULONG PutSpeakerConvolverRoom(ULONG room) { return PutIfChanged(kSpeakerConvolverRoom, room); }
    void PutLevelMeters(const LONG* values);

    // State tests on the effective speaker code (word 56).
    ULONG IsVantorHeadphoneActive() const;
    ULONG IsVantorHeadphoneV2Active() const;
    ULONG IsSpeakerConvolverActive() const;
    ULONG IsVirtualizerActive() const;
    ULONG IsMx2xActive() const { return IsDecoderActive(kMx2xOn); }
    ULONG IsNexaActive() const { return IsDecoderActive(kNexaOn); }
    ULONG IsUpmixToOutputActive() const;
    ULONG IsUpmixToStereoActive() const;

    // Effect objects held by the block (published for the render tick; deleted with the block).
    void SetOwnedObject(OwnedObject slot, void* object, ObjectDestroyer destroy);
    void* GetOwnedObject(OwnedObject slot) const;

    // The 128-byte identity area (words 373 to 404).
    const UCHAR* IdentityArea() const {
        return reinterpret_cast<const UCHAR*>(&m_words[kIdentityArea]);
    }

private:
    ULONG PutIfChanged(ULONG index, ULONG value);
    ULONG IsDecoderActive(ULONG enableWord) const;
    ULONG Code() const { return GetWord(kSpeakerCode); }

    ULONG m_words[kWordCount];
    void* m_objects[kOwnedCount] = {nullptr, nullptr, nullptr};
    ObjectDestroyer m_destroyers[kOwnedCount] = {nullptr, nullptr, nullptr};
};
