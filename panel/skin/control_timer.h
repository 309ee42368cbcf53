// A periodic multimedia timer whose ticks reach a control on its host's user-interface thread.
// The timer thread only posts the control's message to the host window (wParam the control,
// lParam the timer's serial); the host hands it to the control's OnControlMessage, where the work
// that touches the control runs. Serials are never reused, so a tick posted just before the
// timer stopped or restarted is recognised as stale. Stopping waits for a tick being posted.
// As with a window timer, a tick is not posted again while the last one waits or its work runs:
// work slower than the period (a driver answering slowly on a busy machine) runs as often as it
// can, and the user's input that came meanwhile is handled before the next tick, rather than the
// queue filling with ticks ahead of it.
#pragma once

#include <atomic>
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
    // Runs `work` for a tick of the timer running now (lParam the tick's), and lets the timer post
    // the next tick once the work is done; a stale tick is dropped. False for a stale tick. The
    // work may stop or restart the timer, or destroy its owner.
    template <class Work>
    bool RunTick(LPARAM lParam, Work work) {
        if (context_ == nullptr || timerId_ == 0 || lParam != context_->serial)
            return false;
        const std::shared_ptr<Context> ticking = context_;
        work();
        ticking->posted.store(false);
        return true;
    }
    // The multimedia timer's id; 0 when stopped.
    UINT Id() const { return timerId_; }

private:
    struct Context {
        HWND host;
        WPARAM control;
        UINT message;
        LPARAM serial;
        // A tick is in the queue, not yet taken.
        std::atomic<bool> posted{false};
    };
    static void CALLBACK Tick(UINT timerId, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR);

    std::shared_ptr<Context> context_;
    UINT timerId_ = 0;
};
