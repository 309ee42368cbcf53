// The single-line text editor.
#pragma once

#include <string>

#include "panel/skin/skin_ctrl.h"

struct IxSkinTextBox : virtual IxSkinCtrl {
    // Refused when the text breaks the box's mode or maximum length; raises no event.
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
    CxSkinTextBox();
    ~CxSkinTextBox() override;
};
