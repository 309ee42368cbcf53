#include "panel/markup/zml_shell_services.h"

namespace {

// Without a shell: nothing names a page handler and no page can be loaded.
class CBuiltInServices final : public IZmlShellServices {
public:
    std::u16string GetSkinFolder() override { return {}; }
    IHandler* CreateHandlerByName(const std::u16string&) override { return nullptr; }
    void SetRootPanel(IHandler*, CLayerWnd*) override {}
    void OnMarkupLoaded(IHandler*) override {}
    int LoadPage(IHandler*, const std::u16string&, IZmlObject*, const RECT&, int) override {
        return 0;
    }
};

CBuiltInServices builtIn;
IZmlShellServices* current = &builtIn;

}  // namespace

void SetZmlShellServices(IZmlShellServices* services) {
    current = services != nullptr ? services : &builtIn;
}

IZmlShellServices* GetZmlShellServices() {
    return current;
}
