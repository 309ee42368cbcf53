/*
 * Builds element trees from markup files and keeps the style trees that feed them.
 * LoadResourceDictionary fills the style map first; Parse then walks a file depth first, asks the
 * listener for an element per tag and passes it style setters and attributes before its control is
 * created. Styles are looked up while elements are built, so a dictionary loaded later does not
 * change elements that exist already. The current place, a file, line and element, is shared state
 * that moves forward with the walk and is reset whenever a file is loaded.
 */
#include "panel/markup/zml_parser.h"

#include "panel/markup/xml_reader.h"
#include "platform/common/printf_engine.h"
#include "platform/win32/wide_string.h"

namespace {

// Clamps to the 32-bit range, since a difference of two rectangle edges can exceed it: right
// 2147483647 and left -1 give 2147483648, which is written as 2147483647.
std::u16string Decimal(int64_t value) {
    return plat::FormatWide(u"%d", static_cast<int>(value < INT32_MIN   ? INT32_MIN
                                                    : value > INT32_MAX ? INT32_MAX
                                                                        : value));
}

// Accepts a Setter with exactly two attributes, Property first and Value second; the reverse order
// is refused. The out strings may have been overwritten even when the answer is false.
bool IsSetter(IXmlObject* o, std::u16string& property, std::u16string& value) {
    if (o->GetName() != u"Setter" || o->GetAttributeCount() != 2)
        return false;
    std::u16string name;
    o->GetAttribute(0, name, property);
    if (name != u"Property")
        return false;
    o->GetAttribute(1, name, value);
    return name == u"Value";
}

}  // namespace

bool IsInsideSkinFolder(const std::u16string& path) {
    if (path.empty() || path[0] == u'\\' || path[0] == u'/' ||
        (path.size() >= 2 && path[1] == u':'))
        return false;
    // Compares whole steps between separators, so "a/../b" is refused while "a..b" passes. A
    // trailing separator gives one last empty step, with start equal to the size, which compare
    // still allows.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(u"\\/", start);
        if (end == std::u16string::npos)
            end = path.size();
        if (path.compare(start, end - start, u"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

void TrimLeadingBlanks(std::u16string& text) {
    const size_t first = text.find_first_not_of(u' ');
    // A text of nothing but blanks becomes empty.
    text.erase(0, first == std::u16string::npos ? text.size() : first);
}

void ToUpperAscii(std::u16string& text) {
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
}

CZmlParser::CZmlParser(IZmlParserListener* parserListener) : listener(parserListener) {}

CZmlParser::~CZmlParser() = default;

// The parser owns the trees in the style map, so they are released before it deletes itself. It
// must have been made with new and must not be used after this call.
void CZmlParser::Release() {
    for (auto& entry : styles)
        entry.second->Release();
    styles.clear();
    delete this;
}

void CZmlParser::SetBaseFolder(const std::u16string& folder) {
    baseFolder = folder;
}

std::u16string CZmlParser::ResolvePath(const std::u16string& path) const {
    if (path.empty() || (path.size() >= 2 && path[1] == u':'))
        return path;
    // The two parts are joined without a separator, so the base folder has to end in one unless
    // the path begins with one.
    return plat::FormatWide(u"%s%s", baseFolder.c_str(), path.c_str());
}

bool CZmlParser::LoadFile(CXmlReader& reader, const std::u16string& path) {
    place = ZmlPlace{path};
    // The line count starts over with the new text; an offset left from the previous file would
    // make EnterElement miscount.
    lineOffset = 0;
    if (!reader.Load(path)) {
        place.line = reader.GetErrorLine();
        std::u16string message = plat::FormatWide(u"cannot be read: %s", reader.GetErrorText());
        if (reader.GetErrorContext()[0] != 0)
            message += plat::FormatWide(u" at \"%s\"", reader.GetErrorContext());
        ReportZmlProblem(message);
        return false;
    }
    // Record number 0 stands for no element, which is also what ends the child and sibling loops
    // below.
    if (reader.GetRoot() == 0) {
        ReportZmlProblem(u"holds no element");
        return false;
    }
    place.line = 1;
    return true;
}

void CZmlParser::EnterElement(const CXmlReader& reader, uint32_t record,
                              const XmlAttributeList& own) {
    // Counts the line breaks between the last counted offset and this element's name, so a whole
    // file is scanned once. The offset never moves back within a file, so elements have to be
    // entered in document order.
    const uint32_t target = reader.GetRecord(record).nameOffset;
    const WCHAR* text = reader.GetText();
    for (; lineOffset < target; ++lineOffset)
        place.line += text[lineOffset] == u'\n';
    place.element = reader.GetName(record);
    for (int i = 0; i < own.count; ++i) {
        // The first Name attribute is added to the tag, giving for example Button "ok" as the
        // element's description.
        if (std::u16string(own.GetName(i)) == u"Name") {
            place.element += plat::FormatWide(u" \"%s\"", own.GetValue(i));
            break;
        }
    }
    place.fromStyle = false;
}

IZmlObject* CZmlParser::Parse(const std::u16string& path, IZmlObject* parent, const ZmlRect* rect) {
    // Parse runs again inside itself when an element embeds another page; the outer file's
    // place comes back afterwards.
    struct Restore {
        // Holds copies taken before LoadFile overwrites the place. The destructor puts them back
        // on every return, the early ones included.
        CZmlParser* parser;
        ZmlPlace savedPlace;
        uint32_t savedOffset;
        ~Restore() {
            parser->place = std::move(savedPlace);
            parser->lineOffset = savedOffset;
        }
    } restore{this, place, lineOffset};
    CXmlReader reader;
    if (!LoadFile(reader, path))
        return nullptr;
    const uint32_t rootRecord = reader.GetRoot();
    const std::u16string tag = reader.GetName(rootRecord);
    XmlAttributeList own(&reader, rootRecord);
    own.Read();
    EnterElement(reader, rootRecord, own);

    IZmlObject* root = nullptr;
    // With a rectangle the root is a new element under the parent. Without one, the parent itself
    // is the root and receives the file's root attributes.
    if (rect != nullptr) {
        root = listener->CreateElement(tag, parent);
        if (root == nullptr)
            return nullptr;
        ApplyStyle(root, u"Control");
        ApplyStyle(root, tag);
        // The rectangle comes after the two default styles, so it overrides a position or size
        // they set, and before the element's own attributes, so an own Width or Height is passed
        // later than the rectangle's.
        listener->SetElementAttribute(root, u"Left", Decimal(rect->left));
        listener->SetElementAttribute(root, u"Top", Decimal(rect->top));
        listener->SetElementAttribute(root, u"Width", Decimal(int64_t{rect->right} - rect->left));
        listener->SetElementAttribute(root, u"Height", Decimal(int64_t{rect->bottom} - rect->top));
        for (int i = 0; i < own.count; ++i) {
            const std::u16string name = own.GetName(i);
            const std::u16string value = own.GetValue(i);
            // Own Left and Top count from the rectangle's corner: with rect->left 10, Left="5" is
            // passed on as 15.
            if (name == u"Left")
                listener->SetElementAttribute(root, name,
                                              Decimal(int64_t{rect->left} + _wtoi(value.c_str())));
            else if (name == u"Top")
                listener->SetElementAttribute(root, name,
                                              Decimal(int64_t{rect->top} + _wtoi(value.c_str())));
            else if (name == u"Style")
                ApplyNamedStyle(root, own, tag, value);
            else
                listener->SetElementAttribute(root, name, value);
        }
        listener->CreateElementControl(root);
    } else {
        // The given element wraps a control that exists already, such as a dialog.
        root = parent;
        // With neither a rectangle nor a parent there is nothing to receive the attributes.
        if (root == nullptr)
            return nullptr;
        ApplyStyle(root, u"Control");
        ApplyStyle(root, tag);
        for (int i = 0; i < own.count; ++i) {
            const std::u16string name = own.GetName(i);
            if (name == u"Style")
                ApplyNamedStyle(root, own, tag, own.GetValue(i));
            else
                listener->SetElementAttribute(root, name, own.GetValue(i));
        }
    }
    // The children come after the root's attributes and, for a new root, after its control step.
    ParseChildren(reader, rootRecord, root);
    reader.Clear();
    // Sent once per parsed file, for its root, when all descendants have been handled.
    listener->NotifyElementLoaded(root);
    return root;
}

void CZmlParser::ParseChildren(const CXmlReader& reader, uint32_t record, IZmlObject* parent) {
    for (uint32_t child = reader.GetRecord(record).firstChild; child != 0;
         child = reader.GetRecord(child).nextSibling) {
        const std::u16string tag = reader.GetName(child);
        XmlAttributeList own(&reader, child);
        own.Read();
        EnterElement(reader, child, own);
        IZmlObject* element = listener->CreateElement(tag, parent);
        // An unknown tag is dropped together with its whole subtree. The line count stays right,
        // because the next element entered counts the skipped text too.
        if (element == nullptr)
            continue;
        ApplyStyle(element, u"Control");
        ApplyStyle(element, tag);
        for (int i = 0; i < own.count; ++i) {
            const std::u16string name = own.GetName(i);
            if (name == u"Style")
                ApplyNamedStyle(element, own, tag, own.GetValue(i));
            else
                listener->SetElementAttribute(element, name, own.GetValue(i));
        }
        // Comes after all attributes and before the descent, so an element's control step precedes
        // those of its children.
        listener->CreateElementControl(element);
        if (reader.GetRecord(child).firstChild != 0)
            ParseChildren(reader, child, element);
    }
}

// Passes on the owner's direct Setter children and ignores other children, such as named Style
// entries in a tag's dictionary. With skipOwn given, properties that the element writes itself are
// left out.
void CZmlParser::ApplySetters(IZmlObject* element, IXmlObject* owner,
                              const XmlAttributeList* skipOwn) {
    place.fromStyle = true;
    std::u16string property, value;
    const int32_t count = owner->GetChildCount();
    for (int32_t i = 0; i < count; ++i) {
        if (!IsSetter(owner->GetChild(i), property, value))
            continue;
        bool written = false;
        // A Style attribute is expanded where it stands, so without this test its setters would
        // override own attributes written before it. With Width="50" Style="Big", a Width setter
        // in Big is skipped.
        if (skipOwn != nullptr)
            for (int k = 0; k < skipOwn->count && !written; ++k)
                written = property == skipOwn->GetName(k);
        if (!written)
            listener->SetElementAttribute(element, property, value);
    }
    place.fromStyle = false;
}

// The key is a tag or "Control". Having no such style is normal, so it is not reported.
bool CZmlParser::ApplyStyle(IZmlObject* element, const std::u16string& key) {
    auto found = styles.find(key);
    if (found == styles.end())
        return false;
    ApplySetters(element, found->second, nullptr);
    return true;
}

// Searches the dictionary of this tag alone, so a style of the same name under another tag is not
// found.
IXmlObject* CZmlParser::FindStyle(const std::u16string& tag, const std::u16string& key) {
    auto found = styles.find(tag);
    if (found == styles.end())
        return nullptr;
    IXmlObject* tree = found->second;
    const int32_t count = tree->GetChildCount();
    std::u16string name, value;
    for (int32_t i = 0; i < count; ++i) {
        IXmlObject* child = tree->GetChild(i);
        if (child->GetName() != u"Style" || child->GetAttributeCount() == 0)
            continue;
        // The value of the first attribute is taken as the style's key, whatever that attribute is
        // called. The first match wins when keys repeat.
        child->GetAttribute(0, name, value);
        if (value == key)
            return child;
    }
    return nullptr;
}

void CZmlParser::ApplyNamedStyle(IZmlObject* element, const XmlAttributeList& own,
                                 const std::u16string& tag, const std::u16string& key) {
    IXmlObject* style = FindStyle(tag, key);
    if (style != nullptr)
        ApplySetters(element, style, &own);
    else
        // The element is built without it; a skin author wants to know why it looks plain.
        ReportZmlProblem(plat::FormatWide(u"style \"%s\" of %s is in no dictionary and is skipped",
                                          key.c_str(), tag.c_str()));
}

// Loads the dictionaries named in a list file. False means that the list itself could not be
// loaded; a listed dictionary that fails is left out and the answer is still true.
bool CZmlParser::LoadResourceDictionary(const std::u16string& path) {
    IXmlObject* list = LoadDictionaryFile(path);
    if (list == nullptr)
        return false;
    if (list->GetName() == u"ResourceDictionary.MergedDictionaries") {
        const int32_t count = list->GetChildCount();
        std::u16string name, value;
        for (int32_t i = 0; i < count; ++i) {
            IXmlObject* child = list->GetChild(i);
            if (child->GetAttributeCount() == 0)
                continue;
            // As with styles, the first attribute's value counts and its name is not checked.
            child->GetAttribute(0, name, value);
            sources.push_back(value);
        }
        for (const std::u16string& source : sources) {
            if (!IsInsideSkinFolder(source)) {
                // Loading the list or an earlier dictionary has moved the place, so it is set back
                // to the list file before the report.
                place = ZmlPlace{path};
                ReportZmlProblem(plat::FormatWide(
                    u"dictionary \"%s\" is not inside the skin folder and is skipped",
                    source.c_str()));
                continue;
            }
            IXmlObject* tree = LoadDictionaryFile(ResolvePath(source));
            if (tree == nullptr)
                continue;
            const std::u16string rootName = tree->GetName();
            // The key is the root name up to the first dot: "Button.Styles" gives "Button".
            // Without a dot, find returns npos and the whole name is the key.
            const std::u16string key = rootName.substr(0, rootName.find(u'.'));
            // The first dictionary for a key stays, also across calls. The map takes over the tree
            // it stores, and a duplicate is released here because nothing else holds it.
            if (styles.count(key) == 0)
                styles.emplace(key, tree);
            else
                tree->Release();
        }
    }
    sources.clear();
    list->Release();
    return true;
}

// Builds a tree of objects that outlives the reader. The caller owns the returned root and has to
// release it or store it.
IXmlObject* CZmlParser::LoadDictionaryFile(const std::u16string& path) {
    CXmlReader reader;
    if (!LoadFile(reader, path))
        return nullptr;
    const uint32_t rootRecord = reader.GetRoot();
    const std::u16string name = reader.GetName(rootRecord);
    IXmlObject* root = listener->CreateXmlObject(name);
    if (root == nullptr)
        return nullptr;
    root->Init(name, nullptr);
    XmlAttributeList attributes(&reader, rootRecord);
    attributes.Read();
    for (int i = 0; i < attributes.count; ++i)
        root->SetAttribute(attributes.GetName(i), attributes.GetValue(i));
    LoadDictionaryChildren(reader, rootRecord, root);
    return root;
}

void CZmlParser::LoadDictionaryChildren(const CXmlReader& reader, uint32_t record,
                                        IXmlObject* parent) {
    for (uint32_t child = reader.GetRecord(record).firstChild; child != 0;
         child = reader.GetRecord(child).nextSibling) {
        const std::u16string name = reader.GetName(child);
        IXmlObject* object = listener->CreateXmlObject(name);
        // An object the listener does not make is left out with everything below it.
        if (object == nullptr)
            continue;
        object->Init(name, parent);
        XmlAttributeList attributes(&reader, child);
        attributes.Read();
        for (int i = 0; i < attributes.count; ++i)
            object->SetAttribute(attributes.GetName(i), attributes.GetValue(i));
        parent->AddChild(object);
        LoadDictionaryChildren(reader, child, object);
        // Runs after the object has its attributes and its descendants, so inner objects are
        // notified before outer ones.
        object->OnLoaded();
    }
}
