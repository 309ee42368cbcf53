// The effect property items of a playback endpoint, on a device model whose feature record a test
// chooses: which items the miniport makes, how stored values come back (a shorter value over the
// default's start, a longer or damaged one not at all), and each item's answers to the requests
// of the private property set, sent through the filter's own automation table.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/device/settings_store.h"
#include "driver/streaming/dsp_property_set.h"
#include "driver/streaming/items/decoder_items.h"
#include "driver/streaming/items/effect_params_item.h"
#include "driver/streaming/items/sound_effect_items.h"
#include "driver/streaming/items/speaker_effect_items.h"
#include "effect_items_fixture.h"
#include "platform/kernel/debug.h"
#include "platform/portcls/port.h"

namespace wtest {
namespace {

// Packs three floats into the request's ULONG operands by bit pattern, the reverse of FloatAt. An
// ordinary conversion would turn 1.0f into the integer 1 instead of 0x3F800000. Requests that
// carry no position leave the operands at zero. Selectors 0 to 7 name a speaker, 8 addresses the
// whole set and 9 the head.
VirtualSpeakerRequest SpeakerRequest(ULONG selector, ULONG op, float x = 0, float y = 0,
                                     float z = 0) {
    VirtualSpeakerRequest r{selector, op, {}};
    std::memcpy(&r.Operand[0], &x, 4);
    std::memcpy(&r.Operand[1], &y, 4);
    std::memcpy(&r.Operand[2], &z, 4);
    return r;
}

// Each case makes a fresh endpoint from one feature record and looks up every listed item id, so
// an item that should be absent fails the test just as a missing one does.
TEST_F(EffectItemsTest, FeatureRecordDecidesWhichItemsExist) {
    struct Case {
        const char* what;
        DeviceFeatureInfo info;
        bool capture;
        std::vector<LONG> present;
    };
    const std::vector<LONG> all = {
        kItemVirtualSpeaker, kItemEq,          kItemBassManagement,  kItemSmartVolume,
        kItemSfxEffect,      kItemSfxEffectEx, kItemVantorHeadphone, kItemMx2x,
        kItemNexa,           kItemGx,          kItemEffectParams,    kItemKaraoke};
    // The decoder bits go in the record's third field, apart from the feature mask in the first.
    // Two cases share this word and differ just in mask bit 6, which shows that the room
    // virtualiser alone takes the three decoder items away.
    const ULONG decoders = kDecoderHeadphoneVirtualiser | kDecoderMx2x | kDecoderNexa;
    // The mask bits add up: 0x11 is bits 0 and 4, and 0x1D adds bits 2 and 3, which bring the
    // equaliser and bass management. GX is read from the fifth field, where 0x1 has flag 0 alone
    // and gives nothing, while 0x5 has flags 0 and 2. The capture case offers everything at once,
    // so the endpoint's direction is what rules the items out.
    const Case cases[] = {
        {"nothing offered", {}, false, {}},
        {"virtual speakers and smart volume",
         {0x11, {}, 0, 0, 0, 0},
         false,
         {kItemVirtualSpeaker, kItemSmartVolume}},
        {"speaker side",
         {0x1D, {}, 0, 0, 0, 0},
         false,
         {kItemVirtualSpeaker, kItemEq, kItemBassManagement, kItemSmartVolume}},
        {"bit 5 alone gives both room items",
         {1u << 5, {}, 0, 0, 0, 0},
         false,
         {kItemSfxEffect, kItemSfxEffectEx}},
        {"decoders without the room virtualiser",
         {0, {}, decoders, 0, 0, 0},
         false,
         {kItemVantorHeadphone, kItemMx2x, kItemNexa}},
        {"the room virtualiser switches the decoders off",
         {1u << 6, {}, decoders, 0, 0, 0},
         false,
         {kItemSfxEffect, kItemSfxEffectEx}},
        {"GX needs flags 0 and 2", {0, {}, 0, 0, 0x1, 0}, false, {}},
        {"GX", {0, {}, 0, 0, 0x5, 0}, false, {kItemGx}},
        {"bit 20 alone gives the effect parameters",
         {1u << 20, {}, 0, 0, 0, 0},
         false,
         {kItemEffectParams}},
        {"vocal fading alone gives karaoke", {1u << 14, {}, 0, 0, 0, 0}, false, {kItemKaraoke}},
        {"capture endpoint gets none of them", {0xFFFFFFFF, {}, 0xFF, 0, 0xFF, 0}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Make(c.info, c.capture), STATUS_SUCCESS);
        for (LONG id : all) {
            const bool wanted =
                std::find(c.present.begin(), c.present.end(), id) != c.present.end();
            IDspPropertyItem* item = miniport_->FindPropertyItem(id);
            EXPECT_EQ(item != nullptr, wanted) << id;
            // Slot 4 is not implemented by any item.
            if (item) {
                EXPECT_EQ(item->Reserved4(), STATUS_NOT_IMPLEMENTED);
            }
        }
        // Make adds an endpoint and then always builds the miniport for index 0, so the machine
        // must be rebuilt before the next case. The closing SetUp also leaves a live fixture for
        // the TearDown the test framework runs after the last case.
        TearDown();
        SetUp();
    }
}

// Stored values come back over the defaults; a value the engine could never take is replaced by
// the default and traced.
TEST_F(EffectItemsTest, StoredValuesAreReadBackAndDamagedOnesReplaced) {
    // Gains are fixed point with whole decibels in the upper 16 bits, so these are +3 dB and -2
    // dB. Band 1 is read below because it is the second stored word: getting -2 << 16 back shows
    // that both words of the short value were laid over the default.
    const LONG twoBands[2] = {3 << 16, -2 << 16};
    Store(u"EqGain", twoBands);  // shorter: channel 0's first two bands only
    // Sixteen bytes for a four-byte field. Had the value been cut to fit, the level would read 1,
    // its first word; the expected 0 shows that it was dropped whole.
    const ULONG longer[4] = {1, 2, 3, 4};
    Store(u"SmartVolumeParams", longer);  // longer than its field: ignored
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Store(u"TovuDist0dB", nan);
    Store(u"BassGain", 20.0f);
    // A valid delay among the damaged values. It must come back as 9, so replacing a bad neighbour
    // may not reset the rest of bass management.
    Store(u"CenterDelay", ULONG(9));
    // Capture has to begin before the miniport is made, since the stored values are checked, and
    // the damaged ones traced, during that start.
    plat::ScopedDebugCapture trace;
    ASSERT_EQ(MakeWithMask(0x1D), STATUS_SUCCESS);
    EqRequest band{1, 0};
    ASSERT_EQ(Read(kItemEq, &band), STATUS_SUCCESS);
    EXPECT_EQ(band.Value, -2 << 16);
    // Starts at 7 so that the 0 expected below must have been written by the get.
    ULONG level = 7;
    ASSERT_EQ(Get(kItemSmartVolume, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, 0u);
    auto distance = SpeakerRequest(8, CVirtualSpeakerItem::kOpDistance);
    ASSERT_EQ(Read(kItemVirtualSpeaker, &distance), STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(FloatAt(distance.Operand[0]), CVirtualSpeakerItem::kDefaultDistance);
    // Selector 8 in group 0 reads mode, corner frequency and gain together. The corner was never
    // stored and the gain of 20 was refused, so both come back as defaults.
    BassManagementRequest whole{8, 0, {}};
    ASSERT_EQ(Read(kItemBassManagement, &whole), STATUS_SUCCESS);
    EXPECT_EQ(whole.Value[1], CBassManagementItem::kDefaultCorner);
    EXPECT_FLOAT_EQ(FloatAt(whole.Value[2]), 0.0f);
    BassManagementRequest centre{2, 1, {}};
    ASSERT_EQ(Read(kItemBassManagement, &centre), STATUS_SUCCESS);
    EXPECT_EQ(centre.Value[0], 9u);
    const std::string text = trace.Text();
    // The trace names a value with its instance appended: headphones are kind 2, endpoint 0, so (2
    // << 8) + 0 gives 512.
    EXPECT_NE(text.find("TovuDist0dB512"), std::string::npos) << text;
    EXPECT_NE(text.find("BassGain512"), std::string::npos) << text;
}

TEST_F(EffectItemsTest, VirtualSpeakersPlacedAndReadBack) {
    ASSERT_EQ(MakeWithMask(kFeatureVirtualSpeaker), STATUS_SUCCESS);
    // Speaker 2 moves; the table is stored whole with the other seven unchanged.
    ASSERT_EQ(Set(kItemVirtualSpeaker, SpeakerRequest(2, 0, 0.0f, 0.0f, 1.0f)), STATUS_SUCCESS);
    const auto table = Stored(u"VSpeakerPos", 128);
    // Stored returns an empty vector when the read fails, so the size must be asserted before the
    // eight records are copied out of it.
    ASSERT_EQ(table.size(), 128u);
    VirtualSpeakerRecord records[8];
    std::memcpy(records, table.data(), sizeof(records));
    EXPECT_FLOAT_EQ(records[2].Z, 1.0f);
    EXPECT_FLOAT_EQ(records[2].Y, 0.0f);
    EXPECT_FLOAT_EQ(records[6].X, CVirtualSpeakerItem::kDefaultSpeakers[6].X);
    EXPECT_EQ(records[0].Flag, 1);
    // The head moves: the table stays, the head is stored.
    ASSERT_EQ(Set(kItemVirtualSpeaker, SpeakerRequest(9, 0, 0.1f, 0.0f, 0.0f)), STATUS_SUCCESS);
    auto position = SpeakerRequest(2, 0);
    ASSERT_EQ(Read(kItemVirtualSpeaker, &position), STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(FloatAt(position.Operand[2]), 1.0f);
    EXPECT_EQ(Stored(u"HeadPos", 16).size(), 16u);

    // The get column is the status of Read, which first sends a set with the read flag and then a
    // get. A selector that cannot be read therefore fails in the first half, and the get is not
    // sent.
    struct Case {
        const char* what;
        VirtualSpeakerRequest request;
        NTSTATUS set;
        NTSTATUS get;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Count and speaker gain can be read but not written, so their two columns differ. The
    // infinite position is refused as a bad value, yet speaker 1 can still be read afterwards. An
    // unknown operation or speaker fails both ways.
    const Case cases[] = {
        {"speaker count", SpeakerRequest(8, 5), STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
        {"no operation 6", SpeakerRequest(8, 6), STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
        {"no speaker 10", SpeakerRequest(10, 0), STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
        {"a position that is no number", SpeakerRequest(1, 0, inf, 0, 0), STATUS_INVALID_PARAMETER,
         STATUS_SUCCESS},
        {"enable", SpeakerRequest(8, 3), STATUS_SUCCESS, STATUS_SUCCESS},
        {"speaker gain", SpeakerRequest(3, 2), STATUS_UNSUCCESSFUL, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Set(kItemVirtualSpeaker, c.request), c.set);
        // Read overwrites its argument with the answer, so it works on a copy of the case.
        auto answer = c.request;
        EXPECT_EQ(Read(kItemVirtualSpeaker, &answer), c.get);
    }
    // The count comes back as a plain integer, not as float bits, so it is compared without
    // FloatAt. The get inside this Read uses up the selector, which is why the bare Get that
    // follows has none.
    auto count = SpeakerRequest(8, 5);
    ASSERT_EQ(Read(kItemVirtualSpeaker, &count), STATUS_SUCCESS);
    EXPECT_EQ(count.Operand[0], 8u);
    // A get without a fresh selector fails.
    EXPECT_EQ(Get(kItemVirtualSpeaker, &count), STATUS_UNSUCCESSFUL);
}

TEST_F(EffectItemsTest, EqualiserBandsAndRefusals) {
    ASSERT_EQ(MakeWithMask(kFeatureEqualiser), STATUS_SUCCESS);
    EqRequest stale{3, 0};
    EXPECT_EQ(Get(kItemEq, &stale), STATUS_UNSUCCESSFUL);  // no selector yet
    // 0x60000 is 6 << 16, a gain of +6 dB.
    ASSERT_EQ(Set(kItemEq, EqRequest{3, 0x60000}), STATUS_SUCCESS);
    EqRequest band{3, 0};
    ASSERT_EQ(Read(kItemEq, &band), STATUS_SUCCESS);
    EXPECT_EQ(band.Value, 0x60000);
    // The same bad band gets two answers: a write reports an invalid parameter, while the selector
    // of a read reports plain failure.
    EXPECT_EQ(Set(kItemEq, EqRequest{11, 0}), STATUS_INVALID_PARAMETER);
    EqRequest eleven{11, 0};
    EXPECT_EQ(Read(kItemEq, &eleven), STATUS_UNSUCCESSFUL);
    // Four bytes hold the band number but no gain. A request of the wrong size, like the empty one
    // after it, is answered with plain failure and not as an invalid parameter.
    ULONG shortValue = 3;
    EXPECT_EQ(Send(kItemEq, KSPROPERTY_TYPE_SET, &shortValue, 4), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Send(kItemEq, KSPROPERTY_TYPE_SET, nullptr, 0), STATUS_UNSUCCESSFUL);
    // The next start applies the stored gains channel by channel.
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    // Clears the gain left from the earlier read, so that 0x60000 can come only from the restarted
    // item.
    band = {3, 0};
    ASSERT_EQ(Read(kItemEq, &band), STATUS_SUCCESS);
    EXPECT_EQ(band.Value, 0x60000);
}

// A request holds a selector, a group and up to three values. Group 0 covers speaker sizes and,
// with selector 8, the whole setting; group 1 covers delays and, with selector 8, compensation.
// The cases run in order on one miniport and their results add up.
TEST_F(EffectItemsTest, BassManagementGroups) {
    ASSERT_EQ(MakeWithMask(kFeatureBassManagement), STATUS_SUCCESS);
    struct Case {
        const char* what;
        BassManagementRequest request;
        NTSTATUS expected;
    };
    float refusedGain = 20.0f, gain = -3.0f;
    // The gain travels as float bits inside a ULONG value, so both gains are copied bytewise into
    // words first.
    ULONG refusedWord, gainWord;
    std::memcpy(&refusedWord, &refusedGain, 4);
    std::memcpy(&gainWord, &gain, 4);
    // Order matters here: the refused request still leaves corner 120 behind, and the accepted one
    // after it must replace that with 80 for the read below to hold. 0x80070057 is E_INVALIDARG,
    // handed back unchanged; its top bit is set, so NT_SUCCESS treats it as a failure too.
    const Case cases[] = {
        {"low-frequency speaker has no size", {3, 0, {1}}, STATUS_INVALID_PARAMETER},
        {"no speaker 9", {9, 0, {1}}, STATUS_INVALID_PARAMETER},
        {"centre is large", {2, 0, {1}}, STATUS_SUCCESS},
        // The mode and corner are taken; the engine's refusal of the gain is the answer.
        {"whole with a refused gain", {8, 0, {1, 120, refusedWord}}, NTSTATUS(0x80070057)},
        {"whole", {8, 0, {1, 80, gainWord}}, STATUS_SUCCESS},
        {"side delay", {5, 1, {12}}, STATUS_SUCCESS},
        {"compensation", {8, 1, {1}}, STATUS_SUCCESS},
        {"no front delay", {0, 1, {3}}, STATUS_INVALID_PARAMETER},
        {"no group 2", {2, 2, {3}}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Set(kItemBassManagement, c.request), c.expected);
    }
    BassManagementRequest whole{8, 0, {}};
    ASSERT_EQ(Read(kItemBassManagement, &whole), STATUS_SUCCESS);
    EXPECT_EQ(whole.Value[0], 1u);
    EXPECT_EQ(whole.Value[1], 80u);
    EXPECT_FLOAT_EQ(FloatAt(whole.Value[2]), -3.0f);
    ULONG sizes = 0;
    ASSERT_EQ(Stored(u"SpeakerSize", 4).size(), 4u);
    std::memcpy(&sizes, Stored(u"SpeakerSize", 4).data(), 4);
    // Sizes are stored as one bit per speaker. Centre is selector 2, so making it large gives 1 <<
    // 2, or 4; bit 3 stays clear because the low-frequency speaker was refused.
    EXPECT_EQ(sizes, 1u << 2);
    // The delay was set through speaker 5 and is read through speaker 4: the two side speakers
    // share one value.
    BassManagementRequest side{4, 1, {}};
    ASSERT_EQ(Read(kItemBassManagement, &side), STATUS_SUCCESS);
    EXPECT_EQ(side.Value[0], 12u);
    BassManagementRequest other{4, 2, {}};
    EXPECT_EQ(Read(kItemBassManagement, &other), STATUS_UNSUCCESSFUL);
}

// What the next start would throw away as damage is refused when a client sets it, and nothing
// is stored: the registry never holds a value the driver does not start with.
TEST_F(EffectItemsTest, ValuesTheNextStartWouldReplaceAreRefused) {
    const ULONG mask =
        kFeatureVirtualSpeaker | kFeatureEqualiser | kFeatureKaraoke | kFeatureEffectParameters;
    ASSERT_EQ(Make(DeviceFeatureInfo{mask, {}, kDecoderMx2x | kDecoderNexa, 0, 0, 0}),
              STATUS_SUCCESS);
    // Flattens records of different types into bytes, so that one table can hold requests for
    // several items.
    auto bytes = [](const auto& value) {
        std::vector<uint8_t> b(sizeof(value));
        std::memcpy(b.data(), &value, sizeof(value));
        return b;
    };
    // Each bad record starts from the item's default and changes one field, so the refusal can
    // only be due to that field.
    Mx2xParamRecord steering = CMx2xItem::kDefault;
    steering.FirstSteering = 15;
    NexaParamRecord noGain = CNexaItem::kDefault;
    noGain.Gain = std::numeric_limits<float>::quiet_NaN();
    NexaParamRecord step = CNexaItem::kDefault;
    step.Step = 15;
    struct Case {
        const char* what;
        ULONG id;
        std::vector<uint8_t> value;
        const char16_t* stored;
    };
    // Most values lie one step past their limit: 15 against 14 for steering and step, 97 against
    // 96 dB, 13 against 12 semitones, 101 against 100. The stored names must match the driver's
    // spelling exactly, PithcShifitLevel included; under any other name the check for an absent
    // value would pass without proving anything.
    const Case cases[] = {
        {"Mx2x steering past 14", kItemMx2x, bytes(steering), u"Mx2xParam"},
        {"Nexa gain that is no number", kItemNexa, bytes(noGain), u"NexaParam"},
        {"Nexa step past 14", kItemNexa, bytes(step), u"NexaParam"},
        {"equaliser band at +97 dB", kItemEq, bytes(EqRequest{3, 97 << 16}), u"EqGain"},
        {"equaliser band at -97 dB", kItemEq, bytes(EqRequest{3, -97 << 16}), u"EqGain"},
        {"infinite 0 dB distance", kItemVirtualSpeaker,
         bytes(SpeakerRequest(8, CVirtualSpeakerItem::kOpDistance,
                              std::numeric_limits<float>::infinity())),
         u"TovuDist0dB"},
        {"key 13 semitones up", kItemKaraoke, bytes(KaraokeRequest{2, 13}), u"PithcShifitLevel"},
        {"key 13 semitones down", kItemKaraoke, bytes(KaraokeRequest{2, -13}), u"PithcShifitLevel"},
        {"vocal fading 101", kItemKaraoke, bytes(KaraokeRequest{4, 101}), u"VocalFadingLevel"},
        {"virtual bass engine 2", kDspPropVirtualBass, bytes(VirtualBassParam{1, 2, 5, 200}),
         u"VirtualBassParam"},
        {"adaptive volume level 101", kDspPropAdaptiveVolume, bytes(AdaptiveVolumeParam{1, 0, 101}),
         u"AdaptiveVolumeParam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> value = c.value;
        EXPECT_EQ(Send(c.id, KSPROPERTY_TYPE_SET, value.data(), ULONG(value.size())),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(StoredSize(c.stored), 0u);
    }
    // Their edges are taken.
    EXPECT_EQ(Set(kItemKaraoke, KaraokeRequest{2, -12}), STATUS_SUCCESS);
    EXPECT_EQ(Set(kItemKaraoke, KaraokeRequest{4, 100}), STATUS_SUCCESS);
    EXPECT_EQ(Set(kItemEq, EqRequest{3, 96 << 16}), STATUS_SUCCESS);
    EXPECT_EQ(Set(kDspPropAdaptiveVolume, AdaptiveVolumeParam{1, 0, 100}), STATUS_SUCCESS);
}

// Karaoke's stored key and fading level are checked at start like every other stored value.
TEST_F(EffectItemsTest, DamagedKaraokeLevelsStartAtTheirDefaults) {
    // Both are far outside what a client may set: 40 semitones against a limit of 12, and a fading
    // level of 300 against 100. They are written straight to the registry, past the item's own
    // checks.
    Store(u"PithcShifitLevel", LONG(40));
    Store(u"VocalFadingLevel", ULONG(300));
    plat::ScopedDebugCapture trace;
    ASSERT_EQ(MakeWithMask(kFeatureKaraoke), STATUS_SUCCESS);
    KaraokeRequest key{2, 0};
    ASSERT_EQ(Read(kItemKaraoke, &key), STATUS_SUCCESS);
    EXPECT_EQ(key.Value, 0);
    KaraokeRequest fading{4, 0};
    ASSERT_EQ(Read(kItemKaraoke, &fading), STATUS_SUCCESS);
    EXPECT_EQ(fading.Value, LONG(CKaraokeItem::kDefaultFadingLevel));
    const std::string text = trace.Text();
    EXPECT_NE(text.find("PithcShifitLevel512"), std::string::npos) << text;
    EXPECT_NE(text.find("VocalFadingLevel512"), std::string::npos) << text;
}

// The engine marks a mode-3 Mx2x record it takes; the record kept and stored so marked is the
// client's setting and comes back at the next start.
TEST_F(EffectItemsTest, MarkedMx2xRecordSurvivesARestart) {
    ASSERT_EQ(Make(DeviceFeatureInfo{0, {}, kDecoderMx2x, 0, 0, 0}), STATUS_SUCCESS);
    // Mode 3 with a first steering of 9. The engine's mark is the top bit, so the record reads
    // back as 0x80000009. As a plain number that is far past the limit of 14, and a start that
    // checked it without allowing for the mark would throw the setting away.
    ASSERT_EQ(Set(kItemMx2x, Mx2xParamRecord{1, 3, 9, 4, 1}), STATUS_SUCCESS);
    // The whole record is fetched with a plain Get; unlike the equaliser, this item needs no
    // selector first.
    Mx2xParamRecord kept{};
    ASSERT_EQ(Get(kItemMx2x, &kept), STATUS_SUCCESS);
    EXPECT_EQ(kept.FirstSteering, 0x80000009u);
    // Opened after the first start, so it holds only what the restart traces. A replaced value
    // would be named there, hence the check that Mx2xParam does not appear.
    plat::ScopedDebugCapture trace;
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    Mx2xParamRecord restarted{};
    ASSERT_EQ(Get(kItemMx2x, &restarted), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&restarted, &kept, sizeof(kept)), 0);
    EXPECT_EQ(trace.Text().find("Mx2xParam"), std::string::npos) << trace.Text();
}

// Level 0 is what a fresh start already has, so setting it succeeds but leaves the registry
// without a value. Setting 2 is a change and is stored as a four-byte little-endian word.
TEST_F(EffectItemsTest, SmartVolumeWritesOnlyAChange) {
    ASSERT_EQ(MakeWithMask(kFeatureSmartVolume), STATUS_SUCCESS);
    EXPECT_EQ(Set(kItemSmartVolume, ULONG(0)), STATUS_SUCCESS);
    EXPECT_TRUE(Stored(u"SmartVolumeParams", 4).empty());
    EXPECT_EQ(Set(kItemSmartVolume, ULONG(2)), STATUS_SUCCESS);
    EXPECT_EQ(Stored(u"SmartVolumeParams", 4), (std::vector<uint8_t>{2, 0, 0, 0}));
    // Two bytes cannot hold the four-byte level, so the get must fail instead of returning part of
    // it.
    UCHAR two[2] = {};
    EXPECT_EQ(Send(kItemSmartVolume, KSPROPERTY_TYPE_GET, two, 2), STATUS_UNSUCCESSFUL);
}

}  // namespace
}  // namespace wtest
