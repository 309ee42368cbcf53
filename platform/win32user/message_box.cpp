// MessageBoxW. Every box is recorded (the panel's plain boxes are its last-resort errors, so a
// test or a log can see them). On the headless back end the box answers at once with the
// configured result; on a display it is a plain window with the text and the type's buttons,
// run in its own modal loop: a click on a button, Enter (the first button) or Escape (Cancel or
// No when the box has one) ends it.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/common/utf.h"
#include "platform/gdiplus/wingdi.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_state.h"

namespace {

// Threads may open boxes at the same time, so both fields are read and written under the mutex.
struct MessageBoxes {
    std::mutex mutex;
    // Stays in force for each later headless box until SetMessageBoxAnswer replaces it, and is not
    // matched against the box's type.
    int answer = IDOK;
    std::vector<plat::MessageBoxRecord> records;
};

MessageBoxes& Boxes() {
    // Created on first use and never deleted, so a thread that opens a box while the process exits
    // still finds the mutex and the list.
    static MessageBoxes* boxes = new MessageBoxes;
    return *boxes;
}

// The answer a box of this type gives when nobody clicks: its first button.
int FirstButton(UINT type) {
    // The mask strips the icon and modality flags first: MB_YESNO | MB_ICONERROR still selects the
    // MB_YESNO case. The ids must agree with the first entries of ButtonsOf.
    switch (type & MB_TYPEMASK) {
        case MB_YESNO:
        case MB_YESNOCANCEL:
            return IDYES;
        default:
            return IDOK;
    }
}

constexpr int kMargin = 16;
constexpr int kButtonWidth = 80;
constexpr int kButtonHeight = 26;
constexpr int kButtonGap = 8;

struct Button {
    int id;
    const char16_t* label;
    RECT rect;
};

// Lives on RunBoxWindow's stack and is reached by BoxProc through GWLP_USERDATA, so the window
// must be gone before that call returns. A result of 0 means no choice yet, which works because no
// button id is 0.
struct BoxState {
    std::u16string text;
    std::vector<Button> buttons;
    RECT textRect = {};
    int result = 0;
};

// The order matters: Enter takes the first button, while Escape and WM_CLOSE look at the last. The
// rectangles stay empty until RunBoxWindow lays them out.
std::vector<Button> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL:
            return {{IDOK, u"OK", {}}, {IDCANCEL, u"Cancel", {}}};
        case MB_YESNOCANCEL:
            return {{IDYES, u"Yes", {}}, {IDNO, u"No", {}}, {IDCANCEL, u"Cancel", {}}};
        case MB_YESNO:
            return {{IDYES, u"Yes", {}}, {IDNO, u"No", {}}};
        default:
            return {{IDOK, u"OK", {}}};
    }
}

LRESULT CALLBACK BoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* box = reinterpret_cast<BoxState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_CREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return 0;
    }
    // Messages that arrive before WM_CREATE has stored the pointer find null here and get the
    // default handling.
    if (!box)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT all;
            GetClientRect(hwnd, &all);
            HBRUSH back = CreateSolidBrush(GetSysColor(COLOR_WINDOW));
            HBRUSH frame = CreateSolidBrush(RGB(0x70, 0x70, 0x70));
            FillRect(dc, &all, back);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            RECT text = box->textRect;
            DrawTextW(dc, box->text.c_str(), int(box->text.size()), &text,
                      DT_WORDBREAK | DT_NOPREFIX);
            for (Button& b : box->buttons) {
                FrameRect(dc, &b.rect, frame);
                RECT label = b.rect;
                DrawTextW(dc, b.label, -1, &label, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            }
            DeleteObject(back);
            DeleteObject(frame);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_LBUTTONUP: {
            POINT p = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
            // Right and bottom edges are exclusive. A click outside the buttons leaves the result
            // at 0, so the box stays open.
            for (Button& b : box->buttons) {
                if (p.x >= b.rect.left && p.x < b.rect.right && p.y >= b.rect.top &&
                    p.y < b.rect.bottom)
                    box->result = b.id;
            }
            return 0;
        }
        case WM_KEYDOWN:
            if (wParam == VK_RETURN)
                box->result = box->buttons.front().id;
            else if (wParam == VK_ESCAPE && box->buttons.size() > 1)
                box->result = box->buttons.back().id == IDCANCEL ? IDCANCEL : IDNO;
            return 0;
        case WM_CLOSE:
            // Only the result is set; RunBoxWindow sees it and destroys the window itself. A
            // Yes/No box closes as No, a lone OK as OK.
            box->result = box->buttons.size() > 1 ? box->buttons.back().id : IDOK;
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

int RunBoxWindow(HWND owner, const plat::MessageBoxRecord& record) {
    // Registration runs once per process and its outcome is kept, so after a failure each later
    // box falls back to its first button.
    static const bool registered = [] {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = BoxProc;
        wc.lpszClassName = u"TolvanMessageBox";
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered)
        return FirstButton(record.type);
    BoxState box;
    box.text = record.text;
    box.buttons = ButtonsOf(record.type);
    // The text's size decides the box's, within a third of the screen's width.
    HDC measure = GetDC(nullptr);
    RECT text = {0, 0, std::max(240, GetSystemMetrics(SM_CXSCREEN) / 3), 0};
    DrawTextW(measure, box.text.c_str(), int(box.text.size()), &text,
              DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    ReleaseDC(nullptr, measure);
    // The gap after the last button is taken off: two buttons need 2 * (80 + 8) - 8 = 168.
    int buttonsWidth = int(box.buttons.size()) * (kButtonWidth + kButtonGap) - kButtonGap;
    // With Yes and No and a text measured at 240 by 20, the box is 240 + 32 = 272 wide and 20 + 48
    // + 26 = 94 high. The buttons then start at x = 272 - 16 - 168 = 88 and 176, and the second
    // ends at 256, one margin from the edge.
    int width = std::max<int>(text.right, buttonsWidth) + 2 * kMargin;
    int height = int(text.bottom) + 3 * kMargin + kButtonHeight;
    box.textRect = {kMargin, kMargin, width - kMargin, kMargin + text.bottom};
    int x = width - kMargin - buttonsWidth;
    for (Button& b : box.buttons) {
        b.rect = {x, height - kMargin - kButtonHeight, x + kButtonWidth, height - kMargin};
        x += kButtonWidth + kButtonGap;
    }
    int left = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    int top = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    HWND hwnd = CreateWindowExW(0, u"TolvanMessageBox", record.caption.c_str(), WS_POPUP, left, top,
                                width, height, owner, nullptr, nullptr, &box);
    if (!hwnd)
        return FirstButton(record.type);
    // Remembered so that an owner that was already disabled is not enabled by closing the box.
    bool ownerEnabled = owner && IsWindowEnabled(owner);
    if (ownerEnabled)
        EnableWindow(owner, FALSE);
    ShowWindow(hwnd, SW_SHOW);
    // The second condition ends the loop when the window is destroyed without a choice; the return
    // below then gives the first button.
    plat::RunMessageLoop(nullptr, [&] { return box.result != 0 || !IsWindow(hwnd); });
    // The owner is enabled before the box is destroyed, because Windows does not hand activation
    // back to a disabled owner.
    if (ownerEnabled)
        EnableWindow(owner, TRUE);
    if (IsWindow(hwnd))
        DestroyWindow(hwnd);
    return box.result ? box.result : FirstButton(record.type);
}

}  // namespace

namespace plat {

void SetMessageBoxAnswer(int answer) {
    std::lock_guard<std::mutex> lock(Boxes().mutex);
    Boxes().answer = answer;
}

std::vector<MessageBoxRecord> TakeMessageBoxRecords() {
    std::lock_guard<std::mutex> lock(Boxes().mutex);
    std::vector<MessageBoxRecord> taken;
    // The swap leaves the shared list empty, so each record is handed out once.
    taken.swap(Boxes().records);
    return taken;
}

}  // namespace plat

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    plat::MessageBoxRecord record{owner, text ? text : u"", caption ? caption : u"Error", type};
    int answer;
    {
        // The lock ends with this block, before the modal loop runs. Held any longer, it would
        // block other threads' boxes and deadlock on a second box opened from within that loop.
        std::lock_guard<std::mutex> lock(Boxes().mutex);
        Boxes().records.push_back(record);
        answer = Boxes().answer;
    }
    if (std::string(plat::WindowBackendName()) != "headless") {
        fprintf(stderr, "%s: %s\n", plat::Utf16ToUtf8(record.caption).c_str(),
                plat::Utf16ToUtf8(record.text).c_str());
        return RunBoxWindow(owner, record);
    }
    return answer;
}
