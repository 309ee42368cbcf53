#include "panel/pages/page_property.h"

#include "panel/pages/handler.h"
#include "panel/pages/main_handler.h"
#include "panel/shell/lumivet_app.h"

namespace page_property {

bool ReadInt(int32_t endpointType, const char16_t* name, int kind, int32_t* value, Read from) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    int32_t answer = 0;
    void* place = &answer;
    const int store = from == Read::Keep ? 1 : 0;
    const int fromCache = from == Read::Cached ? 1 : 0;
    if (driver->GetProperty(endpointType, name, &place, kind, 0, nullptr, 0, 0, store, fromCache) !=
        0)
        return false;
    *value = answer;
    return true;
}

int WriteInt(int32_t endpointType, const char16_t* name, int kind, int32_t value) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return kDeviceFailure;
    return driver->SetProperty(endpointType, name, &value, kind, 0, nullptr, 0, 0, 0);
}

bool LiveDiffersFromKept(int32_t endpointType, const char16_t* name, int kind, int32_t* live,
                         int32_t* kept) {
    ReadInt(endpointType, name, kind, live, Read::Live);
    ReadInt(endpointType, name, kind, kept, Read::Cached);
    return *live != *kept;
}

void Notify(CBaseHandler* page, const std::u16string& text, int status) {
    if (IMainHandler* main = page->GetMainHandlerInterface())
        main->NotifyPropertyChanged(text.c_str(), status);
}

int ShowMessage(CBaseHandler* page, const char16_t* titleKey, const char16_t* textKey, int type) {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr)
        return -1;
    return app->ShowMessageBox(page->GetHostWindow(), app->GetLanguageText(textKey),
                               app->GetLanguageText(titleKey), type);
}

std::u16string LanguageText(const char16_t* key) {
    CLumivetApp* app = GetLumivetApp();
    return app ? app->GetLanguageText(key) : std::u16string();
}

}  // namespace page_property
