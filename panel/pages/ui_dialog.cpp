#include "panel/pages/ui_dialog.h"

#include "panel/markup/zml_controller.h"
#include "panel/pages/handler.h"
#include "panel/shell/lumivet_app.h"
#include "platform/common/printf_engine.h"
#include "platform/mfc/win_app.h"

std::u16string SkinPagePath(const std::u16string& pageName) {
    return plat::FormatWide(u"%s%s.zml", GetSkinFolder().c_str(), pageName.c_str());
}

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
        if (markupBuilt)
            attachedHandler->Initialize();
        else
            PostMessage(WM_COMMAND, IDCANCEL, 0);
    }
    CenterWindow();
    CLayerWnd::Invalidate(1);
    return 1;
}

LRESULT CUIDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DESTROY) {
        if (CUIDialog* main = OtherMainDialog())
            main->RemoveOpenDialog(this);
    }
    return CxSkinDialog::WindowProc(message, wParam, lParam);
}
