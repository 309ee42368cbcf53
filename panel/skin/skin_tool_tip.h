// The tool tip of a skinned dialog: a small top-most popup of its own drawing that shows the
// tool-tip text of the windowless control under the mouse after a delay and hides it after a
// while, when the mouse leaves the control, or on a click or key press. A text with a carriage
// return is a two-part tip: one part shows with a small triangle, a click on the tip toggles.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"
#include "platform/win32user/commctrl.h"

class CLayerWnd;
struct tagMSG;

// One registered tool.
struct CxSkinToolTipInfo {
    CLayerWnd* layer = nullptr;  // not owned
    int id = 0;
    RECT rect = {};  // the layer in host coordinates at registration
    // The owner window gives the text when the tip shows (TTN_GETDISPINFOW); `text` is unused.
    bool callback = false;
    std::u16string text;
    int maxWidth = 0;
    ARGB textColor = 0xFF000000;
    ARGB backColor = 0xFF000000;
};

class CxSkinToolTip {
public:
    static constexpr UINT_PTR kDelayTimer = 1;
    static constexpr UINT_PTR kHideTimer = 2;

    CxSkinToolTip();
    virtual ~CxSkinToolTip();
    CxSkinToolTip(const CxSkinToolTip&) = delete;
    CxSkinToolTip& operator=(const CxSkinToolTip&) = delete;

    // Creates the popup owned by the window of `ownerRoot`'s host; the root layer's tree holds
    // the tools. False when the window cannot be created.
    bool Create(CLayerWnd* ownerRoot);
    void Destroy();
    HWND GetSafeHwnd() const { return window; }

    // 0 for a null layer. A layer and id already registered get the new text instead of a
    // second record, so that removal leaves nothing behind that points at a freed layer.
    int AddTool(CLayerWnd* layer, const std::u16string& text, const RECT* rect, int id);
    // The same for a text pointer, which may be LPSTR_TEXTCALLBACKW: the tool then asks the
    // owner window for its text each time it is shown.
    int AddTool(CLayerWnd* layer, const char16_t* text, const RECT* rect, int id);
    // Removes every record of the layer and id; hides first when one of them is showing.
    void RemoveTool(CLayerWnd* layer, int id);
    bool HasTool(CLayerWnd* layer, int id) const;
    void UpdateToolText(const std::u16string& text, CLayerWnd* layer);
    size_t GetToolCount() const { return tools.size(); }

    // Every message of the dialog while no layer holds the capture.
    void RelayEvent(const tagMSG* message);

    // With the tip font on a window DC: the text's rectangle plus the margins.
    virtual RECT CalcTextRect(const std::u16string& text, int maxWidth);
    // Moves the rectangle to the point and keeps it on the screen.
    virtual void PositionRect(RECT* rect, POINT point);

    // Takes a copy of the font (null: the system status font); the tip follows later system
    // font changes exactly when the new font is the system status font.
    void SetTipFont(const void* logFont);
    HFONT GetTipFont() const { return font_; }

    void Show(POINT point, int expand);
    void Hide();
    void Start(CxSkinToolTipInfo* tool);

    // The text the tip shows for the current tool: a two-part text shows one part.
    std::u16string GetShownText();
    CxSkinToolTipInfo* GetCurrentTool() const { return currentTool; }
    bool IsShowing() const;
    RECT GetShownRect() const { return shownRect; }

    // The window procedure's work, reachable for the dialog's tests.
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    int marginLeft = 2;
    int marginTop = 2;
    int marginRight = 3;
    int marginBottom = 3;
    int maxWidth = 0;
    int cursorOffsetX = 0;
    int cursorOffsetY = 20;
    UINT drawTextFormat = 0xA50;
    int step = 500;
    int autoPopTime = 5000;
    int elapsed = 0;
    int initialDelay = 500;
    int enabled = 1;
    int suppressed = 0;
    int twoPart = 0;
    int expanded = 0;
    ARGB backColor = 0xFF000000;
    ARGB textColor = 0xFF000000;
    HWND focusReturnWindow = nullptr;
    int followSystemFont = 1;

private:
    void OnDelayTimer();
    void OnHideTimer();
    void OnClick();
    CxSkinToolTipInfo* ToolAt(POINT clientPoint);
    bool CursorOverTip() const;
    bool CursorOverLayer(CLayerWnd* layer) const;
    void DropCurrent();
    // What the owner window answers for a callback tool; empty when it gives nothing.
    std::u16string AskOwnerForText(const CxSkinToolTipInfo& tool);
    void Paint();

    CLayerWnd* ownerRoot_ = nullptr;
    HWND window = nullptr;
    HFONT font_ = nullptr;
    CxSkinToolTipInfo* currentTool = nullptr;
    // The current callback tool's text as its owner gave it when the tip was shown.
    std::u16string askedText_;
    RECT shownRect = {};
    std::vector<std::unique_ptr<CxSkinToolTipInfo>> tools;
};
