// What the markup layer needs of the panel shell above it: the skin folder and the page-handler
// framework that binds handlers to the windows and panels a markup file names. The shell sits
// above this library, so it hands these in once at start-up (SetZmlShellServices) instead of
// the library linking to it. Skin paths and language texts come through the skin library's own
// shell services, which the shell hands in the same way.
#pragma once

#include <string>

#include "platform/win32/windef.h"

class CLayerWnd;
struct IHandler;
struct IZmlObject;

struct IZmlShellServices {
    // The skin folder with its trailing separator.
    virtual std::u16string GetSkinFolder() = 0;
    // A new page handler of the class registered under the name; null when there is none.
    virtual IHandler* CreateHandlerByName(const std::u16string& name) = 0;
    // The handler's root panel: the panel it was bound to, or a dialog's root layer.
    virtual void SetRootPanel(IHandler* handler, CLayerWnd* panel) = 0;
    // The markup file whose root the handler's control is has been built.
    virtual void OnMarkupLoaded(IHandler* handler) = 0;
    // Builds the page's markup file of the skin folder into the parent element at the area and
    // shows or hides the page's root control; 0 when nothing was built.
    virtual int LoadPage(IHandler* handler, const std::u16string& pageName, IZmlObject* parent,
                         const RECT& area, int visible) = 0;

protected:
    ~IZmlShellServices() = default;
};

// Not owned; null restores the built-in answers (no skin folder, no page handlers, no pages).
void SetZmlShellServices(IZmlShellServices* services);
IZmlShellServices* GetZmlShellServices();
