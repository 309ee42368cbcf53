// The bass management page ("SpeakerOmbrel"): the speaker's bass management switch, its crossover
// (cut) frequency and bass level, and for each speaker of the current layout whether it is large
// (it plays its own bass) or small (its bass goes to the subwoofer). The page shows the speakers
// of the device's channel count, each in its large or small picture. The values live in the
// device; the page keeps the last ones it read or wrote.
#pragma once

#include <cstdint>
#include <string>

#include "panel/pages/handler.h"
#include "panel/pages/page_property.h"

struct IOmbrelHandler {
    // Each gives 1 when the device took the value.
    virtual int SetEnabled(int flag) = 0;
    virtual int SetCutFrequency(uint32_t value) = 0;
    virtual int SetBassLevel(int value) = 0;
    virtual int SetFrontLarge(int flag) = 0;
    virtual int SetSideLarge(int flag) = 0;
    virtual int SetBackLarge(int flag) = 0;
    virtual int SetCenterLarge(int flag) = 0;

protected:
    ~IOmbrelHandler() = default;
};

// The speakers the page sizes, in its order, with their channel-mask bits (those of the wave
// format) and their small and large pictures.
struct OmbrelSpeaker {
    uint32_t bit;
    const char16_t* smallImage;
    const char16_t* largeImage;
};
inline constexpr int kOmbrelSpeakers = 7;
extern const OmbrelSpeaker kOmbrelSpeakerTable[kOmbrelSpeakers];

class COmbrelHandler : public CBaseHandler, public IOmbrelHandler {
public:
    COmbrelHandler() { name = u"OmbrelHandler"; }

    // IOmbrelHandler.
    int SetEnabled(int flag) override;
    int SetCutFrequency(uint32_t value) override;
    int SetBassLevel(int value) override;
    int SetFrontLarge(int flag) override;
    int SetSideLarge(int flag) override;
    int SetBackLarge(int flag) override;
    int SetCenterLarge(int flag) override;

    // IHandler.
    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override;

    int OnButtonClick(const std::u16string& controlName) override;
    void OnComboSelChanged(const std::u16string& controlName, int index) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;

    void LoadState();
    // Sets one speaker's size and writes the sizes of all; 0 for an index past the speakers or a
    // refused write.
    int ApplySpeakerSize(int index, int flag);

    // Defaults for an endpoint whose device cannot answer the switch: off, crossover 100, bass
    // level 0, every speaker small.
    static void InitDefaults(int32_t endpointType);

    uint32_t cutFrequency = 100;
    int32_t bassLevel = 0;
    int32_t enabled = 0;
    int32_t large[kOmbrelSpeakers] = {};
    int32_t channelCount = 2;
    // The binding's result of the last level write, and a refused level the page has not said
    // yet.
    int levelResult = 0;
    page_property::CRefusedLevel refusedLevel;
};

CDynamicClass* OmbrelHandlerClass();
