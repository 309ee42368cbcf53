// The common logic of the volume pages (the loudspeaker page and the microphone page derive from
// it): channel sliders with their dB boxes, mute buttons, the link buttons that tie the two
// channels of a pair together, the pins that step a level by the device's step, and the second
// ("AA") volume stage of a microphone. Every value lives in the device: the handler reads what it
// shows at each refresh and each event, and writes what the user changed.
//
// Channel numbers live in the controls' Tag (decimal; -1 all channels). Controls whose name is
// "AALeft", "AARight", "AALdB" or "AARdB" address the second stage, whose property names begin
// with "AA". A control the page does not contain is skipped.
#pragma once

#include <string>

#include "panel/pages/handler.h"
#include "panel/pages/page_link_interfaces.h"
#include "panel/pages/page_property.h"

class CxSkinSlider;

struct IVolHandler {
    // Each answers 1 when the device binding reported success, else 0.
    virtual int SetMute(const std::u16string& buttonName, bool on) = 0;
    virtual int SetBalance(const std::u16string& buttonName, bool on) = 0;
    virtual int SetScalarVolume(const std::u16string& controlName, int channel, float scalar) = 0;
    virtual int SetVolume(const std::u16string& controlName, int channel, float db) = 0;

protected:
    ~IVolHandler() = default;
};

// A channel slider, its dB box, its partner of the pair with the partner's box, and the pair's
// link button. A name in no row yields a row of empty names.
struct ChannelControlNames {
    const char16_t* slider;
    const char16_t* dbBox;
    const char16_t* partner;
    const char16_t* partnerDbBox;
    const char16_t* linkButton;
};
struct DbBoxNames {
    const char16_t* dbBox;
    const char16_t* slider;
};
struct PinButtonNames {
    const char16_t* pin;
    const char16_t* dbBox;
};

const ChannelControlNames& ChannelControlRow(const std::u16string& sliderName);
// By index (the loudspeaker page walks rows 4 to 11), or by the box's name.
inline constexpr int kDbBoxRows = 12;
const DbBoxNames& DbBoxRow(int index);
const DbBoxNames& DbBoxRow(const std::u16string& boxName);
const PinButtonNames& PinButtonRow(const std::u16string& pinName);

class CVolHandler : public CBaseHandler, public IVolHandler, public IVolumePageLink {
public:
    // IHandler.
    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override { return 0; }

    // Listeners.
    int OnButtonClick(const std::u16string& controlName) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;
    bool OnTextEnter(const std::u16string& controlName, const std::u16string& text) override;
    bool OnTextKillFocus(const std::u16string& controlName, const std::u16string& text) override;

    // The page's own operations.
    virtual int SetSliderPos(const std::u16string& sliderName, float position);
    virtual int SetDbText(const std::u16string& boxName, const std::u16string& text);
    virtual void SetButtonCheck(const std::u16string& buttonName, int state);
    // Shows the channel's level in its dB box and its scalar on the slider; 1 when the scalar
    // could be read.
    virtual int RefreshChannel(const std::u16string& sliderName);
    virtual bool GetMuteState(const std::u16string& buttonName);
    virtual int GetListenState(const std::u16string&) { return 0; }
    virtual bool GetBalanceState(const std::u16string& buttonName);
    // IVolumePageLink: whether the device's volume state moved since the page showed it.
    bool HasVolumeStateChanged() override { return false; }
    // Dims the sliders of muted channels.
    virtual void UpdateMuteDisplay(bool redraw);

    // IVolHandler.
    int SetMute(const std::u16string& buttonName, bool on) override;
    int SetBalance(const std::u16string& buttonName, bool on) override;
    int SetScalarVolume(const std::u16string& controlName, int channel, float scalar) override;
    int SetVolume(const std::u16string& controlName, int channel, float db) override;

    // "%.1f", with "-0.0" shown as "0.0".
    static std::u16string FormatDb(double db);
    // The level clamped to the device's limits of the control (its AA limits for an AA control),
    // then formatted; the limits are read at every use, a failed read counting as 0.0.
    std::u16string FormatClampedDb(const std::u16string& controlName, double db);
    // The channel's scalar (0 to 1) or its level in dB; 0.0 when the read fails.
    float GetChannelLevel(const std::u16string& controlName, int channel, bool scalar);
    // The Tag as a signed decimal number (its leading numeric part, 0 without one); -101 when
    // the page has no control of that name.
    int GetControlTagNumber(const std::u16string& controlName);
    // The level a typed text asks for, in the notation of the language: the whole text, blanks
    // around it aside, is a sign or none, digits with one decimal mark at the most and at least
    // one digit. The mark is the point, and also the comma where the language writes a decimal
    // comma (the boxes themselves show their levels with a point). Anything else ("abc5", "5abc",
    // "x1", "1e2", "-inf", an empty text) is refused: false, and *db is left as it was.
    static bool ReadTypedLevel(const std::u16string& text, const std::u16string& language,
                               double* db);
    // Whether the language writes its decimals after a comma ("de-DE", "ru-RU"...).
    static bool WritesDecimalComma(const std::u16string& language);
    static bool IsAAControl(const std::u16string& controlName);

protected:
    // The change checks of the derived pages: the device's value against the one the page last
    // read (the property cache). A value the device does not answer is no change; one the page
    // never read is.
    bool IsMuteChanged(bool aa);
    bool IsVolumeChanged(int channel, bool aa);
    bool IsIntegerChanged(const std::u16string& property, int valueType, int valueSize,
                          const int* channel);
    // A float property of the page's endpoint, with or without a channel; stored in the property
    // cache. False when the device did not answer.
    bool ReadFloat(const std::u16string& property, const int* channel, float* value,
                   int fromCache = 0);
    bool ReadInteger(const std::u16string& property, int valueType, int32_t* value,
                     const int* channel = nullptr);
    // A float write of the page's endpoint at the channel; 1 on success. The binding's result is
    // kept in lastLevelResult.
    int WriteLevel(const std::u16string& property, int channel, float value);
    // The last level write was one the user asked for (a slider moved, a level typed or stepped):
    // whether the device refused it. A refusal is kept until the page says it (SayLevelRefusal),
    // the first one of a drag standing for the rest.
    bool NoteAskedLevel();
    // Tells the user in the message box why the device refused the level the user asked for, once,
    // and forgets it. A slider reports each step of a drag (reason 0) and its release (reason 1):
    // the box waits for the release, so that a drag over a refused level asks one question.
    void SayLevelRefusal(int reason = page_property::kFinalPosition);
    // The channel slider and its dB box show the level the device holds, as far as it answers (a
    // read that fails leaves the control as it is): after a refused write the slider goes back.
    void ShowHeldLevel(const std::u16string& sliderName);
    // The base slider move and text entry, without saying a refusal (the pages say it when they are
    // done with the change).
    void MoveChannel(const std::u16string& controlName, float position);
    bool EnterLevel(const std::u16string& controlName, const std::u16string& text);
    // The main handler hears of the change (status flag 0) when the page is hosted by one.
    void Notify(const std::u16string& text);
    // "<endpoint>.<property>@<channel>".
    std::u16string VolumeNotice(const std::u16string& property, int channel);
    CxSkinSlider* FindSlider(const std::u16string& name);
    // Redraws the layer that holds the control.
    void RedrawParentOf(const std::u16string& controlName);
    // Moves the link partner of the slider by the change of its own scalar.
    void FollowPartner(const ChannelControlNames& row, float change);
    // Before Vista a channel at its minimum level is given the scalar 0.0.
    void ZeroScalarAtMinimum(const std::u16string& controlName, int channel);

    int lastLevelResult = 0;
    // A refused level the user asked for that the page has not said yet.
    page_property::CRefusedLevel refusedLevel;
};
