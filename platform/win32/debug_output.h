// OutputDebugStringW: the panel's diagnostics for a debugger. Here they go to standard error, or
// to a hook that a test installs to see them.
#pragma once

#include <functional>
#include <string_view>

#include "platform/win32/windef.h"

void OutputDebugStringW(LPCWSTR text);

namespace plat {

// Receives every debug text in place of standard error; null restores standard error.
void SetDebugOutputHook(std::function<void(std::u16string_view)> hook);

}  // namespace plat
