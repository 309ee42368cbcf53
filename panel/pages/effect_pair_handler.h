// What the karaoke chip's two effect pages share (the speaker's key shift and vocal cancellation,
// the microphone's echo and voice changer): a page of two effects of one endpoint, each with its
// switch and its settings. At every refresh the page reads both from the device and shows them; a
// page that derives says how it reads them and how it shows each effect.
#pragma once

#include "panel/pages/handler.h"

class CEffectPairHandler : public CBaseHandler {
public:
    // IHandler: both effects read from the device and shown.
    void Refresh(bool redraw) override;

    // The page's values of both effects, as the device has them.
    virtual void ReadDeviceState() = 0;
    // The controls of the first effect, of the second, or of both, as the page's values say.
    virtual void UpdateControls(bool firstEffect, bool secondEffect) = 0;
};
