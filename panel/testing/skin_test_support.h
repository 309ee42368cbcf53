// What the skin library's tests and benchmarks share: a message pump through the framework's
// filter chain, and plain-coloured skin images written where the image cache looks for them.
#pragma once

#include <cairo.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/common/utf.h"
#include "platform/mfc/afxwin.h"
#include "platform/win32/windows_path.h"
#include "platform/win32user/windows.h"

namespace skin_support {

// The last mouse message PumpOneMessage ran (none before any): a test that moved the pointer or
// clicked knows by it that the windows have seen the move or the click.
inline MSG& LastMouseMessage() {
    static MSG last = {nullptr, 0, 0, 0, 0, {-1, -1}};
    return last;
}

// Runs one of the calling thread's messages through the framework's filter chain; false when
// none was waiting.
inline bool PumpOneMessage() {
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        return false;
    if (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST)
        LastMouseMessage() = msg;
    if (!AfxPreTranslateMessage(&msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

// Runs the calling thread's messages through the framework's filter chain until none waits.
inline void PumpMessages() {
    while (PumpOneMessage()) {
    }
}

// As PumpMessages, but returns once messages have run for about `ms` of the real clock, though
// more wait.
inline void PumpMessagesFor(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (PumpOneMessage() && std::chrono::steady_clock::now() < end) {
    }
}

// A PNG of one colour in the machine's skin folder, below `folder` and a folder of this process,
// so programs run side by side never read a file another one is writing; returns its Windows
// path.
inline std::u16string SolidSkinPng(const std::u16string& folder, const std::string& name, int width,
                                   int height, uint32_t argb) {
    const std::u16string windowsPath = u"C:\\TolvanTest\\Skin\\" + folder +
                                       plat::Utf8ToUtf16(std::to_string(getpid())) + u"\\" +
                                       plat::Utf8ToUtf16(name);
    std::string path;
    plat::HostPathOf(windowsPath.c_str(), &path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                          (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
    return windowsPath;
}

}  // namespace skin_support
