/*
 * Keeps a combo box's items in the list box of its popup, which exists from construction on, so
 * items can be filled in before there is a popup window. The label holds its own copy of the
 * chosen item's text, pictures and colour, and ShowItemInLabel refreshes that copy. A choice in
 * the popup travels from the list box through CxSkinDropList to OnComboSelChanged, where the arrow
 * keys enter too; SetCurSel moves the selection without telling the listener. SetComboType has to
 * run before Create, which wires up the text box, and OpenDropList makes the popup window when
 * there is none.
 */
#include "panel/skin/skin_combo_box.h"

#include <algorithm>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_tool_tip.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

// The background's right end, kept at its size.
constexpr int kBackgroundCap = 15;
// The id of a combo's text box among the combo's children.
constexpr int kTextBoxId = 1;
// The popup's resource id.
constexpr UINT kDropListTemplate = 0;

// Right and bottom edges are outside, as usual for a Win32 RECT: in a client area 100 wide, x = 99
// is a hit and x = 100 is not.
bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

}  // namespace

// The drop list.

CxSkinDropList::CxSkinDropList(IxSkinComboBoxListener* combo)
    : comboListener(combo), listBox(new CxSkinListBox(CxSkinListBox::kHoverMode)) {
    autoHidden = 0;
}

// The window is destroyed here rather than left to a base destructor, because virtual calls made
// later would no longer reach this class's WindowProc, and its WM_DESTROY branch has to run to
// detach the list box.
CxSkinDropList::~CxSkinDropList() {
    // The window (and with it the tree the list box lives in) goes first.
    if (m_hWnd)
        CDialog::DestroyWindow();
    // WM_DESTROY has cleared the flag by now, and it was never set if no window was made, so in
    // both cases the list box is deleted here.
    if (!listInTree)
        DeleteOwnedControl(nullptr, listBox);
}

BOOL CxSkinDropList::OnInitDialog() {
    CxSkinDialog::OnInitDialog();
    RECT at = {0, 0, 0, 0};
    // The empty rectangle is only a placeholder; OpenDropList calls SetSize after creating the
    // window and before showing it, and that lays out the list box.
    listBox->CxSkinCtrl::Create(&at, this, 1);
    listBox->SetListener(this);
    // Set last, since key messages are passed to the list box as soon as this is true.
    listInTree = true;
    return TRUE;
}

BOOL CxSkinDropList::PreTranslateMessage(MSG* message) {
    // Only Enter aimed at the popup's own window is taken. Returning TRUE marks the message as
    // handled, so it is not dispatched as well and WindowProc does not choose the item a second
    // time.
    if (message->message == WM_KEYDOWN && message->wParam == VK_RETURN && message->hwnd == m_hWnd &&
        listInTree) {
        listBox->OnKeyDown(VK_RETURN, UINT(message->lParam & 0xFFFF), UINT(message->lParam >> 16));
        return TRUE;
    }
    return CxSkinPopup::PreTranslateMessage(message);
}

// Replaces everything that depends on the size in one go: background bitmap, buffers, window
// rectangle and list box. Sizes are raised to at least 1, because a GDI+ bitmap cannot be created
// with a zero or negative side; an empty list with no height of its own can ask for 0.
void CxSkinDropList::SetSize(int w, int h) {
    w = std::max(w, 1);
    h = std::max(h, 1);
    delete composedBackground;
    // The list box paints every pixel itself; the window's own background stays clear.
    composedBackground = new Gdiplus::Bitmap(w, h, Gdiplus::PixelFormat32bppARGB);
    windowSize = SIZE{w, h};
    ResizeBuffers(w, h);
    rect = RECT{0, 0, w, h};
    const RECT all = {0, 0, w, h};
    listBox->SetRect(&all, false);
    listBox->UpdateLayout();
}

LRESULT CxSkinDropList::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_SHOWWINDOW: {
            // The base class handles the message first; the list box is then reset and the whole
            // window repainted, but only on showing (wParam nonzero), not on hiding.
            LRESULT result = CxSkinPopup::WindowProc(message, wParam, lParam);
            if (wParam) {
                listBox->ResetForShow();
                CLayerDialog::InvalidateRect(nullptr, 1, 0);
            }
            return result;
        }
        case WM_KILLFOCUS:
            Dismiss();
            break;
        case WM_KEYDOWN:
            // Escape is left to the popup base class. Other keys go to the list box and stop here;
            // the low word of lParam is the repeat count and the high word holds the key flags.
            if (listInTree && wParam != VK_ESCAPE) {
                listBox->OnKeyDown(UINT(wParam), UINT(lParam & 0xFFFF), UINT(lParam >> 16));
                return 0;
            }
            break;
        case WM_DESTROY:
            // The tree goes with the window; the list box with it.
            listInTree = false;
            // Taking the list box out of the children keeps it, with its items, alive after the
            // window. The next OnInitDialog puts the same object into the new window.
            if (listBox->parent == this)
                RemoveChild(listBox);
            break;
        default:
            break;
    }
    return CxSkinPopup::WindowProc(message, wParam, lParam);
}

// The combo is told before the popup is dismissed. A negative index reports nothing but still
// closes the popup. The name is left blank because the combo ignores it and passes its own to the
// listener.
void CxSkinDropList::OnListSelChanged(const std::u16string&, int index) {
    if (comboListener && index >= 0)
        comboListener->OnComboSelChanged(u"", index);
    Dismiss();
}

void CxSkinDropList::OnListHoverChanged(const std::u16string&, int index) {
    if (comboListener && index >= 0)
        comboListener->OnComboHoverChanged(u"", index);
}

// The combo box.

CxSkinComboBox::CxSkinComboBox() : dropList(new CxSkinDropList(this)) {
    backColor = 0xFFFFFFFF;
    foreColor = 0xFF000000;
}

// The drop list holds a pointer back to this combo as its listener, so it goes first, while the
// combo is still whole.
CxSkinComboBox::~CxSkinComboBox() {
    delete dropList;
    DeleteOwnedControl(this, textBox);
    textBox = nullptr;
}

void CxSkinComboBox::DestroyChildren() {
    DeleteOwnedControl(this, textBox);
    // Cleared so that the destructor, which deletes the text box too, does not delete it a second
    // time.
    textBox = nullptr;
    CxSkinCtrl::DestroyChildren();
}

// Forwarding methods go through here and treat null as having no list: setters do nothing, getters
// return an empty or -1 style result.
CxSkinListBox* CxSkinComboBox::GetListBox() const {
    return dropList ? dropList->GetListBox() : nullptr;
}

bool CxSkinComboBox::IsDropListShown() const {
    return dropList && dropList->m_hWnd && dropList->CWnd::IsWindowVisible();
}

// Returns 0 at once when the layer cannot be created, leaving listener, text box and tool tip
// untouched.
int CxSkinComboBox::Create() {
    const int result = CreateLayer();
    if (!result)
        return result;
    if (parentObject)
        listener = GetEventListener(this);
    if (comboType == kEditable && textBox) {
        // In the editable type the label area is the text box's area, so the repaint in
        // ShowItemInLabel and the text inset in OpenDropList follow the text box.
        labelRect = textBoxRect;
        textBox->SetParent(this);
        textBox->SetId(kTextBoxId);
        textBox->SetForeColor(foreColor);
        textBox->SetCaretColor(foreColor);
        textBox->SetFontSize(fontSize);
        textBox->SetTextHAlign(0);
        static_cast<IxSkinObject*>(textBox)->Create();
        // Makes the combo the text box's listener, which is how caret ticks arrive at
        // OnCaretTimer.
        textBox->SetListener(this);
    }
    // The tool tip shows the label's text, which can be cut short.
    if (CxSkinToolTip* tip = GetToolTip())
        tip->AddTool(this, u"", nullptr, id);
    return result;
}

int CxSkinComboBox::GetCount() {
    CxSkinListBox* list = GetListBox();
    return list ? list->GetCount() : 0;
}

int CxSkinComboBox::GetCurSel() {
    CxSkinListBox* list = GetListBox();
    return list ? list->GetCurSel() : -1;
}

// Copies the item's display text, pictures and colour into the label; an index outside the list,
// such as -1, empties it. The text box and the tool tip get the same text, so the three stay in
// step. The copy does not follow later changes to the item, so callers come back here after a
// change that matters.
void CxSkinComboBox::ShowItemInLabel(int index, bool redraw) {
    CxSkinListBox* list = GetListBox();
    if (list && index >= 0 && index < list->GetCount()) {
        text = list->GetItemDisplayText(index);
        labelImage = list->GetItemImage(index);
        labelOverImage = list->GetItemSelectedImage(index);
        labelTextColor = list->GetItemTextColor(index);
    } else {
        text.clear();
        labelImage = nullptr;
        labelOverImage = nullptr;
    }
    if (textBox)
        textBox->SetText(text, false);
    if (redraw)
        InvalidateRect(&labelRect, 0, 0);
    UpdateTooltipText(text);
}

int CxSkinComboBox::SetCurSel(int index, bool redraw) {
    CxSkinListBox* list = GetListBox();
    if (!list)
        return -1;
    // An index past the list changes nothing, the list's selection included.
    if (index != -1 && (index < 0 || index >= list->GetCount()))
        return -1;
    // The label follows the index the list box reports back, not the one asked for, so label and
    // selection agree. An index of -1 passes the check above and clears both.
    const int kept = list->SetCurSel(index);
    ShowItemInLabel(kept, redraw);
    return kept;
}

void CxSkinComboBox::ResetContent() {
    if (CxSkinListBox* list = GetListBox())
        list->ResetContent();
    ShowItemInLabel(-1, true);
}

int CxSkinComboBox::AddItem(const std::u16string& itemText) {
    CxSkinListBox* list = GetListBox();
    return list ? list->AddItem(itemText) : -1;
}

int CxSkinComboBox::AddLanguageItem(const std::u16string& key) {
    CxSkinListBox* list = GetListBox();
    if (!list)
        return -1;
    const std::u16string shown = GetSkinShellServices()->TranslateText(key, 1);
    // Without a translation the key itself becomes the item's plain text and no language key is
    // stored for it.
    const int index = list->AddItem(shown.empty() ? key : shown);
    if (index >= 0 && !shown.empty())
        list->SetItemLanguageKey(index, key);
    return index;
}

int CxSkinComboBox::DeleteItem(int index) {
    CxSkinListBox* list = GetListBox();
    if (!list)
        return -1;
    // Read before the deletion, since afterwards the list may no longer tell which item was
    // selected. The label is emptied only when the deleted item was the selected one.
    const int selected = list->GetCurSel();
    const int result = list->DeleteItem(index);
    if (result != -1 && index == selected)
        ShowItemInLabel(-1, true);
    return result;
}

void CxSkinComboBox::SetItemText(int index, const std::u16string& itemText) {
    if (CxSkinListBox* list = GetListBox())
        list->SetItemText(index, itemText);
}

std::u16string CxSkinComboBox::GetItemText(int index) {
    CxSkinListBox* list = GetListBox();
    return list ? list->GetItemText(index) : std::u16string();
}

int64_t CxSkinComboBox::GetItemData(int index) {
    CxSkinListBox* list = GetListBox();
    return list ? list->GetItemData(index) : -1;
}

void CxSkinComboBox::SetItemData(int index, int64_t data) {
    if (CxSkinListBox* list = GetListBox())
        list->SetItemData(index, data);
}

std::u16string CxSkinComboBox::GetItemDisplayText(int index) {
    CxSkinListBox* list = GetListBox();
    return list ? list->GetItemDisplayText(index) : std::u16string();
}

void CxSkinComboBox::SetLabelBkImage(const std::u16string& path) {
    LoadSkinBitmapInto(&labelBackground, path, u"SetLabelBkImage: failed to load %s");
}

void CxSkinComboBox::SetLabelBkMouseOverImage(const std::u16string& path) {
    LoadSkinBitmapInto(&labelOverBackground, path, u"SetLabelBkMouseOverImage: failed to load %s");
}

// Moves the rectangle and keeps its width: a label from 10 to 50 set to left 20 then spans 20 to
// 60. The width setter moves only the right edge, so left and width can be set in either order.
// The other left and top setters here work the same way.
void CxSkinComboBox::SetLabelLeft(int x) {
    OffsetRect(&labelRect, x - labelRect.left, 0);
}

void CxSkinComboBox::SetLabelTop(int y) {
    OffsetRect(&labelRect, 0, y - labelRect.top);
}

void CxSkinComboBox::SetDropButtonLeft(int x) {
    OffsetRect(&dropButtonRect, x - dropButtonRect.left, 0);
}

void CxSkinComboBox::SetDropButtonTop(int y) {
    OffsetRect(&dropButtonRect, 0, y - dropButtonRect.top);
}

// The normal image is the only one of the three that may not be empty. The exception is thrown as
// a pointer, in the MFC manner, so a handler has to catch a pointer too.
void CxSkinComboBox::SetDropButtonImage(const std::u16string& path) {
    if (path.empty())
        throw new CxSkinControlsException(u"Drop Buttom Normal: Empty");
    dropButtonImages[0] = path;
}

void CxSkinComboBox::SetDropButtonSelectedImage(const std::u16string& path) {
    dropButtonImages[1] = path;
}

void CxSkinComboBox::SetDropButtonOverImage(const std::u16string& path) {
    dropButtonImages[2] = path;
}

void CxSkinComboBox::SetItemHeight(int h) {
    if (CxSkinListBox* list = GetListBox())
        list->SetItemHeight(h);
}

void CxSkinComboBox::SetDropListBackgroundImage(const std::u16string& path) {
    Gdiplus::Bitmap* image = nullptr;
    LoadSkinBitmapInto(&image, path, u"DropList background: failed to load %s");
    if (!image)
        return;
    // The picture is loaded here to learn its height. A height of 0 means none was configured: a
    // picture 180 pixels tall then makes the list 180 tall, while a height that is already set
    // wins. If loading fails, both the height and the list's background stay as they were.
    if (dropListHeight == 0)
        dropListHeight = int(image->GetHeight());
    if (CxSkinListBox* list = GetListBox())
        list->SetBackgroundImage(path);
}

void CxSkinComboBox::SetDropListBottomHeight(int h) {
    if (CxSkinListBox* list = GetListBox())
        list->SetBottomHeight(h);
}

void CxSkinComboBox::SetItemImage(int state, const std::u16string& path) {
    if (CxSkinListBox* list = GetListBox())
        list->SetItemImage(state, path);
}

void CxSkinComboBox::SetDropListMargin(int l, int t, int r, int b) {
    if (CxSkinListBox* list = GetListBox())
        list->SetListMargin(l, t, r, b);
}

void CxSkinComboBox::SetDropListColor(int index, ARGB color) {
    if (CxSkinListBox* list = GetListBox())
        list->SetColor(index, color);
}

void CxSkinComboBox::SetItemTextColor(int state, ARGB color) {
    if (CxSkinListBox* list = GetListBox())
        list->SetItemTextColor(state, color);
}

// The list box keeps a font name for each state, but the combo sets a single one for itself, so
// the last call decides the label's font whatever the state. Weight and height below behave alike.
void CxSkinComboBox::SetItemFontName(int state, const std::u16string& fontName) {
    SetFontFamily(fontName);
    if (CxSkinListBox* list = GetListBox())
        list->SetItemFontName(state, fontName);
}

void CxSkinComboBox::SetItemFontWeight(int state, int style) {
    SetFontStyle(style);
    if (CxSkinListBox* list = GetListBox())
        list->SetItemFontWeight(state, style);
}

void CxSkinComboBox::SetItemFontHeight(int state, double size) {
    SetFontSize(size);
    if (CxSkinListBox* list = GetListBox())
        list->SetItemFontHeight(state, size);
}

void CxSkinComboBox::SetScrollBackgroundImage(const std::u16string& path) {
    if (CxSkinListBox* list = GetListBox())
        list->SetScrollBackgroundImage(path);
}

void CxSkinComboBox::SetScrollThumbImage(const std::u16string& path, int state) {
    if (CxSkinListBox* list = GetListBox())
        list->SetScrollThumbImage(path, state);
}

void CxSkinComboBox::SetScrollButtonImage(const std::u16string& path, bool up, int state) {
    if (CxSkinListBox* list = GetListBox())
        list->SetScrollButtonImage(path, up, state);
}

// Call before Create, which gives the text box its parent, id, colours and listener. Asking for
// the editable type again keeps the existing text box.
void CxSkinComboBox::SetComboType(int type) {
    comboType = type;
    if (type == kEditable && !textBox)
        textBox = new CxSkinTextBox;
}

// The rectangle is kept in either type, but the position reaches the text box only if SetComboType
// has already made it. The same holds for top, width and height.
void CxSkinComboBox::SetTextBoxLeft(int x) {
    OffsetRect(&textBoxRect, x - textBoxRect.left, 0);
    if (textBox)
        static_cast<IxSkinCtrl*>(textBox)->SetLeft(x);
}

void CxSkinComboBox::SetTextBoxTop(int y) {
    OffsetRect(&textBoxRect, 0, y - textBoxRect.top);
    if (textBox)
        static_cast<IxSkinCtrl*>(textBox)->SetTop(y);
}

void CxSkinComboBox::SetTextBoxWidth(int w) {
    textBoxRect.right = textBoxRect.left + w;
    if (textBox)
        static_cast<IxSkinCtrl*>(textBox)->SetWidth(w);
}

void CxSkinComboBox::SetTextBoxHeight(int h) {
    textBoxRect.bottom = textBoxRect.top + h;
    if (textBox)
        static_cast<IxSkinCtrl*>(textBox)->SetHeight(h);
}

void CxSkinComboBox::SetTextBoxImage(const std::u16string& path) {
    if (textBox)
        textBox->SetBackgroundImage(path);
}

int CxSkinComboBox::SetItemImages(int index, const std::u16string& normal,
                                  const std::u16string& selected) {
    CxSkinListBox* list = GetListBox();
    return list ? list->SetItemImages(index, normal, selected) : -1;
}

int CxSkinComboBox::SetItemIndent(int index, int indent) {
    CxSkinListBox* list = GetListBox();
    return list ? list->SetItemIndent(index, indent) : -1;
}

void CxSkinComboBox::SetItemDisplayText(int index, const std::u16string& displayText) {
    if (CxSkinListBox* list = GetListBox())
        list->SetItemDisplayText(index, displayText);
}

// Common path for a choice in the popup and for the arrow keys. Selection and label are updated
// before the listener is called, so a listener that asks GetCurSel or GetText gets the new item. A
// close-up report follows the choice, also when an arrow key made it.
void CxSkinComboBox::OnComboSelChanged(const std::u16string&, int index) {
    if (index < 0)
        return;
    CxSkinListBox* list = GetListBox();
    if (list)
        list->SetCurSel(index);
    ShowItemInLabel(index, true);
    if (listener)
        listener->OnComboSelChanged(GetName(), index);
    if (listener)
        listener->OnComboCloseUp(GetName());
}

void CxSkinComboBox::OnComboDropDown(const std::u16string&) {
    if (listener)
        listener->OnComboDropDown(GetName());
}

void CxSkinComboBox::OnComboHoverChanged(const std::u16string&, int index) {
    if (listener)
        listener->OnComboHoverChanged(GetName(), index);
}

void CxSkinComboBox::OnComboCloseUp(const std::u16string&) {
    if (listener)
        listener->OnComboCloseUp(GetName());
}

int CxSkinComboBox::OnButtonClick(const std::u16string&) {
    OpenDropList();
    return 1;
}

void CxSkinComboBox::OnCaretTimer(const std::u16string&) {
    if (textBox)
        textBox->Redraw(0);
}

void CxSkinComboBox::OpenDropList() {
    CxSkinListBox* list = GetListBox();
    CWnd* host = GetHost();
    if (!list || !host)
        return;
    // The window is made on demand and reused for as long as its handle lasts.
    if (!dropList->m_hWnd && !dropList->Create(kDropListTemplate, host))
        return;
    // The items' text starts where the box's own does.
    list->SetItemTextInset(labelRect.left);
    const SIZE content = list->MeasureContent();
    RECT at;
    GetClientRect(&at);
    ClientToScreen(&at);
    const int comboWidth = at.right - at.left;
    const int configured = dropListWidth == 0 ? comboWidth : dropListWidth;
    // Without a height of its own the list is as tall as its items.
    const int h = dropListHeight > 0 ? dropListHeight : int(content.cy);
    // With a configured width of 120 and content 300 wide, the dynamic width is cut to 240, twice
    // the configured one; content 80 wide still gives 120. The scroll bar's width is added only
    // when the items are taller than the list, before the limits apply.
    int w = configured;
    if (dynamicWidth) {
        w = int(content.cx);
        if (h < content.cy)
            w += list->GetScrollBarWidth();
        w = std::min(std::max(w, configured), 2 * configured);
    }
    // Buffers and layout get their size before the window is placed and shown, so the first paint
    // already fits.
    dropList->SetSize(w, h);
    if (auto* dialog = dynamic_cast<CxSkinDialog*>(GetRootLayer()))
        dropList->SetTransparency(dialog->GetTransparency(), false);
    ::SetWindowPos(dropList->m_hWnd, HWND_TOPMOST, at.left + dropListOffsetX,
                   at.bottom + dropListOffsetY, w, h, SWP_NOACTIVATE);
    dropList->CWnd::ShowWindow(SW_SHOW);
    dropList->HoldInput();
    if (listener)
        listener->OnComboDropDown(GetName());
    // Ends the mouse-over look, which OnMouseMove does not start again while the list is shown.
    OnMouseLeave();
}

void CxSkinComboBox::Draw(CDC* dc, const RECT* clip) {
    if (!dc)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    const bool enabled = IsEnabled(1) != FALSE;
    Gdiplus::Bitmap* back = hover && labelOverBackground ? labelOverBackground : labelBackground;
    if (back) {
        // The fixed left part reaches the drop button's left edge (from the right).
        const int beginSize = std::max(
            0, std::min(width - dropButtonRect.left + kBackgroundCap, width - kBackgroundCap));
        // For a width of 200 and a drop button starting at 180, beginSize is min(200 - 180 + 15,
        // 200 - 15) = 35. A combo narrower than the cap gets 0 rather than a negative size.
        DrawImageThreeSlice(&graphics, back, RECT{0, 0, width, height}, transparency,
                            enabled ? 0 : 1, 1, 1, beginSize, kBackgroundCap);
    }
    if (comboType == kFixedList) {
        int textLeft = labelRect.left;
        Gdiplus::Bitmap* picture = hover && labelOverImage ? labelOverImage : labelImage;
        if (picture) {
            const int pw = int(picture->GetWidth()), ph = int(picture->GetHeight());
            // Centres the picture vertically: a label from 4 to 28 with a picture 16 high puts it
            // at 4 + (24 - 16) / 2 = 8. With the label's left at 10 and a picture 16 wide, the
            // text then starts at 27.
            const int py = labelRect.top + (labelRect.bottom - labelRect.top - ph) / 2;
            graphics.DrawImage(picture, labelRect.left, py, pw, ph);
            textLeft += pw + 1;
        }
        if (!text.empty()) {
            Gdiplus::FontFamily face(fontFamily.c_str());
            // A font family that is not installed falls back to GDI+'s generic sans serif, so the
            // label still shows its text.
            const Gdiplus::FontFamily* family =
                face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
            Gdiplus::Font font(family, Gdiplus::REAL(fontSize), fontStyle,
                               static_cast<Gdiplus::Unit>(fontUnit));
            // Disabled wins over hovering. The item's own colour is used only while hovering, and
            // hovering starts only if a mouse-over background is set; otherwise the label keeps
            // foreColor.
            const ARGB color = !enabled ? disabledForeColor : hover ? labelTextColor : foreColor;
            Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
            Gdiplus::StringFormat format;
            format.SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
            format.SetAlignment(Gdiplus::StringAlignmentNear);
            format.SetLineAlignment(Gdiplus::StringAlignmentCenter);
            format.SetTrimming(static_cast<Gdiplus::StringTrimming>(textTrimming));
            graphics.DrawString(
                text.c_str(), -1, &font,
                Gdiplus::RectF(Gdiplus::REAL(textLeft), Gdiplus::REAL(labelRect.top),
                               Gdiplus::REAL(labelRect.right - textLeft),
                               Gdiplus::REAL(labelRect.bottom - labelRect.top)),
                &format, &brush);
        }
    }
    ResetGraphicsTransform(&graphics);
    // The editable type's text box paints itself at its place.
    DrawPart(dc, textBox, clip);
}

void CxSkinComboBox::OnMouseMove(UINT flags, POINT point) {
    // Testing hover limits the redraw to the first move inside; OnMouseLeave resets it.
    if (labelOverBackground && !IsDropListShown() && !hover) {
        hover = 1;
        Redraw(0);
    }
    CxSkinCtrl::OnMouseMove(flags, point);
}

int CxSkinComboBox::OnMouseLeave() {
    if (hover) {
        hover = 0;
        Redraw(0);
    }
    return CxSkinCtrl::OnMouseLeave();
}

void CxSkinComboBox::OnLButtonUp(UINT flags, POINT point) {
    CxSkinCtrl::OnLButtonUp(flags, point);
    RECT client;
    GetClientRect(&client);
    // Only the fixed type opens from a release on the combo itself, and the release must still be
    // inside, so dragging off the combo before letting go does not open it.
    if (comboType == kFixedList && IsEnabled(1) && Inside(client, point))
        OnButtonClick(GetName());
}

void CxSkinComboBox::OnKeyDown(UINT key, UINT, UINT) {
    CxSkinListBox* list = GetListBox();
    if (!IsEnabled(1) || list == nullptr)
        return;
    if (key == VK_F4 || key == VK_SPACE || key == VK_RETURN) {
        OpenDropList();
        return;
    }
    int step = 0;
    if (key == VK_UP || key == VK_LEFT)
        step = -1;
    else if (key == VK_DOWN || key == VK_RIGHT)
        step = 1;
    const int current = list->GetCurSel();
    // With nothing selected, any arrow picks item 0. Otherwise the index moves by one and stops at
    // the ends: up from 0 gives -1 and down from the last item gives the count, and both are
    // refused, so there is no wrapping and no event. An empty list refuses 0 as well.
    const int next = current < 0 ? 0 : current + step;
    if (step == 0 || next < 0 || next >= list->GetCount() || next == current)
        return;
    OnComboSelChanged(u"", next);
}

void CxSkinComboBox::Localize(int toDisplay) {
    CxSkinCtrl::Localize(toDisplay);
    CxSkinListBox* list = GetListBox();
    if (!list)
        return;
    // The items change language first, because the label holds a copy of the selected item's text
    // and has to fetch it again afterwards.
    list->LocalizeItems(toDisplay);
    if (toDisplay)
        ShowItemInLabel(list->GetCurSel(), true);
}

// In the editable type the text box is asked, since it can hold typed text that matches no item.
std::u16string CxSkinComboBox::GetText() {
    if (comboType == kEditable && textBox)
        return textBox->GetText();
    return text;
}
