// The framework's dialog: a popup window made from a dialog resource id (every dialog of the
// panel is an empty template whose content the skin draws), initialised through OnInitDialog,
// run modelessly (Create) or modally (DoModal: a nested message loop on the calling thread
// that EndDialog ends; modal dialogs nest).
#pragma once

#include "platform/mfc/wnd.h"

class CDialog : public CWnd {
public:
    CDialog();
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the dialog's window hidden and runs OnInitDialog.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    // Disables the owner, shows the dialog and runs messages until EndDialog or the window's
    // destruction; returns the result given to EndDialog (-1 when the window could not be made
    // or went without one).
    virtual INT_PTR DoModal();
    // Ends a modal run with the result; a modeless dialog is hidden.
    virtual void EndDialog(int result);
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // The dialog's keyboard navigation (IsDialogMessageW) for the keys it navigates with.
    BOOL PreTranslateMessage(MSG* msg) override;

    UINT m_nIDHelp = 0;
    CWnd* m_pParentWnd = nullptr;

protected:
    bool m_modal = false;
    bool m_endModal = false;
    INT_PTR m_nModalResult = -1;
};
