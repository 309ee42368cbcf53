/*
 * Holds the pointer through which the skin library reaches the panel shell, and hands out a
 * built-in object while none is set, so callers need no null check.
 */
#include "panel/skin/skin_shell_services_interface.h"

namespace {

// What the library answers before the shell has started (and in tools that have no shell).
class CBuiltInShellServices final : public ISkinShellServices {
public:
    std::u16string ResolveSkinPath(const std::u16string& path) override { return path; }
    std::u16string LocalizeText(const std::u16string& text) override { return text; }
    std::u16string TranslateText(const std::u16string&, int) override { return {}; }
    std::u16string GetCurrentLanguage() override { return u"en-US"; }
    IEventListener* GetListeners(IHandler*) override { return nullptr; }
    void ReleaseHandler(IHandler*) override {}
};

CBuiltInShellServices g_builtIn;
ISkinShellServices* g_services = nullptr;

}  // namespace

// Takes effect at the next GetSkinShellServices call; a pointer fetched earlier still leads to the
// previous object.
void SetSkinShellServices(ISkinShellServices* services) {
    g_services = services;
}

ISkinShellServices* GetSkinShellServices() {
    return g_services != nullptr ? g_services : &g_builtIn;
}
