// The microphone volume page "MicInVol": the microphone's level slider "LeftChannel" with its dB
// box and pins, the mute button, the link button, the listen-to-device check box, and the
// microphone's second volume stage (the "AA" controls, in a panel of their own that is enabled
// only where the device offers the stage). It is a page of its own and may also sit inside the
// loudspeaker page, which then drives it as a child page.
#pragma once

#include "panel/pages/vol_handler.h"

class CMicrophoneVolHandler : public CVolHandler {
public:
    CMicrophoneVolHandler() { name = u"MicrophoneVolHandler"; }

    void Refresh(bool redraw) override;
    int32_t GetEndpointType() override { return 2; }

    int OnButtonClick(const std::u16string& controlName) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;
    bool OnTextEnter(const std::u16string& controlName, const std::u16string& text) override;

    bool HasVolumeStateChanged() override;

    // Whether the device has the second volume stage on the page's endpoint.
    bool IsAAOffered();
    // The listen-to-device box was clicked: the source named by its Tag starts or stops playing
    // on the default playback device, and the choice is kept in the settings when the device
    // took it; the box then shows the kept choice.
    void SwitchListenToDevice();

private:
    // Moves "SecondStageRule" and "CanvasAA" up by the rule's distance from the hidden listen box.
    void CloseListenGap(CxSkinCtrl* listen);
    // "VolumeControl", or "AAVolumeControl" for a name with "AA" in it.
    static const char16_t* VolumePropertyOf(const std::u16string& controlName);
};

CDynamicClass* MicrophoneVolHandlerClass();
