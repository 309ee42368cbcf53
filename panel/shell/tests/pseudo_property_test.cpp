// The panel-side pseudo properties and their backup file "Profile.xml".
#include "binding_fixture.h"
#include "platform/win32/debug_output.h"

namespace {

// Adds to the binding fixture three endpoints on the library's double, a record of the debug
// output, and ways to look into the backup file. Bind stands for a start of the panel, so calling
// it twice in a test plays a restart.
class PseudoPropertyTest : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();
        vorna->Add(0, EndpointType_Speaker, 1, kHeadsetId, kPlainFeatures);
        vorna->Add(0, EndpointType_HeadPhone, 1, kHeadsetId, kPlainFeatures);
        vorna->Add(1, EndpointType_MicIn, 1, kHeadsetId, kPlainFeatures);
        // The hook keeps a pointer to this fixture, so TearDown removes it before anything else
        // goes.
        plat::SetDebugOutputHook([this](std::u16string_view text) { traces.emplace_back(text); });
    }
    void TearDown() override {
        plat::SetDebugOutputHook(nullptr);
        BindingTest::TearDown();
    }
    std::string Backup() const { return folder.Read("Data/Profile.xml"); }
    // Finds the endpoint, then the group after it, then the property's UIName, and steps back to
    // the Value written before that name in the same element. A step that finds nothing leaves
    // npos, from which the later searches find nothing either, so the result is empty.
    std::string ValueOf(const std::string& endpoint, const std::string& group,
                        const std::string& uiName) const {
        const std::string file = Backup();
        size_t at = file.find("<Endpoint Name=\"" + endpoint + "\"");
        at = file.find("<ApoEffect Name=\"" + group + "\"", at);
        at = file.find("UIName=\"" + uiName + "\"", at);
        const size_t value = file.rfind("Value=\"", at);
        // 7 is the length of Value=" with its opening quote. For Value="1" the text starts 7
        // characters on and runs up to the next quote, which gives "1".
        return at == std::string::npos
                   ? ""
                   : file.substr(value + 7, file.find('"', value + 7) - value - 7);
    }

    std::vector<std::u16string> traces;
};

TEST_F(PseudoPropertyTest, AMissingBackupIsWrittenWithEveryDefault) {
    Bind();
    // A first start without a backup is normal: nothing is said about it, then or later.
    Bind();
    for (const std::u16string& trace : traces)
        EXPECT_EQ(trace.find(u"Profile.xml"), std::u16string::npos) << plat::U8(trace);
    const std::string file = Backup();
    // A match of rfind at position 0 means that the file starts with this text.
    EXPECT_EQ(file.rfind("<Profile Name=\"Backup\"", 0), 0u);
    size_t endpoints = 0;
    for (size_t at = file.find("<Endpoint "); at != std::string::npos;
         at = file.find("<Endpoint ", at + 1))
        ++endpoints;
    // Only three endpoints were added to the double, yet the backup lists all eleven, so it does
    // not depend on which devices are present.
    EXPECT_EQ(endpoints, 11u);
    EXPECT_NE(file.find("<Property Name=\"\" Value=\"1\" UIName=\"__FrontBalance\" "
                        "ValueType=\"System.Boolean\" Args=\"\" ArgsType=\"\" />"),
              std::string::npos);
    EXPECT_EQ(ValueOf("Headphone", "HeadphoneVirtual", "__Clockwise"), "0");
    // No temporary file may stay behind next to the finished backup.
    EXPECT_FALSE(std::filesystem::exists(folder.Native("Data/Profile.xml.tmp")));
}

TEST_F(PseudoPropertyTest, RotationModesBelongToTheirEndpointOnly) {
    Bind();
    EXPECT_EQ(SetInt(EndpointType_HeadPhone, u"__Clockwise", 1), 0);
    // Read from the file right after the call and without a new Bind, so the change is saved at
    // once and not only at exit.
    EXPECT_EQ(ValueOf("Headphone", "HeadphoneVirtual", "__Clockwise"), "1");
    EXPECT_EQ(ValueOf("Speakers", "VirtualSpeaker", "__Clockwise"), "0");
    int32_t value = -1;
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"__Clockwise", &value), 0);
    EXPECT_EQ(value, 0);
    // Makes sure the loop below has calls to look at; with an empty list it would pass without
    // checking anything.
    EXPECT_TRUE(vorna->calls.size() > 0);
    for (const VornaDoubleCall& call : vorna->calls)
        EXPECT_NE(call.name.rfind(u"__", 0), 0u) << "pseudo properties never reach the library";
}

TEST_F(PseudoPropertyTest, NamesAGroupDoesNotHoldFail) {
    Bind();
    int32_t value = 0;
    // -1 is the answer for a name that the endpoint's groups do not hold. The same __AABalance
    // fails for the headphone and succeeds for the microphone, so names are looked up per
    // endpoint.
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"__Balance", &value), -1);
    EXPECT_EQ(GetInt(EndpointType_HeadPhone, u"__AABalance", &value), -1);
    EXPECT_EQ(GetInt(EndpointType_MicIn, u"__AABalance", &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(GetInt(EndpointType_MicIn, u"__ListenToDevice", &value), -1);
}

TEST_F(PseudoPropertyTest, AFloatWriteIsKeptAsItsText) {
    Bind();
    // The default of __FrontBalance is 1, so a 0 read back later can only come from this write.
    const float zero = 0;
    EXPECT_EQ(binding->SetProperty(EndpointType_Speaker, u"__FrontBalance", &zero,
                                   PropertyValue_Float, 4, nullptr, 0, 0, 0),
              0);
    EXPECT_EQ(ValueOf("Speakers", "SpeakerVolume", "__FrontBalance"), "0.000000");
    int32_t value = -1;
    // The stored text "0.000000" is read as the integer 0, so a value written as a float can be
    // fetched as an integer.
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"__FrontBalance", &value), 0);
    EXPECT_EQ(value, 0);
    // And it survives a restart of the panel.
    Bind();
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"__FrontBalance", &value), 0);
    EXPECT_EQ(value, 0);
}

TEST_F(PseudoPropertyTest, AStoredBackupIsLoadedAtStart) {
    // Only the first property is usable. The others have an unknown name or no value, and the last
    // group is unknown; they are passed over without giving up the rest of the file.
    folder.Write("Data/Profile.xml",
                 "<Profile Name=\"Backup\" >\n"
                 "  <Endpoint Name=\"Speakers\" DataFlow=\"Out\">\n"
                 "    <ApoEffect Name=\"SpeakerVolume\">\n"
                 "      <Property Name=\"\" Value=\"0\" UIName=\"__RearBalance\" />\n"
                 "      <Property Value=\"0\" UIName=\"__Unknown\" />\n"
                 "      <Property UIName=\"__SideBalance\" />\n"
                 "    </ApoEffect>\n"
                 "    <ApoEffect Name=\"Nonsense\" />\n"
                 "  </Endpoint>\n"
                 "</Profile>\n");
    Bind();
    int32_t value = -1;
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"__RearBalance", &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(GetInt(EndpointType_Speaker, u"__SideBalance", &value), 0);
    // No value was stored for __SideBalance, so it keeps its default of 1.
    EXPECT_EQ(value, 1);
}

TEST_F(PseudoPropertyTest, ACorruptBackupIsIgnoredWithATraceAndRewritten) {
    // Three ways to be unusable: broken markup, a profile of another name, and well-formed markup
    // whose value is not a number. Unlike an unknown name, a bad value is reported.
    const std::string cases[] = {
        "<Profile Name=\"Backup\"><Endpoint",  // cut short
        "<Profile Name=\"Other\" >\n</Profile>\n",
        "<Profile Name=\"Backup\" >\n  <Endpoint Name=\"Speakers\" DataFlow=\"Out\">\n"
        "    <ApoEffect Name=\"SpeakerVolume\">\n"
        "      <Property Value=\"x; rm -rf\" UIName=\"__RearBalance\" />\n"
        "    </ApoEffect>\n  </Endpoint>\n</Profile>\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        folder.Write("Data/Profile.xml", bytes);
        // Cleared in each round, so that a trace from an earlier case cannot satisfy the check
        // below.
        traces.clear();
        Bind();
        int32_t value = -1;
        EXPECT_EQ(GetInt(EndpointType_Speaker, u"__RearBalance", &value), 0);
        EXPECT_EQ(value, 1);
        EXPECT_FALSE(traces.empty());
        // The file on disk has been replaced by one with the defaults, so the next start finds a
        // usable backup.
        EXPECT_EQ(ValueOf("Speakers", "SpeakerVolume", "__RearBalance"), "1");
    }
}

}  // namespace
