// A skinned dialog made the way the markup layer makes one (size, background, corner radius,
// then Create), shown as a modeless window, and a test double of a leaf control that records
// the events the tree hands it and paints itself in one colour.
#pragma once

#include <cairo.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/skin/skin_dialog.h"
#include "panel/testing/skin_test_support.h"
#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32/windows_path.h"
#include "platform/win32user/window_state.h"
#include "platform/win32user/windows.h"

namespace skin_test {

struct Event {
    std::string kind;
    long x = 0;
    long y = 0;
    bool operator==(const Event& o) const { return kind == o.kind && x == o.x && y == o.y; }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << "(" << e.x << "," << e.y << ")";
}

// Test double of a control: a leaf layer that records what reaches it.
class CRecordingLeaf : public CLayerWnd {
public:
    std::string tag;
    std::vector<Event> events;
    std::vector<std::string>* log = nullptr;
    Gdiplus::ARGB color = 0xFF0000FFu;
    int draws = 0;

    int IsContainer() override { return 0; }
    void OnLButtonDown(UINT, POINT p) override { Note("down", p.x, p.y); }
    void OnLButtonUp(UINT, POINT p) override { Note("up", p.x, p.y); }
    void OnMouseMove(UINT, POINT p) override { Note("move", p.x, p.y); }
    int OnMouseLeave() override {
        Note("leave", 0, 0);
        return CLayerWnd::OnMouseLeave();
    }
    void OnKillFocus() override { Note("killfocus", 0, 0); }
    LRESULT OnControlMessage(UINT message, LPARAM lParam, int) override {
        Note("control", long(message), long(lParam));
        return 0;
    }
    void Draw(CDC* dc, const RECT*) override {
        ++draws;
        Gdiplus::Graphics graphics(dc->GetSafeHdc());
        Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
        graphics.FillRectangle(&brush, 0, 0, rect.right - rect.left, rect.bottom - rect.top);
    }

private:
    void Note(const char* kind, long x, long y) {
        events.push_back(Event{kind, x, y});
        if (log)
            log->push_back(tag + ":" + kind);
    }
};

// Runs the calling thread's messages through the framework's filter chain.
inline void Pump() {
    skin_support::PumpMessages();
}

// A PNG of one colour in the machine's skin folder; returns its Windows path.
inline std::u16string SolidPng(const std::string& name, int width, int height, uint32_t argb) {
    return skin_support::SolidSkinPng(u"Dialog", name, width, height, argb);
}

// The pixel a window shows at a point of its frame; 0xDEADBEEF when it shows none there.
inline uint32_t WindowFramePixel(HWND window, int x, int y) {
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    if (!plat::ReadWindowFrame(window, &pixels, &w, &h) || x >= w || y >= h)
        return 0xDEADBEEF;
    return pixels[size_t(y) * w + x];
}

class CTestSkinDialog : public CxSkinDialog {
public:
    CTestSkinDialog(int w, int h, const std::u16string& image = u"", int corner = 0,
                    CWnd* parentWindow = nullptr)
        : CxSkinDialog(201, parentWindow) {
        modeless = 1;
        CDialog::Create(201, parentWindow);
        width = w;
        height = h;
        cornerRadius = corner;
        if (!image.empty())
            SetBackgroundImage(image);
        CxSkinDialog::Create();
        CWnd::ShowWindow(SW_SHOW);
        CLayerWnd::Invalidate(1);
    }
    ~CTestSkinDialog() override {
        if (m_hWnd)
            CDialog::DestroyWindow();
    }

    CRecordingLeaf* AddLeaf(int l, int t, int r, int b) {
        auto* leaf = new CRecordingLeaf;
        leaf->tag = std::string(1, char('a' + GetChildCount()));
        RECT at = {l, t, r, b};
        leaf->Create(&at, this, GetChildCount() + 1);
        return leaf;
    }
    POINT Origin() const {
        RECT r;
        ::GetWindowRect(m_hWnd, &r);
        return POINT{r.left, r.top};
    }
    std::vector<uint32_t> Frame() const {
        std::vector<uint32_t> pixels;
        int w = 0, h = 0;
        plat::ReadWindowFrame(m_hWnd, &pixels, &w, &h);
        return pixels;
    }
    uint32_t FramePixel(int x, int y) const { return WindowFramePixel(m_hWnd, x, y); }
};

}  // namespace skin_test
