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

private:
    // Returns true when the message was handled with the result in *result.
    bool HandleMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    void TearDownTree();
};
