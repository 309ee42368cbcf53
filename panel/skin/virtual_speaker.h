// The virtual speaker room: objects 0 to 7 are the speakers C, L, Lb, Ls, R, Rb, Rs, Sw and
// object 8 the listener's head, each at an angle (radians) and a distance ratio of the circle.
#pragma once

#include <string>

#include "panel/skin/skin_ctrl.h"

struct IPanelVirtualSpeakerListener;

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
    // False for an index above 8.
    virtual bool SetSpeakerImage(int index, const std::u16string& path) = 0;
    virtual bool SetSpeakerDisableImage(int index, const std::u16string& path) = 0;
    virtual void SetListener(IPanelVirtualSpeakerListener* listener) = 0;
    // Places the object; no redraw, no event.
    virtual void SetSpeakerPosition(int index, float angle, float distance) = 0;
    virtual int GetAnimationState() = 0;
    // 1 and 2 start the animation thread, 0 and 3 stop it.
    virtual void StartAnimation(int state) = 0;

protected:
    ~IPanelVirtualSpeaker() = default;
};

class CPanelVirtualSpeaker : public CxSkinCtrl, public virtual IPanelVirtualSpeaker {
public:
    CPanelVirtualSpeaker();
    ~CPanelVirtualSpeaker() override;

    // Keeps the angle, stores the distance ratio and moves the object's icon.
    void SetSpeakerDistance(int index, float distance);
    // A fixed object cannot be hit or dragged.
    void SetSpeakerFixed(int index, int fixed);
    // False for an index above 8.
    bool SetSpeakerTooltip(int index, const std::u16string& text);
    // Raises the stop flag and waits for the animation thread to end.
    void StopAnimation();
};
