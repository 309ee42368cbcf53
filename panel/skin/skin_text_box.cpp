/*
 * Runs a one-line edit box: it holds the text, a caret and an anchor, whose span is the selection,
 * and draws them. Keyboard messages enter through PreTranslateMessage and mouse events through the
 * On methods; both work on buffer, caret and anchor and then ask for a redraw. Horizontal
 * positions come from PrefixWidths through LayoutLeft and CharX, in unscrolled coordinates, and
 * firstVisible says at which character the view starts. The hint lives in buffer like typed text,
 * so hintShown tells the two apart. The caret timer only prompts redraws; Draw itself turns the
 * caret on and off.
 */
#include "panel/skin/skin_text_box.h"

#include <algorithm>
#include <cmath>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/winuser.h"

namespace {

// A password shows one of these for every character.
constexpr char16_t kPasswordBullet = u'\u25CF';
// SetText takes texts below this length; edits stop one character later.
constexpr size_t kSetTextLimit = 65534;

// WM_CHAR codes below 30 are control characters, not text.
constexpr WPARAM kLastControlChar = 29;
constexpr WPARAM kSelectAllChar = 1;  // Control+A
constexpr WPARAM kCopyChar = 3;       // Control+C
constexpr WPARAM kBackspaceChar = 8;
constexpr WPARAM kEnterChar = 13;
constexpr WPARAM kPasteChar = 22;  // Control+V
constexpr WPARAM kCutChar = 24;    // Control+X

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// Tests single characters only: "-1.5" passes, and the order or number of signs and points is not
// looked at.
bool IsNumberChar(char16_t c) {
    return c == u'-' || c == u'.' || IsDigit(c);
}

// Clipboard text with any of these is refused while the paste filter is on.
bool IsFilteredPasteChar(char16_t c) {
    switch (c) {
        case u'\t':
        case u'\n':
        case u'\r':
        case u'\a':
        case u'\b':
        case u'\f':
        case u'\v':
        case u'\'':
        case u'\\':
            return true;
        default:
            return false;
    }
}

double NowSeconds() {
    LARGE_INTEGER count = {}, frequency = {};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart > 0 ? double(count.QuadPart) / double(frequency.QuadPart) : 0.0;
}

bool ShiftHeld() {
    return GetKeyState(VK_SHIFT) < 0;
}

bool ControlHeld() {
    return GetKeyState(VK_CONTROL) < 0;
}

Gdiplus::StringAlignment AlignmentOf(int align) {
    switch (align) {
        case 1:
            return Gdiplus::StringAlignmentCenter;
        case 2:
            return Gdiplus::StringAlignmentFar;
        default:
            return Gdiplus::StringAlignmentNear;
    }
}

}  // namespace

CxSkinTextBox::CxSkinTextBox() {
    blinkTime = GetCaretBlinkTime();
    blinkInterval = double(blinkTime) / 1000.0;
    lastToggle = NowSeconds();
}

CxSkinTextBox::~CxSkinTextBox() {
    // Stopping waits for a tick being posted, so none names this box after it has gone.
    caretTimer.Stop();
    // The font and the format are the box's own objects; the pictures are not freed here.
    delete font;
    delete format;
}

int CxSkinTextBox::Create() {
    // One missing side is enough to take both from the picture, so this must run before the
    // rectangle is built from width and height.
    if ((width == 0 || height == 0) && backgroundImage != nullptr) {
        IxSkinCtrl* face = this;
        face->SetWidth(int(backgroundImage->GetWidth()));
        face->SetHeight(int(backgroundImage->GetHeight()));
    }
    RECT r = {left, top, left + width, top + height};
    const int result = CxSkinCtrl::Create(&r, parentLayer, pendingId);
    LayoutTextRect();
    EnsureFont();
    if (format == nullptr) {
        // GenericTypographic hands out a shared object, so the box changes a clone. Measuring
        // trailing spaces is needed for the caret: without it "ab " would be as wide as "ab" and
        // typing a space would not move the caret.
        format = Gdiplus::StringFormat::GenericTypographic()->Clone();
        format->SetFormatFlags(format->GetFormatFlags() | Gdiplus::StringFormatFlagsNoWrap |
                               Gdiplus::StringFormatFlagsMeasureTrailingSpaces);
        // The box places the text along the line itself (it scrolls); the format only takes
        // the line's vertical place and the trimming.
        format->SetAlignment(Gdiplus::StringAlignmentNear);
        format->SetLineAlignment(AlignmentOf(textVAlign));
        format->SetTrimming(Gdiplus::StringTrimming(textTrimming));
        measured = false;
    }
    // The hint comes after the font, the format and the text rectangle, because SetText places the
    // caret and that measures the text with all three.
    if (!hintText.empty())
        SetText(hintText, false);
    if (result) {
        listener = GetEventListener(this);
        Update();
    }
    return result;
}

// Makes the font once, in pixels, with a generic sans serif in place of a family that is not
// available. While font is set, new values of fontFamily, fontSize or fontStyle are not picked up
// here. A new font drops the measured widths.
bool CxSkinTextBox::EnsureFont() {
    if (font != nullptr)
        return true;
    Gdiplus::FontFamily face(fontFamily.c_str());
    const Gdiplus::FontFamily* used =
        face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
    font = new Gdiplus::Font(used, Gdiplus::REAL(fontSize), fontStyle, Gdiplus::UnitPixel);
    measured = false;
    return true;
}

void CxSkinTextBox::LayoutTextRect() {
    // Example: a 200 by 24 box with margins of 4, 2, 4 and 2 and a border of 1 gets the rectangle
    // 5, 3, 195, 21.
    textRect = RECT{margins[0] + border, margins[1] + border, width - margins[2] - border,
                    height - margins[3] - border};
    measured = false;
}

// Only stores the margins; textRect follows at the next LayoutTextRect, such as the one in Create.
void CxSkinTextBox::SetMargin(int marginLeft, int marginTop, int marginRight, int marginBottom) {
    margins[0] = marginLeft;
    margins[1] = marginTop;
    margins[2] = marginRight;
    margins[3] = marginBottom;
}

bool CxSkinTextBox::SetBackgroundImage(const std::u16string& path) {
    if (path.empty())
        return false;
    backgroundImage = LoadSkinBitmap(path, 1);
    return backgroundImage != nullptr;
}

bool CxSkinTextBox::SetDisableBackgroundImage(const std::u16string& path) {
    if (path.empty())
        return false;
    disabledBackgroundImage = LoadSkinBitmap(path, 1);
    return disabledBackgroundImage != nullptr;
}

// A read-only box shows no caret. The other mode setters clear noCaret again, so the last call
// decides.
void CxSkinTextBox::SetReadOnly(int value) {
    readOnly = value;
    noCaret = value != 0;
}

void CxSkinTextBox::SetNumberOnly(int value) {
    numberOnly = value;
    noCaret = false;
}

void CxSkinTextBox::SetNatural(int value) {
    natural = value;
    noCaret = false;
}

void CxSkinTextBox::SetPassword(int value) {
    password = value;
    noCaret = false;
    measured = false;
}

// An empty text passes in each mode, which lets SetText clear a number box. numberOnly is looked
// at first and wins when natural is set too.
bool CxSkinTextBox::PassesMode(const std::u16string& value) const {
    if (numberOnly)
        return std::all_of(value.begin(), value.end(), IsNumberChar);
    if (natural)
        return std::all_of(value.begin(), value.end(), IsDigit);
    return true;
}

// Replaces the whole content and puts the caret at the start. A text that is too long or does not
// fit the mode changes nothing, without a sign to the caller. maxLength is not applied here; it
// limits typing and pasting.
void CxSkinTextBox::SetText(const std::u16string& value, bool redraw) {
    if (value.size() >= kSetTextLimit)
        return;
    const bool isHint = !hintText.empty() && value == hintText;
    // The hint is only shown, never read back as the box's value, so the mode does not hold it
    // out: a number box may still say what it wants in words.
    if (!isHint && !PassesMode(value))
        return;
    // Set before MoveCaret, since measuring goes through DisplayText, which would show a password
    // box's hint as bullets if the flag came later.
    hintShown = isHint ? 1 : 0;
    ClearContent();
    buffer = value;
    firstVisible = 0;
    MoveCaret(0);
    anchor = 0;
    if (redraw)
        Redraw(0);
}

void CxSkinTextBox::Localize(int toDisplay) {
    CxSkinCtrl::Localize(toDisplay);
    if (toDisplay == 0 || hintLanguageKey.empty())
        return;
    const std::u16string translated = GetSkinShellServices()->TranslateText(hintLanguageKey, 1);
    if (translated.empty() || translated == hintText)
        return;
    // The new hint is stored first: SetText recognises a hint by comparing with hintText, and
    // would otherwise take the translation for a value.
    hintText = translated;
    if (hintShown)
        SetText(hintText, true);
}

std::u16string CxSkinTextBox::GetText() {
    // Whether the hint shows is the box's state, not a comparison of texts: a user who types
    // exactly the hint's words keeps them.
    return hintShown ? std::u16string() : buffer;
}

void CxSkinTextBox::ClearContent() {
    buffer.clear();
    firstVisible = 0;
    caret = 0;
    anchor = 0;
}

std::u16string CxSkinTextBox::DisplayText() const {
    if (password && !hintShown)
        return std::u16string(buffer.size(), kPasswordBullet);
    return buffer;
}

// Gives the width of each leading part of the shown text: entry 0 is 0 and entry n covers n
// characters, so there is one entry more than there are characters. Edits need not reset measured,
// as a changed text is noticed by comparison; a new font or format must reset it.
const std::vector<float>& CxSkinTextBox::PrefixWidths() {
    const std::u16string shown = DisplayText();
    if (measured && shown == measuredText)
        return prefixWidths;
    // A prefix measures the same whatever follows it, so the widths of the prefix that the old
    // and the new text share are kept: typing at the end measures one new prefix.
    size_t common = 0;
    if (measured) {
        const size_t limit = std::min(shown.size(), measuredText.size());
        while (common < limit && shown[common] == measuredText[common])
            ++common;
    }
    prefixWidths.resize(shown.size() + 1);
    prefixWidths[0] = 0;
    if (common < shown.size() && EnsureFont()) {
        // A one-pixel bitmap is enough to get a Graphics for measuring; nothing is drawn on it.
        // The zero-sized layout rectangle sets no limit on the width.
        Gdiplus::Bitmap scratch(1, 1, Gdiplus::PixelFormat32bppARGB);
        Gdiplus::Graphics graphics(&scratch);
        // From "abc" to "abcd" three characters are shared, so only entry 4 is measured.
        for (size_t i = common + 1; i <= shown.size(); ++i) {
            Gdiplus::RectF bounds;
            graphics.MeasureString(shown.c_str(), INT(i), font, Gdiplus::RectF(0, 0, 0, 0), format,
                                   &bounds, nullptr, nullptr);
            prefixWidths[i] = bounds.Width;
        }
    }
    measuredText = shown;
    measured = true;
    return prefixWidths;
}

float CxSkinTextBox::LayoutLeft(bool* overflow) {
    const float whole = PrefixWidths().back();
    const float room = float(textRect.right - textRect.left);
    // Text wider than the box is laid out from the left and scrolls; otherwise the box's
    // alignment places it. The state belongs to each box, measured afresh.
    const bool over = whole > room;
    if (overflow != nullptr)
        *overflow = over;
    if (over || textHAlign == 0)
        return float(textRect.left);
    // With room 100 and a text 40 wide, centring starts it 30 right of the rectangle's left edge.
    if (textHAlign == 1)
        return float(textRect.left) + (room - whole) / 2;
    return float(textRect.right) - whole;
}

// Gives the left edge of a character as if nothing were scrolled; callers subtract the scroll
// themselves. An index at or past the end gives the end of the text.
float CxSkinTextBox::CharX(int index) {
    const std::vector<float>& widths = PrefixWidths();
    index = std::clamp(index, 0, int(widths.size()) - 1);
    return LayoutLeft(nullptr) + widths[size_t(index)];
}

// The reverse of CharX, also in unscrolled coordinates. With characters 10 wide starting at 0, an
// x of 17 falls in character 1, and trailing is set because 17 lies past its middle at 15. A
// position left of the text gives 0, one right of it gives the length with trailing unset.
int CxSkinTextBox::CharFromX(float x, bool* trailing) {
    const std::vector<float>& widths = PrefixWidths();
    const float origin = LayoutLeft(nullptr);
    if (trailing != nullptr)
        *trailing = false;
    const int length = int(widths.size()) - 1;
    if (x < origin)
        return 0;
    for (int k = 1; k <= length; ++k) {
        if (origin + widths[size_t(k)] >= x) {
            if (trailing != nullptr)
                *trailing = x > origin + (widths[size_t(k - 1)] + widths[size_t(k)]) / 2;
            return k - 1;
        }
    }
    return length;
}

// Clamps the caret to the text and scrolls only when it would leave the view. It leaves the anchor
// alone, so a caller that wants no selection must set anchor to caret afterwards.
void CxSkinTextBox::MoveCaret(int index) {
    caret = std::clamp(index, 0, int(buffer.size()));
    firstVisible = std::clamp(firstVisible, 0, int(buffer.size()));
    const float x0 = CharX(firstVisible);
    const float xc = CharX(caret);
    const float room = float(textRect.right - textRect.left);
    if (xc < x0) {
        firstVisible = caret;
    } else if (xc > x0 + room) {
        // Scrolls right just far enough to bring the caret to the right edge.
        const float t = xc - room;
        // With characters 10 wide starting at 0, a room of 45 and the caret at 100, t is 55. That
        // falls in character 5, which starts at 50 and would be cut, so the view starts at 6 and
        // the caret stands at 40.
        int first = CharFromX(t, nullptr);
        if (CharX(first) < t)
            ++first;
        firstVisible = std::min(first, caret);
    }
}

bool CxSkinTextBox::InsertChar(int index, char16_t ch) {
    if (index < 0 || index > int(buffer.size()) || buffer.size() >= kSetTextLimit)
        return false;
    buffer.insert(buffer.begin() + index, ch);
    return true;
}

bool CxSkinTextBox::InsertText(int index, const std::u16string& value) {
    if (index < 0 || index > int(buffer.size()) ||
        buffer.size() + value.size() >= size_t(kCapacityLimit))
        return false;
    buffer.insert(size_t(index), value);
    return true;
}

// An index at the end is refused, so Delete with the caret behind the last character erases
// nothing.
bool CxSkinTextBox::DeleteChar(int index) {
    if (index < 0 || index >= int(buffer.size()))
        return false;
    buffer.erase(size_t(index), 1);
    return true;
}

// Caret and anchor may stand either way round, so the two ends are sorted first. Without a
// selection lo equals hi and nothing is erased.
void CxSkinTextBox::DeleteSelection() {
    const int lo = std::min(caret, anchor), hi = std::max(caret, anchor);
    buffer.erase(size_t(lo), size_t(hi - lo));
    MoveCaret(lo);
    anchor = caret;
}

void CxSkinTextBox::SelectAll() {
    anchor = 0;
    MoveCaret(int(buffer.size()));
}

bool CxSkinTextBox::CanCopy() {
    // A password never leaves the box.
    return !buffer.empty() && !hintShown && !password;
}

bool CxSkinTextBox::CanPaste() {
    return IsClipboardFormatAvailable(CF_UNICODETEXT) != FALSE;
}

void CxSkinTextBox::CopySelection() {
    if (!HasSelection() || password || hintShown)
        return;
    const int lo = std::min(caret, anchor), hi = std::max(caret, anchor);
    const std::u16string selected = buffer.substr(size_t(lo), size_t(hi - lo));
    if (!OpenClipboard(nullptr))
        return;
    EmptyClipboard();
    // SetClipboardData wants a movable block, and the extra unit holds the terminating zero.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (selected.size() + 1) * sizeof(char16_t));
    if (block != nullptr) {
        if (auto* out = static_cast<char16_t*>(GlobalLock(block))) {
            std::copy(selected.begin(), selected.end(), out);
            out[selected.size()] = 0;
            GlobalUnlock(block);
            // From here the block is the clipboard's.
            if (SetClipboardData(CF_UNICODETEXT, block) == nullptr)
                GlobalFree(block);
        } else {
            GlobalFree(block);
        }
    }
    CloseClipboard();
}

// Takes the clipboard text whole or not at all: one refused character or a length over maxLength
// rejects the paste. Any failure answers false and inserts nothing.
bool CxSkinTextBox::Paste() {
    if (!OpenClipboard(nullptr))
        return false;
    std::u16string pasted;
    bool got = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* in = static_cast<const char16_t*>(GlobalLock(data))) {
            // Up to the terminator, and never past the block, whatever another program put there.
            const size_t units = GlobalSize(data) / sizeof(char16_t);
            size_t n = 0;
            while (n < units && in[n] != 0)
                ++n;
            pasted.assign(in, n);
            got = true;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    if (!got)
        return false;
    if (pasteFilter && std::any_of(pasted.begin(), pasted.end(), IsFilteredPasteChar))
        return false;
    if (!PassesMode(pasted) || readOnly)
        return false;
    // The hint goes before the length check, so its characters do not count against maxLength.
    if (hintShown) {
        ClearContent();
        hintShown = 0;
    }
    // A negative maxLength counts as 0; cast directly it would become a huge limit.
    if (buffer.size() + pasted.size() > size_t(std::max(maxLength, 0)))
        return false;
    if (HasSelection())
        DeleteSelection();
    if (!InsertText(caret, pasted))
        return false;
    MoveCaret(caret + int(pasted.size()));
    anchor = caret;
    return true;
}

bool CxSkinTextBox::AcceptsInput() {
    return visible && IsEnabled(1);
}

// Shows the caret at once and starts a full interval, so that it does not vanish while the user
// types.
void CxSkinTextBox::ResetCaretBlink() {
    caretVisible = 1;
    lastToggle = NowSeconds();
}

void CxSkinTextBox::StartCaretTimer() {
    // A blink time of 0 or INFINITE means a caret that does not blink.
    if (noCaret || caretTimer.IsRunning() || blinkTime == 0 || blinkTime == INFINITE)
        return;
    caretTimer.Start(this, kCaretTickMessage, blinkTime);
}

void CxSkinTextBox::StopCaretTimer() {
    caretTimer.Stop();
}

LRESULT CxSkinTextBox::OnControlMessage(UINT message, LPARAM lParam, int) {
    if (message != kCaretTickMessage)
        return 0;
    caretTimer.RunTick(lParam, [this] {
        if (!focused)
            return;
        // The page handler asks the host to redraw the box; without one the box redraws itself.
        if (listener != nullptr)
            listener->OnCaretTimer(GetName());
        else
            Redraw(0);
    });
    return 0;
}

void CxSkinTextBox::Draw(CDC* dc, const RECT*) {
    CCritSecHold hold(drawLock);
    if (!visible || dc == nullptr)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
    const bool enabledAll = IsEnabled(1) != FALSE;
    const RECT whole = {0, 0, width, height};
    if (backgroundImage != nullptr) {
        if (!enabledAll && disabledBackgroundImage != nullptr)
            DrawImageStretched(&graphics, disabledBackgroundImage, whole, 0, 0, 0);
        else
            DrawImageStretched(&graphics, backgroundImage, whole, 0, transparency,
                               enabledAll ? 0 : 1);
    }
    // The text, the font or the box may have changed since the caret was last moved, so the scroll
    // is fitted again before positions are taken from it.
    MoveCaret(caret);
    // How far the view is scrolled: the text from the first visible character starts where
    // the unscrolled text would.
    const float origin = CharX(0);
    // Example: characters 10 wide starting at 4 and a firstVisible of 3 give a shift of 30, so a
    // caret at 54 is drawn at 24.
    const float shift = CharX(firstVisible) - origin;
    const float xc = CharX(caret) - shift;
    const float xa = CharX(anchor) - shift;
    const Gdiplus::RectF box(float(textRect.left), float(textRect.top),
                             float(textRect.right - textRect.left),
                             float(textRect.bottom - textRect.top));
    if (HasSelection() && box.Width > 0 && box.Height > 0) {
        const float x1 = std::max(std::min(xa, xc), box.X);
        const float x2 = std::min(std::max(xa, xc), box.X + box.Width);
        if (x2 > x1) {
            Gdiplus::SolidBrush brush{Gdiplus::Color(selectionColor)};
            graphics.FillRectangle(&brush, Gdiplus::RectF(x1, box.Y, x2 - x1, box.Height));
        }
    }
    const std::u16string shown = DisplayText();
    if (size_t(firstVisible) < shown.size() && font != nullptr) {
        // The hint is greyed as a disabled box's text is, so that it never looks typed.
        Gdiplus::SolidBrush brush{
            Gdiplus::Color(enabledAll && !hintShown ? foreColor : disabledForeColor)};
        const RECT at = {LONG(std::lround(origin)), textRect.top, textRect.right, textRect.bottom};
        if (at.right > at.left && at.bottom > at.top)
            DrawStringViaBitmap(&graphics, shown.substr(size_t(firstVisible)), at, font, format,
                                &brush, nullptr, 1);
    }
    // Elapsed time decides rather than the number of redraws, since an edit or the host can cause
    // extra ones between ticks.
    if (caretTimer.IsRunning() && NowSeconds() - lastToggle >= blinkInterval) {
        caretVisible = !caretVisible;
        lastToggle = NowSeconds();
    }
    if (focused && caretVisible && !noCaret) {
        Gdiplus::SolidBrush brush{Gdiplus::Color(caretColor)};
        // Half a pixel left: with antialiasing a one-pixel bar on a boundary covers one whole
        // pixel instead of two halves.
        graphics.FillRectangle(&brush, Gdiplus::RectF(xc - 0.5f, box.Y, 1, box.Height));
    }
    ResetGraphicsTransform(&graphics);
}

// Callers must have checked listener. The value comes through GetText, so a shown hint is reported
// as an empty text.
void CxSkinTextBox::RaiseEnter() {
    std::u16string value = GetText();
    // A natural number is reported without its leading zeros, keeping one digit.
    if (natural) {
        // "007" becomes "7" and "000" becomes "0"; an empty value stays empty.
        size_t zeros = 0;
        while (zeros + 1 < value.size() && value[zeros] == u'0')
            ++zeros;
        value.erase(0, zeros);
    }
    listener->OnTextEnter(GetName(), value);
}

void CxSkinTextBox::RaiseContextMenu(POINT point) {
    if (!hintText.empty() && hintShown) {
        SetText(u"", false);
        Redraw(0);
    }
    if (listener != nullptr) {
        // The page's menu takes the focus away; meanwhile the box keeps caret and selection.
        menuPending = true;
        menuPoint = point;
        listener->OnTextContextMenu(GetName());
    }
    menuPending = false;
}

// Answers whether the key is used up. The caret keys leave the switch by break to reach the shared
// anchor and blink steps; the others return on their own.
bool CxSkinTextBox::HandleKeyDown(const tagMSG* message) {
    if (message->message != WM_KEYDOWN || !AcceptsInput())
        return false;
    const int length = int(buffer.size());
    switch (message->wParam) {
        case VK_RETURN:
            if (listener == nullptr)
                return false;
            RaiseEnter();
            return true;
        case VK_UP:
        case VK_DOWN:
            return true;
        case VK_END:
            MoveCaret(length);
            break;
        case VK_HOME:
            MoveCaret(0);
            break;
        case VK_LEFT:
            if (ControlHeld())
                MoveCaret(0);
            else if (caret > 0)
                MoveCaret(caret - 1);
            break;
        case VK_RIGHT:
            if (ControlHeld())
                MoveCaret(length);
            else if (caret < length)
                MoveCaret(caret + 1);
            break;
        case VK_INSERT:
            // Not taken, so it makes no character either; a paste shows at once.
            if (ControlHeld()) {
                CopySelection();
            } else if (ShiftHeld() && Paste()) {
                Redraw(0);
            }
            return false;
        case VK_DELETE:
            if (HasSelection()) {
                DeleteSelection();
            } else if (DeleteChar(caret)) {
                // Moves the view back by one as the text shrinks, so that hidden text on the left
                // comes into sight. Draw scrolls forward again if the caret no longer fits.
                firstVisible = std::max(0, firstVisible - 1);
                anchor = caret;
            }
            return true;
        case VK_APPS:
            RaiseContextMenu(POINT{width / 2, height / 2});
            return true;
        default:
            return false;
    }
    // The caret keys: Shift extends the selection from the anchor.
    if (!ShiftHeld())
        anchor = caret;
    ResetCaretBlink();
    return true;
}

bool CxSkinTextBox::HandleCharMessage(const tagMSG* message) {
    if (message->message != WM_CHAR)
        return false;
    if (!AcceptsInput())
        return true;
    const WPARAM code = message->wParam;
    if (code >= 1 && code <= kLastControlChar) {
        switch (code) {
            case kSelectAllChar:
                SelectAll();
                break;
            case kCopyChar:
                CopySelection();
                break;
            case kCutChar:
                // Nothing leaves a password box, so nothing is cut from one either.
                if (!password && HasSelection()) {
                    CopySelection();
                    DeleteSelection();
                }
                break;
            case kBackspaceChar:
                if (HasSelection()) {
                    DeleteSelection();
                } else if (caret > 0) {
                    // The caret steps back first, so that DeleteChar removes the character that
                    // stood left of it: from 3 it goes to 2, and character 2 is erased.
                    MoveCaret(caret - 1);
                    anchor = caret;
                    DeleteChar(caret);
                    firstVisible = std::max(0, firstVisible - 1);
                }
                break;
            case kEnterChar:
                if (listener != nullptr)
                    RaiseEnter();
                break;
            case kPasteChar:
                Paste();
                break;
            default:
                break;
        }
        return true;
    }
    const auto ch = char16_t(code);
    // A refused character is still taken, so it reaches nothing else.
    if ((numberOnly && !IsNumberChar(ch)) || (natural && !IsDigit(ch)) || readOnly)
        return true;
    // The hint must go before counting and inserting, or the typed character would be joined to
    // its words.
    if (hintShown) {
        ClearContent();
        hintShown = 0;
    }
    if (int(buffer.size()) >= maxLength)
        return true;
    if (HasSelection())
        DeleteSelection();
    if (InsertChar(caret, ch)) {
        MoveCaret(caret + 1);
        anchor = caret;
    }
    return true;
}

BOOL CxSkinTextBox::PreTranslateMessage(tagMSG* message) {
    if (message == nullptr)
        return FALSE;
    // A read-only box takes every keyboard message and does nothing with it.
    if (readOnly)
        return TRUE;
    // StartCaretTimer does nothing while the timer runs, so it is stopped first; the restart then
    // gives the caret a full blink time after the key.
    StopCaretTimer();
    bool taken = HandleKeyDown(message);
    if (!taken)
        taken = HandleCharMessage(message);
    if (taken)
        Redraw(0);
    ResetCaretBlink();
    if (focused)
        StartCaretTimer();
    return taken ? TRUE : FALSE;
}

void CxSkinTextBox::HandleMouse(UINT message, POINT point) {
    // The point is in view coordinates while CharFromX works unscrolled, so the scroll is added. A
    // click on the right half of a character places the caret after it.
    const auto caretAt = [&](POINT p) {
        bool trailing = false;
        const float shift = CharX(firstVisible) - CharX(0);
        int index = CharFromX(float(p.x) + shift, &trailing);
        if (trailing && index < int(buffer.size()))
            ++index;
        MoveCaret(index);
    };
    switch (message) {
        case WM_LBUTTONDOWN:
            dragging = true;
            caretAt(point);
            // From here only the caret follows the mouse, and the anchor keeps the other end of
            // the selection.
            anchor = caret;
            break;
        case WM_MOUSEMOVE:
            if (dragging)
                caretAt(point);
            break;
        case WM_LBUTTONUP:
            dragging = false;
            break;
        case WM_LBUTTONDBLCLK:
            SelectAll();
            break;
        case WM_RBUTTONDOWN:
            // Set at the press already, so that losing the focus before the release does not clear
            // the selection.
            menuPending = true;
            break;
        case WM_RBUTTONUP:
            RaiseContextMenu(point);
            break;
        default:
            break;
    }
}

void CxSkinTextBox::OnLButtonDown(UINT flags, POINT point) {
    if (readOnly)
        return;
    ApplyCursor(1);
    StopCaretTimer();
    // The press takes the focus first, so a hint gives way before the caret is placed.
    TakeFocus(false);
    HandleMouse(WM_LBUTTONDOWN, point);
    Redraw(0);
    ResetCaretBlink();
    StartCaretTimer();
    CxSkinCtrl::OnLButtonDown(flags, point);
}

void CxSkinTextBox::OnMouseMove(UINT flags, POINT point) {
    if (readOnly)
        return;
    ApplyCursor(1);
    // Only a drag changes anything, so only a drag repaints.
    if (dragging) {
        StopCaretTimer();
        HandleMouse(WM_MOUSEMOVE, point);
        Redraw(0);
        ResetCaretBlink();
        if (focused)
            StartCaretTimer();
    }
    CLayerWnd::OnMouseMove(flags, point);
}

void CxSkinTextBox::OnLButtonUp(UINT flags, POINT point) {
    if (readOnly)
        return;
    HandleMouse(WM_LBUTTONUP, point);
    CLayerWnd::OnLButtonUp(flags, point);
}

void CxSkinTextBox::OnLButtonDblClk(UINT flags, POINT point) {
    if (readOnly)
        return;
    StopCaretTimer();
    HandleMouse(WM_LBUTTONDBLCLK, point);
    Redraw(0);
    ResetCaretBlink();
    if (focused)
        StartCaretTimer();
    CLayerWnd::OnLButtonDblClk(flags, point);
}

void CxSkinTextBox::OnRButtonDown(UINT, POINT point) {
    if (!readOnly)
        HandleMouse(WM_RBUTTONDOWN, point);
}

void CxSkinTextBox::OnRButtonUp(UINT, POINT point) {
    if (!readOnly)
        HandleMouse(WM_RBUTTONUP, point);
}

int CxSkinTextBox::OnMouseLeave() {
    ApplyCursor(0);
    return CLayerWnd::OnMouseLeave();
}

// afterMenu keeps clearText from emptying the box when the focus comes back from the menu. A box
// that has the focus already is left as it is, so its text and caret survive repeated calls.
void CxSkinTextBox::TakeFocus(bool afterMenu) {
    if (focused)
        return;
    CLayerWnd::SetFocus();
    focused = true;
    if (clearText && !afterMenu)
        SetText(u"", false);
    if (!hintText.empty() && hintShown)
        SetText(u"", false);
    if (!noCaret) {
        ResetCaretBlink();
        StartCaretTimer();
    }
    Redraw(0);
}

void CxSkinTextBox::SetFocus() {
    TakeFocus(false);
}

// Unlike OnKillFocus, this raises no event and leaves the caret position, the selection and the
// hint as they are.
void CxSkinTextBox::KillFocus() {
    StopCaretTimer();
    caretVisible = 0;
    focused = false;
    Redraw(0);
}

void CxSkinTextBox::OnKillFocus() {
    StopCaretTimer();
    caretVisible = 0;
    focused = false;
    dragging = false;
    // While a context menu is pending the caret and anchor must survive, because DoContextCommand
    // works on that selection.
    if (!menuPending) {
        caret = 0;
        anchor = 0;
        if (buffer.empty() && !hintText.empty())
            SetText(hintText, false);
    }
    if (listener != nullptr)
        listener->OnTextKillFocus(GetName(), buffer);
    Redraw(0);
}

bool CxSkinTextBox::DoContextCommand(const std::u16string& command) {
    bool result = false;
    if (command == u"TextBox_Cut") {
        result = HasSelection() && !password;
        if (result) {
            CopySelection();
            DeleteSelection();
        }
    } else if (command == u"TextBox_Copy") {
        result = HasSelection();
        if (result)
            CopySelection();
    } else if (command == u"TextBox_Paste") {
        result = Paste();
    } else if (command == u"TextBox_Delete") {
        result = HasSelection();
        if (result)
            DeleteSelection();
    } else if (command == u"TextBox_SelectAll") {
        SelectAll();
        result = true;
    }
    // The focus is taken after the command has worked on the kept selection. An unknown command
    // answers false but still brings the focus back.
    TakeFocus(true);
    ResetCaretBlink();
    Redraw(0);
    return result;
}
