// The page-handler framework. A handler carries the logic of one markup panel (its root panel):
// the markup layer creates it by the panel's Name through the class registry, the skin controls
// inside the panel report to it by control name through the listener interfaces every handler
// implements, and it reaches its controls by name. Handlers form a tree that mirrors the panel
// tree: a handler's children are the handlers of the panels directly inside its root panel,
// found afresh at every call, so a page removed from the tree no longer hears anything.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/layer_wnd.h"
#include "platform/win32/windef.h"

class CDynamicClass;
class CSpeakerTest;
class CWnd;
class CxSkinCtrl;
class CxSkinMenu;
struct IZmlController;
struct IZmlObject;

struct IHandler : IEventListener {
    virtual std::u16string GetName() = 0;
    virtual void Initialize() = 0;
    virtual void OnDeviceEvent(int reserved, int code) = 0;
    virtual void SetRootPanel(CLayerWnd* layer) = 0;
    virtual void OnDeactivate() = 0;
    virtual bool CanCachePage() = 0;
    // Deletes the handler.
    virtual void Release() = 0;
    // Builds the page "<skin folder><page>.zml" into the parent element at the area.
    virtual bool LoadPage(const std::u16string& pageName, IZmlObject* parent, const RECT& area,
                          bool show) = 0;
    virtual void Refresh(bool redraw) = 0;
    virtual void OnMarkupLoaded() = 0;
    // The last direct child handler whose name contains the text.
    virtual IHandler* FindChildHandler(const std::u16string& text) = 0;
    virtual int IsDeviceStateChanged() = 0;
    // Two places of the table that nothing uses; they keep the later operations' slots.
    virtual void ReservedOperation14() = 0;
    virtual void ReservedOperation15() = 0;
    virtual INT_PTR OpenFile(const std::u16string& path) = 0;
    virtual void OpenLink(const std::u16string& link) = 0;
    virtual bool GetControlVisible(const std::u16string& controlName) = 0;
    virtual bool GetControlEnabled(const std::u16string& controlName) = 0;
    virtual void OnPropertyChanged(const std::u16string& propertyText) = 0;
    virtual int32_t GetEndpointType() = 0;
    virtual bool IsEndpointPresent() = 0;
    // toDisplay 0 turns the texts below the layer back into keys, 1 keys into texts.
    virtual void ApplyLanguage(CLayerWnd* layer, int toDisplay) = 0;

protected:
    ~IHandler() = default;
};

// The base of everything the class registry creates.
class CDynamicObject {
public:
    virtual ~CDynamicObject() = default;
};

struct IMainHandler;

class CBaseHandler : public IHandler, public CDynamicObject {
public:
    CBaseHandler() = default;
    ~CBaseHandler() override;
    CBaseHandler(const CBaseHandler&) = delete;
    CBaseHandler& operator=(const CBaseHandler&) = delete;

    // IHandler.
    void OnPanelScrolled(bool vertical, int offset) override {}
    std::u16string GetName() override { return name; }
    void Initialize() override { Refresh(true); }
    void OnDeviceEvent(int, int) override {}
    void SetRootPanel(CLayerWnd* layer) override { rootPanel = layer; }
    void OnDeactivate() override {}
    bool CanCachePage() override { return true; }
    void Release() override;
    bool LoadPage(const std::u16string& pageName, IZmlObject* parent, const RECT& area,
                  bool show) override;
    void Refresh(bool redraw) override;
    void OnMarkupLoaded() override {}
    IHandler* FindChildHandler(const std::u16string& text) override;
    int IsDeviceStateChanged() override;
    void ReservedOperation14() override {}
    void ReservedOperation15() override {}
    INT_PTR OpenFile(const std::u16string& path) override;
    void OpenLink(const std::u16string& link) override;
    // Tells the user, in the panel's message box, why something asked for cannot be done (the
    // text of that language key, under the error title).
    void SayWhyNot(const char16_t* textKey);
    // Opens a web address with the desktop's opener; says so when there is none.
    void OpenWebLink(const std::u16string& link);
    bool GetControlVisible(const std::u16string&) override { return true; }
    bool GetControlEnabled(const std::u16string&) override { return true; }
    void OnPropertyChanged(const std::u16string& propertyText) override;
    int32_t GetEndpointType() override { return 1; }
    bool IsEndpointPresent() override;
    void ApplyLanguage(CLayerWnd* layer, int toDisplay) override;

    // Listener defaults: nothing is handled.
    int OnButtonClick(const std::u16string&) override { return 0; }
    int OnButtonRButtonUp(const std::u16string&) override { return 0; }
    int OnButtonDblClick(const std::u16string&) override { return 0; }
    void OnComboSelChanged(const std::u16string&, int) override {}
    void OnComboDropDown(const std::u16string&) override {}
    void OnComboHoverChanged(const std::u16string&, int) override {}
    void OnComboCloseUp(const std::u16string&) override {}
    void OnListSelChanged(const std::u16string&, int) override {}
    void OnListHoverChanged(const std::u16string&, int) override {}
    bool OnTextEnter(const std::u16string&, const std::u16string&) override { return false; }
    void OnTextContextMenu(const std::u16string& controlName) override {
        ShowTextBoxMenu(controlName);
    }
    // Moves the caret's blink, which starts on a timer thread, onto the user-interface thread.
    void OnCaretTimer(const std::u16string& controlName) override { FocusControl(controlName); }
    bool OnTextKillFocus(const std::u16string&, const std::u16string&) override { return true; }
    void OnMenuShow(const std::u16string&, int) override {}
    void OnMenuCommand(const std::u16string& ownerName, int itemId,
                       const std::u16string& itemName) override {
        OnTextBoxMenuCommand(ownerName, itemId, itemName);
    }
    int OnSpeakerMoved(int, float, float, int) override { return 0; }
    int OnSpeakerAnglesChanged(const float*, int) override { return 0; }
    void OnSpeakerAnimationStep() override {}
    int OnSliderPosChanged(const std::u16string&, float, int) override { return 0; }
    int OnSliderPosChanging(const std::u16string&, float) override { return 1; }
    void OnTabItemClick(const std::u16string&, const std::u16string&) override {}
    void OnPlayStarted(int) override {}
    void OnPlayStopped(int) override {}
    void OnListItemClick(const std::u16string&, int) override {}
    void OnListItemEvent(const std::u16string&) override {}
    int OnScrollPosChanged(const std::u16string&, float, int) override { return 0; }
    int OnScrollPosChanging(const std::u16string&, float) override { return 1; }
    void OnGroupListItemClick(const std::u16string&, int) override {}

    // The control of that name below the root panel, or null.
    CxSkinCtrl* FindControl(const std::u16string& controlName);
    // The handler attached to the dialog that hosts the root panel; null without one.
    IHandler* GetMainHandler();
    // The same, as the main handler's own interface; null when the host's handler is no main
    // handler.
    IMainHandler* GetMainHandlerInterface();
    // The name of the first control below the root panel with the layer id, or empty.
    std::u16string GetControlNameById(int id);
    // Posts the caret-redraw request for the control to its host; 1 when it was found.
    int FocusControl(const std::u16string& controlName);

    // The skin's text-box menu ("MenuTextBox.zml") opened where the box asked for it, its
    // commands reporting to this handler under the box's name.
    void ShowTextBoxMenu(const std::u16string& textBoxName);
    // Runs the chosen command on the box the menu was opened for; without a choice the box
    // loses the focus. A menu of another owner changes nothing; the result is then the owner
    // names' comparison, else 0.
    int OnTextBoxMenuCommand(const std::u16string& ownerName, int itemId,
                             const std::u16string& itemName);
    // Greys out what the box cannot do now: paste without text on the clipboard, cut and copy
    // without a selection.
    void EnableTextBoxMenuItems(bool canPaste, bool hasSelection);
    // Closes and deletes the text-box menu when there is one.
    void CloseTextBoxMenu();

    // Builds the skin's menu "<skin folder><menu page>.zml" into the new menu as a popup of the
    // host window, its commands reporting to this handler; false when the menu window cannot
    // be made. A skin without the markup leaves the menu empty, so it does not open.
    bool BuildSkinMenu(CxSkinMenu* menu, const std::u16string& menuPage, CWnd* host);
    // The window that hosts the root panel; null when the panel is not shown in one.
    CWnd* GetHostWindow();

    // Shared device operations of the pages.
    void DisableMatrixDecoders();
    int ApplyDeviceFormat();
    void ClearChannelCopyOnStereo();

    // Shows the page's channel-copy check button and its label where the device offers the
    // feature, and there checks the button when the device's switch is on (any non-zero value,
    // or only 1 with exactlyOne).
    void ShowChannelCopy(const std::u16string& feature, const std::u16string& labelName,
                         bool exactlyOne);
    // The main handler's speaker test; null without a main handler.
    CSpeakerTest* GetSpeakerTest();
    // Stops a speaker test tone that plays without holding the user interface for more than
    // kStopToneWaitMs: the test goes idle at once (no page hears of it) and a short worker
    // thread tells the device to stop while this thread waits for it.
    void StopTestToneAsync();
    static constexpr DWORD kStopToneWaitMs = 5000;

    // The handlers of the root panel's direct children that are containers, in child order.
    template <class Visit>
    void ForEachChildHandler(Visit visit);

    HANDLE stopEvent = nullptr;
    CLayerWnd* rootPanel = nullptr;
    std::u16string name;
    // Owned; kept until the next menu or the handler's end.
    CxSkinMenu* textBoxMenu = nullptr;
    std::u16string menuTextBoxName;
    int32_t endpointField = 0;
    int32_t formatRate = 0;
    int16_t formatBits = 0;
};

// Closes and deletes the menu when there is one, leaving the pointer null.
void CloseSkinMenu(CxSkinMenu*& menu);

// The handler a layer owns (a container control or a dialog's root layer); null when none.
IHandler* HandlerOfLayer(CLayerWnd* layer);

// Registers the creator under the page name once; a second registration of the name keeps the
// first. Returns the entry now standing under the name.
CDynamicClass* RegisterHandlerClass(const std::u16string& pageName, CDynamicObject* (*creator)());

// One handler of the class, as the registry's creator; null when it cannot be made.
template <class Handler>
CDynamicObject* CreateHandlerObject() {
    return new (std::nothrow) Handler;
}

// A new handler of the class registered under the page name; null when there is none.
IHandler* CreateHandlerByName(const std::u16string& pageName);

// The first skin control named exactly so below the root, depth first, a container's own match
// before anything inside it; null when none.
CxSkinCtrl* FindControlByName(IHandler* handler, CLayerWnd* root,
                              const std::u16string& controlName);

// The page handlers of the shell: registers them once (the registry keeps the first).
void RegisterShellHandlers();

// The process-wide markup controller through which handlers and dialogs build their pages; not
// owned, null when none.
void SetPanelMarkupController(IZmlController* controller);
IZmlController* GetPanelMarkupController();

template <class Visit>
void CBaseHandler::ForEachChildHandler(Visit visit) {
    if (rootPanel == nullptr)
        return;
    // A copy: a visit may change the child list (a page switch).
    const auto children = rootPanel->children;
    for (CLayerWnd* child : children) {
        if (!child->IsContainer())
            continue;
        if (IHandler* handler = HandlerOfLayer(child))
            visit(handler);
    }
}
