// The panel's main window for tests that look at what reaches it: every command it receives is
// noted, in order, and the test tones that ended are counted, before the window handles them as
// usual.
#pragma once

#include <vector>

#include "panel/pages/main_dialog.h"

namespace panel_test {

class CRecordingMainDialog : public CLumivetDlg {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_COMMAND)
            commands.push_back(UINT(LOWORD(wParam)));
        else if (message == kMsgToneEnded)
            ++tonesEnded;
        return CLumivetDlg::WindowProc(message, wParam, lParam);
    }
    std::vector<UINT> commands;
    int tonesEnded = 0;
};

}  // namespace panel_test
