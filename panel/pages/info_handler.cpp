/*
 * Fills a dialog page with texts read from the driver and answers its buttons. Initialize asks the
 * driver for one property per row of kDeviceTexts, puts each answer into that row's control and
 * then sets the scroll arrows. Clicks reach OnButtonClick by control name and open a link, end the
 * host dialog or page the detail list, after which the arrows are set again.
 */
#include "panel/pages/info_handler.h"

#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_panel.h"
#include "platform/win32user/winuser.h"

CDynamicClass* InfoHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"DialogInfo", CreateHandlerObject<CInfoHandler>);
    return entry;
}

void CInfoHandler::Initialize() {
    IDriverInstance* driver = GetDriverInstance();
    for (const DeviceText& row : kDeviceTexts) {
        char16_t text[256] = {};
        // The driver is given the address of this pointer, not the buffer itself, and the size in
        // bytes: 256 two-byte characters make 512.
        void* place = text;
        const bool read =
            driver != nullptr &&
            driver->GetProperty(GetEndpointType(), row.property, &place, PropertyValue_Text,
                                sizeof(text), nullptr, 0, 0, 1, 0) == 0;
        // Ends the string inside the buffer even if the driver filled all 256 places; the last
        // character is then lost.
        text[255] = 0;
        // A text the device does not report (or no device) says so: a blank row looks like a
        // fault of the dialog.
        const std::u16string shown = read ? std::u16string(text) : std::u16string();
        if (CxSkinCtrl* control = FindControl(row.control))
            control->SetText(shown.empty() ? LocalizeText(u"ml_Info_NotReported") : shown);
    }
    if (CxSkinCtrl* version = FindControl(u"CPLVer"))
        version->SetText(kPanelVersion);
    EnableArrows();
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

// Up needs a position other than 0, down one below the scroll size: at position 0 of 40 only down
// is live, at 40 only up. Without the list, and for other controls, the answer is true.
bool CInfoHandler::GetControlEnabled(const std::u16string& controlName) {
    auto* list = dynamic_cast<CxSkinPanel*>(FindControl(u"PanelDetailList"));
    if (list == nullptr)
        return true;
    if (controlName == u"ArrowUp")
        return list->GetScrollPos(true) != 0;
    if (controlName == u"ArrowDown")
        return list->GetScrollPos(true) < list->GetScrollSize(true);
    return true;
}

void CInfoHandler::EnableArrows() {
    for (const char16_t* arrow : {u"ArrowUp", u"ArrowDown"})
        if (CxSkinCtrl* control = FindControl(arrow))
            control->Enable(GetControlEnabled(arrow) ? 1 : 0, 1);
}

void CInfoHandler::CloseWithCancel() {
    // The cast gives null without a host window and also for a host that is no dialog; nothing is
    // closed then.
    if (auto* dialog = dynamic_cast<CDialog*>(GetHostWindow()))
        dialog->EndDialog(IDCANCEL);
}

void CInfoHandler::CloseWithOk() {
    if (auto* dialog = dynamic_cast<CDialog*>(GetHostWindow()))
        dialog->EndDialog(IDOK);
}

int CInfoHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"BtnUrl") {
        CxSkinCtrl* button = FindControl(controlName);
        const std::u16string link = button ? button->GetTag() : std::u16string();
        if (!link.empty())
            OpenWebLink(link);
    } else if (controlName == u"BtnExit" || controlName == u"DetailWindowExit") {
        CloseWithCancel();
    } else if (controlName == u"BtnClose" || controlName == u"DetailWindowClose") {
        CloseWithOk();
    } else if (controlName == u"BtnDetail") {
        ShowDetails();
    } else if (controlName == u"ArrowUp" || controlName == u"ArrowDown") {
        if (auto* list = dynamic_cast<CxSkinPanel*>(FindControl(u"PanelDetailList"))) {
            if (controlName == u"ArrowUp")
                list->PageForward(true);
            else
                list->PageBack(true);
            // Read after paging, so the field holds the position reached.
            detailScrollPosition = list->GetScrollPos(true);
        }
        EnableArrows();
    }
    return 1;
}
