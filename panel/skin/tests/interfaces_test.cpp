// The library's interfaces stand on their own: every header compiles alone, and one page
// handler can take every listener role at once, each reached through its own sub-object.
#include "panel/skin/class_registry.h"
#include "panel/skin/layer_wnd.h"
#include "panel/skin/list_ctrl.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_dialog.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/virtual_speaker.h"
#include "panel/skin/event_listener.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_object.h"
#include "panel/skin/skin_types.h"
#include "panel/skin/skin_utilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    void OnPanelScrolled(bool, int) override { log.push_back("scrolled"); }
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
    int OnSliderPosChanged(const std::u16string&, float, int) override { return log.push_back("slider"), 0; }
    int OnSliderPosChanging(const std::u16string&, float) override { return 1; }
    void OnTabItemClick(const std::u16string&, const std::u16string&) override {}
    void OnListItemClick(const std::u16string&, int) override {}
    void OnListItemEvent(const std::u16string&) override {}
    int OnScrollPosChanged(const std::u16string&, float, int) override { return 0; }
    int OnScrollPosChanging(const std::u16string&, float) override { return 1; }
    void OnGroupListItemClick(const std::u16string&, int) override {}

    std::vector<std::string> log;
};

TEST(SkinInterfaces, OneHandlerServesEveryListenerRole) {
    AllListeners handler;
    IxSkinPanelListener* panel = &handler;
    IxSkinButtonListener* button = &handler;
    IxSkinComboBoxListener* combo = &handler;
    IxSkinSliderListener* slider = &handler;
    panel->OnPanelScrolled(true, 3);
    EXPECT_EQ(button->OnButtonClick(u"BtnMute"), 1);
    combo->OnComboSelChanged(u"ComboEQ", 2);
    slider->OnSliderPosChanged(u"SliderMaster", 0.5f, 1);
    EXPECT_EQ(handler.log, (std::vector<std::string>{"scrolled", "click", "combo", "slider"}));
}

}  // namespace
