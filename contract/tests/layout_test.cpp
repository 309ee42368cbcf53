// The records clients build byte for byte: a change of a field's size or place shows here first,
// before a client and the driver read one record two ways.
#include <gtest/gtest.h>

#include <cstddef>

#include "contract/asio_requests.h"
#include "contract/device_feature_info.h"
#include "contract/private_property_set.h"

namespace {

// Pins the binary contract of the shared records and request codes to numbers written out by hand,
// so an edit to a header cannot shift both sides of a comparison at once. Sizes and offsets are
// gathered as rows of one table that a single loop compares; property and item ids get a table of
// their own, and the ASIO codes are taken apart into their bit fields. The tests share only
// constant data, so they can run in any order.
struct Place {
    const char* what;
    size_t actual;
    size_t expected;
};

// The stringised type becomes the row's label, so a failure names the record without a hand-kept
// string.
#define SIZE(T, n) \
    { #T, sizeof(T), n }
// The label joins type and field, for example "GxParamRecord.Word5".
#define AT(T, field, n) \
    { #T "." #field, offsetof(T, field), n }

// Expected values are literals in bytes: `SfxEffectRecord.Level` is 16 because four 4-byte words
// precede it. A deliberate layout change has to be repeated here by hand.
const Place kPlaces[] = {
    SIZE(DeviceFeatureInfo, 32),
    AT(DeviceFeatureInfo, featureMask, 0),
    AT(DeviceFeatureInfo, decoderMask, 16),
    AT(DeviceFeatureInfo, flags, 24),
    SIZE(GlobalReverbRecord, 8),
    AT(GlobalReverbRecord, RoomSize, 4),
    SIZE(EnvironmentRecord, 3),
    AT(EnvironmentRecord, SwapCentreLfe, 1),
    AT(EnvironmentRecord, SwapSideBack, 2),
    SIZE(EqRequest, 8),
    AT(EqRequest, Value, 4),
    SIZE(VirtualSpeakerRequest, 20),
    AT(VirtualSpeakerRequest, Operation, 4),
    AT(VirtualSpeakerRequest, Operand, 8),
    SIZE(BassManagementRequest, 20),
    AT(BassManagementRequest, Group, 4),
    AT(BassManagementRequest, Value, 8),
    SIZE(SmartVolumeRecord, 4),
    SIZE(MicEffectRequest, 8),
    AT(MicEffectRequest, Value, 4),
    SIZE(SfxEffectRecord, 36),
    AT(SfxEffectRecord, Level, 16),
    AT(SfxEffectRecord, SpeakerBank, 24),
    AT(SfxEffectRecord, Gain, 32),
    {"kSfxShortForm", kSfxShortForm, 16},
    {"kSfxMiddleForm", kSfxMiddleForm, 24},
    {"kSfxFullForm", kSfxFullForm, 36},
    SIZE(VantorHeadphoneParamRecord, 8),
    AT(VantorHeadphoneParamRecord, Room, 4),
    SIZE(Mx2xParamRecord, 20),
    AT(Mx2xParamRecord, Flag, 16),
    SIZE(NexaParamRecord, 16),
    AT(NexaParamRecord, Gain, 8),
    AT(NexaParamRecord, Step, 12),
    SIZE(KaraokeRequest, 8),
    AT(KaraokeRequest, Value, 4),
    SIZE(GxParamRecord, 24),
    AT(GxParamRecord, Word5, 20),
    SIZE(VoiceClarityParam, 12),
    AT(VoiceClarityParam, SecondLevel, 8),
    SIZE(VirtualBassParam, 16),
    AT(VirtualBassParam, Frequency, 12),
    SIZE(AdaptiveVolumeParam, 12),
    AT(AdaptiveVolumeParam, Level, 8),
    SIZE(ClarivexParam, 8),
    AT(ClarivexParam, Level, 4),
    SIZE(MicArraySwitchRecord, 4),
};

#undef SIZE
#undef AT

TEST(ContractLayout, RecordsKeepTheirSizesAndOffsets) {
    // EXPECT rather than ASSERT keeps the loop going, so one run reports every row that moved.
    for (const Place& p : kPlaces)
        EXPECT_EQ(p.actual, p.expected) << p.what;
}

// The ids a client sends: property ids of the set and the ids of the items it reaches directly.
TEST(ContractLayout, PropertyAndItemIdsKeepTheirValues) {
    // `long` gives the ULONG property ids and the LONG item ids one common signed type to be
    // compared in.
    const struct {
        const char* what;
        long actual;
        long expected;
    } ids[] = {
        {"capabilities", kDspPropCapabilities, 1},
        {"current format", kDspPropCurrentFormat, 2},
        {"test format", kDspPropTestFormat, 3},
        {"global reverb", kDspPropGlobalReverb, 4},
        {"equaliser", kItemEq, 5},
        {"virtual speakers", kItemVirtualSpeaker, 6},
        {"bass management", kItemBassManagement, 7},
        {"smart volume", kItemSmartVolume, 8},
        {"microphone effect", kItemMicEffect, 9},
        {"room virtualiser", kItemSfxEffect, 10},
        {"environment", kDspPropEnvironment, 11},
        {"ENC", kDspPropMicEnc, 12},
        {"headphone virtualiser", kItemVantorHeadphone, 13},
        {"Mx2x", kItemMx2x, 14},
        {"Nexa", kItemNexa, 15},
        {"karaoke", kItemKaraoke, 16},
        {"room virtualiser, long form", kItemSfxEffectEx, 17},
        {"beamforming", kDspPropMicBeamforming, 18},
        {"noise reduction", kDspPropMicNoiseReduction, 19},
        {"GX", kItemGx, 3000},
        {"voice clarity", kDspPropVoiceClarity, 3001},
        {"virtual bass", kDspPropVirtualBass, 3002},
        {"adaptive volume", kDspPropAdaptiveVolume, 3003},
        {"Clarivex", kDspPropClarivex, 3004},
    };
    for (const auto& id : ids)
        EXPECT_EQ(id.actual, id.expected) << id.what;
}

// The ASIO interface's requests are functions 0x800 to 0x816 of the sound device type, buffered,
// less 0x812; the list names each once, in function order.
TEST(ContractLayout, TheAsioRequestsAreTheInterfacesFunctionsInOrder) {
    // Counts the function number expected at the current place in the list, so a swapped, repeated
    // or dropped entry fails at its position.
    ULONG function = 0x800;
    for (ULONG code : asio::kRequestCodes) {
        // After 0x811 the counter reaches 0x812 and is moved on to 0x813 before the comparison.
        if (function == 0x812)
            ++function;
        EXPECT_EQ(code >> 16, 0x1Du) << std::hex << code;
        EXPECT_EQ(code & 3, 0u) << std::hex << code;  // buffered
        // The mask drops the access bits, which this test leaves unchecked: 0x1DE008 >> 2 is
        // 0x77802, and its low 12 bits are 0x802.
        EXPECT_EQ((code >> 2) & 0xFFF, function) << std::hex << code;
        ++function;
    }
    // Catches a list cut short at its end, which the loop alone would pass; the last function,
    // 0x816, leaves the counter at 0x817.
    EXPECT_EQ(function, 0x817u);
}

}  // namespace
