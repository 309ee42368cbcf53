// What the application object brings up, runs and takes down above the shell, as the panel
// program has them: the markup controller, the device binding, the markup dialogs and the main
// dialog; and what the markup and skin layers need of the handler framework (handlers by page
// name, their root panels, their listener sets, page loading). One object serves the whole
// process; it registers itself with the markup layer while it lives.
#pragma once

#include <string>

#include "panel/markup/zml_shell_services.h"
#include "panel/shell/lumivet_app.h"

class CZmlController;
struct IDriverInstance;

class CPanelSubsystems final : public IAppSubsystems, public IZmlShellServices {
public:
    CPanelSubsystems();
    ~CPanelSubsystems();
    CPanelSubsystems(const CPanelSubsystems&) = delete;
    CPanelSubsystems& operator=(const CPanelSubsystems&) = delete;

    // IAppSubsystems.
    void CreateMarkupController() override;
    void ReleaseMarkupController() override;
    CDialog* CreateMarkupDialog(UINT templateId, CWnd* parent,
                                const std::u16string& markupPath) override;
    bool CreateDeviceBinding() override;
    bool InitializeDeviceBinding() override;
    void ReleaseDeviceBinding() override;
    CDialog* CreateMainDialog() override;
    IEventListener* GetHandlerListeners(IHandler* handler) override;
    void ReleaseHandler(IHandler* handler) override;
    void ShowTrayIcon(bool show) override;
    void RestoreMainWindow() override;

    // IZmlShellServices.
    std::u16string GetSkinFolder() override;
    IHandler* CreateHandlerByName(const std::u16string& name) override;
    void SetRootPanel(IHandler* handler, CLayerWnd* panel) override;
    void OnMarkupLoaded(IHandler* handler) override;
    int LoadPage(IHandler* handler, const std::u16string& pageName, IZmlObject* parent,
                 const RECT& area, int visible) override;

    // The controller's report of what the skin lacks (missing images, unknown names, files that
    // cannot be read), one line per problem; empty when the skin built cleanly. What the
    // controller reported is kept when it is released, so the program can tell it at its end.
    std::u16string DescribeSkinProblems() const;

private:
    CZmlController* controller = nullptr;
    std::u16string releasedProblems;  // the report of a controller released
    IDriverInstance* driver = nullptr;
};
