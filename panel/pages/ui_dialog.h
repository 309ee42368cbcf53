// The window of every skinned dialog but the tray popup: a skin dialog that builds its whole
// content from one markup file when it opens, lets the page handler that markup names fill it,
// and carries named string parameters and a string list between its opener and its page. Every
// one other than the main dialog is entered in the main dialog's list of open dialogs while it
// lives, so that the main dialog can find, re-show and close it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "panel/skin/skin_dialog.h"

class CUIDialog : public CxSkinDialog {
public:
    // The message box's template.
    static constexpr UINT kMessageBoxTemplate = 200;
    // Every other markup dialog, the tray popup and the text-box menu.
    static constexpr UINT kDialogTemplate = 201;

    CUIDialog(UINT templateId, CWnd* parent);
    ~CUIDialog() override;

    void SetParam(const std::u16string& name, const std::u16string& value);
    // Empty for a name never set; reading creates nothing.
    std::u16string GetParam(const std::u16string& name) const;
    // Hides and shows a visible window again without activating, moving or sizing it, then
    // repaints it (after a display change or a full-screen program).
    virtual void Reshow();

    // The main dialog keeps the list of the others; these do nothing elsewhere.
    virtual void AddOpenDialog(CUIDialog*) {}
    virtual void RemoveOpenDialog(CUIDialog*) {}

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Enter presses the dialog's default button and Escape its cancel or window-close button
    // (the first of their names that the page shows enabled) when the focused control does not
    // use the key.
    bool OnDialogKey(UINT key) override;

    // Set by the opener before the dialog runs; empty builds nothing.
    std::u16string markupPath;
    // Whether the markup was built into the dialog (set when it opens); a dialog that could not
    // be built closes at once as if cancelled, and its opener says why.
    bool markupBuilt = false;
    std::map<std::u16string, std::u16string> params;
    std::vector<std::u16string> stringList;

protected:
    // The main dialog when it is a markup dialog and not this one; null otherwise.
    CUIDialog* OtherMainDialog();
};

// The markup path of a page of the skin folder: "<skin folder><page>.zml".
std::u16string SkinPagePath(const std::u16string& pageName);
