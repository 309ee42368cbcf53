// The listener interfaces through which skin controls report user actions to page handlers.
// Every event but the panel's wheel scroll and the list box's hover change carries the
// reporting control's name; a listener that keeps the name copies it. Page handlers implement
// all of them (the handler framework gathers them); controls bind to the handler they find
// above them when they are created.
#pragma once

#include <string>

// Slot 0 of the page handler's main table.
struct IxSkinPanelListener {
    virtual void OnPanelScrolled(bool vertical, int newOffset) = 0;

protected:
    ~IxSkinPanelListener() = default;
};

struct IxSkinButtonListener {
    virtual int OnButtonClick(const std::u16string& name) = 0;
    virtual int OnButtonRButtonUp(const std::u16string& name) = 0;
    virtual int OnButtonDblClick(const std::u16string& name) = 0;

protected:
    ~IxSkinButtonListener() = default;
};

struct IxSkinComboBoxListener {
    virtual void OnComboSelChanged(const std::u16string& name, int index) = 0;
    virtual void OnComboDropDown(const std::u16string& name) = 0;
    virtual void OnComboHoverChanged(const std::u16string& name, int index) = 0;
    virtual void OnComboCloseUp(const std::u16string& name) = 0;

protected:
    ~IxSkinComboBoxListener() = default;
};

struct IxSkinListBoxListener {
    virtual void OnListSelChanged(const std::u16string& name, int index) = 0;
    // The name passed is empty.
    virtual void OnListHoverChanged(const std::u16string& name, int index) = 0;

protected:
    ~IxSkinListBoxListener() = default;
};

struct IxSkinTextBoxListener {
    virtual bool OnTextEnter(const std::u16string& name, const std::u16string& text) = 0;
    virtual void OnTextContextMenu(const std::u16string& name) = 0;
    // Called on the caret's timer thread.
    virtual void OnCaretTimer(const std::u16string& name) = 0;
    virtual bool OnTextKillFocus(const std::u16string& name, const std::u16string& text) = 0;

protected:
    ~IxSkinTextBoxListener() = default;
};

struct IxSkinMenuListener {
    virtual void OnMenuShow(const std::u16string& menuName, int shown) = 0;
    // Id 0 and an empty item name when the menu closed without a choice.
    virtual void OnMenuCommand(const std::u16string& menuName, int itemId,
                               const std::u16string& itemName) = 0;

protected:
    ~IxSkinMenuListener() = default;
};

struct IPanelVirtualSpeakerListener {
    virtual int OnSpeakerMoved(int index, float angle, float distance, int flag) = 0;
    // Nine angles in radians followed by the nine distance ratios.
    virtual int OnSpeakerAnglesChanged(const float* values, int flag) = 0;
    // Called on the virtual speaker panel's animation thread.
    virtual void OnSpeakerAnimationStep() = 0;

protected:
    ~IPanelVirtualSpeakerListener() = default;
};

struct IxSkinSliderListener {
    // The position is in user units (divided by the slider's value scale); reason 0 while the
    // thumb is dragged, 1 when the change is complete.
    virtual int OnSliderPosChanged(const std::u16string& name, float position, int reason) = 0;
    // The candidate is in the slider's internal units; 0 vetoes the change.
    virtual int OnSliderPosChanging(const std::u16string& name, float candidate) = 0;

protected:
    ~IxSkinSliderListener() = default;
};

struct IxSkinTabListener {
    virtual void OnTabItemClick(const std::u16string& tabName, const std::u16string& itemName) = 0;

protected:
    ~IxSkinTabListener() = default;
};

struct IxSkinListCtrl2Listener {
    virtual void OnListItemClick(const std::u16string& name, int index) = 0;
    virtual void OnListItemEvent(const std::u16string& name) = 0;

protected:
    ~IxSkinListCtrl2Listener() = default;
};

struct IxSkinScrollbarListener {
    virtual int OnScrollPosChanged(const std::u16string& name, float position, int reason) = 0;
    virtual int OnScrollPosChanging(const std::u16string& name, float candidate) = 0;

protected:
    ~IxSkinScrollbarListener() = default;
};

struct IxSkinGroupListCtrlListener {
    virtual void OnGroupListItemClick(const std::u16string& name, int index) = 0;

protected:
    ~IxSkinGroupListCtrlListener() = default;
};

// The page handlers' own sound-playback listener. It is part of every handler's listener set so
// that the sub-objects keep their order; the skin library never calls it.
struct ISoundPlayListener {
    virtual void OnPlayStarted(int channel) = 0;
    virtual void OnPlayStopped(int channel) = 0;

protected:
    ~ISoundPlayListener() = default;
};

// Every listener of the library at once, in the order the page handlers carry them; the page
// handler interface derives from it.
struct IEventListener : IxSkinPanelListener,
                        IxSkinButtonListener,
                        IxSkinComboBoxListener,
                        IxSkinListBoxListener,
                        IxSkinTextBoxListener,
                        IxSkinMenuListener,
                        IPanelVirtualSpeakerListener,
                        IxSkinSliderListener,
                        IxSkinTabListener,
                        ISoundPlayListener,
                        IxSkinListCtrl2Listener,
                        IxSkinScrollbarListener,
                        IxSkinGroupListCtrlListener {
protected:
    ~IEventListener() = default;
};
