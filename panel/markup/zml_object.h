// The interface of a markup element: one tag of a markup file while the file is being built.
// It creates or wraps one skin control, takes the tag's attributes and is released when the
// build ends, leaving the control behind.
#pragma once

#include <string>
#include <vector>

#include "platform/common/wintypes.h"

struct IxSkinObject;

struct IZmlObject {
    // 1 when the attribute was taken, 0 when not.
    virtual int SetAttribute(const std::u16string& name, const std::u16string& value) = 0;
    virtual int Create() = 0;
    virtual void NotifyLoaded() = 0;
    virtual std::u16string GetTypeName() = 0;
    virtual void SetId(int32_t id) = 0;
    virtual void AttachToParent(IZmlObject* parent) = 0;
    virtual IxSkinObject* GetControl() = 0;
    virtual IZmlObject* GetParent() = 0;
    virtual void GetSize(int32_t& width, int32_t& height) = 0;
    virtual void Release() = 0;
    virtual void CreateControl() = 0;

protected:
    ~IZmlObject() = default;
};

class CLayerWnd;
class CxSkinCtrl;

// The base of every markup element: the element tree, the wrapped control and the attributes
// that all controls share. A control the element made itself belongs to the element until its
// Create places it under its parent's control; one that never finds a place goes with the
// element.
class CZmlObject : public IZmlObject {
public:
    // The element wraps the control; with owned set it made the control itself.
    explicit CZmlObject(IxSkinObject* wrapped = nullptr, bool owned = false);
    CZmlObject(const CZmlObject&) = delete;
    CZmlObject& operator=(const CZmlObject&) = delete;

    int SetAttribute(const std::u16string& name, const std::u16string& value) override;
    int Create() override;
    void NotifyLoaded() override;
    std::u16string GetTypeName() override;
    void SetId(int32_t id) override;
    void AttachToParent(IZmlObject* parentElement) override;
    IxSkinObject* GetControl() override { return control; }
    IZmlObject* GetParent() override { return parent; }
    void GetSize(int32_t& w, int32_t& h) override;
    void Release() override;
    void CreateControl() override {}

    // Names the class takes although its SetAttribute answers 0 for them (attributes a control
    // stores through its attribute hook), so they are not reported as unknown.
    virtual bool KnowsAttribute(const std::u16string&) { return false; }
    // The control lies in its parent's layer tree (or was given to the element to wrap).
    bool IsControlPlaced();

    void AddChildElement(IZmlObject* child);
    void RemoveChildElement(IZmlObject* child);
    // Someone else owns the control from now on (a menu its item, a caller the root it built).
    void HandOverControl() { ownsControl = false; }

protected:
    virtual ~CZmlObject();

    // Wraps the control; with owned set the element made it itself.
    void Wrap(IxSkinObject* wrapped, bool owned);
    // How elements without a control of their own join their parent (list, combo and tab items):
    // recorded and listed as a child, with no control parent to set.
    void AttachAsItem(IZmlObject* parentElement);
    // The wrapped control as a windowless control; null for dialogs, menus and no control.
    CxSkinCtrl* Ctrl() { return ctrl; }

    std::vector<IZmlObject*> children;
    IZmlObject* parent = nullptr;
    IxSkinObject* control = nullptr;
    int32_t width = 0;
    int32_t height = 0;

private:
    CxSkinCtrl* ctrl = nullptr;
    bool ownsControl = false;
};
