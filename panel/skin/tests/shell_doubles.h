// Test doubles of what the skin library needs of the panel shell and the page handlers: the
// shell services (skin path, language texts, handler listener set and release) and a page
// handler that records the events it hears.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_shell_services_interface.h"

namespace skin_test {

// Records what skin controls report to a page and answers the shell questions they ask. A control
// holds its page as an opaque IHandler pointer; GetListeners turns that back into the
// PageHandlerDouble, whose overrides append one line of text per reported event to a shared list
// that tests compare in order. ReleaseHandler ends in the double deleting itself, and the shell
// double is registered for exactly its own lifetime. Text is narrowed by cutting each UTF-16 unit
// to one char, so only ASCII names stay readable in the log.
inline std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// A page handler double: every listener, recording "<event>:<name>[:<value>]".
class PageHandlerDouble final : public IEventListener {
public:
    explicit PageHandlerDouble(int* releasedCounter = nullptr) : released(releasedCounter) {}

    void OnPanelScrolled(bool vertical, int offset) override {
        // Folds both arguments into one number: a vertical scroll to 30 logs "scrolled::100030", a
        // horizontal one "scrolled::30". The doubled colon comes from the empty name.
        Log("scrolled", u"", vertical * 100000 + offset);
    }
    // Log returns nothing, so the comma operator supplies the 0 that the interface wants back.
    int OnButtonClick(const std::u16string& name) override { return Log("click", name), 0; }
    int OnButtonRButtonUp(const std::u16string& name) override { return Log("rup", name), 0; }
    int OnButtonDblClick(const std::u16string& name) override { return Log("dbl", name), 0; }
    void OnComboSelChanged(const std::u16string& name, int index) override {
        Log("combosel", name, index);
    }
    void OnComboDropDown(const std::u16string& name) override { Log("combodrop", name); }
    void OnComboHoverChanged(const std::u16string& name, int index) override {
        Log("combohover", name, index);
    }
    void OnComboCloseUp(const std::u16string& name) override { Log("comboclose", name); }
    void OnListSelChanged(const std::u16string& name, int index) override {
        Log("listsel", name, index);
    }
    void OnListHoverChanged(const std::u16string& name, int index) override {
        Log("listhover", name, index);
    }
    bool OnTextEnter(const std::u16string& name, const std::u16string& text) override {
        // Pushed directly because Log takes only an int as its value; an empty text still leaves
        // the closing colon.
        return events.push_back("enter:" + Narrow(name) + ":" + Narrow(text)), false;
    }
    void OnTextContextMenu(const std::u16string& name) override { Log("textmenu", name); }
    void OnCaretTimer(const std::u16string& name) override { Log("caret", name); }
    bool OnTextKillFocus(const std::u16string& name, const std::u16string& text) override {
        return events.push_back("textkill:" + Narrow(name) + ":" + Narrow(text)), true;
    }
    void OnMenuShow(const std::u16string& name, int shown) override {
        Log("menushow", name, shown);
    }
    void OnMenuCommand(const std::u16string& name, int id, const std::u16string&) override {
        Log("menucmd", name, id);
    }
    int OnSpeakerMoved(int index, float, float, int) override {
        return Log("speaker", u"", index), 0;
    }
    int OnSpeakerAnglesChanged(const float*, int) override { return Log("angles", u""), 0; }
    void OnSpeakerAnimationStep() override { Log("animstep", u""); }
    int OnSliderPosChanged(const std::u16string& name, float position, int) override {
        // The cast drops the fraction, so 2.9 is logged as 2.
        return Log("slider", name, static_cast<int>(position)), 0;
    }
    // Not logged, so the event list holds finished moves only; the answer comes from allowChanges,
    // which a test may set beforehand.
    int OnSliderPosChanging(const std::u16string&, float) override { return allowChanges; }
    void OnTabItemClick(const std::u16string& tab, const std::u16string&) override {
        Log("tab", tab);
    }
    void OnPlayStarted(int channel) override { Log("playstart", u"", channel); }
    void OnPlayStopped(int channel) override { Log("playstop", u"", channel); }
    void OnListItemClick(const std::u16string& name, int index) override {
        Log("itemclick", name, index);
    }
    void OnListItemEvent(const std::u16string& name) override { Log("itemevent", name); }
    int OnScrollPosChanged(const std::u16string& name, float position, int) override {
        return Log("scroll", name, static_cast<int>(position)), 0;
    }
    int OnScrollPosChanging(const std::u16string&, float) override { return allowChanges; }
    void OnGroupListItemClick(const std::u16string& name, int index) override {
        Log("groupclick", name, index);
    }

    // What the handler's release operation does.
    void Release() {
        // Counted before the delete, since the pointer is a member. The object must come from new,
        // and its events can't be read afterwards.
        if (released != nullptr)
            ++*released;
        delete this;
    }
    // The opaque handler pointer the skin objects keep.
    IHandler* AsHandler() { return reinterpret_cast<IHandler*>(this); }

    std::vector<std::string> events;
    int allowChanges = 1;

private:
    // -1 means "no value": index 1 gives "combosel:ComboEQ:1", while index -1 gives just
    // "combosel:ComboEQ".
    void Log(const char* what, const std::u16string& name, int value = -1) {
        std::string entry = std::string(what) + ":" + Narrow(name);
        if (value != -1)
            entry += ":" + std::to_string(value);
        events.push_back(entry);
    }
    // Not owned and may be null; otherwise the int must outlive this handler.
    int* released;
};

// The shell double: a language table with keys and two languages.
class ShellServicesDouble final : public ISkinShellServices {
public:
    // Registration is global and the destructor resets it to null whoever is registered, so keep
    // one shell double alive at a time.
    ShellServicesDouble() { SetSkinShellServices(this); }
    ~ShellServicesDouble() { SetSkinShellServices(nullptr); }

    std::u16string ResolveSkinPath(const std::u16string& path) override { return u"/skin/" + path; }
    std::u16string LocalizeText(const std::u16string& text) override {
        // Needs both the "ml_" prefix at position 0 and a table entry; other text comes back
        // unchanged.
        return text.rfind(u"ml_", 0) == 0 && table.count(text) ? table[text] : text;
    }
    std::u16string TranslateText(const std::u16string& text, int toDisplay) override {
        // Unlike LocalizeText, an unknown key gives an empty string here, and no prefix is needed.
        if (toDisplay)
            return table.count(text) ? table[text] : std::u16string();
        // The way back is a linear search by value; if two keys share a text, the one that sorts
        // first is returned.
        for (const auto& entry : table) {
            if (entry.second == text)
                return entry.first;
        }
        return {};
    }
    std::u16string GetCurrentLanguage() override { return language; }
    IEventListener* GetListeners(IHandler* handler) override {
        // The handler has to be one made by AsHandler. Casting to the concrete class first lets
        // the compiler do the proper conversion to IEventListener.
        return reinterpret_cast<PageHandlerDouble*>(handler);
    }
    void ReleaseHandler(IHandler* handler) override {
        reinterpret_cast<PageHandlerDouble*>(handler)->Release();
    }

    // Maps key to display text; empty until a test fills it.
    std::map<std::u16string, std::u16string> table;
    std::u16string language = u"en-US";
};

}  // namespace skin_test
