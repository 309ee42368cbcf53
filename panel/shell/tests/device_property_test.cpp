// Property reads and writes through the binding: parsing by value type, compare-before-write,
// the cache and its keys, the two-channel values of the second volume stage and the line
// input's routing, and answers the library does not terminate.
#include <thread>

#include "binding_fixture.h"

namespace {

class PropertyTest : public BindingTest {
protected:
    // The endpoints must exist before Bind, which enumerates them. The calls made by that
    // enumeration are then dropped, so that a test sees just its own.
    void SetUp() override {
        BindingTest::SetUp();
        AddHeadset();
        speaker = &vorna->endpoints[0][0];
        Bind();
        vorna->calls.clear();
    }
    VornaDoubleEndpoint* speaker = nullptr;
};

TEST_F(PropertyTest, AnswersAreParsedByTheValueType) {
    speaker->values[u"VolumeControl@0"] = u"-12.5";
    // An integer read takes the leading number and ignores the text after it.
    speaker->values[u"BoostControl"] = u"3 dB";
    speaker->values[u"GetDriverVer"] = u"6.0.1.8";
    speaker->values[u"DevBitDepthControl"] = u"70000";
    float level = 0;
    EXPECT_EQ(GetFloat(1, u"VolumeControl", 0, &level), 0);
    EXPECT_EQ(level, -12.5f);
    int32_t boost = 0;
    EXPECT_EQ(GetInt(1, u"BoostControl", &boost), 0);
    EXPECT_EQ(boost, 3);
    char16_t text[256];
    // The filler shows how far the read writes. The size is in bytes, so 512 covers all 256
    // characters, and a caller's buffer must have room for the full size even when the answer is
    // short.
    std::fill(std::begin(text), std::end(text), u'#');
    void* place = text;
    EXPECT_EQ(binding->GetProperty(1, u"GetDriverVer", &place, PropertyValue_Text, 512, nullptr, 0,
                                   0, 1, 0),
              0);
    EXPECT_EQ(std::u16string(text), u"6.0.1.8");
    EXPECT_EQ(text[255], 0) << "a text read copies its whole size";
    uint16_t bits[2] = {0xAAAA, 0xAAAA};
    place = bits;
    // The size passed is 0, so the value type alone decides that two bytes are written. 70000 does
    // not fit in them and keeps its low 16 bits, 4464.
    EXPECT_EQ(binding->GetProperty(1, u"DevBitDepthControl", &place, PropertyValue_Short, 0,
                                   nullptr, 0, 0, 0, 0),
              0);
    EXPECT_EQ(bits[0], uint16_t(70000 & 0xFFFF));
    EXPECT_EQ(bits[1], 0xAAAA) << "a short read writes two bytes";
}

TEST_F(PropertyTest, AFailedReadLeavesTheCallersValue) {
    int32_t value = 42;
    // The library's own reason (here: a name it has no value for) reads as a failure.
    EXPECT_EQ(GetInt(1, u"MuteControl", &value), kDeviceFailure);
    EXPECT_EQ(value, 42);
    // Type 5 is not part of the headset set up here, and a missing endpoint gives the same failure
    // code as a missing value.
    EXPECT_EQ(GetInt(5, u"MuteControl", &value), kDeviceFailure) << "no such endpoint";
}

TEST_F(PropertyTest, AnUnchangedValueIsNotWrittenAgain) {
    speaker->values[u"VolumeScalarControl@-1"] = u"0.500000";
    // The comparison has a tolerance: 0.52 is close enough to the device's 0.50 to be skipped,
    // while 0.56 is written.
    EXPECT_EQ(SetFloat(1, u"VolumeScalarControl", 0.52f, -1, 1), 0);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(SetFloat(1, u"VolumeScalarControl", 0.56f, -1, 1), 0);
    EXPECT_EQ(Writes(), (std::vector<std::string>{"VolumeScalarControl@-1=0.560000"}));
    // Without compare a write always reaches the library.
    EXPECT_EQ(SetFloat(1, u"VolumeScalarControl", 0.56f, -1), 0);
    EXPECT_EQ(Writes().size(), 2u);
    EXPECT_NE(binding->GetLastSetTick(), 0u);
}

TEST_F(PropertyTest, ASkippedWriteLeavesTheWriteSection) {
    speaker->values[u"VolumeScalarControl@-1"] = u"0.500000";
    EXPECT_EQ(SetFloat(1, u"VolumeScalarControl", 0.5f, -1, 1), 0);
    int result = -2;
    // The second write must come from another thread, because a lock such as a Windows critical
    // section lets its own thread in again and would hide a missing release. If the skipped write
    // had kept the section, the join would hang instead of an expectation failing.
    std::thread other([&] { result = SetInt(1, u"MuteControl", 1); });
    other.join();
    EXPECT_EQ(result, 0);
}

TEST_F(PropertyTest, WritesAndReadsAreCachedUnderTheirKeys) {
    EXPECT_EQ(SetFloat(1, u"VolumeScalarControl", 0.75f, -1), 0);
    float level = 0;
    // The final 1 reads from the cache, where the write above left its value under channel -1.
    EXPECT_EQ(GetFloat(1, u"VolumeScalarControl", -1, &level, 1), 0);
    EXPECT_EQ(level, 0.75f);
    // Only the four volume names carry their channel in the key.
    speaker->values[u"MuteControl@1"] = u"1";
    int32_t muted = 0;
    int32_t channel = 1;
    void* place = &muted;
    void* parameter = &channel;
    // The last two arguments store the answer in the cache and bypass the cache for this read.
    // MuteControl's key has no channel, so the read below finds the answer for channel 1 without
    // naming a channel.
    EXPECT_EQ(binding->GetProperty(1, u"MuteControl", &place, 1, 4, &parameter, 1, 4, 1, 0), 0);
    int32_t cached = 0;
    EXPECT_EQ(GetInt(1, u"MuteControl", &cached, 1), 0);
    EXPECT_EQ(cached, 1);
    // Channel 1 of a volume has its own key, so the value cached for channel -1 does not answer
    // for it.
    EXPECT_EQ(GetFloat(1, u"VolumeScalarControl", 1, &level, 1), kCacheMiss);
    EXPECT_EQ(level, 0.75f) << "a miss leaves the value";
}

TEST_F(PropertyTest, TheDefaultFlagIsCachedByDirection) {
    // Enumeration read the flags with the store flag; the key is the direction's, whatever the
    // endpoint or parameter.
    int32_t value = 0;
    EXPECT_EQ(GetInt(1, u"DefaultDeviceControl", &value, 1), 0);
    EXPECT_EQ(value, 1);
    vorna->Add(0, EndpointType_HDMI, 1, kHeadsetId, kPlainFeatures)
        .values[u"DefaultDeviceControl@0"] = u"0";
    binding->EnumerateDevices();
    // Starting from -1 makes sure that the 0 expected below was really delivered.
    value = -1;
    EXPECT_EQ(GetInt(EndpointType_HDMI, u"DefaultDeviceControl", &value, 1), 0);
    EXPECT_EQ(value, 0) << "the HDMI endpoint's flag replaced the speaker's under Render.";
    // The microphone's flag is kept under the capture direction, so the HDMI endpoint's 0 did not
    // touch it.
    EXPECT_EQ(GetInt(EndpointType_MicIn, u"DefaultDeviceControl", &value, 1), 0);
    EXPECT_EQ(value, 1);
}

TEST_F(PropertyTest, TextValuesAreNotCached) {
    char16_t text[256] = {};
    void* place = text;
    // This read asks for its answer to be stored, yet the cache read that follows still misses.
    ASSERT_EQ(binding->GetProperty(1, u"GetDeviceID", &place, PropertyValue_Text, 512, nullptr, 0,
                                   0, 1, 0),
              0);
    EXPECT_EQ(binding->GetProperty(1, u"GetDeviceID", &place, PropertyValue_Text, 512, nullptr, 0,
                                   0, 0, 1),
              kCacheMiss);
}

TEST_F(PropertyTest, AnAnswerThatFillsTheBufferIsCutAtItsEnd) {
    speaker->values[u"GetAudioCodecName"] = std::u16string(600, u'x');
    // The 1024 bytes hold 512 characters, so 511 of the 600 arrive and the last place goes to the
    // terminating zero.
    char16_t text[512] = {};
    void* place = text;
    ASSERT_EQ(binding->GetProperty(1, u"GetAudioCodecName", &place, PropertyValue_Text, 1024,
                                   nullptr, 0, 0, 0, 0),
              0);
    EXPECT_EQ(std::u16string(text, 511), std::u16string(511, u'x'));
    EXPECT_EQ(text[511], 0);
    // A value larger than the library's buffers is refused whole.
    std::vector<uint8_t> big(2048);
    place = big.data();
    // The refusal depends on the size passed, not on the length of the answer: the same property
    // was read with 1024 bytes above.
    EXPECT_EQ(binding->GetProperty(1, u"GetAudioCodecName", &place, PropertyValue_Text, 2048,
                                   nullptr, 0, 0, 0, 0),
              kDeviceFailure);
    EXPECT_EQ(binding->SetProperty(1, u"GetAudioCodecName", big.data(), PropertyValue_Text, 2048,
                                   nullptr, 0, 0, 0),
              kDeviceFailure);
}

TEST_F(PropertyTest, BothChannelsOfTheSecondStageKeepTheirRatio) {
    struct Case {
        const char16_t* left;
        const char16_t* right;
        float value;
        const char* writeLeft;
        const char* writeRight;
    };
    // The louder channel takes the new value and the other is scaled with it: 0.6 and 0.3 set to
    // 0.8 give 0.8 and 0.3 * 0.8 / 0.6 = 0.4. Channels as close as 0.30 and 0.32 count as equal
    // and both get 0.8, where the exact ratio would give 0.75 on the left.
    const Case cases[] = {
        {u"0.6", u"0.3", 0.8f, "0.800000", "0.400000"},
        {u"0.3", u"0.6", 0.8f, "0.400000", "0.800000"},
        {u"0.30", u"0.32", 0.8f, "0.800000", "0.800000"},
    };
    for (const Case& c : cases) {
        speaker->values[u"AAVolumeScalarControl@0"] = c.left;
        speaker->values[u"AAVolumeScalarControl@1"] = c.right;
        vorna->calls.clear();
        // Channel -1 addresses both channels, so one call becomes two writes, left before right.
        EXPECT_EQ(SetFloat(1, u"AAVolumeScalarControl", c.value, -1), 0);
        EXPECT_EQ(Writes(), (std::vector<std::string>{
                                std::string("AAVolumeScalarControl@0=") + c.writeLeft,
                                std::string("AAVolumeScalarControl@1=") + c.writeRight}));
    }
    // Levels in dB keep their distance: a ratio of dB values would divide by zero at 0 dB.
    speaker->values[u"AAVolumeControl@0"] = u"0";
    speaker->values[u"AAVolumeControl@1"] = u"-6";
    vorna->calls.clear();
    // The louder channel moves from 0 to -10 and the other stays 6 dB below it, at -16.
    EXPECT_EQ(SetFloat(1, u"AAVolumeControl", -10, -1), 0);
    EXPECT_EQ(Writes(), (std::vector<std::string>{"AAVolumeControl@0=-10.000000",
                                                  "AAVolumeControl@1=-16.000000"}));
}

TEST_F(PropertyTest, TheSecondStageReadsAsItsLouderChannel) {
    speaker->values[u"AAVolumeScalarControl@0"] = u"0.25";
    speaker->values[u"AAVolumeScalarControl@1"] = u"0.5";
    float level = 0;
    EXPECT_EQ(GetFloat(1, u"AAVolumeScalarControl", -1, &level), 0);
    EXPECT_EQ(level, 0.5f);
    // Now the left channel is the louder one, so a read that took a fixed side would fail one of
    // the two checks.
    speaker->values[u"AAVolumeScalarControl@0"] = u"0.75";
    EXPECT_EQ(GetFloat(1, u"AAVolumeScalarControl", -1, &level), 0);
    EXPECT_EQ(level, 0.75f);
}

TEST_F(PropertyTest, TheLineInputsSecondStageGoesToTheRenderEndpoint) {
    // The headset has no line input of its own, so its second stage is reached through the speaker
    // under the Ex name. The 3 in the key is the line input's endpoint type, sent as the first
    // parameter.
    speaker->values[u"AAVolumeControlEx@3"] = u"-4.5";
    float level = 0;
    EXPECT_EQ(GetFloat(EndpointType_LineIn, u"AAVolumeControl", 1, &level), 0);
    EXPECT_EQ(level, -4.5f);
    EXPECT_EQ(SetFloat(EndpointType_LineIn, u"AAVolumeControl", -3, 1), 0);
    // One read and one write make two calls, so neither asks the library for anything more.
    ASSERT_EQ(vorna->calls.size(), 2u);
    for (const VornaDoubleCall& call : vorna->calls) {
        EXPECT_EQ(call.key, 1u) << "the speaker's identity";
        EXPECT_EQ(call.name, u"AAVolumeControlEx");
        EXPECT_EQ(call.parameter[0], 3);
        EXPECT_EQ(call.parameter[1], 1);
        EXPECT_EQ(call.parameter[2], 1);
    }
    // A name without "AA" goes to the library with the synthetic record's own identity, which
    // the library does not know.
    vorna->calls.clear();
    // The write fails, but only after it has reached the library, as the recorded call with key 0
    // shows.
    EXPECT_NE(SetInt(EndpointType_LineIn, u"MuteControl", 1), 0);
    ASSERT_EQ(vorna->calls.size(), 1u);
    EXPECT_EQ(vorna->calls[0].key, 0u);
    EXPECT_EQ(vorna->calls[0].name, u"MuteControl");
}

TEST_F(PropertyTest, ReadsAndWritesFromTwoThreadsKeepTheCacheWhole) {
    speaker->values[u"VolumeScalarControl@0"] = u"0.5";
    // Even rounds write channel 0 and odd rounds channel 1. The last round, 499, writes 0.99 to
    // channel 1.
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i)
            SetFloat(1, u"VolumeScalarControl", float(i % 100) / 100, i % 2);
    });
    float level = 0;
    // These reads alternate between the library and the cache. Their results are not checked,
    // because what channel 0 holds at a given moment depends on the timing of the threads.
    for (int i = 0; i < 500; ++i)
        GetFloat(1, u"VolumeScalarControl", 0, &level, i % 2);
    writer.join();
    // After the join, the cached value of channel 1 must be the writer's last one; the reads of
    // channel 0 use another key and cannot have replaced it.
    EXPECT_EQ(GetFloat(1, u"VolumeScalarControl", 1, &level, 1), 0);
    EXPECT_EQ(level, 0.99f);
}

}  // namespace
