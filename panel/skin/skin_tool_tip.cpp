/*
 * Shows a delayed popup tip for the layer under the mouse. Mouse moves reach RelayEvent, which
 * finds a record with ToolAt and hands it to Start; the delay timer then calls Show, and a
 * repeating hide timer polls the cursor until the tip has to go. The steps share currentTool, a
 * raw pointer into the owned records, and suppressed, which Hide sets and Start clears. Sizing and
 * painting both take their text from GetShownText, so they agree on which part of a two-part text
 * is meant. Create has to succeed first: without a window, relayed messages and Start do nothing.
 */
#include "panel/skin/skin_tool_tip.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "panel/skin/layer_wnd.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/tip_window.h"
#include "platform/gdiplus/wingdi.h"
#include "platform/win32user/windows.h"
#include "platform/win32user/winuser.h"

namespace {

constexpr const char16_t* kClassName = u"TolvanSkinToolTip";
constexpr UINT kClassStyle = 0x840;      // CS_SAVEBITS | CS_PARENTDC
constexpr UINT kSetFont = 0x0030;        // WM_SETFONT
constexpr UINT kGetFont = 0x0031;        // WM_GETFONT
constexpr UINT kSettingChange = 0x001A;  // WM_SETTINGCHANGE

// Half-open test: the right and bottom edges lie outside, so a point on the border of two
// adjoining layers belongs to one of them. With left 0 and right 10, x = 9 is inside and x = 10 is
// not.
bool Contains(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Non-client button messages; the window layer names only the left press.
constexpr UINT kNcLButtonDblClk = 0x00A3;
constexpr UINT kNcRButtonDown = 0x00A4;
constexpr UINT kNcRButtonDblClk = 0x00A6;
constexpr UINT kNcMButtonDown = 0x00A7;
constexpr UINT kNcMButtonDblClk = 0x00A9;

// Every key and any press other than a plain left press or a release hides the tip.
bool IsHidingMessage(UINT message) {
    // The range holds key releases and characters as well as presses.
    if (message >= WM_KEYFIRST && message <= WM_KEYLAST)
        return true;
    // WM_LBUTTONDOWN is left out because RelayEvent deals with it earlier: a press on the tip
    // itself must not hide it.
    switch (message) {
        case WM_LBUTTONDBLCLK:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONDBLCLK:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONDBLCLK:
        case WM_NCLBUTTONDOWN:
        case kNcLButtonDblClk:
        case kNcRButtonDown:
        case kNcRButtonDblClk:
        case kNcMButtonDown:
        case kNcMButtonDblClk:
            return true;
        default:
            return false;
    }
}

// ARGB keeps red in bits 16 to 23, COLORREF keeps it in the low byte, so the channels swap ends
// and alpha is dropped: 0xFF102030 becomes 0x00302010.
COLORREF ToColorRef(ARGB color) {
    return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

}  // namespace

CxSkinToolTip::CxSkinToolTip() = default;

CxSkinToolTip::~CxSkinToolTip() {
    Destroy();
}

bool CxSkinToolTip::Create(CLayerWnd* ownerRoot) {
    ownerRoot_ = ownerRoot;
    HWND owner = ownerRoot != nullptr ? ownerRoot->GetHostWindow() : nullptr;
    window =
        skin_tip::CreateTipWindow(kClassName, kClassStyle, skin_tip::TipWindowProc<CxSkinToolTip>,
                                  WS_EX_TOPMOST, WS_POPUP, 10, 10, owner, this);
    if (window == nullptr)
        return false;
    font_ = skin_tip::CreateTipFont();
    return true;
}

// currentTool points into tools, so it is reset along with the records that clear() frees.
void CxSkinToolTip::Destroy() {
    skin_tip::DestroyTipWindow(&window, &font_, {kDelayTimer, kHideTimer});
    currentTool = nullptr;
    tools.clear();
}

int CxSkinToolTip::AddTool(CLayerWnd* layer, const char16_t* text, const RECT* rect, int id) {
    // LPSTR_TEXTCALLBACKW is a marker value, not the address of a string, so it has to be ruled
    // out before a string is built from the pointer. A null text registers an empty one, for which
    // Show displays nothing.
    if (text != LPSTR_TEXTCALLBACKW)
        return AddTool(layer, std::u16string(text != nullptr ? text : u""), rect, id);
    if (AddTool(layer, std::u16string(), rect, id) == 0)
        return 0;
    // The string overload clears the callback flag of a record it finds again, so the flag can be
    // set only after that call.
    for (auto& tool : tools) {
        if (tool->layer == layer && tool->id == id)
            tool->callback = true;
    }
    return 1;
}

// The rectangle argument is ignored; the stored one comes from the layer itself. Updating a known
// layer and id changes the text and the callback flag in place, so the record keeps its address,
// width and colours and currentTool stays valid.
int CxSkinToolTip::AddTool(CLayerWnd* layer, const std::u16string& text, const RECT*, int id) {
    if (layer == nullptr)
        return 0;
    for (auto& tool : tools) {
        if (tool->layer == layer && tool->id == id) {
            tool->text = text;
            tool->callback = false;
            return 1;
        }
    }
    // Records live behind unique_ptr, so growth of the vector moves the pointers and not the
    // records; currentTool relies on that.
    auto tool = std::make_unique<CxSkinToolTipInfo>();
    tool->layer = layer;
    tool->id = id;
    tool->text = text;
    // Width and colours are copied from the tip's settings now; changing those settings later
    // affects only tools added afterwards.
    tool->maxWidth = maxWidth;
    tool->textColor = textColor;
    tool->backColor = backColor;
    layer->GetRectInHost(&tool->rect);
    tools.push_back(std::move(tool));
    return 1;
}

void CxSkinToolTip::RemoveTool(CLayerWnd* layer, int id) {
    for (auto it = tools.begin(); it != tools.end();) {
        if ((*it)->layer == layer && (*it)->id == id) {
            // The erase below frees the record, so the tip is hidden and the raw pointer cleared
            // before it. A timer still running then finds no current tool and stops.
            if (it->get() == currentTool) {
                Hide();
                currentTool = nullptr;
            }
            it = tools.erase(it);
        } else {
            ++it;
        }
    }
}

bool CxSkinToolTip::HasTool(CLayerWnd* layer, int id) const {
    return std::any_of(tools.begin(), tools.end(),
                       [&](const auto& tool) { return tool->layer == layer && tool->id == id; });
}

// Changes only the first record of the layer in registration order, whatever its id. Clearing the
// flag makes GetShownText use this text instead of the owner's last answer.
void CxSkinToolTip::UpdateToolText(const std::u16string& text, CLayerWnd* layer) {
    for (auto& tool : tools) {
        if (tool->layer == layer) {
            tool->text = text;
            tool->callback = false;
            return;
        }
    }
}

// Takes a point in the host window's client coordinates. Only records of the very layer that
// ChildFromPoint returns count; a tool on its parent is not found. Two ids on one layer are tested
// against the same rectangle, so the one registered first wins.
CxSkinToolTipInfo* CxSkinToolTip::ToolAt(POINT clientPoint) {
    if (ownerRoot_ == nullptr)
        return nullptr;
    CLayerWnd* leaf = ownerRoot_->ChildFromPoint(&clientPoint);
    // A disabled control refuses input and says nothing; a text block takes none, and dimmed it
    // shows a state (an effect's badge while the effect is off) that its tip explains.
    if (leaf == nullptr || (!leaf->IsEnabled(1) && dynamic_cast<CxSkinStatic2*>(leaf) == nullptr))
        return nullptr;
    for (auto& tool : tools) {
        if (tool->layer != leaf)
            continue;
        // The layer's place now, not at registration: scrolled panels move their children.
        RECT inHost = {};
        leaf->GetRectInHost(&inHost);
        if (Contains(inHost, clientPoint))
            return tool.get();
    }
    return nullptr;
}

// Cursor and window rectangle are both in screen coordinates, so nothing is converted. A hidden
// tip gives false, so its last position cannot hold back another tool.
bool CxSkinToolTip::CursorOverTip() const {
    if (window == nullptr || !IsWindowVisible(window))
        return false;
    POINT cursor;
    RECT r;
    return GetCursorPos(&cursor) && GetWindowRect(window, &r) && Contains(r, cursor);
}

// Asks for the live cursor position instead of using a message's point, since the timers call it
// when no mouse message is at hand. The point is converted to host client coordinates to match
// GetRectInHost.
bool CxSkinToolTip::CursorOverLayer(CLayerWnd* layer) const {
    if (layer == nullptr || ownerRoot_ == nullptr)
        return false;
    POINT cursor;
    if (!GetCursorPos(&cursor))
        return false;
    HWND owner = ownerRoot_->GetHostWindow();
    if (owner == nullptr || !ScreenToClient(owner, &cursor))
        return false;
    RECT inHost = {};
    layer->GetRectInHost(&inHost);
    return Contains(inHost, cursor);
}

// Leaves the window and timers alone: the next hide tick sees no current tool, hides the tip and
// stops itself.
void CxSkinToolTip::DropCurrent() {
    currentTool = nullptr;
}

void CxSkinToolTip::RelayEvent(const tagMSG* message) {
    if (message == nullptr || window == nullptr)
        return;
    if (message->message == WM_MOUSEMOVE) {
        // The message carries its point in screen coordinates, while ToolAt expects client ones.
        POINT point = message->pt;
        HWND owner = ownerRoot_ != nullptr ? ownerRoot_->GetHostWindow() : nullptr;
        if (owner == nullptr || !ScreenToClient(owner, &point))
            return;
        CxSkinToolTipInfo* tool = ToolAt(point);
        if (tool != nullptr) {
            // Moves within the current tool do not restart the delay. Since Hide keeps
            // currentTool, a tip that was clicked away or timed out stays away until the mouse
            // leaves the tool or enters another. While the cursor is on the tip, a layer covered
            // by it cannot take over.
            if (currentTool == nullptr || (tool != currentTool && !CursorOverTip()))
                Start(tool);
        } else if (!(twoPart && !suppressed)) {
            // Reached for a one-part or already hidden tip. A live two-part tip keeps its tool
            // when the mouse leaves the layer, so it can still be reached and clicked; OnHideTimer
            // ends it if the cursor is on neither.
            DropCurrent();
        }
        return;
    }
    if (message->message == WM_LBUTTONDOWN) {
        if (!CursorOverTip())
            Hide();
        return;
    }
    if (IsHidingMessage(message->message))
        Hide();
}

// Returns the text size plus margins, with the origin at 0,0. A width argument of 0 means as wide
// as the widest line; otherwise it is the starting width for the layout. Without a DC the result
// is an empty rectangle.
RECT CxSkinToolTip::CalcTextRect(const std::u16string& text, int maxWidthArg) {
    RECT r = {0, 0, 0, 0};
    HDC dc = GetDC(window);
    if (dc == nullptr)
        return r;
    HGDIOBJ previous = SelectObject(dc, font_);
    int width = maxWidthArg;
    if (width == 0) {
        size_t start = 0;
        // The test includes equality so that empty text and the empty line after a final newline
        // are measured too. For "ab\ncd" start goes 0, 3, 6 and the loop ends, as 6 exceeds the
        // size 5.
        while (start <= text.size()) {
            size_t end = text.find(u'\n', start);
            if (end == std::u16string::npos)
                end = text.size();
            // Two blanks are added to each line as spare width.
            std::u16string line = text.substr(start, end - start) + u"  ";
            SIZE size = {};
            GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size);
            width = std::max<int>(width, size.cx);
            start = end + 1;
        }
    }
    r.right = width;
    std::u16string copy = text;
    // DT_CALCRECT makes DrawTextW write the needed size into r instead of drawing, so the width
    // must be in r before the call. With the default margins a 100 by 16 text ends as 105 by 21.
    DrawTextW(dc, copy.c_str(), static_cast<int>(copy.size()), &r, drawTextFormat | DT_CALCRECT);
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
    r.right += marginLeft + marginRight;
    r.bottom += marginTop + marginBottom;
    return r;
}

void CxSkinToolTip::PositionRect(RECT* r, POINT point) {
    if (r == nullptr)
        return;
    int w = r->right - r->left;
    int h = r->bottom - r->top;
    *r = RECT{point.x, point.y, point.x + w, point.y + h};
    int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    // On a screen 1920 wide, a tip 100 wide at x = 1900 would end at 2000, so it moves left by 80
    // to 1820. The left edge is checked afterwards and wins when the tip is wider than the screen.
    if (r->right > screenWidth) {
        int shift = r->right - screenWidth;
        r->left -= shift;
        r->right -= shift;
    }
    if (r->left < 0) {
        int shift = -r->left;
        r->left += shift;
        r->right += shift;
    }
    if (r->bottom > screenHeight) {
        // The extra 25 pixels lift the tip clear of the bottom edge: on a screen 1080 high, a
        // bottom of 1090 moves up by 35 to 1055.
        int shift = r->bottom - screenHeight + 25;
        r->top -= shift;
        r->bottom -= shift;
    }
}

// Also sets twoPart as a side effect, which OnClick, Paint and RelayEvent read. "Volume\rDetails"
// gives "Volume" with two blanks after it, or "Details" with two blanks before it when expanded;
// Paint draws the triangle in those blanks. A callback tool uses the answer stored by Show, so
// repainting does not ask the owner again.
std::u16string CxSkinToolTip::GetShownText() {
    if (currentTool == nullptr)
        return {};
    const std::u16string& text = currentTool->callback ? askedText_ : currentTool->text;
    size_t cr = text.find(u'\r');
    twoPart = cr != std::u16string::npos ? 1 : 0;
    if (!twoPart)
        return text;
    return expanded ? u"  " + text.substr(cr + 1) : text.substr(0, cr) + u"  ";
}

bool CxSkinToolTip::IsShowing() const {
    return window != nullptr && IsWindowVisible(window);
}

void CxSkinToolTip::SetTipFont(const void* logFont) {
    LOGFONTW system = skin_tip::TipStatusLogFont();
    LOGFONTW wanted = logFont != nullptr ? *static_cast<const LOGFONTW*>(logFont) : system;
    // The new font is created before the old one is deleted, so a failure leaves the tip with the
    // font it had.
    HFONT created = CreateFontIndirectW(&wanted);
    if (created == nullptr)
        return;
    if (font_ != nullptr)
        DeleteObject(font_);
    font_ = created;
    followSystemFont = skin_tip::SameTipFont(wanted, system) ? 1 : 0;
    if (window != nullptr)
        InvalidateRect(window, nullptr, TRUE);
}

std::u16string CxSkinToolTip::AskOwnerForText(const CxSkinToolTipInfo& tool) {
    HWND owner = ownerRoot_ != nullptr ? ownerRoot_->GetHostWindow() : nullptr;
    if (owner == nullptr)
        return {};
    NMTTDISPINFOW info = {};
    info.hdr.hwndFrom = window;
    info.hdr.idFrom = UINT_PTR(tool.id);
    info.hdr.code = TTN_GETDISPINFOW;
    // The text pointer starts at the structure's own buffer, so the owner may either fill that
    // buffer or point to a string of its own. SendMessageW returns only after the owner has
    // answered, which lets the structure live on the stack.
    info.lpszText = info.szText;
    SendMessageW(owner, WM_NOTIFY, WPARAM(tool.id), reinterpret_cast<LPARAM>(&info));
    if (info.lpszText == info.szText) {
        // The owner's own buffer: up to its terminator, and never past its end.
        size_t n = 0;
        while (n < std::size(info.szText) && info.szText[n] != 0)
            ++n;
        return std::u16string(info.szText, n);
    }
    // A string resource (an id below 0x10000 with an instance) has nothing to load here: the
    // panel keeps its texts in its language files, not in resources.
    if (info.lpszText == nullptr || info.lpszText == LPSTR_TEXTCALLBACKW ||
        reinterpret_cast<uintptr_t>(info.lpszText) < 0x10000)
        return {};
    return std::u16string(info.lpszText);
}

void CxSkinToolTip::Show(POINT point, int expand) {
    if (!enabled || currentTool == nullptr || window == nullptr)
        return;
    // The part and the owner's answer must be in place before GetShownText, which reads both.
    expanded = expand;
    if (currentTool->callback)
        askedText_ = AskOwnerForText(*currentTool);
    std::u16string text = GetShownText();
    if (text.empty())
        return;
    RECT r = CalcTextRect(text, currentTool->maxWidth);
    PositionRect(&r, point);
    // Calls ShowWindow and not Hide(), which would set suppressed and make the next timer tick end
    // the tip.
    ShowWindow(window, SW_HIDE);
    // SWP_NOACTIVATE leaves activation where it is, and SWP_NOZORDER makes the null insert-after
    // window ignored, so the popup keeps its place in the z-order.
    SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOCOPYBITS | SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOZORDER);
    // Kept in screen coordinates so that OnClick can open the other part at the same corner.
    shownRect = r;
    InvalidateRect(window, nullptr, TRUE);
}

// Keeps currentTool on purpose of the check in RelayEvent: the same tool does not start again
// under a resting mouse.
void CxSkinToolTip::Hide() {
    if (window != nullptr)
        ShowWindow(window, SW_HIDE);
    suppressed = 1;
}

void CxSkinToolTip::Start(CxSkinToolTipInfo* tool) {
    if (window == nullptr)
        return;
    KillTimer(window, kDelayTimer);
    KillTimer(window, kHideTimer);
    Hide();
    // Must follow Hide, which has just set the flag; otherwise the delay timer would hide instead
    // of show.
    suppressed = 0;
    currentTool = tool;
    SetTimer(window, kDelayTimer, static_cast<UINT>(initialDelay), nullptr);
}

void CxSkinToolTip::OnDelayTimer() {
    // Window timers repeat, so this makes the delay fire once.
    KillTimer(window, kDelayTimer);
    if (suppressed || currentTool == nullptr) {
        Hide();
        return;
    }
    // The cursor may have left the layer with no further move relayed. Dropping the tool lets the
    // next move over it begin a new delay.
    if (!CursorOverLayer(currentTool->layer)) {
        DropCurrent();
        return;
    }
    POINT cursor = {};
    GetCursorPos(&cursor);
    Show(POINT{cursor.x + cursorOffsetX, cursor.y + cursorOffsetY}, 0);
    elapsed = 0;
    SetTimer(window, kHideTimer, static_cast<UINT>(step), nullptr);
}

void CxSkinToolTip::OnHideTimer() {
    if (suppressed || currentTool == nullptr) {
        KillTimer(window, kHideTimer);
        Hide();
        return;
    }
    // With the defaults, nine ticks of 500 reach 4500 and the tip stays; the tenth gives 5000,
    // which is no longer below autoPopTime. A cursor resting on the tip has no such limit, but
    // another tool found under the cursor ends it at once.
    elapsed += step;
    CxSkinToolTipInfo* under = nullptr;
    POINT cursor = {};
    HWND owner = ownerRoot_ != nullptr ? ownerRoot_->GetHostWindow() : nullptr;
    if (GetCursorPos(&cursor) && owner != nullptr && ScreenToClient(owner, &cursor))
        under = ToolAt(cursor);
    bool stays =
        (under == nullptr || under == currentTool) &&
        ((CursorOverLayer(currentTool->layer) && elapsed < autoPopTime) || CursorOverTip());
    if (!stays) {
        KillTimer(window, kHideTimer);
        Hide();
    }
}

void CxSkinToolTip::OnClick() {
    if (currentTool == nullptr || suppressed)
        return;
    // Called only to refresh twoPart for the current text.
    GetShownText();
    if (twoPart)
        Show(POINT{shownRect.left, shownRect.top}, expanded ? 0 : 1);
    if (focusReturnWindow != nullptr)
        SetFocus(focusReturnWindow);
}

void CxSkinToolTip::Paint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (dc == nullptr)
        return;
    std::u16string text = GetShownText();
    if (currentTool != nullptr && !text.empty()) {
        RECT client;
        GetClientRect(window, &client);
        // 0xFF000000, the default in each record, selects the system's tip colour; other values
        // are converted. The text colour follows the same rule.
        COLORREF back = currentTool->backColor == 0xFF000000 ? GetSysColor(COLOR_INFOBK)
                                                             : ToColorRef(currentTool->backColor);
        COLORREF fore = currentTool->textColor == 0xFF000000 ? GetSysColor(COLOR_INFOTEXT)
                                                             : ToColorRef(currentTool->textColor);
        HBRUSH backBrush = CreateSolidBrush(back);
        FillRect(dc, &client, backBrush);
        DeleteObject(backBrush);
        HBRUSH frame = CreateSolidBrush(RGB(0, 0, 0));
        FrameRect(dc, &client, frame);
        HGDIOBJ previous = SelectObject(dc, font_);
        SetTextColor(dc, fore);
        SetBkMode(dc, TRANSPARENT);
        // Takes off the same margins that CalcTextRect added, so the text gets the area it was
        // measured for.
        RECT textRect = {client.left + marginLeft, client.top + marginTop,
                         client.right - marginRight, client.bottom - marginBottom};
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &textRect, drawTextFormat);
        if (twoPart) {
            // A small triangle in the two blanks at the end where the hidden part lies.
            TEXTMETRICW metrics = {};
            GetTextMetricsW(dc, &metrics);
            int size = std::max<int>(3, metrics.tmAveCharWidth);
            int x = expanded ? textRect.left + 1 : textRect.right - size - 1;
            int y = textRect.top +
                    (metrics.tmHeight - metrics.tmDescent - metrics.tmExternalLeading) / 2;
            // Points right when collapsed; the expanded case below mirrors it to point left. With
            // x = 10, y = 5 and size 6 the corners are (10,5), (16,8), (10,11), mirrored (16,5),
            // (10,8), (16,11).
            POINT triangle[3] = {{x, y}, {x + size, y + size / 2}, {x, y + size}};
            if (expanded)
                triangle[1] = POINT{x, y + size / 2}, triangle[0] = POINT{x + size, y},
                triangle[2] = POINT{x + size, y + size};
            HGDIOBJ oldBrush = SelectObject(dc, frame);
            Polygon(dc, triangle, 3);
            SelectObject(dc, oldBrush);
        }
        // The tip font is taken out of the DC before EndPaint gives the DC back.
        SelectObject(dc, previous);
        DeleteObject(frame);
    }
    EndPaint(window, &paint);
}

LRESULT CxSkinToolTip::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TIMER:
            if (wParam == kDelayTimer)
                OnDelayTimer();
            if (wParam == kHideTimer)
                OnHideTimer();
            return 0;
        case WM_LBUTTONDOWN:
            OnClick();
            return 0;
        case WM_SETFOCUS:
            // wParam is the window that lost the focus; OnClick hands the focus back to it.
            focusReturnWindow = reinterpret_cast<HWND>(wParam);
            return 0;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;
        case kSetFont: {
            LOGFONTW given = {};
            HFONT handle = reinterpret_cast<HFONT>(wParam);
            // Only the font's description is read and a new font made from it, so the sender keeps
            // its handle. A null or unreadable handle selects the system status font.
            if (handle != nullptr && GetObjectW(handle, sizeof(given), &given) == sizeof(given)) {
                SetTipFont(&given);
            } else {
                SetTipFont(nullptr);
            }
            return 0;
        }
        case kGetFont:
            return reinterpret_cast<LRESULT>(font_);
        case kSettingChange:
            if (followSystemFont)
                SetTipFont(nullptr);
            return 0;
        case WM_PAINT:
            Paint();
            return 0;
        case WM_DESTROY:
            KillTimer(window, kDelayTimer);
            KillTimer(window, kHideTimer);
            return 0;
        default:
            return DefWindowProcW(window, message, wParam, lParam);
    }
}
