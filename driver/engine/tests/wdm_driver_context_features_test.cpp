/*
 * Checks the engine's optional feature interfaces from the outside: where their operations sit,
 * how they are reached through QueryInterface, and what each call leaves behind. Most tests follow
 * one path: a call on the engine, then a look at the parameter block, where settings land as
 * 32-bit words and mark words collect bits for changes still to be picked up. That block is the
 * state shared by the steps of a test, so marks are cleared before a call whose exact bits are
 * compared. The global reverb tests differ, because they read the environment back from the engine
 * or from the reverb object of an open graph.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/tests/slot_order.h"
#include "platform/kernel/debug.h"

namespace {

using W = DspParameterBlock::Word;

// Callers reach these operations by position, so inserting, removing or reordering a method breaks
// a caller built against the old order. The first operation of an interface sits at 3 because the
// three IUnknown methods take slots 0 to 2. A new operation therefore belongs at the end of its
// interface, with a new row here.
TEST(FeatureInterfaceTables, OperationsKeepTheirPositions) {
    struct Case {
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;
    };
    const Case cases[] = {
        {SlotOf(&IStreamOptionsControl::SetStreamOptionA), 3},
        {SlotOf(&IStreamOptionsControl::SetStreamOptionC), 5},
        {SlotOf(&IGlobalReverbControl::SetGlobalReverb), 3},
        {SlotOf(&IGlobalReverbControl::SetReverbMix), 4},
        {SlotOf(&IVoiceOptionsControl::SetVoiceOption), 3},
        {SlotOf(&ITovu3DControl::Enable3D), 3},
        {SlotOf(&ITovu3DControl::SetSpeakerPosition), 4},
        {SlotOf(&ITovu3DControl::SetZeroDbDistance), 5},
        {SlotOf(&ITovu3DControl::GetSpeakerGain), 6},
        {SlotOf(&IEqControl::EnableEq), 3},
        {SlotOf(&IEqControl::SetBandGain), 4},
        {SlotOf(&IEqControl::SetChannelBandGain), 5},
        {SlotOf(&IKaraokeControl::EnableKaraoke), 3},
        {SlotOf(&IKaraokeControl::EnablePitchShift), 4},
        {SlotOf(&IKaraokeControl::SetPitchShiftLevel), 5},
        {SlotOf(&IKaraokeControl::EnableVocalFading), 6},
        {SlotOf(&IKaraokeControl::SetVocalFadingLevel), 7},
        {SlotOf(&IMx2xControl::SetMx2xParams), 3},
        {SlotOf(&IMx2xControl::GetMx2xParams), 4},
        {SlotOf(&IVantorHeadphoneControl::EnableVantorHeadphone), 3},
        {SlotOf(&IVantorHeadphoneControl::SetVantorHeadphoneRoom), 4},
        {SlotOf(&IVantorHeadphoneV2Control::EnableVantorHeadphoneV2), 3},
        {SlotOf(&ISpeakerRoomConvolverControl::EnableSpeakerRoomConvolver), 3},
        {SlotOf(&ISpeakerRoomConvolverControl::SetSpeakerConvolverRoom), 4},
        {SlotOf(&INexaControl::SetNexaParams), 3},
        {SlotOf(&INexaControl::SetNexaOption), 4},
        {SlotOf(&IBassManagementControl::SetBassManagement), 3},
        {SlotOf(&IBassManagementControl::SetBassCornerFrequency), 4},
        {SlotOf(&IBassManagementControl::SetBassGain), 5},
        {SlotOf(&IBassManagementControl::SetSpeakerSize), 6},
        {SlotOf(&IBassManagementControl::SetSpeakerCompensation), 7},
        {SlotOf(&IBassManagementControl::SetSpeakerLocation), 8},
        {SlotOf(&IBassManagementControl::SetSpeakerDelays), 9},
        {SlotOf(&ISmartVolumeControl::SetSmartVolume), 3},
        {SlotOf(&ISmartVolumeControl::SetSmartVolumeOption), 4},
        {SlotOf(&IGxControl::SetRolloffScale), 3},
        {SlotOf(&IGxControl::EnableFocus), 4},
        {SlotOf(&IGxControl::SetFocusSymmetric), 5},
        {SlotOf(&IGxControl::SetFocusWidth), 6},
        {SlotOf(&IGxControl::SetFocusLevel), 7},
        {SlotOf(&IGxControl::SetFocusAzimuth), 8},
        {SlotOf(&IEffectParamControl::SetVoiceClarityEnable), 3},
        {SlotOf(&IEffectParamControl::SetVoiceClarityLevel), 4},
        {SlotOf(&IEffectParamControl::SetVoiceClaritySecondLevel), 5},
        {SlotOf(&IEffectParamControl::SetVirtualBassEnable), 6},
        {SlotOf(&IEffectParamControl::SetVirtualBassEngine), 7},
        {SlotOf(&IEffectParamControl::SetVirtualBassLevel), 8},
        {SlotOf(&IEffectParamControl::SetVirtualBassFrequency), 9},
        {SlotOf(&IEffectParamControl::SetClarivexEnable), 10},
        {SlotOf(&IEffectParamControl::SetClarivexLevel), 11},
        {SlotOf(&IEffectParamControl::SetAdaptiveVolumeEnable), 12},
        {SlotOf(&IEffectParamControl::SetAdaptiveVolumeLevel), 13},
        {SlotOf(&IEffectParamControl::SetAdaptiveVolumeCurve), 14},
        {SlotOf(&IHeadphoneVirtualizerControl::EnableHeadphoneVirtualizer), 3},
        {SlotOf(&IHeadphoneVirtualizerControl::EnableHeadphoneCentre), 4},
        {SlotOf(&IHeadphoneVirtualizerControl::SetHeadphoneCentreLevel), 5},
        {SlotOf(&IHeadphoneVirtualizerControl::EnableHeadphoneBass), 6},
        {SlotOf(&IHeadphoneVirtualizerControl::SetHeadphoneBassLevel), 7},
        {SlotOf(&ISpeakerVirtualizerControl::EnableSpeakerVirtualizer), 3},
        {SlotOf(&ISpeakerVirtualizerControl::SetSpeakerSpread), 4},
        {SlotOf(&ISpeakerVirtualizerControl::EnableSpeakerCentre), 5},
        {SlotOf(&ISpeakerVirtualizerControl::SetSpeakerCentreLevel), 6},
        {SlotOf(&ISpeakerVirtualizerControl::EnableSpeakerBass), 7},
        {SlotOf(&ISpeakerVirtualizerControl::SetSpeakerBassLevel), 8},
        {SlotOf(&IExtraOptionsControl::SetExtraOptionA), 3},
        {SlotOf(&IExtraOptionsControl::SetExtraOptionB), 4},
        {SlotOf(&ISfxControl::EnableSfx), 3},
        {SlotOf(&ISfxControl::SetSFXMode), 4},
        {SlotOf(&ISfxControl::SetSFXSpkRoom), 5},
        {SlotOf(&ISfxControl::SetSFXHpRoom), 6},
        {SlotOf(&ISfxControl::SetSfxLevel), 7},
        {SlotOf(&ISfxControl::SetSfxRoomSize), 8},
        {SlotOf(&ISfxControl::SetSfxSpeakerBank), 9},
        {SlotOf(&ISfxControl::SetSfxHeadphoneBank), 10},
        {SlotOf(&ISfxControl::SetSfxGain), 11},
    };
    // The slot expressions carry no text of their own, so the row index is what points to the
    // entry that moved.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].slot, cases[i].expected) << "row " << i;
}

// Googletest builds a new fixture object for each test, so words and marks set in one test are not
// carried into the next through it. Within a test nothing is reset unless the test does so itself.
class FeatureInterfaces : public EngineFixture {
protected:
    // Gives a writable reference to the engine's own block, not a copy. Tests use it both to read
    // results and to plant starting values that the next engine call will see.
    DspParameterBlock& Block() const { return *Impl()->GetParameterBlock(); }
    // Copies all words of the block, so that comparing two copies also reveals a write to a word
    // the test did not think of.
    std::vector<ULONG> Words() const {
        std::vector<ULONG> words(DspParameterBlock::kWordCount);
        for (ULONG i = 0; i < DspParameterBlock::kWordCount; ++i)
            words[i] = Block().GetWord(i);
        return words;
    }
    // Clears the pending bits for all consumers in the seven mark words, so a later read shows
    // just the bits set after this point.
    void ClearMarks() {
        for (ULONG mark : {W::kBassMark, W::kKaraokeMark, W::kEqMark, W::k3DMark,
                           W::kChannelLevelMark, W::kMx2xMark, W::kNexaMark})
            Block().ClearMark(mark, DspParameterBlock::kAllConsumers);
    }
    // Gives the bit pattern under which a float is kept in a word, for example 0x3F000000 for
    // 0.5f. A cast would convert the number instead (0.5f to 0), and copying the bytes avoids
    // reading a float through a pointer of another type.
    static ULONG Bits(float value) {
        ULONG word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    }
};

// Every identifier of the table answers the interface at its own position, counted once.
TEST_F(FeatureInterfaces, QueryInterfaceAnswersEveryIdentifier) {
    CWdmDriverContext* e = Impl();
    struct Case {
        const GUID& iid;
        PVOID expected;
    };
    // The engine inherits from many interfaces, and each base has its own address inside the
    // object. The casts work out that address, so an answer with the right object but the wrong
    // base fails. Both stream options identifiers expect the same pointer.
    const Case cases[] = {
        {IID_IWdmDriverContext, static_cast<IWdmDriverContext*>(e)},
        {IID_IStreamOptionsControl, static_cast<IStreamOptionsControl*>(e)},
        {IID_IStreamOptionsControl2, static_cast<IStreamOptionsControl*>(e)},
        {IID_IGlobalReverbControl, static_cast<IGlobalReverbControl*>(e)},
        {IID_IVoiceOptionsControl, static_cast<IVoiceOptionsControl*>(e)},
        {IID_ITovu3DControl, static_cast<ITovu3DControl*>(e)},
        {IID_IEqControl, static_cast<IEqControl*>(e)},
        {IID_IKaraokeControl, static_cast<IKaraokeControl*>(e)},
        {IID_IMx2xControl, static_cast<IMx2xControl*>(e)},
        {IID_IVantorHeadphoneControl, static_cast<IVantorHeadphoneControl*>(e)},
        {IID_IVantorHeadphoneV2Control, static_cast<IVantorHeadphoneV2Control*>(e)},
        {IID_ISpeakerRoomConvolverControl, static_cast<ISpeakerRoomConvolverControl*>(e)},
        {IID_INexaControl, static_cast<INexaControl*>(e)},
        {IID_IBassManagementControl, static_cast<IBassManagementControl*>(e)},
        {IID_ISmartVolumeControl, static_cast<ISmartVolumeControl*>(e)},
        {IID_IGxControl, static_cast<IGxControl*>(e)},
        {IID_IEffectParamControl, static_cast<IEffectParamControl*>(e)},
        {IID_IHeadphoneVirtualizerControl, static_cast<IHeadphoneVirtualizerControl*>(e)},
        {IID_ISpeakerVirtualizerControl, static_cast<ISpeakerVirtualizerControl*>(e)},
        {IID_IExtraOptionsControl, static_cast<IExtraOptionsControl*>(e)},
        {IID_ISfxControl, static_cast<ISfxControl*>(e)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        PVOID out = nullptr;
        ASSERT_EQ(engine->QueryInterface(cases[i].iid, &out), S_OK) << "row " << i;
        EXPECT_EQ(out, cases[i].expected) << "row " << i;
        // One reference belongs to the fixture and one to the query just made. The release below
        // brings the count back to 1, so a query that counted twice, or not at all, fails on its
        // own row.
        EXPECT_EQ(e->GetReferenceCount(), 2u) << "row " << i;
        // The raw pointer can be used as an IUnknown whichever interface was returned, because
        // each one begins with the three IUnknown methods.
        static_cast<IUnknown*>(out)->Release();
    }
    // A neighbouring identifier is not ours.
    GUID near = IID_IGlobalReverbControl;
    // Flips the lowest bit of the last byte, so the comparison of identifiers has to reach the
    // final byte to tell the two apart.
    near.Data4[7] ^= 1;
    // Starts from a non-null value, so the null found afterwards must have been written by the
    // failing query.
    PVOID out = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(engine->QueryInterface(near, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

// Each store: the operation, the word it writes, the value there, and the mark it sets.
TEST_F(FeatureInterfaces, OperationsStoreTheirWordsAndMarks) {
    CWdmDriverContext* e = Impl();
    // One row checks one word. An operation that stores several words, such as SetReverbMix or
    // SetSpeakerDelays, has a row for each word it is checked on and is called again in each.
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        ULONG word;
        ULONG value;
        ULONG markWord;
        ULONG markBits;
    };
    // Stands for "no mark to check" in the markWord column, so word 0 itself cannot be tested as a
    // mark word with this table.
    const ULONG none = 0;
    // Channel numbers are not treated alike. SetSpeakerSize(7, 1) writes at offset 7 directly,
    // while SetSpeakerLocation first turns the speaker number into an engine slot: speaker 2 lands
    // at offset 4 and speaker 3 at offset 7. Negative levels are compared as their unsigned bit
    // pattern, and float settings through Bits().
    const Case cases[] = {
        {"ReverbMix front", [&] { return e->SetReverbMix(-65536, -131072); }, W::kReverbReturnFront,
         static_cast<ULONG>(-65536), none, 0},
        {"ReverbMix rear", [&] { return e->SetReverbMix(-65536, -131072); }, W::kReverbReturnRear,
         static_cast<ULONG>(-131072), none, 0},
        {"ReverbMix flag", [&] { return e->SetReverbMix(0, 0); }, W::kReverbReturnChanged, 1, none,
         0},
        {"Enable3D", [&] { return e->Enable3D(1); }, W::k3DOn, 1, W::k3DMark,
         DspParameterBlock::kAllConsumers},
        {"EnableEq", [&] { return e->EnableEq(1); }, W::kEqOn, 1, none, 0},
        {"EnableKaraoke", [&] { return e->EnableKaraoke(0); }, W::kKaraokeOn, 0, W::kKaraokeMark,
         1},
        {"EnablePitchShift", [&] { return e->EnablePitchShift(1); }, W::kKeyShiftOn, 1,
         W::kKaraokeMark, 2},
        {"SetPitchShiftLevel", [&] { return e->SetPitchShiftLevel(-3); }, W::kKeyShift,
         static_cast<ULONG>(-3), W::kKaraokeMark, 4},
        {"EnableVocalFading", [&] { return e->EnableVocalFading(1); }, W::kVocalFadingOn, 1,
         W::kKaraokeMark, 8},
        {"SetVocalFadingLevel", [&] { return e->SetVocalFadingLevel(70); }, W::kVocalFadingLevel,
         70, W::kKaraokeMark, 16},
        {"SetVantorHeadphoneRoom", [&] { return e->SetVantorHeadphoneRoom(3); },
         W::kVantorHeadphoneRoom, 3, none, 0},
        {"SetSpeakerConvolverRoom", [&] { return e->SetSpeakerConvolverRoom(2); },
         W::kSpeakerConvolverRoom, 2, none, 0},
        {"SetNexaOption", [&] { return e->SetNexaOption(7); }, W::kNexaOption, 7, none, 0},
        {"SetBassManagement", [&] { return e->SetBassManagement(1, 2); }, W::kBassManagement, 1,
         W::kBassMark, 1},
        {"SetBassCornerFrequency", [&] { return e->SetBassCornerFrequency(80); },
         W::kBassCornerFrequency, 80, W::kBassMark, 2},
        {"SetBassGain", [&] { return e->SetBassGain(-12.0f); }, W::kBassGain, Bits(-12.0f),
         W::kBassMark, 4},
        {"SetSpeakerSize", [&] { return e->SetSpeakerSize(7, 1); }, W::kSpeakerSize0 + 7, 1,
         W::kBassMark, 8},
        {"SetSpeakerCompensation", [&] { return e->SetSpeakerCompensation(1); },
         W::kSpeakerCompensation, 1, W::kBassMark, 32},
        {"SetSpeakerLocation x (centre)", [&] { return e->SetSpeakerLocation(2, 0.5f, 2.0f); },
         W::kSpeakerX0 + 4, Bits(0.5f), W::kBassMark, 16},
        {"SetSpeakerLocation z (LFE)", [&] { return e->SetSpeakerLocation(3, 0.5f, 2.0f); },
         W::kSpeakerZ0 + 7, Bits(2.0f), W::kBassMark, 16},
        {"SetSpeakerDelays centre", [&] { return e->SetSpeakerDelays(3, 5, 9); }, W::kCentreDelay,
         3, W::kBassMark, 64},
        {"SetSpeakerDelays back", [&] { return e->SetSpeakerDelays(3, 5, 9); }, W::kBackDelay, 9,
         W::kBassMark, 64},
        {"SetSmartVolume", [&] { return e->SetSmartVolume(4); }, W::kSmartVolumeLevel, 4, none, 0},
        {"SetSmartVolumeOption", [&] { return e->SetSmartVolumeOption(2); }, W::kSmartVolumeOption,
         2, W::kChannelLevelMark, DspParameterBlock::kAllConsumers},
        {"SetRolloffScale", [&] { return static_cast<IGxControl*>(e)->SetRolloffScale(2.5f); },
         W::kRolloffScale, Bits(2.5f), none, 0},
        {"EnableFocus", [&] { return e->EnableFocus(1); }, W::kFocusOn, 1, none, 0},
        {"SetFocusSymmetric", [&] { return e->SetFocusSymmetric(1); }, W::kFocusSymmetric, 1, none,
         0},
        {"SetFocusWidth", [&] { return e->SetFocusWidth(90); }, W::kFocusWidth, 90, none, 0},
        {"SetFocusLevel", [&] { return e->SetFocusLevel(-600); }, W::kFocusLevel,
         static_cast<ULONG>(-600), none, 0},
        {"SetFocusAzimuth", [&] { return e->SetFocusAzimuth(-30); }, W::kFocusAzimuth,
         static_cast<ULONG>(-30), none, 0},
        {"SetVoiceClarityEnable", [&] { return e->SetVoiceClarityEnable(1); }, W::kVoiceClarityOn,
         1, none, 0},
        {"SetVoiceClarityLevel", [&] { return e->SetVoiceClarityLevel(8); }, W::kVoiceClarityLevel,
         8, none, 0},
        {"SetVoiceClaritySecondLevel", [&] { return e->SetVoiceClaritySecondLevel(2); },
         W::kVoiceClaritySecondLevel, 2, none, 0},
        {"SetVirtualBassEngine", [&] { return e->SetVirtualBassEngine(1); }, W::kVirtualBassEngine,
         1, none, 0},
        {"SetVirtualBassLevel", [&] { return e->SetVirtualBassLevel(9); }, W::kVirtualBassLevel, 9,
         none, 0},
        {"SetVirtualBassFrequency", [&] { return e->SetVirtualBassFrequency(60); },
         W::kVirtualBassFrequency, 60, none, 0},
        {"SetClarivexEnable", [&] { return e->SetClarivexEnable(1); }, W::kClarivexOn, 1, none, 0},
        {"SetClarivexLevel", [&] { return e->SetClarivexLevel(6); }, W::kClarivexLevel, 6, none, 0},
        {"SetAdaptiveVolumeLevel", [&] { return e->SetAdaptiveVolumeLevel(40); },
         W::kAdaptiveVolumeLevel, 40, none, 0},
        {"SetAdaptiveVolumeCurve", [&] { return e->SetAdaptiveVolumeCurve(2); },
         W::kAdaptiveVolumeCurve, 2, none, 0},
        {"EnableHeadphoneCentre", [&] { return e->EnableHeadphoneCentre(1); },
         W::kHeadphoneCentreOn, 1, none, 0},
        {"SetHeadphoneCentreLevel", [&] { return e->SetHeadphoneCentreLevel(0.7f); },
         W::kHeadphoneCentreLevel, Bits(0.7f), none, 0},
        {"EnableHeadphoneBass", [&] { return e->EnableHeadphoneBass(1); }, W::kHeadphoneBassOn, 1,
         none, 0},
        {"SetHeadphoneBassLevel", [&] { return e->SetHeadphoneBassLevel(0.3f); },
         W::kHeadphoneBassLevel, Bits(0.3f), none, 0},
        {"SetSpeakerSpread", [&] { return e->SetSpeakerSpread(10.0f); }, W::kSpeakerFrontSpread,
         Bits(10.0f), none, 0},
        {"EnableSpeakerCentre", [&] { return e->EnableSpeakerCentre(1); }, W::kSpeakerCentreOn, 1,
         none, 0},
        {"SetSpeakerCentreLevel", [&] { return e->SetSpeakerCentreLevel(0.5f); },
         W::kSpeakerCentreLevel, Bits(0.5f), none, 0},
        {"EnableSpeakerBass", [&] { return e->EnableSpeakerBass(1); }, W::kSpeakerBassOn, 1, none,
         0},
        {"SetSpeakerBassLevel", [&] { return e->SetSpeakerBassLevel(0.25f); }, W::kSpeakerBassLevel,
         Bits(0.25f), none, 0},
        {"SetExtraOptionA", [&] { return e->SetExtraOptionA(11); }, W::kExtraOption0, 11, none, 0},
        {"SetExtraOptionB", [&] { return e->SetExtraOptionB(12); }, W::kExtraOption1, 12, none, 0},
        {"SetSFXMode", [&] { return e->SetSFXMode(1); }, W::kRoomMode, 1, none, 0},
        {"SetSFXSpkRoom 3 plays as 2", [&] { return e->SetSFXSpkRoom(3); }, W::kSpeakerRoom, 2,
         none, 0},
        {"SetSFXHpRoom", [&] { return e->SetSFXHpRoom(2); }, W::kHeadphoneRoom, 2, none, 0},
        {"SetSfxLevel", [&] { return e->SetSfxLevel(4); }, W::kRoomLevel, 4, none, 0},
        {"SetSfxRoomSize", [&] { return e->SetSfxRoomSize(0); }, W::kSpeakerRoomSize, 0, none, 0},
        {"SetSfxSpeakerBank", [&] { return e->SetSfxSpeakerBank(1); }, W::kSpeakerPresetBank, 1,
         none, 0},
        {"SetSfxHeadphoneBank", [&] { return e->SetSfxHeadphoneBank(1); }, W::kHeadphonePresetBank,
         1, none, 0},
        {"SetSfxGain", [&] { return e->SetSfxGain(6.02f); }, W::kRoomGain, Bits(6.02f), none, 0},
    };
    for (const Case& c : cases) {
        // Without this, bits of an earlier row could still be pending: EnableKaraoke marks 1, and
        // EnablePitchShift, which should mark 2, would read 3 if its bit were added to it.
        ClearMarks();
        EXPECT_EQ(c.call(), S_OK) << c.name;
        EXPECT_EQ(Block().GetWord(c.word), c.value) << c.name;
        // Rows without a mark word skip this check, so they do not prove that the operation leaves
        // the marks alone.
        if (c.markWord != none) {
            EXPECT_EQ(Block().GetWord(c.markWord), c.markBits) << c.name;
        }
    }
}

// Values outside their range, indices past the tables and null records are refused whole.
TEST_F(FeatureInterfaces, BadValuesAreRefusedAndChangeNothing) {
    CWdmDriverContext* e = Impl();
    LONG gain = 0;
    // NaN compares false with everything, so a range test of the form "below the minimum or above
    // the maximum" lets it pass. That is why it has rows apart from the values that are merely too
    // large or too small.
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
    };
    // Many rows lie just past a limit whose last good value is accepted in the table of stores:
    // bass gain -12.5 against -12, spread 10.5 against 10, sfx gain 6.1 against 6.02, sfx level 5
    // against 4. The zero-dB distance is refused at the float epsilon itself, so that limit is
    // exclusive.
    const Case cases[] = {
        {"speaker -1", [&] { return e->SetSpeakerPosition(-1, 1, 0, 0); }},
        {"speaker 8", [&] { return e->SetSpeakerPosition(8, 1, 0, 0); }},
        {"position NaN", [&] { return e->SetSpeakerPosition(0, nan, 0, 1); }},
        {"position infinite", [&] { return e->SetSpeakerPosition(0, 0, 0, INFINITY); }},
        {"zero-dB distance at epsilon", [&] { return e->SetZeroDbDistance(1.1920929e-7f); }},
        {"zero-dB distance NaN", [&] { return e->SetZeroDbDistance(nan); }},
        {"gain of speaker 8", [&] { return e->GetSpeakerGain(8, &gain); }},
        {"gain into null", [&] { return e->GetSpeakerGain(0, nullptr); }},
        {"band 10", [&] { return e->SetBandGain(10, 65536); }},
        {"channel 8", [&] { return e->SetChannelBandGain(8, 0, 65536); }},
        {"channel band 10", [&] { return e->SetChannelBandGain(0, 10, 65536); }},
        {"null Mx2x", [&] { return e->SetMx2xParams(nullptr); }},
        {"null Mx2x out", [&] { return e->GetMx2xParams(nullptr); }},
        {"null Nexa", [&] { return e->SetNexaParams(nullptr); }},
        {"bass gain 12.5", [&] { return e->SetBassGain(12.5f); }},
        {"bass gain -12.5", [&] { return e->SetBassGain(-12.5f); }},
        {"bass gain NaN", [&] { return e->SetBassGain(nan); }},
        {"speaker size channel 8", [&] { return e->SetSpeakerSize(8, 1); }},
        {"speaker location 8", [&] { return e->SetSpeakerLocation(8, 1, 1); }},
        {"spread -0.5", [&] { return e->SetSpeakerSpread(-0.5f); }},
        {"spread 10.5", [&] { return e->SetSpeakerSpread(10.5f); }},
        {"sfx mode 2", [&] { return e->SetSFXMode(2); }},
        {"sfx speaker room 4", [&] { return e->SetSFXSpkRoom(4); }},
        {"sfx headphone room 3", [&] { return e->SetSFXHpRoom(3); }},
        {"sfx level 5", [&] { return e->SetSfxLevel(5); }},
        {"sfx room size 4", [&] { return e->SetSfxRoomSize(4); }},
        {"sfx speaker bank 2", [&] { return e->SetSfxSpeakerBank(2); }},
        {"sfx headphone bank 2", [&] { return e->SetSfxHeadphoneBank(2); }},
        {"sfx gain 6.1", [&] { return e->SetSfxGain(6.1f); }},
        {"sfx gain -0.1", [&] { return e->SetSfxGain(-0.1f); }},
        {"2D global reverb without environment", [&] { return e->SetGlobalReverb(nullptr, 2); }},
    };
    // Taken once, before the first row, because no row may change anything. A stray write
    // therefore shows first on the row that made it, and then on the rows after it until the word
    // is restored.
    const std::vector<ULONG> before = Words();
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), E_INVALIDARG) << c.name;
        // Compares the whole block, so an operation that stores its first argument and then
        // refuses the second one fails too.
        EXPECT_EQ(Words(), before) << c.name;
    }
    // A 2D reverb request without a record was among the refused calls. It must not have switched
    // the engine away from its default environment.
    EXPECT_EQ(e->IsDefaultEnvironment(), 1u);
}

// The mode is traced as given even when it is refused, so 7 appears in the text. The speaker room
// is traced after its mapping, so a request for 3 appears as 2. The capture has to exist before
// the first call, and the text is compared exactly, line ends included.
TEST_F(FeatureInterfaces, SfxTracesItsModeAndRooms) {
    plat::ScopedDebugCapture capture;
    EXPECT_EQ(Impl()->SetSFXMode(7), E_INVALIDARG);
    EXPECT_EQ(Impl()->SetSFXSpkRoom(3), S_OK);
    EXPECT_EQ(Impl()->SetSFXHpRoom(0), S_OK);
    EXPECT_EQ(
        capture.Text(),
        ":0$\tCWdmDriverContext::SetSFXMode(7)\r\n:0$\tCWdmDriverContext::SetSFXSpkRoom(2)\r\n"
        ":0$\tCWdmDriverContext::SetSFXHpRoom(0)\r\n");
}

// Without a render mixer the HRTF convolver's switches and rooms are only stored (the mixer of
// the next open makes the convolver from them); nothing else changes.
TEST_F(FeatureInterfaces, ConvolverSwitchesWithoutAMixerAreStored) {
    CWdmDriverContext* e = Impl();
    struct Case {
        const char* name;
        // A pointer to a member function lets one loop drive both switches; it is called on the
        // engine object with the ->* operator.
        HRESULT (CWdmDriverContext::*enable)(ULONG);
        ULONG word;
    };
    const Case cases[] = {
        {"HRTF headphone", &CWdmDriverContext::EnableVantorHeadphone, W::kVantorHeadphoneOn},
        {"speaker room convolver", &CWdmDriverContext::EnableSpeakerRoomConvolver,
         W::kSpeakerConvolverOn},
    };
    // The rest of the test holds just for an engine without a render mixer, so it stops here if
    // there is one.
    ASSERT_EQ(e->GetRenderMixer(), nullptr);
    // A value other than zero, so that a switch which restarts this counter would be noticed at
    // the end.
    Block().PutWord(W::kRoomCounter, 40);
    for (const Case& c : cases) {
        // The expectation is the block as it is now with a single word changed, which proves both
        // the store and the absence of side effects. It is taken anew for each row.
        std::vector<ULONG> expected = Words();
        expected[c.word] = 1;
        EXPECT_EQ((e->*c.enable)(1), S_OK) << c.name;
        EXPECT_EQ(Words(), expected) << c.name;
        EXPECT_EQ((e->*c.enable)(0), S_OK) << c.name;
        EXPECT_EQ(Block().GetWord(c.word), 0u) << c.name;
    }
    // Still 40 after both switches have gone on and off.
    EXPECT_EQ(Block().GetWord(W::kRoomCounter), 40u);
}

// Switching an effect on restarts its count of blocks since switching on, once.
TEST_F(FeatureInterfaces, CountedEnablesClearTheirCounterOnlyWhenSwitchedOn) {
    CWdmDriverContext* e = Impl();
    struct Case {
        const char* name;
        HRESULT (CWdmDriverContext::*enable)(ULONG);
        ULONG word;
        ULONG counter;
    };
    const Case cases[] = {
        {"virtual bass", &CWdmDriverContext::SetVirtualBassEnable, W::kVirtualBassOn,
         W::kVirtualBassCounter},
        {"adaptive volume", &CWdmDriverContext::SetAdaptiveVolumeEnable, W::kAdaptiveVolumeOn,
         W::kAdaptiveVolumeCounter},
    };
    for (const Case& c : cases) {
        // The counter is set to 30 before the first switch-on, so the 0 below must come from the
        // enable. This relies on the effect being off at the start, because the clear goes with
        // the change from off to on.
        Block().PutWord(c.counter, 30);
        EXPECT_EQ((e->*c.enable)(1), S_OK) << c.name;
        EXPECT_EQ(Block().GetWord(c.word), 1u) << c.name;
        EXPECT_EQ(Block().GetWord(c.counter), 0u) << c.name;
        // The effect is now already on. Enabling it again must leave the 30 in place, otherwise a
        // caller that repeats the setting would keep restarting the count. Switching off leaves it
        // in place as well.
        Block().PutWord(c.counter, 30);
        EXPECT_EQ((e->*c.enable)(1), S_OK) << c.name;
        EXPECT_EQ(Block().GetWord(c.counter), 30u) << c.name;
        EXPECT_EQ((e->*c.enable)(0), S_OK) << c.name;
        EXPECT_EQ(Block().GetWord(c.word), 0u) << c.name;
        EXPECT_EQ(Block().GetWord(c.counter), 30u) << c.name;
    }
}

TEST_F(FeatureInterfaces, BassSubModesSetTheirPairOrKeepIt) {
    struct Case {
        ULONG subMode;
        ULONG fullRange;
        ULONG largeKeep;
    };
    // The order of the rows matters. Sub-mode 0 follows 1 to show that the full-range word goes
    // back from 1 to 0, and 9 follows 2 because it is expected to leave the pair (0, 1) just as it
    // finds it.
    const Case cases[] = {{1, 1, 0}, {0, 0, 0}, {2, 0, 1}, {9, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(Impl()->SetBassManagement(3, c.subMode), S_OK);
        EXPECT_EQ(Block().GetWord(W::kBassManagement), 3u);
        EXPECT_EQ(Block().GetWord(W::kBassFullRange), c.fullRange) << c.subMode;
        EXPECT_EQ(Block().GetWord(W::kBassLargeKeep), c.largeKeep) << c.subMode;
    }
}

TEST_F(FeatureInterfaces, Mx2xRecordRoundTripsWithoutTheCallersModeFlag) {
    // SetMx2xParams also writes to the record passed in, so the record cannot be const. In mode 3
    // it sets the top bit of imageShift and wrap, turning 9 into 0x80000009 and 1 into 0x80000001.
    Mx2xParam record = {1, 3, 9, 5, 1};
    EXPECT_EQ(Impl()->SetMx2xParams(&record), S_OK);
    EXPECT_EQ(record.imageShift, 0x80000009u);
    EXPECT_EQ(record.wrap, 0x80000001u);
    // Starts zeroed, so a matching record can only have been filled by the call. What comes back
    // is the record without the top bits, so the engine's copy differs from the one the caller now
    // holds.
    Mx2xParam back = {};
    EXPECT_EQ(Impl()->GetMx2xParams(&back), S_OK);
    const Mx2xParam stored = {1, 3, 9, 5, 1};
    EXPECT_EQ(std::memcmp(&back, &stored, sizeof(back)), 0);
    // The saved mode-3 record given back in mode 2 loses the flag on both sides.
    record.mode = 2;
    // The record still carries the top bits from the first call, and that is the case wanted here:
    // 0x80000009 must become 9 both in the record and in the block.
    EXPECT_EQ(Impl()->SetMx2xParams(&record), S_OK);
    EXPECT_EQ(record.imageShift, 9u);
    // The words follow the order of the record's fields from kMx2xOn on, which puts the image
    // shift at offset 2.
    EXPECT_EQ(Block().GetWord(W::kMx2xOn + 2), 9u);

    // The first three fields go to consecutive words from kNexaOn on, the third as a float; the
    // last one is checked at its own word, kNexaStep.
    const NexaParam nexa = {1, 2, 0.75f, 3};
    // Cleared first, so that the full mark found below was set by SetNexaParams.
    Block().ClearMark(W::kNexaMark, DspParameterBlock::kAllConsumers);
    EXPECT_EQ(Impl()->SetNexaParams(&nexa), S_OK);
    EXPECT_EQ(Block().GetWord(W::kNexaOn + 1), 2u);
    EXPECT_FLOAT_EQ(Block().GetFloat(W::kNexaOn + 2), 0.75f);
    EXPECT_EQ(Block().GetWord(W::kNexaStep), 3u);
    EXPECT_EQ(Block().GetWord(W::kNexaMark), DspParameterBlock::kAllConsumers);
}

// Speaker numbers reach their engine slots: C -> 4, LFE -> 7, LS -> 2, RB -> 6.
TEST_F(FeatureInterfaces, SpeakerPositionsGiveDirectionDistanceAndGain) {
    CWdmDriverContext* e = Impl();
    struct Case {
        LONG speaker;
        float x, y, z;
        ULONG slot;
        float azimuth, elevation, distance, gain;
    };
    // Positive x is to the right, y up and z ahead, with angles in degrees. The gain is the
    // zero-dB distance over the distance, squared, and at most 2.37. With a zero-dB distance of 1,
    // distance 2 gives 0.25, while 0.5 would give 4 and is capped. A speaker at the origin gets
    // the float epsilon as its distance, which keeps the division finite.
    const Case cases[] = {
        {2, 0, 0, 1, 4, 0, 0, 1, 1},
        {3, 0, 0, 0.5f, 7, 0, 0, 0.5f, 2.37f},              // closer than sqrt(2.37): capped
        {4, -1, 0, -1, 2, -135, 0, std::sqrt(2.0f), 0.5f},  // left, behind, at ear height
        {7, 0, 0, -2, 6, 180, 0, 2, 0.25f},                 // straight behind stays behind
        {0, 0, 2, 0, 0, 0, 90, 2, 0.25f},
        {1, 0, 0, 0, 1, 0, 0, 1.1920929e-7f, 2.37f},  // on the listener: just in front
    };
    for (const Case& c : cases) {
        ASSERT_EQ(e->SetSpeakerPosition(c.speaker, c.x, c.y, c.z), S_OK) << c.speaker;
        EXPECT_NEAR(Block().GetFloat(W::kSpeakerAzimuth0 + c.slot), c.azimuth, 1e-4) << c.speaker;
        EXPECT_NEAR(Block().GetFloat(W::kSpeakerElevation0 + c.slot), c.elevation, 1e-4)
            << c.speaker;
        EXPECT_FLOAT_EQ(Block().GetFloat(W::kSpeakerDistance0 + c.slot), c.distance) << c.speaker;
        EXPECT_NEAR(Block().GetFloat(W::kSpeakerGain0 + c.slot), c.gain, 1e-6) << c.speaker;
        // Starts at 1 because 0 is a correct answer for a gain of 1; a call that wrote nothing
        // would otherwise go unnoticed.
        LONG db = 1;
        ASSERT_EQ(e->GetSpeakerGain(c.speaker, &db), S_OK);
        // The decibel value is worked out from the float actually stored, so both sides start from
        // the same number and can be compared exactly. The result has 16 fraction bits and is cut
        // towards zero: a gain of 0.25 is -12.0412 dB, which becomes -789132.
        const double stored = Block().GetFloat(W::kSpeakerGain0 + c.slot);
        EXPECT_EQ(db, static_cast<LONG>(20.0 * std::log10(stored) * 65536.0)) << c.speaker;
    }
    // Speaker 2 was placed at distance 1, and no later row moved it, so its gain is 1 and its
    // level exactly 0.
    LONG centre = 1;
    ASSERT_EQ(e->GetSpeakerGain(2, &centre), S_OK);
    EXPECT_EQ(centre, 0);
    // A speaker so far away that its gain underflows reads the lowest decibel value.
    ASSERT_EQ(e->SetSpeakerPosition(5, 0, 0, 3e38f), S_OK);
    // The square of 1 / 3e38 is about 1e-77, too small for a float, so the gain is 0. Its
    // logarithm is minus infinity, which has no integer value, hence the need for a fixed lowest
    // result. The test asks for less than -1000 dB.
    LONG far = 0;
    ASSERT_EQ(e->GetSpeakerGain(5, &far), S_OK);
    EXPECT_LT(far, -1000 * 65536);
}

TEST_F(FeatureInterfaces, ZeroDbDistanceRecomputesEverySpeakersGain) {
    CWdmDriverContext* e = Impl();
    // The distances all differ and run on both sides of the cap, so most mix-ups between speakers
    // give a wrong gain.
    const float distances[8] = {1, 2, 4, 8, 0.5f, 3, 5, 10};  // by speaker number
    for (LONG s = 0; s < 8; ++s)
        ASSERT_EQ(e->SetSpeakerPosition(s, 0, 0, distances[s]), S_OK);
    // The speakers were placed while the old zero-dB distance applied. None is placed again, so
    // the new gains have to be computed from the distances already stored.
    ASSERT_EQ(e->SetZeroDbDistance(2.0f), S_OK);
    EXPECT_FLOAT_EQ(Block().GetFloat(W::kZeroDbDistance), 2.0f);
    // Engine slot by speaker number; speakers 0 and 1 keep their number, and the others are moved.
    const ULONG slots[8] = {0, 1, 4, 7, 2, 3, 5, 6};
    for (LONG s = 0; s < 8; ++s) {
        // With a zero-dB distance of 2, a speaker at 2 gets 1, one at 4 gets 0.25, and one at 1
        // would get 4 and is held at 2.37.
        const double expected = std::min(2.0 / distances[s] * (2.0 / distances[s]), 2.37);
        EXPECT_NEAR(Block().GetFloat(W::kSpeakerGain0 + slots[s]), expected, 1e-6) << s;
        LONG db = 0;
        ASSERT_EQ(e->GetSpeakerGain(s, &db), S_OK);
        // Here the expected gain is a double while the engine's is a float, and the result is cut
        // to an integer, so a difference of up to two units (2 / 65536 dB) is allowed.
        EXPECT_NEAR(db, 20.0 * std::log10(expected) * 65536.0, 2.0) << s;
    }
}

// The applied row is each gain less the channel's mean when that mean is a boost.
TEST_F(FeatureInterfaces, EqualiserAppliedRowsDropAPositiveMean) {
    CWdmDriverContext* e = Impl();
    // Gains are decibels with 16 fraction bits, so 6 dB is 393216.
    const LONG db6 = 6 * 65536;
    for (ULONG b = 0; b < 10; ++b)
        ASSERT_EQ(e->SetBandGain(b, db6), S_OK);
    for (ULONG c = 0; c < 8; ++c)
        for (ULONG b = 0; b < 10; ++b) {
            // SetBandGain writes the band for all eight channels, at word 10 * channel + band. The
            // gains as set are kept next to the applied ones: with all bands at 6 dB the mean is 6
            // dB, and 0 is applied.
            EXPECT_EQ(Block().GetLong(W::kEqGains + 10 * c + b), db6);
            EXPECT_EQ(Block().GetLong(W::kEqApplied + 10 * c + b), 0);
        }
    for (ULONG b = 0; b < 10; ++b)
        ASSERT_EQ(e->SetChannelBandGain(3, b, -db6), S_OK);
    // Channel 3 now has a mean of -6 dB. That is no boost, so nothing is taken off and the cut is
    // applied in full.
    for (ULONG b = 0; b < 10; ++b)
        EXPECT_EQ(Block().GetLong(W::kEqApplied + 30 + b), -db6);
    // One band lifted on channel 5: mean 0.6 dB taken off every band of that channel only.
    ASSERT_EQ(e->SetChannelBandGain(5, 0, 0), S_OK);
    // Channel 5 still holds 6 dB in its bands from the first loop, so all ten are brought to 0
    // before one is lifted.
    for (ULONG b = 1; b < 10; ++b)
        ASSERT_EQ(e->SetChannelBandGain(5, b, 0), S_OK);
    ASSERT_EQ(e->SetChannelBandGain(5, 4, db6), S_OK);
    // Integer division, as in the expected results: 393216 / 10 is 39321, so the lifted band is
    // applied as 353895 and the others as -39321.
    const LONG mean = db6 / 10;
    EXPECT_EQ(Block().GetLong(W::kEqApplied + 54), db6 - mean);
    EXPECT_EQ(Block().GetLong(W::kEqApplied + 50), -mean);
    // Extreme gains neither overflow the mean nor wrap the applied value.
    for (ULONG b = 0; b < 10; ++b)
        ASSERT_EQ(e->SetChannelBandGain(1, b, 0x7FFFFFFF), S_OK);
    // Nine gains at the maximum and one at the minimum add up to 17179869175, which needs more
    // than 32 bits. The mean is 1717986917, and taking it from the lowest band would pass the
    // smallest LONG, so the applied value stays at 0x80000000 instead of wrapping to a positive
    // one.
    ASSERT_EQ(e->SetChannelBandGain(1, 9, static_cast<LONG>(0x80000000)), S_OK);
    EXPECT_EQ(Block().GetLong(W::kEqApplied + 19), static_cast<LONG>(0x80000000));
}

// Every channel the layout outputs is marked (six for both six-channel extended forms); a
// single channel's change adds its bit to those still pending.
TEST_F(FeatureInterfaces, EqualiserMarksTheOutputChannels) {
    struct Case {
        ULONG code;
        ULONG bits;
    };
    // The low bits stand for the channels of the layout: 0x3 for two, 0xF for four, 0x3F for six
    // and 0xFF for eight.
    const Case cases[] = {{1, 0x3},  {2, 0x3},  {3, 0xF},   {4, 0x3},  {5, 0xF},
                          {6, 0x3F}, {7, 0xFF}, {19, 0x3F}, {20, 0x3F}};
    for (const Case& c : cases) {
        // The layout code is written straight into the block, which is enough for SetBandGain to
        // mark by it; no graph has to be open.
        Block().PutWord(W::kSpeakerCode, c.code);
        // Needed on each pass: the 0xFF left by code 7 would otherwise still be there when code 19
        // expects 0x3F.
        Block().ClearMark(W::kEqMark, DspParameterBlock::kAllConsumers);
        ASSERT_EQ(Impl()->SetBandGain(2, 65536), S_OK);
        EXPECT_EQ(Block().GetWord(W::kEqMark), c.bits) << c.code;
    }
    Block().ClearMark(W::kEqMark, DspParameterBlock::kAllConsumers);
    ASSERT_EQ(Impl()->SetChannelBandGain(1, 0, 65536), S_OK);
    ASSERT_EQ(Impl()->SetChannelBandGain(6, 0, 65536), S_OK);
    // Bits 1 and 6, so 0x02 + 0x40. The block still holds code 20 from the loop, whose layout
    // marks six channels, yet channel 6 is marked: a single channel's change is not limited by the
    // layout.
    EXPECT_EQ(Block().GetWord(W::kEqMark), 0x42u);
}

TEST_F(FeatureInterfaces, GlobalReverbTracesAndKeepsItsEnvironmentBeforeAGraph) {
    ReverbEnvironment hall = kDefaultReverbEnvironment;
    hall.DecayTime = 4.0f;
    plat::ScopedDebugCapture capture;
    // In the flags, 2 asks for the 2D reverb with the given record and 1 locks it. Without a graph
    // the call answers E_NOTIMPL, but it has still taken over the flags and the environment, so
    // this result does not mean that nothing changed.
    EXPECT_EQ(Impl()->SetGlobalReverb(&hall, 3), E_NOTIMPL);
    EXPECT_EQ(capture.Text(),
              ":0$\tbGlobalReverb2DEnable is TRUE\r\n:0$\tbGlobalReverbLocked is "
              "TRUE\r\n:0$\tbDefaultEnv = 0\r\n");
    EXPECT_EQ(Impl()->IsGlobalReverbOn(), 1u);
    EXPECT_EQ(Impl()->IsGlobalReverbLocked(), 1u);
    EXPECT_EQ(Impl()->IsDefaultEnvironment(), 0u);
    EXPECT_FLOAT_EQ(Impl()->GetGlobalEnvironment().DecayTime, 4.0f);
    // Empties the captured text, so the second call's three lines are compared on their own.
    capture.Clear();
    // Without the 2D flag the record given is ignored and the default comes back.
    EXPECT_EQ(Impl()->SetGlobalReverb(&hall, 0), E_NOTIMPL);
    EXPECT_EQ(capture.Text(),
              ":0$\tbGlobalReverb2DEnable is FALSE\r\n:0$\tbGlobalReverbLocked is "
              "FALSE\r\n:0$\tbDefaultEnv = 1\r\n");
    EXPECT_EQ(Impl()->IsGlobalReverbOn(), 0u);
    EXPECT_EQ(Impl()->IsDefaultEnvironment(), 1u);
    EXPECT_FLOAT_EQ(Impl()->GetGlobalEnvironment().DecayTime, kDefaultReverbEnvironment.DecayTime);
}

TEST_F(FeatureInterfaces, GlobalReverbReachesTheOpenGraph) {
    ConfigureLikeMiniport();
    ASSERT_EQ(Open(48000, 4), S_OK);
    ReverbEnvironment hall = kDefaultReverbEnvironment;
    hall.DecayTime = 4.0f;
    // The reverb call and the reads of the graph's reverb object are made with the engine locked,
    // and the lock is given back before Tick().
    host->LockEngine();
    IGlobalReverbControl* control = nullptr;
    // Goes through the queried interface as a client would, not through Impl() as the tests above
    // do.
    ASSERT_EQ(engine->QueryInterface(IID_IGlobalReverbControl, reinterpret_cast<PVOID*>(&control)),
              S_OK);
    // The same operation that answers E_NOTIMPL before a graph exists succeeds now and reaches the
    // running reverb at once. The flags are 2 alone, so the lock stays off.
    EXPECT_EQ(control->SetGlobalReverb(&hall, 2), S_OK);
    // Gives back the reference taken by the query; the reverb object below is reached through the
    // engine, not through this pointer.
    control->Release();
    CEnvironmentReverb* reverb = Impl()->GetEnvironmentReverb(0);
    ASSERT_NE(reverb, nullptr);
    EXPECT_FLOAT_EQ(reverb->GetCurrentEnvironment().DecayTime, 4.0f);
    EXPECT_EQ(reverb->IsLocked(), 0u);
    host->UnlockEngine();
    Tick();
    Close();
    // The environment stays for the next open, unlocked by it.
    ASSERT_EQ(Open(48000, 4), S_OK);
    // No reverb call was made since reopening, so the 4.0 must have been kept by the engine. The
    // reverb object is asked for again, because the earlier pointer was taken from the graph that
    // has been closed.
    EXPECT_FLOAT_EQ(Impl()->GetEnvironmentReverb(0)->GetCurrentEnvironment().DecayTime, 4.0f);
    Close();
}

}  // namespace
