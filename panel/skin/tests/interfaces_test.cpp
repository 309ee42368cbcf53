// The library's interfaces stand on their own: every header compiles alone, one page handler can
// take every listener role at once, each reached through its own sub-object, and every interface
// keeps its operations in the slot order that the markup layer and the pages are built against.
#include "panel/skin/class_registry.h"
#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/layer_wnd.h"
#include "panel/skin/list_ctrl.h"
#include "panel/skin/panel_list_ctrl.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_check_box.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_object.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_shape.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_tab.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_types.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/virtual_speaker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "panel/skin/tests/shell_doubles.h"

namespace {

// Test double of a page handler.
class AllListeners final : public IxSkinPanelListener,
                           public IxSkinButtonListener,
                           public IxSkinComboBoxListener,
                           public IxSkinListBoxListener,
                           public IxSkinTextBoxListener,
                           public IxSkinMenuListener,
                           public IPanelVirtualSpeakerListener,
                           public IxSkinSliderListener,
                           public IxSkinTabListener,
                           public IxSkinListCtrl2Listener,
                           public IxSkinScrollbarListener,
                           public IxSkinGroupListCtrlListener {
public:
    // Four overrides write to the log: this one, the button click, the combo box selection and the
    // slider position. The test below calls exactly these, each through a different base pointer,
    // so the log shows whether every call reached the override meant for it. The others do nothing
    // beyond returning a constant where a value is due.
    void OnPanelScrolled(bool, int) override { log.push_back("scrolled"); }
    // The comma operator appends to the log first and then yields 1 as the result. The test checks
    // that 1 too, so a value is seen to come back through the base pointer.
    int OnButtonClick(const std::u16string&) override { return log.push_back("click"), 1; }
    int OnButtonRButtonUp(const std::u16string&) override { return 0; }
    int OnButtonDblClick(const std::u16string&) override { return 0; }
    void OnComboSelChanged(const std::u16string&, int) override { log.push_back("combo"); }
    void OnComboDropDown(const std::u16string&) override {}
    void OnComboHoverChanged(const std::u16string&, int) override {}
    void OnComboCloseUp(const std::u16string&) override {}
    void OnListSelChanged(const std::u16string&, int) override {}
    void OnListHoverChanged(const std::u16string&, int) override {}
    bool OnTextEnter(const std::u16string&, const std::u16string&) override { return false; }
    void OnTextContextMenu(const std::u16string&) override {}
    void OnCaretTimer(const std::u16string&) override {}
    bool OnTextKillFocus(const std::u16string&, const std::u16string&) override { return true; }
    void OnMenuShow(const std::u16string&, int) override {}
    void OnMenuCommand(const std::u16string&, int, const std::u16string&) override {}
    int OnSpeakerMoved(int, float, float, int) override { return 0; }
    int OnSpeakerAnglesChanged(const float*, int) override { return 0; }
    void OnSpeakerAnimationStep() override {}
    // Same comma form as the button click, but the result is 0 and the test does not look at it.
    int OnSliderPosChanged(const std::u16string&, float, int) override {
        return log.push_back("slider"), 0;
    }
    int OnSliderPosChanging(const std::u16string&, float) override { return 1; }
    void OnTabItemClick(const std::u16string&, const std::u16string&) override {}
    void OnListItemClick(const std::u16string&, int) override {}
    void OnListItemEvent(const std::u16string&) override {}
    // The scroll bar and slider callbacks take the same parameters and differ only in name. If two
    // listener interfaces declared the same name with the same parameters, one override here would
    // serve both bases and the handler could not tell the roles apart.
    int OnScrollPosChanged(const std::u16string&, float, int) override { return 0; }
    int OnScrollPosChanging(const std::u16string&, float) override { return 1; }
    // Named apart from OnListItemClick for the same reason: the parameters are identical, so only
    // the name keeps the two lists' clicks separate.
    void OnGroupListItemClick(const std::u16string&, int) override {}

    // Entries stand in call order. Comparing the whole vector therefore checks order and count
    // along with the names.
    std::vector<std::string> log;
};

// Converting the handler to a base pointer moves the address to that base's sub-object, and the
// virtual call moves it back to the whole object before the override runs. All four calls must
// therefore end up writing to the same log, although they start from different addresses.
TEST(SkinInterfaces, OneHandlerServesEveryListenerRole) {
    AllListeners handler;
    // No cast is needed, because each listener is a base of the handler once only. A role
    // inherited along two paths would make the conversion ambiguous and stop the build.
    IxSkinPanelListener* panel = &handler;
    IxSkinButtonListener* button = &handler;
    IxSkinComboBoxListener* combo = &handler;
    IxSkinSliderListener* slider = &handler;
    panel->OnPanelScrolled(true, 3);
    EXPECT_EQ(button->OnButtonClick(u"BtnMute"), 1);
    combo->OnComboSelChanged(u"ComboEQ", 2);
    slider->OnSliderPosChanged(u"SliderMaster", 0.5f, 1);
    // An extra, missing or misrouted call changes the vector and fails here.
    EXPECT_EQ(handler.log, (std::vector<std::string>{"scrolled", "click", "combo", "slider"}));
}

// The slot a pointer to a virtual member names, by its Itanium C++ ABI representation (the
// vtable offset plus one, or on ARM the offset with the flag in the adjustment); -1 for a
// member that is not virtual.
template <typename Member>
long SlotOf(Member member) {
    // A pointer to a member function takes two words in this ABI: the function address or table
    // offset, then the adjustment of the object pointer. With 8-byte pointers that is 16 bytes. A
    // compiler that lays it out differently is stopped here instead of having unrelated bytes read
    // as an offset.
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t parts[2];
    // The language has no conversion from a member pointer to an integer, so the bytes are copied
    // out. Reading them through a pointer of another type would be undefined.
    std::memcpy(parts, &member, sizeof(parts));
#if defined(__aarch64__) || defined(__arm__)
    // On ARM the low bit of a code address can carry a meaning of its own, so it cannot mark a
    // virtual member. The ABI keeps the adjustment doubled in the second word and uses the low bit
    // freed there as the flag.
    if ((parts[1] & 1) == 0)
        return -1;
    // The first word is the plain byte offset here, with no one to take off: 24 / 8 = slot 3 with
    // 8-byte pointers.
    return static_cast<long>(parts[0] / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
    // Elsewhere the first word is either a function address, which is even, or a table offset plus
    // one, which is odd because offsets are multiples of the pointer size. The low bit alone tells
    // the two apart.
    if ((parts[0] & 1) == 0)
        return -1;
    // For the fourth operation the word is 25 with 8-byte pointers: (25 - 1) / 8 = slot 3. Slots
    // count from the first virtual function, so the type information stored ahead of it in the
    // table does not shift them.
    return static_cast<long>((parts[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

// The common control interface's slot count: a per-kind interface built on it as a virtual base
// shares its table, so its own operations start after these.
constexpr long kControlSlots = 33;

// One row of the check: entry k of the list must sit in slot firstSlot + k. For IxSkinButton,
// GetCheckState is entry 13 and must be in slot 33 + 13 = 46.
struct InterfaceSlots {
    // Printed when a check fails, since the slots themselves are bare numbers that do not tell
    // which interface they belong to.
    const char* name;
    // Zero where the interface's own operations open its table, kControlSlots where the control
    // operations come first.
    long firstSlot;
    // Filled by SlotOf, so an operation that has stopped being virtual appears as -1. No expected
    // slot is negative, so such an entry cannot match.
    std::vector<long> slots;  // the operations in the order their owner lists them
};

// Callers reach a virtual function by its slot number, so one built against an older order would
// call the wrong function without any error. Inserting, removing or moving an operation shifts
// those after it. A virtual destructor declared ahead of them takes two slots in this ABI and
// shifts them by two. Appending to an interface keeps its earlier slots, but appending to
// IxSkinCtrl also moves the start of every interface that begins at kControlSlots. A new operation
// is checked only once it is listed here.
TEST(SkinInterfaces, OperationsKeepTheirSlotOrder) {
    // The IxSkinCtrl row has 33 entries, slots 0 to 32, which is where kControlSlots comes from;
    // the two must change together. Two entries are cast to a full signature, because template
    // deduction cannot choose between overloads: the slider's Enable(bool, bool) and the text
    // box's SetText with a flag. These are operations of their own, in slots 33 + 10 = 43 and 33,
    // apart from the control interface's Enable in slot 31 and SetText in slot 14.
    const InterfaceSlots interfaces[] = {
        {"IxSkinObject",
         0,
         {SlotOf(&IxSkinObject::Create), SlotOf(&IxSkinObject::GetTypeName),
          SlotOf(&IxSkinObject::SetId), SlotOf(&IxSkinObject::SetParent),
          SlotOf(&IxSkinObject::GetPosition)}},
        {"IxSkinCtrl",
         0,
         {SlotOf(&IxSkinCtrl::Create),          SlotOf(&IxSkinCtrl::Draw),
          SlotOf(&IxSkinCtrl::SaveBackground),  SlotOf(&IxSkinCtrl::IsContainer),
          SlotOf(&IxSkinCtrl::Redraw),          SlotOf(&IxSkinCtrl::Update),
          SlotOf(&IxSkinCtrl::SetRotateAngle),  SlotOf(&IxSkinCtrl::SetScale),
          SlotOf(&IxSkinCtrl::SetName),         SlotOf(&IxSkinCtrl::GetName),
          SlotOf(&IxSkinCtrl::SetLeft),         SlotOf(&IxSkinCtrl::SetTop),
          SlotOf(&IxSkinCtrl::SetWidth),        SlotOf(&IxSkinCtrl::SetHeight),
          SlotOf(&IxSkinCtrl::SetText),         SlotOf(&IxSkinCtrl::SetBackColor),
          SlotOf(&IxSkinCtrl::SetForeColor),    SlotOf(&IxSkinCtrl::SetDisabledForeColor),
          SlotOf(&IxSkinCtrl::SetFontSize),     SlotOf(&IxSkinCtrl::SetFontStyle),
          SlotOf(&IxSkinCtrl::SetFontFamily),   SlotOf(&IxSkinCtrl::SetTag),
          SlotOf(&IxSkinCtrl::GetTag),          SlotOf(&IxSkinCtrl::SetTooltip),
          SlotOf(&IxSkinCtrl::SetTransparency), SlotOf(&IxSkinCtrl::SetTextHAlign),
          SlotOf(&IxSkinCtrl::SetTextVAlign),   SlotOf(&IxSkinCtrl::SetScaleX),
          SlotOf(&IxSkinCtrl::SetScaleY),       SlotOf(&IxSkinCtrl::SetCursor),
          SlotOf(&IxSkinCtrl::SetFreeze),       SlotOf(&IxSkinCtrl::Enable),
          SlotOf(&IxSkinCtrl::SetClipAngle)}},
        {"IxSkinDialog",
         0,
         {SlotOf(&IxSkinDialog::SetTransparency), SlotOf(&IxSkinDialog::GetTransparency),
          SlotOf(&IxSkinDialog::SetTitle), SlotOf(&IxSkinDialog::PreTranslateMessage),
          SlotOf(&IxSkinDialog::PaintBuffer), SlotOf(&IxSkinDialog::SetBackgroundImage),
          SlotOf(&IxSkinDialog::SetName), SlotOf(&IxSkinDialog::SetFocusLayer),
          SlotOf(&IxSkinDialog::GetFocusLayer), SlotOf(&IxSkinDialog::SetAutoHidden),
          SlotOf(&IxSkinDialog::SetInputBlocked)}},
        {"IxSkinButton",
         kControlSlots,
         {SlotOf(&IxSkinButton::SetPowerSkin),
          SlotOf(&IxSkinButton::SetContentSkin),
          SlotOf(&IxSkinButton::SetContentDownSkin),
          SlotOf(&IxSkinButton::SetContentOverSkin),
          SlotOf(&IxSkinButton::SetContentSelectedSkin),
          SlotOf(&IxSkinButton::SetContentDisableSkin),
          SlotOf(&IxSkinButton::SetNormalSkin),
          SlotOf(&IxSkinButton::SetOverSkin),
          SlotOf(&IxSkinButton::SetDisabledSkin),
          SlotOf(&IxSkinButton::SetDownSkin),
          SlotOf(&IxSkinButton::SetPowerNormalSkin),
          SlotOf(&IxSkinButton::SetPowerOverSkin),
          SlotOf(&IxSkinButton::SetThreePartStretch),
          SlotOf(&IxSkinButton::GetCheckState),
          SlotOf(&IxSkinButton::SetCheckState),
          SlotOf(&IxSkinButton::GetCheck),
          SlotOf(&IxSkinButton::SetCheck),
          SlotOf(&IxSkinButton::SetContentImageAlign),
          SlotOf(&IxSkinButton::SetCheckTooltip),
          SlotOf(&IxSkinButton::SetSelectedForeColor),
          SlotOf(&IxSkinButton::SetOverForeColor),
          SlotOf(&IxSkinButton::SetDownForeColor),
          SlotOf(&IxSkinButton::SetTextPosition),
          SlotOf(&IxSkinButton::SetOverTextLighting),
          SlotOf(&IxSkinButton::SetDownTextLighting),
          SlotOf(&IxSkinButton::SetTextOffsetX),
          SlotOf(&IxSkinButton::SetTextOffsetY)}},
        {"IxSkinCheckbox",
         0,
         {SlotOf(&IxSkinCheckbox::SetUncheckNormalImage),
          SlotOf(&IxSkinCheckbox::SetUncheckDownImage),
          SlotOf(&IxSkinCheckbox::SetUncheckOverImage),
          SlotOf(&IxSkinCheckbox::SetUncheckDisableImage),
          SlotOf(&IxSkinCheckbox::SetCheckNormalImage), SlotOf(&IxSkinCheckbox::SetCheckDownImage),
          SlotOf(&IxSkinCheckbox::SetCheckOverImage),
          SlotOf(&IxSkinCheckbox::SetCheckDisableImage)}},
        {"IxSkinRadioButton",
         0,
         {SlotOf(&IxSkinRadioButton::SetGroupName), SlotOf(&IxSkinRadioButton::GetGroupName)}},
        {"IxSkinRepeatButton",
         0,
         {SlotOf(&IxSkinRepeatButton::StopRepeat), SlotOf(&IxSkinRepeatButton::IsCursorInside),
          SlotOf(&IxSkinRepeatButton::GetRepeatFlag), SlotOf(&IxSkinRepeatButton::SetRepeatFlag),
          SlotOf(&IxSkinRepeatButton::GetRepeatTimer),
          SlotOf(&IxSkinRepeatButton::SetRepeatTimer)}},
        {"IxSkinComboBox",
         kControlSlots,
         {SlotOf(&IxSkinComboBox::GetCount),
          SlotOf(&IxSkinComboBox::GetCurSel),
          SlotOf(&IxSkinComboBox::SetCurSel),
          SlotOf(&IxSkinComboBox::ResetContent),
          SlotOf(&IxSkinComboBox::AddItem),
          SlotOf(&IxSkinComboBox::DeleteItem),
          SlotOf(&IxSkinComboBox::SetItemText),
          SlotOf(&IxSkinComboBox::GetItemText),
          SlotOf(&IxSkinComboBox::GetItemData),
          SlotOf(&IxSkinComboBox::SetItemData),
          SlotOf(&IxSkinComboBox::GetItemDisplayText),
          SlotOf(&IxSkinComboBox::SetLabelBkImage),
          SlotOf(&IxSkinComboBox::SetLabelBkMouseOverImage),
          SlotOf(&IxSkinComboBox::SetLabelBackColor),
          SlotOf(&IxSkinComboBox::SetLabelForeColor),
          SlotOf(&IxSkinComboBox::SetLabelRect),
          SlotOf(&IxSkinComboBox::SetLabelLeft),
          SlotOf(&IxSkinComboBox::SetLabelTop),
          SlotOf(&IxSkinComboBox::SetLabelWidth),
          SlotOf(&IxSkinComboBox::SetLabelHeight),
          SlotOf(&IxSkinComboBox::SetDropButtonRect),
          SlotOf(&IxSkinComboBox::SetDropButtonLeft),
          SlotOf(&IxSkinComboBox::SetDropButtonTop),
          SlotOf(&IxSkinComboBox::SetDropButtonWidth),
          SlotOf(&IxSkinComboBox::SetDropButtonHeight),
          SlotOf(&IxSkinComboBox::SetDropButtonImage),
          SlotOf(&IxSkinComboBox::SetDropButtonSelectedImage),
          SlotOf(&IxSkinComboBox::SetDropButtonOverImage),
          SlotOf(&IxSkinComboBox::SetDropButtonDisableImage),
          SlotOf(&IxSkinComboBox::SetDropListWidth),
          SlotOf(&IxSkinComboBox::SetDropListDynamicWidth),
          SlotOf(&IxSkinComboBox::SetDropListHeight),
          SlotOf(&IxSkinComboBox::SetItemHeight),
          SlotOf(&IxSkinComboBox::SetDropListBackgroundImage),
          SlotOf(&IxSkinComboBox::SetDropListBottomHeight),
          SlotOf(&IxSkinComboBox::SetDropListOffsetX),
          SlotOf(&IxSkinComboBox::SetDropListOffsetY),
          SlotOf(&IxSkinComboBox::SetItemImage),
          SlotOf(&IxSkinComboBox::SetDropListMargin),
          SlotOf(&IxSkinComboBox::SetDropListColor),
          SlotOf(&IxSkinComboBox::SetItemTextColor),
          SlotOf(&IxSkinComboBox::SetItemFontName),
          SlotOf(&IxSkinComboBox::SetItemFontWeight),
          SlotOf(&IxSkinComboBox::SetItemFontHeight),
          SlotOf(&IxSkinComboBox::SetScrollBackgroundImage),
          SlotOf(&IxSkinComboBox::SetScrollThumbImage),
          SlotOf(&IxSkinComboBox::SetScrollButtonImage)}},
        {"IxSkinListBox",
         kControlSlots,
         {SlotOf(&IxSkinListBox::GetCount),
          SlotOf(&IxSkinListBox::GetCurSel),
          SlotOf(&IxSkinListBox::SetCurSel),
          SlotOf(&IxSkinListBox::ResetContent),
          SlotOf(&IxSkinListBox::AddItem),
          SlotOf(&IxSkinListBox::DeleteItem),
          SlotOf(&IxSkinListBox::SetItemText),
          SlotOf(&IxSkinListBox::GetItemText),
          SlotOf(&IxSkinListBox::GetItemData),
          SlotOf(&IxSkinListBox::SetItemData),
          SlotOf(&IxSkinListBox::GetItemDisplayText),
          SlotOf(&IxSkinListBox::SetItemHeight),
          SlotOf(&IxSkinListBox::SetBackgroundImage),
          SlotOf(&IxSkinListBox::SetBottomHeight),
          SlotOf(&IxSkinListBox::SetItemImage),
          SlotOf(&IxSkinListBox::SetListMargin),
          SlotOf(&IxSkinListBox::SetColor),
          SlotOf(&IxSkinListBox::SetItemTextColor),
          SlotOf(&IxSkinListBox::SetItemFontName),
          SlotOf(&IxSkinListBox::SetItemFontWeight),
          SlotOf(&IxSkinListBox::SetItemFontHeight),
          SlotOf(&IxSkinListBox::SetScrollBackgroundImage),
          SlotOf(&IxSkinListBox::SetScrollThumbImage),
          SlotOf(&IxSkinListBox::SetScrollButtonImage)}},
        {"IxSkinPanel",
         kControlSlots,
         {SlotOf(&IxSkinPanel::SetBackgroundBitmap), SlotOf(&IxSkinPanel::SetScrollSize),
          SlotOf(&IxSkinPanel::GetScrollSize), SlotOf(&IxSkinPanel::SetScrollPos),
          SlotOf(&IxSkinPanel::GetScrollPos), SlotOf(&IxSkinPanel::SetPageSize),
          SlotOf(&IxSkinPanel::GetPageSize), SlotOf(&IxSkinPanel::PageForward),
          SlotOf(&IxSkinPanel::PageBack), SlotOf(&IxSkinPanel::SetAnimateStyle),
          SlotOf(&IxSkinPanel::GetAnimateStyle)}},
        {"IxSkinTab",
         0,
         {SlotOf(&IxSkinTab::GetItemCount), SlotOf(&IxSkinTab::GetSelectedName),
          SlotOf(&IxSkinTab::SelectItem)}},
        {"IxSkinSlider",
         kControlSlots,
         {SlotOf(&IxSkinSlider::SetOrientation),
          SlotOf(&IxSkinSlider::SetType),
          SlotOf(&IxSkinSlider::SetBarImage),
          SlotOf(&IxSkinSlider::SetBarColorImage),
          SlotOf(&IxSkinSlider::SetBarDisableImage),
          SlotOf(&IxSkinSlider::SetThumbImage),
          SlotOf(&IxSkinSlider::SetThumbOverImage),
          SlotOf(&IxSkinSlider::SetThumbDownImage),
          SlotOf(&IxSkinSlider::SetThumbDisableImage),
          SlotOf(&IxSkinSlider::IsEnabled),
          SlotOf(static_cast<void (IxSkinSlider::*)(bool, bool)>(&IxSkinSlider::Enable)),
          SlotOf(&IxSkinSlider::SetRange),
          SlotOf(&IxSkinSlider::SetMax),
          SlotOf(&IxSkinSlider::SetMin),
          SlotOf(&IxSkinSlider::SetPos),
          SlotOf(&IxSkinSlider::GetMax),
          SlotOf(&IxSkinSlider::GetMin),
          SlotOf(&IxSkinSlider::GetPos),
          SlotOf(&IxSkinSlider::GetSmallChange),
          SlotOf(&IxSkinSlider::SetSmallChange),
          SlotOf(&IxSkinSlider::SetTicks),
          SlotOf(&IxSkinSlider::ShowValueTip),
          SlotOf(&IxSkinSlider::SetThumbOffsetX),
          SlotOf(&IxSkinSlider::SetThumbOffsetY)}},
        {"IxSkinTextBox",
         kControlSlots,
         {SlotOf(static_cast<void (IxSkinTextBox::*)(const std::u16string&, bool)>(
              &IxSkinTextBox::SetText)),
          SlotOf(&IxSkinTextBox::GetText), SlotOf(&IxSkinTextBox::SetBackgroundImage),
          SlotOf(&IxSkinTextBox::SetDisableBackgroundImage), SlotOf(&IxSkinTextBox::SetReadOnly),
          SlotOf(&IxSkinTextBox::SetNumberOnly), SlotOf(&IxSkinTextBox::SetNatural),
          SlotOf(&IxSkinTextBox::SetPassword), SlotOf(&IxSkinTextBox::SetMaxLength),
          SlotOf(&IxSkinTextBox::SetInputHintText), SlotOf(&IxSkinTextBox::SetSelectedBackColor),
          SlotOf(&IxSkinTextBox::SetCaretColor), SlotOf(&IxSkinTextBox::DoContextCommand),
          SlotOf(&IxSkinTextBox::HasSelection), SlotOf(&IxSkinTextBox::CanPaste),
          SlotOf(&IxSkinTextBox::CanCopy), SlotOf(&IxSkinTextBox::GetContextMenuPoint),
          SlotOf(&IxSkinTextBox::SetClearText), SlotOf(&IxSkinTextBox::SetMargin)}},
        {"IxSkinStatic",
         0,
         {SlotOf(&IxSkinStatic::SetSkin), SlotOf(&IxSkinStatic::SetTextWrapping)}},
        {"IxSkinShape",
         kControlSlots,
         {SlotOf(&IxSkinShape::SetShapeType), SlotOf(&IxSkinShape::SetFillMode),
          SlotOf(&IxSkinShape::SetColor), SlotOf(&IxSkinShape::SetGradientStart),
          SlotOf(&IxSkinShape::SetGradientEnd), SlotOf(&IxSkinShape::AddGradientStop)}},
        {"IPanelVirtualSpeaker",
         kControlSlots,
         {SlotOf(&IPanelVirtualSpeaker::SetBarNormalSkin),
          SlotOf(&IPanelVirtualSpeaker::SetBarDisableSkin),
          SlotOf(&IPanelVirtualSpeaker::SetSpeakerImage),
          SlotOf(&IPanelVirtualSpeaker::SetSpeakerDisableImage),
          SlotOf(&IPanelVirtualSpeaker::SetListener),
          SlotOf(&IPanelVirtualSpeaker::SetSpeakerPosition),
          SlotOf(&IPanelVirtualSpeaker::GetAnimationState),
          SlotOf(&IPanelVirtualSpeaker::StartAnimation)}},
        {"IxSkinMenu",
         0,
         {SlotOf(&IxSkinMenu::AddItem), SlotOf(&IxSkinMenu::GetItem),
          SlotOf(&IxSkinMenu::DeleteItem), SlotOf(&IxSkinMenu::EnableItem),
          SlotOf(&IxSkinMenu::SetBackColor), SlotOf(&IxSkinMenu::SetBackgroundImage),
          SlotOf(&IxSkinMenu::SetTrackingOffset), SlotOf(&IxSkinMenu::SetBackgroundMargin),
          SlotOf(&IxSkinMenu::SetItemMargin), SlotOf(&IxSkinMenu::SetMaxWidth),
          SlotOf(&IxSkinMenu::SetDynamicWidth), SlotOf(&IxSkinMenu::SetName),
          SlotOf(&IxSkinMenu::SetTrackingAlign), SlotOf(&IxSkinMenu::TrackPopup)}},
        {"IxSkinMenuItem",
         0,
         {SlotOf(&IxSkinMenuItem::SetFlags),
          SlotOf(&IxSkinMenuItem::SetName),
          SlotOf(&IxSkinMenuItem::SetContent),
          SlotOf(&IxSkinMenuItem::SetHeight),
          SlotOf(&IxSkinMenuItem::SetTitleWidth),
          SlotOf(&IxSkinMenuItem::SetSkipTitleDrawing),
          SlotOf(&IxSkinMenuItem::SetDrawTextContent),
          SlotOf(&IxSkinMenuItem::SetEffect),
          SlotOf(&IxSkinMenuItem::SetBackColor),
          SlotOf(&IxSkinMenuItem::SetTextColor),
          SlotOf(&IxSkinMenuItem::SetFontName),
          SlotOf(&IxSkinMenuItem::SetFontWeight),
          SlotOf(&IxSkinMenuItem::SetFontHeight),
          SlotOf(&IxSkinMenuItem::SetItemContentImage),
          SlotOf(&IxSkinMenuItem::SetItemBackgroundImage),
          SlotOf(&IxSkinMenuItem::SetIconImage),
          SlotOf(&IxSkinMenuItem::SetCheckImage),
          SlotOf(&IxSkinMenuItem::SetSubMenuImage),
          SlotOf(&IxSkinMenuItem::SetSeparatorImage),
          SlotOf(&IxSkinMenuItem::SetSubMenu),
          SlotOf(&IxSkinMenuItem::Measure),
          SlotOf(&IxSkinMenuItem::Draw),
          SlotOf(&IxSkinMenuItem::SetPosition),
          SlotOf(&IxSkinMenuItem::GetHeight),
          SlotOf(&IxSkinMenuItem::GetRect),
          SlotOf(&IxSkinMenuItem::GetText),
          SlotOf(&IxSkinMenuItem::GetId),
          SlotOf(&IxSkinMenuItem::GetName),
          SlotOf(&IxSkinMenuItem::GetSubMenu),
          SlotOf(&IxSkinMenuItem::HitTestClick),
          SlotOf(&IxSkinMenuItem::HitTestHover),
          SlotOf(&IxSkinMenuItem::IsTextTruncated),
          SlotOf(&IxSkinMenuItem::DrawHoverGlow),
          SlotOf(&IxSkinMenuItem::SetLightColor)}},
        {"IxSkinPanelListener", 0, {SlotOf(&IxSkinPanelListener::OnPanelScrolled)}},
        {"IxSkinButtonListener",
         0,
         {SlotOf(&IxSkinButtonListener::OnButtonClick),
          SlotOf(&IxSkinButtonListener::OnButtonRButtonUp),
          SlotOf(&IxSkinButtonListener::OnButtonDblClick)}},
        {"IxSkinComboBoxListener",
         0,
         {SlotOf(&IxSkinComboBoxListener::OnComboSelChanged),
          SlotOf(&IxSkinComboBoxListener::OnComboDropDown),
          SlotOf(&IxSkinComboBoxListener::OnComboHoverChanged),
          SlotOf(&IxSkinComboBoxListener::OnComboCloseUp)}},
        {"IxSkinListBoxListener",
         0,
         {SlotOf(&IxSkinListBoxListener::OnListSelChanged),
          SlotOf(&IxSkinListBoxListener::OnListHoverChanged)}},
        {"IxSkinTextBoxListener",
         0,
         {SlotOf(&IxSkinTextBoxListener::OnTextEnter),
          SlotOf(&IxSkinTextBoxListener::OnTextContextMenu),
          SlotOf(&IxSkinTextBoxListener::OnCaretTimer),
          SlotOf(&IxSkinTextBoxListener::OnTextKillFocus)}},
        {"IxSkinMenuListener",
         0,
         {SlotOf(&IxSkinMenuListener::OnMenuShow), SlotOf(&IxSkinMenuListener::OnMenuCommand)}},
        {"IPanelVirtualSpeakerListener",
         0,
         {SlotOf(&IPanelVirtualSpeakerListener::OnSpeakerMoved),
          SlotOf(&IPanelVirtualSpeakerListener::OnSpeakerAnglesChanged),
          SlotOf(&IPanelVirtualSpeakerListener::OnSpeakerAnimationStep)}},
        {"IxSkinSliderListener",
         0,
         {SlotOf(&IxSkinSliderListener::OnSliderPosChanged),
          SlotOf(&IxSkinSliderListener::OnSliderPosChanging)}},
        {"IxSkinTabListener", 0, {SlotOf(&IxSkinTabListener::OnTabItemClick)}},
        {"IxSkinListCtrl2Listener",
         0,
         {SlotOf(&IxSkinListCtrl2Listener::OnListItemClick),
          SlotOf(&IxSkinListCtrl2Listener::OnListItemEvent)}},
        {"IxSkinScrollbarListener",
         0,
         {SlotOf(&IxSkinScrollbarListener::OnScrollPosChanged),
          SlotOf(&IxSkinScrollbarListener::OnScrollPosChanging)}},
        {"IxSkinGroupListCtrlListener",
         0,
         {SlotOf(&IxSkinGroupListCtrlListener::OnGroupListItemClick)}},
        {"IxSkinListCtrlDataSource",
         0,
         {SlotOf(&IxSkinListCtrlDataSource::BeginPaint),
          SlotOf(&IxSkinListCtrlDataSource::EndPaint),
          SlotOf(&IxSkinListCtrlDataSource::GetRowCount),
          SlotOf(&IxSkinListCtrlDataSource::GetGroupText),
          SlotOf(&IxSkinListCtrlDataSource::GetCellText),
          SlotOf(&IxSkinListCtrlDataSource::GetCellImage),
          SlotOf(&IxSkinListCtrlDataSource::QueryDrag),
          SlotOf(&IxSkinListCtrlDataSource::OnDragEnded)}},
        {"IxSkinListCtrlListener",
         0,
         {SlotOf(&IxSkinListCtrlListener::OnListCtrlSelChanged),
          SlotOf(&IxSkinListCtrlListener::OnListCtrlRButtonUp),
          SlotOf(&IxSkinListCtrlListener::OnListCtrlDblClick),
          SlotOf(&IxSkinListCtrlListener::OnListCtrlRowsDropped),
          SlotOf(&IxSkinListCtrlListener::OnListCtrlDataDropped)}},
    };
    // Expected slots come from an entry's place in its row, so the order of the entries is itself
    // the contract: sorting a row or dropping an entry from its middle makes the check fail even
    // when the interface has not changed.
    for (const auto& i : interfaces) {
        // A mismatch does not end the loop, so one inserted operation reports itself through all
        // the entries behind it. With a new function in slot 4, old entry 4 is found in slot 5,
        // entry 5 in slot 6 and so on; the first operation reported marks the place of the change.
        for (size_t k = 0; k < i.slots.size(); ++k)
            EXPECT_EQ(i.slots[k], i.firstSlot + static_cast<long>(k))
                << i.name << " operation " << k;
    }
}

// Where each listener sits in a page handler, from the start of its listener set.
template <typename Listener>
std::ptrdiff_t OffsetIn(IEventListener& handler) {
    // The static_cast adds the listener's offset within the handler, and the char pointers let the
    // two addresses be subtracted in bytes. A reinterpret_cast straight to the listener would
    // leave the address as it is and give 0 for every one. If a listener is dropped from the
    // handler's bases, the static_cast no longer compiles.
    return reinterpret_cast<char*>(static_cast<Listener*>(&handler)) -
           reinterpret_cast<char*>(&handler);
}

// The order in which IEventListener names its bases decides these offsets, and compiled code adds
// them whenever it turns a handler into one of its listeners. Reordering the bases, or giving a
// listener a data member, moves the ones behind it, and code built against the former layout would
// then call through the wrong table.
TEST(SkinInterfaces, PageHandlersCarryTheListenersInOrder) {
    skin_test::PageHandlerDouble page;
    // Offsets are measured from the IEventListener part and not from the start of the double, so
    // bases or members that the double adds for itself do not enter into them.
    IEventListener& handler = page;
    // Thirteen listeners, so with 8-byte pointers the offsets run from 0 to 96; the slider
    // listener is entry 7 and lies at 7 * 8 = 56. The sound play listener, a role AllListeners
    // above does not take, has its place between the tab and item list listeners. Leaving it out
    // would make the last three entries expect offsets one pointer too small.
    const std::ptrdiff_t offsets[] = {OffsetIn<IxSkinPanelListener>(handler),
                                      OffsetIn<IxSkinButtonListener>(handler),
                                      OffsetIn<IxSkinComboBoxListener>(handler),
                                      OffsetIn<IxSkinListBoxListener>(handler),
                                      OffsetIn<IxSkinTextBoxListener>(handler),
                                      OffsetIn<IxSkinMenuListener>(handler),
                                      OffsetIn<IPanelVirtualSpeakerListener>(handler),
                                      OffsetIn<IxSkinSliderListener>(handler),
                                      OffsetIn<IxSkinTabListener>(handler),
                                      OffsetIn<ISoundPlayListener>(handler),
                                      OffsetIn<IxSkinListCtrl2Listener>(handler),
                                      OffsetIn<IxSkinScrollbarListener>(handler),
                                      OffsetIn<IxSkinGroupListCtrlListener>(handler)};
    // Each listener is one table pointer, one after the other; the panel listener shares the
    // handler's first table.
    for (size_t k = 0; k < std::size(offsets); ++k)
        EXPECT_EQ(offsets[k], static_cast<std::ptrdiff_t>(k * sizeof(void*))) << "listener " << k;
}

// The classes stand on the bases their markup and pages reach them through.
static_assert(std::is_base_of_v<CxSkinDialog, CxSkinMenu> &&
              std::is_base_of_v<IxSkinMenu, CxSkinMenu>);
// These checks run in the compiler, so a changed base stops the build before any test starts.
// is_base_of_v also holds for a private or ambiguous base: it proves that the base is there, not
// that a pointer converts to it.
static_assert(std::is_base_of_v<CxSkinObject, CxSkinMenuItem> &&
              std::is_base_of_v<IxSkinMenuItem, CxSkinMenuItem>);
// A tab item has to stay a radio button, not merely some kind of button.
static_assert(std::is_base_of_v<CxSkinRadioButton, CxSkinTabItem>);
// The tab is both a container and a listener: it is a panel, and it takes the button listener's
// role itself.
static_assert(std::is_base_of_v<CxSkinPanel, CxSkinTab> &&
              std::is_base_of_v<IxSkinButtonListener, CxSkinTab>);
// The slots of IxSkinStatic start at 0 in the table above, so the control operations do not open
// its table. The control interface is therefore checked as a base in its own right.
static_assert(std::is_base_of_v<IxSkinStatic, CxSkinStatic2> &&
              std::is_base_of_v<IxSkinCtrl, CxSkinStatic2>);
// The list takes slider and button events itself, so both listener roles have to remain among its
// bases.
static_assert(std::is_base_of_v<IxSkinSliderListener, CxSkinListCtrl> &&
              std::is_base_of_v<IxSkinButtonListener, CxSkinListCtrl>);
// This list hears from a scroll bar listener interface and not from the slider one that
// CxSkinListCtrl uses, so the two lists' bases cannot be swapped.
static_assert(std::is_base_of_v<IxSkinListCtrl2Listener, CxSkinListCtrl2> &&
              std::is_base_of_v<IxSkinScrollbarListener, CxSkinListCtrl2>);
// The group list is the item-panel list's sibling, not a kind of it.
static_assert(!std::is_base_of_v<CxSkinListCtrl2, CxSkinGroupListCtrl> &&
              std::is_base_of_v<IxSkinGroupListCtrlListener, CxSkinGroupListCtrl>);
// The item is a whole panel, which lets it stand wherever a CxSkinPanel is expected.
static_assert(std::is_base_of_v<CxSkinPanel, CxSkinListCtrlItem>);

}  // namespace
