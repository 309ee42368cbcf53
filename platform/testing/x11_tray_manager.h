// A tray manager of the tests' own on the test's X server: the system-tray protocol's docking,
// nothing more. It owns the screen's tray selection, says so to the root's listeners as it starts
// (the MANAGER message), and takes every icon that asks to dock into its own window at the
// screen's bottom right, at (4, 3) and 22 pixels square, keeping it safe (its save-set) should it
// be killed. Ended, it takes the icons with its window; killed (Kill), they go back to the root.
// Include it after gtest: Xlib's macros (None, Bool) would break its declarations.
#pragma once

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace plat_test {

class CTestTrayManager {
public:
    static constexpr int kLeft = 900, kTop = 700;
    CTestTrayManager() {
        d_ = XOpenDisplay(nullptr);
        if (!d_)
            return;
        const Window root = DefaultRootWindow(d_);
        tray_ = XCreateSimpleWindow(d_, root, kLeft, kTop, 120, 28, 0, 0, 0x101010);
        XMapWindow(d_, tray_);
        const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d_));
        selection_ = XInternAtom(d_, selection.c_str(), False);
        opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(d_, selection_, tray_, CurrentTime);
        XEvent announce = {};
        announce.xclient.type = ClientMessage;
        announce.xclient.window = root;
        announce.xclient.message_type = XInternAtom(d_, "MANAGER", False);
        announce.xclient.format = 32;
        announce.xclient.data.l[0] = CurrentTime;
        announce.xclient.data.l[1] = long(selection_);
        announce.xclient.data.l[2] = long(tray_);
        XSendEvent(d_, root, False, StructureNotifyMask, &announce);
        XSync(d_, False);
        thread_ = std::thread([this] { Serve(); });
    }
    ~CTestTrayManager() {
        if (!d_)
            return;
        stop_ = true;
        thread_.join();
        XSetSelectionOwner(d_, selection_, None, CurrentTime);
        XDestroyWindow(d_, tray_);
        XCloseDisplay(d_);
    }
    // Ends as a killed manager does: its connection closes under it, its window goes, and the
    // server gives the icons it kept safe back to the root.
    void Kill() {
        if (!d_)
            return;
        stop_ = true;
        thread_.join();
        XCloseDisplay(d_);
        d_ = nullptr;
    }
    bool Ok() const { return d_ != nullptr; }
    Window Docked() const { return docked_; }

private:
    void Serve() {
        while (!stop_) {
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                if (e.type == ClientMessage && e.xclient.message_type == opcode_ &&
                    e.xclient.data.l[1] == 0) {
                    const Window icon = Window(e.xclient.data.l[2]);
                    XAddToSaveSet(d_, icon);
                    XReparentWindow(d_, icon, tray_, 4, 3);
                    XResizeWindow(d_, icon, 22, 22);
                    XMapWindow(d_, icon);
                    XSync(d_, False);
                    docked_ = icon;
                }
            }
            usleep(5000);
        }
    }

    Display* d_ = nullptr;
    Window tray_ = 0;
    Atom selection_ = 0, opcode_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<Window> docked_{0};
    std::thread thread_;
};

}  // namespace plat_test
