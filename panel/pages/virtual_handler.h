// The virtual speaker page "SpeakerVirtual": eight virtual loudspeakers placed around the
// listener in the room control "PanelVSRoom", which the user drags one by one, turns as a ring or
// lets rotate on its own; a level bar and text per speaker, the effect switch, four rotation
// modes, reset, every speaker 1 dB up or down, and channel copy. Every setting lives in the
// device (angles in degrees, distances with 50 on the room's circle); the rotation mode lives in
// four panel-side pseudo properties. Level and distance are two views of one value: the page
// stores a distance and asks the device side for the level of a distance and the reverse.
//
// Threads: the room may call OnSpeakerAnglesChanged and OnSpeakerAnimationStep from its
// animation thread; everything else runs on the user-interface thread. The speaker lock keeps
// a ring turn's eight angle writes and a level step's writes from interleaving. Off the
// user-interface thread the page touches no control: it asks the host for the room's redraw,
// and the change reports of its writes wait for the user-interface thread's next call.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "panel/pages/handler.h"
#include "panel/skin/crit_sec_lock.h"

class CPanelVirtualSpeaker;

struct IVirtualHandler {
    virtual int SetEnabled() = 0;
    // 0 Manual, 1 Clockwise, 2 CounterClockwise, 3 WiseArround (the ring turns as one).
    virtual int SetRotationMode(int mode) = 0;
    virtual int ResetRoom() = 0;
    virtual int RaiseSpeakerLevel() = 0;
    virtual int LowerSpeakerLevel() = 0;
    // Index 0..7, angle in radians, ratio 0..1 of the room's radius.
    virtual int SetSpeakerPosition(int index, float angle, float ratio, int redraw) = 0;
    virtual int SetChannelCopy() = 0;

protected:
    ~IVirtualHandler() = default;
};

// The page's conversions between the room (radians, ratios of its radius) and the device
// (degrees, distances with 50 on the circle). Degrees go to radians by 0.0175 and come back by
// 57.3, which are not exact reciprocals: an angle read, shown and written back stays the same
// whole degree. Angles past +180 wrap to the negative side; below -180 they are kept. A value
// that is no angle gives 0.
float DegreesToRoomRadians(int32_t degrees);
int32_t RoomRadiansToDegrees(float radians);
float DistanceToRoomRatio(int32_t distance);
// Never nearer than 19, the room's nearest place.
int32_t RoomRatioToDistance(float ratio);

class CVirtualHandler : public CBaseHandler, public IVirtualHandler {
public:
    // The speakers in the page's order, with their property infixes and control prefixes.
    static constexpr int kSpeakers = 8;
    static constexpr int kHead = 8;
    // Levels in dB that the steps keep to, and the level of a reset.
    static constexpr int kLowestLevel = -13;
    static constexpr int kHighestLevel = 4;
    static constexpr int kResetLevel = -4;

    CVirtualHandler();

    // IVirtualHandler.
    int SetEnabled() override;
    int SetRotationMode(int mode) override;
    int ResetRoom() override;
    int RaiseSpeakerLevel() override;
    int LowerSpeakerLevel() override;
    int SetSpeakerPosition(int index, float angle, float ratio, int redraw) override;
    int SetChannelCopy() override;

    // IHandler.
    void OnDeactivate() override;
    void Refresh(bool redraw) override;
    void OnMarkupLoaded() override;
    int IsDeviceStateChanged() override;
    bool GetControlEnabled(const std::u16string& controlName) override;

    int OnButtonClick(const std::u16string& controlName) override;
    int OnSpeakerMoved(int index, float angle, float ratio, int flag) override;
    int OnSpeakerAnglesChanged(const float* angles, int redraw) override;
    void OnSpeakerAnimationStep() override;

    void LoadSpeakerLayout();
    void UpdateControls();
    void SelectRotationButton(bool redraw);
    void StepSpeakerLevels(int step);
    // The device's level in dB of a distance; 0 when it does not answer.
    int32_t DistanceToLevel(int32_t distance);

    // The device's defaults, written only when it cannot tell whether the effect is on.
    static void InitDefaults(int32_t endpointType);

    CCritSecLock speakerLock;

protected:
    // The room control; null without one.
    CPanelVirtualSpeaker* Room();
    // Tells the main handler of each property written, with flag 0; off the user-interface
    // thread they wait for its next call into the page.
    void Announce(const std::vector<const char16_t*>& properties);
    // The reports that waited.
    void DeliverAnnouncements();

private:
    // Shows a speaker's level on its bar and its text.
    void ShowLevel(int index, int32_t level, bool redraw);
    int32_t EndpointOfAngles() const { return endpointField; }

    const DWORD userInterfaceThread;
    // Found when the page is built, for the animation thread, which does not search the page.
    CPanelVirtualSpeaker* roomControl = nullptr;
    std::mutex waitingLock;
    std::vector<const char16_t*> waiting;
};

class CSpeakerVirtualHandler : public CVirtualHandler {
public:
    CSpeakerVirtualHandler() {
        name = u"SpeakerVirtualHandler";
        endpointField = 1;
    }
};

// The device's distance for a level in dB; 0 when it does not answer.
int32_t DistanceForLevel(int32_t endpointType, int32_t level);

// The registry entry of "SpeakerVirtual".
CDynamicClass* SpeakerVirtualHandlerClass();
