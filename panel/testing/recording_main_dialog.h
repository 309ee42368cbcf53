// The panel's main window for tests that look at what reaches it: every command it receives is
// noted, in order, the test tones that ended are counted, and the volume news (the mixer's
// changes, the library's volume events, the volume pages' refreshes and the balance timer) are
// noted in order, before the window handles them as usual.
#pragma once

#include <vector>

#include "panel/pages/main_dialog.h"
#include "platform/win32user/mmsystem.h"

namespace panel_test {

class CRecordingMainDialog : public CLumivetDlg {
public:
    struct MixerChange {
        UINT message;  // MM_MIXM_LINE_CHANGE or MM_MIXM_CONTROL_CHANGE
        HMIXER handle;
        DWORD id;  // of the line or control
        bool operator==(const MixerChange&) const = default;
    };

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_COMMAND)
            commands.push_back(UINT(LOWORD(wParam)));
        else if (message == kMsgToneEnded)
            ++tonesEnded;
        else if (message == MM_MIXM_LINE_CHANGE || message == MM_MIXM_CONTROL_CHANGE ||
                 message == kMsgVolumeEvent || message == kMsgRefreshVolumePages ||
                 (message == WM_TIMER && wParam == kBalanceTimer)) {
            volumeNews.push_back(message);
            if (message == MM_MIXM_LINE_CHANGE || message == MM_MIXM_CONTROL_CHANGE)
                mixerChanges.push_back({message, reinterpret_cast<HMIXER>(wParam), DWORD(lParam)});
        }
        return CLumivetDlg::WindowProc(message, wParam, lParam);
    }
    std::vector<UINT> commands;
    int tonesEnded = 0;
    std::vector<UINT> volumeNews;
    std::vector<MixerChange> mixerChanges;
};

}  // namespace panel_test
