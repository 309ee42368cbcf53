/*
 * Decodes a UTF-8 document into code points and walks them with recursive descent until the first
 * well-formedness fault. FindFirstXmlFault does the decoding and hands the text to a FaultFinder,
 * whose Run looks for forbidden characters, calls Document for the structure and reports whichever
 * fault counts as earlier. The methods share one cursor, p, which moves only forward, and one
 * report, which keeps the first fault given to Fail. A parsing method that returns false has
 * recorded its fault already, so its callers just pass the false upwards. Neither p nor report is
 * reset, so one finder serves one Run.
 */
#include "panel/markup/tests/conformance/xml_fault_finder.h"

#include <set>

#include "platform/common/utf.h"

namespace {

// XML 1.0 (fifth edition) Char, NameStartChar and NameChar.
bool IsXmlChar(char32_t c) {
    // The gaps leave out most control characters, the surrogates 0xD800 to 0xDFFF, and 0xFFFE and
    // 0xFFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool IsNameStartChar(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    // Both ends of a range are included. The gaps matter as much as the ranges: 0xD7 lies between
    // the fifth and sixth and so may not begin a name.
    static const Range kRanges[] = {
        {':', ':'},       {'A', 'Z'},       {'_', '_'},       {'a', 'z'},
        {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
        {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
        {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
    };
    for (const Range& r : kRanges)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

bool IsNameChar(char32_t c) {
    // Digits, "-", "." and the combining marks may continue a name but not begin one. ExpectName
    // relies on this difference to report kNameStart.
    return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool IsSpace(char32_t c) {
    return c == 0x20 || c == 0x9 || c == 0xD || c == 0xA;
}

class FaultFinder {
public:
    explicit FaultFinder(std::u32string text) : s(std::move(text)) {}

    XmlFaultReport Run() {
        // A character XML leaves out is a fault wherever it stands; the structure walk may meet
        // another fault first.
        size_t badChar = s.size();
        for (size_t i = 0; i < s.size(); ++i) {
            if (!IsXmlChar(s[i])) {
                badChar = i;
                break;
            }
        }
        Document();
        // On a tie the character fault wins: in "<" U+0001 "r/>" both lie at offset 1, and the bad
        // character is the cause of the malformed tag. A structure fault reported at its
        // construct's start can still win over a later bad character: an unclosed "<!-- " followed
        // by U+0001 gives kComment at 0, not the character at 5.
        if (badChar < s.size() && (report.fault == XmlFault::kNone || badChar <= report.offset))
            report = XmlFaultReport{XmlFault::kCharacterNotAllowed, badChar};
        return report;
    }

private:
    // Returns false in every case so that a parsing method can record and leave in one statement.
    // A later call does not replace the fault already held.
    bool Fail(XmlFault fault, size_t at) {
        if (report.fault == XmlFault::kNone)
            report = XmlFaultReport{fault, at};
        return false;
    }
    bool AtEnd() const { return p >= s.size(); }
    // Compares without moving the cursor; text that ends before the literal does counts as no
    // match. The literals are ASCII, so one char stands for one code point.
    bool Has(const char* text) const {
        size_t i = p;
        for (; *text; ++text, ++i)
            if (i >= s.size() || s[i] != static_cast<char32_t>(static_cast<unsigned char>(*text)))
                return false;
        return true;
    }
    // The result tells whether at least one blank was there, which callers use where a blank is
    // required and ignore where it is optional.
    bool SkipSpace() {
        const size_t start = p;
        while (!AtEnd() && IsSpace(s[p]))
            ++p;
        return p > start;
    }
    // An empty result means no name starts here and the cursor has not moved; otherwise the cursor
    // stands just after the longest run of name characters.
    std::u32string Name() {
        std::u32string name;
        if (AtEnd() || !IsNameStartChar(s[p]))
            return name;
        while (!AtEnd() && IsNameChar(s[p]))
            name += s[p++];
        return name;
    }
    // A name is expected here: one that begins with a name character that may not begin a name
    // is told apart from no name at all.
    bool ExpectName(std::u32string* name, XmlFault otherwise) {
        // With "<1a>" the "1" may continue a name, so the fault is kNameStart at 1. With "<=" the
        // character belongs to no name, and the caller's own fault is recorded instead.
        if (!AtEnd() && !IsNameStartChar(s[p]) && IsNameChar(s[p]))
            return Fail(XmlFault::kNameStart, p);
        *name = Name();
        return name->empty() ? Fail(otherwise, p) : true;
    }

    void Document() {
        // The character after "<?xml" decides: "<?xml-stylesheet" is an ordinary instruction and
        // is left to Misc. "<?xml?>" does go to XmlDeclaration, which rejects it for its missing
        // version.
        if (Has("<?xml") && p + 5 < s.size() && (IsSpace(s[p + 5]) || s[p + 5] == '?')) {
            if (!XmlDeclaration())
                return;
        }
        if (!Misc())
            return;
        if (AtEnd()) {
            Fail(XmlFault::kNoRoot, p);
            return;
        }
        if (s[p] != '<') {
            Fail(XmlFault::kTextOutsideRoot, p);
            return;
        }
        // Has to come before Element, which would take the "/" for a malformed name and report
        // kMalformedTag.
        if (Has("</")) {
            Fail(XmlFault::kEndTagAtTopLevel, p);
            return;
        }
        // A "<!" that opens no comment also arrives here, so "<!DOCTYPE" at the top level ends as
        // kMalformedTag at the "!", offset 1 when it opens the text.
        if (!Element())
            return;
        if (!Misc())
            return;
        if (AtEnd())
            return;
        // Whatever Misc leaves behind the root is a fault, and its first characters choose which.
        // "<a/><b/>" gives kSeveralRoots at 4. The end tag is tested first because it begins with
        // "<" too.
        if (Has("</"))
            Fail(XmlFault::kEndTagAtTopLevel, p);
        else if (s[p] == '<')
            Fail(XmlFault::kSeveralRoots, p);
        else
            Fail(XmlFault::kTextOutsideRoot, p);
    }

    // A comment or processing instruction at the position: true when one stands there, with
    // *ok telling whether it is well formed.
    bool TakeCommentOrInstruction(bool* ok) {
        // *ok is written only when the result is true, so callers look at it only then. On success
        // the cursor stands behind the construct.
        if (Has("<!--")) {
            *ok = Comment();
            return true;
        }
        if (Has("<?")) {
            *ok = ProcessingInstruction();
            return true;
        }
        return false;
    }

    // Comments, processing instructions and blanks, as they may stand around the root.
    bool Misc() {
        // Stops with true at the first thing that is neither blank, comment nor instruction, which
        // may be the end of the text; the caller has to look at what stands there.
        for (;;) {
            SkipSpace();
            bool ok = true;
            if (!TakeCommentOrInstruction(&ok))
                return true;
            if (!ok)
                return false;
        }
    }

    // Takes version, then encoding, then standalone, the last two optional. Faults in here are
    // reported at the "<" of the declaration, not at the character that breaks it.
    bool XmlDeclaration() {
        const size_t start = p;
        p += 5;
        auto quoted = [&](auto accept) {
            if (AtEnd() || (s[p] != '"' && s[p] != '\''))
                return false;
            const char32_t quote = s[p++];
            std::u32string value;
            // Stopping at "<" and ">" keeps a value with no closing quote from running on into the
            // document: version="1.0?> fails at the ">".
            while (!AtEnd() && s[p] != quote && s[p] != '<' && s[p] != '>')
                value += s[p++];
            if (AtEnd() || s[p] != quote)
                return false;
            ++p;
            return accept(value);
        };
        auto equals = [&] {
            SkipSpace();
            if (AtEnd() || s[p] != '=')
                return false;
            ++p;
            SkipSpace();
            return true;
        };
        // Accepts "1." followed by one or more digits: "1.0" and "1.1" pass, "1." and "2.0" do
        // not.
        auto versionNumber = [](const std::u32string& v) {
            if (v.size() < 3 || v[0] != '1' || v[1] != '.')
                return false;
            for (size_t i = 2; i < v.size(); ++i)
                if (v[i] < '0' || v[i] > '9')
                    return false;
            return true;
        };
        // Checks the form of the name only; the text is already decoded, so the value has no
        // effect on the reading.
        auto encodingName = [](const std::u32string& v) {
            if (v.empty() || !((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z')))
                return false;
            for (char32_t c : v)
                if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-'))
                    return false;
            return true;
        };
        auto yesNo = [](const std::u32string& v) { return v == U"yes" || v == U"no"; };
        // Matches a prefix only. A longer word such as "versions" passes here and is then refused
        // by equals, which finds "s" where "=" should stand.
        auto keyword = [&](const char* word) {
            if (!Has(word))
                return false;
            p += std::char_traits<char>::length(word);
            return true;
        };
        if (!SkipSpace() || !keyword("version") || !equals() || !quoted(versionNumber))
            return Fail(XmlFault::kXmlDeclaration, start);
        // Carries whether a blank precedes the next keyword. In version="1.0"encoding="x" it is
        // false, so encoding is not tried and the test for "?>" fails. The same test refuses
        // standalone placed before encoding.
        bool space = SkipSpace();
        if (space && keyword("encoding")) {
            if (!equals() || !quoted(encodingName))
                return Fail(XmlFault::kXmlDeclaration, start);
            space = SkipSpace();
        }
        if (space && keyword("standalone")) {
            if (!equals() || !quoted(yesNo))
                return Fail(XmlFault::kXmlDeclaration, start);
            SkipSpace();
        }
        if (!Has("?>"))
            return Fail(XmlFault::kXmlDeclaration, start);
        p += 2;
        return true;
    }

    bool Comment() {
        const size_t start = p;
        // Steps over the whole opening so that its dashes cannot serve as part of the end: "<!-->"
        // is still an open comment.
        p += 4;
        for (;;) {
            if (AtEnd())
                return Fail(XmlFault::kComment, start);
            // Two dashes are allowed only as part of "-->". "<!-- a -- b -->" fails at 7, and a
            // comment ending in "--->" fails at the first of the three dashes. A comment without
            // an end is reported at its start instead.
            if (Has("--")) {
                if (!Has("-->"))
                    return Fail(XmlFault::kComment, p);
                p += 3;
                return true;
            }
            ++p;
        }
    }

    bool ProcessingInstruction() {
        const size_t start = p;
        p += 2;
        const std::u32string target = Name();
        if (target.empty())
            return Fail(XmlFault::kProcessingInstruction, start);
        // Setting bit 0x20 folds ASCII capitals to small letters, so "xml" is caught in any case.
        // Document has already taken a proper declaration at the start, so a target of exactly
        // "xml" is a misplaced one; "XML" or "Xml" is a bad instruction.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l')
            return Fail(
                target == U"xml" ? XmlFault::kXmlDeclaration : XmlFault::kProcessingInstruction,
                start);
        if (Has("?>")) {
            p += 2;
            return true;
        }
        // The target must be followed by "?>" or a blank: "<?a+b?>" fails at the "+", offset 3. An
        // instruction that never ends is reported at its start.
        if (!SkipSpace())
            return Fail(XmlFault::kProcessingInstruction, p);
        while (!AtEnd() && !Has("?>"))
            ++p;
        if (AtEnd())
            return Fail(XmlFault::kProcessingInstruction, start);
        p += 2;
        return true;
    }

    // "&" followed by one of the five predefined names and ";".
    bool Reference() {
        // The ampersand and semicolon are part of the match, so "&amp" without its semicolon and
        // "&#65;" both fail, at the "&".
        static const char* const kNames[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
        for (const char* name : kNames) {
            if (Has(name)) {
                p += std::char_traits<char>::length(name);
                return true;
            }
        }
        return Fail(XmlFault::kBareAmpersand, p);
    }

    // Expects the cursor on "<" and on success leaves it behind the "/>" or the matching end tag.
    // Children are read by calling this method again, so the call depth follows the nesting of the
    // document.
    bool Element() {
        const size_t open = p;
        ++p;
        if (!AtEnd() && IsSpace(s[p]))
            return Fail(XmlFault::kBlankAfterTagOpen, p);
        std::u32string name;
        if (!ExpectName(&name, XmlFault::kMalformedTag))
            return false;
        std::set<std::u32string> attributes;
        bool afterAttribute = false;
        for (;;) {
            // The blank is judged only after the tag's possible ends, since "/>" and ">" need none
            // before them. <a b="1"c="2"> gives kMissingBlankBetweenAttributes at 8, while a quote
            // straight after the name in <a" gives kSeparatorAfterName at 2.
            const bool space = SkipSpace();
            if (AtEnd())
                return Fail(XmlFault::kOpenAtEnd, open);
            if (Has("/>")) {
                p += 2;
                return true;
            }
            if (s[p] == '>') {
                ++p;
                break;
            }
            if (!space)
                return Fail(afterAttribute ? XmlFault::kMissingBlankBetweenAttributes
                                           : XmlFault::kSeparatorAfterName,
                            p);
            const size_t at = p;
            std::u32string attribute;
            if (!ExpectName(&attribute, XmlFault::kMalformedTag))
                return false;
            // Checked before the value is read, so a repeated name is reported ahead of any fault
            // in its value, and at the second occurrence. Names are compared as written, prefix
            // included.
            if (!attributes.insert(attribute).second)
                return Fail(XmlFault::kDuplicateAttribute, at);
            SkipSpace();
            if (AtEnd() || s[p] != '=')
                return Fail(XmlFault::kMalformedTag, p);
            ++p;
            SkipSpace();
            if (AtEnd() || (s[p] != '"' && s[p] != '\''))
                return Fail(XmlFault::kMalformedTag, p);
            const char32_t quote = s[p++];
            // ">" and the other kind of quote are ordinary characters here. A forgotten closing
            // quote usually shows up as a "<" further on: <a b="1></a> gives
            // kLessThanInAttributeValue at 8. Only if the text ends first is the attribute's name
            // reported.
            for (;;) {
                if (AtEnd())
                    return Fail(XmlFault::kMalformedTag, at);
                if (s[p] == quote) {
                    ++p;
                    break;
                }
                if (s[p] == '<')
                    return Fail(XmlFault::kLessThanInAttributeValue, p);
                if (s[p] == '&') {
                    if (!Reference())
                        return false;
                    continue;
                }
                ++p;
            }
            afterAttribute = true;
        }
        // Content up to the matching end tag.
        for (;;) {
            if (AtEnd())
                return Fail(XmlFault::kOpenAtEnd, open);
            // Must be tested before the plain step forward below, which would pass over the
            // brackets. Comments, instructions and tags are consumed whole elsewhere, so this sees
            // character data only.
            if (Has("]]>"))
                return Fail(XmlFault::kCdataEndInText, p);
            if (s[p] == '&') {
                if (!Reference())
                    return false;
                continue;
            }
            if (s[p] != '<') {
                ++p;
                continue;
            }
            if (Has("</")) {
                p += 2;
                if (!AtEnd() && IsSpace(s[p]))
                    return Fail(XmlFault::kBlankAfterTagOpen, p);
                const size_t at = p;
                std::u32string closing;
                if (!ExpectName(&closing, XmlFault::kMalformedTag))
                    return false;
                // Each call compares with the name it opened itself: "<r><a></b></r>" fails in the
                // call for "a", at offset 8.
                if (closing != name)
                    return Fail(XmlFault::kUnmatchedEndTag, at);
                SkipSpace();
                if (AtEnd() || s[p] != '>')
                    return Fail(XmlFault::kMalformedTag, p);
                ++p;
                return true;
            }
            bool ok = true;
            // Comments have to be tried before the "<!" test, as they begin the same way. What
            // remains after "<!", such as a CDATA section, is refused at its "<".
            if (TakeCommentOrInstruction(&ok)) {
                if (!ok)
                    return false;
            } else if (Has("<!")) {
                return Fail(XmlFault::kMalformedTag, p);
            } else if (!Element()) {
                return false;
            }
        }
    }

    // Held as code points, so an index into it is directly the offset that is reported.
    std::u32string s;
    size_t p = 0;
    XmlFaultReport report;
};

}  // namespace

XmlFaultReport FindFirstXmlFault(const std::string& utf8) {
    std::u32string text;
    // Offsets count from behind the byte-order mark. A document shorter than three bytes simply
    // compares unequal.
    size_t i = utf8.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (i < utf8.size()) {
        size_t used = 0;
        text += plat::DecodeUtf8(utf8.data() + i, utf8.size() - i, &used);
        // Moving on by at least one byte guarantees that the loop ends even if the decoder reports
        // nothing used.
        i += used > 0 ? used : 1;
    }
    return FaultFinder(std::move(text)).Run();
}

const char* XmlFaultName(XmlFault fault) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point to
    // a new fault without a label. The "?" below is for values outside the enumeration.
    switch (fault) {
        case XmlFault::kNone:
            return "none";
        case XmlFault::kCharacterNotAllowed:
            return "character not allowed";
        case XmlFault::kXmlDeclaration:
            return "XML declaration";
        case XmlFault::kProcessingInstruction:
            return "processing instruction";
        case XmlFault::kComment:
            return "comment";
        case XmlFault::kBlankAfterTagOpen:
            return "blank after \"<\" or \"</\"";
        case XmlFault::kNameStart:
            return "first character of a name";
        case XmlFault::kSeparatorAfterName:
            return "character after an element name";
        case XmlFault::kMissingBlankBetweenAttributes:
            return "no blank between attributes";
        case XmlFault::kDuplicateAttribute:
            return "repeated attribute";
        case XmlFault::kLessThanInAttributeValue:
            return "\"<\" in an attribute value";
        case XmlFault::kBareAmpersand:
            return "\"&\" starting no reference";
        case XmlFault::kCdataEndInText:
            return "\"]]>\" in character data";
        case XmlFault::kSeveralRoots:
            return "several top-level elements";
        case XmlFault::kNoRoot:
            return "no element";
        case XmlFault::kOpenAtEnd:
            return "element open at the end";
        case XmlFault::kEndTagAtTopLevel:
            return "end tag at the top level";
        case XmlFault::kTextOutsideRoot:
            return "text outside the root element";
        case XmlFault::kUnmatchedEndTag:
            return "end tag of another element";
        case XmlFault::kMalformedTag:
            return "malformed tag";
    }
    return "?";
}
