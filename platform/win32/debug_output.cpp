/*
 * Sends debug text to an installed hook, else as UTF-8 to standard error. One mutex guards the
 * hook and stays held while it runs, so a hook must not call either function here.
 */
#include "platform/win32/debug_output.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/common/utf.h"

namespace {

std::mutex g_lock;
std::function<void(std::u16string_view)> g_hook;

}  // namespace

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr)
        return;
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_hook) {
        g_hook(text);
        return;
    }
    const std::string line = plat::Utf16ToUtf8(text);
    std::fputs(line.c_str(), stderr);
}

namespace plat {

void SetDebugOutputHook(std::function<void(std::u16string_view)> hook) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_hook = std::move(hook);
}

}  // namespace plat
