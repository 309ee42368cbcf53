// The information dialog's page ("DialogInfo"): what the headset's driver says of itself (its
// codec, driver version, 3D engine, DirectX version and audio controller), the panel's version,
// a link to the maker's site and the close buttons.
#pragma once

#include <string>

#include "panel/pages/handler.h"

struct IInfoHandler {
    virtual void ShowDetails() = 0;
    virtual void CloseWithCancel() = 0;
    virtual void CloseWithOk() = 0;

protected:
    ~IInfoHandler() = default;
};

class CInfoHandler : public CBaseHandler, public IInfoHandler {
public:
    // The panel's own version.
    static constexpr const char16_t* kPanelVersion = u"0.1.0.19";
    // The controls of the device's texts and the properties they show.
    struct DeviceText {
        const char16_t* control;
        const char16_t* property;
    };
    static constexpr DeviceText kDeviceTexts[] = {{u"AudioCodec", u"GetAudioCodecName"},
                                                  {u"DriverVer", u"GetDriverVer"},
                                                  {u"3DAudioEngine", u"Get3DAudioEngine"},
                                                  {u"DirectXVer", u"GetDirectXVer"},
                                                  {u"AudioController", u"GetAudioController"}};

    CInfoHandler() { name = u"InfoHandler"; }

    void Initialize() override;
    bool GetControlEnabled(const std::u16string& controlName) override;
    int OnButtonClick(const std::u16string& controlName) override;

    // The detail list of the panel's components has no way to be shown.
    void ShowDetails() override {}
    void CloseWithCancel() override;
    void CloseWithOk() override;

    int32_t detailScrollPosition = 0;
    int32_t summaryMode = 1;

private:
    void EnableArrows();
};

// The registry entry of "DialogInfo".
CDynamicClass* InfoHandlerClass();
