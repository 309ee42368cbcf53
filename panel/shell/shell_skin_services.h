// What the shell hands the skin library: the process-wide helpers (skin paths, language texts)
// and the handler framework for the handlers that skin objects carry.
#pragma once

#include <string>

#include "panel/skin/skin_shell_services_interface.h"

struct IAppSubsystems;

class CShellSkinServices final : public ISkinShellServices {
public:
    explicit CShellSkinServices(IAppSubsystems* subsystems) : subsystems(subsystems) {}
    std::u16string ResolveSkinPath(const std::u16string& path) override;
    std::u16string LocalizeText(const std::u16string& text) override;
    std::u16string TranslateText(const std::u16string& text, int toDisplay) override;
    std::u16string GetCurrentLanguage() override;
    IEventListener* GetListeners(IHandler* handler) override;
    void ReleaseHandler(IHandler* handler) override;

private:
    IAppSubsystems* subsystems;
};
