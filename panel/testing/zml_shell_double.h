// Test doubles of what the markup layer needs of the shell above it (skin folder, language
// texts, page handlers by name, page loading) and a page handler double that records what it
// hears, for the markup tests and fuzz targets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/markup/zml_controller.h"
#include "panel/markup/zml_shell_services.h"
#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "platform/common/utf.h"

namespace zml_test {

inline std::string U8(const std::u16string& text) {
    return plat::Utf16ToUtf8(text);
}

// A page handler double: records "<event>:<control name>" for the events the tests raise.
class HandlerDouble final : public IEventListener {
public:
    // The log is borrowed, not owned: it must outlive the handler. ShellDouble passes its own log,
    // so page events and shell calls stand in one list in the order they happened.
    HandlerDouble(std::string pageName, std::vector<std::string>* sharedLog)
        : page(std::move(pageName)), log(sharedLog) {}
    // The cast keeps the address and only relabels its type, so the result is a token to hand
    // around; only From may turn it back.
    IHandler* AsHandler() { return reinterpret_cast<IHandler*>(this); }
    // Valid only for a pointer that AsHandler made; any other handler would be misread as a
    // HandlerDouble.
    static HandlerDouble* From(IHandler* handler) {
        return reinterpret_cast<HandlerDouble*>(handler);
    }

    void OnPanelScrolled(bool, int) override {}
    // Note returns nothing: the comma runs it first, then the method returns 1.
    int OnButtonClick(const std::u16string& name) override { return Note("click", name), 1; }
    int OnButtonRButtonUp(const std::u16string&) override { return 0; }
    int OnButtonDblClick(const std::u16string&) override { return 0; }
    void OnComboSelChanged(const std::u16string& name, int) override { Note("combo", name); }
    void OnComboDropDown(const std::u16string&) override {}
    void OnComboHoverChanged(const std::u16string&, int) override {}
    void OnComboCloseUp(const std::u16string&) override {}
    // The index is dropped, so a test sees which list changed but not to which row.
    void OnListSelChanged(const std::u16string& name, int) override { Note("list", name); }
    void OnListHoverChanged(const std::u16string&, int) override {}
    bool OnTextEnter(const std::u16string& name, const std::u16string&) override {
        return Note("enter", name), true;
    }
    void OnTextContextMenu(const std::u16string&) override {}
    void OnCaretTimer(const std::u16string&) override {}
    bool OnTextKillFocus(const std::u16string&, const std::u16string&) override { return true; }
    void OnMenuShow(const std::u16string&, int) override {}
    void OnMenuCommand(const std::u16string& name, int, const std::u16string&) override {
        Note("menu", name);
    }
    int OnSpeakerMoved(int, float, float, int) override { return 0; }
    int OnSpeakerAnglesChanged(const float*, int) override { return 0; }
    void OnSpeakerAnimationStep() override {}
    // The position is not logged. OnSliderPosChanging answers 1 without an entry, so a log shows
    // slider changes but not the steps on the way.
    int OnSliderPosChanged(const std::u16string& name, float, int) override {
        return Note("slider", name), 1;
    }
    int OnSliderPosChanging(const std::u16string&, float) override { return 1; }
    void OnTabItemClick(const std::u16string& name, const std::u16string&) override {
        Note("tab", name);
    }
    void OnPlayStarted(int) override {}
    void OnPlayStopped(int) override {}
    void OnListItemClick(const std::u16string& name, int) override { Note("item", name); }
    void OnListItemEvent(const std::u16string&) override {}
    int OnScrollPosChanged(const std::u16string&, float, int) override { return 0; }
    int OnScrollPosChanging(const std::u16string&, float) override { return 1; }
    void OnGroupListItemClick(const std::u16string& name, int) override { Note("group", name); }

    // The page comes first, so handlers that share a log can be told apart: a click on "ok" in
    // page "main" is logged as "main.click:ok".
    void Note(const char* what, const std::u16string& name) {
        log->push_back(page + "." + what + ":" + U8(name));
    }

    std::string page;
    std::vector<std::string>* log;
};

// The shell double: the skin folder, a language table, the page handlers registered by name
// and page loading through the controller, as the handler framework does it.
class ShellDouble final : public IZmlShellServices, public ISkinShellServices {
public:
    // Registers this object for both service interfaces, and the destructor passes null to both
    // setters whoever is registered by then, so keep one shell alive at a time.
    explicit ShellDouble(std::u16string skin) : skinFolder(std::move(skin)) {
        SetZmlShellServices(this);
        SetSkinShellServices(this);
    }
    ~ShellDouble() {
        SetZmlShellServices(nullptr);
        SetSkinShellServices(nullptr);
    }

    // IZmlShellServices.
    std::u16string GetSkinFolder() override { return skinFolder; }
    // An unregistered name gives null and no log entry. The handler is created on the heap and
    // lives until ReleaseHandler deletes it.
    IHandler* CreateHandlerByName(const std::u16string& name) override {
        if (!pages.count(U8(name)))
            return nullptr;
        log.push_back("new:" + U8(name));
        return (new HandlerDouble(U8(name), &log))->AsHandler();
    }
    // The handler must not be null here, nor in OnMarkupLoaded, LoadPage and ReleaseHandler: its
    // page name is read for the log.
    void SetRootPanel(IHandler* handler, CLayerWnd*) override {
        log.push_back("root:" + HandlerDouble::From(handler)->page);
    }
    void OnMarkupLoaded(IHandler* handler) override {
        log.push_back("loaded:" + HandlerDouble::From(handler)->page);
    }
    // Page "main" asking for "sub" at 0,0,100,50 logs "page:main>sub@0,0,100,50", with " hidden"
    // added when visible is 0.
    int LoadPage(IHandler* handler, const std::u16string& page, IZmlObject* parent,
                 const RECT& area, int visible) override {
        log.push_back("page:" + HandlerDouble::From(handler)->page + ">" + U8(page) + "@" +
                      std::to_string(area.left) + "," + std::to_string(area.top) + "," +
                      std::to_string(area.right) + "," + std::to_string(area.bottom) +
                      (visible ? "" : " hidden"));
        // The request is already in the log, so a test without a controller can still check it;
        // the load itself reports 0.
        if (controller == nullptr)
            return 0;
        const ZmlRect rect{area.left, area.top, area.right, area.bottom};
        // Folder and page are joined as they are, so skinFolder must end with its separator.
        IxSkinObject* root = controller->CreateFromFile(skinFolder + page + u".zml", parent, &rect);
        return root != nullptr;
    }

    // ISkinShellServices.
    std::u16string ResolveSkinPath(const std::u16string& path) override {
        // Empty paths and paths with a drive letter ("C:\a.png") stay as they are; others are
        // taken as relative to the skin folder.
        if (path.empty() || (path.size() >= 2 && path[1] == u':'))
            return path;
        return skinFolder + path;
    }
    // Both conditions must hold: the text starts with "ml_" and the table has it. An entry under a
    // key without that prefix is never used, and an unknown "ml_" text comes back unchanged.
    std::u16string LocalizeText(const std::u16string& text) override {
        auto found = language.find(text);
        return text.rfind(u"ml_", 0) == 0 && found != language.end() ? found->second : text;
    }
    std::u16string TranslateText(const std::u16string& text, int) override { return text; }
    std::u16string GetCurrentLanguage() override { return u"en-US"; }
    IEventListener* GetListeners(IHandler* handler) override {
        return handler != nullptr ? HandlerDouble::From(handler) : nullptr;
    }
    void ReleaseHandler(IHandler* handler) override {
        // Logged before the delete, because the entry reads the handler's page name.
        log.push_back("release:" + HandlerDouble::From(handler)->page);
        delete HandlerDouble::From(handler);
    }

    std::u16string skinFolder;
    std::map<std::u16string, std::u16string> language;
    // Names under which a page handler is registered.
    std::map<std::string, int> pages;
    // Handlers hold a pointer to this vector, so they must not raise events once the shell is
    // gone.
    std::vector<std::string> log;
    // Borrowed; while it is null, LoadPage only logs.
    IZmlController* controller = nullptr;
};

}  // namespace zml_test
