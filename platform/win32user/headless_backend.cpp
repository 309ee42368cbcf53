// The headless back end: windows exist only in the window layer's memory (their frames are read
// with plat::ReadWindowFrame), input comes from plat::Inject*, and the screen is a configurable
// rectangle. Tests run on it; so does the panel when there is no display.
#include <algorithm>
#include <mutex>

#include "platform/win32user/shellapi.h"
#include "platform/win32user/window_backend_interface.h"

namespace plat {

namespace {

struct HeadlessScreen {
    std::mutex mutex;
    SIZE size = {1280, 800};
    RECT workArea = {0, 0, 1280, 760};
    // The notification area: absent until a test puts one there.
    bool trayPresent = false;
    double scale = 1;
    std::vector<TrayIconRecord> trayIcons;
};

HeadlessScreen& Screen() {
    static HeadlessScreen* screen = new HeadlessScreen;
    return *screen;
}

class CHeadlessBackend : public IWindowBackend {
public:
    const char* Name() override { return "headless"; }
    double NativeScale() override {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        return Screen().scale;
    }
    void Create(HWND, const NativeWindowInfo&) override {}
    void Destroy(HWND) override {}
    void Show(HWND, bool, bool) override {}
    // The screen in memory keeps a minimised window as a task bar would.
    bool CanMinimize() override { return true; }
    void Minimize(HWND) override {}
    void Place(HWND, const RECT&) override {}
    void Raise(HWND) override {}
    void SetTitle(HWND, const std::u16string&) override {}
    void Present(HWND, const uint32_t*, int, int) override {}
    void SetShape(HWND, const std::vector<RECT>&) override {}
    void Capture(HWND) override {}
    void Activate(HWND) override {}
    void SetCursor(HWND, int) override {}
    // The layer's own pointer position is the truth here.
    bool PointerPosition(POINT*) override { return false; }
    void WarpPointer(POINT) override {}
    SIZE ScreenSize() override {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        return Screen().size;
    }
    RECT WorkArea() override {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        return Screen().workArea;
    }
    void ClipboardChanged(const std::u16string&) override {}
    bool ReadForeignClipboard(std::u16string*) override { return false; }
    bool BeginMoveDrag(HWND, POINT) override { return false; }
    void SetIcon(HWND, const std::vector<uint32_t>&, int, int) override {}
    bool AddTrayIcon(HWND owner, UINT id, UINT, const std::vector<uint32_t>&, int width, int height,
                     const std::u16string& tip) override {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        if (!Screen().trayPresent)
            return false;
        Screen().trayIcons.push_back(TrayIconRecord{owner, id, tip, width, height});
        return true;
    }
    void RemoveTrayIcon(HWND owner, UINT id) override {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        auto& icons = Screen().trayIcons;
        icons.erase(
            std::remove_if(icons.begin(), icons.end(),
                           [&](const TrayIconRecord& r) { return r.owner == owner && r.id == id; }),
            icons.end());
    }
    // Where a tray would be: the bottom right corner of the screen, one icon beside the other.
    // A headless program shows nothing that another program could find.
    bool OtherProgramHasWindow(const std::u16string&) override { return false; }
    void PostToOtherPrograms(const std::u16string&, WPARAM, LPARAM) override {}
    bool TrayIconRect(HWND owner, UINT id, RECT* screen) override {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        const auto& icons = Screen().trayIcons;
        for (size_t i = 0; i < icons.size(); ++i) {
            if (icons[i].owner != owner || icons[i].id != id)
                continue;
            const LONG right = Screen().size.cx - LONG(24 * i);
            *screen = RECT{right - 24, Screen().size.cy - 24, right, Screen().size.cy};
            return true;
        }
        return false;
    }
};

}  // namespace

IWindowBackend* CreateHeadlessBackend() {
    static CHeadlessBackend* backend = new CHeadlessBackend;
    return backend;
}

void SetHeadlessScreen(int width, int height, RECT workArea) {
    std::lock_guard<std::mutex> lock(Screen().mutex);
    Screen().size = {width, height};
    Screen().workArea = workArea;
}

void SetHeadlessDpi(UINT dpi) {
    {
        std::lock_guard<std::mutex> lock(Screen().mutex);
        Screen().scale = dpi >= 96 && dpi <= 96 * 8 ? dpi / 96.0 : 1.0;
    }
    ApplyDisplayScale();
}

void SetHeadlessTray(bool present) {
    std::lock_guard<std::mutex> lock(Screen().mutex);
    Screen().trayPresent = present;
    if (!present)
        Screen().trayIcons.clear();
}

std::vector<TrayIconRecord> HeadlessTrayIcons() {
    std::lock_guard<std::mutex> lock(Screen().mutex);
    return Screen().trayIcons;
}

}  // namespace plat
