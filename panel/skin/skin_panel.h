// The container control: pages and group boxes are panels. A panel draws an optional background
// bitmap under its children, clips them to itself by drawing them through an off-screen bitmap,
// and scrolls its view by moving the children themselves in a stepwise animation of synchronous
// repaints.
#pragma once

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_ctrl.h"

namespace Gdiplus {
class Bitmap;
}

struct IxSkinPanel : virtual IxSkinCtrl {
    // Stored, not owned; no redraw.
    virtual bool SetBackgroundBitmap(Gdiplus::Bitmap* bitmap) = 0;
    // A negative size becomes 0.
    virtual void SetScrollSize(int size, bool vertical) = 0;
    virtual int GetScrollSize(bool vertical) = 0;
    // Moves the view in 20 steps with animate, else in one; no listener event.
    virtual void SetScrollPos(int position, bool vertical, bool animate) = 0;
    virtual int GetScrollPos(bool vertical) = 0;
    // A negative size is ignored.
    virtual void SetPageSize(int size, bool vertical) = 0;
    virtual int GetPageSize(bool vertical) = 0;
    virtual bool PageForward(bool vertical) = 0;
    virtual bool PageBack(bool vertical) = 0;
    // 0 none, 1 "2D", 2 "D3D".
    virtual void SetAnimateStyle(int style) = 0;
    virtual int GetAnimateStyle() = 0;

protected:
    ~IxSkinPanel() = default;
};

class CxSkinPanel : public CxSkinCtrl, public virtual IxSkinPanel {
public:
    // Steps of an animated scroll.
    static constexpr int kAnimationSteps = 20;

    CxSkinPanel();
    ~CxSkinPanel() override;

    // IxSkinObject: creates the layer once.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinPanel.
    bool SetBackgroundBitmap(Gdiplus::Bitmap* bitmap) override;
    void SetScrollSize(int size, bool vertical) override;
    int GetScrollSize(bool vertical) override { return vertical ? scrollRangeY : scrollRangeX; }
    void SetScrollPos(int position, bool vertical, bool animate) override;
    int GetScrollPos(bool vertical) override { return vertical ? scrollPosY : scrollPosX; }
    void SetPageSize(int size, bool vertical) override;
    int GetPageSize(bool vertical) override { return vertical ? pageSizeY : pageSizeX; }
    bool PageForward(bool vertical) override;
    bool PageBack(bool vertical) override;
    void SetAnimateStyle(int style) override { animateStyle = style; }
    int GetAnimateStyle() override { return animateStyle; }

    // Control and layer operations: a panel is a container that takes no focus or capture.
    void Draw(CDC* dc, const RECT* clip) override;
    int SaveBackground(CDC* dc) override;
    int IsContainer() override { return 1; }
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnRButtonDown(UINT flags, POINT point) override;
    int OnMouseWheel(UINT flags, short delta, POINT point) override;

    // Moves the scroll position of the axis by delta, held to 0 .. range; whether either
    // position changed. Nothing on an axis without a range.
    bool ScrollPanelBy(bool vertical, int delta);
    // Moves the children from the view offset to the scroll position in that many repaints.
    void AnimateScroll(int steps);

    Gdiplus::Bitmap* GetBackgroundBitmap() const { return backgroundBitmap; }
    POINT GetViewOffset() const { return POINT{viewOffsetX, viewOffsetY}; }

private:
    Gdiplus::Bitmap* backgroundBitmap = nullptr;  // the image cache's
    int viewOffsetX = 0;
    int viewOffsetY = 0;
    int scrollPosX = 0;
    int scrollPosY = 0;
    int scrollRangeX = 0;
    int scrollRangeY = 0;
    int pageSizeX = 0;
    int pageSizeY = 0;
    int animateStyle = 0;
};
