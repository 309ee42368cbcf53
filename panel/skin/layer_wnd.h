// A windowless layer: every piece of the panel's user interface is one, in a tree under the
// root layer of the dialog or popup that owns the only real window. The tree paints, hit-tests,
// routes input and tracks hover, focus and capture in place of the window manager.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/windef.h"

class CDC;
class CWnd;
class CxSkinObject;
class CxSkinToolTip;
struct tagMSG;

// Private messages a control posts to its host window with itself in wParam (PostToHost). The
// host hands every message of the control range back to that control's OnControlMessage; the
// markup dialogs answer the two redraw requests by redrawing the control.
constexpr UINT kControlMessageFirst = 2025;
constexpr UINT kControlMessageLast = 3023;
constexpr UINT kSliderRepeatMessage = 2025;     // a slider's auto-repeat tick
constexpr UINT kScrollbarRepeatMessage = 2026;  // a scroll bar's auto-repeat tick
constexpr UINT kRepeatButtonMessage = 2027;     // a repeat button's timer tick
constexpr UINT kCaretTickMessage = 2028;        // a text box's caret timer tick
constexpr UINT kRedrawControlMessage = 1126;    // a page asks for a control's repaint
constexpr UINT kCaretRedrawMessage = 1133;      // a text box's caret tick, through its page

inline bool IsControlMessage(UINT message) {
    return message >= kControlMessageFirst && message <= kControlMessageLast;
}

class CLayerWnd {
public:
    CLayerWnd();
    // Frees only the list storage and the name; hosts call DestroyChildren first.
    virtual ~CLayerWnd();
    CLayerWnd(const CLayerWnd&) = delete;
    CLayerWnd& operator=(const CLayerWnd&) = delete;

    // Asks the root to paint this layer at once into its back buffer and push the window.
    virtual void NotifyHost();
    // Stores rect and id, links to the parent and appends to its children; returns 1.
    virtual int Create(const RECT* rect, CLayerWnd* parent, int id);
    virtual void DestroyChildren();
    virtual void Draw(CDC* dc, const RECT* clip);
    virtual void SetRect(const RECT* rect, bool redraw);
    // {0, 0, width, height}.
    virtual void GetClientRect(RECT* out);
    // The rectangle in the parent's coordinates.
    virtual void GetRect(RECT* out);
    virtual void GetWindowRect(RECT* out);
    virtual void OnLButtonDown(UINT flags, POINT point);
    virtual void OnRButtonDown(UINT flags, POINT point);
    virtual void OnMouseMove(UINT flags, POINT point);
    virtual void OnLButtonUp(UINT flags, POINT point);
    virtual void OnLButtonDblClk(UINT flags, POINT point);
    virtual void OnRButtonUp(UINT flags, POINT point);
    virtual void ClearHover();
    virtual int OnMouseLeave();
    // 1 when the wheel was taken.
    virtual int OnMouseWheel(UINT flags, short delta, POINT point);
    virtual void OnKeyDown(UINT key, UINT repeat, UINT flags);
    virtual BOOL PreTranslateMessage(tagMSG* message);
    virtual void OnKillFocus();
    virtual BOOL HitTest(POINT point, int mode);
    virtual void InvalidateRect(const RECT* rect, int full, int markAll);
    virtual void SetFocus();
    virtual void KillFocus();
    virtual void ReleaseCapture();
    virtual void Paint(CDC* dc);
    // The deepest leaf under the point, or null.
    virtual CLayerWnd* ChildFromPoint(const POINT* point);
    virtual int IsContainer();
    // Host operations: they do something only on a root layer.
    virtual void SetFocusLayer(CLayerWnd* layer);
    virtual CLayerWnd* GetFocusLayer();
    virtual void SetCaptureLayer(CLayerWnd* layer);
    virtual CLayerWnd* GetCaptureLayer();
    virtual int TakeRedrawRequest();
    virtual LRESULT OnControlMessage(UINT message, LPARAM lParam, int reserved);
    virtual void SaveRect();

    // Further host operations, answered by the root's host (the dialog) and inert elsewhere:
    // the layer under the mouse that the host tracks alone, the host window's handle and
    // screen position, the origin of the DCs the tree paints into (absolute, not added to
    // the previous one; a root without its own answer uses the DC's viewport origin) and a DC
    // of the host window for measuring text.
    virtual CLayerWnd* GetHoverLayer();
    virtual void SetHoverLayer(CLayerWnd* layer);
    virtual HWND GetHostWindow();
    virtual POINT GetHostScreenOrigin();
    virtual POINT GetPaintOrigin(CDC* dc);
    virtual void SetPaintOrigin(CDC* dc, POINT origin);
    virtual CDC* OpenHostDC();
    virtual void CloseHostDC(CDC* dc);
    // The host dialog's tool tip; null without one.
    virtual CxSkinToolTip* GetToolTip();
    // The skin object this layer belongs to: a control itself, a dialog's root its dialog.
    virtual CxSkinObject* GetOwnerObject();

    // Nothing when unchanged; with redraw, Invalidate(0).
    void SetVisible(int visible, int redraw);
    // Visible exactly when the command is SW_SHOW (5).
    void ShowWindow(int command);
    // Nothing for a hidden layer; otherwise marks the subtree dirty and invalidates the layer.
    void Invalidate(int full);
    // With withAncestors, true only when every ancestor up to the root is enabled too.
    BOOL IsEnabled(int withAncestors);
    BOOL IsHovered();
    void SetHover(int hovered);
    void MarkDirty(int value);
    // The nearest layer up the parent chain bound to a host window, or null.
    CLayerWnd* GetRootLayer();
    CWnd* GetHost();
    void GetRectInHost(RECT* out);
    // A point in host client coordinates moved into this layer's own, and whether it lies on
    // the layer.
    POINT HostToLayer(POINT hostPoint);
    bool ContainsHostPoint(POINT hostPoint);
    void ClientToScreen(POINT* point);
    void ClientToScreen(RECT* rect);
    // Posts to the host window; 0 without a host.
    BOOL PostToHost(UINT message, WPARAM wParam, LPARAM lParam);
    void SetCapture();
    // The root's host DC and its release; null without a host.
    CDC* GetHostDC();
    void ReleaseHostDC(CDC* dc);
    // index < 0 appends.
    void AddChild(CLayerWnd* child, int index);
    // The child's former index, -1 for an empty list; the child is not destroyed.
    int RemoveChild(CLayerWnd* child);
    // Null for an index out of range.
    CLayerWnd* GetChild(int index);
    CLayerWnd* GetFirstChild();
    CLayerWnd* GetNextSibling();
    void BringChildToTop(CLayerWnd* child);
    // Only containers are searched.
    bool IsDescendant(CLayerWnd* layer);
    // The layer a posted message names in wParam (the redraw requests and the control range)
    // when it is still in this tree, controls' inner layers included; null for a layer that is
    // gone, so the host never calls into a destroyed control.
    CLayerWnd* FindPostedLayer(WPARAM wParam);
    bool HasChildAt(POINT point, int depth);
    void ClearHoverTree(int flag);
    void CollectRedrawRequests(std::vector<CLayerWnd*>& layers);
    int GetChildCount() const { return static_cast<int>(children.size()); }

    int id = 0;
    std::u16string name;
    int hovered = 0;
    int visible = 1;
    std::vector<CLayerWnd*> children;
    int created = 0;
    RECT rect = {};
    RECT savedRect = {};
    CLayerWnd* parent = nullptr;
    // Set only on a root layer.
    CWnd* host = nullptr;
    int dirty = 1;
    int inputBlocked = 0;
    int backgroundStretchMode = 0;
    // Pages set it directly, without redraw, to enable or disable a whole panel.
    int enabled = 1;
};
