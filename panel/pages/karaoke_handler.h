// The karaoke page ("SpeakerKaraoke"): key shifting (the music's pitch moved up or down in
// semitones) and vocal cancellation (the singing voice in the middle of the image faded) on the
// speaker's playback. Each has a switch, a level slider with its value shown beside it and a
// reset button. An effect the headset's chip does not offer has all its controls disabled, its
// switch shown off. The values live in the device; the page keeps the last ones it read or wrote.
#pragma once

#include <cstdint>
#include <string>

#include "panel/pages/effect_pair_handler.h"
#include "panel/pages/page_property.h"

struct IKaraokeHandler {
    // Each gives 1 when the device took the value.
    virtual int SetKeyShiftEnabled() = 0;
    virtual int SetKeyShiftLevel(float level) = 0;
    virtual int SetVocalCancelEnabled() = 0;
    virtual int SetVocalCancelLevel(float level) = 0;

protected:
    ~IKaraokeHandler() = default;
};

class CKaraokeHandler : public CEffectPairHandler, public IKaraokeHandler {
public:
    CKaraokeHandler() { name = u"KaraokeHandler"; }

    // IKaraokeHandler.
    int SetKeyShiftEnabled() override;
    int SetKeyShiftLevel(float level) override;
    int SetVocalCancelEnabled() override;
    int SetVocalCancelLevel(float level) override;

    // IHandler.
    int IsDeviceStateChanged() override;
    int OnButtonClick(const std::u16string& controlName) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;

    // The key shift first, the vocal cancellation second.
    void ReadDeviceState() override;
    void UpdateControls(bool keyShiftPart, bool vocalPart) override;
    int ResetKeyShift();
    int ResetVocalCancel();
    void SetValueText(int32_t value, const char16_t* controlName);

    // Defaults for an endpoint whose device cannot answer the key-shift switch: both effects
    // off, vocal cancellation at 50, no key shift.
    static void InitDefaults(int32_t endpointType);

    int32_t keyShiftEnabled = 0;
    int32_t vocalCancelEnabled = 0;
    int32_t keyShiftLevel = 0;
    int32_t vocalCancelLevel = 50;
    // The binding's result of the last level write, and a refused level the page has not said
    // yet.
    int levelResult = 0;
    page_property::CRefusedLevel refusedLevel;

private:
    // One effect's controls, property names and member fields.
    struct Effect;
    static const Effect& KeyShift();
    static const Effect& VocalCancel();
    int SetEffectEnabled(const Effect& effect);
    int SetEffectLevel(const Effect& effect, float level);
    int ResetEffect(const Effect& effect);
    void UpdateEffect(const Effect& effect);
};

class CSpeakerKaraokeHandler : public CKaraokeHandler {
public:
    CSpeakerKaraokeHandler() { name = u"SpeakerKaraokeHandler"; }
};

CDynamicClass* SpeakerKaraokeHandlerClass();
