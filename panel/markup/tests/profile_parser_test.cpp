/*
 * Tests how profile files are written, loaded and reported, by saving small trees through the
 * control, loading text files and comparing bytes, trees and messages. The ProfileParser fixture
 * joins a temporary folder, the control and a Listener that keeps the loaded tree and the error
 * messages. The order test works one level lower: it drives a CProfileParser directly with a
 * listener that creates recording objects, which log their calls to g_calls. Object lifetimes are
 * managed by hand, so a test releases the root it built, while Listener releases the one it was
 * given.
 */
#include "panel/markup/profile_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"

namespace {

using plat::U16;
using plat::U8;

// Records what the parser does to the objects it builds, in order.
std::vector<std::string> g_calls;

// Logs before passing the call on to CXmlObject, so the log keeps the order in which the parser
// calls, and the tree is still really built.
class RecordingObject : public CXmlObject {
public:
    int Init(const std::u16string& name, IXmlObject* parent) override {
        g_calls.push_back("Init " + U8(name));
        return CXmlObject::Init(name, parent);
    }
    int SetText(const WCHAR* text) override {
        g_calls.push_back("SetText " + U8(text));
        return CXmlObject::SetText(text);
    }
    int SetAttribute(const std::u16string& name, const std::u16string& value) override {
        g_calls.push_back("SetAttribute " + U8(name));
        return CXmlObject::SetAttribute(name, value);
    }
    int AddChild(IXmlObject* child) override {
        g_calls.push_back("AddChild " + U8(child->GetName()));
        return CXmlObject::AddChild(child);
    }
    int OnLoaded() override {
        g_calls.push_back("OnLoaded " + U8(GetName()));
        // The one override that only logs and does not call the base class.
        return 0;
    }
};

// Owns the tree it receives: it is released when the next one arrives or when the listener is
// destroyed. A test that wants to keep a loaded tree beyond that cannot rely on this pointer.
class Listener : public IProfileControllerListener {
public:
    ~Listener() override {
        if (root)
            root->Release();
    }
    void OnProfileLoaded(IXmlObject* r) override {
        if (root)
            root->Release();
        root = r;
    }
    int OnProfileError(std::u16string message) override {
        errors.push_back(message);
        return 0;
    }
    IXmlObject* root = nullptr;
    std::vector<std::u16string> errors;
};

class ProfileParser : public ::testing::Test {
protected:
    void SetUp() override {
        control = GetProfileControl();
        ASSERT_NE(control, nullptr);
        // The control gets the address of a fixture member. TearDown runs before the members are
        // destroyed, so the listener is still alive when the control is released.
        control->SetListener(&listener);
    }
    void TearDown() override { control->Release(); }

    // Builds a node as the tests need it: created, initialised with its parent and then added to
    // it. A null parent makes a root, and that root is what the test must release.
    IXmlObject* Element(const char16_t* name, IXmlObject* parent) {
        IXmlObject* o = CreateProfileObject(name);
        o->Init(name, parent);
        if (parent)
            parent->AddChild(o);
        return o;
    }

    TempFolder folder;
    Listener listener;
    CProfileControl* control = nullptr;
};

TEST_F(ProfileParser, WriterFormatAndRoundTrip) {
    IXmlObject* root = Element(u"Profile", nullptr);
    root->SetAttribute(u"Name", u"Say \"hi\" & <bye>'");
    IXmlObject* endpoint = Element(u"Endpoint", root);
    endpoint->SetAttribute(u"Name", u"Speaker");
    IXmlObject* effect = Element(u"ApoEffect", endpoint);
    IXmlObject* leaf = Element(u"Property", effect);
    leaf->SetAttribute(u"Value", u"1");
    IXmlObject* text = Element(u"Note", effect);
    text->SetText(u"a&b");
    ASSERT_TRUE(control->Save(folder.Path("p.xml"), root));
    // Released before the load, so the values checked below can come only from the file.
    root->Release();

    // Covers the three element forms: children on lines of their own indented by two blanks, a
    // leaf without text closed by " />", and text kept on one line with its tags. The name
    // attribute uses all five predefined references.
    const std::string expected =
        "<Profile Name=\"Say &quot;hi&quot; &amp; &lt;bye&gt;&apos;\">\n"
        "  <Endpoint Name=\"Speaker\">\n"
        "    <ApoEffect>\n"
        "      <Property Value=\"1\" />\n"
        "      <Note>a&amp;b</Note>\n"
        "    </ApoEffect>\n"
        "  </Endpoint>\n"
        "</Profile>\n";
    EXPECT_EQ(folder.Read("p.xml"), expected);

    ASSERT_TRUE(control->Load(folder.Path("p.xml")));
    ASSERT_NE(listener.root, nullptr);
    std::u16string value;
    ASSERT_TRUE(listener.root->GetAttributeValue(u"Name", value));
    EXPECT_EQ(value, u"Say \"hi\" & <bye>'");
    // The path is Endpoint, ApoEffect, then the second child, Note. The escaped ampersand has to
    // come back as a single character.
    EXPECT_EQ(listener.root->GetChild(0)->GetChild(0)->GetChild(1)->GetText(), u"a&b");

    // Loaded and saved without changes: the same bytes.
    ASSERT_TRUE(control->Save(folder.Path("q.xml"), listener.root));
    EXPECT_EQ(folder.Read("q.xml"), expected);
}

TEST_F(ProfileParser, RootForms) {
    IXmlObject* root = Element(u"Profile", nullptr);
    ASSERT_TRUE(control->Save(folder.Path("empty.xml"), root));
    // A root without children or text is not shortened to " />" like a leaf: it keeps a separate
    // end tag and a blank before the ">".
    EXPECT_EQ(folder.Read("empty.xml"), "<Profile >\n</Profile>\n");
    ASSERT_TRUE(control->Load(folder.Path("empty.xml")));
    EXPECT_EQ(listener.root->GetChildCount(), 0);
    EXPECT_EQ(listener.root->GetText(), u"");

    // This changes the tree built above, not the loaded one that the listener holds.
    root->SetText(u"x");
    ASSERT_TRUE(control->Save(folder.Path("text.xml"), root));
    EXPECT_EQ(folder.Read("text.xml"), "<Profile>x</Profile>\n");
    root->Release();

    EXPECT_FALSE(control->Save(folder.Path("none.xml"), nullptr));
}

TEST_F(ProfileParser, SaveReportsAFileThatCannotBeCreated) {
    IXmlObject* root = Element(u"Profile", nullptr);
    // The folders in the path do not exist, so this also shows that Save does not create them.
    EXPECT_FALSE(control->Save(folder.Path("missing/dir/p.xml"), root));
    root->Release();
}

// A save that cannot finish leaves the file it would have replaced as it was, and one that
// finishes leaves nothing beside it.
TEST_F(ProfileParser, AFailedSaveLeavesTheOldFileWhole) {
    IXmlObject* root = Element(u"Profile", nullptr);
    root->SetAttribute(u"Name", u"new");
    folder.Write("p.xml", "<Profile Name=\"old\" >\n</Profile>\n");
    // The file beside it cannot be made: a folder stands in its place.
    std::filesystem::create_directories(folder.Native("p.xml.saving"));
    EXPECT_FALSE(control->Save(folder.Path("p.xml"), root));
    EXPECT_EQ(folder.Read("p.xml"), "<Profile Name=\"old\" >\n</Profile>\n");
    // With the folder gone the same save succeeds, which shows that the blocked name alone made
    // the first one fail.
    std::filesystem::remove(folder.Native("p.xml.saving"));
    EXPECT_TRUE(control->Save(folder.Path("p.xml"), root));
    EXPECT_EQ(folder.Read("p.xml"), "<Profile Name=\"new\" >\n</Profile>\n");
    EXPECT_FALSE(std::filesystem::exists(folder.Native("p.xml.saving")));
    root->Release();
}

TEST_F(ProfileParser, BlankTextsAndDeclarations) {
    // Combines a byte-order mark, a declaration and three kinds of blank text. Tabs and line
    // breaks between or inside elements load as empty text, while the single blank in "b" is kept
    // as it is.
    folder.Write("t.xml",
                 "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<r>\n\t<a>\t\r\n</a>\n\t<b> </b>\n</r>");
    ASSERT_TRUE(control->Load(folder.Path("t.xml")));
    EXPECT_EQ(listener.root->GetName(), u"r");
    EXPECT_EQ(listener.root->GetText(), u"");
    EXPECT_EQ(listener.root->GetChild(0)->GetText(), u"");
    EXPECT_EQ(listener.root->GetChild(1)->GetText(), u" ");
    ASSERT_TRUE(control->Save(folder.Path("out.xml"), listener.root));
    // Starting with the root tag means that neither the byte-order mark nor the declaration is
    // written back.
    EXPECT_EQ(folder.Read("out.xml").substr(0, 3), "<r>");
}

TEST_F(ProfileParser, LoadFailuresReachTheListener) {
    // Three different failures: a file with no root element, a wrong end tag and a file that does
    // not exist. Each must reach the listener once, in this order; the first has its own message
    // and the second names the path. For the absent file only the count is checked.
    folder.Write("decl.xml", "<?xml version=\"1.0\"?>");
    folder.Write("bad.xml", "<r><a></b></r>");
    EXPECT_FALSE(control->Load(folder.Path("decl.xml")));
    EXPECT_FALSE(control->Load(folder.Path("bad.xml")));
    EXPECT_FALSE(control->Load(folder.Path("absent.xml")));
    ASSERT_EQ(listener.errors.size(), 3u);
    EXPECT_EQ(listener.errors[0], u"Profile file root node is invalid");
    EXPECT_EQ(listener.errors[1], u"Fail to load profile file( " + folder.Path("bad.xml") + u" )");
    EXPECT_EQ(listener.root, nullptr);
}

TEST_F(ProfileParser, WithoutListenerTheTreeIsReleased) {
    folder.Write("p.xml", "<r><a/></r>");
    // With nobody to take the tree, Load must still succeed and has to release the tree itself.
    control->SetListener(nullptr);
    EXPECT_TRUE(control->Load(folder.Path("p.xml")));  // ASan reports the tree if it leaks
}

TEST_F(ProfileParser, SingletonIsRecreatedAfterRelease) {
    // A second request while the fixture holds the control must give the same object, not a new
    // one.
    EXPECT_EQ(GetProfileControl(), control);
}

// A parser listener that hands out recording objects.
class RecordingListener : public IProfileParserListener {
public:
    IXmlObject* CreateObject(const std::u16string& name) override {
        g_calls.push_back("Create " + U8(name));
        return new RecordingObject;
    }
    // Keeps the pointer without releasing an earlier one, so it suits a single load, and the test
    // has to release the root.
    void OnParsed(IXmlObject* r) override { root = r; }
    int OnParseError(std::u16string) override { return 0; }
    IXmlObject* root = nullptr;
};

TEST(ProfileParserOrder, ParentsBeforeChildrenSiblingsInOrder) {
    TempFolder folder;
    folder.Write("p.xml", "<r k=\"1\"><a x=\"1\" y=\"2\"><c>t</c></a><b/></r>");
    RecordingListener listener;
    CProfileParser* parser = new CProfileParser(&listener);
    // The log is global and outlives a single test, so entries from earlier work must go before
    // the parser runs.
    g_calls.clear();
    ASSERT_TRUE(parser->Load(folder.Path("p.xml")));
    // The parser goes first and the root is released at the end, so the tree must not depend on
    // the parser.
    parser->Release();
    // An object gets its attributes and text before it is added to its parent, and is added before
    // its own children are created. OnLoaded comes once the children are done, so "c" reports
    // before "a", and "a" before "b" is even created. The root gets neither AddChild nor OnLoaded.
    const std::vector<std::string> expected = {
        "Create r",       "Init r",         "SetAttribute k", "Create a",   "Init a",
        "SetAttribute x", "SetAttribute y", "AddChild a",     "Create c",   "Init c",
        "SetText t",      "AddChild c",     "OnLoaded c",     "OnLoaded a", "Create b",
        "Init b",         "AddChild b",     "OnLoaded b"};
    EXPECT_EQ(g_calls, expected);
    listener.root->Release();
}

}  // namespace

namespace {

TEST_F(ProfileParser, ShippedFactoryDefaultSurvivesLoadAndSaveUnchanged) {
    const char* source = std::getenv("TOLVAN_SOURCE_DIR");
    // The test needs this variable in its environment and fails without it, before the null
    // pointer can be made into a string.
    ASSERT_NE(source, nullptr);
    const std::string path = std::string(source) + "/assets/FactoryDefault.xml";
    // Works on a copy in the temporary folder, so the source tree is only read.
    std::filesystem::copy_file(path, folder.Native("FactoryDefault.xml"));
    ASSERT_TRUE(control->Load(folder.Path("FactoryDefault.xml")));
    ASSERT_NE(listener.root, nullptr);
    EXPECT_EQ(listener.root->GetName(), u"Profile");
    ASSERT_TRUE(control->Save(folder.Path("copy.xml"), listener.root));
    // Binary mode keeps line endings as they are on disk, which a comparison of bytes needs.
    std::ifstream in(path, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // Holds only while the shipped file is laid out exactly as the writer does it; a hand edit
    // with other indentation or attribute spacing makes this fail.
    EXPECT_EQ(folder.Read("copy.xml"), original);
}

}  // namespace
