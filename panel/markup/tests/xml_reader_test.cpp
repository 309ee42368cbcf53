/*
 * Feeds short documents to CXmlReader, mostly from memory, and checks the flat table of records it
 * fills. Records are numbered in document order from 1 and point to each other by index through
 * parent, firstChild and nextSibling; index 0 means none. Names and content are read by index,
 * while attributes are parsed on demand from a record by XmlAttributeList. After a failed load the
 * table is empty and the error text and context tell what went wrong and where. The last test
 * loads real files from a temporary folder to check the size limits.
 */
#include "panel/markup/xml_reader.h"

#include "panel/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Passes the byte length along, so the reader gets the exact extent of the text and not a
// terminator to look for.
bool LoadText(CXmlReader& reader, const std::string& xml) {
    return reader.LoadFromUtf8(reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
}

std::u16string Name(const CXmlReader& r, uint32_t i) {
    return r.GetName(i);
}
std::u16string Content(const CXmlReader& r, uint32_t i) {
    return r.GetContent(i);
}

// Copies the pairs out of the list. Read has to run before count, GetName and GetValue are used,
// since it is what parses the attributes of record i.
std::vector<std::pair<std::u16string, std::u16string>> Attributes(const CXmlReader& r, uint32_t i) {
    XmlAttributeList list(&r, i);
    list.Read();
    std::vector<std::pair<std::u16string, std::u16string>> out;
    for (int k = 0; k < list.count; ++k)
        out.emplace_back(list.GetName(k), list.GetValue(k));
    return out;
}

TEST(XmlReader, RecordsLinkRootChildrenAndSiblings) {
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, "<root>\n  <a x=\"1\" />\n  <b>text</b>\n</root>"));
    // Three elements give a count of 4, because the unused record 0 is counted too.
    ASSERT_EQ(r.GetCount(), 4u);
    EXPECT_EQ(r.GetRoot(), 1u);
    EXPECT_EQ(Name(r, 1), u"root");
    EXPECT_EQ(Name(r, 2), u"a");
    EXPECT_EQ(Name(r, 3), u"b");
    EXPECT_EQ(r.GetRecord(1).firstChild, 2u);
    EXPECT_EQ(r.GetRecord(2).nextSibling, 3u);
    EXPECT_EQ(r.GetRecord(3).nextSibling, 0u);
    EXPECT_EQ(r.GetRecord(2).parent, 1u);
    EXPECT_EQ(r.GetRecord(3).parent, 1u);
    EXPECT_EQ(Content(r, 2), u"");
    EXPECT_EQ(Content(r, 3), u"text");
    // An element with children keeps just the text before its first child; the blanks after a and
    // b are dropped.
    EXPECT_EQ(Content(r, 1), u"\n  ");
    EXPECT_EQ(Attributes(r, 2),
              (std::vector<std::pair<std::u16string, std::u16string>>{{u"x", u"1"}}));
}

TEST(XmlReader, ByteOrderMarkIsSkipped) {
    CXmlReader a, b;
    ASSERT_TRUE(LoadText(a, "<r><c/></r>"));
    ASSERT_TRUE(LoadText(b, "\xEF\xBB\xBF<r><c/></r>"));
    ASSERT_EQ(a.GetCount(), b.GetCount());
    // Starts at 1 because record 0 stands for no element and has no name to compare.
    for (uint32_t i = 1; i < a.GetCount(); ++i) {
        EXPECT_EQ(Name(a, i), Name(b, i));
        EXPECT_EQ(a.GetRecord(i).firstChild, b.GetRecord(i).firstChild);
    }
}

TEST(XmlReader, DocumentsWithoutElementsHaveNoRoot) {
    for (const char* doc :
         {"   \n\t ", "<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<!-- one --> <!-- two -->"}) {
        CXmlReader r;
        ASSERT_TRUE(LoadText(r, doc)) << doc;
        // A document without elements still loads: the count of 1 is record 0 alone, unlike the
        // count of 0 after a failure.
        EXPECT_EQ(r.GetCount(), 1u) << doc;
        EXPECT_EQ(r.GetRoot(), 0u) << doc;
    }
}

TEST(XmlReader, DeclarationAndCommentsCreateNoRecords) {
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, "<?xml version=\"1.0\"?>\n<!-- c --><r><!-- inner --><a/></r>"));
    ASSERT_EQ(r.GetCount(), 3u);
    EXPECT_EQ(Name(r, 1), u"r");
    EXPECT_EQ(Name(r, 2), u"a");
}

TEST(XmlReader, AttributesAndEntities) {
    CXmlReader r;
    ASSERT_TRUE(
        LoadText(r,
                 "<r a = \"x&amp;y\" b=\"&lt;&gt;&quot;&apos;\" c=\"&#65;&bogus;\" d=\" sp\tace \">"
                 "a&amp;b\t\r\n c</r>"));
    auto attrs = Attributes(r, 1);
    ASSERT_EQ(attrs.size(), 4u);
    EXPECT_EQ(attrs[0], std::make_pair(std::u16string(u"a"), std::u16string(u"x&y")));
    EXPECT_EQ(attrs[1], std::make_pair(std::u16string(u"b"), std::u16string(u"<>\"'")));
    // Only the named entities are decoded here. A numeric reference or an unknown name stays as
    // written, ampersand included, and is not an error.
    EXPECT_EQ(attrs[2], std::make_pair(std::u16string(u"c"), std::u16string(u"&#65;&bogus;")));
    EXPECT_EQ(attrs[3], std::make_pair(std::u16string(u"d"), std::u16string(u" sp\tace ")));
    EXPECT_EQ(Content(r, 1), u"a&b\t\r\n c");
}

TEST(XmlReader, SeventyAttributesGiveSixtyFourPairs) {
    std::string doc = "<r";
    for (int i = 0; i < 70; ++i)
        doc += " a" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
    doc += "/>";
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, doc));
    auto attrs = Attributes(r, 1);
    // The list stops at 64 pairs and drops the rest without failing the load, so the last one kept
    // is a63, not a69.
    ASSERT_EQ(attrs.size(), 64u);
    EXPECT_EQ(attrs[63].first, u"a63");
    EXPECT_EQ(attrs[63].second, u"v63");
}

TEST(XmlReader, EndTagsWithBlanksClose) {
    CXmlReader r;
    // Blanks are allowed in an end tag both before and after the name.
    EXPECT_TRUE(LoadText(r, "<r><a>1</ a ></r >"));
    EXPECT_EQ(Content(r, 2), u"1");
}

TEST(XmlReader, EmptyElementWithoutBlankIsEmpty) {
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, "<r><a/><b x=\"1\"/></r>"));
    ASSERT_EQ(r.GetCount(), 4u);
    EXPECT_EQ(r.GetRecord(3).parent, 1u);
    EXPECT_EQ(Name(r, 2), u"a");
    EXPECT_EQ(Attributes(r, 2).size(), 0u);
    EXPECT_EQ(Attributes(r, 3).size(), 1u);
}

TEST(XmlReader, UnicodeNamesAndText) {
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, "<Grüße wert=\"\xF0\x9F\x8E\xA7\">日本語</Grüße>"));
    EXPECT_EQ(Name(r, 1), u"Grüße");
    // The four bytes F0 9F 8E A7 carry the bits 1F, 0E and 27 in their tails: 1F000 + 380 + 27 =
    // 1F3A7, stored as a surrogate pair.
    EXPECT_EQ(Attributes(r, 1)[0].second, u"\U0001F3A7");
    EXPECT_EQ(Content(r, 1), u"日本語");
}

// U+20000 (a CJK ideograph) is a letter stored as a surrogate pair: names step over the pair
// as one character, in element and attribute names, first or later in the name.
TEST(XmlReader, NamesWithLettersOutsideTheBasicPlane) {
    // UTF-8 for U+20000: the second byte A0 carries 20 hex, shifted left by 12 bits, and the last
    // two add nothing.
    const std::string ideograph = "\xF0\xA0\x80\x80";
    const std::u16string wide = u"\U00020000";
    struct Case {
        std::string doc;
        std::u16string element, attribute;
    };
    const Case cases[] = {
        {"<a" + ideograph + ">x</a" + ideograph + ">", u"a" + wide, u""},
        {"<" + ideograph + "/>", wide, u""},
        {"<" + ideograph + ideograph + " />", wide + wide, u""},
        {"<r " + ideograph + "=\"1\"/>", u"r", wide},
        {"<r k" + ideograph + "=\"1\"></r>", u"r", u"k" + wide},
    };
    for (const auto& c : cases) {
        CXmlReader r;
        ASSERT_TRUE(LoadText(r, c.doc)) << c.doc;
        ASSERT_EQ(r.GetCount(), 2u) << c.doc;
        EXPECT_EQ(Name(r, 1), c.element) << c.doc;
        const auto attributes = Attributes(r, 1);
        if (c.attribute.empty()) {
            EXPECT_TRUE(attributes.empty()) << c.doc;
        } else {
            ASSERT_EQ(attributes.size(), 1u) << c.doc;
            EXPECT_EQ(attributes[0].first, c.attribute) << c.doc;
            EXPECT_EQ(attributes[0].second, u"1") << c.doc;
        }
    }
}

// The context is the rest of the document from the place where parsing stopped, empty when the
// text ran out.
struct ErrorCase {
    const char* doc;
    const char16_t* error;
    const char16_t* context;
};

TEST(XmlReader, MalformedDocumentsFailWithTheirError) {
    // Each row reaches a different stop. In the two unmatched tags, a closing name longer than the
    // open one is stepped over before the context starts, while a shorter one is still part of it.
    const ErrorCase cases[] = {
        {"text", u"Expected start tag", u"text"},
        {"<r><a x='1'/></r>", u"Expected attribute value", u"1'/></r>"},
        {"<r a-b=\"1\"/>", u"Error while parsing attributes", u"-b=\"1\"/>"},
        {"<r a=\"1", u"Error while parsing attribute string", u""},
        {"<r", u"Error parsing element name", u""},
        {"<r a=\"1\"/x>", u"Expected start-tag closing", u"/x>"},
        {"<r><a>x</ab></r>", u"Unmatched closing tag", u"></r>"},
        {"<r><ab>x</a></r>", u"Unmatched closing tag", u"a></r>"},
        {"<r><a><b/>tail</a></r>", u"Expected start tag", u"tail</a></r>"},
        {"<r><a><b>deep", u"Expected end-tag start", u""},
        {"<r><a><b></b>", u"Expected start tag", u""},
    };
    for (const auto& c : cases) {
        CXmlReader r;
        EXPECT_FALSE(LoadText(r, c.doc)) << c.doc;
        EXPECT_EQ(std::u16string(r.GetErrorText()), c.error) << c.doc;
        EXPECT_EQ(std::u16string(r.GetErrorContext()), c.context) << c.doc;
        // Failure drops the records already made, and record 0 with them, so the count is 0 and
        // not 1.
        EXPECT_EQ(r.GetCount(), 0u) << c.doc;
    }
}

TEST(XmlReader, EndOfTextIsAcceptedNearTheTop) {
    // Open elements at the top or one level down may be cut off by the end of the text.
    const char* accepted[] = {"<r>", "<r>abc", "<r><a>text", "<r><a/>", "<a/><b/>"};
    // The limit is depth: a cut inside the second level, as in the a element here, loads, but the
    // error table above refuses the same cut one level further down.
    for (const char* doc : accepted) {
        CXmlReader r;
        EXPECT_TRUE(LoadText(r, doc)) << doc;
    }
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, "<r><a>te&amp;xt"));
    EXPECT_EQ(Name(r, 1), u"r");
    EXPECT_EQ(Content(r, 2), u"te&xt");
}

TEST(XmlReader, TwoTopLevelElementsAreSiblings) {
    CXmlReader r;
    ASSERT_TRUE(LoadText(r, "<a/><b/>"));
    ASSERT_EQ(r.GetCount(), 3u);
    // Several top-level elements are allowed. They are linked as siblings and have parent 0, since
    // no record lies above them.
    EXPECT_EQ(r.GetRecord(1).nextSibling, 2u);
    EXPECT_EQ(r.GetRecord(2).parent, 0u);
}

TEST(XmlReader, HostileInputsFailCleanly) {
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    // The same reader serves all the loads below, so each load must also replace what the one
    // before it left, whether that failed or not.
    CXmlReader r;
    EXPECT_FALSE(LoadText(r, deep));
    EXPECT_EQ(std::u16string(r.GetErrorText()), u"Elements nested too deeply");

    std::string nested;
    // Exactly kMaxNesting open elements still load; the limit itself is allowed.
    for (uint32_t i = 0; i < CXmlReader::kMaxNesting; ++i)
        nested += "<a>";
    for (uint32_t i = 0; i < CXmlReader::kMaxNesting; ++i)
        nested += "</a>";
    EXPECT_TRUE(LoadText(r, nested));

    std::string huge = "<r v=\"" + std::string(3000000, 'x') + "\"/>";
    ASSERT_TRUE(LoadText(r, huge));
    EXPECT_EQ(Attributes(r, 1)[0].second.size(), 3000000u);

    // Truncated and invalid UTF-8 become replacement characters, never a crash.
    ASSERT_TRUE(LoadText(r, "<r>\xE6\x97</r>"));
    // The two bytes of the cut character give one replacement character, and the tag after them is
    // still seen.
    EXPECT_EQ(Content(r, 1), u"\uFFFD");
    // A cut sequence must not swallow the quote that follows it, or the attribute would never end.
    ASSERT_TRUE(LoadText(r, "<r a=\"\xF0\x9F\"/>"));
    // The replacement character is no letter, so it cannot start an attribute name and the load
    // fails.
    EXPECT_FALSE(LoadText(r, "<r \xFF=\"1\"/>"));

    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "<a/>";
    ASSERT_TRUE(LoadText(r, "<r>" + many + "</r>"));
    // 5000 children, the r element and record 0 make 5002.
    EXPECT_EQ(r.GetCount(), 5002u);
}

TEST(XmlReader, LoadChecksFileSize) {
    TempFolder folder;
    CXmlReader r;
    EXPECT_FALSE(r.Load(folder.Path("absent/file.xml")));
    EXPECT_EQ(std::u16string(r.GetErrorText()), u"Error opening file");
    folder.Write("empty.xml", "");
    EXPECT_FALSE(r.Load(folder.Path("empty.xml")));
    EXPECT_EQ(std::u16string(r.GetErrorText()), u"File is empty");
    // The two tags take 3 + 4 = 7 bytes, so the blanks between them bring the file to exactly the
    // largest size allowed.
    std::string exact = "<r>" + std::string(CXmlReader::kMaxFileSize - 7, ' ') + "</r>";
    ASSERT_EQ(exact.size(), CXmlReader::kMaxFileSize);
    folder.Write("exact.xml", exact);
    EXPECT_TRUE(r.Load(folder.Path("exact.xml")));
    // One byte over the limit is enough to be refused.
    folder.Write("large.xml", exact + " ");
    EXPECT_FALSE(r.Load(folder.Path("large.xml")));
    EXPECT_EQ(std::u16string(r.GetErrorText()), u"File too large");
    EXPECT_EQ(r.GetCount(), 0u);
}

}  // namespace
