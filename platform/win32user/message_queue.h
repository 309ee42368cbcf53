// Thread message queues: posted and sent messages, the quit message, window timers and
// registered messages, with the retrieval order of Windows: messages sent from other threads
// are delivered first (inside GetMessage, PeekMessage and a waiting SendMessage), then posted
// messages in order, then WM_QUIT, then WM_TIMER of timers that are due. A queue is created on a
// thread's first message call and goes when the thread ends.
#pragma once

#include <string>

#include "platform/win32/sync.h"
#include "platform/win32/windef.h"
#include "platform/win32user/window_messages.h"
#include "platform/win32user/window_registry.h"

// Returns FALSE for WM_QUIT and -1 for an invalid window filter.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
LRESULT DispatchMessageW(const MSG* msg);
// Waits until the calling thread's queue holds a message.
BOOL WaitMessage();
void PostQuitMessage(int exitCode);
// At most 10000 messages wait in a queue; more fail with ERROR_NOT_ENOUGH_QUOTA.
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// A window of another thread runs the message on its own thread; the sender waits and, while
// waiting, runs messages sent to its own windows.
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// The same name (without regard to case) always gives the same number, from 0xC000 up.
UINT RegisterWindowMessageW(LPCWSTR name);

// Window timers post WM_TIMER (wParam = id, lParam = the timer procedure) to the owning thread;
// one message at most is pending per timer. A timer procedure is called by DispatchMessageW.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
BOOL KillTimer(HWND hwnd, UINT_PTR id);

#define QS_ALLINPUT 0x04FF
#define MWMO_INPUTAVAILABLE 0x0004
// Waits for objects or for a message in the calling thread's queue (then count is returned).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs,
                                DWORD wakeMask);

namespace plat {
// Messages that are made when they are asked for instead of being queued, such as WM_PAINT for
// windows that need painting: the window layer installs a source, which the queue asks after
// posted messages and WM_QUIT and before timers. It runs with SyncMutex() held, so it must not
// call the layer's functions; with remove false it only says whether it has a message. When a
// source gains a message it calls WakeMessageWaiters.
using GeneratedMessageSource = bool (*)(DWORD threadId, HWND filter, UINT filterMin, UINT filterMax,
                                        bool remove, MSG* out);
void SetGeneratedMessageSource(GeneratedMessageSource source);
void WakeMessageWaiters();
// Messages of the window layer's own (work a back end hands to a window's thread) are run by
// DispatchMessageW through this hook before any window procedure sees them; the hook answers
// true for the messages it took.
using DispatchHook = bool (*)(const MSG* msg, LRESULT* result);
void SetDispatchHook(DispatchHook hook);

// The name a registered message was registered under; empty for any other message.
std::u16string RegisteredMessageName(UINT msg);
// The number of a name registered in this process (without regard to case); 0 when it was not
// registered here, so that a message of another program that this one never asked for is left
// alone.
UINT FindRegisteredMessage(const std::u16string& name);

// Drops the timers and queued messages of a window that goes away; SyncMutex() is held.
void PurgeWindowLocked(HWND hwnd, DWORD threadId);
// Makes sure the calling thread has a queue; SyncMutex() is held.
void EnsureQueueLocked();
}  // namespace plat
