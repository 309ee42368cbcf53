/*
 * Drives a layer tree from its root and checks who received what. Most tests build the same small
 * tree of recording leaves, send an event to the root or call a layer, then compare the shared log
 * or what the root double recorded, so the order of log entries is part of the expectation.
 * Children later in a list lie on top and are asked first. Button and move positions are logged in
 * the receiving leaf's coordinates, while wheel positions arrive unchanged. The log is cleared
 * between steps so that a comparison covers one step.
 */
#include "panel/skin/layer_wnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/skin/tests/layer_doubles.h"

using skin_test::HostRootDouble;
using skin_test::LeafDouble;
using skin_test::PanelDouble;
using skin_test::Rc;

namespace {

// RECT is a plain struct without a comparison operator, so the four edges are compared by hand.
bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// root 200x100: a (10,10)-(60,60) under b (40,40)-(90,90); panel (100,0)-(200,100) holding
// c (10,10)-(50,50) in the panel's coordinates.
struct Tree {
    // Declared before root because members are destroyed in reverse order: the root's destructor
    // destroys its children while the leaves still hold a pointer to this log.
    std::vector<std::string> log;
    HostRootDouble root;
    LeafDouble* a = new LeafDouble(&log, "a");
    LeafDouble* b = new LeafDouble(&log, "b");
    PanelDouble* panel = new PanelDouble;
    LeafDouble* c = new LeafDouble(&log, "c");
    Tree() {
        RECT ra = Rc(10, 10, 60, 60), rb = Rc(40, 40, 90, 90), rp = Rc(100, 0, 200, 100),
             rc = Rc(10, 10, 50, 50);
        // The order of creation is the stacking order: b covers a where they overlap, and the
        // panel is topmost. The panel starts at x 100, so c covers (110,10)-(150,50) in root
        // coordinates.
        a->Create(&ra, &root, 1);
        b->Create(&rb, &root, 2);
        panel->Create(&rp, &root, 3);
        c->Create(&rc, panel, 4);
    }
};

TEST(LayerWnd, ConstructedVisibleEnabledDirtyAndUnlinked) {
    CLayerWnd layer;
    EXPECT_EQ(layer.visible, 1);
    EXPECT_EQ(layer.enabled, 1);
    EXPECT_EQ(layer.dirty, 1);
    EXPECT_EQ(layer.hovered, 0);
    EXPECT_EQ(layer.created, 0);
    EXPECT_TRUE(layer.name.empty());
    EXPECT_EQ(layer.GetRootLayer(), nullptr);
    // Host operations do nothing without a hosted tree.
    EXPECT_EQ(layer.PostToHost(WM_USER, 0, 0), 0);
    EXPECT_EQ(layer.GetHost(), nullptr);
    EXPECT_EQ(layer.GetHostDC(), nullptr);
    // These calls return nothing to compare; the check is that they come back without a root to go
    // to.
    layer.SetFocus();
    layer.SetCapture();
    // The sevens are a marker: a write by GetRectInHost would show as a changed edge.
    RECT untouched = Rc(7, 7, 7, 7);
    layer.GetRectInHost(&untouched);
    EXPECT_TRUE(SameRect(untouched, Rc(7, 7, 7, 7)));
}

// A press goes to one leaf at most. A disabled or hidden layer is passed over in favour of the one
// below, and a disabled panel shuts out its leaf although the leaf itself is enabled.
TEST(LayerWnd, ButtonsReachOnlyTheTopmostEnabledHitLeaf) {
    struct Case {
        const char* what;
        POINT point;
        int disableB;
        int disablePanel;
        int hideB;
        std::vector<std::string> expected;
    };
    // At (50,50) both a and b are hit. The logged position is the point minus the leaf's corner:
    // 50-40 gives 10,10 for b, and 50-10 gives 40,40 for a.
    const Case cases[] = {
        {"overlap goes to the later child", {50, 50}, 0, 0, 0, {"b:down@10,10"}},
        {"only a under the point", {20, 20}, 0, 0, 0, {"a:down@10,10"}},
        {"disabled top child: the lower hit child gets it", {50, 50}, 1, 0, 0, {"a:down@40,40"}},
        {"disabled top child, nothing below", {80, 80}, 1, 0, 0, {}},
        {"hidden top child", {50, 50}, 0, 0, 1, {"a:down@40,40"}},
        {"leaf inside a panel", {120, 20}, 0, 0, 0, {"c:down@10,10"}},
        {"leaf inside a disabled panel", {120, 20}, 0, 1, 0, {}},
        {"nothing hit", {195, 95}, 0, 0, 0, {}},
    };
    for (const auto& k : cases) {
        // A fresh tree for each case, so switched-off layers and log entries do not carry over to
        // the next one.
        Tree t;
        t.b->enabled = !k.disableB;
        t.panel->enabled = !k.disablePanel;
        t.b->visible = !k.hideB;
        t.root.OnLButtonDown(0, k.point);
        EXPECT_EQ(t.log, k.expected) << k.what;
    }
}

TEST(LayerWnd, EveryButtonOperationIsRoutedTheSameWay) {
    Tree t;
    t.root.OnRButtonDown(0, POINT{20, 20});
    t.root.OnLButtonUp(0, POINT{20, 20});
    t.root.OnLButtonDblClk(0, POINT{20, 20});
    // (85,85) lies in b alone, and 85-40 gives the 45,45 expected below.
    t.root.OnRButtonUp(0, POINT{85, 85});
    EXPECT_EQ(t.log, (std::vector<std::string>{"a:rdown@10,10", "a:up@10,10", "a:dbl@10,10",
                                               "b:rup@45,45"}));
}

TEST(LayerWnd, MouseMoveHoversEveryLeafUnderThePointAndLeavesTheOthers) {
    Tree t;
    // Unlike a press, a move is not stopped by the top leaf: b hears it first, then a beneath it,
    // and both become hovered.
    t.root.OnMouseMove(0, POINT{50, 50});
    EXPECT_EQ(t.log, (std::vector<std::string>{"b:move@10,10", "a:move@40,40"}));
    EXPECT_TRUE(t.a->IsHovered());
    EXPECT_TRUE(t.b->IsHovered());

    t.log.clear();
    // (20,20) is left of and above b, which starts at (40,40), so b gets a leave while a gets
    // another move. The 0,0 of a leave is fixed by the leaf double and is not a mouse position.
    t.root.OnMouseMove(0, POINT{20, 20});
    EXPECT_EQ(t.log, (std::vector<std::string>{"b:leave@0,0", "a:move@10,10"}));
    EXPECT_FALSE(t.b->IsHovered());

    // A captured leaf keeps its hover while the mouse is outside it.
    t.log.clear();
    t.a->SetCapture();
    // Outside a, capture suppresses the leave but does not bring a the move either. b had already
    // left, so it is not told a second time.
    t.root.OnMouseMove(0, POINT{150, 90});
    EXPECT_EQ(t.log, std::vector<std::string>{});
    EXPECT_TRUE(t.a->IsHovered());
    t.a->ReleaseCapture();
    // The same point again, now without capture, delivers the leave that was held back.
    t.root.OnMouseMove(0, POINT{150, 90});
    EXPECT_EQ(t.log, std::vector<std::string>{"a:leave@0,0"});
}

TEST(LayerWnd, MouseMoveReachesIntoContainersSoTheirLeavesLoseHover) {
    Tree t;
    t.root.OnMouseMove(0, POINT{120, 20});
    EXPECT_TRUE(t.c->IsHovered());
    t.log.clear();
    // The point is outside the panel, but the panel still hears it and its leaf leaves.
    t.root.OnMouseMove(0, POINT{20, 90});
    EXPECT_EQ(t.log, std::vector<std::string>{"c:leave@0,0"});
}

// A point on the bare panel answers null, not the panel, so callers cannot use this to find
// containers.
TEST(LayerWnd, ChildFromPointAnswersLeavesOnly) {
    Tree t;
    POINT overlap{50, 50}, inPanelLeaf{120, 20}, inPanelEmpty{190, 90}, outside{5, 95};
    EXPECT_EQ(t.root.ChildFromPoint(&overlap), t.b);
    EXPECT_EQ(t.root.ChildFromPoint(&inPanelLeaf), t.c);
    EXPECT_EQ(t.root.ChildFromPoint(&inPanelEmpty), nullptr);
    EXPECT_EQ(t.root.ChildFromPoint(&outside), nullptr);
    // Enabled is not consulted; visibility is.
    t.b->enabled = 0;
    EXPECT_EQ(t.root.ChildFromPoint(&overlap), t.b);
    t.b->visible = 0;
    EXPECT_EQ(t.root.ChildFromPoint(&overlap), t.a);
}

TEST(LayerWnd, HasChildAtLooksOneLevelIntoContainers) {
    Tree t;
    // (20,20) hits a directly, while (120,20) hits c through the panel. The panel's own area does
    // not count as a child.
    EXPECT_TRUE(t.root.HasChildAt(POINT{20, 20}, 0));
    EXPECT_TRUE(t.root.HasChildAt(POINT{120, 20}, 0));
    EXPECT_FALSE(t.root.HasChildAt(POINT{190, 90}, 0));  // panel background: a drag may start
    EXPECT_FALSE(t.root.HasChildAt(POINT{5, 95}, 0));
}

TEST(LayerWnd, WheelGoesToTheFirstTakerFromTheTop) {
    Tree t;
    t.a->takesWheel = 1;
    t.c->takesWheel = 1;
    // The point is far outside the 200x100 root and c still takes the wheel, so no hit test is
    // made. The panel is asked first because it is topmost.
    EXPECT_EQ(t.root.OnMouseWheel(0, 120, POINT{300, 300}), 1);
    EXPECT_EQ(t.log, std::vector<std::string>{"c:wheel@300,300"});
    t.log.clear();
    // With the panel disabled c is no longer asked. b declines because its takesWheel is 0, and
    // the search goes on to a.
    t.panel->enabled = 0;
    EXPECT_EQ(t.root.OnMouseWheel(0, -120, POINT{1, 2}), 1);
    EXPECT_EQ(t.log, std::vector<std::string>{"a:wheel@1,2"});
    t.a->enabled = 0;
    // With no taker left the root returns 0, which tells the caller the wheel was not used.
    EXPECT_EQ(t.root.OnMouseWheel(0, -120, POINT{1, 2}), 0);
}

TEST(LayerWnd, KeysReachEveryVisibleEnabledChildTopFirst) {
    Tree t;
    t.b->visible = 0;
    t.root.OnKeyDown(13, 1, 0);  // Enter
    // The double logs the key code in the x place. c comes before a because its panel lies above
    // a, and the hidden b is missing.
    EXPECT_EQ(t.log, (std::vector<std::string>{"c:key@13,0", "a:key@13,0"}));
}

TEST(LayerWnd, InvalidationClimbsToTheHostInRootCoordinates) {
    Tree t;
    t.c->Invalidate(0);
    ASSERT_EQ(t.root.invalidations.size(), 1u);
    // c's own rect is (10,10)-(50,50); adding the panel's corner (100,0) gives (110,10)-(150,50).
    EXPECT_TRUE(SameRect(t.root.invalidations[0], Rc(110, 10, 150, 50)));
    EXPECT_EQ(t.root.fullFlags[0], 0);
    EXPECT_EQ(t.c->dirty, 1);

    // The two lists are filled side by side, one entry per call, so both are emptied to keep index
    // 0 meaning the same invalidation.
    t.root.invalidations.clear();
    t.root.fullFlags.clear();
    // Clears the flag first, otherwise the dirty check after SetRect would pass without SetRect
    // having set it.
    t.a->MarkDirty(0);
    RECT moved = Rc(30, 30, 60, 60);
    t.a->SetRect(&moved, true);
    ASSERT_EQ(t.root.invalidations.size(), 1u);
    EXPECT_EQ(t.root.fullFlags[0], 1);
    EXPECT_EQ(t.a->dirty, 1);
}

TEST(LayerWnd, AHiddenAncestorCutsTheInvalidationOff) {
    Tree t;
    // c stays visible itself; the hidden panel on the way up is enough to stop the request before
    // it reaches the root.
    t.panel->visible = 0;
    t.c->Invalidate(1);
    EXPECT_TRUE(t.root.invalidations.empty());
}

TEST(LayerWnd, VisibilityChangesRepaintOnlyWhenShowing) {
    Tree t;
    t.a->SetVisible(0, 1);
    EXPECT_EQ(t.a->visible, 0);
    EXPECT_TRUE(t.root.invalidations.empty());
    t.a->SetVisible(1, 1);
    EXPECT_EQ(t.root.invalidations.size(), 1u);

    t.root.invalidations.clear();
    // 0 and 5 are the Win32 values SW_HIDE and SW_SHOW.
    t.a->ShowWindow(0);
    EXPECT_EQ(t.a->visible, 0);
    t.a->ShowWindow(5);
    EXPECT_EQ(t.a->visible, 1);
    EXPECT_EQ(t.root.invalidations.size(), 1u);
    t.a->ShowWindow(5);  // unchanged: nothing more
    EXPECT_EQ(t.root.invalidations.size(), 1u);
}

TEST(LayerWnd, FocusAndCaptureGoThroughTheRoot) {
    Tree t;
    t.c->SetFocus();
    EXPECT_EQ(t.root.focus, t.c);
    t.a->SetFocus();
    // The root double calls OnKillFocus on the previous holder when the focus moves. This is
    // compared before a gives up the focus, because that adds an entry of its own.
    EXPECT_EQ(t.log, std::vector<std::string>{"c:killfocus@0,0"});
    t.a->KillFocus();
    EXPECT_EQ(t.root.focus, nullptr);
    t.b->SetCapture();
    EXPECT_EQ(t.root.capture, t.b);
    t.b->ReleaseCapture();
    EXPECT_EQ(t.root.capture, nullptr);
}

TEST(LayerWnd, DeletingALayerClearsTheRootsReferencesToIt) {
    Tree t;
    t.c->SetFocus();
    t.c->SetCapture();
    t.root.hover = t.c;
    // Moving the focus to b leaves capture and hover pointing at c, so the deletion has to clear
    // those two and leave the focus alone.
    t.b->SetFocus();  // a's and b's references are not c's
    t.c->SetCapture();
    t.panel->RemoveChild(t.c);
    // Still linked by its parent pointer, so it finds the root as it dies.
    delete t.c;
    EXPECT_EQ(t.root.capture, nullptr);
    EXPECT_EQ(t.root.hover, nullptr);
    EXPECT_EQ(t.root.focus, t.b);
}

TEST(LayerWnd, ChildListOperations) {
    std::vector<std::string> log;
    HostRootDouble root;
    auto* x = new LeafDouble(&log, "x");
    auto* y = new LeafDouble(&log, "y");
    auto* z = new LeafDouble(&log, "z");
    // Index -1 appends and 0 inserts in front, so the list ends up as z, x, y.
    root.AddChild(x, -1);
    root.AddChild(y, -1);
    root.AddChild(z, 0);
    EXPECT_EQ(root.GetChildCount(), 3);
    EXPECT_EQ(root.GetFirstChild(), z);
    EXPECT_EQ(z->GetNextSibling(), x);
    EXPECT_EQ(y->GetNextSibling(), nullptr);
    EXPECT_EQ(root.GetNextSibling(), nullptr);
    EXPECT_EQ(root.GetChild(-1), nullptr);
    EXPECT_EQ(root.GetChild(3), nullptr);
    EXPECT_EQ(x->parent, &root);

    LeafDouble stranger(&log, "s");
    EXPECT_EQ(root.RemoveChild(&stranger), -1);
    EXPECT_EQ(root.GetChildCount(), 3);
    CLayerWnd empty;
    // x has a parent, but it is not in this list, so the result is the same -1 as for a stranger.
    EXPECT_EQ(empty.RemoveChild(x), -1);

    // The top is the end of the list: z moves from index 0 to index 2.
    root.BringChildToTop(z);
    EXPECT_EQ(root.GetChild(2), z);
    EXPECT_EQ(root.RemoveChild(x), 0);
    EXPECT_EQ(x->parent, &root);  // removal does not unlink
    // A removed child no longer belongs to the list, so the caller deletes it; y and z are left to
    // the root's destructor.
    delete x;
}

TEST(LayerWnd, IsDescendantSearchesOnlyThroughContainers) {
    Tree t;
    EXPECT_TRUE(t.root.IsDescendant(t.a));
    EXPECT_TRUE(t.root.IsDescendant(t.c));
    EXPECT_FALSE(t.root.IsDescendant(nullptr));
    LeafDouble loose(nullptr, "loose");
    EXPECT_FALSE(t.root.IsDescendant(&loose));
    // A leaf's own children are not searched.
    auto* hidden = new LeafDouble(nullptr, "h");
    // The new layer does have a as its parent, but a answers IsContainer with 0, so the search
    // stops there.
    t.a->AddChild(hidden, -1);
    EXPECT_FALSE(t.root.IsDescendant(hidden));
}

TEST(LayerWnd, PositionsInHostAndOnScreen) {
    Tree t;
    t.root.screenOrigin = POINT{1000, 500};
    RECT inHost;
    t.c->GetRectInHost(&inHost);
    EXPECT_TRUE(SameRect(inHost, Rc(110, 10, 150, 50)));
    POINT p{1, 2};
    t.c->ClientToScreen(&p);
    // Screen origin plus c's host position plus the point: 1000+110+1 gives 1111, and 500+10+2
    // gives 512.
    EXPECT_EQ(p.x, 1111);
    EXPECT_EQ(p.y, 512);
    RECT r = Rc(0, 0, 5, 5);
    t.c->ClientToScreen(&r);
    EXPECT_TRUE(SameRect(r, Rc(1110, 510, 1115, 515)));
}

TEST(LayerWnd, DrawSetsAbsoluteOriginsAndMovesTheClip) {
    Tree t;
    t.root.origin = POINT{3, 4};
    RECT clip = Rc(0, 0, 50, 50);  // touches a and b's corner? b starts at 40,40: yes
    t.root.Draw(nullptr, &clip);
    ASSERT_EQ(t.a->drawnClips.size(), 1u);
    // The clip is shifted into the leaf's coordinates by subtracting its corner: 0-10 gives -10
    // and 50-10 gives 40. For b, 40 is subtracted instead.
    EXPECT_TRUE(SameRect(t.a->drawnClips[0], Rc(-10, -10, 40, 40)));
    ASSERT_EQ(t.b->drawnClips.size(), 1u);
    EXPECT_TRUE(SameRect(t.b->drawnClips[0], Rc(-40, -40, 10, 10)));
    EXPECT_TRUE(t.c->drawnClips.empty());  // the panel lies outside the clip
    // Two leaves are drawn, and for each the origin is set and then put back, giving x values 10,
    // 3, 40, 3. The 10 is not 13, so the root's starting origin is not added in.
    ASSERT_EQ(t.root.origins.size(), 4u);
    EXPECT_EQ(t.root.origins[0].x, 10);
    EXPECT_EQ(t.root.origins[1].x, 3);  // restored, not accumulated
    EXPECT_EQ(t.root.origins[2].x, 40);
    EXPECT_EQ(t.root.origin.y, 4);

    // Paint of one layer: its host position as origin and its own rect as the clip.
    t.root.origins.clear();
    t.c->Paint(nullptr);
    EXPECT_EQ(t.root.origins[0].x, 110);
    EXPECT_EQ(t.root.origins[0].y, 10);
    EXPECT_TRUE(SameRect(t.c->drawnClips.back(), Rc(10, 10, 50, 50)));
}

// A window procedure is a plain function without an object, so the tree reaches it through this
// global. It has to be set before control messages are dispatched, as the procedure does not check
// it.
CLayerWnd* g_deliveryRoot = nullptr;

// What the dialog host does with a posted control message: find the named layer in its tree
// first, and call into it only when it is still there.
LRESULT CALLBACK DeliveringProc(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= 2025 && message <= 3023) {
        // wParam carries a layer's address but serves here as a lookup key only, because the layer
        // may have been deleted since the message was queued.
        if (CLayerWnd* layer = g_deliveryRoot->FindPostedLayer(wParam))
            layer->OnControlMessage(message, lParam, 0);
    }
    return 0;
}

TEST(LayerWnd, PostedControlMessagesReachOnlyLiveLayers) {
    Tree t;
    g_deliveryRoot = &t.root;
    t.root.MakeWindow(DeliveringProc);
    // An inner layer of a control (not a container) is found as well.
    auto* inner = new LeafDouble(&t.log, "inner");
    t.a->AddChild(inner, -1);
    EXPECT_NE(t.c->PostToHost(2025, reinterpret_cast<WPARAM>(t.c), 7), 0);
    EXPECT_NE(inner->PostToHost(2026, reinterpret_cast<WPARAM>(inner), 1), 0);
    EXPECT_NE(t.b->PostToHost(2025, reinterpret_cast<WPARAM>(t.b), 9), 0);
    t.root.RemoveChild(t.b);
    delete t.b;  // destroyed while its tick is queued
    // The last number of the accepted range, with a zero key: it is queued like the others but
    // names no layer, so nothing is logged for it.
    EXPECT_NE(t.root.PostToHost(3023, 0, 0), 0);
    MSG msg;
    // Posting only queues, so no layer is called before this loop runs, and b is already gone by
    // then.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    EXPECT_EQ(t.log, (std::vector<std::string>{"c:control@2025,7", "inner:control@2026,1"}));
    // The tree is local to this test, so the global must not keep pointing at it.
    g_deliveryRoot = nullptr;
}

TEST(LayerWnd, SaveRectAndRedrawRequestsWalkTheTree) {
    Tree t;
    t.root.SaveRect();
    EXPECT_TRUE(SameRect(t.c->savedRect, Rc(10, 10, 50, 50)));
    std::vector<CLayerWnd*> requests;
    t.root.CollectRedrawRequests(requests);
    EXPECT_TRUE(requests.empty());

    t.a->hovered = 1;
    t.c->hovered = 1;
    t.root.ClearHoverTree(1);
    // With 1 the flag on a survives; the call with 0 below clears it on a and also on c, one level
    // deeper.
    EXPECT_EQ(t.a->hovered, 1);
    t.root.ClearHoverTree(0);
    EXPECT_EQ(t.a->hovered, 0);
    EXPECT_EQ(t.c->hovered, 0);
}

}  // namespace
