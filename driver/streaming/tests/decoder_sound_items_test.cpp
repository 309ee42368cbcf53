// The virtualiser, decoder, room-virtualiser, karaoke and effect-parameter items of a playback
// endpoint: their records through the private set, what they store, what the next start reads
// back, and how an engine refusal leaves them.
#include <cmath>
#include <cstring>

#include "driver/streaming/items/decoder_items.h"
#include "driver/streaming/items/effect_params_item.h"
#include "driver/streaming/items/sound_effect_items.h"
#include "effect_items_fixture.h"

namespace wtest {
namespace {

constexpr ULONG kRoomAndDecoders = (1u << 5);
constexpr ULONG kAllDecoders = kDecoderHeadphoneVirtualiser | kDecoderMx2x | kDecoderNexa;
// A stored value longer than any form: what a case finds when it wrote nothing.
constexpr ULONG kUntouched = 40;

template <class T>
T Record(const std::vector<uint8_t>& bytes) {
    T value{};
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(T)));
    return value;
}

TEST_F(EffectItemsTest, HeadphoneVirtualiserRecord) {
    ASSERT_EQ(Make(DeviceFeatureInfo{0, {}, kAllDecoders, 0, 0, 0}), STATUS_SUCCESS);
    VantorHeadphoneParamRecord record{0xAA, {}, 0xAA};
    ASSERT_EQ(Get(kItemVantorHeadphone, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.Enable, 0);  // zeros until a client sets it
    EXPECT_EQ(record.Room, 0u);
    // On with the record's room (still 0 after a start): nothing reaches the engine's room and
    // nothing is written.
    EXPECT_EQ(Set(kItemVantorHeadphone, VantorHeadphoneParamRecord{1, {}, 0}), STATUS_SUCCESS);
    EXPECT_TRUE(Stored(u"VantorHeadphoneParam", 8).empty());
    // Off with a room: the room is kept without reaching the engine.
    ASSERT_EQ(Set(kItemVantorHeadphone, VantorHeadphoneParamRecord{0, {}, 3}), STATUS_SUCCESS);
    EXPECT_EQ(Record<VantorHeadphoneParamRecord>(Stored(u"VantorHeadphoneParam", 8)).Room, 3u);
    ASSERT_EQ(Get(kItemVantorHeadphone, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.Room, 3u);
    UCHAR small[4];
    EXPECT_EQ(Send(kItemVantorHeadphone, KSPROPERTY_TYPE_SET, small, 4), STATUS_UNSUCCESSFUL);
}

TEST_F(EffectItemsTest, MatrixDecoderRecordsOverlayAndCheck) {
    const ULONG nexaStart[2] = {1, 2};  // 8 bytes: enable and mode only
    Store(u"NexaParam", nexaStart);
    Mx2xParamRecord badMx2x = CMx2xItem::kDefault;
    badMx2x.FirstSteering = 15;
    Store(u"Mx2xParam", badMx2x);
    ASSERT_EQ(Make(DeviceFeatureInfo{0, {}, kAllDecoders, 0, 0, 0}), STATUS_SUCCESS);
    Mx2xParamRecord mx2x{};
    ASSERT_EQ(Get(kItemMx2x, &mx2x), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&mx2x, &CMx2xItem::kDefault, sizeof(mx2x)), 0);
    NexaParamRecord nexa{};
    ASSERT_EQ(Get(kItemNexa, &nexa), STATUS_SUCCESS);
    EXPECT_EQ(nexa.Enable, 1u);
    EXPECT_EQ(nexa.Mode, 2u);
    EXPECT_FLOAT_EQ(nexa.Gain, 0.5f);
    EXPECT_EQ(nexa.Step, 7u);

    ASSERT_EQ(Set(kItemMx2x, Mx2xParamRecord{1, 2, 9, 4, 1}), STATUS_SUCCESS);
    EXPECT_EQ(Record<Mx2xParamRecord>(Stored(u"Mx2xParam", 20)).FirstSteering, 9u);
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    ASSERT_EQ(Get(kItemMx2x, &mx2x), STATUS_SUCCESS);
    EXPECT_EQ(mx2x.SecondSteering, 4u);
    EXPECT_EQ(mx2x.Flag, 1);
    UCHAR twelve[12];
    EXPECT_EQ(Send(kItemNexa, KSPROPERTY_TYPE_GET, twelve, 12), STATUS_UNSUCCESSFUL);
}

TEST_F(EffectItemsTest, GxRecordWrittenUnderOneNameReadUnderTheOther) {
    ASSERT_EQ(Make(DeviceFeatureInfo{0, {}, 0, 0, 0x5, 0}), STATUS_SUCCESS);
    const GxParamRecord wanted{0.5f, 1, 1, 1500, 45, 30};
    ASSERT_EQ(Set(kItemGx, wanted), STATUS_SUCCESS);
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    // A 32-byte buffer gets 24 bytes of record; the rest is left alone.
    UCHAR buffer[32];
    std::memset(buffer, 0x5A, sizeof(buffer));
    ASSERT_EQ(Send(kItemGx, KSPROPERTY_TYPE_GET, buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(buffer, &wanted, sizeof(wanted)), 0);
    EXPECT_EQ(buffer[24], 0x5A);
    EXPECT_EQ(buffer[31], 0x5A);
    GxParamRecord bad = wanted;
    bad.Level = std::nanf("");
    EXPECT_EQ(Set(kItemGx, bad), STATUS_INVALID_PARAMETER);
}

// Items 10 and 17 drive the same room virtualiser, each with its own record.
TEST_F(EffectItemsTest, RoomVirtualiserForms) {
    ASSERT_EQ(MakeWithMask(kRoomAndDecoders), STATUS_SUCCESS);
    struct Case {
        const char* what;
        LONG id;
        SfxEffectRecord value;
        ULONG size;
        NTSTATUS expected;
        ULONG storedSize;  // kUntouched: nothing written
    };
    const Case cases[] = {
        {"short form shorter than 16",
         kItemSfxEffect,
         {1, 1, 2, 2},
         12,
         STATUS_UNSUCCESSFUL,
         kUntouched},
        {"unchanged short form still writes", kItemSfxEffect, {0, 0, 1, 1}, 16, STATUS_SUCCESS, 16},
        {"speaker room 5 is refused",
         kItemSfxEffectEx,
         {0, 1, 5, 1, 0, 0, 0, 0, 6.0f},
         36,
         NTSTATUS(0x80070057),
         kUntouched},
        {"middle form", kItemSfxEffectEx, {1, 1, 2, 2, 3, 1}, 24, STATUS_SUCCESS, 24},
        {"full form", kItemSfxEffectEx, {1, 1, 2, 2, 3, 1, 1, 0, 3.0f}, 36, STATUS_SUCCESS, 36},
        {"gain above 6.02 dB",
         kItemSfxEffectEx,
         {1, 1, 2, 2, 3, 1, 1, 0, 7.0f},
         36,
         NTSTATUS(0x80070057),
         kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UCHAR sentinel[kUntouched] = {};
        Store(u"SfxEffect", sentinel);
        EXPECT_EQ(
            Send(ULONG(c.id), KSPROPERTY_TYPE_SET, const_cast<SfxEffectRecord*>(&c.value), c.size),
            c.expected);
        EXPECT_EQ(StoredSize(u"SfxEffect"), c.storedSize);
    }
    // Item 17 wrote 36 bytes: at the next start item 10 cannot read them and starts at its
    // defaults, item 17 reads its own record back.
    ASSERT_EQ(Set(kItemSfxEffectEx, SfxEffectRecord{1, 1, 2, 2, 3, 1, 1, 0, 3.0f}), STATUS_SUCCESS);
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    SfxEffectRecord shortForm{};
    ASSERT_EQ(Send(kItemSfxEffect, KSPROPERTY_TYPE_GET, &shortForm, 16), STATUS_SUCCESS);
    EXPECT_EQ(shortForm.Enable, 0u);
    EXPECT_EQ(shortForm.SpeakerRoom, 1u);
    SfxEffectRecord full{};
    ASSERT_EQ(Get(kItemSfxEffectEx, &full), STATUS_SUCCESS);
    EXPECT_EQ(full.Level, 3u);
    EXPECT_FLOAT_EQ(full.Gain, 3.0f);
}

TEST_F(EffectItemsTest, DamagedRoomRecordStartsAtTheDefaults) {
    Store(u"SfxEffect", SfxEffectRecord{1, 7, 1, 1, 0, 0, 0, 0, 6.0f});
    plat::ScopedDebugCapture trace;
    ASSERT_EQ(MakeWithMask(kRoomAndDecoders), STATUS_SUCCESS);
    SfxEffectRecord full{};
    ASSERT_EQ(Get(kItemSfxEffectEx, &full), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&full, &CSfxEffectExItem::kDefault, sizeof(full)), 0);
    EXPECT_NE(trace.Text().find("SfxEffect512"), std::string::npos);
}

TEST_F(EffectItemsTest, KaraokeSelectorsFollowTheOffers) {
    ASSERT_EQ(MakeWithMask(1u << 14), STATUS_SUCCESS);  // vocal fading only
    struct Case {
        KaraokeRequest request;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {{0, 1}, STATUS_SUCCESS},
        {{1, 1}, STATUS_INVALID_PARAMETER},  // no pitch shift offered
        {{2, 3}, STATUS_INVALID_PARAMETER},
        {{3, 1}, STATUS_SUCCESS},
        {{4, 70}, STATUS_SUCCESS},
        {{5, 0}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Set(kItemKaraoke, c.request), c.expected) << c.request.Selector;
    struct Answer {
        ULONG selector;
        LONG value;
    };
    const Answer answers[] = {{0, 1}, {1, 0}, {2, 0}, {3, 1}, {4, 70}};
    for (const Answer& a : answers) {
        KaraokeRequest read{a.selector, 0};
        ASSERT_EQ(Read(kItemKaraoke, &read), STATUS_SUCCESS) << a.selector;
        EXPECT_EQ(a.selector <= 1 || a.selector == 3 ? read.Value & 0xFF : read.Value, a.value)
            << a.selector;
    }
    // Without a stored selector the caller's own selector is answered.
    KaraokeRequest own{4, 0};
    ASSERT_EQ(Get(kItemKaraoke, &own), STATUS_SUCCESS);
    EXPECT_EQ(own.Value, 70);
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    KaraokeRequest level{4, 0};
    ASSERT_EQ(Read(kItemKaraoke, &level), STATUS_SUCCESS);
    EXPECT_EQ(level.Value, 70);
}

TEST_F(EffectItemsTest, EffectParameterRecords) {
    const ULONG virtualBassStart[2] = {1, 0};  // 8 bytes: enable and engine
    Store(u"VirtualBassParam", virtualBassStart);
    ASSERT_EQ(MakeWithMask(1u << 20), STATUS_SUCCESS);
    VirtualBassParam bass{};
    ASSERT_EQ(Get(kDspPropVirtualBass, &bass), STATUS_SUCCESS);
    EXPECT_EQ(bass.Enable, 1u);
    EXPECT_EQ(bass.Engine, 0u);
    EXPECT_EQ(bass.Level, 5u);
    EXPECT_EQ(bass.Frequency, 200u);
    ASSERT_EQ(Set(kDspPropAdaptiveVolume, AdaptiveVolumeParam{1, 2, 80}), STATUS_SUCCESS);
    EXPECT_EQ(Record<AdaptiveVolumeParam>(Stored(u"AdaptiveVolumeParam", 12)).Level, 80u);
    const ULONG twelve[3] = {1, 1, 1};
    EXPECT_EQ(Set(kDspPropVirtualBass, twelve), STATUS_UNSUCCESSFUL);
    // A 16-byte buffer receives the 8 bytes of the enhancer's record.
    ULONG buffer[4] = {9, 9, 9, 9};
    ASSERT_EQ(Send(kDspPropClarivex, KSPROPERTY_TYPE_GET, buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_EQ(buffer[1], 7u);
    EXPECT_EQ(buffer[2], 9u);
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    AdaptiveVolumeParam adaptive{};
    ASSERT_EQ(Get(kDspPropAdaptiveVolume, &adaptive), STATUS_SUCCESS);
    EXPECT_EQ(adaptive.Curve, 2u);
}

}  // namespace
}  // namespace wtest
