// The capture items of a recording endpoint, made by its capture link from the feature record:
// the microphone-array switches (ENC and beamforming exclude each other), the array geometry
// read from stored values, the channel copies around the voice engine, and the microphone effect
// with its offers; both run on captured blocks.
#include <cmath>
#include <cstring>

#include "driver/device/nodes/node_interfaces.h"
#include "driver/streaming/items/mic_items.h"
#include "driver/streaming/phys_capture.h"
#include "effect_items_fixture.h"
#include "platform/kernel/callback.h"

namespace wtest {
namespace {

// The microphone is endpoint 0 of kind 7.
constexpr ULONG kMicInstance = (kKindMicrophone << 8) + 0;
constexpr ULONG kArrayBits = (1u << 10) | (1u << 12);  // bit 9 clear: the second channel copies

class MicItemsTest : public EffectItemsTest {
protected:
    NTSTATUS MakeMic(ULONG mask) { return Make(DeviceFeatureInfo{mask, {}, 0, 0, 0, 0}, true); }
    template <class T>
    void StoreMic(const char16_t* name, const T& value) {
        StoreSetting(name, kMicInstance, &value, sizeof(value));
    }
    ULONG StoredWord(const char16_t* name) {
        const auto bytes = Stored(name, 4, kMicInstance);
        ULONG word = 0xFFFFFFFF;
        if (bytes.size() == 4)
            std::memcpy(&word, bytes.data(), 4);
        return word;
    }
    CMicArrayItem* Array() {
        return static_cast<CMicArrayItem*>(miniport_->FindPropertyItem(kItemMicArray));
    }
};

TEST_F(MicItemsTest, EncAndBeamformingExcludeEachOther) {
    StoreMic(u"BEAMFORMINGPROP", ULONG(1));
    ASSERT_EQ(MakeMic(kArrayBits), STATUS_SUCCESS);
    ULONG value = 0;
    ASSERT_EQ(Get(kDspPropMicBeamforming, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(Set(kDspPropMicEnc, ULONG(1)), STATUS_SUCCESS);
    EXPECT_EQ(StoredWord(u"ENCPROP"), 1u);
    EXPECT_EQ(StoredWord(u"BEAMFORMINGPROP"), 0u);
    ASSERT_EQ(Set(kDspPropMicNoiseReduction, ULONG(3)), STATUS_SUCCESS);
    ASSERT_EQ(Get(kDspPropMicBeamforming, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(Get(kDspPropMicNoiseReduction, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 3u);
    ULONGLONG wide = 1;
    EXPECT_EQ(Set(kDspPropMicEnc, wide), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(Array()->GetProcessor()->HasVoiceEngine());
    // With ENC stored on, beamforming is not read at the next start.
    StoreMic(u"BEAMFORMINGPROP", ULONG(1));
    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    ASSERT_EQ(Get(kDspPropMicBeamforming, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(Get(kDspPropMicEnc, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
}

// The device tells through its callback object which voice function its array can keep (kind 3,
// then 2): a non-zero 64-bit field switches beamforming off, zero switches ENC off; anything
// else leaves the switches as they are.
TEST_F(MicItemsTest, TheDeviceSwitchesOffTheVoiceFunctionItCannotKeep) {
    struct Case {
        ULONG on;  // the switch turned on first
        AudioHalNotification record;
        ULONG enc, beamforming;  // afterwards
    };
    const Case cases[] = {
        {kDspPropMicEnc, {3, 2, 0, 0}, 0, 0},
        {kDspPropMicBeamforming, {3, 2, 0, 1}, 0, 0},
        {kDspPropMicBeamforming, {3, 2, 0, 0}, 0, 1},
        {kDspPropMicEnc, {3, 2, 0, 1}, 1, 0},
        {kDspPropMicEnc, {3, 1, 0, 0}, 1, 0},
        {kDspPropMicEnc, {kAudioHalControlChanged, 1, 5, 0}, 1, 0},
    };
    ASSERT_EQ(MakeMic(kArrayBits), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.on << " kind " << c.record.kind << " second "
                                        << c.record.one << " value " << c.record.reserved);
        ASSERT_EQ(Set(kDspPropMicEnc, ULONG(0)), STATUS_SUCCESS);
        ASSERT_EQ(Set(kDspPropMicBeamforming, ULONG(0)), STATUS_SUCCESS);
        ASSERT_EQ(Set(c.on, ULONG(1)), STATUS_SUCCESS);
        AudioHalNotification record = c.record;
        ExNotifyCallback(model_->GetCallbackObject(), &record, nullptr);
        ULONG enc = 9, beamforming = 9;
        ASSERT_EQ(Get(kDspPropMicEnc, &enc), STATUS_SUCCESS);
        ASSERT_EQ(Get(kDspPropMicBeamforming, &beamforming), STATUS_SUCCESS);
        EXPECT_EQ(enc, c.enc);
        EXPECT_EQ(beamforming, c.beamforming);
        EXPECT_EQ(StoredWord(u"ENCPROP"), c.enc);
    }
}

// A device that cannot tell its feature record because it is powered down: the capture link
// still makes its items and finds its microphone, says so with STATUS_DEVICE_POWER_FAILURE, and
// does not listen to the device; the miniport takes that status and initialises.
TEST_F(MicItemsTest, ALinkOnAPoweredDownDeviceSaysSo) {
    ASSERT_EQ(MakeMic(kArrayBits), STATUS_SUCCESS);
    model_->SetDeviceInfoStatus(STATUS_DEVICE_POWER_FAILURE);
    auto* link = new (NonPagedPool, kTestTag)
        CPhysCapture(miniport_, static_cast<IAudioHal*>(model_), endpoints_[0]);
    link->AddRef();
    EXPECT_EQ(link->Init(), STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(link->GetMicrophoneInput(), CPhysCapture::kDefaultInput);
    // The new link's array item is the one the private set now reaches; ENC stays on through
    // the device's word, since the link does not hear it.
    ASSERT_EQ(Set(kDspPropMicEnc, ULONG(1)), STATUS_SUCCESS);
    AudioHalNotification record{kAudioHalVoiceFunction, 2, 0, 0};
    ExNotifyCallback(model_->GetCallbackObject(), &record, nullptr);
    ULONG enc = 0;
    ASSERT_EQ(Get(kDspPropMicEnc, &enc), STATUS_SUCCESS);
    EXPECT_EQ(enc, 1u);
    link->Release();
    EXPECT_EQ(Restart(), STATUS_SUCCESS);
    EXPECT_NE(miniport_->GetCaptureLink(), nullptr);
}

TEST_F(MicItemsTest, ArrayGeometryFromStoredValues) {
    struct Case {
        const char* what;
        ULONG type, endfire, broadside, criteria;
        ULONG mode;
        float spacing;
        ULONG criterion, option;
    };
    const Case cases[] = {
        {"end-fire 43 mm is out of range", 0, 43, 0, 1, 0, 40.0f, 0, 0},
        {"end-fire 20 mm", 0, 20, 0, 1, 0, 20.0f, 0, 0},
        {"broadside 101 mm is out of range", 1, 0, 101, 1, 1, 70.0f, 2, 0},
        {"broadside criterion 2 sets the option", 1, 0, 60, 2, 1, 60.0f, 2, 1},
        {"broadside criterion 0 maps to 1", 1, 0, 60, 0, 1, 60.0f, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StoreMic(u"MicArrayType", c.type);
        StoreMic(u"MicArrayEFInterSpaceInMM", c.endfire);
        StoreMic(u"MicArrayBSInterSpaceInMM", c.broadside);
        StoreMic(u"MicArrayBSCriteria", c.criteria);
        ASSERT_EQ(MakeMic(kArrayBits), STATUS_SUCCESS);
        const CMicArrayProcessor* p = Array()->GetProcessor();
        EXPECT_EQ(p->GetArrayMode(), c.mode);
        EXPECT_FLOAT_EQ(p->GetSpacing(), c.spacing);
        EXPECT_EQ(p->GetBeamCriterion(), c.criterion);
        EXPECT_EQ(p->GetBroadsideOption(), c.option);
        TearDown();
        SetUp();
    }
}

std::vector<SHORT> TwoMicrophones(ULONG frames) {
    std::vector<SHORT> samples(2 * frames);
    for (ULONG f = 0; f < frames; ++f) {
        samples[2 * f] = SHORT(8000 * std::sin(0.05 * f));
        samples[2 * f + 1] = SHORT(3000 * std::sin(0.11 * f));
    }
    return samples;
}

// Without bit 9 and everything off the second channel becomes a copy of the first; with ENC on
// the engine's result on the right is copied to the left.
TEST_F(MicItemsTest, ChannelCopiesAroundTheVoiceEngine) {
    ASSERT_EQ(MakeMic(kArrayBits), STATUS_SUCCESS);
    auto frames = TwoMicrophones(480);
    ASSERT_EQ(Array()->Process(frames.data(), 480), STATUS_SUCCESS);
    for (ULONG f = 0; f < 480; ++f)
        ASSERT_EQ(frames[2 * f + 1], frames[2 * f]) << f;
    ASSERT_EQ(Set(kDspPropMicEnc, ULONG(1)), STATUS_SUCCESS);
    for (int block = 0; block < 20; ++block) {
        frames = TwoMicrophones(480);
        ASSERT_EQ(Array()->Process(frames.data(), 480), STATUS_SUCCESS);
    }
    for (ULONG f = 0; f < 480; ++f)
        ASSERT_EQ(frames[2 * f], frames[2 * f + 1]) << f;
}

// With a function on, what leaves the item on both channels is the voice engine's result: a
// one-microphone device (bit 9 clear, whose second channel the first stands in for while nothing
// processes) gives exactly what a two-microphone device gives for the same blocks, not its own
// first microphone.
TEST_F(MicItemsTest, EveryFunctionDeliversTheEnginesResult) {
    struct Case {
        const char* name;
        ULONG propertyId;
    };
    const Case cases[] = {{"noise reduction", kDspPropMicNoiseReduction},
                          {"ENC", kDspPropMicEnc},
                          {"beamforming", kDspPropMicBeamforming}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SHORT> out[2];
        for (ULONG stereoBit : {0u, 1u << 9}) {
            ASSERT_EQ(MakeMic(kArrayBits | stereoBit), STATUS_SUCCESS);
            ASSERT_EQ(Set(c.propertyId, ULONG(1)), STATUS_SUCCESS);
            std::vector<SHORT>& all = out[stereoBit != 0 ? 1 : 0];
            for (int block = 0; block < 20; ++block) {
                auto frames = TwoMicrophones(480);
                ASSERT_EQ(Array()->Process(frames.data(), 480), STATUS_SUCCESS);
                all.insert(all.end(), frames.begin(), frames.end());
            }
            TearDown();
            SetUp();
        }
        ASSERT_EQ(out[0].size(), out[1].size());
        size_t differing = 0, fromFirst = 0;
        const auto input = TwoMicrophones(480);
        for (size_t i = 0; i < out[0].size(); i += 2) {
            ASSERT_EQ(out[0][i], out[0][i + 1]) << i / 2;
            differing += out[0][i] != out[1][i] ? 1 : 0;
            fromFirst += out[0][i] == input[i % input.size()] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_LT(fromFirst, out[0].size() / 4);  // processed, not the first microphone passed on
    }
}

TEST_F(MicItemsTest, MicrophoneEffectOffers) {
    struct Step {
        MicEffectRequest request;
        bool read;  // a read through the selector rather than a set
        NTSTATUS expected;
    };
    // Echo only: the magic-voice selectors are refused.
    ASSERT_EQ(MakeMic(kFeatureMicEcho), STATUS_SUCCESS);
    const Step echoOnly[] = {
        {{4, 2}, false, STATUS_UNSUCCESSFUL},
        {{5, 1}, false, STATUS_UNSUCCESSFUL},
        {{4, 0}, true, STATUS_UNSUCCESSFUL},
        {{1, 0}, true, STATUS_SUCCESS},
        {{6, 0}, false, STATUS_INVALID_PARAMETER},
        {{0, 1}, false, STATUS_SUCCESS},  // nothing to switch: stays off
    };
    for (const Step& s : echoOnly) {
        SCOPED_TRACE(s.request.Selector);
        MicEffectRequest r = s.request;
        EXPECT_EQ(s.read ? Read(kItemMicEffect, &r) : Set(kItemMicEffect, r), s.expected);
    }
    const auto master = Stored(u"EnableMicEffect", 1, kMicInstance);
    ASSERT_EQ(master.size(), 1u);
    EXPECT_EQ(master[0], 0);
    TearDown();
    SetUp();
    // Magic voice only: mode 1 by default, a mode of echo is kept but refused and not written.
    ASSERT_EQ(MakeMic(kFeatureMagicVoice), STATUS_SUCCESS);
    MicEffectRequest mode{1, 0};
    EXPECT_EQ(Read(kItemMicEffect, &mode), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Set(kItemMicEffect, MicEffectRequest{1, 0}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(StoredWord(u"MicEffectMode"), 0xFFFFFFFFu);
    EXPECT_EQ(Set(kItemMicEffect, MicEffectRequest{4, 9}), STATUS_INVALID_PARAMETER);
}

// Magic voice switched on from user mode changes what the microphone records; a mode stored out
// of range starts as the default.
TEST_F(MicItemsTest, MagicVoiceChangesTheRecording) {
    StoreMic(u"MicEffectMode", ULONG(2));
    ASSERT_EQ(MakeMic(kFeatureMagicVoice | kFeatureMicEcho), STATUS_SUCCESS);
    MicEffectRequest mode{1, 0};
    ASSERT_EQ(Read(kItemMicEffect, &mode), STATUS_SUCCESS);
    EXPECT_EQ(mode.Value, 0);
    ASSERT_EQ(Set(kItemMicEffect, MicEffectRequest{1, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Set(kItemMicEffect, MicEffectRequest{5, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Set(kItemMicEffect, MicEffectRequest{0, 1}), STATUS_SUCCESS);
    auto* item = static_cast<CMicEffectItem*>(miniport_->FindPropertyItem(kItemMicEffect));
    ASSERT_TRUE(item->IsApplied());
    double changed = 0, level = 0;
    for (int block = 0; block < 100; ++block) {
        auto frames = TwoMicrophones(480);
        const auto dry = frames;
        ASSERT_EQ(item->Process(frames.data(), 480), STATUS_SUCCESS);
        if (block >= 50)
            for (size_t i = 0; i < frames.size(); ++i) {
                changed += double(frames[i] - dry[i]) * (frames[i] - dry[i]);
                level += double(dry[i]) * dry[i];
            }
    }
    EXPECT_GT(changed, 0.01 * level);
}

}  // namespace
}  // namespace wtest
