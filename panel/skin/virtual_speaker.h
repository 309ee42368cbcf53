// The virtual speaker room: objects 0 to 7 are the speakers C, L, Lb, Ls, R, Rb, Rs, Sw and
// object 8 the listener's head, each at an angle (radians, 0 straight ahead, clockwise positive)
// and a distance as a share of the circle's radius. The user drags one speaker, or in the
// rotate-all state turns all but the subwoofer together; the panel can also spin them. The spin
// runs on a periodic timer whose ticks are handled on the user-interface thread, so the angles
// are only ever touched there and listeners get a copy of them.
#pragma once

#include <string>

#include "panel/skin/control_timer.h"
#include "panel/skin/skin_ctrl.h"

class CBaseObj;
struct IPanelVirtualSpeakerListener;
namespace Gdiplus {
class Bitmap;
}

// Animation states.
enum : int {
    VirtualSpeaker_Manual = 0,
    VirtualSpeaker_Clockwise = 1,
    VirtualSpeaker_CounterClockwise = 2,
    VirtualSpeaker_Ring = 3,
};

struct IPanelVirtualSpeaker : virtual IxSkinCtrl {
    // Both throw CxSkinControlsException when a non-empty path does not load.
    virtual void SetBarNormalSkin(const std::u16string& path) = 0;
    virtual void SetBarDisableSkin(const std::u16string& path) = 0;
    // False for an index outside 0 to 8.
    virtual bool SetSpeakerImage(int index, const std::u16string& path) = 0;
    virtual bool SetSpeakerDisableImage(int index, const std::u16string& path) = 0;
    virtual void SetListener(IPanelVirtualSpeakerListener* listener) = 0;
    // Places the object; no redraw, no event.
    virtual void SetSpeakerPosition(int index, float angle, float distance) = 0;
    virtual int GetAnimationState() = 0;
    // 1 and 2 spin (clockwise, anticlockwise), 0 and 3 stop the spin.
    virtual void StartAnimation(int state) = 0;

protected:
    ~IPanelVirtualSpeaker() = default;
};

class CPanelVirtualSpeaker : public CxSkinCtrl, public virtual IPanelVirtualSpeaker {
public:
    static constexpr int kObjectCount = 9;
    static constexpr int kSpeakerCount = 8;
    static constexpr int kSubwoofer = 7;
    static constexpr int kHead = 8;
    // One spin step every 150 ms.
    static constexpr UINT kStepPeriod = 150;
    static constexpr float kStepAngle = 0.035f;
    // The spin step's tick, posted to the host and handed back to the panel.
    static constexpr UINT kAnimationStepMessage = 2029;

    CPanelVirtualSpeaker();
    ~CPanelVirtualSpeaker() override;

    // IxSkinObject: the layer and the objects, then the page's speaker listener and the circle.
    // Throws CxSkinControlsException without a parent.
    int Create() override;
    using CxSkinCtrl::Create;

    // IPanelVirtualSpeaker.
    void SetBarNormalSkin(const std::u16string& path) override;
    void SetBarDisableSkin(const std::u16string& path) override;
    bool SetSpeakerImage(int index, const std::u16string& path) override;
    bool SetSpeakerDisableImage(int index, const std::u16string& path) override;
    void SetListener(IPanelVirtualSpeakerListener* value) override { listener = value; }
    void SetSpeakerPosition(int index, float angle, float distance) override;
    int GetAnimationState() override { return animationState; }
    void StartAnimation(int state) override;

    // Keeps the angle, stores the distance and moves the object.
    void SetSpeakerDistance(int index, float distance);
    // A fixed object cannot be hit or dragged.
    void SetSpeakerFixed(int index, int fixed);
    // False for an index outside 0 to 8.
    bool SetSpeakerTooltip(int index, const std::u16string& text);
    // Stops the spin; a step already on its way to the panel is dropped.
    void StopAnimation();

    // The circle's geometry.
    POINT PolarToPoint(float angle, float distance) const;
    void PointToPolar(POINT point, float* angle, float* distance) const;
    // With clamping, the distance is held to 0.38 .. 1 and the point moved there.
    POINT ClampPoint(POINT point, bool clamp) const;

    // Layer operations.
    void DestroyChildren() override;
    void Draw(CDC* dc, const RECT* clip) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    CLayerWnd* ChildFromPoint(const POINT* point) override;
    int IsContainer() override { return 1; }
    int TakeRedrawRequest() override;
    LRESULT OnControlMessage(UINT message, LPARAM lParam, int reserved) override;
    void Localize(int toDisplay) override;

    // One spin step: every speaker but the subwoofer turns by the step.
    void RotationStep();

    float GetAngle(int index) const;
    float GetDistance(int index) const;
    CBaseObj* GetObject(int index) const;
    int GetDraggedObject() const { return draggedObject; }
    RECT GetCircle() const { return circle; }
    bool IsAnimating() const { return timer.IsRunning(); }
    IPanelVirtualSpeakerListener* GetListener() const { return listener; }

    // Each object drawn turned by its angle's change from its default.
    int rotateImages = 1;

private:
    bool ValidIndex(int index) const { return index >= 0 && index < kObjectCount; }
    void CreateObjects(const RECT& client);
    void PlaceObject(int index);
    // The angles, then the distances, as the listener gets them.
    void ReportAngles();
    void RedrawAfterChange();

    Gdiplus::Bitmap* background = nullptr;  // the image cache's
    Gdiplus::Bitmap* backgroundDisabled = nullptr;
    std::u16string imagePaths[kObjectCount];
    std::u16string disabledPaths[kObjectCount];
    std::u16string tooltips[kObjectCount];
    CBaseObj* objects[kObjectCount] = {};
    int draggedObject = -1;
    float angles[kObjectCount];
    float distances[kObjectCount];
    float anglesAtPress[kObjectCount] = {};
    IPanelVirtualSpeakerListener* listener = nullptr;
    int animationState = VirtualSpeaker_Manual;
    RECT circle = {};
    RECT backgroundRect = {};
    float lastReportedAngle = 0;
    CControlTimer timer;
};
