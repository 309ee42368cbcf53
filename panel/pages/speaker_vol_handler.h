// The loudspeaker volume page "SpeakerVol": the master volume slider with its dB box, the master
// balance, the master mute, and eight channel sliders in four linked pairs (front, rear, centre
// with the subwoofer, side) with their dB boxes. The page shows the pairs that the endpoint's
// channel layout has (front for stereo; front and rear for four channels; front, rear, centre
// and subwoofer for 5.1; all four for 7.1): each pair sits in its own panel, "CanvasFront",
// "CanvasRear", "CanvasCW" and "CanvasSide". A "MicInVol" panel inside the page, when the skin
// puts one there, is driven as a child page.
#pragma once

#include "panel/pages/vol_handler.h"

class CSpeakerVolHandler : public CVolHandler {
public:
    CSpeakerVolHandler() { name = u"SpeakerVolHandler"; }

    // The pairs by their link button, the panel that holds each, and the lowest channel count
    // that has the pair.
    struct ChannelPair {
        const char16_t* linkButton;
        const char16_t* panel;
        uint32_t minimumChannels;
    };

    // IHandler.
    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override;
    void OnPropertyChanged(const std::u16string& propertyText) override;
    int32_t GetEndpointType() override { return 1; }

    int OnButtonClick(const std::u16string& controlName) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;
    bool OnTextEnter(const std::u16string& controlName, const std::u16string& text) override;
    bool OnTextKillFocus(const std::u16string& controlName, const std::u16string& text) override;

    bool HasVolumeStateChanged() override;
    void UpdateMuteDisplay(bool redraw) override;

    // "MasterdB" shows the master level; each channel row shows its level and scalar. Rows of
    // pairs that the endpoint does not have are left alone.
    int RefreshSpeakerLevels();
    // Shows the pairs of the endpoint's channel layout and hides the others.
    void ShowChannelPairs();

    // The channel count the page lays its pairs out for: the endpoint's largest format.
    uint32_t ChannelLayout();

private:
    bool PairShown(const std::u16string& sliderName);
    void NotifyVolume(int channel);
};

CDynamicClass* SpeakerVolHandlerClass();
