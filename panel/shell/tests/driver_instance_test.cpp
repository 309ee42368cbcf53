// The device binding's libraries, device list and default endpoints, endpoint names and the
// headset buttons, against test doubles of the two outside libraries.
#include "binding_fixture.h"
#include "panel/shell/shared_name_tables.h"

namespace {

// Each pair is checked in both directions, so the two lookups cannot drift apart. A type without a
// name gives "Unknown", a name without a type gives -1.
TEST(EndpointNames, NamesAndTypesMapBothWays) {
    struct Case {
        int32_t type;
        const char16_t* name;
    };
    const Case cases[] = {{1, u"Speaker"},   {2, u"MicIn"},     {3, u"LineIn"}, {4, u"SPDIFOut"},
                          {7, u"HeadPhone"}, {8, u"StereoMix"}, {9, u"HDMI"},   {1004, u"SPDIFIn"}};
    for (const Case& c : cases) {
        EXPECT_EQ(EndpointNameOfType(c.type), c.name);
        EXPECT_EQ(EndpointTypeOfName(c.name), c.type);
    }
    EXPECT_EQ(EndpointNameOfType(5), u"Unknown");
    EXPECT_EQ(EndpointNameOfType(10), u"Unknown");
    EXPECT_EQ(EndpointTypeOfName(u"AuxIn"), -1);
    // The lookup is case-sensitive: "Speaker" is type 1, its lower-case form is none.
    EXPECT_EQ(EndpointTypeOfName(u"speaker"), -1);
}

// The name alone is not enough: "SPDIF" is 1004 for "In" but 4 for "Out". A pair that does not fit
// together, or a null name, gives -1.
TEST(EndpointNames, ProfileEndpointsNeedNameAndDataFlow) {
    EXPECT_EQ(ProfileEndpointType(u"SPDIF", u"In"), 1004);
    EXPECT_EQ(ProfileEndpointType(u"SPDIF", u"Out"), 4);
    EXPECT_EQ(ProfileEndpointType(u"CDPlayer", u"Out"), 6);
    EXPECT_EQ(ProfileEndpointType(u"Speakers", u"In"), -1);
    EXPECT_EQ(ProfileEndpointType(nullptr, u"In"), -1);
}

// No endpoint is added here, so the prefix must resolve from the names alone. "SPDIFInVol" has to
// give the capture type 1004, and "EQ", which has no endpoint in front, gives -1.
TEST_F(BindingTest, FeatureNamesResolveByTheirEndpointPrefix) {
    CDriverInstance& driver = Bind(false);
    EXPECT_EQ(driver.EndpointTypeFromPrefix(u"SpeakerEQ"), 1);
    EXPECT_EQ(driver.EndpointTypeFromPrefix(u"HeadPhoneVirtual"), 7);
    EXPECT_EQ(driver.EndpointTypeFromPrefix(u"SPDIFInVol"), 1004);
    EXPECT_EQ(driver.EndpointTypeFromPrefix(u"EQ"), -1);
}

TEST_F(BindingTest, WithoutTheLibrariesTheBindingWorksOnAnEmptyList) {
    // The folder must go before Bind, so that the binding finds no libraries to load.
    std::filesystem::remove_all(folder.Native("Program/Driver"));
    CDriverInstance& driver = Bind();
    EXPECT_EQ(driver.Initialize(), 0);
    EXPECT_EQ(driver.GetDeviceCount(), 0);
    // The two directions report the missing endpoint differently: a write says it is not listed, a
    // read gives the general failure.
    EXPECT_EQ(SetInt(1, u"MuteControl", 1), kDeviceNotListed);
    int32_t value = 0;
    EXPECT_EQ(GetInt(1, u"MuteControl", &value), kDeviceFailure);
    EXPECT_FALSE(driver.PlayTestSound(u"C:\\tone.wav", 0));
    driver.StartHidDevice(nullptr, nullptr);
}

TEST_F(BindingTest, InitializeCountsOnlyActiveEndpointsThatPassTheFilter) {
    vorna->Add(0, 1, 2, kHeadsetId, kPlainFeatures);  // disabled
    CDriverInstance& driver = Bind(false);
    EXPECT_TRUE(vorna->initialised);
    EXPECT_EQ(driver.Initialize(), 0);
    // The disabled render endpoint, state 2, is still there, so the count of 1 comes from this
    // active capture endpoint.
    vorna->Add(1, 2, 1, kHeadsetId, kPlainFeatures);
    EXPECT_EQ(driver.Initialize(), 1);
    EXPECT_EQ(driver.GetDeviceCount(), 0) << "counting leaves the list alone";
    // An active endpoint remains, but a nonzero result from CreateDeviceList makes the count 0.
    vorna->createDeviceListResult = 1;
    EXPECT_EQ(driver.Initialize(), 0);
}

// A device needs both a known pair of vendor and product ids, in either letter case, and at least
// seven non-empty feature words. The row "1,,2,3,4,5,6" has seven fields but six words, so it is
// left out.
TEST_F(BindingTest, TheFilterTakesOurHeadsetsWithSevenFeatureWords) {
    struct Case {
        const char16_t* id;
        const char16_t* features;
        bool listed;
    };
    const Case cases[] = {
        {kHeadsetId, u"1,2,3,4,5,6,7", true},
        {u"usb\\vid_3c77&pid_0241", u"1,2,3,4,5,6,7", true},
        {u"USB\\VID_3C77&PID_0270&MI_00", u"1,2,3,4,5,6,7", true},  // variant D
        {u"USB\\VID_3C77&PID_0280&MI_00", u"1,2,3,4,5,6,7", true},  // the class 2.0 headset
        {u"USB\\VID_2E7A&PID_0D01&MI_00", u"1,2,3,4,5,6,7", true},  // another maker's, our chip
        {u"USB\\VID_3C77&PID_9999", u"1,2,3,4,5,6,7", false},       // our vendor, another product
        {u"USB\\VID_1234&PID_0240", u"1,2,3,4,5,6,7", false},
        // Each id is served only with its own vendor's: neither another maker's device without
        // our chip nor our product id under the other maker's vendor id.
        {u"USB\\VID_2E7A&PID_0A01", u"1,2,3,4,5,6,7", false},
        {u"USB\\VID_2E7A&PID_0240", u"1,2,3,4,5,6,7", false},
        {u"USB\\VID_3C77&PID_0D01", u"1,2,3,4,5,6,7", false},
        {kHeadsetId, u"1,2,3,4,5,6", false},
        {kHeadsetId, u"1,,2,3,4,5,6", false},  // empty pieces do not count
    };
    for (const Case& c : cases)
        vorna->Add(0, 1, 1, c.id, c.features);
    CDriverInstance& driver = Bind();
    int listed = 0;
    for (const Case& c : cases)
        listed += c.listed;
    // The synthetic line input follows the listed render endpoints.
    EXPECT_EQ(driver.GetDeviceCount(), listed + 1);
}

TEST_F(BindingTest, FeatureWordsAreFieldsZeroFourAndSix) {
    // The 99s are decoys. 5 is binary 101, with bit 2 set and bit 1 clear, while 99 is 1100011,
    // with bit 2 clear and bit 1 set, so reading a neighbouring field would turn both the EQ and
    // the EM answer round.
    vorna->Add(0, 1, 1, kHeadsetId, u"5,99,99,99,64,99,1,99");
    CDriverInstance& driver = Bind();
    EXPECT_EQ(driver.IsFeatureSupported(u"SpeakerEQ"), 1);  // bit 2 of 5
    EXPECT_EQ(driver.IsFeatureSupported(u"SpeakerEM"), 0);  // bit 1 of 5
    EXPECT_EQ(driver.IsFeatureSupported(u"SpeakerOrvixSS"), 0);
    EXPECT_EQ(driver.IsFeatureSupported(u"SpeakerEX"), 1);
}

TEST_F(BindingTest, CaptureSpdifIsRenumberedAndTheLineInputIsAddedLast) {
    vorna->Add(0, EndpointType_SPDIFOut, 1, kHeadsetId, kPlainFeatures);
    // State 4 is not active, yet the speaker must still be listed, unlike the capture endpoint
    // with state 16 below.
    vorna->Add(0, EndpointType_Speaker, 4, kHeadsetId, kPlainFeatures);
    vorna->Add(1, EndpointType_SPDIFOut, 1, kHeadsetId, kPlainFeatures);
    vorna->Add(1, 6, 16, kHeadsetId, kPlainFeatures);  // a state no endpoint has
    CDriverInstance& driver = Bind();
    std::vector<int32_t> types;
    driver.GetEndpointTypes(types);
    // Render endpoints come first, then capture, then the added line input, type 3. The capture
    // SPDIF was added as type 4 and appears as 1004, which keeps it apart from the render one.
    EXPECT_EQ(types, (std::vector<int32_t>{4, 1, 1004, 3}));
    // The line input is active exactly when the speaker is.
    EXPECT_EQ(driver.GetEndpointState(u"LineIn"), 3u);
    EXPECT_EQ(driver.GetAADeviceName(), u"SPDIFOut");
}

// The preferred endpoints are added second in both lists, so choosing simply the first would give
// SPDIFOut and StereoMix and fail.
TEST_F(BindingTest, DefaultsPreferSpeakersAndTheMicrophoneAndAreWrittenToTheDevice) {
    vorna->Add(0, EndpointType_SPDIFOut, 1, kHeadsetId, kPlainFeatures);
    vorna->Add(0, EndpointType_HeadPhone, 1, kHeadsetId, kPlainFeatures);
    vorna->Add(1, EndpointType_StereoMix, 1, kHeadsetId, kPlainFeatures);
    vorna->Add(1, EndpointType_MicIn, 1, kHeadsetId, kPlainFeatures);
    CDriverInstance& driver = Bind();
    EXPECT_EQ(driver.GetDefaultRenderName(), u"HeadPhone");
    EXPECT_EQ(driver.GetDefaultCaptureName(), u"MicIn");
    EXPECT_EQ(Writes(),
              (std::vector<std::string>{"DefaultDeviceControl@0=1", "DefaultDeviceControl@0=1"}));
    // The two logged writes read the same, so the keys show where they went: 2 is the second
    // render endpoint, and 1 + 1 + 100 = 102 the second capture one.
    EXPECT_EQ(vorna->ByKey(2)->values[u"DefaultDeviceControl@0"], u"1");
    EXPECT_EQ(vorna->ByKey(102)->values[u"DefaultDeviceControl@0"], u"1");
}

TEST_F(BindingTest, AnEndpointTheDeviceFlagsAsDefaultIsKept) {
    vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, kPlainFeatures);
    // Add returns a reference into a vector, which the next Add may move, so the value is set on
    // it at once. The flag sits on HDMI because the speaker would win without it.
    vorna->Add(0, EndpointType_HDMI, 1, kHeadsetId, kPlainFeatures)
        .values[u"DefaultDeviceControl@0"] = u"1";
    CDriverInstance& driver = Bind();
    EXPECT_EQ(driver.GetDefaultRenderName(), u"HDMI");
    // The setter gives 1 when the default really changes, and 0 both for an endpoint it cannot use
    // and for the present default.
    EXPECT_EQ(driver.SetDefaultRenderByName(u"MicIn"), 0) << "a capture type is no render default";
    EXPECT_EQ(driver.SetDefaultRenderByName(u"HDMI"), 0) << "already the default";
    EXPECT_EQ(driver.SetDefaultRenderByName(u"Speaker"), 1);
    EXPECT_EQ(driver.GetDefaultRenderName(), u"Speaker");
    // The device's own flags decide a refresh; the synthetic record is not asked.
    vorna->ByKey(2)->values[u"DefaultDeviceControl@0"] = u"0";
    // False means the default stayed the same: with HDMI's flag cleared, the speaker is still the
    // choice.
    EXPECT_FALSE(driver.RefreshDefaultDevices());
    // The flags are swapped behind the binding's back, as if the default had been changed
    // elsewhere, and the refresh must notice it and return true.
    vorna->ByKey(1)->values[u"DefaultDeviceControl@0"] = u"0";
    vorna->ByKey(2)->values[u"DefaultDeviceControl@0"] = u"1";
    EXPECT_TRUE(driver.RefreshDefaultDevices());
    EXPECT_EQ(driver.GetDefaultRenderName(), u"HDMI");
}

TEST_F(BindingTest, AFailingDeviceListKeepsThePreviousList) {
    AddHeadset();
    CDriverInstance& driver = Bind();
    const int listed = driver.GetDeviceCount();
    vorna->createDeviceListResult = 5;
    // The endpoints are emptied as well, so a binding that ignored the error and rebuilt its list
    // would show a different count.
    vorna->endpoints[0].clear();
    driver.EnumerateDevices();
    EXPECT_EQ(driver.GetDeviceCount(), listed);
}

TEST_F(BindingTest, DisplayNamesFallBackToTheVolumeName) {
    vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, kPlainFeatures).displayName =
        u"Skarrow KD240";
    // This endpoint gets no display name, so the binding answers with the endpoint name plus
    // "Vol". A name that is no endpoint gives an empty text instead.
    vorna->Add(0, EndpointType_HeadPhone, 1, kHeadsetId, kPlainFeatures);
    CDriverInstance& driver = Bind();
    EXPECT_EQ(driver.GetEndpointDisplayName(u"Speaker"), u"Skarrow KD240");
    EXPECT_EQ(driver.GetEndpointDisplayName(u"HeadPhone"), u"HeadPhoneVol");
    EXPECT_EQ(driver.GetEndpointDisplayName(u"AuxIn"), u"");
}

TEST_F(BindingTest, ButtonsReportTheStateOfTheirBoundSwitch) {
    vorna->Add(0, EndpointType_HeadPhone, 1, kHeadsetId, kPlainFeatures)
        .values[u"Enable_VERDIK_HPSPK_LFX"] = u"1";
    vorna->Add(1, EndpointType_MicIn, 1, kHeadsetId, kPlainFeatures).values[u"Enable_ENC_LFX"] =
        u"0";
    // Each record names the type and data flow of the endpoint whose switch it follows: the
    // headphones on render (0) and the microphone on capture (1). The switches start as "1" and
    // "0", so the two reported states must differ.
    hid->buttons = {{kHidButtonSurround, {}, 7, EndpointType_HeadPhone, 0, 1, 0},
                    {kHidButtonNoiseCancel, {}, 7, EndpointType_MicIn, 1, 1, 0}};
    CDriverInstance& driver = Bind();
    void* notify = nullptr;
    // With no button callback given, the start must still report the present states through the
    // library's notify function, in the order of the buttons.
    driver.StartHidDevice(nullptr, &notify);
    EXPECT_EQ(hid->vendorId, u"0x3C77");
    EXPECT_EQ(hid->productId, u"0x0240");
    EXPECT_EQ(hid->closeCalls, 1) << "a running button device is closed first";
    ASSERT_EQ(hid->notified.size(), 2u);
    EXPECT_EQ(hid->notified[0].state, 1u);
    EXPECT_EQ(hid->notified[1].state, 0u);

    // A press toggles the switch on the device.
    int32_t state = -1;
    // The state starts at -1, which is no switch value, so it shows whether the call wrote an
    // answer. The microphone's switch was "0" and becomes 1, on key 101, the first capture
    // endpoint.
    driver.ToggleButtonFeature(EndpointType_MicIn, 1, u"Enable_ENC_LFX", &state, 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(vorna->ByKey(101)->values[u"Enable_ENC_LFX"], u"1");
    // No active endpoint of that type and flow: the state is left alone.
    state = -1;
    // The same type with flow 0 asks for a render microphone, and there is none.
    driver.ToggleButtonFeature(EndpointType_MicIn, 0, u"Enable_ENC_LFX", &state, 1);
    EXPECT_EQ(state, -1);
}

TEST_F(BindingTest, ButtonStatesAreSkippedWithoutASizeAnswer) {
    AddHeadset();
    hid->buttons = {{kHidButtonSurround, {}, 0, EndpointType_Speaker, 0, 1, 0}};
    // The binding takes E_INVALIDARG as the proper reply to a size query. With S_OK it must skip
    // the states but still hand out the notify function.
    hid->sizeAnswer = S_OK;
    CDriverInstance& driver = Bind();
    void* notify = nullptr;
    driver.StartHidDevice(nullptr, &notify);
    EXPECT_NE(notify, nullptr);
    EXPECT_TRUE(hid->notified.empty());
    // Now the size query would work but the start fails, so each of the two conditions is shown to
    // stop the reports by itself.
    hid->startResult = 1;
    hid->sizeAnswer = E_INVALIDARG;
    driver.StartHidDevice(nullptr, &notify);
    EXPECT_TRUE(hid->notified.empty());
}

TEST_F(BindingTest, TheLibraryIsClosedWhenTheBindingGoes) {
    AddHeadset();
    Bind();
    // Destroying the binding must call VornaLibUnInit, the one function of the double that sets
    // this flag.
    binding.reset();
    EXPECT_TRUE(vorna->uninitialised);
}

}  // namespace
