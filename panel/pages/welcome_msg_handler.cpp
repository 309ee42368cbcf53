/*
 * Runs the welcome dialog: it shows whether the dialog is switched off, writes a changed choice to
 * the settings on the click itself, and ends the dialog with IDOK or IDCANCEL depending on the
 * button. The page's flag is the inverse of the stored WelcomeMsg, so it is turned round both when
 * read and when written.
 */
#include "panel/pages/welcome_msg_handler.h"

#include "panel/shell/app_settings.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "platform/mfc/dialog.h"
#include "platform/win32user/winuser.h"

namespace {

AppSettings* Settings() {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->settings.get() : nullptr;
}

}  // namespace

// The static registers the class on the first call; later calls return the same entry.
CDynamicClass* WelcomeMsgHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"Dialog_WelcomeMsg", CreateHandlerObject<CWelcomeMsgHandler>);
    return entry;
}

void CWelcomeMsgHandler::Initialize() {
    AppSettings* settings = Settings();
    // Without settings the box starts unticked; a stored 0 gives 1 and a tick.
    welcomeSuppressed = settings != nullptr && settings->WelcomeMsg == 0 ? 1 : 0;
    if (auto* box = dynamic_cast<CxSkinButton2*>(FindControl(u"DisableWelcomeMsg")))
        box->SetCheckState(welcomeSuppressed, 0);
    Refresh(true);
}

void CWelcomeMsgHandler::EndWith(int result) {
    // Does nothing when the host is not a CDialog.
    if (auto* dialog = dynamic_cast<CDialog*>(GetHostWindow()))
        dialog->EndDialog(result);
}

int CWelcomeMsgHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"DisableWelcomeMsg") {
        welcomeSuppressed = welcomeSuppressed ? 0 : 1;
        // Kept at once: the choice holds whether the dialog is then closed by its button, by
        // Escape, by the main window closing its dialogs, or by the program ending.
        if (AppSettings* settings = Settings()) {
            settings->WelcomeMsg = welcomeSuppressed ? 0 : 1;
            settings->Save();
        }
    } else if (controlName == u"BtnClose") {
        EndWith(IDOK);
    } else if (controlName == u"BtnWinClose") {
        EndWith(IDCANCEL);
    } else {
        return 0;
    }
    return 1;
}
