// Input the dialog tests give a window while its modal loop runs: a hidden helper window whose
// posted message runs a step inside whatever loop is running, and left clicks posted at a
// control's centre.
#pragma once

#include <functional>
#include <string>

#include "panel/pages/ui_dialog.h"
#include "panel/skin/layer_wnd.h"
#include "platform/mfc/afxwin.h"

namespace pages_test {

// Runs each posted step on the loop that dispatches it (a modal loop the test is waiting in).
class CStepWindow : public CWnd {
public:
    static constexpr UINT kStepMessage = WM_APP + 7;
    CStepWindow() { CreateEx(0, nullptr, u"steps", WS_POPUP, 0, 0, 1, 1, nullptr); }
    void Post(std::function<void()> step) {
        pending.push_back(std::move(step));
        PostMessage(kStepMessage, 0, 0);
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == kStepMessage && !pending.empty()) {
            auto step = std::move(pending.front());
            pending.erase(pending.begin());
            step();
            return 0;
        }
        return CWnd::WindowProc(message, wParam, lParam);
    }

private:
    std::vector<std::function<void()>> pending;
};

// Posts a press and a release of the left button at the layer's centre to its host window.
inline bool PostClick(CLayerWnd* layer) {
    CWnd* host =
        layer ? layer->GetRootLayer() ? layer->GetRootLayer()->GetHost() : nullptr : nullptr;
    if (host == nullptr)
        return false;
    RECT r;
    layer->GetRectInHost(&r);
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    host->PostMessage(WM_MOUSEMOVE, 0, at);
    host->PostMessage(WM_LBUTTONDOWN, MK_LBUTTON, at);
    host->PostMessage(WM_LBUTTONUP, 0, at);
    return true;
}

// A markup dialog shown without a modal loop for as long as the test holds it.
class HostedDialog : public CUIDialog {
public:
    explicit HostedDialog(const std::u16string& path) : CUIDialog(kDialogTemplate, nullptr) {
        modeless = 1;
        markupPath = path;
        Create(kDialogTemplate, nullptr);
    }
    ~HostedDialog() override {
        if (m_hWnd)
            DestroyWindow();
    }
};

}  // namespace pages_test
