// What the binding answers about the device's features, its endpoint queries, the pages'
// default initialisers, test tones, listen-to-device and the ASIO control panel.
#include "binding_fixture.h"
#include "platform/win32/ini_file.h"

namespace {

// Builds the feature text a device reports: eight decimal words with commas between them, of which
// words 0, 4 and 6 can be set. Words(4) gives "4,0,0,0,0,0,0,0".
std::u16string Words(uint32_t w0, uint32_t w4 = 0, uint32_t w6 = 0) {
    const std::string text =
        std::to_string(w0) + ",0,0,0," + std::to_string(w4) + ",0," + std::to_string(w6) + ",0";
    return std::u16string(text.begin(), text.end());
}

// Turns bit numbers, which must lie in 0 to 31, into a word: Bits({17, 15}) is 0x28000.
uint32_t Bits(std::initializer_list<int> bits) {
    uint32_t word = 0;
    for (int bit : bits)
        word |= 1u << bit;
    return word;
}

TEST_F(BindingTest, FeaturesFollowTheFeatureWordsTypeAndDirection) {
    struct Case {
        int32_t type;
        uint32_t flow;
        uint32_t w0, w4, w6;
        int maxChannels;  // what "IsSupportFormat" accepts; 0 none
        const char16_t* feature;
        bool supported;
    };
    // A feature name is an endpoint name followed by the feature. Several rows come in pairs that
    // differ in one condition: bit 4 gives SVN unless bit 20 is set too, bit 12 gives ENC to the
    // microphone but not to the speaker, and bit 3 of word 4 needs a speaker with more than two
    // channels.
    const Case cases[] = {
        {7, 0, 0, 0, 0, 2, u"HeadPhoneSetting", true},
        {1, 0, 0, 0, 0, 2, u"SpeakerSetting", false},
        {1, 0, 0, 0, 0, 6, u"SpeakerSetting", true},
        {1, 0, Bits({14}), 0, 0, 0, u"SpeakerKaraoke", true},
        {2, 1, Bits({17}), 0, 0, 0, u"MicInKaraoke", false},
        {2, 1, Bits({17}), 0, 0, 0, u"MicInTovuMagicVoice", true},
        {2, 1, Bits({17, 15}), 0, 0, 0, u"MicInKaraoke", true},
        {1, 0, Bits({4, 20}), 0, 0, 0, u"SpeakerSVN", false},
        {1, 0, Bits({4}), 0, 0, 0, u"SpeakerSVN", true},
        {7, 0, Bits({3}), 0, 0, 0, u"HeadPhoneOmbrel", false},
        {1, 0, Bits({3}), 0, 0, 0, u"SpeakerOmbrel", true},
        {2, 1, Bits({12}), 0, 0, 0, u"MicInENC", true},
        {1, 0, Bits({12}), 0, 0, 0, u"SpeakerENC", false},
        {1, 0, 0, Bits({3}), 0, 2, u"SpeakerVantorMXIIx", false},
        {1, 0, 0, Bits({3}), 0, 8, u"SpeakerVantorMXIIx", true},
        {1, 0, 0, Bits({2}), 0, 0, u"SpeakerVantorHPVX", true},
        {1, 0, 0, 0, Bits({0}), 0, u"SpeakerEX", true},
        {1, 0, Bits({11}), 0, 0, 0, u"SpeakerAEC", true},
        {1, 0, 0, 0, 0, 0, u"SpeakerVol", true},
        {1, 0, Bits({2}), 0, 0, 0, u"SpeakerEq", false},  // names are case-sensitive
        {1, 0, Bits({2}), 0, 0, 0, u"HDMIEQ", false},     // no such endpoint
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(c.feature, c.feature + std::char_traits<char16_t>::length(c.feature)));
        // The double's endpoints outlive a row, so both directions are emptied, and Bind makes a
        // new binding that remembers nothing of the previous row's device.
        vorna->endpoints[0].clear();
        vorna->endpoints[1].clear();
        VornaDoubleEndpoint& endpoint =
            vorna->Add(c.flow, c.type, 1, kHeadsetId, Words(c.w0, c.w4, c.w6));
        // A limit of 6 answers "0" for 8 channels and "1" for 6, 4 and 2; a limit of 0 refuses all
        // four.
        for (int n : {8, 6, 4, 2})
            endpoint.values[FormatKey(n)] = n <= c.maxChannels ? u"1" : u"0";
        CDriverInstance& driver = Bind();
        EXPECT_EQ(driver.IsFeatureSupported(c.feature) != 0, c.supported);
    }
}

TEST_F(BindingTest, APlainFeatureAsksTheDefaultRenderEndpoint) {
    // The headphones have bit 2 of word 0, which stands for EQ, and the speaker has bit 1 of word
    // 6. Neither has the other's bit, so both answers flip when the default endpoint changes.
    vorna->Add(0, EndpointType_HeadPhone, 1, kHeadsetId, Words(Bits({2})));
    vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, Words(0, 0, 2));
    CDriverInstance& driver = Bind();
    EXPECT_EQ(driver.GetDefaultRenderName(), u"HeadPhone");
    EXPECT_NE(driver.IsFeatureSupported(u"EQ"), 0);
    EXPECT_EQ(driver.IsFeatureSupported(u""), 0);
    EXPECT_EQ(driver.HasDefaultRenderFeatureBit1(), 0u);
    driver.SetDefaultRenderByName(u"Speaker");
    EXPECT_EQ(driver.IsFeatureSupported(u"EQ"), 0);
    // The result is the masked word, 2 for bit 1, and not a plain 0 or 1.
    EXPECT_EQ(driver.HasDefaultRenderFeatureBit1(), 2u);
}

TEST_F(BindingTest, TheChannelCountIsAskedOnceFromTheLargest) {
    VornaDoubleEndpoint& speaker = vorna->Add(0, 1, 1, kHeadsetId, kPlainFeatures);
    // The double has no answer for 8 channels, which counts as a refusal.
    speaker.values[FormatKey(6)] = u"1";
    CDriverInstance& driver = Bind();
    // Binding enumerates the devices and calls the library itself; those calls must not enter the
    // count below.
    vorna->calls.clear();
    EXPECT_EQ(driver.GetMaxChannels(), 6u);
    EXPECT_EQ(driver.GetMaxChannels(), 6u);
    // 8 was asked and refused, 6 accepted; the second query answered from the record.
    EXPECT_EQ(vorna->calls.size(), 2u);
}

TEST_F(BindingTest, InitialisersRunForTheFeaturesEachEndpointHas) {
    vorna->Add(0, EndpointType_HeadPhone, 1, kHeadsetId, Words(Bits({0, 2, 14})));
    vorna->Add(1, EndpointType_MicIn, 1, kHeadsetId, Words(Bits({15})));
    vorna->Add(1, EndpointType_AuxIn, 1, kHeadsetId, Words(Bits({2})));
    // The vector is static so that lambdas without captures can reach it. It therefore outlives
    // the test body and is emptied before use.
    static std::vector<std::string> calls;
    calls.clear();
    FeatureDefaultInitialisers init;
    init.setting = [](int32_t t) { calls.push_back("setting " + std::to_string(t)); };
    init.equaliser = [](int32_t t) { calls.push_back("eq " + std::to_string(t)); };
    init.karaoke = [](int32_t t) { calls.push_back("karaoke " + std::to_string(t)); };
    init.microphoneKaraoke = [](int32_t t, int echo, int magic) {
        calls.push_back("mic " + std::to_string(t) + " " + std::to_string(echo) +
                        std::to_string(magic));
    };
    init.virtualSpeaker = [](int32_t t) { calls.push_back("virtual " + std::to_string(t)); };
    SetFeatureDefaultInitialisers(init);
    CDriverInstance& driver = Bind();
    // The result counts endpoints, not callbacks: four endpoints lead to five calls. The aux input
    // is counted although its bit 2 triggers no equaliser call.
    EXPECT_EQ(driver.InitFeatureDefaults(), 4);  // the synthetic line input is counted
    // The initialisers are registered outside the binding, so they are replaced with empty ones to
    // keep later tests from reaching these callbacks.
    SetFeatureDefaultInitialisers({});
    // "mic 2 10" is endpoint type 2 with echo 1 and magic 0, because bit 15 is set and bit 17 is
    // not.
    EXPECT_EQ(calls, (std::vector<std::string>{"setting 7", "eq 7", "karaoke 7", "virtual 7",
                                               "mic 2 10"}));
}

TEST_F(BindingTest, TestTonesPlayOnTheDefaultRenderEndpointsSpeaker) {
    AddHeadset();
    CDriverInstance& driver = Bind();
    // The masks are the Windows speaker position bits. The panel counts the rear pair as 2 and 3,
    // ahead of the centre and the subwoofer, so the mask is not 1 << channel: channel 2 gives
    // 0x10, not 0x4. The out-of-range numbers 9 and -1 fall back to the front left speaker.
    const struct {
        int channel;
        uint32_t mask;
    } cases[] = {{0, 0x1}, {1, 0x2},   {2, 0x10},  {3, 0x20}, {4, 0x4},
                 {5, 0x8}, {6, 0x200}, {7, 0x400}, {9, 0x1},  {-1, 0x1}};
    for (const auto& c : cases) {
        EXPECT_TRUE(driver.PlayTestSound(u"C:\\sound\\Center.wav", c.channel));
        EXPECT_EQ(vorna->playedMask, c.mask) << c.channel;
    }
    EXPECT_EQ(vorna->playedKey, 1u);
    EXPECT_EQ(vorna->playedPath, u"C:\\sound\\Center.wav");
    // A negative answer from the library makes playing fail, while stopping and closing still
    // succeed.
    vorna->playResult = -1;
    EXPECT_FALSE(driver.PlayTestSound(u"C:\\sound\\Center.wav", 0));
    EXPECT_TRUE(driver.StopTestSound());
    EXPECT_TRUE(driver.CloseTestSound());
}

TEST_F(BindingTest, ListeningStopsFirstAndStartsOnlyFromAStoppedSource) {
    vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, kPlainFeatures);
    vorna->Add(1, EndpointType_LineIn, 1, kHeadsetId, kPlainFeatures);
    CDriverInstance& driver = Bind();
    // A start is preceded by a stop even when nothing has been started yet.
    EXPECT_EQ(driver.SetListenToDevice(EndpointType_LineIn, 1), 1);
    EXPECT_EQ(vorna->listenCalls, (std::vector<std::string>{"stop 101", "run 101"}));
    // Listening now (flag 0): a failing stop answers 0 and does not start again.
    vorna->listenCalls.clear();
    vorna->listenStopResult = -1;
    EXPECT_EQ(driver.SetListenToDevice(EndpointType_LineIn, 1), 0);
    EXPECT_EQ(vorna->listenCalls, (std::vector<std::string>{"stop 101"}));
    // Stopped by force (flag 1): a failing stop is followed by a start.
    driver.StopAllListenToDevice(1);
    vorna->listenCalls.clear();
    // The stop result is still -1 here, so it is the recorded flag, not the library's answer, that
    // lets the start go ahead.
    EXPECT_EQ(driver.SetListenToDevice(EndpointType_LineIn, 1), 1);
    EXPECT_EQ(vorna->listenCalls, (std::vector<std::string>{"stop 101", "run 101"}));
    // No such source: nothing is called.
    vorna->listenCalls.clear();
    EXPECT_EQ(driver.SetListenToDevice(EndpointType_AuxIn, 1), 0);
    // The speaker is present but is a render endpoint, so it is turned down just like the absent
    // aux input.
    EXPECT_EQ(driver.SetListenToDevice(EndpointType_Speaker, 1), 0);
    EXPECT_TRUE(vorna->listenCalls.empty());
}

TEST_F(BindingTest, TheAsioPanelIsFoundByTheLowerCaseIdsInAsioIni) {
    // A section name is the vendor digits followed by the product digits, so vid_3c77 and pid_0240
    // lead to [3C770240].
    folder.Write("Program/ASIO.ini",
                 "[3C770240]\r\nGUID=4A3B2C1D-0E0F-4A4B-8C8D-112233445566\r\n"
                 "[2E7A0D01]\r\nGUID=not-a-guid\r\n");
    vorna->Add(0, 1, 1, u"usb\\vid_3c77&pid_0240&mi_00", kPlainFeatures);
    CDriverInstance& driver = Bind();
    driver.ShowAsioPanel();
    ASSERT_EQ(vorna->asioPanelCalls, 1);
    EXPECT_EQ(vorna->asioPanelGuid.Data1, 0x4A3B2C1Du);
    EXPECT_EQ(vorna->asioPanelGuid.Data4[7], 0x66);

    // Upper-case markers give no identifier; a text that is no identifier opens nothing.
    for (const char16_t* id : {kHeadsetId, u"usb\\vid_2e7a&pid_0d01"}) {
        // The binding picks up the changed id through the new enumeration. The first id has the
        // same digits as the section that worked above and differs in the case of its markers.
        vorna->endpoints[0][0].values[u"GetDeviceID"] = id;
        driver.EnumerateDevices();
        driver.ShowAsioPanel();
        EXPECT_EQ(vorna->asioPanelCalls, 1);
    }
}

}  // namespace
