/*
 * Holds what the panel's page handlers have in common: creating a handler by page name, loading
 * its markup, finding its controls and passing refreshes, property changes and language changes
 * down to child handlers. Lookups start at the handler's root panel, and the main handler is
 * reached from the root layer, so most helpers do nothing or return null while a page has no
 * panel. The device is reached through the driver instance, which is tested for null, and writes
 * that other pages should hear of are announced through the main handler. Menus and the speaker
 * test's stop event belong to the handler and have their own rules for when they are released.
 */
#include "panel/pages/handler.h"

#include <atomic>
#include <cstring>

#include "panel/markup/zml_controller.h"
#include "panel/pages/app_setting_handler.h"
#include "panel/pages/effect_pages.h"
#include "panel/pages/info_handler.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/mic_in_enc_handler.h"
#include "panel/pages/microphone_vol_handler.h"
#include "panel/pages/page_property.h"
#include "panel/pages/panel_profile_handler.h"
#include "panel/pages/panel_status_handler.h"
#include "panel/pages/profile_dialog_handlers.h"
#include "panel/pages/speaker_pages.h"
#include "panel/pages/speaker_test.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/pages/ui_dialog.h"
#include "panel/pages/welcome_msg_handler.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_text_box.h"
#include "platform/common/printf_engine.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/thread.h"
#include "platform/win32user/winuser.h"

namespace {

// Null until SetPanelMarkupController is called; LoadPage and BuildSkinMenu return false until
// then. The pointer is only kept here, never deleted.
IZmlController* g_markupController = nullptr;

// Depth first below the layer: skin controls only (anything else is skipped with its subtree),
// a control's own match before its children.
CxSkinCtrl* FindBelow(CLayerWnd* layer, const std::u16string& controlName) {
    for (CLayerWnd* child : layer->children) {
        auto* control = dynamic_cast<CxSkinCtrl*>(child);
        if (control == nullptr)
            continue;
        if (control->name == controlName)
            return control;
        if (control->IsContainer())
            if (CxSkinCtrl* found = FindBelow(control, controlName))
                return found;
    }
    return nullptr;
}

// Unlike FindBelow, a container is searched but its own id is not compared, so only controls that
// hold no others can be found by id. An empty result stands for no match, and the search then goes
// on with the next sibling.
std::u16string NameOfId(CLayerWnd* layer, int id) {
    for (CLayerWnd* child : layer->children) {
        auto* control = dynamic_cast<CxSkinCtrl*>(child);
        if (control == nullptr)
            continue;
        if (control->IsContainer()) {
            std::u16string found = NameOfId(control, id);
            if (!found.empty())
                return found;
        } else if (control->id == id) {
            return control->name;
        }
    }
    return {};
}

// The integer a device property read answers, or false when the device did not answer.
bool ReadInteger(IDriverInstance* driver, int32_t type, const char16_t* property, int valueType,
                 int valueSize, int32_t* out) {
    int32_t value = 0;
    void* place = &value;
    if (driver->GetProperty(type, property, &place, valueType, valueSize, nullptr, 0, 0, 1, 0) != 0)
        return false;
    // A two-byte property fills only the first half of value. Copying it through int16_t keeps the
    // sign: the bytes FF FF give -1, where reading the whole integer would give 65535.
    if (valueSize == 2) {
        int16_t shortValue = 0;
        std::memcpy(&shortValue, &value, sizeof(shortValue));
        *out = shortValue;
    } else {
        *out = value;
    }
    return true;
}

// What the speaker test's stop and the user-interface thread share: whichever of the two is done
// last closes the event and frees the job, so the worker never signals a closed handle however
// long the device takes.
struct ToneStopJob {
    // Owned by the job from the moment the worker thread exists; before that it is still the
    // handler's stopEvent.
    HANDLE event;
    std::atomic<int> owners{2};
};

void LetGoOf(ToneStopJob* job) {
    // fetch_sub returns the count before the subtraction: the first caller gets 2 and leaves, the
    // second gets 1 and frees everything. Neither may touch the job after its call.
    if (job->owners.fetch_sub(1) != 1)
        return;
    CloseHandle(job->event);
    delete job;
}

DWORD WINAPI StopTestToneNow(LPVOID parameter) {
    auto* job = static_cast<ToneStopJob*>(parameter);
    if (IDriverInstance* driver = GetDriverInstance())
        driver->StopTestSound();
    // Signalled before this side lets go, since the event may be closed as soon as it does. It is
    // signalled even without a driver, so the waiting thread does not sit out its whole wait.
    SetEvent(job->event);
    LetGoOf(job);
    return 0;
}

}  // namespace

// CreateHandlerByName finds a page only once its class is in the registry, so this has to come
// before the first page is created by name.
void RegisterShellHandlers() {
    MainHandlerClass();
    MessageBoxHandlerClass();
    SystemTrayHandlerClass();
    RegisterEffectPages();
    SpeakerVolHandlerClass();
    MicrophoneVolHandlerClass();
    MicInENCHandlerClass();
    PanelStatusHandlerClass();
    RegisterSpeakerPages();
    AppSettingHandlerClass();
    InfoHandlerClass();
    PanelProfileHandlerClass();
    ProfileAddingDlgHandlerClass();
    ProfileDeletingDlgHandlerClass();
    WelcomeMsgHandlerClass();
}

void SetPanelMarkupController(IZmlController* controller) {
    g_markupController = controller;
}

IZmlController* GetPanelMarkupController() {
    return g_markupController;
}

// Accepts a null layer, which has no handler, so callers can pass on the result of a lookup
// unchecked.
IHandler* HandlerOfLayer(CLayerWnd* layer) {
    auto* object = layer ? dynamic_cast<CxSkinObject*>(layer) : nullptr;
    if (object == nullptr) {
        // A dialog's root layer answers for the dialog.
        CxSkinObject* owner = layer ? layer->GetOwnerObject() : nullptr;
        return owner ? owner->attachedHandler : nullptr;
    }
    return object->attachedHandler;
}

CDynamicClass* RegisterHandlerClass(const std::u16string& pageName, CDynamicObject* (*creator)()) {
    return RegisterDynamicClass(pageName, creator);
}

// Makes a new handler on each call, or returns null for a name that is not registered.
IHandler* CreateHandlerByName(const std::u16string& pageName) {
    CDynamicClass* entry = FindDynamicClass(pageName);
    if (entry == nullptr)
        return nullptr;
    CDynamicObject* object = entry->CreateObject();
    // Only handlers are registered; anything else the registry made is not one.
    auto* handler = dynamic_cast<CBaseHandler*>(object);
    // The object is not handed out, so it has to be deleted here; deleting null, when nothing was
    // created, does no harm.
    if (handler == nullptr) {
        delete object;
        return nullptr;
    }
    return handler;
}

CxSkinCtrl* FindControlByName(IHandler*, CLayerWnd* root, const std::u16string& controlName) {
    return root ? FindBelow(root, controlName) : nullptr;
}

CBaseHandler::~CBaseHandler() {
    // The menu points back to this handler through inheritedHandler, so it goes first.
    CloseTextBoxMenu();
    // Still set only when StopTestToneAsync created the event but could not start a worker;
    // otherwise the job took it over.
    if (stopEvent != nullptr)
        CloseHandle(stopEvent);
}

// The handler deletes itself, so the caller must not use its pointer afterwards.
void CBaseHandler::Release() {
    delete static_cast<CDynamicObject*>(this);
}

bool CBaseHandler::LoadPage(const std::u16string& pageName, IZmlObject* parent, const RECT& area,
                            bool show) {
    IZmlController* controller = GetPanelMarkupController();
    if (controller == nullptr)
        return false;
    // The page name is also the file name: a page "X" is read from "X.zml" in the skin folder,
    // whose path must end with its separator because none is added here.
    const std::u16string path =
        plat::FormatWide(u"%s%s.zml", GetSkinFolder().c_str(), pageName.c_str());
    const ZmlRect rect{area.left, area.top, area.right, area.bottom};
    auto* layer = dynamic_cast<CLayerWnd*>(controller->CreateFromFile(path, parent, &rect));
    if (layer == nullptr)
        return false;
    layer->SetVisible(show ? 1 : 0, 1);
    return true;
}

void CBaseHandler::Refresh(bool redraw) {
    // Children are refreshed without a redraw of their own; a single invalidation of this page's
    // root panel follows if the caller asked for one.
    ForEachChildHandler([](IHandler* child) { child->Refresh(false); });
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

// Matches a part of the name, and the last matching child wins: "EQ" finds a handler named
// "EQHandler". An empty text matches every child and so gives the last one.
IHandler* CBaseHandler::FindChildHandler(const std::u16string& text) {
    IHandler* last = nullptr;
    ForEachChildHandler([&](IHandler* child) {
        if (child->GetName().find(text) != std::u16string::npos)
            last = child;
    });
    return last;
}

int CBaseHandler::IsDeviceStateChanged() {
    int changed = 0;
    ForEachChildHandler([&](IHandler* child) {
        // The walk cannot be broken off, so once one child has reported a change the remaining
        // ones are passed over without being asked.
        if (changed == 0)
            changed = child->IsDeviceStateChanged();
    });
    return changed;
}

// The result is a status and not a handle to close: ShellExecuteW returns more than 32 on success
// and 32 or less on failure, which is what OpenWebLink and OpenLink test.
INT_PTR CBaseHandler::OpenFile(const std::u16string& path) {
    return reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, u"open", path.c_str(), nullptr, nullptr, SW_SHOW));
}

void CBaseHandler::SayWhyNot(const char16_t* textKey) {
    CLumivetApp* app = GetLumivetApp();
    if (app == nullptr)
        return;
    app->ShowMessageBox(GetHostWindow(), app->GetLanguageText(textKey),
                        app->GetLanguageText(u"ml_DialogMsgBox_Error"), 16);
}

void CBaseHandler::OpenWebLink(const std::u16string& link) {
    if (OpenFile(link) <= 32)
        SayWhyNot(u"ml_Info_LinkOpenerMissing");
}

void CBaseHandler::OpenLink(const std::u16string& link) {
    if (OpenFile(link) <= 32)
        SayWhyNot(u"ml_EmailRequest_Error");
}

void CBaseHandler::OnPropertyChanged(const std::u16string& propertyText) {
    ForEachChildHandler([&](IHandler* child) { child->OnPropertyChanged(propertyText); });
}

bool CBaseHandler::IsEndpointPresent() {
    IDriverInstance* driver = GetDriverInstance();
    return driver != nullptr && driver->IsEndpointActive(GetEndpointType()) != 0;
}

void CBaseHandler::ApplyLanguage(CLayerWnd* layer, int toDisplay) {
    if (layer == nullptr)
        return;
    // Walks a copy of the list, so a handler that adds or removes layers while changing its texts
    // does not upset the loop.
    const auto children = layer->children;
    for (CLayerWnd* child : children) {
        // A container with its own handler is left to that handler, which may have texts to set
        // that the markup does not know. Anything else localises itself, and this loop does not go
        // below it.
        IHandler* handler = child->IsContainer() ? HandlerOfLayer(child) : nullptr;
        if (handler != nullptr)
            handler->ApplyLanguage(child, toDisplay);
        else if (auto* control = dynamic_cast<CxSkinCtrl*>(child))
            control->Localize(toDisplay);
    }
}

CxSkinCtrl* CBaseHandler::FindControl(const std::u16string& controlName) {
    return FindControlByName(this, rootPanel, controlName);
}

// Null while the page has no panel or its root layer has no host window, so callers must test the
// result.
IHandler* CBaseHandler::GetMainHandler() {
    CLayerWnd* root = rootPanel ? rootPanel->GetRootLayer() : nullptr;
    if (root == nullptr || root->GetHost() == nullptr)
        return nullptr;
    return HandlerOfLayer(root);
}

IMainHandler* CBaseHandler::GetMainHandlerInterface() {
    // IHandler and IMainHandler are separate bases, so the cast goes by way of the common object.
    // A null at any step comes out as null, as does a main handler without this interface.
    return dynamic_cast<IMainHandler*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(GetMainHandler())));
}

std::u16string CBaseHandler::GetControlNameById(int id) {
    return rootPanel ? NameOfId(rootPanel, id) : std::u16string();
}

int CBaseHandler::FocusControl(const std::u16string& controlName) {
    CxSkinCtrl* control = FindControl(controlName);
    if (control == nullptr)
        return 0;
    // The pointer is turned into a CLayerWnd* before it becomes a number, so the receiver must
    // convert it back to that same type; with several bases, the address of the CxSkinCtrl part
    // may differ.
    control->PostToHost(kCaretRedrawMessage,
                        reinterpret_cast<WPARAM>(static_cast<CLayerWnd*>(control)), 0);
    // Says that the control was found and the message posted, not that the focus has already
    // moved.
    return 1;
}

// Takes the pointer by reference and clears it before the window is destroyed, so code that runs
// during DestroyWindow sees no menu and cannot close it a second time.
void CloseSkinMenu(CxSkinMenu*& menu) {
    CxSkinMenu* closing = menu;
    menu = nullptr;
    if (closing == nullptr)
        return;
    if (closing->m_hWnd != nullptr)
        closing->DestroyWindow();
    delete closing;
}

void CBaseHandler::CloseTextBoxMenu() {
    CloseSkinMenu(textBoxMenu);
}

CWnd* CBaseHandler::GetHostWindow() {
    CLayerWnd* root = rootPanel ? rootPanel->GetRootLayer() : nullptr;
    return root ? root->GetHost() : nullptr;
}

// Leaves the menu with the caller in every case: after false it still has to be closed with
// CloseSkinMenu. True means that the window exists, not that it has items.
bool CBaseHandler::BuildSkinMenu(CxSkinMenu* menu, const std::u16string& menuPage, CWnd* host) {
    IZmlController* controller = GetPanelMarkupController();
    if (menu == nullptr || host == nullptr || controller == nullptr)
        return false;
    // Not attached: a dialog releases the handler attached to it when it closes.
    menu->inheritedHandler = this;
    if (!menu->Create(CUIDialog::kDialogTemplate, host))
        return false;
    // A skin without the menu's markup leaves an empty menu, which does not open; the markup
    // controller has reported why.
    controller->LoadInto(SkinPagePath(menuPage), menu, nullptr);
    if (CLumivetApp* app = GetLumivetApp(); app != nullptr && app->settings)
        menu->SetTransparency(app->settings->UITransparent, false);
    return true;
}

void CBaseHandler::ShowTextBoxMenu(const std::u16string& textBoxName) {
    // Only one such menu exists per handler. If a step below fails, the unopened menu stays in
    // textBoxMenu until the next call or the destructor removes it.
    CloseTextBoxMenu();
    textBoxMenu = new (std::nothrow) CxSkinMenu;
    if (textBoxMenu == nullptr)
        return;
    auto* textBox = dynamic_cast<CxSkinTextBox*>(FindControl(textBoxName));
    if (textBox == nullptr)
        return;
    if (!BuildSkinMenu(textBoxMenu, u"MenuTextBox", GetHostWindow()))
        return;
    // The items come from the markup, so they can be disabled only after BuildSkinMenu has loaded
    // it.
    EnableTextBoxMenuItems(textBox->CanPaste(), textBox->HasSelection());
    POINT at = textBox->GetContextMenuPoint();
    textBox->ClientToScreen(&at);
    // Must be set before the menu opens, because OnTextBoxMenuCommand accepts a command only from
    // the owner recorded here.
    menuTextBoxName = textBoxName;
    textBoxMenu->SetName(textBoxName);
    textBoxMenu->TrackPopup(at.x, at.y);
}

// Only ever disables. That is enough because ShowTextBoxMenu builds a new menu each time, so
// nothing disabled for an earlier box is carried over.
void CBaseHandler::EnableTextBoxMenuItems(bool canPaste, bool hasSelection) {
    if (textBoxMenu == nullptr)
        return;
    if (!canPaste)
        textBoxMenu->EnableItem(u"TextBox_Paste", false);
    if (!hasSelection) {
        textBoxMenu->EnableItem(u"TextBox_Cut", false);
        textBoxMenu->EnableItem(u"TextBox_Copy", false);
    }
}

int CBaseHandler::OnTextBoxMenuCommand(const std::u16string& ownerName, int itemId,
                                       const std::u16string& itemName) {
    // A nonzero result means that the menu belongs to another owner; its sign is only the order of
    // the two names. The recorded name is kept, so this handler's own menu still works.
    if (const int order = ownerName.compare(menuTextBoxName); order != 0)
        return order;
    static const char16_t* const kCommands[] = {u"TextBox_Cut", u"TextBox_Copy", u"TextBox_Paste",
                                                u"TextBox_Delete", u"TextBox_SelectAll"};
    if (auto* textBox = dynamic_cast<CxSkinTextBox*>(FindControl(ownerName))) {
        // An id of 0 with an empty name is no command at all, and the box then gives up the focus.
        // An item whose name is not in the list does nothing.
        if (itemId != 0 || !itemName.empty()) {
            for (const char16_t* command : kCommands)
                if (itemName == command)
                    textBox->DoContextCommand(itemName);
        } else {
            CLayerWnd* root = textBox->GetRootLayer();
            auto* dialog = root ? dynamic_cast<CxSkinDialog*>(root->GetOwnerObject()) : nullptr;
            if (dialog != nullptr && dialog->GetFocusLayer() == textBox) {
                // Clearing the dialog's focus layer is the way out when the dialog still counts
                // the box as focused; otherwise the box is told directly.
                dialog->SetFocusLayer(nullptr);
            } else {
                textBox->KillFocus();
                // Nor is the keyboard given back to the box when its dialog is active again.
                if (dialog != nullptr && dialog->GetFocusLayer() == nullptr)
                    dialog->SetFocusLayer(nullptr);
            }
        }
    }
    // Each opening of the menu answers once; the name is set again when the next one opens.
    menuTextBoxName.clear();
    return 0;
}

void CBaseHandler::ShowChannelCopy(const std::u16string& feature, const std::u16string& labelName,
                                   bool exactlyOne) {
    CxSkinCtrl* copy = FindControl(u"ChannelCopy");
    if (copy == nullptr)
        return;
    IDriverInstance* driver = GetDriverInstance();
    const bool offered = driver != nullptr && driver->IsFeatureSupported(feature) != 0;
    // The button and its label are shown or hidden together, even when the button is of a class
    // whose check state cannot be set below.
    copy->SetVisible(offered ? 1 : 0, 0);
    if (CxSkinCtrl* label = FindControl(labelName))
        label->SetVisible(offered ? 1 : 0, 0);
    auto* button = dynamic_cast<CxSkinButton2*>(copy);
    if (!offered || button == nullptr)
        return;
    int32_t on = 0;
    page_property::ReadInt(GetEndpointType(), u"Enable_Channel_COPY_LFX", PropertyValue_Integer,
                           &on);
    // The two readings differ for values other than 0 and 1: a stored 2 shows as checked normally,
    // but as unchecked with exactlyOne.
    button->SetCheckState(exactlyOne ? on == 1 : on != 0, 0);
}

CSpeakerTest* CBaseHandler::GetSpeakerTest() {
    auto* main = dynamic_cast<CMainHandler*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(GetMainHandler())));
    return main ? &main->speakerTest : nullptr;
}

void CBaseHandler::StopTestToneAsync() {
    CSpeakerTest* test = GetSpeakerTest();
    // Nothing is sent to the device unless a test is playing.
    if (test == nullptr || !test->playing)
        return;
    // The page that asked is going: no page hears of this stop.
    test->listener = nullptr;
    test->Reset();
    // A manual-reset event that starts unsignalled. One left from an earlier call that could not
    // start its worker is used again.
    if (stopEvent == nullptr)
        stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IDriverInstance* driver = GetDriverInstance();
    // The job starts with two owners, this thread and the worker, so it must not be shared before
    // CreateThread succeeds; until then a plain delete is right.
    auto* job = stopEvent ? new (std::nothrow) ToneStopJob{stopEvent} : nullptr;
    HANDLE worker = job ? CreateThread(nullptr, 0, StopTestToneNow, job, 0, nullptr) : nullptr;
    if (worker == nullptr) {
        // No worker to wait for: the stop runs here.
        delete job;
        if (driver != nullptr)
            driver->StopTestSound();
        return;
    }
    // Closes only this thread's handle to the worker, which keeps running.
    CloseHandle(worker);
    // Limits how long a slow device can hold up the user interface. The result is not needed:
    // after a timeout the worker finishes alone and, as the last owner, frees the job.
    WaitForSingleObject(stopEvent, kStopToneWaitMs);
    // The event is the job's now; the worker may still need it.
    stopEvent = nullptr;
    LetGoOf(job);
}

void CBaseHandler::DisableMatrixDecoders() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    IMainHandler* main = GetMainHandlerInterface();
    for (const char16_t* property : {u"Enable_MXIIX_LFX", u"Enable_NEXAPC_LFX"}) {
        const int32_t off = 0;
        driver->SetProperty(GetEndpointType(), property, &off, PropertyValue_Integer, 4, nullptr, 0,
                            0, 0);
        // The status panel follows whatever the write did.
        if (main != nullptr)
            main->NotifyPropertyChanged(property, 1);
    }
}

int CBaseHandler::ApplyDeviceFormat() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 0;
    const int32_t type = GetEndpointType();
    int32_t surround = 0;
    // The value itself is not used: being able to answer this property is the condition for
    // setting a format at all.
    if (!ReadInteger(driver, type, u"TovuSurround71Control", PropertyValue_Integer, 4, &surround))
        return 0;
    const int32_t renderType = driver->EndpointTypeFromName(driver->GetDefaultRenderName());
    int32_t rate = 0, bits = 0;
    ReadInteger(driver, type, u"DevSampleRateControl", PropertyValue_Integer, 4, &rate);
    // If this read fails, bits stays 0, which neither 16 nor 24 equals, so the depth is then
    // written.
    ReadInteger(driver, type, u"DevBitDepthControl", PropertyValue_Short, 2, &bits);
    CLumivetApp* app = GetLumivetApp();
    if (app != nullptr && app->settings) {
        // For any other default output the two format fields keep their earlier values, which
        // still go through the checks below.
        if (renderType == EndpointType_Speaker) {
            formatRate = app->settings->SpeakerSampleRate;
            formatBits = app->settings->SpeakerBitDepth;
        } else if (renderType == EndpointType_HeadPhone) {
            formatRate = app->settings->HeadPhoneSampleRate;
            formatBits = app->settings->HeadPhoneBitDepth;
        }
    }
    static const int32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    bool known = false;
    for (int32_t r : kRates)
        known = known || r == formatRate;
    // A rate outside the list falls back to 48000, so a setting of 44000 is written as 48000.
    if (!known)
        formatRate = 48000;
    // Likewise a setting of 20 bits becomes 16; only 16 and 24 pass.
    if (formatBits != 16 && formatBits != 24)
        formatBits = 16;
    driver->SetProperty(type, u"DevSampleRateControl", &formatRate, PropertyValue_Integer, 4,
                        nullptr, 0, 0, 0);
    // The depth is written only when it differs from the device's, and after the rate. The size of
    // 2 sends just the low half of the integer, which holds the whole value.
    if (formatBits != bits)
        driver->SetProperty(type, u"DevBitDepthControl", &formatBits, PropertyValue_Short, 2,
                            nullptr, 0, 0, 0);
    if (IMainHandler* main = GetMainHandlerInterface())
        main->NotifyPropertyChanged(u"DevSampleRateControl", 1);
    // Reports that the format was sent; the results of the writes are not part of it.
    return 1;
}

void CBaseHandler::ClearChannelCopyOnStereo() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return;
    // Turns channel copy off for an output only when it has two channels, the VERDIK effect is off
    // and copy is on. Read values of 2, 0 and 1 lead to a write of 0; with 8 channels the output
    // is left as it is.
    for (int32_t type : {EndpointType_Speaker, EndpointType_HeadPhone, EndpointType_SPDIFOut}) {
        if (!driver->IsFeatureSupported(driver->EndpointNameFromType(type) + u"SurroundMax"))
            continue;
        // Each read only when the one before allowed it: a failed read skips the endpoint.
        int32_t value = 0;
        if (!ReadInteger(driver, type, u"DevChannelNumControl", PropertyValue_Short, 2, &value) ||
            value != 2)
            continue;
        if (!ReadInteger(driver, type, u"Enable_VERDIK_HPSPK_LFX", PropertyValue_Integer, 4,
                         &value) ||
            value != 0)
            continue;
        if (!ReadInteger(driver, type, u"Enable_Channel_COPY_LFX", PropertyValue_Integer, 4,
                         &value) ||
            value == 0)
            continue;
        const int32_t off = 0;
        // Other pages are told only when the device accepted the write, so they do not show a
        // change that did not happen.
        if (driver->SetProperty(type, u"Enable_Channel_COPY_LFX", &off, PropertyValue_Integer, 4,
                                nullptr, 0, 0, 0) == 0)
            if (IMainHandler* main = GetMainHandlerInterface())
                main->NotifyPropertyChanged(u"Enable_Channel_COPY_LFX", 1);
    }
}
