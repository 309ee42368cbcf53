#include "panel/skin/skin_dialog.h"

#include "panel/skin/focus_order.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_check_box.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_tool_tip.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

constexpr int kSpuriousLimit = 10000;
constexpr int kCornerDiameter = 25;
constexpr int kBorderWidth = 2;

// Input-method messages a focused text box may want before the dialog sees them.
constexpr UINT kImeStartComposition = 0x010D;  // WM_IME_STARTCOMPOSITION
constexpr UINT kImeComposition = 0x010F;       // WM_IME_COMPOSITION (WM_IME_KEYLAST)
constexpr UINT kImeSetContext = 0x0281;        // WM_IME_SETCONTEXT

// The framework's help commands, which a skinned dialog has no use for.
constexpr WORD kHelpFinderCommand = 0xE143;   // ID_HELP_FINDER
constexpr WORD kContextHelpCommand = 0xE145;  // ID_CONTEXT_HELP
constexpr WORD kHelpCommand = 0xE146;         // ID_HELP
constexpr WORD kDefaultHelpCommand = 0xE147;  // ID_DEFAULT_HELP

bool IsTextInputMessage(UINT m) {
    return (m >= WM_KEYFIRST && m <= WM_KEYLAST) ||
           (m >= kImeStartComposition && m <= kImeComposition) || m == kImeSetContext;
}

POINT PointOf(LPARAM lParam) {
    return POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
}

}  // namespace

CxSkinDialog::CxSkinDialog() {
    ownerLayer = static_cast<CLayerDialog*>(this);
}

CxSkinDialog::CxSkinDialog(UINT templateId, CWnd* parent)
    : CDialog(templateId, parent), borderColor(0xFF000000) {
    ownerLayer = static_cast<CLayerDialog*>(this);
}

CxSkinDialog::~CxSkinDialog() {
    TearDownTree();
    // The window must go while this object can still answer its messages.
    if (m_hWnd)
        CDialog::DestroyWindow();
}

void CxSkinDialog::SetTransparency(int percent, bool redraw) {
    SetTransparencyValue(percent);
    if (redraw)
        CLayerWnd::Invalidate(1);
}

void CxSkinDialog::SetTitle(const char16_t* text) {
    if (m_hWnd)
        SetWindowText(text);
}

void CxSkinDialog::PaintBuffer(CDC* dc, const RECT* clip) {
    CLayerDialog::Draw(dc, clip);
    DrawFocusMark(dc);
}

void CxSkinDialog::Draw(CDC* dc, const RECT* clip) {
    CLayerDialog::Draw(dc, clip);
    DrawFocusMark(dc);
}

void CxSkinDialog::DrawFocusMark(CDC* dc) {
    if (!keyboardCues || dc == nullptr)
        return;
    CLayerWnd* marked = MarkedFocusLayer();
    if (marked == nullptr)
        return;
    RECT r;
    marked->GetRectInHost(&r);
    if (r.right - r.left < 3 || r.bottom - r.top < 3)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    Gdiplus::Pen pen{Gdiplus::Color(focusMarkColor), 1.0f};
    pen.SetDashStyle(Gdiplus::DashStyleDot);
    // On the pixel centres of the control's outermost pixels, so that the line is one pixel wide.
    graphics.DrawRectangle(&pen, Gdiplus::REAL(r.left) + 0.5f, Gdiplus::REAL(r.top) + 0.5f,
                           Gdiplus::REAL(r.right - r.left - 1),
                           Gdiplus::REAL(r.bottom - r.top - 1));
}

CLayerWnd* CxSkinDialog::FocusLayerInTree() {
    // Found by its address among the tree's layers, never followed first: a control of a page
    // that was taken out of the tree can go while it still holds the focus.
    return focusLayer ? FindPostedLayer(WPARAM(focusLayer)) : nullptr;
}

CLayerWnd* CxSkinDialog::MarkedFocusLayer() {
    CLayerWnd* focused = FocusLayerInTree();
    return focused && IsTabStop(focused) ? focused : nullptr;
}

void CxSkinDialog::ShowKeyboardCues() {
    if (keyboardCues)
        return;
    keyboardCues = 1;
    if (CLayerWnd* marked = MarkedFocusLayer())
        marked->Invalidate(0);
}

void CxSkinDialog::MoveFocusByTab(bool previous) {
    CLayerWnd* root = static_cast<CLayerDialog*>(this);
    CLayerWnd* next = NextTabStop(root, FocusLayerInTree(), previous);
    if (next != nullptr && next != focusLayer)
        next->SetFocus();
}

bool CxSkinDialog::OnDialogKey(UINT key) {
    if (key == VK_ESCAPE && autoHidden && CWnd::IsWindowVisible()) {
        CWnd::ShowWindow(SW_HIDE);
        return true;
    }
    CLayerWnd* focused = MarkedFocusLayer();
    if (key != VK_RETURN || focused == nullptr)
        return false;
    // Enter presses a push button; a check box or a radio button is ticked with Space only, and
    // Enter on one presses the dialog's default button as anywhere else.
    const bool usesEnter = (dynamic_cast<CxSkinButton2*>(focused) != nullptr &&
                            dynamic_cast<CxSkinCheckbox*>(focused) == nullptr) ||
                           dynamic_cast<CxSkinComboBox*>(focused) != nullptr ||
                           dynamic_cast<CxSkinListBox*>(focused) != nullptr;
    if (!usesEnter)
        return false;
    focused->OnKeyDown(VK_RETURN, 1, 0);
    return true;
}

void CxSkinDialog::SetBackgroundImage(const std::u16string& path) {
    CLayerDialog::SetBackgroundImage(path);
}

void CxSkinDialog::SetFocusLayer(CLayerWnd* layer) {
    // The keyboard placed (or taken away) on purpose while the dialog is not active is where it
    // comes back: the control that had it before is not given it again.
    focusBeforeDeactivation = nullptr;
    if (layer == focusLayer)
        return;
    CLayerWnd* previous = focusLayer;
    focusLayer = layer;
    if (previous)
        previous->OnKillFocus();
    // The mark moves with the keyboard. Only a move repaints the previous holder: a layer that
    // lets go of the focus as it is destroyed is not drawn again.
    if (keyboardCues && layer != nullptr) {
        if (previous != nullptr && FindPostedLayer(WPARAM(previous)) == previous)
            previous->Invalidate(0);
        layer->Invalidate(0);
    }
}

int CxSkinDialog::Create() {
    Gdiplus::GraphicsPath* path = nullptr;
    if (cornerRadius > 0 && width > 0 && height > 0) {
        // Any radius switches the rounding on; the arcs always have the same diameter.
        path = new Gdiplus::GraphicsPath;
        int r = width - 1, b = height - 1, d = kCornerDiameter;
        path->AddArc(0, 0, d, d, 180.0f, 90.0f);
        path->AddArc(r - d, 0, d, d, 270.0f, 90.0f);
        path->AddArc(r - d, b - d, d, d, 0.0f, 90.0f);
        path->AddArc(0, b - d, d, d, 90.0f, 90.0f);
        path->CloseFigure();
    }
    DrawBackground(width, height, path ? &path : nullptr, kBorderWidth, borderColor);
    delete path;
    return 1;
}

BOOL CxSkinDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    BindWindow(this);
    toolTip = new CxSkinToolTip;
    if (!toolTip->Create(this)) {
        delete toolTip;
        toolTip = nullptr;
    }
    return 1;
}

void CxSkinDialog::TearDownTree() {
    captureLayer = nullptr;
    focusLayer = nullptr;
    focusBeforeDeactivation = nullptr;
    trackedLayer = nullptr;
    DestroyChildren();
    if (toolTip) {
        toolTip->Destroy();
        delete toolTip;
        toolTip = nullptr;
    }
}

void CxSkinDialog::PostNcDestroy() {
    if (modeless)
        TearDownTree();
}

void CxSkinDialog::ResetMouseState(int clearFocus) {
    if (captureLayer) {
        CLayerWnd* leaving = captureLayer;
        captureLayer = nullptr;
        leaving->OnMouseLeave();
    }
    if (clearFocus && focusLayer) {
        CLayerWnd* losing = focusLayer;
        focusLayer = nullptr;
        losing->OnKillFocus();
    }
    ClearHoverTree(0);
    leaveTrackingArmed = 0;
}

void CxSkinDialog::HandleActivation(bool active) {
    if (active) {
        // A dialog that comes back gives the keyboard back to the control that had it, as long
        // as that control is still in the tree and can take it; a text box gets it back with
        // what it holds (what the user types next goes on where the box over it interrupted).
        CLayerWnd* back =
            focusBeforeDeactivation ? FindPostedLayer(WPARAM(focusBeforeDeactivation)) : nullptr;
        focusBeforeDeactivation = nullptr;
        if (back == nullptr || focusLayer != nullptr || !IsTabStop(back))
            return;
        if (auto* box = dynamic_cast<CxSkinTextBox*>(back))
            box->ReturnFocus();
        else
            back->SetFocus();
        return;
    }
    CLayerWnd* had = MarkedFocusLayer();
    if (autoHidden && CWnd::IsWindowVisible())
        CWnd::ShowWindow(SW_HIDE);
    ResetMouseState(1);
    focusBeforeDeactivation = had;
    // The mark goes while the dialog is not active.
    if (had != nullptr && keyboardCues)
        had->Invalidate(0);
}

BOOL CxSkinDialog::PreTranslateMessage(MSG* message) {
    UINT m = message->message;
    bool mouse = m >= WM_MOUSEFIRST && m <= WM_MOUSEHWHEEL;
    if (inputBlocked) {
        if (mouse)
            return TRUE;
    } else {
        if (!captureLayer && relayToolTips && toolTip)
            toolTip->RelayEvent(message);
        if (IsTextInputMessage(m) && focusLayer && dynamic_cast<IxSkinTextBox*>(focusLayer) &&
            focusLayer->PreTranslateMessage(message))
            return TRUE;
    }
    if (m == WM_INPUTLANGCHANGEREQUEST)
        return TRUE;  // the keyboard layout is the display server's business here
    if (m == WM_KEYDOWN && (message->wParam == VK_RETURN || message->wParam == VK_ESCAPE)) {
        // A skinned dialog never closes on Enter or Escape by itself: it decides what they do.
        if (message->hwnd == m_hWnd && !inputBlocked)
            OnDialogKey(UINT(message->wParam));
        return TRUE;
    }
    return CDialog::PreTranslateMessage(message);
}

LRESULT CxSkinDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (IsControlMessage(message) && wParam) {
        // The layer named in wParam may have gone while the message waited: only a layer
        // still in this tree is called.
        if (CLayerWnd* layer = FindPostedLayer(wParam))
            layer->OnControlMessage(message, lParam, 0);
    }
    // A page (or its caret tick) asks for a control's repaint; a control that has gone since is
    // not touched.
    if ((message == kRedrawControlMessage || message == kCaretRedrawMessage) && wParam) {
        CLayerWnd* layer = FindPostedLayer(wParam);
        if (auto* control = dynamic_cast<CxSkinCtrl*>(layer))
            control->Redraw(0);
        else if (layer)
            layer->Invalidate(0);
        return 0;
    }
    LRESULT result = 0;
    if (HandleMessage(message, wParam, lParam, &result))
        return result;
    return CDialog::WindowProc(message, wParam, lParam);
}

bool CxSkinDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    POINT point = PointOf(lParam);
    UINT flags = UINT(wParam);
    switch (message) {
        case WM_LBUTTONDOWN:
            leftButtonDown = 1;
            if (HasChildAt(point, 0)) {
                CLayerWnd::OnLButtonDown(flags, point);
                ::SetCapture(m_hWnd);
            } else if (dragByBackground) {
                // Where the press happened: the pointer may have moved on since.
                POINT screen = point;
                ::ClientToScreen(m_hWnd, &screen);
                CWnd::SendMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(screen.x, screen.y));
            }
            return false;
        case WM_LBUTTONUP:
            if (CLayerWnd* layer = captureLayer) {
                layer->OnLButtonUp(flags, layer->HostToLayer(point));
                if (!layer->ContainsHostPoint(point))
                    layer->OnMouseLeave();
            } else {
                CLayerWnd::OnLButtonUp(flags, point);
            }
            captureLayer = nullptr;
            ::ReleaseCapture();
            leftButtonDown = 0;
            return false;
        case WM_MOUSEMOVE:
            if (!leaveTrackingArmed) {
                TRACKMOUSEEVENT track = {sizeof track, TME_LEAVE, m_hWnd, 0};
                ::TrackMouseEvent(&track);
                leaveTrackingArmed = 1;
            }
            if (point.x >= -kSpuriousLimit && point.x <= kSpuriousLimit &&
                point.y >= -kSpuriousLimit && point.y <= kSpuriousLimit) {
                if (captureLayer)
                    captureLayer->OnMouseMove(flags, captureLayer->HostToLayer(point));
                else
                    CLayerDialog::OnMouseMove(flags, point);
            } else if (captureLayer) {
                captureLayer->OnMouseLeave();
            }
            return false;
        case WM_RBUTTONDOWN:
            CLayerWnd::OnRButtonDown(flags, point);
            return false;
        case WM_LBUTTONDBLCLK:
            CLayerWnd::OnLButtonDblClk(flags, point);
            return false;
        case WM_RBUTTONUP:
            CLayerWnd::OnRButtonUp(flags, point);
            if (!leftButtonDown)
                captureLayer = nullptr;
            return false;
        case WM_MOUSEWHEEL:
            CLayerWnd::OnMouseWheel(LOWORD(wParam), short(HIWORD(wParam)), point);
            *result = 1;
            return true;
        case WM_KEYDOWN:
            ShowKeyboardCues();
            if (wParam == VK_TAB) {
                MoveFocusByTab(::GetKeyState(VK_SHIFT) < 0);
                return true;
            }
            if (focusLayer)
                focusLayer->OnKeyDown(UINT(wParam), UINT(lParam & 0xFFFF), UINT(lParam >> 16));
            return false;
        case WM_MOUSELEAVE:
            hovered = 0;
            ResetMouseState(0);
            *result = 1;
            return true;
        case WM_ACTIVATE:
            HandleActivation(LOWORD(wParam) != WA_INACTIVE);
            return false;
        case WM_SHOWWINDOW:
            if (wParam) {
                CLayerDialog::DrawIfChangedWhileHidden();
                HWND top = ::GetAncestor(m_hWnd, GA_ROOT);
                HWND foreground = ::GetForegroundWindow();
                if (foreground != top && !::IsChild(foreground, top))
                    ::SetForegroundWindow(top);
                ::SetFocus(m_hWnd);
            }
            return false;
        case WM_SIZE:
            if (LOWORD(lParam) > 0 && HIWORD(lParam) > 0)
                rect = RECT{0, 0, LOWORD(lParam), HIWORD(lParam)};
            return false;
        case WM_ERASEBKGND:
            *result = 1;
            return true;
        case WM_GETDLGCODE:
            *result = DLGC_WANTALLKEYS;
            return true;
        case WM_DESTROY:
            captureLayer = nullptr;
            focusLayer = nullptr;
            if (IHandler* handler = attachedHandler) {
                attachedHandler = nullptr;
                GetSkinShellServices()->ReleaseHandler(handler);
            }
            TearDownTree();
            ownerLayer = nullptr;
            return false;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kHelpFinderCommand:
                case kContextHelpCommand:
                case kHelpCommand:
                case kDefaultHelpCommand:
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}
