/*
 * Parses a small XML dialect into a flat array of records that refer to each other by index and to
 * their text by offset into one UTF-16 buffer. Load passes a file's bytes to LoadFromUtf8, which
 * converts them and runs Parse; ParseElement then recurses, using ParseAttributes and ParseData.
 * The buffer is edited in place: zeros replace markup characters and entities shrink, so names and
 * values become terminated strings. XmlAttributeList walks that edited buffer later, so it depends
 * on the layout ParseAttributes leaves and on the reader still holding its text.
 */
#include "panel/markup/xml_reader.h"

#include <locale.h>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <new>
#include <vector>

#include "platform/common/utf.h"
#include "platform/win32/file_api.h"
#include "platform/win32/wide_string.h"

namespace {

// --- Character helpers ------------------------------------------------------------------------

bool IsHighSurrogate(WCHAR c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(WCHAR c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// One character on: a surrogate pair is one character, so is a letter with its combining marks
// (the platform's step), and the terminator is never passed.
WCHAR* CharNext(WCHAR* p) {
    if (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1]))
        return CharNextW(p + 1);
    return CharNextW(p);
}

// Created once and used only for classifying characters, so the process locale stays untouched. If
// creation fails it is null, and IsLetterOrDigit then accepts ASCII only.
locale_t Utf8Locale() {
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

bool IsLetterOrDigit(const WCHAR* p) {
    char32_t c = p[0];
    // Joins a surrogate pair into one code point before classifying it: D801 DC00 gives 0x10000 +
    // (1 << 10) + 0 = 0x10400.
    if (IsHighSurrogate(p[0]) && IsLowSurrogate(p[1]))
        c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    locale_t locale = Utf8Locale();
    return locale != nullptr && iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

// --- Dialect helpers --------------------------------------------------------------------------

bool IsBlank(WCHAR c) {
    // Control characters count as blanks, but zero does not, which is what stops SkipBlanks at the
    // terminator.
    return c >= 0x0001 && c <= 0x0020;
}

void SkipBlanks(WCHAR*& p) {
    while (IsBlank(*p))
        p = CharNext(p);
}

bool IsNameChar(const WCHAR* p) {
    WCHAR c = *p;
    if (c == 0)
        return false;
    return c == u'_' || c == u':' || c == u'.' || IsLetterOrDigit(p);
}

// Compares without reading past a terminator: the first mismatch (a zero included) stops it.
bool StartsWith(const WCHAR* p, const char16_t* s) {
    for (; *s; ++p, ++s)
        if (*p != *s)
            return false;
    return true;
}

size_t Length(const WCHAR* p) {
    size_t n = 0;
    while (p[n])
        ++n;
    return n;
}

}  // namespace

CXmlReader::~CXmlReader() {
    Clear();
}

// The error fields are left alone, so the message of a failed parse outlives the Clear that
// follows it. The capacity is not reset either; Parse does that.
void CXmlReader::Clear() {
    text.reset();
    textLength = 0;
    records.reset();
    count = 0;
}

void CXmlReader::SetError(const char16_t* message, const WCHAR* context) {
    size_t i = 0;
    for (; message[i] && i < 99; ++i)
        errorText[i] = message[i];
    errorText[i] = 0;
    errorLine = 0;
    // The line is found from the text, so an error with a context has to be set before Clear. The
    // count runs by address up to the context because parsing has already put zeros into the
    // buffer. Without a context the line stays 0.
    if (context != nullptr && text != nullptr && context >= text.get()) {
        errorLine = 1;
        for (const WCHAR* c = text.get(); c < context; ++c)
            errorLine += *c == u'\n';
    }
    i = 0;
    if (context)
        for (; context[i] && i < 49; ++i)
            errorContext[i] = context[i];
    errorContext[i] = 0;
}

bool CXmlReader::Load(const std::u16string& path) {
    Clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SetError(u"Error opening file", nullptr);
        return false;
    }
    DWORD sizeHigh = 0;
    const DWORD size = GetFileSize(file, &sizeHigh);
    // Both halves are tested because a file of exactly 4 GiB has a low half of 0 and a high half
    // of 1; it belongs to the size check below.
    if (size == 0 && sizeHigh == 0) {
        CloseHandle(file);
        SetError(u"File is empty", nullptr);
        return false;
    }
    if (sizeHigh != 0 || size > kMaxFileSize) {
        CloseHandle(file);
        SetError(u"File too large", nullptr);
        return false;
    }
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    DWORD read = 0;
    if (!block || !ReadFile(file, block.get(), size, &read, nullptr) || read < size) {
        CloseHandle(file);
        Clear();
        SetError(u"Could not read file", nullptr);
        return false;
    }
    CloseHandle(file);
    return LoadFromUtf8(block.get(), size);
}

bool CXmlReader::LoadFromUtf8(const uint8_t* bytes, size_t size) {
    Clear();
    if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        bytes += 3;
        size -= 3;
    }
    const char* source = reinterpret_cast<const char*>(bytes);
    // The first call only measures. The second fills the buffer, whose extra unit takes the
    // terminator that the parser's loops rely on.
    const size_t length = plat::Utf8ToUtf16(source, size, nullptr, 0);
    text.reset(new (std::nothrow) WCHAR[length + 1]);
    if (!text)
        return false;
    plat::Utf8ToUtf16(source, size, text.get(), length);
    text[length] = 0;
    textLength = static_cast<uint32_t>(length);
    bool ok = Parse();
    if (!ok)
        Clear();
    return ok;
}

// Growth moves the array, so callers keep indices and never a reference across this call. From
// empty, the capacity goes 500, 1250, 2375.
bool CXmlReader::ReserveRecord(uint32_t& index) {
    if (count >= capacity) {
        uint32_t grown = capacity + capacity / 2 + 500;
        XmlElementRecord* bigger = new (std::nothrow) XmlElementRecord[grown];
        if (!bigger) {
            SetError(u"Out of memory", nullptr);
            return false;
        }
        if (records)
            std::memcpy(bigger, records.get(), count * sizeof(XmlElementRecord));
        records.reset(bigger);
        capacity = grown;
    }
    index = count++;
    records[index] = XmlElementRecord{0, 0, 0, 0, 0};
    return true;
}

bool CXmlReader::Parse() {
    if (!text)
        return false;
    // Clear drops the array but leaves the old capacity. Without this reset ReserveRecord would
    // see room and write through a null array.
    if (count == 0)
        capacity = 0;
    uint32_t reserved;
    // Record 0 is a placeholder, which lets index 0 mean "none" in the parent, child and sibling
    // links. The first element in the text becomes record 1.
    if (!ReserveRecord(reserved))
        return false;
    errorText[0] = 0;
    errorContext[0] = 0;
    nesting = 0;
    WCHAR* position = text.get();
    return ParseElement(position, 0);
}

// Reads a run of siblings below parent and recurses for their children. It succeeds at an end tag,
// left in place for the caller to match, or at the end of the text when parent is 0 or 1.
bool CXmlReader::ParseElement(WCHAR*& position, uint32_t parent) {
    // The destructor lowers the count on every return path, so nesting is the current recursion
    // depth, which the limit below keeps bounded.
    struct NestingGuard {
        uint32_t& n;
        explicit NestingGuard(uint32_t& v) : n(v) { ++n; }
        ~NestingGuard() { --n; }
    } guard(nesting);
    if (nesting > kMaxNesting) {
        SetError(u"Elements nested too deeply", position);
        return false;
    }

    WCHAR*& p = position;
    SkipBlanks(p);
    uint32_t previous = 0;
    for (;;) {
        if (*p == 0 && parent <= 1)
            return true;
        SkipBlanks(p);
        // Text is accepted only ahead of an element's first child: in "<A><B/>x</A>" the x fails
        // here.
        if (*p != u'<') {
            SetError(u"Expected start tag", p);
            return false;
        }
        if (p[1] == u'/')
            return true;
        *p = 0;
        ++p;
        SkipBlanks(p);

        // A "<!" part runs to the next "->" and a "<?" part to the next "?>". Neither gets a
        // record. An unclosed one runs to the terminator, which the check after the loop keeps
        // from being stepped over.
        if (*p == u'!' || *p == u'?') {
            const WCHAR first = *p == u'!' ? u'-' : u'?';
            while (*p && !(p[0] == first && p[1] == u'>'))
                p = CharNext(p);
            if (*p)
                p += 2;
            SkipBlanks(p);
            continue;
        }

        uint32_t index;
        if (!ReserveRecord(index))
            return false;
        records[index].parent = parent;
        records[index].nameOffset = static_cast<uint32_t>(p - text.get());
        // The parent links to its first child only, and later children hang on the previous
        // sibling. Top-level elements have no parent link, so record 0 stays unchanged.
        if (previous != 0)
            records[previous].nextSibling = index;
        else if (parent != 0)
            records[parent].firstChild = index;
        previous = index;

        while (IsNameChar(p))
            p = CharNext(p);
        if (*p == 0) {
            SetError(u"Error parsing element name", nullptr);
            return false;
        }
        // The name can't be terminated yet: in "<a>" or "<a/>" this position holds the character
        // that ParseAttributes and the tests after it still have to see.
        WCHAR* nameEnd = p;
        if (!ParseAttributes(p))
            return false;

        SkipBlanks(p);
        if (p[0] == u'/' && p[1] == u'>') {
            // The content offset points at the slash, which becomes a zero, so an empty element
            // reads as having empty content.
            records[index].contentOffset = static_cast<uint32_t>(p - text.get());
            *p = 0;
            p += 2;
        } else {
            if (*p != u'>') {
                SetError(u"Expected start-tag closing", p);
                return false;
            }
            ++p;
            // The name is terminated now rather than after the end tag, so that an element left
            // open at the end of the text still has a clean name.
            *nameEnd = 0;
            records[index].contentOffset = static_cast<uint32_t>(p - text.get());
            WCHAR* output = p;
            ParseData(p, output, u'<');
            // Without entities output equals p, and a zero here would erase the '<' tested next.
            // That character is zeroed later, by the first child's start or by the end-tag branch,
            // and so ends the content.
            if (output < p)
                *output = 0;

            // The end of the text may close record 1 and its direct children: "<A><B>" loads,
            // while in "<A><B><C>" element C has parent 2 and fails below.
            if (*p == 0 && parent <= 1)
                return true;
            if (*p != u'<') {
                SetError(u"Expected end-tag start", p);
                return false;
            }
            if (p[1] != u'/' && !ParseElement(p, index))
                return false;

            if (p[0] == u'<' && p[1] == u'/') {
                *output = 0;
                *p = 0;
                p += 2;
                SkipBlanks(p);
                const WCHAR* name = text.get() + records[index].nameOffset;
                const size_t nameLength = Length(name);
                // Only as many characters as the start name has are compared. A longer end name
                // such as "</ab>" for "a" passes this loop and fails at the check for '>', which
                // finds b.
                for (size_t i = 0; i < nameLength; ++i) {
                    if (p[i] != name[i]) {
                        SetError(u"Unmatched closing tag", p);
                        return false;
                    }
                }
                p += nameLength;
                SkipBlanks(p);
                const WCHAR closing = *p;
                p = CharNext(p);
                if (closing != u'>') {
                    SetError(u"Unmatched closing tag", p);
                    return false;
                }
            }
        }
        *nameEnd = 0;
        SkipBlanks(p);
    }
}

// Rewrites each attribute in place as name, zero, optional blanks, opening quote, value, zero. The
// opening quote is kept because XmlAttributeList recognises a value by it.
bool CXmlReader::ParseAttributes(WCHAR*& position) {
    WCHAR*& p = position;
    if (*p == u'>')
        return true;
    // "<name/>" without a blank is taken as an empty element, as users write it.
    if (p[0] == u'/' && p[1] == u'>')
        return true;
    // The step is taken before the zero is written, since CharNext does not move past a
    // terminator.
    WCHAR* next = CharNext(p);
    *p = 0;
    p = next;
    SkipBlanks(p);
    while (*p != 0 && *p != u'>' && *p != u'/') {
        while (IsNameChar(p))
            p = CharNext(p);
        // In a="1" the name ends at the '=' itself. The blank is therefore written first and the
        // zero second, so that the name stays terminated.
        WCHAR* nameEnd = p;
        SkipBlanks(p);
        if (*p != u'=') {
            SetError(u"Error while parsing attributes", p);
            return false;
        }
        *p = u' ';
        *nameEnd = 0;
        ++p;
        SkipBlanks(p);
        if (*p != u'"') {
            SetError(u"Expected attribute value", CharNext(p));
            return false;
        }
        ++p;
        WCHAR* output = p;
        ParseData(p, output, u'"');
        if (*p == 0) {
            SetError(u"Error while parsing attribute string", nullptr);
            return false;
        }
        *output = 0;
        *p = 0;
        ++p;
        SkipBlanks(p);
    }
    return true;
}

// Compacts in place: output never overtakes p, because an entity shrinks to one character.
// "a&lt;b" becomes "a<b", with output three units behind p. The terminator is looked for in the
// source only, so a decoded quote or '<' does not end the data.
void CXmlReader::ParseData(WCHAR*& position, WCHAR*& output, WCHAR terminator) {
    WCHAR*& p = position;
    while (*p != 0 && *p != terminator) {
        if (*p == u'&') {
            ++p;
            DecodeEntity(p, output);
            continue;
        }
        WCHAR* next = CharNext(p);
        while (p < next)
            *output++ = *p++;
    }
    // Decoded entities leave a gap; blanks keep the attribute walk from meeting a stray zero.
    for (WCHAR* q = output + 1; q < p; ++q)
        *q = u' ';
}

// Entered just past the ampersand. Anything not in the table, such as "&#65;" or "&amp" without
// its semicolon, keeps its ampersand and is copied as it stands. Decoded text is not decoded
// again: "&amp;lt;" gives "&lt;".
void CXmlReader::DecodeEntity(WCHAR*& position, WCHAR*& output) {
    static const struct {
        const char16_t* name;
        WCHAR value;
    } kEntities[] = {
        {u"amp;", u'&'}, {u"lt;", u'<'}, {u"gt;", u'>'}, {u"quot;", u'"'}, {u"apos;", u'\''}};
    for (const auto& e : kEntities) {
        if (StartsWith(position, e.name)) {
            *output++ = e.value;
            position += Length(e.name);
            return;
        }
    }
    *output++ = u'&';
}

void XmlAttributeList::Read() {
    count = 0;
    // Index 0 is the placeholder record, so it yields an empty list, as does a missing reader or
    // an index past the last record.
    if (!reader || element <= 0 || static_cast<uint32_t>(element) >= reader->GetCount())
        return;
    const WCHAR* t = reader->GetText();
    const uint32_t limit = reader->GetTextLength();
    const XmlElementRecord& record = reader->GetRecord(static_cast<uint32_t>(element));
    uint32_t p = record.nameOffset;
    while (p < limit && t[p])
        ++p;
    ++p;
    // The content offset bounds the walk. With '<' at offset 0, <a b="1"> has its name at 1, b at
    // 3, the value at 6 and the content at 9.
    const uint32_t end = record.contentOffset;
    while (p < end) {
        while (p < limit && IsBlank(t[p]))
            ++p;
        const uint32_t name = p;
        while (p < limit && t[p])
            ++p;
        ++p;
        if (p >= limit)
            break;
        while (p < limit && IsBlank(t[p]))
            ++p;
        // After a value shortened by entities the walk meets the closing quote's zero and takes it
        // for an empty name. No quote follows, so nothing is stored and the next attribute is read
        // normally.
        if (p < limit && t[p] == u'"') {
            pairs[count].nameOffset = name;
            pairs[count].valueOffset = p + 1;
            // Attributes beyond kMaxPairs are left out of the list without an error.
            if (++count == kMaxPairs)
                break;
            p = p + 1;
            while (p < limit && t[p])
                ++p;
            ++p;
        }
    }
}
