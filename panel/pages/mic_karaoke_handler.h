// The microphone effect page ("MicInKaraoke"): two effects on the recording side of the headset
// that exclude each other, an echo on the voice with its level and a voice changer with four
// voices (monster, cartoon, man, woman). Switching one on switches the other off. The values
// live in the device; the page keeps the last ones it read or wrote.
#pragma once

#include <cstdint>
#include <string>

#include "panel/pages/effect_pair_handler.h"
#include "panel/pages/page_property.h"
#include "panel/shell/driver_instance.h"

struct IMicInKaraokeHandler {
    // Each gives 1 when the device took the value. The two switches toggle.
    virtual int SetEchoEnabled() = 0;
    virtual int SetEchoLevel(float level) = 0;
    virtual int SetMagicVoiceEnabled() = 0;
    // 0 monster, 1 cartoon, 2 man, 3 woman.
    virtual int SetMagicVoiceSelection(int32_t index) = 0;

protected:
    ~IMicInKaraokeHandler() = default;
};

class CMicInKaraokeHandler : public CEffectPairHandler, public IMicInKaraokeHandler {
public:
    CMicInKaraokeHandler() { name = u"MicInKaraokeHandler"; }

    // IMicInKaraokeHandler.
    int SetEchoEnabled() override;
    int SetEchoLevel(float level) override;
    int SetMagicVoiceEnabled() override;
    int SetMagicVoiceSelection(int32_t index) override;

    // IHandler.
    int IsDeviceStateChanged() override;
    int32_t GetEndpointType() override { return EndpointType_MicIn; }
    int OnButtonClick(const std::u16string& controlName) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;

    // The echo first, the voice changer second.
    void ReadDeviceState() override;
    void UpdateControls(bool echoPart, bool voicePart) override;
    int ResetEchoLevel();

    // Defaults for a capture endpoint whose device cannot answer an effect's switch: off, echo
    // level 0, the cartoon voice.
    static void InitDefaults(int32_t endpointType, int echoSupported, int voiceChangerSupported);

    int32_t echoEnabled = 0;
    int32_t magicVoiceEnabled = 0;
    float echoLevel = 0;
    int32_t magicVoiceSelection = 0;
    // The binding's result of the last echo level write, and a refused level the page has not
    // said yet.
    int levelResult = 0;
    page_property::CRefusedLevel refusedLevel;

private:
    // Switches one effect (the other's switch written off first when this one goes on).
    int ToggleExclusive(bool echo);
    // Whether the page's endpoint offers the feature ("SingingEcho", "MagicVoice").
    bool Offers(const char16_t* feature);
    // "<endpoint>.<property>" of the page's endpoint, as this page reports its changes.
    std::u16string FullName(const char16_t* property);
};

CDynamicClass* MicInKaraokeHandlerClass();
