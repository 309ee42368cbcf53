/*
 * Gives skin objects their shared base behaviour and finds the page handler responsible for one.
 * The lookups start at the object itself and climb the layer tree through ParentObject until an
 * object with an attached handler turns up, so a control without its own handler is served by its
 * container.
 */
#include "panel/skin/skin_object.h"

#include "panel/skin/layer_wnd.h"
#include "panel/skin/skin_shell_services_interface.h"

CxSkinObject::CxSkinObject() = default;

CxSkinObject::~CxSkinObject() {
    if (attachedHandler != nullptr) {
        IHandler* handler = attachedHandler;
        // Cleared before the release, so a lookup made while the handler is going away no longer
        // finds it here.
        attachedHandler = nullptr;
        GetSkinShellServices()->ReleaseHandler(handler);
    }
}

int CxSkinObject::Create() {
    return 0;
}

std::u16string CxSkinObject::GetTypeName() {
    return {};
}

void CxSkinObject::SetId(int) {}

void CxSkinObject::SetParent(IxSkinObject*) {}

POINT CxSkinObject::GetPosition() {
    if (ownerLayer == nullptr)
        return POINT{0, 0};
    RECT r;
    ownerLayer->GetRect(&r);
    return POINT{r.left, r.top};
}

namespace {

// The skin object above this one in the layer tree: the object of the nearest ancestor layer
// that belongs to one (a dialog's root leads to the dialog).
CxSkinObject* ParentObject(CxSkinObject* object) {
    if (object == nullptr || object->ownerLayer == nullptr)
        return nullptr;
    // Starts above the object's own layer, and skips layers that have no skin object.
    for (CLayerWnd* layer = object->ownerLayer->parent; layer != nullptr; layer = layer->parent) {
        if (CxSkinObject* owner = layer->GetOwnerObject())
            return owner;
    }
    return nullptr;
}

}  // namespace

IHandler* GetEventHandler(CxSkinObject* object) {
    for (CxSkinObject* o = object; o != nullptr; o = ParentObject(o)) {
        if (o->attachedHandler != nullptr)
            return o->attachedHandler;
    }
    return nullptr;
}

CLayerWnd* GetHandlerLayer(CxSkinObject* object) {
    for (CxSkinObject* o = object; o != nullptr; o = ParentObject(o)) {
        // The layer returned is that of the object holding the handler, which may be an ancestor
        // of the one asked about.
        if (o->attachedHandler != nullptr)
            return o->ownerLayer;
    }
    return nullptr;
}

IEventListener* GetEventListener(CxSkinObject* object) {
    IHandler* handler = GetEventHandler(object);
    return handler != nullptr ? GetSkinShellServices()->GetListeners(handler) : nullptr;
}
