// Multimedia timers: callbacks on the layer's timer thread, one-shot or periodic, on the
// layer's clock (in virtual time they fire as AdvanceVirtualTime passes their due times).
// timeKillEvent waits for a callback of that timer that is running on the timer thread, so
// after it returns the callback no longer runs (a callback may kill its own timer).
#pragma once

#include "platform/win32/windef.h"

using MMRESULT = UINT;
typedef void(CALLBACK* LPTIMECALLBACK)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR dw1,
                                       DWORD_PTR dw2);

#define TIME_ONESHOT 0x0000
#define TIME_PERIODIC 0x0001
#define TIME_CALLBACK_FUNCTION 0x0000
#define TIME_CALLBACK_EVENT_SET 0x0010
#define TIME_KILL_SYNCHRONOUS 0x0100
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
#define MMSYSERR_INVALPARAM 11

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *PTIMECAPS, *LPTIMECAPS;

// Returns the timer's id, or 0 for a delay outside 1..1000000 ms or a missing callback. With
// TIME_CALLBACK_EVENT_SET, `callback` is an event handle that is set instead of a call.
MMRESULT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags);
MMRESULT timeKillEvent(UINT timerId);
MMRESULT timeBeginPeriod(UINT periodMs);
MMRESULT timeEndPeriod(UINT periodMs);
MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size);
DWORD timeGetTime();
