/*
 * Drives CZmlParser over small files in a temporary folder and compares the exact order of the
 * calls it makes on its listener. The listener builds recording elements and writes creations,
 * attributes, control creation and load notices into one shared log. The fixture loads a style
 * dictionary before each test, so even a bare element receives styled attributes ahead of its own.
 * Elements belong to the listener, so a host that a test makes itself must be added to the
 * listener's list to be freed.
 */
#include "panel/markup/zml_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/testing/temp_folder.h"
#include "platform/common/utf.h"

namespace {

using plat::U8;

// Test double of a markup element: records what is done to it into the shared log.
class RecordingElement final : public IZmlObject {
public:
    // The log is borrowed and must outlive the element; here it is a member of the listener that
    // releases the elements.
    RecordingElement(std::string tag, std::vector<std::string>* log)
        : tag_(std::move(tag)), log_(log) {}
    // Nothing is logged here, because attributes are recorded when they pass through the
    // listener's SetElementAttribute.
    int SetAttribute(const std::u16string&, const std::u16string&) override { return 1; }
    // No expected log holds a "Create" entry, so a parser that called this directly would fail the
    // comparisons.
    int Create() override {
        log_->push_back("Create " + tag_);
        return 0;
    }
    void NotifyLoaded() override {}
    std::u16string GetTypeName() override { return u"control"; }
    void SetId(int32_t) override {}
    void AttachToParent(IZmlObject*) override {}
    IxSkinObject* GetControl() override { return nullptr; }
    IZmlObject* GetParent() override { return nullptr; }
    void GetSize(int32_t& w, int32_t& h) override { w = h = 0; }
    // Elements delete themselves, so they must come from new and be released once.
    void Release() override { delete this; }
    void CreateControl() override {}
    const std::string& Tag() const { return tag_; }

private:
    std::string tag_;
    std::vector<std::string>* log_;
};

class RecordingListener : public IZmlParserListener {
public:
    // Runs before the log and the list are destroyed, so elements still hold a valid log pointer
    // while they are released. This also frees the hosts that tests add to the list.
    ~RecordingListener() {
        for (auto* e : elements)
            e->Release();
    }
    IZmlObject* CreateElement(const std::u16string& tag, IZmlObject* parent) override {
        // A null return makes the parser drop the element together with its children: the "Hidden"
        // button inside Unknown never shows up in the log.
        if (tag == u"Unknown")
            return nullptr;
        auto* e = new RecordingElement(U8(tag), &log);
        elements.push_back(e);
        log.push_back("New " + U8(tag));
        return e;
    }
    void SetElementAttribute(IZmlObject* element, const std::u16string& name,
                             const std::u16string& value) override {
        // The cast relies on every element being a RecordingElement, which holds because only this
        // listener and the tests create them.
        log.push_back(static_cast<RecordingElement*>(element)->Tag() + "." + U8(name) + "=" +
                      U8(value));
    }
    void CreateElementControl(IZmlObject* element) override {
        log.push_back("Control " + static_cast<RecordingElement*>(element)->Tag());
    }
    void NotifyElementLoaded(IZmlObject* element) override {
        log.push_back("Loaded " + static_cast<RecordingElement*>(element)->Tag());
    }
    IXmlObject* CreateXmlObject(const std::u16string&) override { return NewXmlObject(); }

    std::vector<std::string> log;
    std::vector<RecordingElement*> elements;
};

// The parser is given a pointer to the listener, so TearDown releases it while the listener member
// is still alive.
class ZmlParser : public ::testing::Test {
protected:
    void SetUp() override {
        parser = new CZmlParser(&listener);
        parser->SetBaseFolder(folder.Folder());
        // Missing.zml is never written, yet loading the dictionary must still succeed.
        // ButtonMore.zml names Button a second time, and its Width of 77 appears in no expected
        // log: the earlier Button.zml supplies the styles.
        folder.Write("Dict.zml",
                     "<ResourceDictionary.MergedDictionaries>\n"
                     "  <ResourceDictionary Source=\"Control.zml\"/>\n"
                     "  <ResourceDictionary Source=\"Button.zml\"/>\n"
                     "  <ResourceDictionary Source=\"ButtonMore.zml\"/>\n"
                     "  <ResourceDictionary Source=\"Missing.zml\"/>\n"
                     "</ResourceDictionary.MergedDictionaries>");
        // Setters under Control apply to each element type, which is why Host, Static and Canvas
        // also get FontSize=12.
        folder.Write(
            "Control.zml",
            "<Control><Setter Property=\"FontSize\" Value=\"12\" />"
            "<Style Key=\"Big\"><Setter Property=\"Width\" Value=\"999\" /></Style></Control>");
        // Two setters are malformed on purpose: one puts Value before Property, the other has a
        // third attribute. Neither Order nor Extra may reach the log. The named style uses x:Key
        // here and plain Key in Control.zml.
        folder.Write("Button.zml",
                     "<Button.Styles>"
                     "  <Setter Property=\"Width\" Value=\"10\" />"
                     "  <Setter Value=\"bad\" Property=\"Order\" />"
                     "  <Setter Property=\"Extra\" Value=\"bad\" Third=\"x\" />"
                     "  <Style x:Key=\"Big\"><Setter Property=\"Width\" Value=\"30\" />"
                     "    <Setter Property=\"Height\" Value=\"40\" /></Style>"
                     "</Button.Styles>");
        folder.Write("ButtonMore.zml",
                     "<Button.More><Setter Property=\"Width\" Value=\"77\" /></Button.More>");
        ASSERT_TRUE(parser->LoadResourceDictionary(folder.Path("Dict.zml")));
    }
    void TearDown() override { parser->Release(); }

    TempFolder folder;
    RecordingListener listener;
    CZmlParser* parser = nullptr;
};

// With no rectangle the host stands in for the root element: Canvas is not created, its Name goes
// to the host, and Parse returns the host.
TEST_F(ZmlParser, StylesThenOwnAttributesInOrder) {
    folder.Write("Page.zml",
                 "<Canvas Name=\"Page\">\n"
                 "  <Button Width=\"20\" />\n"
                 "  <Button Style=\"Big\" Width=\"21\" />\n"
                 "  <Unknown Width=\"1\"><Button Name=\"Hidden\" /></Unknown>\n"
                 "  <Button Name=\"After\"><Static Text=\"in\" /></Button>\n"
                 "</Canvas>");
    auto* host = new RecordingElement("Host", &listener.log);
    listener.elements.push_back(host);
    ASSERT_EQ(parser->Parse(folder.Path("Page.zml"), host, nullptr), host);
    // Each element gets the Control setters, then those of its type, then the named style, then
    // its own attributes. For the second button, Big offers Width=30 and Height=40; only the
    // height is applied, since the element writes Width=21. The type's Width=10 is not filtered
    // that way and is simply overwritten later. A control is created before the element's
    // children, and the load notice comes once, for the root.
    const std::vector<std::string> expected = {
        "Host.FontSize=12", "Host.Name=Page", "New Button", "Button.FontSize=12", "Button.Width=10",
        "Button.Width=20", "Control Button",
        // The named style never overrides an attribute the element writes itself.
        "New Button", "Button.FontSize=12", "Button.Width=10", "Button.Height=40",
        "Button.Width=21", "Control Button", "New Button", "Button.FontSize=12", "Button.Width=10",
        "Button.Name=After", "Control Button", "New Static", "Static.FontSize=12", "Static.Text=in",
        "Control Static", "Loaded Host"};
    EXPECT_EQ(listener.log, expected);
}

TEST_F(ZmlParser, EmbeddingOffsetsTheRootByTheRectangle) {
    folder.Write("Embed.zml", "<Canvas Left=\"5\" Top=\"-2\" Width=\"7\" />");
    auto* host = new RecordingElement("Host", &listener.log);
    listener.elements.push_back(host);
    const ZmlRect rect{10, 20, 110, 70};
    IZmlObject* root = parser->Parse(folder.Path("Embed.zml"), host, &rect);
    ASSERT_NE(root, nullptr);
    // The rectangle {10, 20, 110, 70} first gives position 10, 20 and size 110 - 10 = 100 by 70 -
    // 20 = 50. The element's own Left and Top are then added to the origin, 10 + 5 = 15 and 20 - 2
    // = 18, while its Width=7 replaces the 100 unchanged.
    const std::vector<std::string> expected = {
        "New Canvas",       "Canvas.FontSize=12", "Canvas.Left=10", "Canvas.Top=20",
        "Canvas.Width=100", "Canvas.Height=50",   "Canvas.Left=15", "Canvas.Top=18",
        "Canvas.Width=7",   "Control Canvas",     "Loaded Canvas"};
    EXPECT_EQ(listener.log, expected);
}

TEST_F(ZmlParser, MissingOrBrokenFilesBuildNothing) {
    auto* host = new RecordingElement("Host", &listener.log);
    listener.elements.push_back(host);
    // Button is never closed. An empty log afterwards shows that the file is rejected before even
    // the host's styles are applied.
    folder.Write("Broken.zml", "<Canvas><Button></Canvas>");
    EXPECT_EQ(parser->Parse(folder.Path("Absent.zml"), host, nullptr), nullptr);
    EXPECT_EQ(parser->Parse(folder.Path("Broken.zml"), host, nullptr), nullptr);
    // A rectangle makes the parser ask the listener for a root element; without one the host would
    // take its place and the refused tag would go unnoticed.
    const ZmlRect rect{0, 0, 1, 1};
    folder.Write("UnknownRoot.zml", "<Unknown />");
    EXPECT_EQ(parser->Parse(folder.Path("UnknownRoot.zml"), host, &rect), nullptr);
    EXPECT_TRUE(listener.log.empty());
    EXPECT_FALSE(parser->LoadResourceDictionary(folder.Path("Absent.zml")));
}

// Full paths and empty ones come back unchanged, and other names are appended to the base folder.
// Trimming removes leading spaces only, so a tab stops it and trailing spaces stay. Upper-casing
// must leave é alone, and also the brace, which directly follows z in ASCII and would expose a
// range one too long.
TEST_F(ZmlParser, PathsAndTextHelpers) {
    EXPECT_EQ(parser->ResolvePath(u"C:\\Skin\\a.zml"), u"C:\\Skin\\a.zml");
    EXPECT_EQ(parser->ResolvePath(u""), u"");
    EXPECT_EQ(parser->ResolvePath(u"a.zml"), folder.Folder() + u"a.zml");

    std::u16string text = u"   ab ";
    TrimLeadingBlanks(text);
    EXPECT_EQ(text, u"ab ");
    text = u"   ";
    TrimLeadingBlanks(text);
    EXPECT_EQ(text, u"");
    text = u"\t x";
    TrimLeadingBlanks(text);
    EXPECT_EQ(text, u"\t x");
    text = u"azAZ09é{";
    ToUpperAscii(text);
    EXPECT_EQ(text, u"AZAZ09é{");
}

}  // namespace
