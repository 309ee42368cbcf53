#include "platform/mfc/dialog.h"

#include "platform/mfc/win_app.h"

CDialog::CDialog() = default;

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDHelp(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_nIDHelp = templateId;
    if (parent)
        m_pParentWnd = parent;
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (!m_modal && !owner) {
        CWnd* main = AfxGetMainWnd();
        owner = main && main != this ? main->m_hWnd : nullptr;
    }
    if (!CreateEx(0, nullptr, u"", WS_POPUP | WS_CLIPSIBLINGS, 0, 0, 0, 0, owner))
        return FALSE;
    SendMessage(WM_INITDIALOG, 0, 0);
    return m_hWnd != nullptr;
}

namespace {

bool IsNavigationKey(const MSG* msg) {
    if (msg->message == WM_CHAR)
        return msg->wParam == u'\t' || msg->wParam == u'\r' || msg->wParam == 0x1B;
    if (msg->message != WM_KEYDOWN)
        return false;
    switch (msg->wParam) {
        case VK_TAB:
        case VK_RETURN:
        case VK_ESCAPE:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
            return true;
        default:
            return false;
    }
}

}  // namespace

INT_PTR CDialog::DoModal() {
    HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    if (!owner) {
        CWnd* main = AfxGetMainWnd();
        owner = main && main != this ? main->m_hWnd : nullptr;
    }
    if (owner)
        owner = GetAncestor(owner, GA_ROOT);
    // As the system does for a dialog box: the active window ends its modes first, so that a
    // window that held the mouse (a button pressed there opened this dialog) lets it go.
    if (HWND active = ::GetActiveWindow())
        ::SendMessageW(active, WM_CANCELMODE, 0, 0);
    bool ownerDisabled = owner && ::IsWindowEnabled(owner);
    if (ownerDisabled)
        ::EnableWindow(owner, FALSE);
    m_modal = true;
    m_endModal = false;
    m_nModalResult = -1;
    CWnd* parentBefore = m_pParentWnd;
    if (!m_pParentWnd && owner)
        m_pParentWnd = CWnd::FromHandle(owner);
    BOOL created = Create(m_nIDHelp, m_pParentWnd);
    m_pParentWnd = parentBefore;
    if (created && !m_endModal && m_hWnd) {
        if (!IsWindowVisible())
            ShowWindow(SW_SHOW);
        HWND self = m_hWnd;
        plat::RunMessageLoop([](MSG* m) { return AfxPreTranslateMessage(m) != FALSE; },
                             [&] { return m_endModal || !::IsWindow(self); });
    }
    // The owner is enabled again before this window goes, so that activation returns to it.
    if (ownerDisabled)
        ::EnableWindow(owner, TRUE);
    if (m_hWnd) {
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER);
        if (owner && ::IsWindow(owner))
            ::SetActiveWindow(owner);
        DestroyWindow();
    }
    m_modal = false;
    return created ? m_nModalResult : -1;
}

void CDialog::EndDialog(int result) {
    m_nModalResult = result;
    if (m_modal) {
        m_endModal = true;
        // Wakes the modal loop if it is waiting.
        if (m_hWnd)
            PostMessage(WM_NULL);
    } else if (m_hWnd) {
        ShowWindow(SW_HIDE);
    }
}

BOOL CDialog::OnInitDialog() {
    return TRUE;
}

void CDialog::OnOK() {
    EndDialog(IDOK);
}

void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND:
            if (OnCommand(wParam, lParam))
                return 0;
            if (LOWORD(wParam) == IDOK) {
                OnOK();
                return 0;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                OnCancel();
                return 0;
            }
            break;
        case WM_CLOSE:
            OnCancel();
            return 0;
        default:
            break;
    }
    return DefWindowProc(message, wParam, lParam);
}

BOOL CDialog::PreTranslateMessage(MSG* msg) {
    // The keys a dialog navigates with go through its navigation (Tab, the arrows, Enter and
    // Escape, the last two becoming the default id or IDOK and IDCANCEL); every other message
    // goes on through the loop as it is.
    if (!IsNavigationKey(msg))
        return FALSE;
    return ::IsDialogMessageW(m_hWnd, msg);
}
