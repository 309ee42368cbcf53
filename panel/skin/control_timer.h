// A periodic multimedia timer whose ticks reach a control on its host's user-interface thread.
// The timer thread only posts the control's message to the host window (wParam the control,
// lParam the timer's serial); the host hands it to the control's OnControlMessage, where the work
// that touches the control runs. Serials are never reused, so a tick posted just before the
// timer stopped or restarted is recognised as stale. Stopping waits for a tick being posted.
#pragma once

#include <memory>

#include "panel/skin/layer_wnd.h"
#include "platform/win32/windef.h"

class CControlTimer {
public:
    CControlTimer() = default;
    ~CControlTimer();
    CControlTimer(const CControlTimer&) = delete;
    CControlTimer& operator=(const CControlTimer&) = delete;

    // Starts the timer afresh (a running one stops first); false without a host window or when
    // the timer cannot be made.
    bool Start(CLayerWnd* control, UINT message, UINT periodMs);
    void Stop();
    bool IsRunning() const { return timerId_ != 0; }
    // Whether a tick's lParam comes from the timer running now.
    bool IsCurrentTick(LPARAM lParam) const;
    // The multimedia timer's id; 0 when stopped.
    UINT Id() const { return timerId_; }

private:
    struct Context {
        HWND host;
        WPARAM control;
        UINT message;
        LPARAM serial;
    };
    static void CALLBACK Tick(UINT timerId, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR);

    std::unique_ptr<Context> context_;
    UINT timerId_ = 0;
};
