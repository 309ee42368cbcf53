// The speaker setting page "SpeakerSetting": the playback device's channel count (2, 4, 6 or 8,
// with a headphone choice that counts as 2), channel copy (stereo spread over every speaker) and
// the subwoofer/centre and side/back swaps, an image per speaker of the chosen layout, and the
// speaker test: a click on an image plays that speaker's test sound, the test button plays every
// speaker of the layout in turn. The page logic is CSettingHandler; CSpeakerSettingHandler binds
// it to the Speaker endpoint and adds the channel-count logic. The test itself is the main
// handler's (CSpeakerTest), so that a tone can be ended from anywhere; the page is its listener.
#pragma once

#include <cstdint>
#include <string>

#include "panel/pages/handler.h"

class CSpeakerTest;

struct ISettingHandler {
    virtual int SetChannelCount(int count) = 0;
    virtual int SetChannelCopy() = 0;
    virtual int SetWooferCenterSwap() = 0;
    virtual int SetSideBackSwap() = 0;

protected:
    ~ISettingHandler() = default;
};

class CSettingHandler : public CBaseHandler, public ISettingHandler {
public:
    // Clicks on the test button and the images closer together than this are taken once.
    static constexpr DWORD kClickGateMs = 500;

    // A page that goes away is no test's listener any more.
    ~CSettingHandler() override;

    // IHandler: shown, the page becomes the test's listener (the frame refreshes it); hidden
    // or closed, a tone that plays is stopped without holding the window up.
    void Initialize() override;
    void OnDeactivate() override { StopTestToneAsync(); }
    // Plays every speaker of the layout in turn (nothing here).
    virtual void StartSpeakerTest() {}

    // ISettingHandler: the channel count is the concrete page's.
    int SetChannelCount(int) override { return 0; }
    int SetChannelCopy() override;
    int SetWooferCenterSwap() override;
    int SetSideBackSwap() override;

    int OnButtonClick(const std::u16string& controlName) override;
    // ISoundPlayListener: the tone's image and the test button follow the test.
    void OnPlayStarted(int channel) override;
    void OnPlayStopped(int channel) override;

    // Arms or disarms the clicks of the eight images.
    void ArmImages(int flag);

    // The device's defaults, written only when it has no channel count.
    static void InitDefaults(int32_t endpointType);

    int32_t channelCount = 0;
    DWORD lastTestClick = 0;

protected:
    // Whether a click passes the gate; a passing click is remembered.
    bool PassClickGate();
    // The main handler's speaker test; null without a main handler.
    CSpeakerTest* Test();

private:
    int Toggle(const char16_t* property, const char16_t* checkButton, bool channelCopy);
};

class CSpeakerSettingHandler : public CSettingHandler {
public:
    CSpeakerSettingHandler();

    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override;
    bool GetControlVisible(const std::u16string& controlName) override;
    void StartSpeakerTest() override;
    int SetChannelCount(int count) override;

    // Shows the images and groups of the channel count; with redraw the page is redrawn.
    void UpdateSpeakerImages(bool redraw);
    // Selects the choice of the channel count (none for a count that has none).
    void ShowChannelCount(bool redraw);
};

// The registry entry of "SpeakerSetting".
CDynamicClass* SpeakerSettingHandlerClass();
