// A skinned dialog that pops up over the others: a menu or a drop list. Its window is a tool
// window kept on top (on X an override-redirect window, which no window manager moves or
// decorates). While it shows it holds the pointer (and, on X, the keyboard), so that a press
// anywhere else reaches it and closes it, as Escape and the loss of the focus do.
#pragma once

#include "panel/skin/skin_dialog.h"

class CxSkinPopup : public CxSkinDialog {
public:
    CxSkinPopup();

    using CxSkinDialog::Create;
    // Creates the window hidden as a top-most tool window and runs OnInitDialog.
    BOOL Create(UINT templateId, CWnd* parent) override;
    // Escape for the popup closes it.
    BOOL PreTranslateMessage(MSG* message) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Closes the popup (a menu closes the menus it was opened from too).
    virtual void Dismiss();
    // Takes the pointer while the popup shows, unless it leaves it to a popup of its own.
    void HoldInput();

protected:
    // A popup this one was opened from whose window holds the screen point: mouse input there
    // is handed to it. Null when none.
    virtual CxSkinPopup* OpenerAt(POINT screen);
    // False while a popup opened from this one shows and holds the pointer itself.
    virtual bool MayHoldInput() { return true; }

private:
    // Mouse input outside the window: handed to the opener under it, or (a press) closes the
    // popup. True when the message was dealt with.
    bool RouteOutside(UINT message, WPARAM wParam, LPARAM lParam);
};
