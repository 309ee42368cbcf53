// Test doubles for the layer tree: a root that stands in for the dialog host (it records what
// the tree asks of its host) and a leaf control that records the events it receives.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/layer_wnd.h"
#include "platform/win32user/windows.h"

namespace skin_test {

inline RECT Rc(int l, int t, int r, int b) {
    return RECT{l, t, r, b};
}

// Stands in for the dialog host: focus, capture and hover tracking, invalidations that reach
// the host, paint origins, and a headless window for posted messages.
class HostRootDouble : public CLayerWnd {
public:
    explicit HostRootDouble(int width = 200, int height = 100) {
        static int hostToken = 0;
        host = reinterpret_cast<CWnd*>(&hostToken);
        rect = Rc(0, 0, width, height);
        created = 1;
    }
    ~HostRootDouble() override {
        DestroyChildren();
        if (window != nullptr)
            plat::DestroyHeadlessWindow(window);
    }

    void InvalidateRect(const RECT* r, int full, int) override {
        invalidations.push_back(r != nullptr ? *r : Rc(0, 0, 0, 0));
        fullFlags.push_back(full);
    }
    void SetFocusLayer(CLayerWnd* layer) override {
        if (focus == layer)
            return;
        CLayerWnd* previous = focus;
        focus = layer;
        if (previous != nullptr)
            previous->OnKillFocus();
    }
    CLayerWnd* GetFocusLayer() override { return focus; }
    void SetCaptureLayer(CLayerWnd* layer) override { capture = layer; }
    CLayerWnd* GetCaptureLayer() override { return capture; }
    CLayerWnd* GetHoverLayer() override { return hover; }
    void SetHoverLayer(CLayerWnd* layer) override { hover = layer; }
    HWND GetHostWindow() override { return window; }
    POINT GetHostScreenOrigin() override { return screenOrigin; }
    POINT GetPaintOrigin(CDC*) override { return origin; }
    void SetPaintOrigin(CDC*, POINT value) override {
        origin = value;
        origins.push_back(value);
    }

    // Gives the host a headless window whose procedure is `proc`.
    void MakeWindow(WNDPROC proc) {
        window = plat::CreateHeadlessWindow(proc, u"layer host double");
    }

    std::vector<RECT> invalidations;
    std::vector<int> fullFlags;
    std::vector<POINT> origins;
    CLayerWnd* focus = nullptr;
    CLayerWnd* capture = nullptr;
    CLayerWnd* hover = nullptr;
    HWND window = nullptr;
    POINT screenOrigin = {0, 0};
    POINT origin = {0, 0};
};

// A leaf control: records every routed event as "<name>:<event>@x,y" into a shared log.
class LeafDouble : public CLayerWnd {
public:
    LeafDouble(std::vector<std::string>* log, const char* tag) : log_(log), tag_(tag) {}
    int IsContainer() override { return 0; }
    void OnLButtonDown(UINT, POINT p) override { Note("down", p); }
    void OnLButtonUp(UINT, POINT p) override { Note("up", p); }
    void OnRButtonDown(UINT, POINT p) override { Note("rdown", p); }
    void OnRButtonUp(UINT, POINT p) override { Note("rup", p); }
    void OnLButtonDblClk(UINT, POINT p) override { Note("dbl", p); }
    void OnMouseMove(UINT, POINT p) override { Note("move", p); }
    int OnMouseLeave() override {
        Note("leave", POINT{0, 0});
        return CLayerWnd::OnMouseLeave();
    }
    int OnMouseWheel(UINT, short, POINT p) override {
        if (!visible || !IsEnabled(1) || !takesWheel)
            return 0;
        Note("wheel", p);
        return 1;
    }
    void OnKeyDown(UINT key, UINT, UINT) override { Note("key", POINT{static_cast<LONG>(key), 0}); }
    void OnKillFocus() override { Note("killfocus", POINT{0, 0}); }
    void Draw(CDC*, const RECT* clip) override {
        drawnClips.push_back(clip != nullptr ? *clip : Rc(-1, -1, -1, -1));
        Note("draw", POINT{0, 0});
    }
    LRESULT OnControlMessage(UINT message, LPARAM lParam, int) override {
        Note("control", POINT{static_cast<LONG>(message), static_cast<LONG>(lParam)});
        return 1;
    }

    int takesWheel = 0;
    std::vector<RECT> drawnClips;

private:
    void Note(const char* event, POINT p) {
        if (log_ != nullptr) {
            log_->push_back(tag_ + ":" + event + "@" + std::to_string(p.x) + "," +
                            std::to_string(p.y));
        }
    }
    std::vector<std::string>* log_;
    std::string tag_;
};

// A plain container (panel-like): the base layer answers IsContainer 1.
class PanelDouble : public CLayerWnd {};

}  // namespace skin_test
