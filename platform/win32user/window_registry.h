// The layer's table of window handles. A window is a procedure, the thread that owns it (whose
// queue receives its posted messages and runs its sent ones) and the few properties that
// messages and look-ups need. The window layer registers its windows here when it creates
// them; until then, headless windows (a procedure and a title, no surface) stand in for them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/windef.h"
#include "platform/win32user/window_messages.h"

namespace plat {

struct WindowRecord {
    WNDPROC proc = nullptr;
    DWORD threadId = 0;  // set by RegisterWindow to the calling thread when 0
    std::u16string className;
    std::u16string title;
    HWND owner = nullptr;
    HWND parent = nullptr;  // null for a top-level window
    LONG_PTR userData = 0;
    bool visible = false;
};

// What FindWindowW answers for a top-level window of another program: it stands for that window
// but names none of this program's (their handles are even).
inline const HWND kOtherProgramsWindow = reinterpret_cast<HWND>(uintptr_t(0x10001));

HWND RegisterWindow(WindowRecord record);
// Removes the window, its timers and the messages posted to it.
bool UnregisterWindow(HWND hwnd);
// A thread that ends takes its windows along; SyncMutex() is held.
void ForgetThreadWindowsLocked(DWORD threadId);
bool GetWindowRecord(HWND hwnd, WindowRecord* record);
bool UpdateWindowRecord(HWND hwnd, const std::function<void(WindowRecord&)>& change);
// Top-level windows in the order they were created.
std::vector<HWND> TopLevelWindows();

// A top-level window of the calling thread without a surface: messages sent or posted to it
// reach `proc`. It takes part in FindWindowW and broadcasts like any top-level window.
HWND CreateHeadlessWindow(WNDPROC proc, LPCWSTR title = nullptr, LPCWSTR className = nullptr);
BOOL DestroyHeadlessWindow(HWND hwnd);

}  // namespace plat

#define GWLP_WNDPROC (-4)
#define GWLP_HWNDPARENT (-8)
#define GWLP_USERDATA (-21)

BOOL IsWindow(HWND hwnd);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
DWORD GetCurrentProcessId();
// Top-level windows only; a null class or title matches any; titles compare exactly. With a title
// and no class, a window of another program on the display counts too (kOtherProgramsWindow).
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
int GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount);
int GetWindowTextLengthW(HWND hwnd);
BOOL SetWindowTextW(HWND hwnd, LPCWSTR text);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
