// A window class for a test's windows, registered once for the process (classes live as long as
// it does, while a test program runs many tests).
#pragma once

#include "platform/win32user/winuser.h"

namespace plat_test {

// True when the class of that name is registered, by this call or an earlier one.
inline bool EnsureWindowClass(const char16_t* name, WNDPROC proc) {
    WNDCLASSEXW known = {};
    if (GetClassInfoExW(nullptr, name, &known))
        return true;
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    return RegisterClassExW(&wc) != 0;
}

}  // namespace plat_test
