// Reads the panel's markup files and turns each element into a markup element through a
// listener, feeding it its attributes in a fixed order: the "Control" style's setters, the tag's
// style's setters, then the element's own attributes, a "Style" attribute expanding to the
// setters of a named style. Styles come from the skin's resource dictionaries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "panel/markup/xml_object.h"
#include "panel/markup/zml_diagnostics.h"
#include "panel/markup/zml_object.h"

class CXmlReader;
struct XmlAttributeList;

// A rectangle of markup coordinates: left, top, right, bottom.
struct ZmlRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// What the parser calls; the markup controller implements it.
struct IZmlParserListener {
    // The element for a tag, attached to the parent; null for an unknown tag.
    virtual IZmlObject* CreateElement(const std::u16string& tag, IZmlObject* parent) = 0;
    virtual void SetElementAttribute(IZmlObject* element, const std::u16string& name,
                                     const std::u16string& value) = 0;
    virtual void CreateElementControl(IZmlObject* element) = 0;
    virtual void NotifyElementLoaded(IZmlObject* element) = 0;
    virtual IXmlObject* CreateXmlObject(const std::u16string& name) = 0;

protected:
    ~IZmlParserListener() = default;
};

struct IZmlParser {
    // Builds the elements of one markup file; null when the file is missing or not well formed.
    virtual IZmlObject* Parse(const std::u16string& path, IZmlObject* parent,
                              const ZmlRect* rect) = 0;
    virtual bool LoadResourceDictionary(const std::u16string& path) = 0;
    virtual void Release() = 0;
    virtual void SetBaseFolder(const std::u16string& folder) = 0;
    virtual ~IZmlParser() = default;
};

class CZmlParser : public IZmlParser {
public:
    explicit CZmlParser(IZmlParserListener* listener);

    IZmlObject* Parse(const std::u16string& path, IZmlObject* parent, const ZmlRect* rect) override;
    bool LoadResourceDictionary(const std::u16string& path) override;
    void Release() override;
    void SetBaseFolder(const std::u16string& folder) override;

    // A path that is empty or has a drive letter is used as written; any other gets the base
    // folder.
    std::u16string ResolvePath(const std::u16string& path) const;

    // Where the build stands: the file, and the element whose attributes are being handed over.
    const ZmlPlace& GetPlace() const { return place; }

private:
    ~CZmlParser() override;

    void ParseChildren(const CXmlReader& reader, uint32_t record, IZmlObject* parent);
    bool ApplyStyle(IZmlObject* element, const std::u16string& key);
    IXmlObject* FindStyle(const std::u16string& tag, const std::u16string& key);
    void ApplyNamedStyle(IZmlObject* element, const XmlAttributeList& own,
                         const std::u16string& tag, const std::u16string& key);
    void ApplySetters(IZmlObject* element, IXmlObject* owner, const XmlAttributeList* skipOwn);
    IXmlObject* LoadDictionaryFile(const std::u16string& path);
    void LoadDictionaryChildren(const CXmlReader& reader, uint32_t record, IXmlObject* parent);
    // Moves the place to the element of the record (records come in document order).
    void EnterElement(const CXmlReader& reader, uint32_t record, const XmlAttributeList& own);
    // Reads a file, reporting why when it cannot be used.
    bool LoadFile(CXmlReader& reader, const std::u16string& path);

    IZmlParserListener* listener;
    std::vector<std::u16string> sources;
    std::map<std::u16string, IXmlObject*> styles;
    std::u16string baseFolder;
    ZmlPlace place;
    // The line of the text offset lineOffset, so the next element's line is counted from there.
    uint32_t lineOffset = 0;
};

// Whether a path a skin file names stays inside the skin folder: relative, and with no ".."
// step. Skins are user-editable; what they name must not reach files elsewhere.
bool IsInsideSkinFolder(const std::u16string& path);

// Removes leading U+0020 characters (only those) in place.
void TrimLeadingBlanks(std::u16string& text);

// Turns "a" to "z" into "A" to "Z" in place; every other character stays.
void ToUpperAscii(std::u16string& text);
