/*
 * Loading goes through CXmlReader: Load asks the listener for the root object, LoadElement adds
 * the descendants recursively, and FillObject copies text and attributes onto each. The finished
 * tree is then handed to the listener. Saving runs the other way: WriteStartTag and SaveElement
 * collect the whole document in the output member, which Save converts to UTF-8 and writes in one
 * go. As output is shared by these methods, one parser can do only one save at a time.
 */
#include "panel/markup/profile_parser.h"

#include "panel/markup/xml_reader.h"
#include "platform/common/printf_engine.h"
#include "platform/common/utf.h"
#include "platform/win32/file_api.h"

CProfileParser::CProfileParser(IProfileParserListener* parserListener) : listener(parserListener) {}

void CProfileParser::Release() {
    delete this;
}

// A plain space counts as content: a line feed and a tab are blank, a line feed and a space are
// not.
bool IsBlankText(const std::u16string& text) {
    for (char16_t c : text)
        if (c != u'\t' && c != u'\n' && c != u'\r')
            return false;
    return true;
}

std::u16string EscapeXmlText(const std::u16string& text) {
    if (text.find_first_of(u"&<>\"'") == std::u16string::npos)
        return text;
    std::u16string out;
    out.reserve(text.size() + 16);
    // One pass over the source never meets its own output, so an inserted ampersand is not escaped
    // again: a<b&c becomes a&lt;b&amp;c.
    for (char16_t c : text) {
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'\'':
                out += u"&apos;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

void CProfileParser::FillObject(const CXmlReader& reader, uint32_t record, IXmlObject* object) {
    const std::u16string text = reader.GetContent(record);
    // SetText is not called for blank text, such as the line breaks between child elements.
    if (!IsBlankText(text))
        object->SetText(text.c_str());
    XmlAttributeList attributes(&reader, record);
    attributes.Read();
    for (int i = 0; i < attributes.count; ++i)
        object->SetAttribute(attributes.GetName(i), attributes.GetValue(i));
}

bool CProfileParser::Load(const std::u16string& path) {
    CXmlReader reader;
    if (!reader.Load(path)) {
        listener->OnParseError(plat::FormatWide(u"Fail to load profile file( %s )", path.c_str()));
        return false;
    }
    const uint32_t rootRecord = reader.GetRoot();
    // Record 0 stands for no element: the file was read but has no root.
    if (rootRecord == 0) {
        listener->OnParseError(u"Profile file root node is invalid");
        return false;
    }
    const std::u16string rootName = reader.GetName(rootRecord);
    IXmlObject* root = listener->CreateObject(rootName);
    if (root == nullptr) {
        // A listener out of memory cannot take the tree; the file itself was fine.
        listener->OnParseError(plat::FormatWide(u"Fail to parse profile file( %s )", path.c_str()));
        return false;
    }
    root->Init(rootName, nullptr);
    FillObject(reader, rootRecord, root);
    LoadElement(reader, rootRecord, root);
    // The tree passes to the listener here and must not be touched afterwards. The root gets no
    // OnLoaded call, unlike its descendants.
    listener->OnParsed(root);
    return true;
}

void CProfileParser::LoadElement(const CXmlReader& reader, uint32_t record, IXmlObject* parent) {
    for (uint32_t child = reader.GetRecord(record).firstChild; child != 0;
         child = reader.GetRecord(child).nextSibling) {
        const std::u16string name = reader.GetName(child);
        IXmlObject* object = listener->CreateObject(name);
        // An element without an object is skipped with everything below it; its siblings are still
        // read and Load still succeeds.
        if (object == nullptr)
            continue;
        object->Init(name, parent);
        FillObject(reader, child, object);
        // The child is linked before its own children are read, and OnLoaded comes after them, so
        // inner elements are told before outer ones.
        parent->AddChild(object);
        if (reader.GetRecord(child).firstChild != 0)
            LoadElement(reader, child, object);
        object->OnLoaded();
    }
}

void CProfileParser::WriteStartTag(IXmlObject* element) {
    // Two spaces per level: depth 3 gives six. The tag is left without its closing bracket,
    // because the caller chooses the ending by what the element holds.
    output.append(static_cast<size_t>(element->GetDepth()) * 2, u' ');
    output += u'<';
    output += element->GetName();
    const int32_t count = element->GetAttributeCount();
    std::u16string name, value;
    for (int32_t i = 0; i < count; ++i) {
        element->GetAttribute(i, name, value);
        output += u' ';
        output += name;
        output += u"=\"";
        output += EscapeXmlText(value);
        output += u'"';
    }
}

bool CProfileParser::Save(const std::u16string& path, IXmlObject* root) {
    if (root == nullptr)
        return false;
    output.clear();
    WriteStartTag(root);
    const std::u16string text = root->GetText();
    // Children decide the form: an element that has any is written without its text.
    if (root->GetChildCount() > 0) {
        output += u">\n";
        SaveElement(root);
    } else if (!text.empty()) {
        output += u'>' + EscapeXmlText(text) + u"</" + root->GetName() + u">\n";
    } else {
        // With no children SaveElement's loop does nothing and only the end tag follows, so an
        // empty root takes two lines.
        output += u" >\n";
        SaveElement(root);
    }
    const std::string bytes = plat::Utf16ToUtf8(output);
    output.clear();
    // The parser lives on after a save, so the buffer's memory is given back.
    output.shrink_to_fit();
    // Written beside its place and renamed over it: a save that fails half-way (a full disk, the
    // program ending) leaves the old file, never a truncated one.
    const std::u16string temporary = path + u".saving";
    // CREATE_ALWAYS replaces a temporary file left by an earlier save.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    // The flush puts the bytes on disk before the rename lets them replace the old file.
    const bool ok =
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == bytes.size() && FlushFileBuffers(file);
    // The handle was opened without sharing, so it must be closed before the file can be renamed
    // or deleted.
    CloseHandle(file);
    if (!ok || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

// Writes the children and then the element's own end tag; the caller must already have finished
// its start tag. A childless child takes one line, and one with children recurses, which also
// writes its end tag.
void CProfileParser::SaveElement(IXmlObject* element) {
    const int32_t count = element->GetChildCount();
    for (int32_t i = 0; i < count; ++i) {
        IXmlObject* child = element->GetChild(i);
        WriteStartTag(child);
        const bool hasChildren = child->GetChildCount() > 0;
        const std::u16string text = child->GetText();
        if (hasChildren)
            output += u'>';
        else if (text.empty())
            output += u" />";
        else
            output += u'>' + EscapeXmlText(text) + u"</" + child->GetName() + u'>';
        output += u'\n';
        if (hasChildren)
            SaveElement(child);
    }
    output.append(static_cast<size_t>(element->GetDepth()) * 2, u' ');
    output += u"</" + element->GetName() + u">\n";
}
