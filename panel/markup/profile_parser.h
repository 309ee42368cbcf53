// Reads a profile-syntax XML file into a tree of IXmlObject elements through a listener, and
// writes such a tree back as indented UTF-8 XML. Profiles, the device binding's backup and the
// language files all use this syntax.
#pragma once

#include <string>

#include "panel/markup/xml_object.h"

class CXmlReader;

struct IProfileParserListener {
    // The object for one element; the parser names and links it.
    virtual IXmlObject* CreateObject(const std::u16string& elementName) = 0;
    // A file was read; the whole tree now belongs to the listener.
    virtual void OnParsed(IXmlObject* root) = 0;
    // Reading a file failed; the message belongs to the callee.
    virtual int OnParseError(std::u16string message) = 0;

protected:
    ~IProfileParserListener() = default;
};

struct IProfileParser {
    virtual bool Load(const std::u16string& path) = 0;
    virtual bool Save(const std::u16string& path, IXmlObject* root) = 0;
    virtual void Release() = 0;
    virtual ~IProfileParser() = default;
};

class CProfileParser : public IProfileParser {
public:
    explicit CProfileParser(IProfileParserListener* listener);

    bool Load(const std::u16string& path) override;
    // False without a root or when the file cannot be created or written. The file is written
    // beside its place and renamed over it, so a failed save leaves the old one whole.
    bool Save(const std::u16string& path, IXmlObject* root) override;
    void Release() override;

private:
    void LoadElement(const CXmlReader& reader, uint32_t record, IXmlObject* parent);
    void FillObject(const CXmlReader& reader, uint32_t record, IXmlObject* object);
    void WriteStartTag(IXmlObject* element);
    void SaveElement(IXmlObject* element);

    IProfileParserListener* listener;
    std::u16string output;
};

// A text of only tabs, line feeds and carriage returns (or nothing) counts as no text.
bool IsBlankText(const std::u16string& text);

// The five characters the reader decodes are written as their entities.
std::u16string EscapeXmlText(const std::u16string& text);
