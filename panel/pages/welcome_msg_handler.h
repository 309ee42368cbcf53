// The welcome dialog's page ("Dialog_WelcomeMsg"): a few lines that tell a new user what the
// panel offers, a close button, and the box that keeps the dialog from opening at the next start.
// The box is the settings dialog's "DisableWelcomeMsg" choice: both show and write the same
// setting, and a tick here is kept at once, however the dialog is then closed.
#pragma once

#include <string>

#include "panel/pages/handler.h"

class CWelcomeMsgHandler : public CBaseHandler {
public:
    CWelcomeMsgHandler() { name = u"WelcomeMsgHandler"; }

    void Initialize() override;
    int OnButtonClick(const std::u16string& controlName) override;

    // The state of the "DisableWelcomeMsg" box.
    int32_t welcomeSuppressed = 0;

private:
    void EndWith(int result);
};

// The registry entry of "Dialog_WelcomeMsg".
CDynamicClass* WelcomeMsgHandlerClass();
