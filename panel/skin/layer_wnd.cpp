/*
 * Holds a tree of windowless controls that share one host window, and passes drawing, input and
 * invalidation through it. Each layer's rectangle is relative to its parent, so calls going down
 * subtract a layer's corner and calls going up add it. Later children lie on top: drawing runs
 * forwards through the list and hit testing backwards. The root is the nearest layer with a host;
 * it keeps the hover, capture and focus targets and opens the DCs. The base versions of those
 * target methods store nothing, so a root class has to override them.
 */
#include "panel/skin/layer_wnd.h"

#include <algorithm>

#include "panel/skin/skin_object.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/mfc/wnd.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/winuser.h"

namespace {

// The right and bottom edges are outside, so two layers side by side do not both claim the point
// on their border: {0, 0, 10, 10} holds (9, 9) but not (10, 9).
bool PointInRect(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Rectangles that just touch do not intersect, nor does an empty one with anything.
bool RectsIntersect(const RECT& a, const RECT& b) {
    return std::max(a.left, b.left) < std::min(a.right, b.right) &&
           std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

RECT Offset(RECT r, int dx, int dy) {
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
    return r;
}

RECT RectOf(CLayerWnd* layer) {
    RECT r;
    layer->GetRect(&r);
    return r;
}

// From the parent's coordinates to those of the layer at `into`: (50, 40) in a layer at (20, 10)
// becomes (30, 30).
POINT Moved(POINT p, const RECT& into) {
    return POINT{p.x - into.left, p.y - into.top};
}

}  // namespace

CLayerWnd::CLayerWnd() = default;

// The root is found through the parent pointers, so the layers above must still exist. The layer
// is not taken out of its parent's list here and its children are not deleted: code that deletes a
// single layer calls RemoveChild and DestroyChildren itself.
CLayerWnd::~CLayerWnd() {
    // A dying layer must not stay behind as the root's hover, capture or focus target.
    CLayerWnd* root = GetRootLayer();
    if (root == nullptr)
        return;
    if (root->GetHoverLayer() == this)
        root->SetHoverLayer(nullptr);
    if (root->GetCaptureLayer() == this)
        root->SetCaptureLayer(nullptr);
    if (root->GetFocusLayer() == this)
        root->SetFocusLayer(nullptr);
}

// Climbs to the root and ends there; the base root does nothing, so the reaction is up to the
// root's class, as in CLayerDialog.
void CLayerWnd::NotifyHost() {
    CLayerWnd* root = GetRootLayer();
    if (root != nullptr && root != this)
        root->NotifyHost();
}

// A null rectangle leaves the present one. The index of -1 appends, which puts the new layer above
// its siblings.
int CLayerWnd::Create(const RECT* r, CLayerWnd* parentLayer, int newId) {
    if (r != nullptr)
        rect = *r;
    id = newId;
    if (parentLayer != nullptr)
        parentLayer->AddChild(this, -1);
    created = 1;
    return 1;
}

void CLayerWnd::DestroyChildren() {
    // Take the list first: a child's destructor looks at the tree through its parent.
    std::vector<CLayerWnd*> list;
    list.swap(children);
    for (CLayerWnd* child : list) {
        // Grandchildren go first, while their parent is alive and still linked upwards, so that
        // their destructors can reach the root and clear its targets.
        child->DestroyChildren();
        delete child;
    }
}

void CLayerWnd::Draw(CDC* dc, const RECT* clip) {
    // The loop runs over a copy, so a child that changes the list while drawing does not break it.
    for (CLayerWnd* child : std::vector<CLayerWnd*>(children)) {
        if (!child->visible)
            continue;
        RECT r;
        child->GetRect(&r);
        // A null clip means that every visible child is drawn.
        if (clip != nullptr && !RectsIntersect(r, *clip))
            continue;
        POINT saved = GetPaintOrigin(dc);
        SetPaintOrigin(dc, POINT{r.left, r.top});
        // The child gets the clip in its own coordinates: {30, 20, 80, 60} for a child at (20, 10)
        // becomes {10, 10, 60, 50}.
        RECT childClip = clip != nullptr ? Offset(*clip, -r.left, -r.top) : RECT{};
        child->Draw(dc, clip != nullptr ? &childClip : nullptr);
        SetPaintOrigin(dc, saved);
    }
}

// The redraw asks for a full one, which CLayerDialog answers by drawing the whole window; that
// also repaints the place the layer has left.
void CLayerWnd::SetRect(const RECT* r, bool redraw) {
    if (r == nullptr)
        return;
    rect = *r;
    if (redraw)
        Invalidate(1);
}

void CLayerWnd::GetClientRect(RECT* out) {
    if (out == nullptr)
        return;
    RECT r;
    GetRect(&r);
    *out = RECT{0, 0, r.right - r.left, r.bottom - r.top};
}

void CLayerWnd::GetRect(RECT* out) {
    if (out != nullptr)
        *out = rect;
}

void CLayerWnd::GetWindowRect(RECT* out) {
    GetRect(out);
}

namespace {

// The first child from the top that is visible, enabled with its ancestors and hit.
CLayerWnd* ButtonTarget(CLayerWnd* layer, POINT point) {
    for (auto it = layer->children.rbegin(); it != layer->children.rend(); ++it) {
        CLayerWnd* child = *it;
        // A disabled or hidden child does not stop the search, so the click goes to the next one
        // below it at that point.
        if (child->visible && child->IsEnabled(1) && child->HitTest(point, 0))
            return child;
    }
    return nullptr;
}

}  // namespace

// The base class only routes: each level picks a child and passes the point on in that child's
// coordinates until an override handles it. With no child hit, the click is dropped.
void CLayerWnd::OnLButtonDown(UINT flags, POINT point) {
    if (CLayerWnd* child = ButtonTarget(this, point))
        child->OnLButtonDown(flags, Moved(point, RectOf(child)));
}

void CLayerWnd::OnRButtonDown(UINT flags, POINT point) {
    if (CLayerWnd* child = ButtonTarget(this, point))
        child->OnRButtonDown(flags, Moved(point, RectOf(child)));
}

// The release is routed by position again, without regard to which layer got the press or has the
// capture.
void CLayerWnd::OnLButtonUp(UINT flags, POINT point) {
    if (CLayerWnd* child = ButtonTarget(this, point))
        child->OnLButtonUp(flags, Moved(point, RectOf(child)));
}

void CLayerWnd::OnLButtonDblClk(UINT flags, POINT point) {
    if (CLayerWnd* child = ButtonTarget(this, point))
        child->OnLButtonDblClk(flags, Moved(point, RectOf(child)));
}

void CLayerWnd::OnRButtonUp(UINT flags, POINT point) {
    if (CLayerWnd* child = ButtonTarget(this, point))
        child->OnRButtonUp(flags, Moved(point, RectOf(child)));
}

void CLayerWnd::OnMouseMove(UINT flags, POINT point) {
    CLayerWnd* root = GetRootLayer();
    CLayerWnd* capture = root != nullptr ? root->GetCaptureLayer() : nullptr;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        CLayerWnd* child = *it;
        if (!child->visible || !child->IsEnabled(1))
            continue;
        RECT r;
        child->GetRect(&r);
        if (child->IsContainer()) {
            // Containers hear every move so that their leaves can lose their hover.
            child->OnMouseMove(flags, Moved(point, r));
        } else if (child->HitTest(point, 0)) {
            child->hovered = 1;
            child->OnMouseMove(flags, Moved(point, r));
        } else if (child->hovered && child != capture) {
            child->OnMouseLeave();
        }
    }
}

// Looks at direct children only and leaves out disabled ones; ClearHoverTree is the one that goes
// through the panels.
void CLayerWnd::ClearHover() {
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        CLayerWnd* child = *it;
        if (child->visible && child->IsEnabled(1) && child->hovered)
            child->OnMouseLeave();
    }
}

int CLayerWnd::OnMouseLeave() {
    hovered = 0;
    return 0;
}

// The first child that returns nonzero ends the search. The point is passed down unchanged, unlike
// in the button handlers, so an override gets it in the coordinates of the original caller.
int CLayerWnd::OnMouseWheel(UINT flags, short delta, POINT point) {
    if (!visible || !IsEnabled(1))
        return 0;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if ((*it)->OnMouseWheel(flags, delta, point))
            return 1;
    }
    return 0;
}

void CLayerWnd::OnKeyDown(UINT key, UINT repeat, UINT flags) {
    // Every visible, enabled child gets the key, topmost first, and nothing is returned to stop
    // it. The copy lets a handler add or remove layers, but it must not delete one that is still
    // waiting in the list.
    std::vector<CLayerWnd*> list(children);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((*it)->visible && (*it)->IsEnabled(1))
            (*it)->OnKeyDown(key, repeat, flags);
    }
}

BOOL CLayerWnd::PreTranslateMessage(tagMSG* message) {
    std::vector<CLayerWnd*> list(children);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((*it)->visible && (*it)->IsEnabled(1))
            (*it)->PreTranslateMessage(message);
    }
    // The children's answers are not used, so the message goes on to normal handling whatever they
    // did.
    return 0;
}

void CLayerWnd::OnKillFocus() {}

// The point is in the parent's coordinates, like the rectangle, so it is tested before Moved
// converts it.
BOOL CLayerWnd::HitTest(POINT point, int) {
    RECT r;
    GetRect(&r);
    return PointInRect(r, point) ? TRUE : FALSE;
}

// Climbs one level per call until an override, such as the root's, does the repaint. {0, 0, 50,
// 20} in a layer at (100, 30) reaches the parent as {100, 30, 150, 50}. A null rectangle counts as
// empty and therefore goes no further than this layer. Without a parent, or under a hidden one,
// not even the dirty mark is set.
void CLayerWnd::InvalidateRect(const RECT* r, int full, int markAll) {
    if (parent == nullptr || !parent->visible)
        return;
    dirty = 1;
    RECT area = {};
    if (r != nullptr)
        area = *r;
    RECT moved = Offset(area, rect.left, rect.top);
    RECT parentClient;
    parent->GetClientRect(&parentClient);
    // The intersection only decides whether to climb; the parent gets the whole rectangle.
    if (RectsIntersect(moved, parentClient))
        parent->InvalidateRect(&moved, full, markAll);
}

void CLayerWnd::SetFocus() {
    if (CLayerWnd* root = GetRootLayer())
        root->SetFocusLayer(this);
}

// Clears the root's focus whichever layer has it; ReleaseCapture does the same with the capture.
void CLayerWnd::KillFocus() {
    if (CLayerWnd* root = GetRootLayer())
        root->SetFocusLayer(nullptr);
}

void CLayerWnd::ReleaseCapture() {
    if (CLayerWnd* root = GetRootLayer())
        root->SetCaptureLayer(nullptr);
}

// Draws this layer by itself, outside its parent's Draw, so it sets the origin from its place in
// the host and puts the old one back afterwards.
void CLayerWnd::Paint(CDC* dc) {
    RECT inHost = {};
    GetRectInHost(&inHost);
    POINT saved = GetPaintOrigin(dc);
    SetPaintOrigin(dc, POINT{inHost.left, inHost.top});
    RECT own;
    GetRect(&own);
    Draw(dc, &own);
    SetPaintOrigin(dc, saved);
}

// Returns leaves, not containers. A panel that is hit but has no leaf at the point does not end
// the search, so a control lying beneath it can still be found. Disabled leaves are returned too;
// the caller has to ask.
CLayerWnd* CLayerWnd::ChildFromPoint(const POINT* point) {
    if (point == nullptr)
        return nullptr;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        CLayerWnd* child = *it;
        if (!child->visible || !child->HitTest(*point, 0))
            continue;
        if (!child->IsContainer())
            return child;
        RECT r;
        child->GetRect(&r);
        POINT inner = Moved(*point, r);
        if (CLayerWnd* found = child->ChildFromPoint(&inner))
            return found;
    }
    return nullptr;
}

// A leaf control has to override this with 0, or ChildFromPoint looks inside it and does not
// return it.
int CLayerWnd::IsContainer() {
    return 1;
}

void CLayerWnd::SetFocusLayer(CLayerWnd*) {}
CLayerWnd* CLayerWnd::GetFocusLayer() {
    return nullptr;
}
void CLayerWnd::SetCaptureLayer(CLayerWnd*) {}
CLayerWnd* CLayerWnd::GetCaptureLayer() {
    return nullptr;
}
int CLayerWnd::TakeRedrawRequest() {
    return 0;
}
LRESULT CLayerWnd::OnControlMessage(UINT, LPARAM, int) {
    return 0;
}

void CLayerWnd::SaveRect() {
    savedRect = rect;
    for (CLayerWnd* child : children)
        child->SaveRect();
}

CLayerWnd* CLayerWnd::GetHoverLayer() {
    return nullptr;
}
void CLayerWnd::SetHoverLayer(CLayerWnd*) {}

HWND CLayerWnd::GetHostWindow() {
    CLayerWnd* root = GetRootLayer();
    if (root == nullptr)
        return nullptr;
    if (root != this)
        return root->GetHostWindow();
    // No null check is needed: GetRootLayer chose this layer because its host is set.
    return host->GetSafeHwnd();
}

POINT CLayerWnd::GetHostScreenOrigin() {
    CLayerWnd* root = GetRootLayer();
    if (root == nullptr)
        return POINT{0, 0};
    if (root != this)
        return root->GetHostScreenOrigin();
    // Client coordinates of the host: the window's client origin on the screen.
    POINT origin = {0, 0};
    HWND window = GetHostWindow();
    if (window != nullptr)
        ::ClientToScreen(window, &origin);
    return origin;
}

POINT CLayerWnd::GetPaintOrigin(CDC* dc) {
    CLayerWnd* root = GetRootLayer();
    if (root != nullptr && root != this)
        return root->GetPaintOrigin(dc);
    return dc != nullptr ? dc->GetViewportOrg() : POINT{0, 0};
}

void CLayerWnd::SetPaintOrigin(CDC* dc, POINT origin) {
    CLayerWnd* root = GetRootLayer();
    if (root != nullptr && root != this) {
        root->SetPaintOrigin(dc, origin);
    } else if (dc != nullptr) {
        dc->SetViewportOrg(origin.x, origin.y);
    }
}

// What this returns must go back through CloseHostDC, which releases the handle and deletes the
// wrapper. Both forward to the root, so an override there covers the whole tree.
CDC* CLayerWnd::OpenHostDC() {
    CLayerWnd* root = GetRootLayer();
    if (root == nullptr)
        return nullptr;
    if (root != this)
        return root->OpenHostDC();
    HWND window = GetHostWindow();
    HDC hdc = window != nullptr ? ::GetDC(window) : nullptr;
    if (hdc == nullptr)
        return nullptr;
    auto* dc = new CDC;
    dc->Attach(hdc);
    return dc;
}

void CLayerWnd::CloseHostDC(CDC* dc) {
    CLayerWnd* root = GetRootLayer();
    if (root != nullptr && root != this) {
        root->CloseHostDC(dc);
        return;
    }
    if (dc == nullptr)
        return;
    // Detached first, so that deleting the wrapper does not delete the window's DC.
    HDC hdc = dc->Detach();
    ::ReleaseDC(GetHostWindow(), hdc);
    delete dc;
}

CxSkinToolTip* CLayerWnd::GetToolTip() {
    CLayerWnd* root = GetRootLayer();
    return root != nullptr && root != this ? root->GetToolTip() : nullptr;
}

CxSkinObject* CLayerWnd::GetOwnerObject() {
    return dynamic_cast<CxSkinObject*>(this);
}

void CLayerWnd::SetVisible(int newVisible, int redraw) {
    // Reduced to 0 or 1 so that the comparison works: a 5 on a layer that is already visible
    // changes nothing.
    newVisible = newVisible ? 1 : 0;
    if (visible == newVisible)
        return;
    visible = newVisible;
    // A hidden layer invalidates nothing: what it covered is repainted by the next
    // invalidation that includes it.
    if (redraw)
        Invalidate(0);
}

void CLayerWnd::ShowWindow(int command) {
    // Command 5 shows the layer and any other value hides it.
    int show = command == 5 ? 1 : 0;
    if (show != visible)
        SetVisible(show, 1);
}

void CLayerWnd::Invalidate(int full) {
    if (!visible)
        return;
    // The whole subtree is marked here, so the climb itself passes 0 for markAll. The client
    // rectangle starts at (0, 0), as InvalidateRect expects the layer's own coordinates.
    MarkDirty(1);
    RECT client;
    GetClientRect(&client);
    InvalidateRect(&client, full, 0);
}

// With ancestors, one disabled panel disables all below it without touching their own flags, so
// they return to their former state when it is enabled again.
BOOL CLayerWnd::IsEnabled(int withAncestors) {
    if (!enabled)
        return FALSE;
    if (!withAncestors)
        return TRUE;
    for (CLayerWnd* p = parent; p != nullptr; p = p->parent) {
        if (!p->enabled)
            return FALSE;
    }
    return TRUE;
}

BOOL CLayerWnd::IsHovered() {
    return hovered ? TRUE : FALSE;
}

void CLayerWnd::SetHover(int value) {
    hovered = value;
}

void CLayerWnd::MarkDirty(int value) {
    dirty = value;
    for (CLayerWnd* child : children)
        child->MarkDirty(value);
}

// Starts with the layer itself. In a tree not yet bound to a window it returns null, and the
// methods that rely on it then do nothing or give an empty answer.
CLayerWnd* CLayerWnd::GetRootLayer() {
    for (CLayerWnd* layer = this; layer != nullptr; layer = layer->parent) {
        if (layer->host != nullptr)
            return layer;
    }
    return nullptr;
}

CWnd* CLayerWnd::GetHost() {
    CLayerWnd* root = GetRootLayer();
    return root != nullptr ? root->host : nullptr;
}

// Adds up the corners from the root down: a button at (10, 5) in a panel at (100, 40) lies at
// (110, 45) in the host. The root counts as (0, 0) wherever its own rectangle is. A layer with
// neither host nor parent leaves `out` untouched.
void CLayerWnd::GetRectInHost(RECT* out) {
    if (out == nullptr)
        return;
    if (host != nullptr) {
        GetClientRect(out);
        return;
    }
    if (parent == nullptr)
        return;
    RECT inParent;
    parent->GetRectInHost(&inParent);
    RECT r;
    GetRect(&r);
    *out = Offset(r, inParent.left, inParent.top);
}

POINT CLayerWnd::HostToLayer(POINT hostPoint) {
    RECT r = {};
    GetRectInHost(&r);
    return POINT{hostPoint.x - r.left, hostPoint.y - r.top};
}

// Tests the rectangle alone; the layer may be hidden or covered by another at that point.
bool CLayerWnd::ContainsHostPoint(POINT hostPoint) {
    RECT r = {};
    GetRectInHost(&r);
    return PointInRect(r, hostPoint);
}

void CLayerWnd::ClientToScreen(POINT* point) {
    if (point == nullptr)
        return;
    RECT inHost = {};
    GetRectInHost(&inHost);
    POINT origin = GetHostScreenOrigin();
    // Two steps, layer to host and host to screen: (3, 4) in a layer at (110, 45) of a host at
    // (500, 300) becomes (613, 349).
    point->x += inHost.left + origin.x;
    point->y += inHost.top + origin.y;
}

void CLayerWnd::ClientToScreen(RECT* r) {
    if (r == nullptr)
        return;
    RECT inHost = {};
    GetRectInHost(&inHost);
    POINT origin = GetHostScreenOrigin();
    *r = Offset(*r, inHost.left + origin.x, inHost.top + origin.y);
}

// The message is queued and handled later, when a layer named in its parameters may be gone;
// FindPostedLayer is the way to turn such a value back into a layer.
BOOL CLayerWnd::PostToHost(UINT message, WPARAM wParam, LPARAM lParam) {
    CLayerWnd* root = GetRootLayer();
    HWND window = root != nullptr ? root->GetHostWindow() : nullptr;
    if (window == nullptr)
        return 0;
    return PostMessageW(window, message, wParam, lParam);
}

void CLayerWnd::SetCapture() {
    if (CLayerWnd* root = GetRootLayer())
        root->SetCaptureLayer(this);
}

// Each DC taken here is given back with ReleaseHostDC while the layer is still in the tree, since
// both look up the root.
CDC* CLayerWnd::GetHostDC() {
    CLayerWnd* root = GetRootLayer();
    return root != nullptr ? root->OpenHostDC() : nullptr;
}

void CLayerWnd::ReleaseHostDC(CDC* dc) {
    CLayerWnd* root = GetRootLayer();
    if (root != nullptr && dc != nullptr)
        root->CloseHostDC(dc);
}

// Does not take the child out of a former parent's list, so RemoveChild comes first when a layer
// moves. A negative index or one past the end appends, placing the child on top.
void CLayerWnd::AddChild(CLayerWnd* child, int index) {
    if (child == nullptr)
        return;
    child->parent = this;
    if (index < 0 || index >= static_cast<int>(children.size())) {
        children.push_back(child);
    } else {
        children.insert(children.begin() + index, child);
    }
}

// The child is neither deleted nor cut off from its parent pointer; the caller owns it from here.
// The index returned can be given to AddChild to put a layer in the same position.
int CLayerWnd::RemoveChild(CLayerWnd* child) {
    if (children.empty())
        return -1;
    auto it = std::find(children.begin(), children.end(), child);
    if (it == children.end())
        return -1;
    // Worked out before the erase, which makes the iterator invalid.
    int index = static_cast<int>(it - children.begin());
    children.erase(it);
    return index;
}

CLayerWnd* CLayerWnd::GetChild(int index) {
    if (index < 0 || index >= static_cast<int>(children.size()))
        return nullptr;
    return children[static_cast<size_t>(index)];
}

CLayerWnd* CLayerWnd::GetFirstChild() {
    return GetChild(0);
}

CLayerWnd* CLayerWnd::GetNextSibling() {
    if (parent == nullptr)
        return nullptr;
    auto& list = parent->children;
    auto it = std::find(list.begin(), list.end(), this);
    if (it == list.end() || it + 1 == list.end())
        return nullptr;
    return *(it + 1);
}

// Last in the list means drawn last and hit first. A layer that is not a child here is ignored, so
// nothing gets added by mistake.
void CLayerWnd::BringChildToTop(CLayerWnd* child) {
    auto it = std::find(children.begin(), children.end(), child);
    if (it == children.end())
        return;
    children.erase(it);
    children.push_back(child);
}

// Compares pointers and looks inside containers only; the layer itself does not count as its own
// descendant.
bool CLayerWnd::IsDescendant(CLayerWnd* layer) {
    if (layer == nullptr)
        return false;
    for (CLayerWnd* child : children) {
        if (child == layer)
            return true;
        if (child->IsContainer() && child->IsDescendant(layer))
            return true;
    }
    return false;
}

CLayerWnd* CLayerWnd::FindPostedLayer(WPARAM wParam) {
    if (wParam == 0)
        return nullptr;
    // Compare addresses only; the pointer is not followed until it is found in the tree.
    for (CLayerWnd* child : children) {
        if (reinterpret_cast<WPARAM>(child) == wParam)
            return child;
        if (CLayerWnd* found = child->FindPostedLayer(wParam))
            return found;
    }
    return nullptr;
}

bool CLayerWnd::HasChildAt(POINT point, int depth) {
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        CLayerWnd* child = *it;
        if (!child->visible)
            continue;
        bool found;
        // Goes one level down and no further: a panel in this layer is searched, but a panel
        // inside that one is hit-tested by its own area, even where it holds no control. Disabled
        // children count as well.
        if (depth == 0 && child->IsContainer()) {
            RECT r;
            child->GetRect(&r);
            found = child->HasChildAt(Moved(point, r), 1);
        } else {
            found = child->HitTest(point, 1) != 0;
        }
        if (found)
            return true;
    }
    return false;
}

void CLayerWnd::ClearHoverTree(int flag) {
    if (flag != 0)
        return;
    for (CLayerWnd* child : std::vector<CLayerWnd*>(children)) {
        if (!child->visible)
            continue;
        // Cleared here as well as through OnMouseLeave, so the flag is reset even if an override
        // leaves it. Visible children get the leave whether or not they were hovered or enabled.
        child->hovered = 0;
        child->OnMouseLeave();
        if (child->IsContainer())
            child->ClearHoverTree(0);
    }
}

void CLayerWnd::CollectRedrawRequests(std::vector<CLayerWnd*>& layers) {
    for (CLayerWnd* child : children) {
        // A layer with a request is added and its children are not asked, because drawing a layer
        // draws its children too. Results are appended; the caller's list is not emptied first.
        if (child->TakeRedrawRequest()) {
            layers.push_back(child);
        } else if (child->IsContainer()) {
            child->CollectRedrawRequests(layers);
        }
    }
}
