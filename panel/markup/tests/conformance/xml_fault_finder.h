// A strict well-formedness check of XML 1.0 for the part of the language the panel's dialect
// can hold (elements, attributes, the five predefined references, character data, comments,
// processing instructions and the XML declaration; no document type, CDATA sections or
// character references). It names the first fault of a document and where it lies, so that
// the conformance test can tell which construct a not-well-formed case breaks from the text
// itself rather than from the section its catalogue names. Names are checked against the
// recommendation's own name-character classes, independently of the reader under test.
#pragma once

#include <cstddef>
#include <string>

enum class XmlFault {
    kNone,
    kCharacterNotAllowed,    // a character outside XML's Char production
    kXmlDeclaration,         // a malformed or misplaced XML declaration
    kProcessingInstruction,  // a malformed or unterminated processing instruction
    kComment,                // "--" inside a comment, or a comment without its end
    kBlankAfterTagOpen,      // blanks between "<" or "</" and the name
    kNameStart,              // a name that begins with a name character that may not begin one
    kSeparatorAfterName,     // no blank, ">" or "/>" right after an element's name
    kMissingBlankBetweenAttributes,  // an attribute directly after the previous value
    kDuplicateAttribute,             // one attribute name twice in a tag
    kLessThanInAttributeValue,       // "<" inside an attribute value
    kBareAmpersand,                  // "&" that starts none of the five predefined references
    kCdataEndInText,                 // "]]>" in character data
    kSeveralRoots,                   // a second top-level element
    kNoRoot,                         // a document without an element
    kOpenAtEnd,                      // the text ends inside an element
    kEndTagAtTopLevel,               // an end tag with no element open
    kTextOutsideRoot,                // character data before or after the root element
    kUnmatchedEndTag,                // an end tag naming another element
    kMalformedTag,                   // any other fault in a start or end tag
};

struct XmlFaultReport {
    XmlFault fault = XmlFault::kNone;
    size_t offset = 0;  // in code points from the start of the document
};

// The document as UTF-8 (a byte-order mark is skipped); bytes that are not UTF-8 are the
// caller's to sort out beforehand.
XmlFaultReport FindFirstXmlFault(const std::string& utf8);

const char* XmlFaultName(XmlFault fault);
