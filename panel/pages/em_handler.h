// The environment page ("SpeakerEM"): the speaker's room effect with its switch, three room
// sizes, the list of environments and four shortcut buttons for four of them. Every value lives
// in the device; the page keeps none and reads the device at every update.
//
// The page shows the switch as the device has it and changes it only when the user clicks it:
// showing the page again never switches the room effect back on.
#pragma once

#include <cstdint>
#include <string>

#include "panel/pages/handler.h"

struct IEMHandler {
    // Toggles the room effect.
    virtual void SetEnabled() = 0;
    // The environment: the item index of the list.
    virtual void SetEnvironment(int32_t index) = 0;
    // 0 small, 1 medium, 2 large.
    virtual void SetRoomSize(int32_t size) = 0;

protected:
    ~IEMHandler() = default;
};

class CEMHandler : public CBaseHandler, public IEMHandler {
public:
    // IEMHandler.
    void SetEnabled() override;
    void SetEnvironment(int32_t index) override;
    void SetRoomSize(int32_t size) override;

    // IHandler.
    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override;
    bool GetControlEnabled(const std::u16string& controlName) override;
    void ApplyLanguage(CLayerWnd* layer, int toDisplay) override;

    int OnButtonClick(const std::u16string& controlName) override;
    void OnComboSelChanged(const std::u16string& controlName, int index) override;

    void UpdateControls(bool readSwitch, bool redraw);

    // Defaults for an endpoint whose device cannot answer the switch: off, small room, the
    // first environment.
    static void InitDefaults(int32_t endpointType);
};

class CSpeakerEMHandler : public CEMHandler {
public:
    CSpeakerEMHandler() { name = u"SpeakerEMHandler"; }
};

CDynamicClass* SpeakerEMHandlerClass();
