// The repeat button: a skin button that keeps reporting clicks while it is held, at the system's
// keyboard repeat delay and rate, like a spin arrow. Its timer ticks reach the button on the
// user-interface thread, where the clicks are raised.
#pragma once

#include "panel/skin/control_timer.h"
#include "panel/skin/skin_button.h"

struct IxSkinRepeatButton {
    virtual void StopRepeat() = 0;
    virtual bool IsCursorInside() = 0;
    virtual int GetRepeatFlag() = 0;
    virtual void SetRepeatFlag(int flag) = 0;
    virtual unsigned GetRepeatTimer() = 0;
    virtual void SetRepeatTimer(unsigned timerId) = 0;

protected:
    ~IxSkinRepeatButton() = default;
};

class CxSkinRepeatButton : public CxSkinButton2, public IxSkinRepeatButton {
public:
    // Repeat states.
    static constexpr int kIdle = 0;
    static constexpr int kWaiting = 1;    // the first tick comes after the keyboard delay
    static constexpr int kRepeating = 2;  // a click on every tick

    CxSkinRepeatButton();
    ~CxSkinRepeatButton() override;

    // Stops the timer the button runs; the id a caller stored is never killed.
    void StopRepeat() override;
    // The cursor lies on the button.
    bool IsCursorInside() override;
    int GetRepeatFlag() override { return repeatState; }
    void SetRepeatFlag(int flag) override { repeatState = flag; }
    // The running timer's id, else the one last stored.
    unsigned GetRepeatTimer() override;
    void SetRepeatTimer(unsigned timerId) override { storedTimerId = timerId; }

    void OnLButtonDown(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    LRESULT OnControlMessage(UINT message, LPARAM lParam, int reserved) override;

    // The first repeat after k x 250 + 250 ms (k the keyboard delay, 0 to 3), then every
    // 400 - 12 x s ms (s the keyboard speed, 0 to 31).
    static UINT FirstRepeatDelay();
    static UINT RepeatPeriod();

private:
    void OnRepeatTick();

    CControlTimer timer;
    int repeatState = kIdle;
    unsigned storedTimerId = 0;
};
