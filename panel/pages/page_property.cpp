/*
 * Reads and writes integer properties of an endpoint type through the driver instance, and tells
 * the user when a write was refused. WriteAsked reports a refusal at once; a slider's writes go
 * through CRefusedLevel, which keeps the first refusal until the drag ends. Both end in
 * SayWhyRefused, where RefusalTextKey chooses the text and one static flag, shared by the pages,
 * holds back a second box. The remaining helpers reach the main handler and the application, and
 * cope with either being absent.
 */
#include "panel/pages/page_property.h"

#include "panel/pages/handler.h"
#include "panel/pages/main_handler.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_slider.h"

namespace page_property {

bool ReadInt(int32_t endpointType, const char16_t* name, int kind, int32_t* value, Read from) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    int32_t answer = 0;
    void* place = &answer;
    // Keep gives store 1 and fromCache 0, Live gives 0 and 0, Cached gives 0 and 1, so only Keep
    // asks for the cache to be updated.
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

int WriteAsked(CBaseHandler* page, int32_t endpointType, const char16_t* name, int kind,
               int32_t value) {
    const int result = WriteInt(endpointType, name, kind, value);
    SayWhyRefused(page, result);
    return result;
}

const char16_t* RefusalTextKey(int result) {
    switch (result) {
        case 0:
        // A lost connection gets no key, just like success, so no box opens for it.
        case kVornaNoConnection:
            return nullptr;
        case kDeviceNotListed:
            return u"ml_Page_Refused_NoEndpoint";
        case kVornaUnknownProperty:
        case kVornaNotSupported:
        case kVornaReadOnly:
            return u"ml_Page_Refused_NotOffered";
        case kVornaInvalidArgument:
            return u"ml_Page_Refused_Value";
        default:
            return u"ml_Page_Refused_Failed";
    }
}

bool SayWhyRefused(CBaseHandler* page, int result) {
    // A slider dragged over a refused setting asks again with every step; one box says it.
    static bool saying = false;
    const char16_t* key = RefusalTextKey(result);
    if (key == nullptr || saying || page == nullptr)
        return false;
    saying = true;
    ShowMessage(page, u"ml_DialogMsgBox_Error", key, 16);
    saying = false;
    return true;
}

bool CRefusedLevel::Note(int result) {
    if (result == 0)
        return false;
    if (unsaid == 0)
        unsaid = result;
    return true;
}

void CRefusedLevel::Say(CBaseHandler* page, int reason) {
    if (reason == kDragStep || unsaid == 0)
        return;
    // Copied and cleared before the box opens, so a Say that arrives while it is up finds nothing
    // kept, and a later refusal can be kept again.
    const int result = unsaid;
    unsaid = 0;
    SayWhyRefused(page, result);
}

void CRefusedLevel::Settle(CBaseHandler* page, const std::u16string& sliderName, int result,
                           float held, int reason) {
    // The thumb goes back to the held level on each refused step, while the box waits for Say; a
    // result of 0 leaves the slider alone.
    if (Note(result) && page != nullptr)
        if (auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(sliderName)))
            slider->SetPos(held, true);
    Say(page, reason);
}

bool LiveDiffersFromKept(int32_t endpointType, const char16_t* name, int kind, int32_t* live,
                         int32_t* kept) {
    // Both results are dropped, so the caller must fill both values first: starting from 0 and 0,
    // two failed reads report no change.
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
