/*
 * Turns multimedia timer ticks into messages for a control's host window. Start hands the timer a
 * raw pointer to the context, so Stop ends the timer before it lets the context go.
 */
#include "panel/skin/control_timer.h"

#include <atomic>

#include "platform/mfc/wnd.h"
#include "platform/win32/mm_timer.h"
#include "platform/win32user/winuser.h"

namespace {

// Shared by all timers, so no two starts get the same serial.
std::atomic<LPARAM> g_nextSerial{1};

}  // namespace

CControlTimer::~CControlTimer() {
    Stop();
}

bool CControlTimer::Start(CLayerWnd* control, UINT message, UINT periodMs) {
    Stop();
    HWND host = control != nullptr ? control->GetHostWindow() : nullptr;
    if (host == nullptr)
        return false;
    context_ = std::make_shared<Context>();
    context_->host = host;
    context_->control = reinterpret_cast<WPARAM>(control);
    context_->message = message;
    context_->serial = g_nextSerial.fetch_add(1);
    timerId_ = timeSetEvent(periodMs, 0, &CControlTimer::Tick,
                            reinterpret_cast<DWORD_PTR>(context_.get()), TIME_PERIODIC);
    if (timerId_ == 0)
        context_.reset();
    return timerId_ != 0;
}

void CControlTimer::Stop() {
    if (timerId_ != 0) {
        // Waits for a tick running on the timer thread, so the context outlives every use.
        timeKillEvent(timerId_);
        timerId_ = 0;
    }
    context_.reset();
}

void CALLBACK CControlTimer::Tick(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
    auto* context = reinterpret_cast<Context*>(user);
    // Reading and setting the flag is one atomic step; true means the last tick's message is still
    // pending.
    if (context->posted.exchange(true))
        return;
    // A failed post brings no RunTick to clear the flag, and leaving it set would silence the
    // timer.
    if (!PostMessageW(context->host, context->message, context->control, context->serial))
        context->posted.store(false);
}
