#include "panel/skin/skin_repeat_button.h"

#include "platform/win32user/winuser.h"

CxSkinRepeatButton::CxSkinRepeatButton() = default;

CxSkinRepeatButton::~CxSkinRepeatButton() {
    timer.Stop();
}

UINT CxSkinRepeatButton::FirstRepeatDelay() {
    int delay = 0;
    SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &delay, 0);
    return UINT(delay) * 250 + 250;
}

UINT CxSkinRepeatButton::RepeatPeriod() {
    DWORD speed = 0;
    SystemParametersInfoW(SPI_GETKEYBOARDSPEED, 0, &speed, 0);
    return 400 - 12 * UINT(speed);
}

void CxSkinRepeatButton::StopRepeat() {
    timer.Stop();
    repeatState = kIdle;
}

bool CxSkinRepeatButton::IsCursorInside() {
    POINT cursor;
    if (!GetCursorPos(&cursor))
        return false;
    RECT client;
    GetClientRect(&client);
    ClientToScreen(&client);
    return cursor.x >= client.left && cursor.x < client.right && cursor.y >= client.top &&
           cursor.y < client.bottom;
}

unsigned CxSkinRepeatButton::GetRepeatTimer() {
    return timer.IsRunning() ? timer.Id() : storedTimerId;
}

void CxSkinRepeatButton::OnLButtonDown(UINT flags, POINT point) {
    StopRepeat();
    if (timer.Start(this, kRepeatButtonMessage, FirstRepeatDelay()))
        repeatState = kWaiting;
    CxSkinButton2::OnLButtonDown(flags, point);
}

void CxSkinRepeatButton::OnLButtonUp(UINT flags, POINT point) {
    if (repeatState != kIdle)
        StopRepeat();
    CxSkinButton2::OnLButtonUp(flags, point);
}

int CxSkinRepeatButton::OnMouseLeave() {
    StopRepeat();
    return CxSkinButton2::OnMouseLeave();
}

LRESULT CxSkinRepeatButton::OnControlMessage(UINT message, LPARAM lParam, int reserved) {
    // A tick of a timer that has stopped since it was posted is dropped.
    if (message == kRepeatButtonMessage)
        timer.RunTick(lParam, [this] { OnRepeatTick(); });
    return CxSkinButton2::OnControlMessage(message, lParam, reserved);
}

void CxSkinRepeatButton::OnRepeatTick() {
    // The cursor left the button: the repeat ends and does not resume when it comes back.
    if (!IsCursorInside()) {
        StopRepeat();
        return;
    }
    if (repeatState == kWaiting) {
        StopRepeat();
        if (timer.Start(this, kRepeatButtonMessage, RepeatPeriod()))
            repeatState = kRepeating;
        return;
    }
    // Once a repeated click has gone out the release adds none; a release before the first
    // repeated click still gives the press its one click.
    clickArmed = 0;
    FireClick();
}
