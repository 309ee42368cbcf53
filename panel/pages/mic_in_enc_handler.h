// The microphone noise-cancellation page "MicInENC": two buttons, "ENCOn" and "ENCOff", switch
// the headset's noise cancellation (the microphone's "HWENCControl") and show which state the
// device is in.
#pragma once

#include "panel/pages/handler.h"

struct IMicInENCHandler {
    // Writes the switch; 1 when the device binding reported success. The control name is not
    // used.
    virtual int SetEnc(const std::u16string& controlName, bool on) = 0;

protected:
    ~IMicInENCHandler() = default;
};

class CMicInENCHandler : public CBaseHandler, public IMicInENCHandler {
public:
    CMicInENCHandler() { name = u"MicInENC"; }

    void Refresh(bool redraw) override;
    int IsDeviceStateChanged() override;
    int32_t GetEndpointType() override { return 2; }
    int OnButtonClick(const std::u16string& controlName) override;

    int SetEnc(const std::u16string& controlName, bool on) override;

    // Whether noise cancellation is on, as the last refresh or click of any instance of the page
    // left it: one value for the whole program.
    static bool IsEncOn();
};

CDynamicClass* MicInENCHandlerClass();
