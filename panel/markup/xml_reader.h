// The panel's own in-place XML reader for the small dialect its profile, language and markup
// files are written in. One UTF-8 file is converted to UTF-16 and parsed in that one buffer:
// names, values and character data are zero-terminated where they stand, and elements are
// described by fixed-size records that refer to the buffer by character offsets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/common/wintypes.h"

// One element of a parsed document. Index 0 of the record array is reserved and means "none".
struct XmlElementRecord {
    uint32_t nameOffset;
    uint32_t firstChild;
    uint32_t nextSibling;
    uint32_t parent;
    uint32_t contentOffset;
};

class CXmlReader {
public:
    // Files larger than this are refused outright ("File too large").
    static constexpr uint32_t kMaxFileSize = 0x400000;
    // Elements nested deeper than this are refused: every walker of the tree recurses, and a
    // hostile file must not be able to exhaust the stack.
    static constexpr uint32_t kMaxNesting = 256;

    CXmlReader() = default;
    ~CXmlReader();
    CXmlReader(const CXmlReader&) = delete;
    CXmlReader& operator=(const CXmlReader&) = delete;

    bool Load(const std::u16string& path);
    bool LoadFromUtf8(const uint8_t* bytes, size_t size);
    bool Parse();
    void Clear();

    // Document access. Offsets and indices stay valid until Clear.
    const WCHAR* GetText() const { return text.get(); }
    uint32_t GetCount() const { return count; }
    // Record 1 when the document has an element, else 0.
    uint32_t GetRoot() const { return count >= 2 ? 1 : 0; }
    const XmlElementRecord& GetRecord(uint32_t index) const { return records[index]; }
    const WCHAR* GetName(uint32_t index) const { return text.get() + records[index].nameOffset; }
    const WCHAR* GetContent(uint32_t index) const {
        return text.get() + records[index].contentOffset;
    }
    uint32_t GetTextLength() const { return textLength; }

    const WCHAR* GetErrorText() const { return errorText; }
    const WCHAR* GetErrorContext() const { return errorContext; }
    // The line of the document where the last error was found; 0 when it has no place in the
    // text (the file could not be read).
    uint32_t GetErrorLine() const { return errorLine; }

private:
    bool ParseElement(WCHAR*& position, uint32_t parent);
    bool ParseAttributes(WCHAR*& position);
    void ParseData(WCHAR*& position, WCHAR*& output, WCHAR terminator);
    void DecodeEntity(WCHAR*& position, WCHAR*& output);
    bool ReserveRecord(uint32_t& index);
    void SetError(const char16_t* message, const WCHAR* context);

    std::unique_ptr<WCHAR[]> text;
    uint32_t textLength = 0;
    std::unique_ptr<XmlElementRecord[]> records;
    uint32_t count = 0;
    uint32_t capacity = 0;
    uint32_t nesting = 0;
    WCHAR errorText[100] = {};
    WCHAR errorContext[50] = {};
    uint32_t errorLine = 0;
};

// The attribute cursor of one element: attributes are not kept by the parse but found again in
// the text on demand.
struct XmlAttributeList {
    static constexpr int kMaxPairs = 64;
    struct Pair {
        uint32_t nameOffset;
        uint32_t valueOffset;
    };

    int32_t element = 0;
    int32_t count = 0;
    Pair pairs[kMaxPairs] = {};
    const CXmlReader* reader = nullptr;

    XmlAttributeList() = default;
    XmlAttributeList(const CXmlReader* r, uint32_t index)
        : element(static_cast<int32_t>(index)), reader(r) {}

    void Read();
    const WCHAR* GetName(int i) const { return reader->GetText() + pairs[i].nameOffset; }
    const WCHAR* GetValue(int i) const { return reader->GetText() + pairs[i].valueOffset; }
};
