// What the markup layer holds for every control, window and menu it creates.
#pragma once

#include <string>

#include "platform/win32/windef.h"

class CLayerWnd;
struct IEventListener;
struct IHandler;

struct IxSkinObject {
    // Creates the control's layer under its parent from the stored geometry and id (a dialog
    // composes its background instead).
    virtual int Create() = 0;
    // "control", "Dialog", "SkinMenu" or "SkinMenuItem".
    virtual std::u16string GetTypeName() = 0;
    virtual void SetId(int id) = 0;
    // A "Dialog" parent contributes its root layer; null is ignored.
    virtual void SetParent(IxSkinObject* parent) = 0;
    // Top-left of the owner layer; (0, 0) without one.
    virtual POINT GetPosition() = 0;

protected:
    ~IxSkinObject() = default;
};

// The skin object of every control, window and menu: the attached page handler and the owner
// layer (the control itself, or a dialog's root layer).
class CxSkinObject : public IxSkinObject {
public:
    CxSkinObject();
    // Releases an attached handler through the handler's own release operation.
    virtual ~CxSkinObject();

    int Create() override;
    std::u16string GetTypeName() override;
    void SetId(int id) override;
    void SetParent(IxSkinObject* parent) override;
    POINT GetPosition() override;

    // Owned; set by the markup window and canvas elements from their Name.
    IHandler* attachedHandler = nullptr;
    CLayerWnd* ownerLayer = nullptr;
};

// The handler attached to the skin object or to its nearest ancestor that has one; null when none.
IHandler* GetEventHandler(CxSkinObject* object);

// The layer of the nearest skin object, itself included, that has an attached handler; null when
// none.
CLayerWnd* GetHandlerLayer(CxSkinObject* object);

// The listener set of GetEventHandler(object), through which a control takes the listener of
// its kind when it is created; null when no handler is found.
IEventListener* GetEventListener(CxSkinObject* object);
