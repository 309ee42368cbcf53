// The profile vocabulary against a device double: the table's shape, the endpoint-kind bits and
// file names, the names a profile may take, the writer's file, and the collect, apply and match
// walks with each row's mask, switch and skip rules; and the checks that keep a damaged profile,
// or one made for another headset, out of the list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "panel/markup/profile_control.h"
#include "panel/pages/profile_table.h"
#include "panel/pages/profile_walker.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"

namespace {

using plat::U16;
using plat::U8;

// Takes the tree of each load.
class TreeListener : public IProfileControllerListener {
public:
    // A tree that no test took is released with the listener, so an unclaimed load does not leak.
    ~TreeListener() override { Drop(); }
    // The incoming pointer is treated as a reference the listener owns. The tree held before is
    // released first, so at most the latest load is kept.
    void OnProfileLoaded(IXmlObject* r) override {
        Drop();
        root = r;
    }
    // Clearing root after the release lets Drop run again, as the destructor does, without
    // releasing the same tree twice.
    void Drop() {
        if (root)
            root->Release();
        root = nullptr;
    }
    // Passes ownership to the caller: root is cleared without a Release, so a later Drop cannot
    // touch the tree. Returns null when nothing was delivered since the last Take or Drop.
    IXmlObject* Take() {
        IXmlObject* r = root;
        root = nullptr;
        return r;
    }
    // Either null or the one tree the listener must release.
    IXmlObject* root = nullptr;
};

// Fixture for the walks: one walker over a device double whose values, features and endpoint
// states each test sets by hand. Parse turns text into a tree, Collect makes a record of it and
// Apply writes it to the double.
class ProfileWalk : public ::testing::Test {
protected:
    // The headset of these tests has a playback endpoint of type 1 and a microphone of type 2,
    // hence keys such as "1.EQ_Slider1" and "2.Enable_MAGICVOICE". The property map is built here,
    // ahead of every walk.
    void SetUp() override {
        driver.listed = 1;
        driver.endpointTypes = {EndpointType_Speaker, EndpointType_MicIn};
        walker.BuildPropertyMap();
    }
    // Runs before the fixture's members are destroyed, so the listener that Parse registered still
    // exists while the control is released.
    void TearDown() override {
        if (CProfileControl* control = GetProfileControl())
            control->Release();
    }
    // The tree of the profile text, or null when it does not load.
    IXmlObject* Parse(const std::string& text) {
        // The text goes through a real file because Load takes a path. The tree does not come back
        // from Load but reaches the listener, and since Take empties the listener, a failed load
        // cannot return the tree of an earlier Parse. The caller owns the result.
        folder.Write("in.profile", text);
        GetProfileControl()->SetListener(&listener);
        GetProfileControl()->Load(folder.Path("in.profile"));
        return listener.Take();
    }
    // A record collected from the profile text as the panel keeps one.
    std::unique_ptr<ProfileRecord> Collect(const std::string& text) {
        // The tree goes to the record and is not released here, unlike in Apply.
        auto record = std::make_unique<ProfileRecord>(Parse(text));
        // The same walker serves all walks of a test, so what the last walk left in it is cleared
        // before the next begins.
        walker.ClearAttributes();
        walker.Walk(record->root, CProfileWalker::Collect, record.get());
        // Has to follow the walk: which switches are missing, and which of them are added, depends
        // on the entries the walk has put into the record.
        AddMissingSwitches(walker, *record);
        return record;
    }
    // Walks without a record, since the results go to the driver double. The text must load,
    // because the tree is used and released without a null check.
    void Apply(const std::string& text) {
        IXmlObject* root = Parse(text);
        walker.ClearAttributes();
        walker.Walk(root, CProfileWalker::Apply, nullptr);
        root->Release();
    }
    // Stores the value under the key made of type and name. A key that was never set counts as a
    // failed read, which the writer and matching tests use on purpose.
    void Set(int32_t type, const char16_t* name, int32_t value) {
        driver.integers[panel_test::DriverInstanceDouble::Key(type, name)] = value;
    }
    // Adds to the features already supported; nothing is switched off again within a test.
    void Support(std::initializer_list<const char16_t*> features) {
        for (const char16_t* f : features)
            driver.features[f] = 1;
    }

    TempFolder folder;
    // Besides holding values, the double logs each write: writes has the key and writeParameters
    // the parameter at the same index.
    panel_test::DriverInstanceDouble driver;
    CProfileWalker walker;
    TreeListener listener;
};

// Uses the writer's own indentation and attribute order. Nothing is escaped, so name, value and
// args must not contain quotes or angle brackets.
std::string Property(const char* name, const char* value, const char* args = "") {
    return std::string("      <Property Name=\"") + name + "\" Value=\"" + value +
           "\" UIName=\"\" ValueType=\"\" Args=\"" + args + "\" ArgsType=\"\" />\n";
}

// The effect element is SpeakerEQ whatever the properties are. Tests put VolumeControl or a
// headphone switch inside it and still expect no fault, so the effect's name does not decide those
// results.
std::string SpeakerProfile(const std::string& properties, const char* endpoint = "Speakers",
                           const char* flow = "Out") {
    return std::string("<Profile Name=\"UserDefine\">\n  <Endpoint Name=\"") + endpoint +
           "\" DataFlow=\"" + flow + "\">\n    <ApoEffect Name=\"SpeakerEQ\">\n" + properties +
           "    </ApoEffect>\n  </Endpoint>\n</Profile>\n";
}

// Checks the rules that the walks build on, row by row, then a few rows by name. The index in the
// trace tells which row broke a rule.
TEST(ProfileTable, HoldsFiftyFourNamedRowsWhoseValuesFollowASwitchOfTheirOwnFeature) {
    const auto& table = ProfilePropertyTable();
    ASSERT_EQ(table.size(), 150u);
    for (size_t i = 0; i < table.size(); ++i) {
        const ProfilePropertyRow& row = table[i];
        SCOPED_TRACE(U8(row.name) + " row " + std::to_string(i));
        // The rows after the named ones are blank. With flags and mask 0 they drop out of loops
        // that test RowFlag_Switch or a mask bit, so such loops may run over all 150 rows.
        if (i >= kProfileNamedRowCount) {
            EXPECT_TRUE(row.name.empty() && row.feature.empty() && row.endpointMask == 0 &&
                        row.flags == 0);
            continue;
        }
        EXPECT_FALSE(row.name.empty());
        // Holds only while names are unique: of two rows with one name, at least one would be
        // given the other's index.
        EXPECT_EQ(FindPropertyRow(row.name), int(i));
        EXPECT_LE(row.minimum, row.maximum);
        // A row without a parent switch is either a switch itself or stands alone, and the rules
        // below do not concern it.
        if (row.parentSwitch.empty())
            continue;
        const int parent = FindPropertyRow(row.parentSwitch);
        // Fatal, because parent is used as an index below and -1 turned into size_t would lie far
        // outside the table.
        ASSERT_GE(parent, 0);
        EXPECT_LT(parent, int(i)) << "a switch comes before its values";
        EXPECT_TRUE(table[size_t(parent)].flags & RowFlag_Switch);
        EXPECT_EQ(table[size_t(parent)].feature, row.feature);
        // With equal masks a value cannot exist on an endpoint kind that lacks its switch.
        EXPECT_EQ(table[size_t(parent)].endpointMask, row.endpointMask);
        // Exact equality also rules out RowFlag_Switch on a row that has a parent, so switches do
        // not nest.
        EXPECT_EQ(row.flags, uint32_t(RowFlag_NamedAttribute | RowFlag_Compared));
    }
    // The blank rows have an empty name too, yet a search for the empty name must not land on one
    // of them.
    EXPECT_EQ(FindPropertyRow(u""), -1);
    // Names are matched with their case: the row is Enable_EQ_GFX.
    EXPECT_EQ(FindPropertyRow(u"enable_eq_gfx"), -1);
    // The rows the writer never writes and matching never compares.
    for (const char16_t* name : {u"MuteControl", u"VolumeControl", u"AAVolumeControl"})
        EXPECT_EQ(table[size_t(FindPropertyRow(name))].flags, uint32_t(RowFlag_NamedAttribute));
    // This row lacks even the named-attribute flag that the three rows above still carry.
    EXPECT_EQ(table[size_t(FindPropertyRow(u"__Manual"))].flags, 0u);
    EXPECT_EQ(table[size_t(FindPropertyRow(u"DevChannelNumControl"))].valueKind,
              ProfileValue_Short);
    // Mask 16 is the microphone alone; the 3 of the next row is 1 + 2, speaker and headphone.
    EXPECT_EQ(table[size_t(FindPropertyRow(u"Enable_MICECHO"))].endpointMask, 16u);
    EXPECT_EQ(table[size_t(FindPropertyRow(u"KEYSHIFT_LEVEL"))].endpointMask, 3u);
}

TEST(ProfileTable, EndpointBitsMapBothWays) {
    // The two directions are not inverse for the last case: bit 128 gives type 1, as bit 1 does,
    // and type 1 goes back to bit 1. That is why back is a column of its own.
    const struct {
        uint32_t bit;
        int32_t type;
        uint32_t back;
        const char16_t* apoName;
    } kCases[] = {{1, 1, 1, u"Speaker"},     {2, 7, 2, u"HeadPhone"}, {4, 4, 4, u"SPDIFOut"},
                  {8, 1004, 8, u"SPDIFIn"},  {16, 2, 16, u"MicIn"},   {32, 3, 32, u"LineIn"},
                  {64, 8, 64, u"StereoMix"}, {128, 1, 1, u"Speaker"}};
    for (const auto& c : kCases) {
        EXPECT_EQ(EndpointTypeFromMaskBit(c.bit), c.type) << c.bit;
        EXPECT_EQ(MaskBitFromEndpointType(c.type), c.back) << c.bit;
        EXPECT_EQ(ApoEndpointNameOfType(c.type), c.apoName) << c.bit;
    }
    // Types 10 and 9 share bit 1 with the speaker, though that bit leads back to type 1 only. Type
    // 9 has an effect name of its own and type 10 has none.
    EXPECT_EQ(MaskBitFromEndpointType(10), 1u);
    EXPECT_EQ(MaskBitFromEndpointType(9), 1u);
    EXPECT_EQ(ApoEndpointNameOfType(9), u"HDMI");
    EXPECT_EQ(ApoEndpointNameOfType(10), u"");
    // The argument must be a single bit. 3 is two bits at once and gives 0, which none of the
    // cases above uses as a type.
    EXPECT_EQ(EndpointTypeFromMaskBit(3), 0);
}

TEST(ProfileTable, FileNamesOfItemsAndProfiles) {
    // user joins the last folder and the base name, so it needs a backslash ahead of that folder:
    // "C:\Data\Profile\Mine.zml" gives Profile_Mine, while "Profile\Mine.zml" gives nothing.
    // builtIn is the name with a '*', a character CheckProfileName refuses.
    const struct {
        const char16_t* path;
        const char16_t* folder;
        const char16_t* base;
        const char16_t* profile;
        const char16_t* user;
        const char16_t* builtIn;
    } kCases[] = {
        {u"C:\\Data\\Profile\\Mine.zml", u"C:\\Data\\Profile\\", u"Mine",
         u"C:\\Data\\Profile\\Mine.profile", u"Profile_Mine", u"Mine*"},
        {u"C:\\P\\profile\\default\\Game.zml", u"C:\\P\\profile\\default\\", u"Game",
         u"C:\\P\\profile\\default\\Game.profile", u"default_Game", u"Game*"},
        {u"C:\\Data\\Profile\\My.Night.zml", u"C:\\Data\\Profile\\", u"My.Night",
         u"C:\\Data\\Profile\\My.Night.profile", u"Profile_My.Night", u"My.Night*"},
        {u"Mine.zml", u"", u"", u"Mine.profile", u"", u""},
        {u"Profile\\Mine.zml", u"Profile\\", u"Mine", u"Profile\\Mine.profile", u"", u"Mine*"},
        {u"C:\\Data.d\\Mine", u"C:\\Data.d\\", u"", u"C:\\Data.profile", u"", u"Data*"},
        {u"", u"", u"", u"", u"", u""},
    };
    // The extension is taken from the last dot of the whole path, so callers should pass a file
    // name that has one. In "C:\Data.d\Mine" the last dot belongs to the folder: the profile file
    // becomes "C:\Data.profile" and the base name is empty.
    for (const auto& c : kCases) {
        SCOPED_TRACE(U8(c.path));
        EXPECT_EQ(FolderOf(c.path), c.folder);
        EXPECT_EQ(FileBaseName(c.path), c.base);
        EXPECT_EQ(ProfileFileOf(c.path), c.profile);
        EXPECT_EQ(ProfileItemName(c.path, false), c.user);
        EXPECT_EQ(ProfileItemName(c.path, true), c.builtIn);
    }
    EXPECT_EQ(ProfileFileName(u"C:\\Data\\Profile\\Mine.zml"), u"Mine.profile");
    EXPECT_EQ(JoinUnderscore(u"a", u"b"), u"a_b");
}

TEST(ProfileTable, AProfileNameMustStayAFileOfTheProfileFolder) {
    const std::u16string folder = u"C:\\ProgramData\\Tolvan2\\Profile\\";
    // The longest name whose ".profile" file still fits MAX_PATH with its terminator.
    const size_t longest = 259 - folder.size() - 8;
    // Device names are refused in either case and also with an extension, even after a space ("Aux
    // .x"), but "Console" only starts like one and passes. Two dots in a row are refused anywhere,
    // one inside the name is fine, and a dot at the end is not, since Windows drops it. Of the
    // long names 220 characters pass and 221 do not.
    const struct {
        std::u16string name;
        ProfileNameProblem problem;
    } kCases[] = {
        {u"Evening", ProfileNameProblem::None},
        {u"Night drive 2", ProfileNameProblem::None},
        {u"Kv\u00E4ll \u591C", ProfileNameProblem::None},
        {u"My.Night", ProfileNameProblem::None},
        {u"Console", ProfileNameProblem::None},
        {u"", ProfileNameProblem::Empty},
        {u"a/b", ProfileNameProblem::Invalid},
        {u"..\\..\\Windows\\evil", ProfileNameProblem::Invalid},
        {u"C:evil", ProfileNameProblem::Invalid},
        {u"a*", ProfileNameProblem::Invalid},
        {u"what?", ProfileNameProblem::Invalid},
        {u"say \"hi\"", ProfileNameProblem::Invalid},
        {u"<b>", ProfileNameProblem::Invalid},
        {u"a|b", ProfileNameProblem::Invalid},
        {u"..", ProfileNameProblem::Invalid},
        {u"a..b", ProfileNameProblem::Invalid},
        {u"Night.", ProfileNameProblem::Invalid},
        {u"CON", ProfileNameProblem::Invalid},
        {u"con", ProfileNameProblem::Invalid},
        {u"nul.txt", ProfileNameProblem::Invalid},
        {u"Aux .x", ProfileNameProblem::Invalid},
        {u"COM1", ProfileNameProblem::Invalid},
        {u"lpt9", ProfileNameProblem::Invalid},
        {u"tab\there", ProfileNameProblem::Invalid},
        {u"line\nbreak", ProfileNameProblem::Invalid},
        {std::u16string(1, u'\x7F'), ProfileNameProblem::Invalid},
        {std::u16string(longest, u'n'), ProfileNameProblem::None},
        {std::u16string(longest + 1, u'n'), ProfileNameProblem::TooLong},
        {std::u16string(300, u'n'), ProfileNameProblem::TooLong},
    };
    // The folder is passed along because the length limit depends on it.
    for (const auto& c : kCases)
        EXPECT_EQ(CheckProfileName(c.name, folder), c.problem) << U8(c.name);
}

TEST_F(ProfileWalk, TheWriterKeepsEveryReadableRowOfEachSupportedFeatureOfActiveEndpoints) {
    Support({u"SpeakerEQ", u"SpeakerVol", u"MicInVol", u"MicInMagicVoice"});
    Set(1, u"Enable_EQ_GFX", 1);
    // Bands 1 to 10 get -4 to 5, all different, so a slider written under another one's name would
    // show.
    for (int band = 1; band <= 10; ++band)
        Set(1, U16("EQ_Slider" + std::to_string(band)).c_str(), band - 5);
    Set(1, u"Enable_SMART_VOLUME_GFX", 0);
    // MuteControl here and VolumeControl below can be read, but their rows lack the compared flag,
    // so neither appears in the expected file.
    Set(1, u"MuteControl", 1);
    driver.floats[u"1.VolumeControl"] = -12;
    Set(1, u"SS_LF_ANGLE", 30);  // the virtual speakers are not supported here
    Set(2, u"Enable_MAGICVOICE", 1);
    // MagicVoice_Selection cannot be read: it is left out.
    ASSERT_TRUE(CreateProfileRoot(&listener, folder.Path("out.profile")));
    // SpeakerVol comes before SpeakerEQ although Support names them the other way round: the order
    // in the file does not follow the order of the calls.
    std::string expected =
        "<Profile Name=\"UserDefine\">\n"
        "  <Endpoint Name=\"Speakers\" DataFlow=\"Out\">\n"
        "    <ApoEffect Name=\"SpeakerVol\">\n"
        "      <Property Name=\"Enable_SMART_VOLUME_GFX\" Value=\"0\" UIName=\"\" ValueType=\"\" "
        "Args=\"\" ArgsType=\"\" />\n"
        "    </ApoEffect>\n"
        "    <ApoEffect Name=\"SpeakerEQ\">\n";
    // Band 0 stands for the switch, which is written ahead of its ten sliders.
    for (int band = 0; band <= 10; ++band) {
        const std::string name = band == 0 ? "Enable_EQ_GFX" : "EQ_Slider" + std::to_string(band);
        expected += "      <Property Name=\"" + name + "\" Value=\"" +
                    std::to_string(band == 0 ? 1 : band - 5) +
                    "\" UIName=\"\" ValueType=\"\" Args=\"\" ArgsType=\"\" />\n";
    }
    // MicInVol is supported but no value of it was set, so its element stays and is empty. A
    // feature that is not supported gets no element at all.
    expected +=
        "    </ApoEffect>\n"
        "  </Endpoint>\n"
        "  <Endpoint Name=\"Mic\" DataFlow=\"In\">\n"
        "    <ApoEffect Name=\"MicInVol\" />\n"
        "    <ApoEffect Name=\"MicInMagicVoice\">\n"
        "      <Property Name=\"Enable_MAGICVOICE\" Value=\"1\" UIName=\"\" ValueType=\"\" "
        "Args=\"\" ArgsType=\"\" />\n"
        "    </ApoEffect>\n"
        "  </Endpoint>\n"
        "</Profile>\n";
    EXPECT_EQ(folder.Read("out.profile"), expected);
    // The ".saving" file must not be left beside the finished profile.
    EXPECT_FALSE(std::filesystem::exists(folder.Native("out.profile.saving")));

    // An endpoint that is not active gets no element.
    driver.endpointStates[u"MicIn"] = 8;
    // Writes over the first file, so the microphone's elements from before must be gone as well.
    ASSERT_TRUE(CreateProfileRoot(&listener, folder.Path("out.profile")));
    EXPECT_EQ(folder.Read("out.profile").find("Mic"), std::string::npos);
}

TEST_F(ProfileWalk, ASwitchStoredOffReleasesItsValuesFromMatchingAndMissingSwitchesMustBeOff) {
    Support({u"SpeakerEQ", u"MicInMagicVoice"});
    std::string sliders;
    // The same slider text serves both rounds, so only the stored switch can change the outcome.
    for (int band = 1; band <= 10; ++band)
        sliders += Property(("EQ_Slider" + std::to_string(band)).c_str(), "3");
    for (const char* on : {"0", "1"}) {
        SCOPED_TRACE(on);
        auto record = Collect(SpeakerProfile(Property("Enable_EQ_GFX", on) + sliders));
        ASSERT_NE(record->root, nullptr);
        for (int band = 1; band <= 10; ++band) {
            // Entries are keyed by the device's endpoint name, "Speaker", not by the "Speakers" of
            // the profile text.
            const auto entry =
                record->entries.find(U16("Speaker.EQ_Slider" + std::to_string(band)));
            ASSERT_NE(entry, record->entries.end());
            // A switch stored as 0 only clears compared. The slider's entry stays in the record
            // with its text and endpoint type, so nothing of the profile is lost.
            EXPECT_EQ(entry->second.compared, std::string(on) == "1");
            EXPECT_EQ(entry->second.valueText, u"3");
            EXPECT_EQ(entry->second.endpointType, 1);
        }
        // The supported switch the profile does not mention is added as off; unsupported ones
        // are not, since the profile has entries.
        ASSERT_EQ(record->entries.count(u"MicIn.Enable_MAGICVOICE"), 1u);
        // The subscript would create a missing entry, so the count above has to come first.
        EXPECT_EQ(record->entries[u"MicIn.Enable_MAGICVOICE"].valueText, u"0");
        EXPECT_EQ(record->entries.count(u"Speaker.Enable_RFX_GFX"), 0u);
    }
    // A profile without any property requires every switch off on every endpoint kind of its
    // row, supported or not.
    auto empty = Collect("<Profile Name=\"UserDefine\">\n</Profile>\n");
    // Counts the record's entries that belong to a switch row and one of its endpoint kinds. If
    // the sum equals the record's size, it holds nothing else; the three counts that follow check
    // that particular switches are present.
    size_t switchEntries = 0;
    for (const ProfilePropertyRow& row : ProfilePropertyTable())
        if (row.flags & RowFlag_Switch)
            for (uint32_t bit : kEndpointMaskBits)
                if (row.endpointMask & bit)
                    switchEntries += empty->entries.count(
                        driver.EndpointNameFromType(EndpointTypeFromMaskBit(bit)) + u"." +
                        row.name);
    EXPECT_EQ(switchEntries, empty->entries.size());
    EXPECT_EQ(empty->entries.count(u"Speaker.Enable_SS_LFX"), 1u);
    EXPECT_EQ(empty->entries.count(u"HeadPhone.Enable_KEYSHIFT_GFX"), 1u);
    EXPECT_EQ(empty->entries.count(u"MicIn.Enable_MICECHO"), 1u);
    // Rows that are not compared are not kept.
    auto volume = Collect(SpeakerProfile(Property("VolumeControl", "-3", "1")));
    EXPECT_EQ(volume->entries.count(u"Speaker.VolumeControl"), 0u);
}

TEST_F(ProfileWalk, ApplyingWritesOnlyWhatDiffersWithEachPropertysParameter) {
    // The switch and the first slider equal the profile's values and the second slider does not.
    // VolumeControl and DefaultDeviceControl are not set on the device, and they are written too.
    Set(1, u"Enable_EQ_GFX", 1);
    Set(1, u"EQ_Slider1", 4);
    Set(1, u"EQ_Slider2", 0);
    Apply(SpeakerProfile(Property("Enable_EQ_GFX", "1") + Property("EQ_Slider1", "4") +
                         Property("EQ_Slider2", "-6") + Property("VolumeControl", "-10", "1") +
                         Property("DefaultDeviceControl", "1")) +
          "");
    EXPECT_EQ(driver.writes, (std::vector<std::string>{"1.EQ_Slider2", "1.VolumeControl",
                                                       "1.DefaultDeviceControl"}));
    // EQ_Slider2 has no Args and is written without a parameter. VolumeControl's 1 comes from its
    // Args, but DefaultDeviceControl has none in the text and still gets 1, for playback.
    EXPECT_EQ(driver.writeParameters, (std::vector<std::string>{"none", "1", "1"}));
    EXPECT_EQ(driver.integers[u"1.EQ_Slider2"], -6);
    EXPECT_FLOAT_EQ(driver.floats[u"1.VolumeControl"], -10.0f);

    // A microphone is made the default of recording (parameter 0).
    driver.writes.clear();
    // The logs grow from one Apply to the next, so both are emptied to see this one alone.
    driver.writeParameters.clear();
    Apply(SpeakerProfile(Property("DefaultDeviceControl", "1"), "Mic", "In"));
    EXPECT_EQ(driver.writes, std::vector<std::string>{"2.DefaultDeviceControl"});
    EXPECT_EQ(driver.writeParameters, std::vector<std::string>{"0"});

    // A float already within 0.05 is left alone.
    driver.writes.clear();
    // The distance to the stored -10 is 0.04. The same property was written by the first Apply,
    // when the device had no value for it.
    driver.floats[u"1.VolumeControl"] = -10.04f;
    Apply(SpeakerProfile(Property("VolumeControl", "-10", "1")));
    EXPECT_TRUE(driver.writes.empty());
}

TEST_F(ProfileWalk, ResettingSwitchesWritesEverySwitchOnEveryEndpointKindOfItsRow) {
    ResetAllSwitches();
    // Counts one write for each endpoint bit of each switch row: a switch with mask 3 adds 2, one
    // with mask 16 adds 1.
    size_t expected = 0;
    for (const ProfilePropertyRow& row : ProfilePropertyTable())
        if (row.flags & RowFlag_Switch)
            for (uint32_t bit : kEndpointMaskBits)
                expected += (row.endpointMask & bit) != 0;
    EXPECT_EQ(driver.writes.size(), expected);
    // Type 7 is not among the fixture's endpoints, yet its switch is written: the reset goes by
    // the table, not by what the headset has.
    EXPECT_EQ(driver.integers[u"7.Enable_VOCALCANCEL_GFX"], 0);
    EXPECT_EQ(driver.integers[u"2.Enable_MAGICVOICE"], 0);
}

TEST_F(ProfileWalk, MatchingComparesOnlyComparedEntriesAndTreatsFailedReadsBySwitch) {
    Support({u"SpeakerEQ"});
    // The microphone's feature is not supported here, so the record gets no entry for
    // Enable_MAGICVOICE.
    auto record =
        Collect(SpeakerProfile(Property("Enable_EQ_GFX", "1") + Property("EQ_Slider1", "4")));
    // -1 means that Set is not called, so the read fails. It can therefore not serve as a slider
    // value in this table, though sliders may be negative.
    struct Case {
        const char* what;
        int eq;      // -1: unreadable
        int slider;  // -1: unreadable
        int magic;   // the microphone's switch, -1: unreadable
        bool matches;
    };
    // An unreadable value is passed over and the profile still matches, but a switch stored on has
    // to be read as on. In the last case the device's switch is on, but the record has no entry to
    // compare it with.
    const Case kCases[] = {
        {"as stored", 1, 4, 0, true},
        {"slider moved", 1, 5, 0, false},
        {"switch off", 0, 4, 0, false},
        {"slider unreadable", 1, -1, 0, true},
        {"switch stored on unreadable", -1, 4, 0, false},
        {"unmentioned switch on", 1, 4, 1, true},  // the microphone's feature is not supported
    };
    for (const Case& c : kCases) {
        // Everything is cleared for each case, so a value that is not set again really is
        // unreadable.
        driver.integers.clear();
        if (c.eq >= 0)
            Set(1, u"Enable_EQ_GFX", c.eq);
        if (c.slider >= 0)
            Set(1, u"EQ_Slider1", c.slider);
        if (c.magic >= 0)
            Set(2, u"Enable_MAGICVOICE", c.magic);
        EXPECT_EQ(ProfileMatchesDevice(record.get()), c.matches) << c.what;
    }
    // With the slider's switch stored off, the slider no longer counts.
    auto off =
        Collect(SpeakerProfile(Property("Enable_EQ_GFX", "0") + Property("EQ_Slider1", "4")));
    driver.integers.clear();
    Set(1, u"Enable_EQ_GFX", 0);
    Set(1, u"EQ_Slider1", -9);
    EXPECT_TRUE(ProfileMatchesDevice(off.get()));
    // All values still agree, so only shown can cause the refusal. It is set back before
    // applicable is cleared, to test each on its own.
    off->shown = 0;
    EXPECT_FALSE(ProfileMatchesDevice(off.get()));
    off->shown = 1;
    off->applicable = 0;
    EXPECT_FALSE(ProfileMatchesDevice(off.get()));
    EXPECT_FALSE(ProfileMatchesDevice(nullptr));

    ProfileRecords records;
    // The two profiles differ in one switch, so the device can match only one of them. The switch
    // is still 0 from above, which makes it B*.
    records[u"B*"] = Collect(SpeakerProfile(Property("Enable_EQ_GFX", "0")));
    records[u"A*"] = Collect(SpeakerProfile(Property("Enable_EQ_GFX", "1")));
    EXPECT_EQ(FindMatchingProfile(records), u"B*");
    EXPECT_FALSE(NoListedProfileMatches(records));
    Set(1, u"Enable_EQ_GFX", 1);
    EXPECT_EQ(FindMatchingProfile(records), u"A*");
    // The device still agrees with A*, but a profile that is not shown is no match, and B* wants
    // the switch off. With no match left the result is the fixed name P_UD.
    records[u"A*"]->shown = 0;
    EXPECT_EQ(FindMatchingProfile(records), u"P_UD");
    EXPECT_TRUE(NoListedProfileMatches(records));
}

TEST_F(ProfileWalk, ADamagedProfileOrOneOfAnotherHeadsetIsFound) {
    Support({u"SpeakerEQ", u"SpeakerVol", u"MicInMagicVoice", u"HeadPhonePitchShifter"});
    // fault and detail come from the tree alone. onDevice is compared only where fault is None, so
    // in the other rows its value plays no part. The detail names the offender: an element,
    // "endpoint: property" or "property=value".
    const struct {
        const char* what;
        std::string text;
        ProfileFault fault;
        const char* detail;
        ProfileFault onDevice;
    } kCases[] = {
        {"written by the panel", SpeakerProfile(Property("EQ_Slider1", "-20")), ProfileFault::None,
         "", ProfileFault::None},
        {"another root", "<Preset Name=\"x\" >\n</Preset>\n", ProfileFault::Unreadable, "Preset",
         ProfileFault::None},
        {"an unknown element",
         "<Profile Name=\"UserDefine\">\n  <Device Name=\"x\" />\n</Profile>\n",
         ProfileFault::UnknownVocabulary, "Device", ProfileFault::None},
        {"an unknown endpoint", SpeakerProfile(Property("EQ_Slider1", "1"), "Speakers", "In"),
         ProfileFault::UnknownVocabulary, "Speakers In", ProfileFault::None},
        {"an unknown property", SpeakerProfile(Property("EQ_Slider11", "1")),
         ProfileFault::UnknownVocabulary, "Speakers: EQ_Slider11", ProfileFault::None},
        {"a property of another endpoint kind", SpeakerProfile(Property("Enable_MICECHO", "1")),
         ProfileFault::UnknownVocabulary, "Speakers: Enable_MICECHO", ProfileFault::None},
        {"a value out of range", SpeakerProfile(Property("EQ_Slider3", "99")),
         ProfileFault::OutOfRange, "EQ_Slider3=99", ProfileFault::None},
        {"a switch of 2", SpeakerProfile(Property("Enable_EQ_GFX", "2")), ProfileFault::OutOfRange,
         "Enable_EQ_GFX=2", ProfileFault::None},
        {"a value that is no number", SpeakerProfile(Property("EQ_Slider3", "3dB")),
         ProfileFault::OutOfRange, "EQ_Slider3=3dB", ProfileFault::None},
        {"an empty value", SpeakerProfile(Property("EQ_Slider3", "")), ProfileFault::OutOfRange,
         "EQ_Slider3=", ProfileFault::None},
        {"a float in range", SpeakerProfile(Property("VolumeControl", "-10.5", "1")),
         ProfileFault::None, "", ProfileFault::None},
        {"a float that is not finite", SpeakerProfile(Property("VolumeControl", "nan", "1")),
         ProfileFault::OutOfRange, "VolumeControl=nan", ProfileFault::None},
        {"headphones beside the speaker",
         SpeakerProfile(Property("Enable_KEYSHIFT_GFX", "1"), "Headphone", "Out"),
         ProfileFault::None, "", ProfileFault::OtherDevice},
        {"a feature the headset does not offer", SpeakerProfile(Property("Enable_RFX_GFX", "1")),
         ProfileFault::None, "", ProfileFault::OtherDevice},
    };
    driver.endpointStates[u"HeadPhone"] = 0;  // not listed
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        IXmlObject* root = Parse(c.text);
        // Even the Preset text gives a tree, so the Unreadable fault comes from CheckProfileTree
        // and not from the load.
        ASSERT_NE(root, nullptr);
        const ProfileCheck check = CheckProfileTree(root);
        EXPECT_EQ(check.fault, c.fault);
        EXPECT_EQ(U8(check.detail), c.detail);
        // Whether a profile fits the headset is asked only once its names and values have passed.
        if (check.fault == ProfileFault::None) {
            EXPECT_EQ(CheckProfileFitsDevice(root).fault, c.onDevice);
        }
        root->Release();
    }
}

}  // namespace
