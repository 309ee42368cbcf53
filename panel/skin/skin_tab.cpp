/*
 * Builds the tabs, keeps track of the selected one and passes clicks on. The item setters only
 * store a look, which AddTabItem copies into each new tab, so the look must be set before the tabs
 * are added. A click comes in through OnButtonClick and goes to the listener that Create bound; it
 * selects nothing by itself. SelectItem does that, and in the overlapped style it also reorders
 * children so that the selected tab comes last, relying on each tab's index to undo this at the
 * next selection.
 */
#include "panel/skin/skin_tab.h"

#include <algorithm>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32user/winuser.h"

CxSkinTabItem::CxSkinTabItem() = default;
CxSkinTabItem::~CxSkinTabItem() = default;

CxSkinTab::CxSkinTab() = default;
CxSkinTab::~CxSkinTab() = default;

int CxSkinTab::Create() {
    const int result = CxSkinPanel::Create();
    // Without a parent object, or after a failed creation, listener stays null and OnButtonClick
    // drops the clicks.
    if (result && parentObject)
        listener = GetEventListener(this);
    return result;
}

int CxSkinTab::AddTabItem(const std::u16string& itemName, const std::u16string& itemText,
                          const std::u16string& itemTooltip, POINT position) {
    auto* item = new CxSkinTabItem;
    // The rectangle starts empty, with only its corner at the position; AutoSize below gives it an
    // extent once the images are set.
    const RECT at = {position.x, position.y, position.x, position.y};
    item->CxSkinCtrl::Create(&at, this, GetChildCount() + 1);
    item->SetListener(this);
    static_cast<IxSkinCtrl*>(item)->SetName(itemName);
    // Overlapped tabs show their text only while selected.
    if (tabType == 1) {
        item->textKey = itemText;
    } else {
        // When localisation changes the text, the original is kept as languageKey; when it comes
        // back unchanged there is no key to keep.
        const std::u16string shown = GetSkinShellServices()->LocalizeText(itemText);
        item->CxSkinCtrl::SetText(shown);
        if (shown != itemText)
            item->languageKey = itemText;
    }
    item->SetUncheckNormalImage(itemImages[0]);
    item->SetUncheckDownImage(itemImages[1]);
    item->SetUncheckOverImage(itemImages[2]);
    item->SetUncheckDisableImage(itemImages[3]);
    item->SetCheckNormalImage(itemImages[4]);
    item->SetCheckDownImage(itemImages[5]);
    item->SetCheckOverImage(itemImages[6]);
    item->SetCheckDisableImage(itemImages[7]);
    item->SetSelectedForeColor(selectedForeColor);
    item->SetDownForeColor(downForeColor);
    item->SetOverForeColor(overForeColor);
    item->SetTextPosition(textPosition);
    item->SetTextOffsetX(textOffsetX);
    item->SetTextOffsetY(textOffsetY);
    item->SetTextHAlign(textHAlign);
    item->SetFontSize(fontSize);
    item->SetFontStyle(fontStyle);
    item->SetFontFamily(fontFamily);
    item->SetForeColor(foreColor);
    item->SetCursor(IDC_HAND, 1);
    item->SetTooltip(itemTooltip);
    item->SetGroupName(GetName());
    item->AutoSize();
    item->Update();
    // Create has already added the tab, so the first one gets 0. SelectItem takes this as the
    // tab's home position in children.
    item->index = GetChildCount() - 1;
    return -1;
}

void CxSkinTab::SetBkImage(const std::u16string& path) {
    LoadSkinBitmapInto(&backgroundImage, path, u"SetBkImage: failed to load %s");
    // The strip paints like a panel, with this picture behind its tabs.
    if (backgroundImage)
        SetBackgroundBitmap(backgroundImage);
}

void CxSkinTab::SetItemUncheckNormalImage(const std::u16string& path) {
    itemImages[0] = path;
}
void CxSkinTab::SetItemUncheckDownImage(const std::u16string& path) {
    itemImages[1] = path;
}
void CxSkinTab::SetItemUncheckOverImage(const std::u16string& path) {
    itemImages[2] = path;
}
void CxSkinTab::SetItemUncheckDisableImage(const std::u16string& path) {
    itemImages[3] = path;
}
void CxSkinTab::SetItemCheckNormalImage(const std::u16string& path) {
    itemImages[4] = path;
}
void CxSkinTab::SetItemCheckDownImage(const std::u16string& path) {
    itemImages[5] = path;
}
void CxSkinTab::SetItemCheckOverImage(const std::u16string& path) {
    itemImages[6] = path;
}
void CxSkinTab::SetItemCheckDisableImage(const std::u16string& path) {
    itemImages[7] = path;
}

void CxSkinTab::SetItemTextOffsetX(int offset) {
    textOffsetX = offset;
}

void CxSkinTab::SetItemTextOffsetY(int offset) {
    textOffsetY = offset;
}

void CxSkinTab::SetItemSelectedForeColor(ARGB color) {
    selectedForeColor = color;
}

void CxSkinTab::SetItemDownForeColor(ARGB color) {
    downForeColor = color;
}

void CxSkinTab::SetItemOverForeColor(ARGB color) {
    overForeColor = color;
}

void CxSkinTab::SetItemTextPosition(int position) {
    textPosition = position;
}

int CxSkinTab::GetItemCount() {
    return GetChildCount();
}

std::u16string CxSkinTab::GetSelectedName() {
    return selectedName;
}

// Turns round the order of the tabs after position and leaves position itself alone. Doing it
// twice with the same position gives the old order back, which is how SelectItem undoes a
// selection. With position last or beyond, nothing happens.
void CxSkinTab::ReverseChildrenAfter(int position) {
    if (position + 1 < int(children.size()))
        std::reverse(children.begin() + position + 1, children.end());
}

int CxSkinTab::SelectItem(const std::u16string& itemName) {
    if (itemName == selectedName)
        return -1;
    int answer = -1;
    CxSkinTabItem* match = nullptr;
    for (size_t i = 0; i < children.size(); ++i) {
        auto* item = dynamic_cast<CxSkinTabItem*>(children[i]);
        if (item && item->CxSkinCtrl::GetName() == itemName) {
            match = item;
            answer = int(i);
            break;
        }
    }
    if (match) {
        // The radio group keeps exactly one tab checked.
        match->Select(0);
        if (tabType == 1 && children.size() >= 2) {
            RECT changed = {};
            if (!selectedName.empty()) {
                // The tab on top goes back to its place, and the order after it is restored.
                auto* previous = dynamic_cast<CxSkinTabItem*>(children.back());
                // The size is read before the pop, so the largest accepted index equals the
                // shortened list's size and inserts at its end.
                if (previous && previous->index >= 0 && previous->index < int(children.size())) {
                    children.pop_back();
                    children.insert(children.begin() + previous->index, previous);
                    previous->CxSkinCtrl::SetText(u"");
                    ReverseChildrenAfter(previous->index);
                    previous->GetRect(&changed);
                }
            }
            // Tabs right of the new one overlap right under left; the new one lies on top.
            const int position = match->index;
            // With A B C D E and B chosen, the reversal gives A B E D C, and moving B to the end
            // gives A E D C B. Leaving B later puts it back at 1 and reverses again, which
            // restores A B C D E.
            ReverseChildrenAfter(position);
            children.erase(std::find(children.begin(), children.end(), match));
            children.push_back(match);
            match->CxSkinCtrl::SetText(GetSkinShellServices()->LocalizeText(match->textKey));
            match->languageKey = match->textKey;
            // The place in children has just changed, so the tab's fixed index is answered
            // instead.
            answer = position;
            RECT now;
            match->GetRect(&now);
            // UnionRect ignores an empty rectangle, so on a first selection only the new tab's
            // area is redrawn.
            UnionRect(&changed, &changed, &now);
            InvalidateRect(&changed, 0, 0);
        }
    }
    selectedName = itemName;
    return answer;
}

int CxSkinTab::OnButtonClick(const std::u16string& itemName) {
    if (listener)
        listener->OnTabItemClick(GetName(), itemName);
    return 1;
}
