/*
 * Runs a topmost popup window that closes on Escape or on a press outside it. HoldInput captures
 * the mouse so that events beyond the window still arrive; WindowProc hands these to RouteOutside,
 * which passes them to an opener popup under the pointer or dismisses this one on a press.
 * Everything else goes to the dialog base. Dismissing hides the window and does not destroy it.
 */
#include "panel/skin/skin_popup.h"

namespace {

bool IsMouseButtonOrMove(UINT message) {
    switch (message) {
        case WM_MOUSEMOVE:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
            return true;
        default:
            return false;
    }
}

bool IsPress(UINT message) {
    return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_LBUTTONDBLCLK;
}

}  // namespace

CxSkinPopup::CxSkinPopup() {
    // A popup is never dragged about by its background.
    dragByBackground = 0;
}

BOOL CxSkinPopup::Create(UINT templateId, CWnd* parentWindow) {
    m_nIDHelp = templateId;
    if (parentWindow)
        m_pParentWnd = parentWindow;
    HWND owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    if (!CreateEx(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, nullptr, u"", WS_POPUP | WS_CLIPSIBLINGS, 0, 0,
                  0, 0, owner))
        return FALSE;
    modeless = 1;
    // CreateEx uses no dialog template, so the system sends no WM_INITDIALOG and it is sent here
    // by hand.
    SendMessage(WM_INITDIALOG, 0, 0);
    // The handle is read again because the initialisation may have closed the window.
    return m_hWnd != nullptr;
}

BOOL CxSkinPopup::PreTranslateMessage(MSG* message) {
    if (message->message == WM_KEYDOWN && message->wParam == VK_ESCAPE && message->hwnd == m_hWnd) {
        Dismiss();
        return TRUE;
    }
    return CxSkinDialog::PreTranslateMessage(message);
}

void CxSkinPopup::Dismiss() {
    if (m_hWnd && CWnd::IsWindowVisible())
        CWnd::ShowWindow(SW_HIDE);
}

void CxSkinPopup::HoldInput() {
    if (m_hWnd && CWnd::IsWindowVisible() && MayHoldInput() && ::GetCapture() != m_hWnd)
        ::SetCapture(m_hWnd);
}

// The base knows no opener; an override returns the popup that should receive events at this
// screen point.
CxSkinPopup* CxSkinPopup::OpenerAt(POINT) {
    return nullptr;
}

bool CxSkinPopup::RouteOutside(UINT message, WPARAM wParam, LPARAM lParam) {
    // Under capture the coordinates can be negative, left of or above the window, so they are read
    // as signed values.
    POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    RECT client;
    CWnd::GetClientRect(&client);
    if (point.x >= client.left && point.x < client.right && point.y >= client.top &&
        point.y < client.bottom)
        return false;
    POINT screen = point;
    CWnd::ClientToScreen(&screen);
    if (CxSkinPopup* opener = OpenerAt(screen)) {
        POINT there = screen;
        opener->CWnd::ScreenToClient(&there);
        // The position is packed anew, because the opener expects it relative to its own client
        // area.
        opener->CWnd::SendMessage(message, wParam, MAKELPARAM(there.x, there.y));
        return true;
    }
    if (IsPress(message)) {
        Dismiss();
        return true;
    }
    // Moves and releases outside, with no opener there, go on to the dialog as usual.
    return false;
}

LRESULT CxSkinPopup::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsMouseButtonOrMove(message) && ::GetCapture() == m_hWnd &&
        RouteOutside(message, wParam, lParam))
        return 0;
    LRESULT result = CxSkinDialog::WindowProc(message, wParam, lParam);
    // The dialog lets go of the pointer when a button comes up; the popup takes it again.
    if ((message == WM_LBUTTONUP || message == WM_RBUTTONUP) && m_hWnd)
        HoldInput();
    return result;
}
