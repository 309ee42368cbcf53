// What the panel's tests on a real X server look at once the panel is shown: whether the screen
// shows a window in front, where the server's keyboard is (what a failing wait tells), and the
// main window waited for until it is shown with the keyboard. Include it after served_panel.h and
// panel/testing/x11_screen.h.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace shown_panel {

// Whether the screen shows the window in front at its centre: the server's pixel there is the
// window's own.
inline bool InFront(Display* d, HWND window) {
    std::vector<uint32_t> frame;
    int width = 0, height = 0;
    RECT r;
    if (!plat::ReadWindowFrame(window, &frame, &width, &height) || !GetWindowRect(window, &r))
        return false;
    XSync(d, False);
    const uint32_t own = frame[size_t(height / 2) * width + width / 2] & 0xFFFFFF;
    const uint32_t shown = x11_test::RootPixel(d, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    for (int shift : {0, 8, 16})
        if (std::abs(int((own >> shift) & 0xFF) - int((shown >> shift) & 0xFF)) > 3)
            return false;
    return true;
}

// Where the server's keyboard and the panel's active window are, against the window that should
// have both: what a failing wait tells.
inline std::string WhereTheKeyboardIs(Display* d, HWND window) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    std::string seen = "the server's focus is on window " + std::to_string(focus);
    XWindowAttributes a;
    if (focus != None && focus != PointerRoot && XGetWindowAttributes(d, focus, &a)) {
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, focus, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        seen += " at " + std::to_string(x) + "," + std::to_string(y) + " sized " +
                std::to_string(a.width) + "x" + std::to_string(a.height);
    }
    RECT r = {};
    if (window != nullptr && GetWindowRect(window, &r))
        seen += "; the window is at " + std::to_string(r.left) + "," + std::to_string(r.top) +
                " sized " + std::to_string(r.right - r.left) + "x" +
                std::to_string(r.bottom - r.top);
    seen += std::string("; the panel's active window is ") +
            (window == nullptr             ? "there, the window is not"
             : GetActiveWindow() == window ? "the window"
                                           : "another");
    return seen;
}

// The panel's main window once it is shown and active with its page, and the server has it with
// the keyboard: its handler, or null (the test failed, with where the keyboard was).
inline CMainHandler* ShownMainWindow(Display* d, served_panel::CRunningPanel& panel) {
    CMainHandler* main = nullptr;
    const bool shown = x11_test::PumpUntil([&] {
        main = panel.dialog.MainHandler();
        return main != nullptr && main->currentPage != nullptr &&
               GetActiveWindow() == panel.dialog.m_hWnd &&
               x11_test::KeyboardOn(d, panel.dialog.m_hWnd);
    });
    if (!shown)
        ADD_FAILURE() << "the main window not shown with the keyboard: "
                      << WhereTheKeyboardIs(d, panel.dialog.m_hWnd);
    return shown ? main : nullptr;
}

}  // namespace shown_panel
