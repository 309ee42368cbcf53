// The panel's generic mutable XML element. Parsed profiles, language files and style
// dictionaries become trees of these, and profile writers build such trees to save them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/common/wintypes.h"

// Reached only through this interface. There is no virtual destructor in the interface:
// Release destroys the object, and releasing an element releases its whole subtree.
struct IXmlObject {
    virtual int Init(const std::u16string& name, IXmlObject* parent) = 0;
    virtual int Release() = 0;
    virtual int AddChild(IXmlObject* child) = 0;
    virtual int SetAttribute(const std::u16string& name, const std::u16string& value) = 0;
    virtual int OnLoaded() = 0;
    virtual std::u16string GetName() = 0;
    virtual std::u16string GetText() = 0;
    virtual int SetText(const WCHAR* text) = 0;
    virtual int32_t GetChildCount() = 0;
    virtual IXmlObject* GetParent() = 0;
    virtual int32_t GetDepth() = 0;
    virtual IXmlObject* GetChild(int32_t index) = 0;
    virtual int32_t GetAttributeCount() = 0;
    virtual int GetAttribute(int32_t index, std::u16string& name, std::u16string& value) = 0;
    virtual bool GetAttributeValue(const std::u16string& name, std::u16string& value) = 0;

protected:
    ~IXmlObject() = default;
};

class CXmlObject : public IXmlObject {
public:
    CXmlObject() = default;
    CXmlObject(const CXmlObject&) = delete;
    CXmlObject& operator=(const CXmlObject&) = delete;

    int Init(const std::u16string& name, IXmlObject* parent) override;
    int Release() override;
    int AddChild(IXmlObject* child) override;
    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    int OnLoaded() override;
    std::u16string GetName() override;
    std::u16string GetText() override;
    int SetText(const WCHAR* text) override;
    int32_t GetChildCount() override;
    IXmlObject* GetParent() override;
    int32_t GetDepth() override;
    // Index out of range throws std::out_of_range; every caller iterates below the count.
    IXmlObject* GetChild(int32_t index) override;
    int32_t GetAttributeCount() override;
    int GetAttribute(int32_t index, std::u16string& name, std::u16string& value) override;
    bool GetAttributeValue(const std::u16string& name, std::u16string& value) override;

protected:
    virtual ~CXmlObject() = default;

private:
    std::u16string name;
    std::u16string text;
    IXmlObject* parent = nullptr;
    std::vector<IXmlObject*> children;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
};

// The element the profile controller hands out; it behaves exactly like CXmlObject.
class CProfileObject : public CXmlObject {};

// A new empty element, or null when memory is exhausted.
IXmlObject* NewXmlObject();
