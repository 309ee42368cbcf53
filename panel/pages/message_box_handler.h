// The pages of the two small dialogs the shell builds from markup: the skinned message box
// ("DialogMessageBox"), which reads its text, title and kind from the language table where the
// application's message-box function left them, and the tray icon's popup ("SystemTray") with
// the speaker's mute button, a volume slider and a menu of shortcuts.
#pragma once

#include "panel/pages/handler.h"
#include "panel/pages/page_property.h"
#include "platform/win32user/winuser.h"

struct IMessageBoxHandler {
    virtual void CloseWithYes() = 0;
    virtual void CloseWithNo() = 0;
    virtual void CloseWithCancel() = 0;
    virtual void CloseWithOk() = 0;

protected:
    ~IMessageBoxHandler() = default;
};

class CMessageBoxHandler : public CBaseHandler, public IMessageBoxHandler {
public:
    void Initialize() override;
    int OnButtonClick(const std::u16string& controlName) override;
    // Ends the dialog as a click on the button with that layer id would, with the result 0;
    // -1 for any other control.
    int OnControlCommand(int controlId);

    void CloseWithYes() override { EndWith(IDYES); }
    void CloseWithNo() override { EndWith(IDNO); }
    void CloseWithCancel() override { EndWith(IDCANCEL); }
    void CloseWithOk() override { EndWith(IDOK); }

private:
    void EndWith(int result);
    // True when the name is one of the box's buttons, whose result it ends the dialog with.
    bool CloseFor(const std::u16string& controlName);
};

class CSystemTrayHandler : public CBaseHandler {
public:
    // The markup of the shortcut menu, in the skin folder.
    static constexpr const char16_t* kShortcutMenuPage = u"MenuSystemTray";

    CSystemTrayHandler() { name = u"SystemTrayHandler"; }
    // Closes the shortcut menu with the popup.
    ~CSystemTrayHandler() override;
    // Opens the skin's shortcut menu at the screen point; the items report their names to
    // OnMenuCommand. A skin without the menu opens none.
    void ShowShortcutMenu(POINT screen);
    void Initialize() override;
    int OnButtonClick(const std::u16string& controlName) override;
    void OnMenuCommand(const std::u16string& menuName, int itemId,
                       const std::u16string& itemName) override;
    int OnSliderPosChanged(const std::u16string& controlName, float position, int reason) override;

    // Owned; kept until the next menu or the popup's end.
    CxSkinMenu* shortcutMenu = nullptr;

private:
    // Says why when the shell could not start the program a shortcut names.
    void Launched(HINSTANCE result);

    // A refused level of the slider that the popup has not said yet.
    page_property::CRefusedLevel refusedLevel;
};

CDynamicClass* MessageBoxHandlerClass();
CDynamicClass* SystemTrayHandlerClass();
