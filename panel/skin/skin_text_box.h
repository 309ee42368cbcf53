// The single-line text editor: a windowless control with its own UTF-16 buffer, caret, selection
// and horizontal scroll. It takes the keyboard from its host dialog while it holds the focus,
// copies and pastes through the clipboard, runs the context-menu commands a page gives it by
// name, shows a hint text while empty and unfocused, and can be limited to numbers, to digits,
// to a maximum length, or made read-only. The caret blinks by a multimedia timer whose ticks
// reach the box on the user-interface thread (CControlTimer); with a page handler bound the tick
// goes on to the handler, which asks the host for the redraw, else the box redraws itself.
//
// Input methods: the window layer has no input-method context, so there is no composition window
// to place; what the display server's keyboard handling commits arrives as typed characters and
// passes the typing rules one character at a time.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/control_timer.h"
#include "panel/skin/crit_sec_lock.h"
#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_ctrl.h"

namespace Gdiplus {
class Bitmap;
class Font;
class StringFormat;
}  // namespace Gdiplus

struct IxSkinTextBox : virtual IxSkinCtrl {
    // Refused when the text breaks the box's mode or maximum length; raises no event. Beside the
    // common control's SetText(text), which it does not hide.
    using IxSkinCtrl::SetText;
    virtual void SetText(const std::u16string& text, bool redraw) = 0;
    // Empty while the hint text shows.
    virtual std::u16string GetText() = 0;
    // False (no exception) when the path is empty or does not load.
    virtual bool SetBackgroundImage(const std::u16string& path) = 0;
    virtual bool SetDisableBackgroundImage(const std::u16string& path) = 0;
    virtual void SetReadOnly(int readOnly) = 0;
    // Only digits, "-" and ".".
    virtual void SetNumberOnly(int numberOnly) = 0;
    // Only digits.
    virtual void SetNatural(int natural) = 0;
    virtual void SetPassword(int password) = 0;
    virtual void SetMaxLength(int length) = 0;
    virtual void SetInputHintText(const std::u16string& text) = 0;
    virtual void SetSelectedBackColor(ARGB color) = 0;
    virtual void SetCaretColor(ARGB color) = 0;
    // "TextBox_Cut", "TextBox_Copy", "TextBox_Paste", "TextBox_Delete", "TextBox_SelectAll".
    virtual bool DoContextCommand(const std::u16string& command) = 0;
    virtual bool HasSelection() = 0;
    virtual bool CanPaste() = 0;
    virtual bool CanCopy() = 0;
    // Offset from the box's top-left corner where the context menu was asked for.
    virtual POINT GetContextMenuPoint() = 0;
    // While set, the text is emptied when the box takes the focus.
    virtual void SetClearText(int clear) = 0;
    virtual void SetMargin(int left, int top, int right, int bottom) = 0;

protected:
    ~IxSkinTextBox() = default;
};

class CxSkinTextBox : public CxSkinCtrl, public virtual IxSkinTextBox {
public:
    // The text never reaches this many characters.
    static constexpr int kCapacityLimit = 65535;

    CxSkinTextBox();
    ~CxSkinTextBox() override;

    // IxSkinObject: creates the layer, lays the text out, makes the font and binds the listener.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinTextBox.
    void SetText(const std::u16string& text, bool redraw) override;
    std::u16string GetText() override;
    bool SetBackgroundImage(const std::u16string& path) override;
    bool SetDisableBackgroundImage(const std::u16string& path) override;
    void SetReadOnly(int value) override;
    void SetNumberOnly(int value) override;
    void SetNatural(int value) override;
    void SetPassword(int value) override;
    void SetMaxLength(int length) override { maxLength = length; }
    void SetInputHintText(const std::u16string& value) override { hintText = value; }
    // The hint the empty box shows.
    const std::u16string& GetInputHintText() const { return hintText; }
    void SetSelectedBackColor(ARGB color) override { selectionColor = color; }
    void SetCaretColor(ARGB color) override { caretColor = color; }
    bool DoContextCommand(const std::u16string& command) override;
    bool HasSelection() override { return caret != anchor; }
    bool CanPaste() override;
    bool CanCopy() override;
    POINT GetContextMenuPoint() override { return menuPoint; }
    // A language switch: a hint shown from a language key takes the key's text in the new
    // language; what the user typed stays.
    void Localize(int toDisplay) override;

    // The language key the hint was shown from; empty for a hint written as it is shown.
    std::u16string hintLanguageKey;
    void SetClearText(int value) override { clearText = value; }
    void SetMargin(int left, int top, int right, int bottom) override;
    using CxSkinCtrl::SetText;

    // Layer operations.
    void Draw(CDC* dc, const RECT* clip) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnRButtonDown(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    void OnLButtonDblClk(UINT flags, POINT point) override;
    void OnRButtonUp(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    BOOL PreTranslateMessage(tagMSG* message) override;
    void OnKillFocus() override;
    void SetFocus() override;
    // Gives the keyboard back to a box that had it before something else took it for a while (a
    // menu, a message box over its dialog): what it holds stays, even in a box that empties
    // itself when it is entered.
    void ReturnFocus() { TakeFocus(true); }
    void KillFocus() override;
    LRESULT OnControlMessage(UINT message, LPARAM lParam, int reserved) override;

    // Keyboard and mouse work of the box; true when the message was taken.
    bool HandleKeyDown(const tagMSG* message);
    bool HandleCharMessage(const tagMSG* message);
    void HandleMouse(UINT message, POINT point);
    void LayoutTextRect();
    // Visible and enabled with every ancestor.
    bool AcceptsInput();
    void ResetCaretBlink();

    // The x of the boundary before character i in the unscrolled layout, in control pixels.
    float CharX(int index);
    // The character boundary nearest before x; trailing when x lies past the character's middle.
    int CharFromX(float x, bool* trailing);

    int GetCaret() const { return caret; }
    int GetAnchor() const { return anchor; }
    int GetFirstVisible() const { return firstVisible; }
    bool IsFocused() const { return focused != 0; }
    bool IsHintShown() const { return hintShown != 0; }
    bool IsCaretVisible() const { return caretVisible != 0; }
    bool IsCaretTimerRunning() const { return caretTimer.IsRunning(); }
    int GetMaxLength() const { return maxLength; }
    RECT GetTextRect() const { return textRect; }
    // The buffer as it stands, the hint included while it shows.
    const std::u16string& Buffer() const { return buffer; }
    IxSkinTextBoxListener* GetListener() const { return listener; }
    // A box inside another control reports to that control.
    void SetListener(IxSkinTextBoxListener* value) { listener = value; }

    // On by default: the filter stops clipboard text with control characters, apostrophes or
    // backslashes (paths and markup names are built from some boxes' text).
    int pasteFilter = 1;

private:
    // What the box shows: the buffer, or bullets in its place for a password.
    std::u16string DisplayText() const;
    // Prefix widths of the display text, measured once per change of text or font.
    const std::vector<float>& PrefixWidths();
    // Left edge of the whole text where it is drawn unscrolled, and whether it overflows.
    float LayoutLeft(bool* overflow);
    bool EnsureFont();
    void MoveCaret(int index);
    bool InsertChar(int index, char16_t ch);
    bool InsertText(int index, const std::u16string& value);
    bool DeleteChar(int index);
    void DeleteSelection();
    void CopySelection();
    bool Paste();
    void ClearContent();
    void SelectAll();
    // Whether every character is one the box's mode takes.
    bool PassesMode(const std::u16string& value) const;
    void RaiseEnter();
    void RaiseContextMenu(POINT point);
    void TakeFocus(bool afterMenu);
    void StartCaretTimer();
    void StopCaretTimer();

    std::u16string hintText;
    int hintShown = 0;
    IxSkinTextBoxListener* listener = nullptr;
    Gdiplus::Font* font = nullptr;
    Gdiplus::StringFormat* format = nullptr;
    Gdiplus::Bitmap* backgroundImage = nullptr;  // the image cache's
    Gdiplus::Bitmap* disabledBackgroundImage = nullptr;
    int readOnly = 0;
    int password = 0;
    int numberOnly = 0;
    int natural = 0;
    int maxLength = 100;
    int margins[4] = {2, 2, 2, 2};
    int border = 1;
    RECT textRect = {};
    double blinkInterval = 0;
    double lastToggle = 0;
    int caretVisible = 1;
    int caret = 0;
    int anchor = 0;
    int firstVisible = 0;
    ARGB selectionColor = 0xFF7897FF;
    ARGB caretColor = 0xFF000000;
    bool dragging = false;
    bool noCaret = false;
    bool menuPending = false;
    bool focused = false;
    std::u16string buffer;
    CControlTimer caretTimer;
    POINT menuPoint = {0, 0};
    UINT blinkTime = 0;
    CCritSecLock drawLock;
    int clearText = 0;
    // The measured prefixes and what they were measured for.
    std::vector<float> prefixWidths;
    std::u16string measuredText;
    bool measured = false;
};
