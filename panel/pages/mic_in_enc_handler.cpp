/*
 * Switches noise cancellation from two opposite buttons and keeps the last known state in one flag
 * that every instance of the page shares. A click sets the flag, writes it through SetEnc and
 * reports the property to the main handler, while Refresh overwrites the flag with what it reads.
 */
#include "panel/pages/mic_in_enc_handler.h"

#include "panel/pages/main_handler.h"
#include "panel/pages/page_property.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"

namespace {

constexpr char16_t kEncProperty[] = u"HWENCControl";

// Shared by every instance of the page; touched on the user-interface thread only.
bool g_encOn = false;

}  // namespace

CDynamicClass* MicInENCHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"MicInENC", CreateHandlerObject<CMicInENCHandler>);
    return entry;
}

bool CMicInENCHandler::IsEncOn() {
    return g_encOn;
}

// Without a driver this returns 0 and shows nothing. Otherwise the driver's result, where 0 is
// success, goes to SayWhyRefused and is turned round, so success returns 1.
int CMicInENCHandler::SetEnc(const std::u16string&, bool on) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 0;
    const int32_t value = on ? 1 : 0;
    const int result = driver->SetProperty(GetEndpointType(), kEncProperty, &value,
                                           PropertyValue_Integer, 4, nullptr, 0, 0, 0);
    page_property::SayWhyRefused(this, result);
    return result == 0 ? 1 : 0;
}

void CMicInENCHandler::Refresh(bool) {
    IDriverInstance* driver = GetDriverInstance();
    int32_t value = 0;
    // GetProperty takes the address of a pointer to the buffer, hence this extra variable.
    void* place = &value;
    // A failed read leaves 0: the page then shows noise cancellation off.
    if (driver != nullptr)
        driver->GetProperty(GetEndpointType(), kEncProperty, &place, PropertyValue_Integer, 4,
                            nullptr, 0, 0, 1, 0);
    g_encOn = value != 0;
    if (auto* on = dynamic_cast<CxSkinButton2*>(FindControl(u"ENCOn")))
        on->SetCheckState(g_encOn ? 1 : 0, 0);
    if (auto* off = dynamic_cast<CxSkinButton2*>(FindControl(u"ENCOff")))
        off->SetCheckState(g_encOn ? 0 : 1, 0);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

int CMicInENCHandler::IsDeviceStateChanged() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 0;
    // The two reads differ only in their last argument, 0 for live and 1 for shown; live 1 against
    // shown 0 returns 1. Both start at 0, so reads that leave them untouched count as no change.
    int32_t live = 0, shown = 0;
    void* livePlace = &live;
    void* shownPlace = &shown;
    driver->GetProperty(GetEndpointType(), kEncProperty, &livePlace, PropertyValue_Integer, 4,
                        nullptr, 0, 0, 0, 0);
    driver->GetProperty(GetEndpointType(), kEncProperty, &shownPlace, PropertyValue_Integer, 4,
                        nullptr, 0, 0, 0, 1);
    return live != shown ? 1 : 0;
}

int CMicInENCHandler::OnButtonClick(const std::u16string& controlName) {
    // Any name other than ENCOn counts as off.
    g_encOn = controlName == u"ENCOn";
    SetEnc(u"BtnEnableENC", g_encOn);
    if (IMainHandler* main = GetMainHandlerInterface())
        main->NotifyPropertyChanged(kEncProperty, 1);
    Initialize();
    return 1;
}
