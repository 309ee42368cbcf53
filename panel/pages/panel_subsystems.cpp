/*
 * Owns the markup controller and the driver instance, and connects the application shell and the
 * markup layer with the handler framework. The constructor registers this object as the markup
 * layer's services; calls about a handler are then passed on to it, and a null handler is
 * accepted. Controller and driver are made on request, and releasing either twice does no harm
 * because its pointer is cleared.
 */
#include "panel/pages/panel_subsystems.h"

#include "panel/markup/zml_controller.h"
#include "panel/pages/handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/driver_instance.h"

CPanelSubsystems::CPanelSubsystems() {
    RegisterShellHandlers();
    SetZmlShellServices(this);
}

CPanelSubsystems::~CPanelSubsystems() {
    // Withdrawn only if the registration is still this object's, so that of another object stays.
    if (GetZmlShellServices() == this)
        SetZmlShellServices(nullptr);
    ReleaseMarkupController();
    ReleaseDeviceBinding();
}

void CPanelSubsystems::CreateMarkupController() {
    if (controller == nullptr)
        controller = CreateZmlController();
    // Runs on a repeated call too, which makes the existing controller the panel's current one
    // again.
    SetPanelMarkupController(controller);
}

void CPanelSubsystems::ReleaseMarkupController() {
    if (controller == nullptr)
        return;
    // Must come while `controller` is set: DescribeSkinProblems reads the live diagnostics then,
    // and the saved text once the pointer is null.
    releasedProblems = DescribeSkinProblems();
    if (GetPanelMarkupController() == controller)
        SetPanelMarkupController(nullptr);
    controller->Release();
    controller = nullptr;
}

CDialog* CPanelSubsystems::CreateMarkupDialog(UINT templateId, CWnd* parent,
                                              const std::u16string& markupPath) {
    auto* dialog = new CUIDialog(templateId, parent);
    dialog->markupPath = markupPath;
    return dialog;
}

bool CPanelSubsystems::CreateDeviceBinding() {
    // An instance that already exists counts as success and is not stored in `driver`, so
    // ReleaseDeviceBinding releases only one made here.
    if (GetDriverInstance() != nullptr)
        return true;
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr)
        return false;
    driver = new CDriverInstance(app->appFolder, app->dataFolder, app->isVistaOrLater);
    return true;
}

bool CPanelSubsystems::InitializeDeviceBinding() {
    IDriverInstance* binding = GetDriverInstance();
    return binding != nullptr && binding->Initialize() != 0;
}

void CPanelSubsystems::ReleaseDeviceBinding() {
    if (driver == nullptr)
        return;
    driver->Release();
    driver = nullptr;
}

CDialog* CPanelSubsystems::CreateMainDialog() {
    return new CLumivetDlg;
}

IEventListener* CPanelSubsystems::GetHandlerListeners(IHandler* handler) {
    return handler;
}

void CPanelSubsystems::ReleaseHandler(IHandler* handler) {
    if (handler != nullptr)
        handler->Release();
}

namespace {
// The running main dialog, when the program has one.
CLumivetDlg* MainDialog() {
    CLumivetApp* app = GetLumivetApp();
    auto* dialog = app ? dynamic_cast<CLumivetDlg*>(app->m_pMainWnd) : nullptr;
    // A dialog object without a window handle counts as no dialog, so callers may send to its
    // window without a further check.
    return dialog != nullptr && dialog->m_hWnd != nullptr ? dialog : nullptr;
}
}  // namespace

void CPanelSubsystems::ShowTrayIcon(bool show) {
    if (CLumivetDlg* dialog = MainDialog())
        dialog->ShowTrayIcon(show);
}

void CPanelSubsystems::RestoreMainWindow() {
    if (CLumivetDlg* dialog = MainDialog())
        ::SendMessageW(dialog->m_hWnd, WM_COMMAND, kCommandRestore, 0);
}

std::u16string CPanelSubsystems::GetSkinFolder() {
    // The leading :: picks the free function; without it the member would call itself without end.
    return ::GetSkinFolder();
}

IHandler* CPanelSubsystems::CreateHandlerByName(const std::u16string& name) {
    return ::CreateHandlerByName(name);
}

void CPanelSubsystems::SetRootPanel(IHandler* handler, CLayerWnd* panel) {
    if (handler != nullptr)
        handler->SetRootPanel(panel);
}

void CPanelSubsystems::OnMarkupLoaded(IHandler* handler) {
    if (handler != nullptr)
        handler->OnMarkupLoaded();
}

int CPanelSubsystems::LoadPage(IHandler* handler, const std::u16string& pageName,
                               IZmlObject* parent, const RECT& area, int visible) {
    return handler != nullptr && handler->LoadPage(pageName, parent, area, visible != 0) ? 1 : 0;
}

std::u16string CPanelSubsystems::DescribeSkinProblems() const {
    if (controller == nullptr)
        return releasedProblems;
    std::u16string text;
    for (const ZmlDiagnostic& d : controller->GetDiagnostics())
        text += d.Text() + u"\n";
    return text;
}
