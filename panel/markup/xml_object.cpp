/*
 * Keeps a tree in which an element owns its children and points back to its parent without owning
 * it. A builder creates an element with NewXmlObject, names it and sets its parent through Init,
 * then passes it to the parent's AddChild; the two links are independent, so both calls are
 * needed. Releasing the root frees the whole tree.
 */
#include "panel/markup/xml_object.h"

#include <new>
#include <stdexcept>

int CXmlObject::Init(const std::u16string& newName, IXmlObject* newParent) {
    name = newName;
    parent = newParent;
    return 0;
}

// Ends in delete this, so the element must come from new and not be touched afterwards. The
// parent's list is not updated, so its pointer to an element released alone must not be used
// again.
int CXmlObject::Release() {
    for (IXmlObject* child : children)
        child->Release();
    children.clear();
    attributes.clear();
    delete this;
    return 1;
}

int CXmlObject::AddChild(IXmlObject* child) {
    children.push_back(child);
    return 1;
}

// Names stay unique and keep the order in which they were first set: a=1, b=2, a=3 leaves a=3,
// b=2.
int CXmlObject::SetAttribute(const std::u16string& attributeName, const std::u16string& value) {
    for (auto& pair : attributes) {
        if (pair.first == attributeName) {
            pair.second = value;
            return 1;
        }
    }
    attributes.emplace_back(attributeName, value);
    return 1;
}

int CXmlObject::OnLoaded() {
    return 0;
}

std::u16string CXmlObject::GetName() {
    return name;
}

std::u16string CXmlObject::GetText() {
    return text;
}

int CXmlObject::SetText(const WCHAR* newText) {
    if (newText == nullptr)
        return 0;
    text = newText;
    return 1;
}

int32_t CXmlObject::GetChildCount() {
    return static_cast<int32_t>(children.size());
}

IXmlObject* CXmlObject::GetParent() {
    return parent;
}

// Follows the parent given to Init, whether or not AddChild was called: a root is at 0, its
// grandchild at 2.
int32_t CXmlObject::GetDepth() {
    int32_t depth = 0;
    for (IXmlObject* up = GetParent(); up != nullptr; up = up->GetParent())
        ++depth;
    return depth;
}

IXmlObject* CXmlObject::GetChild(int32_t index) {
    if (index < 0)
        throw std::out_of_range("CXmlObject::GetChild");
    return children.at(static_cast<size_t>(index));
}

int32_t CXmlObject::GetAttributeCount() {
    return static_cast<int32_t>(attributes.size());
}

int CXmlObject::GetAttribute(int32_t index, std::u16string& attributeName, std::u16string& value) {
    if (index < 0)
        throw std::out_of_range("CXmlObject::GetAttribute");
    const auto& pair = attributes.at(static_cast<size_t>(index));
    attributeName = pair.first;
    value = pair.second;
    return 1;
}

bool CXmlObject::GetAttributeValue(const std::u16string& attributeName, std::u16string& value) {
    for (const auto& pair : attributes) {
        if (pair.first == attributeName) {
            value = pair.second;
            return true;
        }
    }
    return false;
}

IXmlObject* NewXmlObject() {
    return new (std::nothrow) CXmlObject();
}
