// The skinned dialog: the framework dialog that is at once the root layer of its layer tree
// (CLayerDialog), a skin object the markup layer configures, and the implementer of its own
// interface (transparency, title, background, focus layer). It turns window messages into
// layer-tree events, keeps the focus and capture layers and filters messages before they are
// dispatched.
#pragma once

#include <string>

#include "panel/skin/layer_dialog.h"
#include "panel/skin/skin_object.h"
#include "platform/mfc/dialog.h"
#include "platform/win32/windef.h"

class CDC;
class CLayerWnd;
class CxSkinToolTip;
struct tagMSG;

struct IxSkinDialog {
    // 0 opaque to 100; the layered window's constant alpha is (100 - percent) * 255 / 100.
    virtual void SetTransparency(int percent, bool redraw) = 0;
    virtual int GetTransparency() = 0;
    virtual void SetTitle(const char16_t* text) = 0;
    virtual BOOL PreTranslateMessage(tagMSG* message) = 0;
    virtual void PaintBuffer(CDC* dc, const RECT* clip) = 0;
    // An empty path does nothing; a loaded image gives the root layer its size.
    virtual void SetBackgroundImage(const std::u16string& path) = 0;
    virtual void SetName(const char16_t* name) = 0;
    // The previous focus layer gets OnKillFocus; null clears.
    virtual void SetFocusLayer(CLayerWnd* layer) = 0;
    virtual CLayerWnd* GetFocusLayer() = 0;
    // When set, the dialog hides itself when it is deactivated.
    virtual void SetAutoHidden(int autoHidden) = 0;
    virtual void SetInputBlocked(int blocked) = 0;

protected:
    ~IxSkinDialog() = default;
};

class CxSkinDialog : public CDialog, public CLayerDialog, public CxSkinObject, public IxSkinDialog {
public:
    // Border 0xFFE06918.
    CxSkinDialog();
    // Border 0xFF000000.
    CxSkinDialog(UINT templateId, CWnd* parent);
    ~CxSkinDialog() override;

    using CDialog::Create;
    using CLayerWnd::Create;

    // IxSkinDialog.
    void SetTransparency(int percent, bool redraw) override;
    int GetTransparency() override { return transparency; }
    void SetTitle(const char16_t* text) override;
    // The message filter (also the framework's and the root layer's).
    BOOL PreTranslateMessage(MSG* message) override;
    void PaintBuffer(CDC* dc, const RECT* clip) override;
    void SetBackgroundImage(const std::u16string& path) override;
    void SetName(const char16_t* text) override { name = text ? text : u""; }
    void SetFocusLayer(CLayerWnd* layer) override;
    CLayerWnd* GetFocusLayer() override { return focusLayer; }
    void SetAutoHidden(int value) override { autoHidden = value; }
    void SetInputBlocked(int blocked) override { inputBlocked = blocked; }

    void SetCaptureLayer(CLayerWnd* layer) override { captureLayer = layer; }
    CLayerWnd* GetCaptureLayer() override { return captureLayer; }
    CxSkinToolTip* GetToolTip() override { return toolTip; }
    CxSkinObject* GetOwnerObject() override { return this; }

    // IxSkinObject: composes the background from the markup's size and corner radius.
    int Create() override;
    std::u16string GetTypeName() override { return u"Dialog"; }
    void SetId(int) override {}
    void SetParent(IxSkinObject*) override {}

    BOOL OnInitDialog() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void PostNcDestroy() override;

    // The capture layer leaves, the focus layer (with clearFocus) loses the focus, hover goes.
    void ResetMouseState(int clearFocus);

    // The tree's painting, then the focus mark: once the keyboard has been used in the dialog, the
    // control that holds it is outlined with a dotted line in the skin's accent colour, inside
    // its own rectangle so that the control's own repaint takes the mark away.
    void Draw(CDC* dc, const RECT* clip) override;
    // Enter and Escape, which never close a skinned dialog by themselves. Here Enter goes to the
    // focused control that uses it (a button presses, a combo box opens, a list chooses) and
    // Escape hides a dialog that hides itself when it is left (a popup); the shell's dialogs give
    // them their default and cancel buttons.
    // True when the key was used.
    virtual bool OnDialogKey(UINT key);
    // Tab and Shift+Tab: the keyboard goes to the next or previous tab stop of the tree.
    void MoveFocusByTab(bool previous);
    // Shows the focus mark from now on (a dialog shows it once the keyboard is used in it).
    void ShowKeyboardCues();

    std::u16string name;
    CLayerWnd* focusLayer = nullptr;
    int autoHidden = 0;
    CLayerWnd* captureLayer = nullptr;
    CxSkinToolTip* toolTip = nullptr;
    int dragByBackground = 1;
    int modeless = 0;
    int width = 0;
    int height = 0;
    int cornerRadius = 0;
    int relayToolTips = 1;
    int leftButtonDown = 0;
    int leaveTrackingArmed = 0;
    Gdiplus::ARGB borderColor = 0xFFE06918;
    int keyboardCues = 0;
    // The skin's accent, that of its selections and carets.
    Gdiplus::ARGB focusMarkColor = 0xFF27C2B0;
    // The control that held the keyboard when the dialog was deactivated; it gets it back when
    // the dialog is active again and the control is still there.
    CLayerWnd* focusBeforeDeactivation = nullptr;

private:
    // Returns true when the message was handled with the result in *result.
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void HandleActivation(bool active);
    void DrawFocusMark(CDC* dc);
    // The focus layer when it is in this tree; when it is also a tab stop of it.
    CLayerWnd* FocusLayerInTree();
    CLayerWnd* MarkedFocusLayer();
    void TearDownTree();
};
