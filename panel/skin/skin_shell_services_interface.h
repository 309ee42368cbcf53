// What the skin library needs of the panel shell: skin paths, language texts and the page
// handlers' listener set. The shell sits above the library, so it hands these in once at
// start-up (SetSkinShellServices) instead of the library linking to it.
#pragma once

#include <string>

struct IEventListener;
struct IHandler;

struct ISkinShellServices {
    // The skin folder prefixed unless the path is already absolute.
    virtual std::u16string ResolveSkinPath(const std::u16string& path) = 0;
    // A text beginning "ml_" replaced by the current language's text for that key.
    virtual std::u16string LocalizeText(const std::u16string& text) = 0;
    // toDisplay 1: key to the language text (empty when unknown); 0: text back to its key.
    virtual std::u16string TranslateText(const std::u16string& text, int toDisplay) = 0;
    // The user-interface language code, "en-US" when unset.
    virtual std::u16string GetCurrentLanguage() = 0;
    // The handler's listener set (the handler interface derives from it); null for null.
    virtual IEventListener* GetListeners(IHandler* handler) = 0;
    // The handler's own release operation, which deletes it.
    virtual void ReleaseHandler(IHandler* handler) = 0;

protected:
    ~ISkinShellServices() = default;
};

// Not owned; null restores the built-in answers (paths and texts unchanged, language "en-US",
// no listeners, handlers never released).
void SetSkinShellServices(ISkinShellServices* services);
ISkinShellServices* GetSkinShellServices();
