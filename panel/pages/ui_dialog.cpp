/*
 * Opens a skinned dialog from one markup file and keeps the main dialog informed while its window
 * exists. The opener sets markupPath first; during initialization the dialog enters itself in the
 * main dialog's list, loads the markup, and then lets the attached page handler fill the page. A
 * page that fails to build cancels itself through a posted command. Destroying the window takes
 * the list entry out again, and Enter and Escape that nothing else used become presses of named
 * buttons.
 */
#include "panel/pages/ui_dialog.h"

#include "panel/markup/zml_controller.h"
#include "panel/pages/handler.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/focus_order.h"
#include "panel/skin/skin_button.h"
#include "platform/common/printf_engine.h"
#include "platform/mfc/win_app.h"

std::u16string SkinPagePath(const std::u16string& pageName) {
    return plat::FormatWide(u"%s%s.zml", GetSkinFolder().c_str(), pageName.c_str());
}

namespace {

// The buttons that Enter and Escape stand for in the shell's dialogs, by the names the skin gives
// them: OK, Yes and the message box's and the information dialog's Close; Cancel, No and the
// windows' close buttons.
const char16_t* const kDefaultButtons[] = {u"OK", u"BtnYes", u"AddProFileBtnYes",
                                           u"DelProFileBtnYes", u"BtnClose"};
// Both lists need the same length: OnDialogKey picks one with ?: inside a range loop, and arrays
// of different sizes would decay to pointers, which cannot be iterated.
const char16_t* const kCancelButtons[] = {u"Cancel", u"BtnWinClose", u"BtnExit", u"AddProFileBtnNo",
                                          u"DelProFileBtnNo"};

}  // namespace

CUIDialog::CUIDialog(UINT templateId, CWnd* parent) : CxSkinDialog(templateId, parent) {}

CUIDialog::~CUIDialog() = default;

void CUIDialog::SetParam(const std::u16string& name, const std::u16string& value) {
    params[name] = value;
}

std::u16string CUIDialog::GetParam(const std::u16string& name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::u16string() : found->second;
}

CUIDialog* CUIDialog::OtherMainDialog() {
    auto* main = dynamic_cast<CUIDialog*>(AfxGetMainWnd());
    return main != this ? main : nullptr;
}

void CUIDialog::Reshow() {
    if (m_hWnd == nullptr || !IsWindowVisible())
        return;
    const UINT keep = SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER;
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, keep | SWP_HIDEWINDOW);
    ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, keep | SWP_SHOWWINDOW);
    CLayerWnd::Invalidate(1);
}

BOOL CUIDialog::OnInitDialog() {
    CxSkinDialog::OnInitDialog();
    if (CUIDialog* main = OtherMainDialog())
        main->AddOpenDialog(this);
    if (!markupPath.empty()) {
        IZmlController* controller = GetPanelMarkupController();
        const bool built = controller != nullptr && controller->LoadInto(markupPath, this, nullptr);
        // A page that cannot be built, or names no handler, leaves nothing to show: the opener
        // sees Cancel.
        markupBuilt = built && attachedHandler != nullptr;
        // The cancel is posted, not sent, so it is handled only after OnInitDialog has returned.
        if (markupBuilt)
            attachedHandler->Initialize();
        else
            PostMessage(WM_COMMAND, IDCANCEL, 0);
    }
    CenterWindow();
    CLayerWnd::Invalidate(1);
    return 1;
}

bool CUIDialog::OnDialogKey(UINT key) {
    if (CxSkinDialog::OnDialogKey(key))
        return true;
    if (key != VK_RETURN && key != VK_ESCAPE)
        return false;
    CLayerWnd* root = static_cast<CLayerDialog*>(this);
    for (const char16_t* name : key == VK_RETURN ? kDefaultButtons : kCancelButtons) {
        auto* button = dynamic_cast<CxSkinButton2*>(FindControlByName(attachedHandler, root, name));
        // A name whose button is missing or is no tab stop is passed over, so list order is
        // precedence: OK wins over BtnClose when both qualify.
        if (button != nullptr && IsTabStop(button)) {
            button->PressByKey();
            return true;
        }
    }
    return false;
}

LRESULT CUIDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The entry made in OnInitDialog is taken back here, before the base class handles the
    // message, while this object still exists.
    if (message == WM_DESTROY) {
        if (CUIDialog* main = OtherMainDialog())
            main->RemoveOpenDialog(this);
    }
    return CxSkinDialog::WindowProc(message, wParam, lParam);
}
