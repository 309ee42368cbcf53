/*
 * Passes the skin library's requests on to the process-wide helpers and the handler subsystem, and
 * stops null handlers before they reach the latter.
 */
#include "panel/shell/shell_skin_services.h"

#include "panel/shell/lumivet_app.h"

std::u16string CShellSkinServices::ResolveSkinPath(const std::u16string& path) {
    // The leading :: selects the global function; without it the member would call itself without
    // end.
    return ::ResolveSkinPath(path);
}
std::u16string CShellSkinServices::LocalizeText(const std::u16string& text) {
    return ::LocalizeText(text);
}
std::u16string CShellSkinServices::TranslateText(const std::u16string& text, int toDisplay) {
    return ::TranslateText(text, toDisplay);
}
std::u16string CShellSkinServices::GetCurrentLanguage() {
    return ::GetCurrentLanguage();
}
IEventListener* CShellSkinServices::GetListeners(IHandler* handler) {
    return handler != nullptr ? subsystems->GetHandlerListeners(handler) : nullptr;
}
void CShellSkinServices::ReleaseHandler(IHandler* handler) {
    if (handler != nullptr)
        subsystems->ReleaseHandler(handler);
}
